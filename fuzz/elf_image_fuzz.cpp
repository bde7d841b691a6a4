// The ELF loader against any file: it loads it or throws ImageError, and what
// it loads answers every question the simulator asks without reading outside
// the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/elf_image.h"
#include "memory_file.h"

namespace {

void require(bool holds)
{
    if (!holds) std::abort();
}

void question(const speedlab::ElfImage &image)
{
    image.build_id();
    image.describe(image.entry());
    // The boot ROM's checksum covers the first eight vector words.
    for (uint32_t a = 0; a < 32; a += 4) image.read_word(a);
    for (const speedlab::Segment &seg : image.segments()) {
        const size_t size = seg.bytes.size();
        image.read_word(seg.load_address);
        if (size >= 4 && seg.load_address + uint64_t{size} <= uint64_t{1} << 32) {
            require(image.read_word(static_cast<uint32_t>(seg.load_address + size - 4)).has_value());
        }
        // A word that runs past the end of the last segment cannot be read.
        image.read_word(seg.load_address + static_cast<uint32_t>(size) - 2);
    }
    for (const speedlab::Section &s : image.sections()) {
        image.find_section(s.name);
        image.describe(s.address);
    }
    for (const speedlab::Symbol &s : image.symbols()) {
        require(image.find_symbol(s.name) != nullptr);
        image.describe(s.address + s.size / 2);
        image.symbol_containing(s.address + s.size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const speedlab::fuzz::MemoryFile file(data, size);
    try {
        question(speedlab::ElfImage::load(file.path()));
    } catch (const speedlab::ImageError &) {
        // A file the loader refuses with its reason: what it must do.
    }
    return 0;
}

/*
 * Loads the board's flash from a file, writes it back, and puts ELF images into it. A FlashFile
 * checks its path and reads the content once, when it is constructed; changes then live only in
 * its FlashMemory until save() writes the whole content out. The two free functions work on a
 * FlashMemory alone and leave the file as it is, so a change made by program_image() lasts only if
 * it is saved afterwards.
 */
#include "flash_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/input_file.h"
#include "common/write_file.h"

namespace speedlab {

namespace {

using namespace flash_layout;

// Room for a file one byte too long to show as such, not as "too large".
const InputKind kFlashFile{"a flash file", kSize + 1};

}  // namespace

FlashFile::FlashFile(std::filesystem::path path) : path_(std::move(path))
{
    std::error_code ec;
    if (std::filesystem::is_directory(path_, ec)) {
        throw FlashFileError("--flash " + path_.string() + " is a folder; give the name of a flash file");
    }
    // Made absolute first, because a bare name such as "board.bin" has an empty parent path.
    // Checking the folder here reports an unusable place at construction instead of at the first
    // save.
    const std::filesystem::path folder = std::filesystem::absolute(path_, ec).parent_path();
    if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw FlashFileError("--flash " + path_.string() + " cannot be written: the folder " + folder.string() +
                             " is missing or may not be written to");
    }
    existed_ = std::filesystem::exists(path_, ec);
    // With no file, flash_ keeps its default content, and nothing is created on disk until save().
    if (!existed_) return;
    std::vector<uint8_t> bytes;
    try {
        const std::string content = read_input_file(path_.string(), kFlashFile);
        bytes.assign(content.begin(), content.end());
    } catch (const InputFileError &e) {
        throw FlashFileError(std::string("cannot use the flash file: ") + e.what());
    }
    if (bytes.size() != kSize) {
        // In bytes: a file a byte short of 512 KB is 512 KB as size_text says it.
        throw FlashFileError("the flash file " + path_.string() + " holds " + std::to_string(bytes.size()) +
                             " bytes, not the " + std::to_string(kSize) +
                             " bytes of the LPC4078's flash; give another name for a blank chip");
    }
    flash_ = FlashMemory(std::move(bytes));
}

void FlashFile::save() const { save(path_, flash_.bytes()); }

void FlashFile::save(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
{
    const std::string failure =
        write_file(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (!failure.empty()) throw FlashFileError(failure + "; the flash file keeps its content before this change");
}

void program_image(FlashMemory &flash, const ElfImage &image)
{
    std::vector<uint8_t> bytes(kSize, FlashMemory::kErased);
    std::vector<bool> touched(kSectors, false);
    for (const Segment &seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        // The start is tested first so that the subtraction cannot wrap. A segment of 0x20 bytes
        // at 0x7FFF0 has only 0x10 bytes of room left and is refused.
        if (seg.load_address >= kSize || seg.bytes.size() > kSize - seg.load_address) {
            throw ImageError(image.path() + " has bytes outside the LPC4078's 512 KB flash");
        }
        std::copy(seg.bytes.begin(), seg.bytes.end(), bytes.begin() + seg.load_address);
        const unsigned first = sector_of(seg.load_address);
        // The address of the last byte, not one past it: a segment that ends on a sector boundary
        // leaves the next sector alone. Empty segments were skipped above, so the size is at least
        // 1.
        const unsigned last = sector_of(seg.load_address + static_cast<uint32_t>(seg.bytes.size()) - 1);
        for (unsigned s = first; s <= last; ++s) touched[s] = true;
    }
    if (touched[0]) {
        uint32_t words[7];
        std::memcpy(words, bytes.data(), sizeof words);
        const uint32_t checksum = vector_checksum(words);
        std::memcpy(&bytes[FlashMemory::kChecksumAddress], &checksum, sizeof checksum);
    }
    // The flash changes only from here on, so a refused image leaves it untouched. A touched
    // sector is rewritten whole: bytes in it that no segment covers end up erased, while other
    // sectors keep their content.
    for (unsigned s = 0; s < kSectors; ++s) {
        if (!touched[s]) continue;
        flash.erase(s, s);
        flash.program(sector_start(s), &bytes[sector_start(s)], sector_size(s));
    }
}

std::optional<uint32_t> first_difference(const FlashMemory &flash, const ElfImage &image)
{
    const std::vector<uint8_t> &held = flash.bytes();
    for (const Segment &seg : image.segments()) {
        for (size_t i = 0; i < seg.bytes.size(); ++i) {
            const uint32_t at = seg.load_address + static_cast<uint32_t>(i);
            const bool checksum_word = at >= FlashMemory::kChecksumAddress && at < FlashMemory::kChecksumAddress + 4;
            // This has to come before held[at] is read, which would otherwise index past the
            // flash.
            if (at >= kSize) return at;
            if (!checksum_word && held[at] != seg.bytes[i]) return at;
        }
    }
    return std::nullopt;
}

}  // namespace speedlab

#include "flash_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "common/write_file.h"

namespace speedlab {

namespace {

using namespace flash_layout;

std::string size_text(uintmax_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace

FlashFile::FlashFile(std::filesystem::path path) : path_(std::move(path))
{
    std::error_code ec;
    if (std::filesystem::is_directory(path_, ec)) {
        throw FlashFileError("--flash " + path_.string() + " is a folder; give the name of a flash file");
    }
    const std::filesystem::path folder = std::filesystem::absolute(path_, ec).parent_path();
    if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw FlashFileError("--flash " + path_.string() + " cannot be written: the folder " + folder.string() +
                             " is missing or may not be written to");
    }
    existed_ = std::filesystem::exists(path_, ec);
    if (!existed_) return;
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw FlashFileError("cannot read the flash file " + path_.string() + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kSize) {
        throw FlashFileError("the flash file " + path_.string() + " holds " + size_text(bytes.size()) + ", not the " +
                             size_text(kSize) + " of the LPC4078's flash; give another name for a blank chip");
    }
    flash_ = FlashMemory(std::move(bytes));
}

void FlashFile::save() const
{
    const std::vector<uint8_t> &bytes = flash_.bytes();
    const std::string failure =
        replace_file(path_, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (!failure.empty()) throw FlashFileError(failure + "; the flash file keeps its content before this change");
}

void program_image(FlashMemory &flash, const ElfImage &image)
{
    std::vector<uint8_t> bytes(kSize, FlashMemory::kErased);
    std::vector<bool> touched(kSectors, false);
    for (const Segment &seg : image.segments()) {
        if (seg.bytes.empty()) continue;
        if (seg.load_address >= kSize || seg.bytes.size() > kSize - seg.load_address) {
            throw ImageError(image.path() + " has bytes outside the LPC4078's 512 KB flash");
        }
        std::copy(seg.bytes.begin(), seg.bytes.end(), bytes.begin() + seg.load_address);
        const unsigned first = sector_of(seg.load_address);
        const unsigned last = sector_of(seg.load_address + static_cast<uint32_t>(seg.bytes.size()) - 1);
        for (unsigned s = first; s <= last; ++s) touched[s] = true;
    }
    if (touched[0]) {
        uint32_t words[7];
        std::memcpy(words, bytes.data(), sizeof words);
        const uint32_t checksum = vector_checksum(words);
        std::memcpy(&bytes[FlashMemory::kChecksumAddress], &checksum, sizeof checksum);
    }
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
            if (at >= kSize) return at;
            if (!checksum_word && held[at] != seg.bytes[i]) return at;
        }
    }
    return std::nullopt;
}

}  // namespace speedlab

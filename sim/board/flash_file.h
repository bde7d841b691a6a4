// The board's flash kept in a file of its 512 KB, so that what is flashed
// lasts from run to run as on a chip. A file that does not exist is a
// blank chip (every byte 0xFF). Each change is written whole
// (common/write_file.h): a run that ends at any moment, by a
// crash, a kill or Ctrl-C, leaves the content before the change or after
// it, never a mix. The boot ROM's changes are saved by a FlashSaver
// (flash_saver.h), from a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/elf_image.h"
#include "lpc4078/flash_memory.h"

namespace speedlab {

class FlashFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FlashFile {
public:
    // Reads the file, or a blank chip when it does not exist. Throws
    // FlashFileError, with the reason, for a file that cannot be read, is
    // not 512 KB, or lies where no file can be written.
    explicit FlashFile(std::filesystem::path path);

    const std::filesystem::path &path() const { return path_; }
    bool existed() const { return existed_; }
    FlashMemory &flash() { return flash_; }
    const FlashMemory &flash() const { return flash_; }

    // Writes the flash's content to the file whole; FlashFileError if it
    // cannot be written.
    void save() const;
    // The same for a content taken from a flash earlier (FlashSaver).
    static void save(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);

private:
    std::filesystem::path path_;
    bool existed_ = false;
    FlashMemory flash_;
};

// Programs an image as a programmer does: erases every sector its bytes
// fall in, writes them, and puts the valid-code checksum into vector word
// 7 (the two's complement of the sum of words 0..6). An image with bytes
// outside flash is refused (ImageError).
void program_image(FlashMemory &flash, const ElfImage &image);

// Where the ELF's loadable bytes differ from the flash (the first address),
// or nothing when the flash holds them; for symbols that must be those of
// what is flashed. The checksum word is left out: a programmer writes it.
std::optional<uint32_t> first_difference(const FlashMemory &flash, const ElfImage &image);

}  // namespace speedlab

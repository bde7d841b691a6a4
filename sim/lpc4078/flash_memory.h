// The LPC4078's 512 KB of on-chip flash as its boot ROM sees and programs
// it (isp-facts.md beside this file says how sure each fact is):
//
//  - 30 sectors: 0..15 of 4 KB (0x00000..0x0FFFF), 16..29 of 32 KB
//    (0x10000..0x7FFFF).
//  - An erase sets every byte of its sectors to 0xFF.
//  - Programming only clears bits, as NOR flash does: a byte written over
//    one that was not erased comes out as the AND of the two. The chip
//    leaves such a write undefined; the AND is what the cells can do
//    without an erase, and it shows a missing erase as wrong bytes.
//  - Valid user code: the vector table's words 0..7 sum to 0.
//  - The code read protection word at 0x2FC (CRP1, CRP2, CRP3, NO_ISP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace speedlab {

namespace flash_layout {
constexpr uint32_t kSize = 512 * 1024;
constexpr unsigned kSectors = 30;
constexpr unsigned kSmallSectors = 16;
constexpr uint32_t kSmallSectorSize = 4 * 1024;
constexpr uint32_t kLargeSectorSize = 32 * 1024;

constexpr uint32_t sector_size(unsigned sector) { return sector < kSmallSectors ? kSmallSectorSize : kLargeSectorSize; }
constexpr uint32_t sector_start(unsigned sector)
{
    return sector <= kSmallSectors ? sector * kSmallSectorSize
                                   : kSmallSectors * kSmallSectorSize + (sector - kSmallSectors) * kLargeSectorSize;
}
// The sector that holds `address` (an address inside flash).
constexpr unsigned sector_of(uint32_t address)
{
    return address < kSmallSectors * kSmallSectorSize
               ? address / kSmallSectorSize
               : kSmallSectors + (address - kSmallSectors * kSmallSectorSize) / kLargeSectorSize;
}
static_assert(sector_start(kSectors) == kSize, "the sectors cover the flash");
}  // namespace flash_layout

// What the word at 0x2FC asks of the boot ROM.
enum class CodeProtection { none, crp1, crp2, crp3, no_isp };

// "CRP1"; "none".
std::string to_string(CodeProtection level);

class FlashMemory {
public:
    static constexpr uint8_t kErased = 0xFF;
    static constexpr uint32_t kCrpAddress = 0x2FC;
    static constexpr uint32_t kCrp1 = 0x12345678, kCrp2 = 0x87654321, kCrp3 = 0x43218765, kNoIsp = 0x4E697370;
    // The vector words the valid-code check sums, and the one that holds
    // the checksum.
    static constexpr unsigned kCheckedVectors = 8;
    static constexpr uint32_t kChecksumAddress = 7 * 4;

    // A blank chip: every byte erased.
    FlashMemory();
    // The chip's content; std::invalid_argument unless it is 512 KB.
    explicit FlashMemory(std::vector<uint8_t> bytes);

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    uint32_t word(uint32_t address) const;

    // Sets sectors first..last (valid numbers, first <= last) to 0xFF.
    void erase(unsigned first, unsigned last);
    // Clears the bits that are 0 in `data` from `address` on (inside flash).
    void program(uint32_t address, const uint8_t *data, size_t n);
    bool blank(uint32_t address, size_t n) const;

    // The sum of vector words 0..7: 0 for valid user code.
    uint32_t vector_sum() const;
    bool holds_valid_code() const { return vector_sum() == 0; }
    CodeProtection protection() const;

private:
    std::vector<uint8_t> bytes_;
};

// Word 7 of a vector table whose words 0..6 are `words`: the two's
// complement of their sum, as a programmer writes it.
uint32_t vector_checksum(const uint32_t (&words)[7]);

}  // namespace speedlab

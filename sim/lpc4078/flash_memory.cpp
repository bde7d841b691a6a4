/*
 * Models the flash content as one 512 KB byte array that starts erased or is handed in whole.
 * Erasing sets bits and programming can only clear them, so a rewrite needs an erase first. The
 * boot checks are computed from the current bytes on each call, so they follow every erase and
 * program at once.
 */
#include "flash_memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace speedlab {

std::string to_string(CodeProtection level)
{
    switch (level) {
    case CodeProtection::none: return "none";
    case CodeProtection::crp1: return "CRP1";
    case CodeProtection::crp2: return "CRP2";
    case CodeProtection::crp3: return "CRP3";
    case CodeProtection::no_isp: return "NO_ISP";
    }
    return "?";
}

FlashMemory::FlashMemory() : bytes_(flash_layout::kSize, kErased) {}

FlashMemory::FlashMemory(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
{
    if (bytes_.size() != flash_layout::kSize) {
        throw std::invalid_argument("flash content of " + std::to_string(bytes_.size()) + " bytes, not " +
                                    std::to_string(flash_layout::kSize));
    }
}

uint32_t FlashMemory::word(uint32_t address) const
{
    uint32_t w = 0;
    std::memcpy(&w, &bytes_.at(address), sizeof w);
    return w;
}

void FlashMemory::erase(unsigned first, unsigned last)
{
    const uint32_t begin = flash_layout::sector_start(first);
    // One past the last byte: for last = 29, sector_start(30) is 0x80000, the end of the array.
    const uint32_t end = flash_layout::sector_start(last + 1);
    std::fill(bytes_.begin() + begin, bytes_.begin() + end, kErased);
}

void FlashMemory::program(uint32_t address, const uint8_t *data, size_t n)
{
    // Over erased 0xFF the data lands unchanged; 0x3C over 0xF0 leaves 0x30.
    for (size_t i = 0; i < n; ++i) bytes_.at(address + i) &= data[i];
}

bool FlashMemory::blank(uint32_t address, size_t n) const
{
    return std::all_of(bytes_.begin() + address, bytes_.begin() + address + static_cast<ptrdiff_t>(n),
                       [](uint8_t b) { return b == kErased; });
}

uint32_t FlashMemory::vector_sum() const
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kCheckedVectors; ++i) sum += word(4 * i);
    return sum;
}

CodeProtection FlashMemory::protection() const
{
    switch (word(kCrpAddress)) {
    case kCrp1: return CodeProtection::crp1;
    case kCrp2: return CodeProtection::crp2;
    case kCrp3: return CodeProtection::crp3;
    case kNoIsp: return CodeProtection::no_isp;
    // An erased word, 0xFFFFFFFF, lands here too, so a blank chip is unprotected.
    default: return CodeProtection::none;
    }
}

uint32_t vector_checksum(const uint32_t (&words)[7])
{
    uint32_t sum = 0;
    for (uint32_t w : words) sum += w;
    // Unsigned wrap-around makes all eight words add up to 0 modulo 2^32, which is what
    // vector_sum() tests.
    return 0u - sum;
}

}  // namespace speedlab

/*
 * Two views of the same set of blocks are kept in step here: a list per page that says which
 * blocks lie there, and a bitmap that answers quickly whether a range hits one. Noting a block
 * adds it to both; taking a range removes the blocks it overlaps from both and hands them back.
 * Blocks can overlap and share a bit, so a removal rebuilds the bits of the pages it touched from
 * their lists.
 */
#include "sram_code.h"

#include <algorithm>
#include <stdexcept>

namespace speedlab {

SramCodeMap::SramCodeMap(uint32_t base, uint32_t size)
    : base_(base), size_(size), pages_(size / kPageSize), covered_(size / kBytesPerWord)
{
    if (size == 0 || size % kPageSize != 0) throw std::invalid_argument("SRAM's code map takes whole 1 KB pages");
}

void SramCodeMap::note(const CodeSpan &block)
{
    // The base is compared first so that the unsigned subtraction after it cannot wrap.
    if (block.size == 0 || block.address < base_ || block.address - base_ >= size_) return;
    // The core fetches nothing beyond SRAM's end: a block never runs past it.
    const CodeSpan s{block.address, std::min(block.size, size_ - (block.address - base_))};
    // A block is listed in each page it touches, so its first page alone shows whether it is a
    // duplicate.
    std::vector<CodeSpan> &first = pages_[first_page(s)];
    if (std::find(first.begin(), first.end(), s) != first.end()) return;
    for (uint32_t page = first_page(s); page <= last_page(s); ++page) {
        pages_[page].push_back(s);
        mark(s, page);
    }
    ++blocks_;
}

bool SramCodeMap::covers(uint32_t address, uint32_t n) const
{
    if (n == 0 || blocks_ == 0) return false;
    const uint32_t begin = std::max(address, base_) - base_;
    const uint32_t end = static_cast<uint32_t>(
        std::min(static_cast<uint64_t>(address) + n, static_cast<uint64_t>(base_) + size_) - base_);
    // Offset 300, for example, is halfword 150: word 2, bit 22.
    for (uint32_t offset = begin & ~1u; offset < end; offset += 2) {
        if ((covered_[offset / kBytesPerWord] >> (offset / 2 % 64) & 1u) != 0) return true;
    }
    return false;
}

std::vector<CodeSpan> SramCodeMap::take(uint32_t address, uint32_t n)
{
    std::vector<CodeSpan> taken;
    if (!covers(address, n)) return taken;
    const uint64_t end = static_cast<uint64_t>(address) + n;
    const uint32_t first = (std::max(address, base_) - base_) / kPageSize;
    const uint32_t last =
        static_cast<uint32_t>((std::min(end, static_cast<uint64_t>(base_) + size_) - 1 - base_) / kPageSize);
    for (uint32_t page = first; page <= last; ++page) {
        for (const CodeSpan &s : pages_[page]) {
            const bool overlaps = s.address < end && address < s.end();
            // A block across a page boundary turns up in both lists; it is taken once, or blocks_
            // would drop by too much.
            if (overlaps && std::find(taken.begin(), taken.end(), s) == taken.end()) taken.push_back(s);
        }
    }
    // Out of every page each taken block touches, then those pages' bits
    // from the blocks left.
    for (const CodeSpan &s : taken) {
        for (uint32_t page = first_page(s); page <= last_page(s); ++page) {
            std::vector<CodeSpan> &list = pages_[page];
            list.erase(std::remove(list.begin(), list.end(), s), list.end());
        }
    }
    // This waits until every taken block is off the lists: one still listed would have its bits
    // set again.
    for (const CodeSpan &s : taken) {
        for (uint32_t page = first_page(s); page <= last_page(s); ++page) remark_page(page);
    }
    blocks_ -= taken.size();
    return taken;
}

void SramCodeMap::clear()
{
    for (std::vector<CodeSpan> &list : pages_) list.clear();
    std::fill(covered_.begin(), covered_.end(), 0);
    blocks_ = 0;
}

void SramCodeMap::mark(const CodeSpan &s, uint32_t page)
{
    // The halfwords of the block within this page.
    const uint32_t page_begin = page * kPageSize;
    const uint32_t begin = std::max(s.address - base_, page_begin);
    const uint32_t end = std::min(s.end() - base_, page_begin + kPageSize);
    for (uint32_t offset = begin & ~1u; offset < end; offset += 2) {
        covered_[offset / kBytesPerWord] |= uint64_t(1) << (offset / 2 % 64);
    }
}

void SramCodeMap::remark_page(uint32_t page)
{
    const uint32_t words = kPageSize / kBytesPerWord;
    // A page is exactly 8 words, so clearing them leaves the neighbouring pages' bits alone.
    std::fill_n(covered_.begin() + page * words, words, 0);
    for (const CodeSpan &s : pages_[page]) mark(s, page);
}

}  // namespace speedlab

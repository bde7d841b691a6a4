// Which bytes of SRAM the core's translated blocks cover.
//
// The core translates code in blocks and runs a block's translation until it
// is dropped. SRAM holds code and data side by side, and a store there must
// drop the translations it can change (the blocks that cover a byte it
// writes) and no others: a store beside the code changes nothing that was
// translated. The map keeps, per 1 KB page, the blocks translated there, and
// a bit per halfword of SRAM that some block covers, so that a store learns
// with one look whether it writes over translated code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace speedlab {

// The bytes [address, address + size) of one translated block.
struct CodeSpan {
    uint32_t address;
    uint32_t size;
    uint32_t end() const { return address + size; }
    bool operator==(const CodeSpan &o) const { return address == o.address && size == o.size; }
};

class SramCodeMap {
public:
    SramCodeMap(uint32_t base, uint32_t size);

    // A block of SRAM was translated (again: a block already noted is kept once).
    void note(const CodeSpan &block);
    // Whether a noted block covers a byte of an aligned store of 1, 2, 4 or
    // 8 bytes at `offset` into SRAM: the test on every store.
    bool covers_store(uint32_t offset, unsigned size) const
    {
        // An aligned store of at most 8 bytes lies in one word of the map.
        const unsigned halfwords = (size + 1) / 2;
        return (covered_[offset / kBytesPerWord] >> (offset / 2 % 64) & ((uint64_t(1) << halfwords) - 1)) != 0;
    }
    // Whether a noted block covers a byte of [address, address + n).
    bool covers(uint32_t address, uint32_t n) const;
    // Forgets the noted blocks that cover a byte of [address, address + n)
    // and returns them.
    std::vector<CodeSpan> take(uint32_t address, uint32_t n);
    // Forgets every block.
    void clear();
    bool empty() const { return blocks_ == 0; }
    // Blocks noted and not forgotten.
    size_t blocks() const { return blocks_; }

private:
    static constexpr uint32_t kPageSize = 1024;
    static constexpr uint32_t kBytesPerWord = 128;  // a bit per halfword in 64-bit words

    uint32_t first_page(const CodeSpan &s) const { return (s.address - base_) / kPageSize; }
    uint32_t last_page(const CodeSpan &s) const { return (s.end() - 1 - base_) / kPageSize; }
    void mark(const CodeSpan &s, uint32_t page);
    void remark_page(uint32_t page);

    uint32_t base_, size_;
    // Per page, the blocks that cover a byte of it (a block across a page
    // boundary is in both lists).
    std::vector<std::vector<CodeSpan>> pages_;
    std::vector<uint64_t> covered_;  // bit h of word w: halfword 64 w + h is in a block
    size_t blocks_ = 0;
};

}  // namespace speedlab

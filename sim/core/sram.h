// On-chip SRAM, held by the simulator and mapped into the core read-only.
//
// Unicorn 2.0.1 has three ways to give the core memory, and this firmware's
// mix of accesses (many more loads than stores) decides between them:
// - its own read-write RAM sends every store through the self-modifying-code
//   check (a page-collection lock and free per store, about 0.2 us);
// - callbacks (MMIO) send every load and store through a binary search of
//   the mappings and a call, about 40 ns each;
// - this array, mapped and then made read-only (see
//   Cpu::map_host_memory_read_only), keeps loads and fetches on the
//   generated code's fast path; each store is refused by the mapping and
//   handed to the board's write-protection hook, which stores it here, for
//   about the cost of a callback.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace speedlab {

class Sram {
public:
    Sram(uint32_t base, uint32_t size, uint8_t fill) : base_(base), bytes_(size, fill) {}

    uint32_t base() const { return base_; }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    bool contains(uint32_t address, size_t n) const
    {
        return address >= base_ && address - base_ <= bytes_.size() && n <= bytes_.size() - (address - base_);
    }

    void fill(uint8_t value) { std::memset(bytes_.data(), value, bytes_.size()); }
    void read(uint32_t address, void *out, size_t n) const { std::memcpy(out, &bytes_[address - base_], n); }
    void write(uint32_t address, const void *in, size_t n) { std::memcpy(&bytes_[address - base_], in, n); }
    const uint8_t *data() const { return bytes_.data(); }
    // For the core's mapping: the array never moves or changes size.
    uint8_t *host() { return bytes_.data(); }

private:
    uint32_t base_;
    std::vector<uint8_t> bytes_;
};

}  // namespace speedlab

// On-chip SRAM, held by the simulator and mapped as callbacks.
//
// Unicorn 2.0.1 sends every store to its own RAM through the self-modifying-
// code check (a page-collection lock and free per store, about 0.2 us), which
// dominated the run time. A plain array behind MMIO callbacks costs about
// 40 ns per load or store, several times less for this firmware's mix.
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

    static uint64_t on_read(void *self, uint64_t offset, unsigned size)
    {
        uint64_t v = 0;
        std::memcpy(&v, &static_cast<Sram *>(self)->bytes_[offset], size);
        return v;
    }
    static void on_write(void *self, uint64_t offset, unsigned size, uint64_t value)
    {
        std::memcpy(&static_cast<Sram *>(self)->bytes_[offset], &value, size);
    }

private:
    uint32_t base_;
    std::vector<uint8_t> bytes_;
};

}  // namespace speedlab

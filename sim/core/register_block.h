// A peripheral whose register map is data: one table per model says where
// each register lies, what it is called, its value after reset, how the
// firmware may access it and which bits a write stores. Reads without side
// effects, writes, the names in traces and the reset state all come from
// the table; the model adds in code only what a register does beyond
// holding its value (a computed status, a write that starts something).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "peripheral.h"

namespace speedlab {

enum class Access : uint8_t {
    read_write,
    read_only,           // a write is ignored, with a warning
    write_only,          // reads as 0
    write_one_to_clear,  // each 1 written clears that bit
};

struct Register {
    uint8_t id;  // the model's own name for it (an enum value)
    uint32_t offset;
    const char *name;
    uint32_t reset;
    Access access;
    uint32_t write_mask;  // the bits a write stores (or clears)
    uint8_t count = 1;    // `count` registers 4 bytes apart, named name0, name1...
    uint8_t bank = 0;     // 0: always there; else only while the model's bank() is this
};

// One table made of two: the registers blocks share, then a block's own.
template <size_t A, size_t B>
constexpr std::array<Register, A + B> join(const std::array<Register, A> &a, const std::array<Register, B> &b)
{
    std::array<Register, A + B> out{};
    for (size_t i = 0; i < A; ++i) out[i] = a[i];
    for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

class RegisterBlock : public Peripheral {
public:
    // `table` must outlive the block (a constexpr array).
    template <size_t N>
    RegisterBlock(std::string name, uint32_t base, uint32_t size, const std::array<Register, N> &table,
                  Diagnostics &diagnostics)
        : RegisterBlock(std::move(name), base, size, table.data(), N, diagnostics)
    {
    }

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) const override;
    std::string register_name(uint32_t offset) const override;

protected:
    // One register of the map (an element of an array of them).
    struct Slot {
        const Register *reg;
        unsigned index;  // within its array
        size_t cell;     // where its stored value is kept
    };

    // The value a read returns, without side effects. By default what the
    // register holds (0 for a write-only one); computed registers override.
    virtual uint32_t value_of(const Slot &slot) const;
    // What a read does beyond returning the value (popping a FIFO).
    virtual void on_read(const Slot & /*slot*/) {}
    // What a write does beyond storing `value & write_mask` as the access
    // says; `value` is the whole value written, `previous` what the register
    // held before.
    virtual void on_write(const Slot & /*slot*/, uint32_t /*value*/, uint32_t /*previous*/) {}
    // The register bank the firmware sees now (a divisor latch bit).
    virtual uint8_t bank() const { return 0; }

    // The id of the register at `offset` in the current bank; -1 if none.
    int id_at(uint32_t offset) const
    {
        const Slot *s = find(offset);
        return s ? s->reg->id : -1;
    }
    // The value register `id` (element `index`) holds.
    uint32_t stored(uint8_t id, unsigned index = 0) const { return cells_[cell_of(id, index)]; }
    void store(uint8_t id, uint32_t value, unsigned index = 0) { cells_[cell_of(id, index)] = value; }
    Diagnostics &diagnostics() const { return diagnostics_; }

private:
    RegisterBlock(std::string name, uint32_t base, uint32_t size, const Register *table, size_t entries,
                  Diagnostics &diagnostics);
    const Slot *find(uint32_t offset) const;
    size_t cell_of(uint8_t id, unsigned index) const { return first_cell_[id] + index; }
    std::string slot_name(const Slot &slot) const;
    // Every register to its value after reset.
    void reset_registers();

    Diagnostics &diagnostics_;
    std::vector<Slot> slots_;  // in table order, one per cell
    std::vector<uint32_t> cells_;
    std::vector<size_t> first_cell_;  // by id
    // Bank after bank, `words_` each: the slot at offset / 4, -1 if none.
    uint32_t words_ = 0;
    uint8_t banks_ = 1;
    std::vector<int16_t> by_word_;
};

}  // namespace speedlab

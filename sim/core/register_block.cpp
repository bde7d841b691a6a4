/*
 * Turns a register table into a lookup from bank and word offset to a slot, and serves the
 * firmware's accesses through it. The constructor checks the table and fills the lookup; after
 * that, reads, writes, peeks and register names go through find(), which looks in the part for the
 * bank in force. Values live in cells_, apart from the constant table, and the model's hooks run
 * around them: on_read after the value is taken, on_write after the cell is changed.
 */
#include "register_block.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace speedlab {

RegisterBlock::RegisterBlock(std::string name, uint32_t base, uint32_t size, const Register *table, size_t entries,
                             Diagnostics &diagnostics)
    : Peripheral(std::move(name), base, size), diagnostics_(diagnostics)
{
    // Both are the highest number used plus one, so that they can size arrays: a table using banks
    // 0 and 2 gives 3.
    uint8_t banks = 1;
    uint8_t ids = 0;
    for (size_t i = 0; i < entries; ++i) {
        banks = std::max<uint8_t>(banks, static_cast<uint8_t>(table[i].bank + 1));
        ids = std::max<uint8_t>(ids, static_cast<uint8_t>(table[i].id + 1));
    }
    // A mistake in a table is the model's, found when the block is made.
    const auto wrong = [this](const Register &r, const char *what) {
        // The constructor's parameter `name` hides the method here and has been moved from, hence
        // the qualified call.
        return std::logic_error(Peripheral::name() + "." + r.name + " " + what);
    };
    // Zero is a real cell index, so an id without a register needs another mark.
    constexpr size_t kUnset = static_cast<size_t>(-1);
    first_cell_.assign(ids, kUnset);
    words_ = size / 4;
    banks_ = banks;
    by_word_.assign(size_t(banks) * words_, -1);
    for (size_t i = 0; i < entries; ++i) {
        const Register &r = table[i];
        if (first_cell_[r.id] != kUnset) throw wrong(r, "has the id of another register");
        // The elements of an array get consecutive cells from here on; cell_of() relies on that
        // when it adds the index.
        first_cell_[r.id] = slots_.size();
        for (unsigned n = 0; n < r.count; ++n) {
            const uint32_t word = r.offset / 4 + n;
            if (r.offset % 4 != 0 || word >= words_) throw wrong(r, "lies outside the block");
            // A bank 0 register is entered in every bank, another in its own alone, so registers
            // of different nonzero banks may share an offset. With 64 words, word 1 of bank 2
            // lands at 2 * 64 + 1 = 129.
            for (uint8_t b = 0; b < banks; ++b) {
                if (r.bank != 0 && r.bank != b) continue;
                int16_t &at = by_word_[size_t(b) * words_ + word];
                if (at >= 0) throw wrong(r, "overlaps another register");
                at = static_cast<int16_t>(slots_.size());
            }
            slots_.push_back({&r, n, slots_.size()});
        }
    }
    // Sizes cells_ from slots_, so it has to come after the whole table is entered.
    reset_registers();
}

void RegisterBlock::reset_registers()
{
    cells_.resize(slots_.size());
    for (const Slot &s : slots_) cells_[s.cell] = s.reg->reset;
}

const RegisterBlock::Slot *RegisterBlock::find(uint32_t offset) const
{
    const uint32_t word = offset / 4;
    if (offset % 4 != 0 || word >= words_) return nullptr;
    // A block without banks need not ask which one is in force.
    const size_t first = banks_ == 1 ? 0 : size_t(bank()) * words_;
    const int16_t i = by_word_[first + word];
    return i < 0 ? nullptr : &slots_[static_cast<size_t>(i)];
}

std::string RegisterBlock::slot_name(const Slot &slot) const
{
    return slot.reg->count > 1 ? slot.reg->name + std::to_string(slot.index) : std::string(slot.reg->name);
}

uint32_t RegisterBlock::value_of(const Slot &slot) const
{
    return slot.reg->access == Access::write_only ? 0u : cells_[slot.cell];
}

uint32_t RegisterBlock::peek(uint32_t offset, unsigned) const
{
    const Slot *s = find(offset);
    return s ? value_of(*s) : 0u;
}

uint32_t RegisterBlock::read(uint32_t offset, unsigned)
{
    const Slot *s = find(offset);
    if (s == nullptr) {
        report_unknown(diagnostics_, "read", offset);
        return 0;
    }
    // Taken before on_read(), which may change the state the value is computed from.
    const uint32_t value = value_of(*s);
    on_read(*s);
    return value;
}

void RegisterBlock::write(uint32_t offset, unsigned, uint32_t value)
{
    const Slot *s = find(offset);
    if (s == nullptr) {
        report_unknown(diagnostics_, "write", offset);
        return;
    }
    uint32_t &cell = cells_[s->cell];
    const uint32_t previous = cell;
    const uint32_t mask = s->reg->write_mask;
    // With mask 0x0F, writing 0x35 to a read_write register stores 0x05: bits outside the mask
    // become 0, they do not keep their old value. Writing 0x05 to a write_one_to_clear register
    // holding 0x07 leaves 0x02.
    switch (s->reg->access) {
    case Access::read_only:
        // Returns before on_write(), so the model does not see an ignored write.
        diagnostics_.warning("write to the read-only " + name() + " register " + slot_name(*s) + " is ignored");
        return;
    case Access::write_one_to_clear: cell &= ~(value & mask); break;
    case Access::read_write:
    case Access::write_only: cell = value & mask; break;
    }
    on_write(*s, value, previous);
}

std::string RegisterBlock::register_name(uint32_t offset) const
{
    const Slot *s = find(offset);
    return s ? slot_name(*s) : std::string();
}

}  // namespace speedlab

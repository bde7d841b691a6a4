// A memory-mapped block of the chip as the simulator models it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "clock.h"

namespace speedlab {

// "0x1a0" / "0x0000001a": for messages about registers and values.
std::string hex(uint32_t value, int digits = 0);

// Where models report what the firmware did wrong. A fault stops the run;
// a warning is listed in the run's summary.
class Diagnostics {
public:
    virtual ~Diagnostics() = default;
    virtual void fault(const std::string &message) = 0;
    virtual void warning(const std::string &message) = 0;
};

class Peripheral {
public:
    Peripheral(std::string name, uint32_t base, uint32_t size) : name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    const std::string &name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // Register accesses by the firmware, at the clock's current time (the
    // model has been advanced to it). Offsets are relative to base().
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // The value a read would return, without its side effects.
    virtual uint32_t peek(uint32_t offset, unsigned width) const = 0;
    // "LSR", "MR0"; empty for an offset the block does not have.
    virtual std::string register_name(uint32_t offset) const = 0;

    // Registers whose value changes only at this model's events (status
    // flags, captures), never in between: a loop polling one of them may be
    // fast-forwarded from event to event.
    virtual bool changes_only_at_events(uint32_t /*offset*/) const { return false; }
    // Whether a change at the block's inputs from outside the chip (encoder
    // edges) could change this register's value now; if not, polling it need
    // not stop at every input change.
    virtual bool inputs_can_change(uint32_t /*offset*/) const { return false; }
    // The next cycle after the current one at which the model's state
    // changes by itself; kNever if it will not.
    virtual Cycle next_event() const { return kNever; }
    // Brings the model's state up to cycle `now` (not before its last time).
    virtual void advance_to(Cycle /*now*/) {}

    // PCONP bit that powers and clocks the block; -1 if it is always on.
    virtual int power_bit() const { return -1; }
    // Unpowered blocks keep their state and stand still.
    virtual void set_powered(bool on) { powered_ = on; }
    bool powered() const { return powered_; }

protected:
    // Fault for an offset the block does not have.
    void report_unknown(Diagnostics &d, const char *access, uint32_t offset) const
    {
        d.fault(std::string(access) + " of " + name_ + "+" + hex(offset, 3) + ", a register the model does not have");
    }

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
    bool powered_ = true;
};

// Little helpers for register maps.
inline uint32_t bits(uint32_t value, unsigned hi, unsigned lo)
{
    return (value >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1u));
}

}  // namespace speedlab

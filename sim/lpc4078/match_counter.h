// The counter of the LPC timers (TIMERn and PWMn share it): a prescale
// counter PC that counts PCLK up to PR, a timer counter TC that advances when
// PC wraps, and match registers with interrupt-flag, reset and stop actions
// (MCR bits 3n, 3n+1, 3n+2).
//
// Timing, from the family's timing diagrams:
//  - TC advances every PR + 1 PCLK cycles;
//  - the match flag and the stop act one PCLK after TC becomes equal to MRn;
//    a stopped counter keeps TC at the match value with PC = 0;
//  - reset on match: TC keeps the match value for one full TC period and
//    then goes to 0 instead of MRn + 1;
//  - TC wraps from 0xFFFFFFFF to 0, so a match below TC comes after the wrap.
// The state is brought up to date lazily and in closed form between events.
#pragma once

#include <array>
#include <cstdint>

#include "core/clock.h"
#include "core/register_block.h"

namespace speedlab {

class MatchCounter {
public:
    static constexpr unsigned kMaxMatches = 7;

    // TCR: CEN (counter enable), CRST (counter reset).
    static constexpr uint32_t TCR_CEN = 1u << 0, TCR_CRST = 1u << 1;
    // MCR: the actions on match n, MRnI (interrupt flag) at bit 3n, MRnR
    // (reset) at 3n + 1, MRnS (stop) at 3n + 2; here those of MR0.
    static constexpr unsigned kMcrBitsPerMatch = 3;
    static constexpr uint32_t MCR_MR0I = 1u << 0, MCR_MR0R = 1u << 1, MCR_MR0S = 1u << 2;
    static constexpr uint32_t MCR_MR0 = MCR_MR0I | MCR_MR0R | MCR_MR0S;
    // Match n's actions in MCR, shifted down to MR0's bits.
    static constexpr uint32_t mcr_actions(uint32_t mcr, unsigned n)
    {
        return (mcr >> (kMcrBitsPerMatch * n)) & MCR_MR0;
    }
    // Every action bit of `matches` matches.
    static constexpr uint32_t mcr_fields(unsigned matches) { return (1u << (kMcrBitsPerMatch * matches)) - 1u; }
    // The interrupt-flag bits (MRnI) of `matches` matches.
    static constexpr uint32_t mcr_interrupts(unsigned matches)
    {
        uint32_t bits = 0;
        for (unsigned n = 0; n < matches; ++n) bits |= MCR_MR0I << (kMcrBitsPerMatch * n);
        return bits;
    }

    struct Listener {
        virtual ~Listener() = default;
        // Flag of match n raised (MCR interrupt bit set) at `tick`.
        virtual void on_match_flag(unsigned /*n*/, PclkTick /*tick*/) {}
        // TC went to 0 because of a reset on match n, at `tick`.
        virtual void on_match_reset(unsigned /*n*/, PclkTick /*tick*/) {}
    };

    explicit MatchCounter(unsigned matches) : matches_(matches) {}

    // Register images; writers must first advance the counter to the tick
    // of the write.
    uint32_t tc = 0, pc = 0, pr = 0, mcr = 0;
    std::array<uint32_t, kMaxMatches> mr{};
    bool enabled = false;        // TCR bit 0
    bool held_in_reset = false;  // TCR bit 1: TC and PC stay 0

    // TCR's counter bits: enable (bit 0) and reset (bit 1), which holds TC
    // and PC at 0.
    uint32_t tcr() const { return (enabled ? TCR_CEN : 0u) | (held_in_reset ? TCR_CRST : 0u); }
    void write_tcr(uint32_t value)
    {
        enabled = value & TCR_CEN;
        held_in_reset = value & TCR_CRST;
        if (held_in_reset) {
            tc = 0;
            pc = 0;
            match_known_ = false;
        }
    }
    bool running() const { return enabled && !held_in_reset; }

    PclkTick tick() const { return tick_; }
    void start_at(PclkTick tick)
    {
        tick_ = tick;
        match_known_ = false;
    }

    // The tick of the next flag, stop or reset; kNever if none will happen.
    PclkTick next_event_tick() const;
    // Counts up to `target`, reporting flag and reset events in order. A
    // stop clears `enabled`.
    void advance_to(PclkTick target, Listener &listener);
    // Called after TC, PC, PR, MR or MCR were written: forgets matches that
    // were pending on the old values.
    void registers_changed();

private:
    PclkTick next_increment() const;
    void coast_to(PclkTick t);
    PclkTick next_match_increment() const;

    unsigned matches_;
    PclkTick tick_ = 0;
    // A match that happened at the last increment: its flag/stop act one
    // PCLK later, its reset at the next increment.
    PclkTick effects_tick_ = kNever;
    uint32_t effects_mask_ = 0;  // matches whose actions are pending
    bool reset_pending_ = false;
    unsigned reset_match_ = 0;
    // The tick of the next increment that makes TC equal to a match with an
    // action. Asked at every step: worked out once, it holds while the
    // counter only counts towards it (TC and PC move with time, the tick
    // does not), and is worked out again after a match, a reset, a stop or
    // a register write.
    mutable PclkTick match_tick_ = kNever;
    mutable bool match_known_ = false;
};

// The register block of an LPC timer around its counter: the registers
// TIMERn and PWMn share, at the same offsets, read and written here once.
//  - IR: the flags of matches 0..3 in bits 0..3 (MRnINT), of the captures
//    in bits 4.. (CRnINT) and of matches 4..6 in bits 8..10, cleared by
//    writing ones.
//  - TCR: the counter's enable and reset; the bits above them are the
//    block's own (PWM mode).
//  - TC, PR, PC, MCR: the counter's.
//  - MR0..MR3: in force at once unless the block shadows them (shadowed()).
//  - CR0..: read 0, no capture input is wired; CTCR's counter modes are not
//    modelled (a warning says so).
class CounterBlock : public RegisterBlock, protected MatchCounter::Listener {
public:
    // Ids of the shared registers; a block's own ones follow from kShared.
    enum Id : uint8_t { IR, TCR, TC, PR, PC, MCR, MR, CCR, CR, CTCR, kShared };

    // IR's flag of match n (MRnINT) and of capture n (CRnINT).
    static constexpr uint32_t ir_match_flag(unsigned n) { return n < 4 ? (1u << n) : (1u << (n + 4)); }
    static constexpr uint32_t ir_capture_flag(unsigned n) { return 1u << (4 + n); }
    // Every flag of a block of `matches` matches and `captures` captures.
    static constexpr uint32_t ir_flags(unsigned matches, unsigned captures)
    {
        uint32_t bits = 0;
        for (unsigned n = 0; n < matches; ++n) bits |= ir_match_flag(n);
        for (unsigned n = 0; n < captures; ++n) bits |= ir_capture_flag(n);
        return bits;
    }
    // CCR: rising and falling edge and interrupt of CAPn.0 and CAPn.1.
    static constexpr uint32_t kCcrFields = 0x3F;
    // CTCR: the counter/timer mode (bits 1:0; 0 counts PCLK) and the count
    // input (bits 3:2).
    static constexpr uint32_t CTCR_MODE = 0x3u << 0, CTCR_INPUT = 0x3u << 2;

    // What tells the blocks' shared registers apart: the bits each keeps.
    struct Shape {
        uint32_t ir_mask, tcr_mask, mcr_mask;
        uint8_t captures;
    };
    static constexpr std::array<Register, kShared> shared_registers(const Shape &s)
    {
        constexpr uint32_t kAll = 0xFFFFFFFFu;
        return {{
            {IR, 0x00, "IR", 0, Access::write_one_to_clear, s.ir_mask},
            {TCR, 0x04, "TCR", 0, Access::read_write, s.tcr_mask},
            {TC, 0x08, "TC", 0, Access::read_write, kAll},
            {PR, 0x0C, "PR", 0, Access::read_write, kAll},
            {PC, 0x10, "PC", 0, Access::read_write, kAll},
            {MCR, 0x14, "MCR", 0, Access::read_write, s.mcr_mask},
            {MR, 0x18, "MR", 0, Access::read_write, kAll, 4},
            {CCR, 0x28, "CCR", 0, Access::read_write, kCcrFields},
            {CR, 0x2C, "CR", 0, Access::read_only, 0, s.captures},
            {CTCR, 0x70, "CTCR", 0, Access::read_write, CTCR_MODE | CTCR_INPUT},
        }};
    }

    Cycle next_event() const override;
    void advance_to(Cycle now) override;

    const MatchCounter &counter() const { return counter_; }
    uint32_t ir() const { return stored(IR); }

protected:
    template <size_t N>
    CounterBlock(std::string name, uint32_t base, const std::array<Register, N> &table, unsigned matches,
                 const Clock &clock, Diagnostics &diagnostics)
        : RegisterBlock(std::move(name), base, 0x1000, table, diagnostics), clock_(clock), counter_(matches)
    {
    }

    uint32_t value_of(const Slot &slot) const override;
    void on_write(const Slot &slot, uint32_t value, uint32_t previous) override;
    void on_match_flag(unsigned n, PclkTick tick) override;
    // Match n written: in force now, or at the block's next latch.
    void write_match(unsigned n, uint32_t value);
    virtual bool shadowed() const { return false; }

    const Clock &clock_;
    MatchCounter counter_;  // its registers hold TC, PR, PC, MCR and the matches in force
};

}  // namespace speedlab

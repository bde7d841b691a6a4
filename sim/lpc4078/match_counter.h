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

namespace speedlab {

class MatchCounter {
public:
    static constexpr unsigned kMaxMatches = 7;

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
    uint32_t tcr() const { return (enabled ? 1u : 0u) | (held_in_reset ? 2u : 0u); }
    void write_tcr(uint32_t value)
    {
        enabled = value & 1u;
        held_in_reset = value & 2u;
        if (held_in_reset) {
            tc = 0;
            pc = 0;
        }
    }
    bool running() const { return enabled && !held_in_reset; }

    PclkTick tick() const { return tick_; }
    void start_at(PclkTick tick) { tick_ = tick; }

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
    PclkTick next_match_increment(unsigned &which) const;

    unsigned matches_;
    PclkTick tick_ = 0;
    // A match that happened at the last increment: its flag/stop act one
    // PCLK later, its reset at the next increment.
    PclkTick effects_tick_ = kNever;
    uint32_t effects_mask_ = 0;      // matches whose actions are pending
    bool reset_pending_ = false;
    unsigned reset_match_ = 0;
};

}  // namespace speedlab

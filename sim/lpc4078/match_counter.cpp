/*
 * Runs a prescaled timer counter by jumping from event to event instead of stepping through clock
 * ticks, and ties it to a block of registers. The counter finds the earliest pending flag or stop,
 * reset or match, counts up to it in closed form, applies it and repeats until the target tick.
 * The register block converts cycles to PCLK ticks, collects reported flags in IR and passes
 * register writes on. Writes that alter the counter must end in registers_changed, because the
 * tick of the next match is cached.
 */
#include "match_counter.h"

#include <algorithm>

namespace speedlab {

namespace {
using M = MatchCounter;
// Match n's bits are shifted down to MR0's place: an MCR of 0x18 gives 3 for n = 1, flag and reset
// without stop.
bool has_action(uint32_t mcr, unsigned n) { return M::mcr_actions(mcr, n) != 0; }
bool flag_on(uint32_t mcr, unsigned n) { return (M::mcr_actions(mcr, n) & M::MCR_MR0I) != 0; }
bool reset_on(uint32_t mcr, unsigned n) { return (M::mcr_actions(mcr, n) & M::MCR_MR0R) != 0; }
bool stop_on(uint32_t mcr, unsigned n) { return (M::mcr_actions(mcr, n) & M::MCR_MR0S) != 0; }
}  // namespace

PclkTick MatchCounter::next_increment() const
{
    // PC counts 0..PR and TC advances on the PCLK after PC == PR. A PC above
    // PR (PR lowered while counting) first runs up to its 32-bit wrap.
    const uint64_t to_wrap = pc <= pr ? uint64_t(pr - pc) : uint64_t(0xFFFFFFFFu - pc) + 1 + pr;
    // With PR = 3, PC = 1 and tick 10, PC reaches 3 at tick 12 and TC advances at 13.
    return tick_ + to_wrap + 1;
}

PclkTick MatchCounter::next_match_increment() const
{
    if (match_known_) return match_tick_;
    PclkTick best = kNever;
    const PclkTick first = next_increment();
    const uint64_t period = uint64_t(pr) + 1;
    bool at_match = false;
    for (unsigned n = 0; n < matches_; ++n) {
        if (!has_action(mcr, n)) continue;
        if (mr[n] == tc) {
            at_match = true;
            continue;
        }
        // A match below TC comes after TC wraps at 2^32.
        const uint64_t span = uint64_t(mr[n] - tc - 1) * period;
        // The 32-bit difference wraps: TC = 5 and MR = 3 give 0xFFFFFFFD periods after the first
        // increment. A long prescale can push the sum past the largest tick, so it is capped at
        // kNever.
        const PclkTick t = span > kNever - first ? kNever : first + span;
        best = std::min(best, t);
    }
    // A match TC stands at is left out until TC has moved on: only then is
    // the tick known for the counting that follows.
    match_tick_ = best;
    match_known_ = !at_match;
    return best;
}

PclkTick MatchCounter::next_event_tick() const
{
    if (!running()) return kNever;
    PclkTick best = effects_tick_;
    if (reset_pending_) best = std::min(best, next_increment());
    return std::min(best, next_match_increment());
}

// Moves PC and TC without looking at matches, so the caller must pass a tick that has no unhandled
// event before it.
void MatchCounter::coast_to(PclkTick t)
{
    if (t <= tick_) return;
    const PclkTick first = next_increment();
    if (t < first) {
        pc += static_cast<uint32_t>(t - tick_);
    } else {
        const uint64_t period = uint64_t(pr) + 1;
        // From tick 10 with PR = 3 and PC = 1 to t = 22, TC advances at 13, 17 and 21: n is 3 and
        // PC ends at 1.
        const uint64_t n = (t - first) / period + 1;
        tc += static_cast<uint32_t>(n);
        pc = static_cast<uint32_t>(t - (first + (n - 1) * period));
    }
    tick_ = t;
}

void MatchCounter::registers_changed()
{
    match_known_ = false;
    // Actions already due from a match keep their time; only a match that
    // no longer holds is dropped.
    if (effects_mask_ != 0) {
        uint32_t still = 0;
        for (unsigned n = 0; n < matches_; ++n) {
            if ((effects_mask_ >> n & 1u) && mr[n] == tc && has_action(mcr, n)) still |= 1u << n;
        }
        effects_mask_ = still;
        if (still == 0) effects_tick_ = kNever;
    }
    if (reset_pending_ && !(reset_on(mcr, reset_match_) && mr[reset_match_] == tc)) reset_pending_ = false;
}

void MatchCounter::advance_to(PclkTick target, Listener &listener)
{
    while (tick_ < target) {
        if (!running()) {
            tick_ = target;
            // The cached tick assumed uninterrupted counting, which a halted stretch breaks.
            match_known_ = false;
            return;
        }
        const PclkTick reset_tick = reset_pending_ ? next_increment() : kNever;
        const PclkTick match_tick = next_match_increment();
        const PclkTick event = std::min({effects_tick_, reset_tick, match_tick});
        if (event > target) {
            coast_to(target);
            return;
        }
        // With PR = 0 the effects, a reset and the next match can share one tick. The effects go
        // first, so that a stop cancels the reset and keeps TC, and so that the mask is empty
        // before a new match fills it.
        if (event == effects_tick_) {
            // One PCLK after the match: flags and stop.
            coast_to(event - 1);
            bool stopped = false;
            for (unsigned n = 0; n < matches_; ++n) {
                if (!(effects_mask_ >> n & 1u)) continue;
                if (flag_on(mcr, n)) listener.on_match_flag(n, event);
                if (stop_on(mcr, n)) stopped = true;
            }
            effects_tick_ = kNever;
            effects_mask_ = 0;
            if (stopped) {
                tick_ = event;
                enabled = false;
                pc = 0;
                reset_pending_ = false;
                match_known_ = false;
                return;
            }
            // The PCLK at `event` itself still counts (or resets) below.
            continue;
        }
        // Tested before the match: with MR0 = 5 resetting and MR1 = 6, both fall on the same
        // increment, and TC must go to 0 without matching 6.
        if (event == reset_tick) {
            coast_to(event - 1);
            tick_ = event;
            tc = 0;
            pc = 0;
            reset_pending_ = false;
            match_known_ = false;
            listener.on_match_reset(reset_match_, event);
            continue;
        }
        // The increment that makes TC equal to a match (and any other MR
        // with the same value).
        coast_to(event);
        match_known_ = false;
        for (unsigned n = 0; n < matches_; ++n) {
            if (!has_action(mcr, n) || mr[n] != tc) continue;
            if (flag_on(mcr, n) || stop_on(mcr, n)) {
                effects_mask_ |= 1u << n;
                effects_tick_ = event + 1;
            }
            // If several matches at this value ask for a reset, the lowest-numbered one is
            // reported.
            if (reset_on(mcr, n) && !reset_pending_) {
                reset_pending_ = true;
                reset_match_ = n;
            }
        }
    }
}

// ---------------------------------------------------------------- registers

void CounterBlock::advance_to(Cycle now)
{
    const PclkTick t = clock_.pclk_at(now);
    if (!powered()) {
        // Without power the tick follows time but nothing counts, so there is nothing to catch up
        // on when power returns.
        counter_.start_at(t);
        return;
    }
    counter_.advance_to(t, *this);
}

Cycle CounterBlock::next_event() const
{
    if (!powered()) return kNever;
    const PclkTick t = counter_.next_event_tick();
    return t == kNever ? kNever : clock_.cycle_at_pclk(t);
}

void CounterBlock::on_match_flag(unsigned n, PclkTick) { store(IR, stored(IR) | ir_match_flag(n)); }

uint32_t CounterBlock::value_of(const Slot &slot) const
{
    switch (slot.reg->id) {
    // A stop clears the counter's enable without touching the stored TCR, so these two bits must
    // come from the counter.
    case TCR: return counter_.tcr() | (stored(TCR) & ~(MatchCounter::TCR_CEN | MatchCounter::TCR_CRST));
    case TC: return counter_.tc;
    case PR: return counter_.pr;
    case PC: return counter_.pc;
    case MCR: return counter_.mcr;
    default: return RegisterBlock::value_of(slot);  // MRn: as written
    }
}

void CounterBlock::write_match(unsigned n, uint32_t value)
{
    // While shadowed, the counter keeps matching on the old value.
    if (!shadowed()) counter_.mr[n] = value;
}

void CounterBlock::on_write(const Slot &slot, uint32_t value, uint32_t)
{
    switch (slot.reg->id) {
    case TCR: counter_.write_tcr(value); break;
    case TC: counter_.tc = value; break;
    case PR: counter_.pr = value; break;
    case PC: counter_.pc = value; break;
    case MCR: counter_.mcr = stored(MCR); break;
    case MR: write_match(slot.index, value); break;
    case CTCR:
        if (stored(CTCR) & CTCR_MODE) {
            diagnostics().warning(name() + " counter mode (CTCR) is not modelled: no capture input is wired");
        }
        // The counter goes on counting PCLK whatever CTCR holds, so its pending actions and cached
        // tick stay valid.
        return;
    default: return;
    }
    counter_.registers_changed();
}

}  // namespace speedlab

#include "pwm1.h"

#include <algorithm>

namespace speedlab {

namespace {
using P = Pwm1;
using M = MatchCounter;
// CR0..CR3 are there, but IR has flags for the first two captures only.
constexpr uint8_t kCaptures = 4;
constexpr unsigned kCaptureFlags = 2;
constexpr CounterBlock::Shape kShape{CounterBlock::ir_flags(P::kMatches, kCaptureFlags),
                                     M::TCR_CEN | M::TCR_CRST | P::TCR_PWMEN, M::mcr_fields(P::kMatches), kCaptures};
constexpr auto kRegisters = join(CounterBlock::shared_registers(kShape),
                                 std::array<Register, 5>{{
                                     {P::MR4, 0x40, "MR4", 0, Access::read_write, 0xFFFFFFFFu},
                                     {P::MR5, 0x44, "MR5", 0, Access::read_write, 0xFFFFFFFFu},
                                     {P::MR6, 0x48, "MR6", 0, Access::read_write, 0xFFFFFFFFu},
                                     {P::PCR, 0x4C, "PCR", 0, Access::read_write, P::PCR_PWMSEL | P::PCR_PWMENA},
                                     {P::LER, 0x50, "LER", 0, Access::read_write, P::LER_EN},
                                 }});
}  // namespace

Pwm1::Pwm1(const Clock &clock, Diagnostics &diagnostics)
    : CounterBlock("PWM1", kBase, kRegisters, kMatches, clock, diagnostics)
{
}

void Pwm1::on_match_reset(unsigned, PclkTick tick)
{
    period_start_ = tick;
    period_tc_ = 0;
    period_pc_ = 0;
    const uint32_t ler = stored(LER);
    if (pwm_mode() && ler != 0) {
        for (unsigned n = 0; n < MatchCounter::kMaxMatches; ++n) {
            if (ler >> n & 1u) counter_.mr[n] = written_match(n);
        }
        store(LER, 0);
        counter_.registers_changed();
    }
    schedule_.valid = false;
}

Cycle Pwm1::next_event() const
{
    if (!powered()) return kNever;
    // Status a program could poll: the interrupt flags, and LER, which
    // clears itself at the counter reset that latches the new values.
    const bool flags = (counter_.mcr & MatchCounter::mcr_interrupts(kMatches)) != 0;
    if (!flags && !(pwm_mode() && stored(LER) != 0)) return kNever;
    return CounterBlock::next_event();
}

void Pwm1::anchor_period()
{
    period_start_ = counter_.tick();
    period_tc_ = counter_.tc;
    period_pc_ = counter_.pc;
}

void Pwm1::rebuild_schedule() const
{
    // The period that contains the counter's current tick, or the next one
    // if a latch is pending at its end.
    Schedule s;
    s.valid = true;
    const uint64_t tick_period = uint64_t(counter_.pr) + 1;
    const uint32_t mr0 = counter_.mr[0];
    const bool resets = (counter_.mcr & MatchCounter::MCR_MR0R) != 0;
    // When TC, counting on from period_tc_ (through its 32-bit wrap), next
    // becomes v; as the counter sees it, a PC above PR first runs to its wrap.
    const uint64_t to_first = (period_pc_ <= counter_.pr ? 0 : (1ull << 32)) + tick_period - period_pc_;
    const auto reaches = [&](uint32_t v) -> PclkTick {
        const uint64_t base = period_start_ + to_first;
        const uint64_t span = uint64_t(static_cast<uint32_t>(v - period_tc_ - 1)) * tick_period;
        return span > kNever - base ? kNever : base + span;
    };
    s.start = period_start_;
    s.end = resets ? reaches(mr0) : kNever;
    if (s.end != kNever) s.end = s.end > kNever - tick_period ? kNever : s.end + tick_period;
    for (unsigned n = 1; n <= kOutputs; ++n) {
        const uint32_t m = counter_.mr[n];
        // High while TC < MRn: an output whose match TC has passed stays low.
        s.fall[n] = m > period_tc_ ? std::min(reaches(m), s.end) : s.start;
    }
    schedule_ = s;
    // Later periods follow from this one.
    later_.valid = false;
}

Pwm1::Schedule Pwm1::later_schedule(PclkTick tick) const
{
    // The period that holds `tick`, after the current one: the values the
    // next reset latches (LER) are in force, and every period is alike.
    const uint64_t tick_period = uint64_t(counter_.pr) + 1;
    const uint32_t ler = stored(LER);
    const auto latched = [&](unsigned n) { return (ler >> n & 1u) ? written_match(n) : counter_.mr[n]; };
    const uint32_t mr0 = latched(0);
    const uint64_t period = (uint64_t(mr0) + 1) * tick_period;
    Schedule s;
    s.valid = true;
    s.start = schedule_.end + ((tick - schedule_.end) / period) * period;
    s.end = s.start + period;
    for (unsigned n = 1; n <= kOutputs; ++n) {
        const uint32_t m = latched(n);
        s.fall[n] = m == 0 ? s.start : (m > mr0 ? s.end : s.start + uint64_t(m) * tick_period);
    }
    return s;
}

const Pwm1::Schedule &Pwm1::schedule_at(PclkTick tick) const
{
    if (!schedule_.valid) rebuild_schedule();
    if (tick < schedule_.end) return schedule_;
    // Every later period is alike: one that holds `tick` is the one
    // later_schedule() would make.
    if (!(later_.valid && tick >= later_.start && tick < later_.end)) later_ = later_schedule(tick);
    return later_;
}

Pwm1::Outputs Pwm1::outputs_at(PclkTick tick) const
{
    Outputs o;
    if (!powered() || !pwm_running()) return o;
    const Schedule &s = schedule_at(tick);
    if (tick < s.start) {
        o.next_change = s.start;
        return o;
    }
    const uint32_t enabled = stored(PCR) / PCR_PWMENA1;
    o.next_change = s.end;
    for (unsigned n = 1; n <= kOutputs; ++n) {
        if (s.fall[n] > tick) {
            o.next_change = std::min(o.next_change, s.fall[n]);
            o.high |= (enabled >> (n - 1) & 1u) << n;
        }
    }
    return o;
}

void Pwm1::on_write(const Slot &slot, uint32_t value, uint32_t previous)
{
    schedule_.valid = false;
    switch (slot.reg->id) {
    case TCR: {
        const bool was_running = (previous & TCR_PWMEN) && counter_.running();
        CounterBlock::on_write(slot, value, previous);
        // Switching PWM mode on starts a period, as a counter reset does.
        if (pwm_running() && !was_running) anchor_period();
        return;
    }
    // The period goes on from the counter's new state.
    case TC:
    case PR:
    case PC:
        CounterBlock::on_write(slot, value, previous);
        anchor_period();
        return;
    case MR4:
    case MR5:
    case MR6:
        write_match(4 + slot.reg->id - MR4, value);
        counter_.registers_changed();
        return;
    case PCR:
        if (stored(PCR) & PCR_PWMSEL) {
            diagnostics().warning("PWM1 double-edge outputs (PCR PWMSEL bits) are not modelled");
        }
        return;
    default: CounterBlock::on_write(slot, value, previous);
    }
}

bool Pwm1::changes_only_at_events(uint32_t offset) const
{
    const int id = id_at(offset);
    return id == IR || id == LER;
}

}  // namespace speedlab

#include "pwm1.h"

#include <algorithm>
#include <string>

namespace speedlab {

namespace {
constexpr uint32_t IR = 0x00, TCR = 0x04, TC = 0x08, PR = 0x0C, PC = 0x10, MCR = 0x14, MR0 = 0x18, MR3 = 0x24,
                   CCR = 0x28, CR0 = 0x2C, CR3 = 0x38, MR4 = 0x40, MR6 = 0x48, PCR = 0x4C, LER = 0x50, CTCR = 0x70;

int match_index(uint32_t offset)
{
    if (offset >= MR0 && offset <= MR3 && offset % 4 == 0) return static_cast<int>((offset - MR0) / 4);
    if (offset >= MR4 && offset <= MR6 && offset % 4 == 0) return static_cast<int>(4 + (offset - MR4) / 4);
    return -1;
}
}  // namespace

Pwm1::Pwm1(const Clock &clock, Diagnostics &diagnostics)
    : Peripheral("PWM1", kBase, 0x1000), clock_(clock), diagnostics_(diagnostics)
{
}

void Pwm1::on_match_flag(unsigned n, PclkTick)
{
    ir_ |= n < 4 ? (1u << n) : (1u << (n + 4));
}

void Pwm1::on_match_reset(unsigned, PclkTick tick)
{
    period_start_ = tick;
    period_tc_ = 0;
    period_pc_ = 0;
    if (pwm_mode() && ler_ != 0) {
        for (unsigned n = 0; n < MatchCounter::kMaxMatches; ++n) {
            if (ler_ >> n & 1u) counter_.mr[n] = shadow_[n];
        }
        ler_ = 0;
        counter_.registers_changed();
    }
    schedule_.valid = false;
}

void Pwm1::advance_to(Cycle now)
{
    const PclkTick t = clock_.pclk_at(now);
    if (!powered()) {
        counter_.start_at(t);
        return;
    }
    counter_.advance_to(t, *this);
}

Cycle Pwm1::next_event() const
{
    if (!powered()) return kNever;
    // Status a program could poll: the interrupt flags, and LER, which
    // clears itself at the counter reset that latches the new values.
    const bool flags = (counter_.mcr & 0x049249u) != 0;
    if (!flags && !(pwm_mode() && ler_ != 0)) return kNever;
    const PclkTick t = counter_.next_event_tick();
    return t == kNever ? kNever : clock_.cycle_at_pclk(t);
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
    const bool resets = (counter_.mcr >> 1) & 1u;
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
}

Pwm1::Schedule Pwm1::later_schedule(PclkTick tick) const
{
    // The period that holds `tick`, after the current one: the values the
    // next reset latches (LER) are in force, and every period is alike.
    const uint64_t tick_period = uint64_t(counter_.pr) + 1;
    const auto latched = [&](unsigned n) { return (ler_ >> n & 1u) ? shadow_[n] : counter_.mr[n]; };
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

const Pwm1::Schedule &Pwm1::schedule_at(PclkTick tick, Schedule &later) const
{
    if (!schedule_.valid) rebuild_schedule();
    if (tick < schedule_.end) return schedule_;
    later = later_schedule(tick);
    return later;
}

bool Pwm1::output_at(unsigned n, PclkTick tick) const
{
    if (n < 1 || n > kOutputs || !powered() || !pwm_running()) return false;
    if (!(pcr_ >> (8 + n) & 1u)) return false;
    Schedule later;
    const Schedule &s = schedule_at(tick, later);
    return tick >= s.start && tick < s.fall[n];
}

PclkTick Pwm1::next_output_change(PclkTick tick) const
{
    if (!powered() || !pwm_running()) return kNever;
    Schedule later;
    const Schedule &s = schedule_at(tick, later);
    if (tick < s.start) return s.start;
    PclkTick next = s.end;
    for (unsigned n = 1; n <= kOutputs; ++n) {
        if (s.fall[n] > tick) next = std::min(next, s.fall[n]);
    }
    return next;
}

uint32_t Pwm1::peek(uint32_t offset, unsigned) const
{
    switch (offset) {
    case IR: return ir_;
    case TCR: return counter_.tcr() | (tcr_ & 8u);
    case TC: return counter_.tc;
    case PR: return counter_.pr;
    case PC: return counter_.pc;
    case MCR: return counter_.mcr;
    case CCR: return ccr_;
    case PCR: return pcr_;
    case LER: return ler_;
    case CTCR: return ctcr_;
    default: {
        const int m = match_index(offset);
        if (m >= 0) return shadow_[m];
        return 0;   // capture registers: no capture inputs are wired
    }
    }
}

uint32_t Pwm1::read(uint32_t offset, unsigned width)
{
    return read_known(diagnostics_, offset, width);
}

void Pwm1::write(uint32_t offset, unsigned, uint32_t value)
{
    schedule_.valid = false;
    switch (offset) {
    case IR: ir_ &= ~(value & 0x73Fu); return;
    case TCR: {
        const bool was_running = pwm_running();
        tcr_ = value & 0xBu;
        counter_.write_tcr(value);
        const bool running = pwm_running();
        // Switching PWM mode on starts a period, as a counter reset does.
        if (running && !was_running) anchor_period();
        break;
    }
    // The period goes on from the counter's new state.
    case TC: counter_.tc = value; anchor_period(); break;
    case PR: counter_.pr = value; anchor_period(); break;
    case PC: counter_.pc = value; anchor_period(); break;
    case MCR: counter_.mcr = value & 0x1FFFFFu; break;
    case CCR: ccr_ = value & 0x3Fu; return;
    case PCR:
        pcr_ = value & 0x7E7Cu;
        if (pcr_ & 0x7Cu) diagnostics_.warning("PWM1 double-edge outputs (PCR PWMSEL bits) are not modelled");
        return;
    case LER: ler_ = value & 0x7Fu; return;
    case CTCR:
        ctcr_ = value & 0xFu;
        if (ctcr_ & 3u) diagnostics_.warning("PWM1 counter mode (CTCR) is not modelled");
        return;
    default: {
        const int m = match_index(offset);
        if (m < 0) {
            report_unknown(diagnostics_, "write", offset);
            return;
        }
        shadow_[m] = value;
        if (!pwm_mode()) counter_.mr[m] = value;
        break;
    }
    }
    counter_.registers_changed();
}

std::string Pwm1::register_name(uint32_t offset) const
{
    switch (offset) {
    case IR: return "IR";
    case TCR: return "TCR";
    case TC: return "TC";
    case PR: return "PR";
    case PC: return "PC";
    case MCR: return "MCR";
    case CCR: return "CCR";
    case PCR: return "PCR";
    case LER: return "LER";
    case CTCR: return "CTCR";
    default: {
        const int m = match_index(offset);
        if (m >= 0) return "MR" + std::to_string(m);
        if (offset >= CR0 && offset <= CR3 && offset % 4 == 0) return "CR" + std::to_string((offset - CR0) / 4);
        return "";
    }
    }
}

bool Pwm1::changes_only_at_events(uint32_t offset) const
{
    return offset == IR || offset == LER;
}

}  // namespace speedlab

#include "clock.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace speedlab {

namespace {
// a * b and a + b, or kNever when the result does not fit in 64 bits.
uint64_t times_or_never(uint64_t a, uint64_t b)
{
    if (((a | b) >> 32) == 0) return a * b;
    return (a != 0 && b > kNever / a) ? kNever : a * b;
}

uint64_t plus_or_never(uint64_t a, uint64_t b)
{
    return b > kNever - a ? kNever : a + b;
}
}  // namespace

void Clock::set_rates(const ClockRates &rates)
{
    if (rates == current_.rates) return;
    // A second change in the same cycle leaves no segment between the two.
    if (now_ > current_.cycle) {
        Segment next;
        next.cycle = now_;
        next.pclk = pclk_in(current_, now_);
        next.seconds = seconds_in(current_, now_);
        earlier_.push_back(current_);
        current_ = next;
    }
    current_.rates = rates;
}

double Clock::seconds_in(const Segment &s, Cycle c)
{
    if (s.rates.cpu_divider == 0) return s.seconds;
    const double elapsed = static_cast<double>(c - s.cycle) * s.rates.cpu_divider;
    return s.seconds + elapsed / static_cast<double>(s.rates.source_hz);
}

PclkTick Clock::pclk_in(const Segment &s, Cycle c)
{
    if (s.rates.pclk_divider == 0 || c <= s.cycle) return s.pclk;
    // Both clocks count the same source: pclk = source / pdiv, cpu = source / cdiv.
    const uint64_t source_ticks = times_or_never(c - s.cycle, s.rates.cpu_divider);
    if (source_ticks == kNever) return kNever;
    return plus_or_never(s.pclk, source_ticks / s.rates.pclk_divider);
}

Cycle Clock::cycle_at_pclk_in(const Segment &s, PclkTick tick)
{
    if (s.rates.pclk_divider == 0 || s.rates.cpu_divider == 0) return kNever;
    const uint64_t source_ticks = times_or_never(tick - s.pclk, s.rates.pclk_divider);
    if (source_ticks == kNever) return kNever;
    const uint64_t cycles = source_ticks / s.rates.cpu_divider + (source_ticks % s.rates.cpu_divider != 0 ? 1 : 0);
    return plus_or_never(s.cycle, cycles);
}

Cycle Clock::cycle_at_seconds_in(const Segment &s, double seconds)
{
    if (s.rates.cpu_divider == 0) return kNever;
    const double cycles = std::ceil((seconds - s.seconds) * static_cast<double>(s.rates.source_hz) /
                                    static_cast<double>(s.rates.cpu_divider));
    if (!(cycles < 1.8e19)) return kNever;
    return plus_or_never(s.cycle, static_cast<Cycle>(cycles));
}

const Clock::Segment &Clock::earlier_segment(Cycle c) const
{
    // The first segment starts at cycle 0, so one always holds c.
    const auto after = std::upper_bound(earlier_.begin(), earlier_.end(), c,
                                        [](Cycle v, const Segment &s) { return v < s.cycle; });
    return *std::prev(after);
}

double Clock::seconds_at(Cycle c) const
{
    return seconds_in(c >= current_.cycle ? current_ : earlier_segment(c), c);
}

PclkTick Clock::pclk_at(Cycle c) const
{
    return pclk_in(c >= current_.cycle ? current_ : earlier_segment(c), c);
}

Cycle Clock::cycle_at_pclk(PclkTick tick) const
{
    if (tick > current_.pclk) return cycle_at_pclk_in(current_, tick);
    // Counted in the last segment that began before it; a segment ends where
    // the next one begins (the conversion's rounding must not pass that).
    const auto next = std::lower_bound(earlier_.begin(), earlier_.end(), tick,
                                       [](const Segment &s, PclkTick v) { return s.pclk < v; });
    if (next == earlier_.begin()) return earlier_.empty() ? current_.cycle : earlier_.front().cycle;
    const Cycle end = next == earlier_.end() ? current_.cycle : next->cycle;
    return std::min(cycle_at_pclk_in(*std::prev(next), tick), end);
}

Cycle Clock::cycle_at_seconds(double s) const
{
    if (!(s <= current_.seconds)) return cycle_at_seconds_in(current_, s);
    const auto next = std::lower_bound(earlier_.begin(), earlier_.end(), s,
                                       [](const Segment &seg, double v) { return seg.seconds < v; });
    if (next == earlier_.begin()) return earlier_.empty() ? current_.cycle : earlier_.front().cycle;
    const Cycle end = next == earlier_.end() ? current_.cycle : next->cycle;
    return std::min(cycle_at_seconds_in(*std::prev(next), s), end);
}

}  // namespace speedlab

#include "clock.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace speedlab {

void Clock::set_rates(const ClockRates &rates)
{
    if (rates == current_.rates) return;
    ++rates_epoch_;
    // A second change in the same cycle leaves no segment between the two.
    if (now_ > current_.cycle) {
        Segment next;
        next.cycle = now_;
        next.pclk = pclk_in(current_, now_);
        next.seconds = seconds_in(current_, now_);
        earlier_.push_back(current_);
        current_ = next;
    }
    current_.set_rates(rates);
}

const Clock::Segment &Clock::earlier_segment(Cycle c) const
{
    // The first segment starts at cycle 0, so one always holds c.
    const auto after =
        std::upper_bound(earlier_.begin(), earlier_.end(), c, [](Cycle v, const Segment &s) { return v < s.cycle; });
    return *std::prev(after);
}

Cycle Clock::cycle_at_earlier_pclk(PclkTick tick) const
{
    // Counted in the last segment that began before it; a segment ends where
    // the next one begins (the conversion's rounding must not pass that).
    const auto next = std::lower_bound(earlier_.begin(), earlier_.end(), tick,
                                       [](const Segment &s, PclkTick v) { return s.pclk < v; });
    if (next == earlier_.begin()) return earlier_.empty() ? current_.cycle : earlier_.front().cycle;
    const Cycle end = next == earlier_.end() ? current_.cycle : next->cycle;
    return std::min(cycle_at_pclk_in(*std::prev(next), tick), end);
}

Cycle Clock::cycle_at_earlier_seconds(double s) const
{
    const auto next = std::lower_bound(earlier_.begin(), earlier_.end(), s,
                                       [](const Segment &seg, double v) { return seg.seconds < v; });
    if (next == earlier_.begin()) return earlier_.empty() ? current_.cycle : earlier_.front().cycle;
    const Cycle end = next == earlier_.end() ? current_.cycle : next->cycle;
    return std::min(cycle_at_seconds_in(*std::prev(next), s), end);
}

}  // namespace speedlab

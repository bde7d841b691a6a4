#include "clock.h"

#include <cmath>

namespace speedlab {

void Clock::set_rates(const ClockRates &rates)
{
    if (rates == rates_) return;
    segment_pclk_ = pclk_at(now_);
    segment_seconds_ = seconds_at(now_);
    segment_cycle_ = now_;
    rates_ = rates;
}

double Clock::seconds_at(Cycle c) const
{
    if (rates_.cpu_divider == 0) return segment_seconds_;
    const double elapsed = static_cast<double>(c - segment_cycle_) * rates_.cpu_divider;
    return segment_seconds_ + elapsed / static_cast<double>(rates_.source_hz);
}

PclkTick Clock::pclk_at(Cycle c) const
{
    if (rates_.pclk_divider == 0 || c <= segment_cycle_) return segment_pclk_;
    // Both clocks count the same source: pclk = source / pdiv, cpu = source / cdiv.
    // (64 bits hold the source ticks of centuries of virtual time.)
    const uint64_t source_ticks = (c - segment_cycle_) * rates_.cpu_divider;
    return segment_pclk_ + source_ticks / rates_.pclk_divider;
}

Cycle Clock::cycle_at_pclk(PclkTick tick) const
{
    if (tick <= segment_pclk_) return segment_cycle_;
    if (rates_.pclk_divider == 0 || rates_.cpu_divider == 0) return kNever;
    const uint64_t source_ticks = (tick - segment_pclk_) * rates_.pclk_divider;
    return segment_cycle_ + (source_ticks + rates_.cpu_divider - 1) / rates_.cpu_divider;
}

Cycle Clock::cycle_at_seconds(double s) const
{
    if (s <= segment_seconds_) return segment_cycle_;
    if (rates_.cpu_divider == 0) return kNever;
    const double cycles = std::ceil((s - segment_seconds_) * static_cast<double>(rates_.source_hz) /
                                    static_cast<double>(rates_.cpu_divider));
    if (!(cycles < 1.8e19)) return kNever;
    return segment_cycle_ + static_cast<Cycle>(cycles);
}

}  // namespace speedlab

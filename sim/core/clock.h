// Virtual time of the simulated board.
//
// Time is counted in CPU cycles at whatever rate SYSCON has programmed. The
// rates change only at a few moments (start-up), so the timeline is a list of
// segments with constant rates; within a segment the peripheral clock is an
// exact integer function of the cycle count. Cycles of earlier segments are
// converted with the rates they had.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace speedlab {

using Cycle = uint64_t;
using PclkTick = uint64_t;
constexpr Cycle kNever = std::numeric_limits<Cycle>::max();

// Defaults: the chip's rates after reset, to which SYSCON's clock selection
// registers reset.
struct ClockRates {
    uint64_t source_hz = 12000000;   // the clock both dividers divide (sysclk or PLL0 output)
    uint32_t cpu_divider = 1;        // 0: CPU clock stopped
    uint32_t pclk_divider = 4;       // 0: peripheral clock stopped

    uint64_t cpu_hz() const { return cpu_divider ? source_hz / cpu_divider : 0; }
    uint64_t pclk_hz() const { return pclk_divider ? source_hz / pclk_divider : 0; }
    bool operator==(const ClockRates &o) const
    {
        return source_hz == o.source_hz && cpu_divider == o.cpu_divider && pclk_divider == o.pclk_divider;
    }
};

class Clock {
public:
    Cycle now() const { return now_; }
    void advance(Cycle cycles) { now_ += cycles; }

    const ClockRates &rates() const { return current_.rates; }
    // New rates from the current cycle on.
    void set_rates(const ClockRates &rates);

    double seconds() const { return seconds_at(now_); }
    double seconds_at(Cycle c) const;
    PclkTick pclk() const { return pclk_at(now_); }
    // kNever if the count does not fit in 64 bits.
    PclkTick pclk_at(Cycle c) const;

    // First cycle at which the peripheral clock has counted `tick`; kNever
    // if it never will (stopped, or beyond 64 bits of cycles).
    Cycle cycle_at_pclk(PclkTick tick) const;
    // First cycle at or after the given time.
    Cycle cycle_at_seconds(double s) const;

private:
    struct Segment {
        Cycle cycle = 0;            // first cycle with these rates
        PclkTick pclk = 0;          // and the counts at that cycle
        double seconds = 0.0;
        ClockRates rates;
    };

    // Conversions within one segment, for values not before its start (the
    // inverse ones: after its start).
    static double seconds_in(const Segment &s, Cycle c);
    static PclkTick pclk_in(const Segment &s, Cycle c);
    static Cycle cycle_at_pclk_in(const Segment &s, PclkTick tick);
    static Cycle cycle_at_seconds_in(const Segment &s, double seconds);
    // The earlier segment that holds cycle c (c before the current one).
    const Segment &earlier_segment(Cycle c) const;

    Cycle now_ = 0;
    Segment current_;
    std::vector<Segment> earlier_;   // in time order, all before current_
};

}  // namespace speedlab

// Virtual time of the simulated board.
//
// Time is counted in CPU cycles at whatever rate SYSCON has programmed. The
// rates change only at a few moments (start-up), so the timeline is a list of
// segments with constant rates; within a segment the peripheral clock is an
// exact integer function of the cycle count. Cycles of earlier segments are
// converted with the rates they had.
#pragma once

#include <cmath>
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
    uint64_t source_hz = 12000000;  // the clock both dividers divide (sysclk or PLL0 output)
    uint32_t cpu_divider = 1;       // 0: CPU clock stopped
    uint32_t pclk_divider = 4;      // 0: peripheral clock stopped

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
    // Changes at every change of rates: a conversion worked out earlier
    // holds while it stays the same.
    uint64_t rates_epoch() const { return rates_epoch_; }

    // The conversions are asked at every register access and encoder edge,
    // nearly always within the current segment: that case is inline.
    double seconds() const { return seconds_at(now_); }
    double seconds_at(Cycle c) const
    {
        return c >= current_.cycle ? seconds_in(current_, c) : seconds_in(earlier_segment(c), c);
    }
    PclkTick pclk() const { return pclk_at(now_); }
    // kNever if the count does not fit in 64 bits.
    PclkTick pclk_at(Cycle c) const
    {
        return c >= current_.cycle ? pclk_in(current_, c) : pclk_in(earlier_segment(c), c);
    }

    // First cycle at which the peripheral clock has counted `tick`; kNever
    // if it never will (stopped, or beyond 64 bits of cycles).
    Cycle cycle_at_pclk(PclkTick tick) const
    {
        return tick > current_.pclk ? cycle_at_pclk_in(current_, tick) : cycle_at_earlier_pclk(tick);
    }
    // First cycle at or after the given time.
    Cycle cycle_at_seconds(double s) const
    {
        return !(s <= current_.seconds) ? cycle_at_seconds_in(current_, s) : cycle_at_earlier_seconds(s);
    }

    // pclk_at(cycle_at_seconds(s)) for the times of a series, each giving
    // the same tick: the encoder's edges of one step of the world are
    // converted by it. The current segment's constants are taken once, and
    // a time within it and less than 2^40 cycles past its start (no count
    // near 64 bits) is converted without the general path's segment
    // look-ups and overflow checks. Holds while the clock's rates stay as
    // they were when it was made.
    class PclkOfSeconds {
    public:
        // Inline, as the calls are: a converter whose address is never
        // taken keeps its constants in registers over the stores of a loop.
        explicit PclkOfSeconds(const Clock &clock) : clock_(clock)
        {
            const Segment &s = clock.current_;
            // Both clocks running, and counts so far from 64 bits that 2^40
            // more cycles at a CPU divider up to 2^16 fit: a whole cycle
            // count then multiplies and adds without overflow. Otherwise no
            // time is after `seconds_`, and all take the general path.
            constexpr uint64_t kFar = uint64_t{1} << 62;
            const bool direct = s.rates.cpu_divider != 0 && s.rates.pclk_divider != 0 &&
                                s.rates.cpu_divider <= (1u << 16) && s.cycle < kFar && s.pclk < kFar;
            seconds_ = direct ? s.seconds : std::numeric_limits<double>::infinity();
            source_hz_ = static_cast<double>(s.rates.source_hz);
            cpu_inverse_ = s.cpu_inverse;
            cpu_divider_ = static_cast<double>(s.rates.cpu_divider);
            cpu_shift_ = s.cpu_shift;
            pclk_shift_ = s.pclk_shift;
            cpu_divider_int_ = s.rates.cpu_divider;
            pclk_divider_int_ = s.rates.pclk_divider;
            pclk_ = s.pclk;
        }
        PclkTick operator()(double s) const
        {
            // Not a number, or not after the segment's start: the general
            // path.
            if (s > seconds_) {
                // The arithmetic of cycle_at_seconds_in(), operation for
                // operation, so that it rounds alike; the difference of
                // two times one after the other is positive, and so is
                // `cycles`.
                const double source_ticks = (s - seconds_) * source_hz_;
                const double cycles = cpu_shift_ >= 0 ? source_ticks * cpu_inverse_ : source_ticks / cpu_divider_;
                if (cycles < 0x1p40) {
                    // As pclk_in() counts it, which nothing here can make
                    // overflow.
                    return pclk_ + divided(ceil_cycles(cycles) * cpu_divider_int_, pclk_divider_int_, pclk_shift_);
                }
            }
            return clock_.pclk_at(clock_.cycle_at_seconds(s));
        }

    private:
        const Clock &clock_;
        double seconds_, source_hz_, cpu_inverse_, cpu_divider_;
        int cpu_shift_, pclk_shift_;
        uint64_t cpu_divider_int_;
        uint32_t pclk_divider_int_;
        PclkTick pclk_;
    };

private:
    struct Segment {
        Cycle cycle = 0;    // first cycle with these rates
        PclkTick pclk = 0;  // and the counts at that cycle
        double seconds = 0.0;
        ClockRates rates;
        // log2 of each divider when it is a power of two, else -1: the
        // conversions of every encoder edge then shift instead of dividing.
        int cpu_shift = 0, pclk_shift = 2;
        double cpu_inverse = 1.0;  // 1 / cpu divider, exact when cpu_shift >= 0

        void set_rates(const ClockRates &r)
        {
            rates = r;
            cpu_shift = shift_of(r.cpu_divider);
            pclk_shift = shift_of(r.pclk_divider);
            cpu_inverse = cpu_shift >= 0 ? std::ldexp(1.0, -cpu_shift) : 0.0;
        }
    };
    static int shift_of(uint32_t divider)
    {
        if (divider == 0 || (divider & (divider - 1)) != 0) return -1;
        int shift = 0;
        while ((divider >> shift) != 1) ++shift;
        return shift;
    }
    // v / divider, and v / divider rounded up.
    static uint64_t divided(uint64_t v, uint32_t divider, int shift) { return shift >= 0 ? v >> shift : v / divider; }
    static uint64_t divided_up(uint64_t v, uint32_t divider, int shift)
    {
        if (shift >= 0) return (v >> shift) + ((v & ((uint64_t{1} << shift) - 1)) != 0 ? 1 : 0);
        return v / divider + (v % divider != 0 ? 1 : 0);
    }

    // a * b and a + b, or kNever when the result does not fit in 64 bits.
    static uint64_t times_or_never(uint64_t a, uint64_t b)
    {
        if (((a | b) >> 32) == 0) return a * b;
        return (a != 0 && b > kNever / a) ? kNever : a * b;
    }
    static uint64_t plus_or_never(uint64_t a, uint64_t b) { return b > kNever - a ? kNever : a + b; }

    // Conversions within one segment, for values not before its start (the
    // inverse ones: after its start).
    static double seconds_in(const Segment &s, Cycle c)
    {
        if (s.rates.cpu_divider == 0) return s.seconds;
        const double elapsed = static_cast<double>(c - s.cycle) * s.rates.cpu_divider;
        return s.seconds + elapsed / static_cast<double>(s.rates.source_hz);
    }
    static PclkTick pclk_in(const Segment &s, Cycle c)
    {
        if (s.rates.pclk_divider == 0 || c <= s.cycle) return s.pclk;
        // Both clocks count the same source: pclk = source / pdiv, cpu = source / cdiv.
        const uint64_t source_ticks = times_or_never(c - s.cycle, s.rates.cpu_divider);
        if (source_ticks == kNever) return kNever;
        return plus_or_never(s.pclk, divided(source_ticks, s.rates.pclk_divider, s.pclk_shift));
    }
    static Cycle cycle_at_pclk_in(const Segment &s, PclkTick tick)
    {
        if (s.rates.pclk_divider == 0 || s.rates.cpu_divider == 0) return kNever;
        const uint64_t source_ticks = times_or_never(tick - s.pclk, s.rates.pclk_divider);
        if (source_ticks == kNever) return kNever;
        return plus_or_never(s.cycle, divided_up(source_ticks, s.rates.cpu_divider, s.cpu_shift));
    }
    static Cycle cycle_at_seconds_in(const Segment &s, double seconds)
    {
        if (s.rates.cpu_divider == 0) return kNever;
        const double source_ticks = (seconds - s.seconds) * static_cast<double>(s.rates.source_hz);
        // Dividing by a power of two and multiplying by its inverse round
        // alike: both give the nearest double to the same exact quotient.
        const double cycles =
            s.cpu_shift >= 0 ? source_ticks * s.cpu_inverse : source_ticks / static_cast<double>(s.rates.cpu_divider);
        return plus_or_never(s.cycle, ceil_cycles(cycles));
    }
    // std::ceil of a count of cycles, kNever beyond 1.8e19 (or not a
    // number). Below 2^63 the rounding up is done on the integer part, as a
    // signed one (one instruction each way on x86-64): the library's ceil is
    // a call on a baseline x86-64, and this is asked for every encoder edge.
    static Cycle ceil_cycles(double cycles)
    {
        if (cycles >= 0.0 && cycles < 9.2e18) {
            const auto whole = static_cast<int64_t>(cycles);
            return static_cast<Cycle>(whole) + (static_cast<double>(whole) < cycles ? Cycle{1} : Cycle{0});
        }
        const double up = std::ceil(cycles);
        return up < 1.8e19 ? static_cast<Cycle>(up) : kNever;
    }
    // The earlier segment that holds cycle c (c before the current one).
    const Segment &earlier_segment(Cycle c) const;
    // The inverse conversions for values up to the current segment's start.
    Cycle cycle_at_earlier_pclk(PclkTick tick) const;
    Cycle cycle_at_earlier_seconds(double s) const;

    Cycle now_ = 0;
    uint64_t rates_epoch_ = 0;
    Segment current_;
    std::vector<Segment> earlier_;  // in time order, all before current_
};

}  // namespace speedlab

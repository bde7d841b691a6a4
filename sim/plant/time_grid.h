// The plant's own clock: it samples the bridge inputs and integrates on a
// fixed grid of absolute times, so that its trajectory never depends on
// when it is asked to advance.
//
// One microsecond: the PWM that drives the bridge has 1 us resolution, so
// a grid of 1 us holds every on-time for exactly its length. A coarser grid
// would double the smallest change of drive the firmware can make, and with
// the bridge coasting between pulses the winding conducts only in part of
// each period, so that at low duty the speed follows each microsecond of
// on-time.
// It is also 100 times shorter than the winding's L/R and 20000 times
// shorter than the mechanical time constant, so events inside a step
// (current reaching zero, the shaft stopping) are resolved with a small,
// well-conditioned series, and at full speed the encoder moves at most
// about a third of an edge per step.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace speedlab::plant {

inline constexpr double grid_step_s = 1e-6;

// Start of grid step k. Always computed this way, never accumulated, so
// that the same step has the same time whichever way it was reached.
inline double grid_time(std::int64_t k) { return static_cast<double>(k) * grid_step_s; }

// First grid step whose start is at or after t; the largest step for a
// time beyond the grid (or not a number).
inline std::int64_t first_step_from(double t)
{
    // A first guess, multiplied rather than divided and truncated rather
    // than rounded up: the loops below settle on the same step from any
    // guess near it. The exact bound is asked only near the end of the grid.
    const double guess = t * (1.0 / grid_step_s);
    if (!(guess < 8e15) && !(t / grid_step_s < 9e15)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    auto k = static_cast<std::int64_t>(guess);
    while (k > 0 && grid_time(k - 1) >= t) {
        --k;
    }
    while (grid_time(k) < t) {
        ++k;
    }
    return k;
}

// The next double above t >= 0: the earliest time strictly after t.
inline double just_after(double t)
{
    if (!(t > 0.0)) {
        return std::numeric_limits<double>::denorm_min();
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &t, sizeof bits);
    ++bits;
    std::memcpy(&t, &bits, sizeof bits);
    return t;
}

}  // namespace speedlab::plant

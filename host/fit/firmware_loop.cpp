/*
 * Replays the board's control cycles on the host from what it logged. edge_count_of turns a logged
 * speed back into a window's edge count by running window_speed and logged_value forward over
 * candidates; replay_cycles takes such counts and derives each cycle's speed, control signal and
 * drive.
 */
#include "fit/firmware_loop.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/board_line.h"
#include "host/speed_check.h"

namespace speedlab::fit {

double window_speed(std::uint32_t edges, bool reverse)
{
    // The capture tool checks every speed line against the same conversion.
    return host::speed_for_edges(edges, reverse);
}

double logged_value(double speed)
{
    return std::strtod(five_characters(static_cast<double>(static_cast<float>(speed))).c_str(), nullptr);
}

std::optional<EdgeCount> edge_count_of(double logged)
{
    if (!std::isfinite(logged)) return std::nullopt;
    const bool reverse = std::signbit(logged);
    const double step = window_speed(1, false);
    // The log keeps only five characters, so this division gives just a centre. The counts up to
    // three either side are tried, and those that would log the same number are kept.
    const std::int64_t centre = std::llround(std::fabs(logged) / step);
    std::vector<std::uint32_t> matches;
    for (std::int64_t n = centre - 3; n <= centre + 3; ++n) {
        if (n < 0 || n > static_cast<std::int64_t>(window_load)) continue;
        const double v = logged_value(window_speed(static_cast<std::uint32_t>(n), reverse));
        // -0.0 == 0.0 holds, so equality alone would lose the direction at zero.
        if (v == logged && std::signbit(v) == reverse) matches.push_back(static_cast<std::uint32_t>(n));
    }
    if (matches.empty()) return std::nullopt;
    // Of several matches the middle one is taken, the upper of the two for an even number; the
    // last field is true only for a single match.
    return EdgeCount{matches[matches.size() / 2], reverse, matches.size() == 1};
}

namespace {

// The firmware's rounding of the on-time: a fraction below 0.51 in
// magnitude goes toward zero.
double round_on_time(double y)
{
    // The cast stays in range because drive_for has already clamped u and kept NaN out.
    const auto whole = static_cast<std::int32_t>(y);
    const double fraction = y - static_cast<double>(whole);
    if (y >= 0.0) return fraction < 0.51 ? std::floor(y) : std::ceil(y);
    return fraction > -0.51 ? std::ceil(y) : std::floor(y);
}

}  // namespace

Drive drive_for(double u)
{
    if (u > drive_limit_v) {
        u = drive_limit_v;
    } else if (u < -drive_limit_v) {
        u = -drive_limit_v;
    }
    // The board converts a NaN to an on-time of 0, then takes 1.
    std::uint32_t on = 1;
    if (!std::isnan(u)) {
        const double x = (u * 500.0) / 6.0;
        // For example, 0.5 V gives 41.67, which rounds to 42 and returns {41, 0}.
        on = static_cast<std::uint32_t>(std::fabs(round_on_time(x)));
        // Without this floor of 1, the unsigned on - 1 below would wrap around.
        if (on == 0) on = 1;
    }
    if (u < 0.0) return {0, on - 1};
    return {on - 1, 0};
}

std::vector<ReplayedCycle> replay_cycles(const std::vector<EdgeCount> &counts, const LoopGains &gains,
                                         double reference_rad_s)
{
    // One law serves the whole replay, so the counts must be in the order the cycles ran.
    ControlLaw law(gains, reference_rad_s);
    std::vector<ReplayedCycle> out;
    out.reserve(counts.size());
    for (const EdgeCount &c : counts) {
        ReplayedCycle r;
        r.speed = window_speed(c.edges, c.reverse);
        r.u = law.step(r.speed);
        r.drive = drive_for(r.u);
        out.push_back(r);
    }
    return out;
}

}  // namespace speedlab::fit

#include "fit/firmware_loop.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/board_line.h"
#include "host/speed_check.h"

namespace speedlab::fit {

double window_speed(std::uint32_t edges, bool reverse)
{
    // The capture tool checks every speed line against the same conversion.
    return host::speed_for_edges(edges, reverse);
}

namespace {

// The float the firmware stores for a speed, as its FPU rounds: a double
// beyond the float's range becomes an infinity (converting it in C++ is
// undefined), one within it the nearest float.
float stored_float(double speed)
{
    constexpr float largest = std::numeric_limits<float>::max();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    // Half a step past the largest float: from there on, rounding gives infinity.
    constexpr double overflow = static_cast<double>(largest) + 0x1p103;
    const double magnitude = std::fabs(speed);
    if (magnitude >= overflow) return speed > 0.0 ? infinity : -infinity;
    if (magnitude > static_cast<double>(largest)) return speed > 0.0 ? largest : -largest;
    return static_cast<float>(speed);
}

}  // namespace

double logged_value(double speed)
{
    return std::strtod(five_characters(static_cast<double>(stored_float(speed))).c_str(), nullptr);
}

std::optional<EdgeCount> edge_count_of(double logged)
{
    if (!std::isfinite(logged)) return std::nullopt;
    const bool reverse = std::signbit(logged);
    const double step = window_speed(1, false);
    // No count beyond the window's clocks shows on a line; a value far past
    // them would not convert to a count either.
    const double nearest = std::round(std::fabs(logged) / step);
    if (nearest > static_cast<double>(window_load) + 3.0) return std::nullopt;
    const auto centre = static_cast<std::int64_t>(nearest);
    std::vector<std::uint32_t> matches;
    for (std::int64_t n = centre - 3; n <= centre + 3; ++n) {
        if (n < 0 || n > static_cast<std::int64_t>(window_load)) continue;
        const double v = logged_value(window_speed(static_cast<std::uint32_t>(n), reverse));
        if (v == logged && std::signbit(v) == reverse) matches.push_back(static_cast<std::uint32_t>(n));
    }
    if (matches.empty()) return std::nullopt;
    return EdgeCount{matches[matches.size() / 2], reverse, matches.size() == 1};
}

namespace {

// The firmware's rounding of the on-time: a fraction below 0.51 in
// magnitude goes toward zero.
double round_on_time(double y)
{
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
        on = static_cast<std::uint32_t>(std::fabs(round_on_time(x)));
        if (on == 0) on = 1;
    }
    if (u < 0.0) return {0, on - 1};
    return {on - 1, 0};
}

ControlLaw::ControlLaw(const LoopGains &gains, double reference_rad_s) : g_(gains), reference_(reference_rad_s) {}

double ControlLaw::filter(double x)
{
    const double tf = g_.derivative_filter_s;
    const double den = (tf * 2.0) + 0.0005;
    const double a = (0.0005 - (tf * 2.0)) / den;
    const double q = a * filter_out_;
    const double s = x + filter_e_;
    const double b = 0.0005 / ((tf * 2.0) + 0.0005);
    const double out = (b * s) - q;
    filter_e_ = x;
    filter_out_ = out;
    return out;
}

double ControlLaw::derivative(double x)
{
    const double dx = x - derivative_e_;
    const double k = g_.kd * 4000.0;
    const double out = (k * dx) - derivative_out_;
    derivative_out_ = out;
    derivative_e_ = x;
    return out;
}

double ControlLaw::integral(double e)
{
    const double s = e + integral_e_;
    const double k = (g_.ki * 0.0005) * 0.5;
    const double out = (k * s) + integral_out_;
    integral_out_ = out;
    integral_e_ = e;
    return out;
}

double ControlLaw::step(double speed)
{
    const double e = reference_ - speed;
    const double e_fd = filter(e);
    const double p = g_.kp * e;
    const double d = derivative(e_fd);
    const double n = integral(e);
    return (n + d) + p;
}

std::vector<ReplayedCycle> replay_cycles(const std::vector<EdgeCount> &counts, const LoopGains &gains,
                                         double reference_rad_s)
{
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

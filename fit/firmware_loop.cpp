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

Drive drive_for(double u)
{
    const double clipped = limitar_senal_de_control(u);
    const std::uint32_t on = calcular_tiempo_en_alto(clipped, calcular_redondeo);
    if (usar_salida_de_retroceso(clipped)) return {0, on - 1};
    return {on - 1, 0};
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

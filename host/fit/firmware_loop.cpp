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
    const std::int64_t centre = std::llround(std::fabs(logged) / step);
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

ControlLaw::ControlLaw(const LoopGains &gains, double reference_rad_s)
    : gains_{gains.kp, gains.ki, gains.kd, gains.derivative_filter_s}, reference_(reference_rad_s)
{
}

double ControlLaw::step(double speed) { return calcular_paso_de_control(gains_, reference_, speed, histories_).u; }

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

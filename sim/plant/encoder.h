// The quadrature encoder on the motor shaft. Its two phases step through
// the Gray sequence (A,B) = 00 -> 10 -> 11 -> 01 -> 00 as the shaft turns
// forward, four states per line. Shaft angle 0 is the middle of state 00,
// so that the first edge comes after half an edge spacing either way.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "plant/plant.h"

namespace speedlab::plant {

// Quadrature edges per radian of the encoder's shaft: four per line.
inline double edges_per_rad(int lines)
{
    constexpr double pi = 3.14159265358979323846;
    return 4.0 * static_cast<double>(lines) / (2.0 * pi);
}

enum class EncoderWiring {
    normal,
    swapped,    // A and B exchanged at the connector
    unplugged,  // both inputs pulled up, no edges
};

struct PhaseLevels {
    bool a;
    bool b;
};

class QuadratureEncoder {
public:
    QuadratureEncoder(int lines, EncoderWiring wiring);

    bool connected() const { return wiring_ != EncoderWiring::unplugged; }

    // The levels at the connector in Gray state `state` (any integer; the
    // state at shaft angle theta is round(theta * edges per radian)).
    PhaseLevels levels(std::int64_t state) const { return levels_[static_cast<std::size_t>(state & 3)]; }

    // Where one Gray state ends either way, in edge units: what leaves()
    // asks, worked out once for a run of steps that stays in the state.
    struct StateBounds {
        double edges_per_rad;
        double lower;
        double upper;

        bool left_by(double angle) const
        {
            const double u = angle * edges_per_rad;
            return u >= upper || u < lower;
        }
    };
    StateBounds bounds(std::int64_t state) const
    {
        const double centre = static_cast<double>(state);
        return {edges_per_rad_, centre - 0.5, centre + 0.5};
    }

    // True if turning to `angle` leaves Gray state `state`.
    bool leaves(std::int64_t state, double angle) const { return bounds(state).left_by(angle); }

    // The shaft turns one way from angle_start at t_start to angle_end at
    // t_start + duration: appends a change for every edge passed, placed by
    // linear interpolation of the angle, and moves `state` along. Rounding
    // may not put a change before `earliest` or after `latest`; returns the
    // earliest time for a further change. Throws std::invalid_argument for
    // an angle that is not finite; the caller bounds how far the shaft
    // turns, and so how many changes one call makes.
    double add_edges(std::int64_t &state, double angle_start, double angle_end, double t_start, double duration,
                     double earliest, double latest, std::vector<PhaseChange> &out) const;

private:
    double edges_per_rad_;
    EncoderWiring wiring_;
    std::array<PhaseLevels, 4> levels_;  // by Gray state mod 4, as wired
};

// Inline: the plant makes an edge every few steps at speed, from its
// tightest loop.
[[gnu::always_inline]] inline double QuadratureEncoder::add_edges(std::int64_t &state, double angle_start,
                                                                  double angle_end, double t_start, double duration,
                                                                  double earliest, double latest,
                                                                  std::vector<PhaseChange> &out) const
{
    // In edge units, state n spans [n - 1/2, n + 1/2).
    const double u0 = angle_start * edges_per_rad_;
    const double u1 = angle_end * edges_per_rad_;
    // Every edge passed is made: an angle without bound would never end.
    // The plant stops a runaway shaft before it gets here. The span is
    // finite only if both ends are (an infinite or undefined end makes it
    // infinite or undefined), and one test of it is cheaper than two.
    const double span = u1 - u0;
    if (!std::isfinite(span)) {
        throw std::invalid_argument("QuadratureEncoder::add_edges: the shaft angle is not a finite number");
    }
    const double time_per_edge = duration / span;
    auto add = [&](double edge) {
        double t = t_start + (edge - u0) * time_per_edge;
        t = t > earliest ? t : earliest;
        t = t < latest ? t : latest;
        earliest = t;
        const PhaseLevels l = levels(state);
        // Field by field: a change built whole on the stack and copied
        // would be stored in pieces and loaded at once, which stalls.
        PhaseChange &c = out.emplace_back();
        c.t = t;
        c.a = l.a;
        c.b = l.b;
    };
    if (u1 > u0) {
        while (u1 >= static_cast<double>(state) + 0.5) {
            const double edge = static_cast<double>(state) + 0.5;
            ++state;
            add(edge);
        }
    } else if (u1 < u0) {
        while (u1 < static_cast<double>(state) - 0.5) {
            const double edge = static_cast<double>(state) - 0.5;
            --state;
            add(edge);
        }
    }
    return earliest;
}

}  // namespace speedlab::plant

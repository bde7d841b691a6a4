/*
 * Turns shaft motion into timed level changes of the two phases. The wiring is settled once, in a
 * four-entry table; add_edges() then steps the caller's state edge by edge and looks up the
 * levels. No position is kept here, so the caller must carry the state between calls.
 */
#include "plant/encoder.h"

#include <cmath>
#include <stdexcept>

namespace speedlab::plant {

QuadratureEncoder::QuadratureEncoder(int lines, EncoderWiring wiring)
    : edges_per_rad_(plant::edges_per_rad(lines)), wiring_(wiring)
{
    for (std::size_t gray = 0; gray < 4; ++gray) {
        const bool a = gray == 1 || gray == 2;
        const bool b = gray >= 2;
        switch (wiring) {
        case EncoderWiring::normal: levels_[gray] = {a, b}; break;
        case EncoderWiring::swapped: levels_[gray] = {b, a}; break;
        case EncoderWiring::unplugged: levels_[gray] = {true, true}; break;
        }
    }
}

double QuadratureEncoder::add_edges(std::int64_t &state, double angle_start, double angle_end, double t_start,
                                    double duration, double earliest, double latest,
                                    std::vector<PhaseChange> &out) const
{
    // In edge units, state n spans [n - 1/2, n + 1/2).
    const double u0 = angle_start * edges_per_rad_;
    const double u1 = angle_end * edges_per_rad_;
    // Every edge passed is made: an angle without bound would never end.
    // The plant stops a runaway shaft before it gets here.
    if (!std::isfinite(u0) || !std::isfinite(u1)) {
        throw std::invalid_argument("QuadratureEncoder::add_edges: the shaft angle is not a finite number");
    }
    // Negative when turning backward, as is edge - u0, so times still run forward. If u1 equals u0
    // the quotient is meaningless, but neither loop uses it.
    const double time_per_edge = duration / (u1 - u0);
    auto add = [&](double edge) {
        double t = t_start + (edge - u0) * time_per_edge;
        t = t > earliest ? t : earliest;
        t = t < latest ? t : latest;
        earliest = t;
        const PhaseLevels l = levels(state);
        out.push_back({t, l.a, l.b});
    };
    if (u1 > u0) {
        // From u0 = 0.2 to u1 = 1.7 in 1.5 ms, state 0 passes 0.5 and 1.5, at 0.3 and 1.3 ms.
        while (u1 >= static_cast<double>(state) + 0.5) {
            const double edge = static_cast<double>(state) + 0.5;
            ++state;
            add(edge);
        }
    } else if (u1 < u0) {
        // Strict, unlike the forward test: exactly 0.5 belongs to state 1, so stopping there makes
        // no second edge.
        while (u1 < static_cast<double>(state) - 0.5) {
            const double edge = static_cast<double>(state) - 0.5;
            --state;
            add(edge);
        }
    }
    return earliest;
}

}  // namespace speedlab::plant

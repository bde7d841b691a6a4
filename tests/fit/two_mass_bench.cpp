/*
 * Simulates a motor whose rotor and load are joined by a springy shaft, and reports the encoder
 * edges the rotor makes. Time runs on a fixed grid: compute() turns one grid step's start state
 * and bridge inputs into an end state and the edges in between, without touching the bench itself.
 * advance_to() commits such steps and hands out their edges as time passes them, holding a step
 * that is only partly used as pending. next_phase_change() runs the same steps on copies to
 * foretell the next edge, so looking ahead leaves the simulation as it was.
 */
#include "two_mass_bench.h"

#include <cmath>
#include <limits>

#include "plant/time_grid.h"

namespace speedlab::fit::testing {

namespace {
constexpr double never = std::numeric_limits<double>::infinity();
}

// levels_ is set from encoder_, which works because encoder_ is declared before it in the class;
// members are initialised in declaration order.
TwoMassBench::TwoMassBench(const TwoMassParams &p)
    : p_(p), encoder_(p.encoder_lines, plant::EncoderWiring::normal), levels_(encoder_.levels(0))
{
}

double TwoMassBench::winding_voltage(const State &s, plant::BridgeInputs in) const
{
    if (in.in1 != in.in2) return in.in1 ? p_.supply_v : -p_.supply_v;
    if (in.in1 || p_.brake_between_pulses) return 0.0;
    // Coasting: the diodes return the current against the supply; with no
    // current the winding floats.
    const double i = s.x[0];
    if (i > 0.0) return -p_.supply_v;
    if (i < 0.0) return p_.supply_v;
    // Applying exactly the back-EMF makes di/dt zero in derivatives() when the current is zero, so
    // the floating winding stays without current.
    return p_.torque_constant_nm_a * s.x[2];
}

void TwoMassBench::derivatives(const double *x, double v, double *dx) const
{
    const double i = x[0], w1 = x[2], w2 = x[3], twist = x[4];
    const double shaft = p_.shaft_stiffness_nm_rad * twist + p_.shaft_damping_nm_s * (w1 - w2);
    // The level falls from breakaway at rest towards Coulomb: with the default values 1.2e-4 at 0
    // rad/s and about 7.6e-5 at 40. The tanh below replaces the sign, so friction passes smoothly
    // through zero as the load reverses.
    const double level =
        p_.coulomb_friction_nm + (p_.breakaway_friction_nm - p_.coulomb_friction_nm) *
                                     std::exp(-(w2 / p_.stribeck_speed_rad_s) * (w2 / p_.stribeck_speed_rad_s));
    const double friction = level * std::tanh(w2 / p_.stiction_speed_rad_s) + p_.viscous_friction_nm_s * w2;
    dx[0] = (v - p_.resistance_ohm * i - p_.torque_constant_nm_a * w1) / p_.inductance_h;
    dx[1] = w1;
    dx[2] = (p_.torque_constant_nm_a * i - shaft) / p_.rotor_inertia_kg_m2;
    dx[3] = (shaft - friction) / p_.load_inertia_kg_m2;
    dx[4] = w1 - w2;
}

void TwoMassBench::compute(std::int64_t k, const State &from, plant::BridgeInputs raw, Step &out) const
{
    const double h = plant::grid_step_s;
    // Counts the steps an input has been high, this one included, and starts again at zero when it
    // goes low. With no dead time the first high step passes (1 > 0); with a dead time of 3 steps
    // the fourth is the first to pass.
    std::int64_t high[2] = {raw.in1 ? from.high_steps[0] + 1 : 0, raw.in2 ? from.high_steps[1] + 1 : 0};
    const auto dead_steps = static_cast<std::int64_t>(std::llround(p_.dead_time_s / h));
    const plant::BridgeInputs in{high[0] > dead_steps, high[1] > dead_steps};
    const bool coasting = !in.in1 && !in.in2 && !p_.brake_between_pulses;
    // Undriven and all but still, the shaft is taken to stand: the friction's
    // smoothed sign would otherwise creep on for the whole upload.
    const bool undriven = !in.in1 && !in.in2;
    if (undriven && std::fabs(from.x[0]) < 1e-6 && std::fabs(from.x[2]) < 1e-3 && std::fabs(from.x[3]) < 1e-3) {
        out.end = from;
        out.end.x[0] = 0.0;
        out.end.x[2] = 0.0;
        out.end.x[3] = 0.0;
        out.end.high_steps[0] = high[0];
        out.end.high_steps[1] = high[1];
        out.changes.clear();
        return;
    }
    // Fixed for the whole step: all four Runge-Kutta stages see the voltage chosen from the state
    // and inputs at the step's start.
    const double v = winding_voltage(from, in);
    double k1[5], k2[5], k3[5], k4[5], x[5];
    derivatives(from.x, v, k1);
    for (int j = 0; j < 5; ++j) x[j] = from.x[j] + 0.5 * h * k1[j];
    derivatives(x, v, k2);
    for (int j = 0; j < 5; ++j) x[j] = from.x[j] + 0.5 * h * k2[j];
    derivatives(x, v, k3);
    for (int j = 0; j < 5; ++j) x[j] = from.x[j] + h * k3[j];
    derivatives(x, v, k4);
    out.end = from;
    for (int j = 0; j < 5; ++j) out.end.x[j] = from.x[j] + h / 6.0 * (k1[j] + 2.0 * k2[j] + 2.0 * k3[j] + k4[j]);
    out.end.high_steps[0] = high[0];
    out.end.high_steps[1] = high[1];
    // The diodes conduct one way only: a coasting current stops at zero.
    if (coasting && from.x[0] * out.end.x[0] < 0.0) out.end.x[0] = 0.0;
    out.changes.clear();
    const double t0 = plant::grid_time(k), t1 = plant::grid_time(k + 1);
    encoder_.add_edges(out.end.encoder, from.x[1], out.end.x[1], t0, h, plant::just_after(t0), t1, out.changes);
}

void TwoMassBench::advance_to(double t, const plant::HeldInputSampler &inputs, std::vector<plant::PhaseChange> &out)
{
    time_ = t;
    for (;;) {
        if (!has_pending_) {
            // A step starting exactly at t is left for a later call, so its inputs are not sampled
            // yet. out is only appended to.
            if (!(plant::grid_time(k_) < t)) return;
            compute(k_, state_, inputs(plant::grid_time(k_)).inputs, pending_);
            has_pending_ = true;
            next_change_ = 0;
        }
        while (next_change_ < pending_.changes.size() && pending_.changes[next_change_].t <= t) {
            const plant::PhaseChange &c = pending_.changes[next_change_++];
            out.push_back(c);
            levels_ = {c.a, c.b};
        }
        // Inside a step, the rest of its edges and its end state wait in pending_. At 2.4 us, step
        // 2 is computed and its edges up to 2.4 go out; the others follow once t reaches them.
        if (t < plant::grid_time(k_ + 1)) return;
        state_ = pending_.end;
        ++k_;
        has_pending_ = false;
    }
}

double TwoMassBench::next_phase_change(double horizon, const plant::HeldInputSampler &inputs)
{
    if (has_pending_ && next_change_ < pending_.changes.size()) {
        const double t = pending_.changes[next_change_].t;
        return t <= horizon ? t : never;
    }
    // The pending step has no edges left to give, so the search goes on from its end. What is
    // computed here is thrown away, and advance_to() computes it again.
    std::int64_t k = has_pending_ ? k_ + 1 : k_;
    State s = has_pending_ ? pending_.end : state_;
    Step step;
    while (plant::grid_time(k) < horizon) {
        compute(k, s, inputs(plant::grid_time(k)).inputs, step);
        if (!step.changes.empty()) return step.changes.front().t <= horizon ? step.changes.front().t : never;
        s = step.end;
        ++k;
    }
    return never;
}

}  // namespace speedlab::fit::testing

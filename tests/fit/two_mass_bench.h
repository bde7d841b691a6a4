// A bench whose physics the simulator's motor model does not have, to make
// captures "from another board": the rotor and the load are two masses on
// a compliant shaft (a resonance near 200 Hz), the load sees Stribeck
// friction (breakaway above the Coulomb level, falling off with speed), and
// the winding's L/R is several times the simulator's. The encoder sits on
// the rotor. Optionally its driver swallows the start of every pulse.
// Integrated with fourth-order Runge-Kutta on the plant's 1 us
// grid, the bridge sampled at each step's start, so that the determinism
// contract holds as for the plant.
#pragma once

#include <cstdint>
#include <vector>

#include "plant/bench.h"
#include "plant/encoder.h"

namespace speedlab::fit::testing {

struct TwoMassParams {
    double supply_v = 6.0;
    double resistance_ohm = 3.0;
    double inductance_h = 1.2e-3;  // L/R = 0.4 ms
    double torque_constant_nm_a = 2.976e-3;
    double rotor_inertia_kg_m2 = 0.6e-7;
    double load_inertia_kg_m2 = 0.9e-7;  // at the motor shaft
    double shaft_stiffness_nm_rad = 0.06;
    double shaft_damping_nm_s = 1.5e-5;
    double viscous_friction_nm_s = 2.4e-6;  // on the load
    double coulomb_friction_nm = 5.0e-5;
    double breakaway_friction_nm = 1.2e-4;  // Stribeck peak at rest
    double stribeck_speed_rad_s = 40.0;     // motor shaft
    double stiction_speed_rad_s = 2.0;      // width of the smoothed sign
    bool brake_between_pulses = false;
    // The driver passes an input only once it has been high this long (a
    // dead band of short pulses, as slow gate drivers have).
    double dead_time_s = 0.0;
    double gear_ratio = 112.0;
    int encoder_lines = 512;
};

class TwoMassBench final : public plant::Bench {
public:
    explicit TwoMassBench(const TwoMassParams &p);

    double time() const override { return time_; }
    void advance_to(double t, const plant::HeldInputSampler &inputs, std::vector<plant::PhaseChange> &out) override;
    double next_phase_change(double horizon, const plant::HeldInputSampler &inputs) override;
    bool phase_a() const override { return levels_.a; }
    bool phase_b() const override { return levels_.b; }
    double output_speed_rad_s() const override { return state_.x[3] / p_.gear_ratio; }

private:
    struct State {
        double x[5] = {};  // current, rotor angle, rotor speed, load speed, shaft twist
        std::int64_t encoder = 0;
        std::int64_t high_steps[2] = {};  // steps each input has been high, as of the last step
    };
    struct Step {
        State end;
        std::vector<plant::PhaseChange> changes;
    };
    void derivatives(const double *x, double v, double *dx) const;
    double winding_voltage(const State &s, plant::BridgeInputs in) const;
    void compute(std::int64_t k, const State &from, plant::BridgeInputs in, Step &out) const;

    TwoMassParams p_;
    plant::QuadratureEncoder encoder_;
    double time_ = 0.0;
    std::int64_t k_ = 0;  // grid step whose start state is state_
    State state_;
    bool has_pending_ = false;
    Step pending_;
    std::size_t next_change_ = 0;
    plant::PhaseLevels levels_;
};

}  // namespace speedlab::fit::testing

// The brushed DC motor and its gearbox, seen at the motor shaft:
//
//   L di/dt = v - R i - k w              (k = Kt = Ke)
//   J dw/dt = k i - b w - Tc sgn(w) - T_load
//   dtheta/dt = w
//
// with stiction: at rest the shaft stays at rest while |k i - T_load| does
// not exceed the Coulomb friction Tc. The load acts in the negative
// direction. The voltage v across the winding comes from the H-bridge.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "plant/hbridge.h"
#include "plant/plant.h"

namespace speedlab::plant {

struct MotorState {
    double current_a = 0.0;
    double speed_rad_s = 0.0;  // motor shaft
    double angle_rad = 0.0;    // motor shaft
    // +1 or -1: turning that way, with the Coulomb friction against it (the
    // speed may be exactly zero just after breaking away); 0: held by
    // stiction, speed exactly zero.
    int motion = 0;
};

// A part of a step in which the shaft turned one way only; times are from
// the start of the step.
struct TurnSegment {
    double start_s;
    double duration_s;
    double angle_start_rad;
    double angle_end_rad;
};

// The pieces of one step during which the shaft turned.
struct StepTrace {
    static constexpr int max_pieces = 8;
    std::array<TurnSegment, max_pieces> segments{};
    int count = 0;
};

// Continuous-time coefficients of current and speed while the winding
// conducts: d(i, w)/dt = [ii iw; wi ww] (i, w) + (per_volt v, per_torque torque).
struct ConductingCoefficients {
    double ii, iw, wi, ww;
    double per_volt;
    double per_torque;
};

// Time constant of the fastest natural mode of the linear electromechanical
// system (winding conducting, shaft turning).
double fastest_time_constant_s(const MotorParams &params);

class MotorModel {
public:
    // step_s: the integration step; every natural mode must be at least ten
    // steps slow (the configuration checks it).
    MotorModel(const MotorParams &params, bool rotor_locked, double step_s);

    bool rotor_locked() const { return locked_; }
    // What the bridge does with these inputs, as its driver is set up.
    BridgeMode mode_of(BridgeInputs inputs) const { return bridge_mode(inputs, off_time_); }

    // At rest with no current: the only state from which an undriven step
    // can leave everything as it was.
    static bool resting(const MotorState &s) { return s.motion == 0 && s.current_a == 0.0; }

    // True if one step from s with these inputs and load changes nothing.
    bool stays_at_rest(const MotorState &s, BridgeInputs inputs, double load_nm) const;

    // Advances s by one step with the bridge inputs held and a constant load
    // torque (motor shaft, acting in the negative direction). Current zero
    // while coasting, speed zero and breakaway from stiction are found
    // inside the step, which then continues in the new regime. trace gets
    // every piece of the step in which the shaft turned.
    void step(MotorState &s, BridgeInputs inputs, double load_nm, StepTrace &trace) const;

    // The common case of step(), done inline: a whole step of a turning
    // shaft in which nothing happens but the motion. Returns false, with s
    // untouched, when the step needs step(); otherwise s is exactly what
    // step() would have made of it, the shaft having turned throughout.
    bool uneventful_step(MotorState &s, BridgeMode mode, double load_nm) const;

    // uneventful_step() over and over with the mode and the load held, its
    // arithmetic done in the same order (the terms that do not change from
    // step to step computed once): at most `steps` steps, ending early
    // before a step that needs step(), or after a step for which
    // after_step(n, angle_start, angle, speed) is true: n counts the steps
    // from 0, the angles are those at the step's start and end, the speed
    // the one at its end. Returns the steps made.
    template <class AfterStep>
    std::int64_t uneventful_steps(MotorState &s, BridgeMode mode, double load_nm, std::int64_t steps,
                                  AfterStep after_step) const;

private:
    double hold(MotorState &s, BridgeMode mode, double load_nm, double span, bool whole, bool last) const;
    double turn_open(MotorState &s, double load_nm, double span, bool whole, bool last) const;
    double turn_conducting(MotorState &s, BridgeMode mode, double load_nm, double span, bool whole, bool last) const;
    // After the speed reached zero: held, or turning whichever way the torque wins.
    void settle(MotorState &s, double load_nm) const;

    double resistance_;
    double inductance_;
    double k_;
    double inertia_;
    double viscous_;
    double coulomb_;
    HBridge bridge_;
    OffTime off_time_;
    bool locked_;
    double step_s_;
    double inverse_viscous_;  // 1/b, or 0 without viscous friction
    ConductingCoefficients a_;

    // Exact zero-order-hold discretisation over one whole step of the
    // conducting, turning system: x1 = phi x0 + per_volt v + per_torque torque,
    // x = (i, w, angle turned).
    std::array<std::array<double, 2>, 3> phi_;
    std::array<double, 3> step_per_volt_;
    std::array<double, 3> step_per_torque_;
    double electrical_decay_;     // e^(-R dt / L): the winding alone, shaft at rest
    double mechanical_decay_;     // e^(-b dt / J): open winding, shaft turning
    double mechanical_integral_;  // integral of that decay over the step
};

// The whole-step branches of turn_open() and turn_conducting(), with the
// same arithmetic.
[[gnu::always_inline]] inline bool MotorModel::uneventful_step(MotorState &s, BridgeMode mode, double load_nm) const
{
    const double direction = static_cast<double>(s.motion);
    const double w0 = s.speed_rad_s;
    if (s.motion == 0 || direction * w0 < 0.0) {
        return false;
    }
    const double torque = -coulomb_ * direction - load_nm;
    const double back_emf = k_ * w0;
    if (bridge_.winding_open(mode, s.current_a, back_emf)) {
        if (!(viscous_ > 0.0)) {
            return false;
        }
        const double w_final = torque * inverse_viscous_;
        const double w1 = w_final + (w0 - w_final) * mechanical_decay_;
        if (!(direction * w1 > 0.0)) {
            return false;
        }
        s.angle_rad += w_final * step_s_ + (w0 - w_final) * mechanical_integral_;
        s.speed_rad_s = w1;
        return true;
    }
    const double i0 = s.current_a;
    const double v = bridge_.terminal_voltage(mode, i0, back_emf);
    const double i1 = (phi_[0][0] * i0 + phi_[0][1] * w0) + (step_per_volt_[0] * v + step_per_torque_[0] * torque);
    const double w1 = (phi_[1][0] * i0 + phi_[1][1] * w0) + (step_per_volt_[1] * v + step_per_torque_[1] * torque);
    if (!(direction * w1 > 0.0)) {
        return false;
    }
    if (mode == BridgeMode::coast) {
        const double current_sign = i0 != 0.0 ? (i0 > 0.0 ? 1.0 : -1.0) : (back_emf > 0.0 ? -1.0 : 1.0);
        if (current_sign * i1 <= 0.0) {
            return false;
        }
    }
    const double turned = (phi_[2][0] * i0 + phi_[2][1] * w0) + (step_per_volt_[2] * v + step_per_torque_[2] * torque);
    s.current_a = i1;
    s.angle_rad += direction * turned > 0.0 ? turned : 0.0;
    s.speed_rad_s = w1;
    return true;
}

// The plant spends most of its time here. A step is a few multiplications
// and additions whose inputs are the previous step's results, so what a
// step costs is the latency of that chain. The loops therefore carry the
// state in locals, never reloaded from `s`, and take the coefficients into
// locals too (a store through `s` may alias the members and would have
// them reloaded every step). The locals are also stored to `s` every step:
// off the chain, and without those stores the compiler packs speed and
// angle into one vector register for the final store, which puts the
// angle's additions on the speed's chain. after_step() sees every step, so
// that the caller hands out the encoder's edges without ending the run and
// setting it up again.
template <class AfterStep>
std::int64_t MotorModel::uneventful_steps(MotorState &s, BridgeMode mode, double load_nm, std::int64_t steps,
                                          AfterStep after_step) const
{
    const double direction = static_cast<double>(s.motion);
    if (steps <= 0 || s.motion == 0 || direction * s.speed_rad_s < 0.0) {
        return 0;
    }
    // The motion keeps its direction over uneventful steps, and so the
    // torque its value.
    const double torque = -coulomb_ * direction - load_nm;
    const double k = k_;
    std::int64_t done = 0;
    double i = s.current_a;
    double w = s.speed_rad_s;
    double angle = s.angle_rad;
    if (bridge_.winding_open(mode, i, k * w)) {
        if (!(viscous_ > 0.0)) {
            return 0;
        }
        // Open, the current stays zero and the mode coasting: the winding
        // stays open while the back-EMF stays within the supply.
        const double supply = bridge_.supply_v();
        const double w_final = torque * inverse_viscous_;
        const double decay = mechanical_decay_;
        const double integral = mechanical_integral_;
        const double uniform_turn = w_final * step_s_;
        while (done < steps && std::fabs(k * w) <= supply) {
            const double w0 = w;
            const double w1 = w_final + (w0 - w_final) * decay;
            if (!(direction * w1 > 0.0)) {
                break;
            }
            const double angle_start = angle;
            angle += uniform_turn + (w0 - w_final) * integral;
            w = w1;
            s.speed_rad_s = w;
            s.angle_rad = angle;
            if (after_step(done++, angle_start, angle, w)) {
                break;
            }
        }
        return done;
    }
    // Coasting, the diodes hold the winding at the supply against the
    // current while it keeps its sign; with none yet, the voltage follows
    // the back-EMF: left to step().
    const bool coasting = mode == BridgeMode::coast;
    if (coasting && i == 0.0) {
        return 0;
    }
    const double current_sign = i > 0.0 ? 1.0 : -1.0;
    const double v = bridge_.terminal_voltage(mode, i, k * w);
    const double drive_i = step_per_volt_[0] * v + step_per_torque_[0] * torque;
    const double drive_w = step_per_volt_[1] * v + step_per_torque_[1] * torque;
    const double drive_turn = step_per_volt_[2] * v + step_per_torque_[2] * torque;
    const double ii = phi_[0][0];
    const double iw = phi_[0][1];
    const double wi = phi_[1][0];
    const double ww = phi_[1][1];
    const double ti = phi_[2][0];
    const double tw = phi_[2][1];
    while (done < steps) {
        const double i0 = i;
        const double w0 = w;
        const double i1 = (ii * i0 + iw * w0) + drive_i;
        const double w1 = (wi * i0 + ww * w0) + drive_w;
        if (!(direction * w1 > 0.0)) {
            break;
        }
        if (coasting && current_sign * i1 <= 0.0) {
            break;
        }
        const double turned = (ti * i0 + tw * w0) + drive_turn;
        const double angle_start = angle;
        i = i1;
        angle += direction * turned > 0.0 ? turned : 0.0;
        w = w1;
        s.current_a = i;
        s.speed_rad_s = w;
        s.angle_rad = angle;
        if (after_step(done++, angle_start, angle, w)) {
            break;
        }
    }
    return done;
}

}  // namespace speedlab::plant

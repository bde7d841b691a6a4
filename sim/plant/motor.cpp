#include "plant/motor.h"

#include <cmath>
#include <cstddef>

namespace speedlab::plant {

namespace {

// Terms of the Taylor series that propagate a conducting piece shorter than
// a step. With every natural mode at least ten steps slow (|A h| <= 0.1),
// the last term is about 5e-29 of the first.
constexpr std::size_t series_terms = 16;

// Terms of the series for e^(A dt) and its integral over a whole step: with
// A dt at most 0.1 in every mode, 30 terms are exact to rounding.
constexpr int exponential_terms = 30;

// Newton iterations after the secant guess for an event's time within a
// piece: a fixed count, so that the result depends on nothing but the piece.
constexpr int newton_iterations = 4;

using Vec3 = std::array<double, 3>;

double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

double clamp_to(double h, double span)
{
    if (!(h > 0.0)) {  // also catches NaN from a degenerate logarithm
        return 0.0;
    }
    return h < span ? h : span;
}

}  // namespace

double fastest_time_constant_s(const MotorParams &m)
{
    // Eigenvalues of [-R/L  -k/L; k/J  -b/J].
    const double trace = -(m.resistance_ohm / m.inductance_h + m.viscous_friction_nm_s / m.rotor_inertia_kg_m2);
    const double det = (m.resistance_ohm * m.viscous_friction_nm_s + m.torque_constant_nm_a * m.torque_constant_nm_a) /
                       (m.inductance_h * m.rotor_inertia_kg_m2);
    const double half = trace / 2.0;
    const double disc = half * half - det;
    const double fastest = disc >= 0.0 ? std::fabs(half) + std::sqrt(disc) : std::sqrt(det);
    return 1.0 / fastest;
}

FirstOrderModel first_order_approximation(const MotorParams &m)
{
    // Dropping L and Tc: J dw/dt = (k/R)(v - k w) - b w, so
    // w = v k/(k^2 + bR) in steady state, approached with tau = J R/(k^2 + bR).
    const double k = m.torque_constant_nm_a;
    const double damping = k * k + m.viscous_friction_nm_s * m.resistance_ohm;
    return {k / damping / m.gear_ratio, m.rotor_inertia_kg_m2 * m.resistance_ohm / damping};
}

namespace {

// x(h) = x0 + sum_n c_n h^n for the conducting system with constant inputs,
// c_n = A^(n-1) x'(0) / n!: exact up to the truncation, evaluated at any h
// within a step. Used for the pieces around events, which are rare.
class ConductingSeries {
public:
    ConductingSeries(const ConductingCoefficients &a, const Vec3 &x0, double v, double torque) : x0_(x0)
    {
        c_[0] = {a.ii * x0[0] + a.iw * x0[1] + a.per_volt * v, a.wi * x0[0] + a.ww * x0[1] + a.per_torque * torque,
                 x0[1]};
        for (std::size_t n = 1; n < series_terms; ++n) {
            const Vec3 &p = c_[n - 1];
            const double f = 1.0 / static_cast<double>(n + 1);
            c_[n] = {(a.ii * p[0] + a.iw * p[1]) * f, (a.wi * p[0] + a.ww * p[1]) * f, p[1] * f};
        }
    }

    Vec3 at(double h) const
    {
        Vec3 acc = c_[series_terms - 1];
        for (std::size_t n = series_terms - 1; n-- > 0;) {
            for (std::size_t j = 0; j < 3; ++j) {
                acc[j] = acc[j] * h + c_[n][j];
            }
        }
        return {x0_[0] + acc[0] * h, x0_[1] + acc[1] * h, x0_[2] + acc[2] * h};
    }

    // Component j and its rate of change at h.
    void component(std::size_t j, double h, double &value, double &slope) const
    {
        double acc = c_[series_terms - 1][j];
        double dacc = static_cast<double>(series_terms) * c_[series_terms - 1][j];
        for (std::size_t n = series_terms - 1; n-- > 0;) {
            acc = acc * h + c_[n][j];
            dacc = dacc * h + static_cast<double>(n + 1) * c_[n][j];
        }
        value = x0_[j] + acc * h;
        slope = dacc;
    }

    // When component j, f0 at 0 and f1 (other sign, or zero) at span, is
    // zero. Nearly linear over a step, so the secant guess and a few Newton
    // iterations reach the rounding limit.
    double zero_time(std::size_t j, double f0, double f1, double span) const
    {
        if (f0 == 0.0) {
            return span;  // it starts at zero: only a rounding-level excursion
        }
        double h = clamp_to(span * (f0 / (f0 - f1)), span);
        for (int iteration = 0; iteration < newton_iterations; ++iteration) {
            double f = 0.0;
            double df = 0.0;
            component(j, h, f, df);
            if (f == 0.0 || df == 0.0) {
                break;
            }
            h = clamp_to(h - f / df, span);
        }
        return h;
    }

private:
    Vec3 x0_;
    std::array<Vec3, series_terms> c_{};
};

}  // namespace

MotorModel::MotorModel(const MotorParams &m, bool rotor_locked, double step_s)
    : resistance_(m.resistance_ohm), inductance_(m.inductance_h), k_(m.torque_constant_nm_a),
      inertia_(m.rotor_inertia_kg_m2), viscous_(m.viscous_friction_nm_s), coulomb_(m.coulomb_friction_nm),
      bridge_(m.supply_v), off_time_(m.off_time), locked_(rotor_locked), step_s_(step_s),
      inverse_viscous_(viscous_ > 0.0 ? 1.0 / viscous_ : 0.0)
{
    a_ = {-resistance_ / inductance_, -k_ / inductance_, k_ / inertia_,
          -viscous_ / inertia_,       1.0 / inductance_, 1.0 / inertia_};

    // phi = e^(A dt) and integral = sum A^n dt^(n+1)/(n+1)!, by their series.
    using Mat3 = std::array<std::array<double, 3>, 3>;
    const Mat3 a = {{{a_.ii, a_.iw, 0.0}, {a_.wi, a_.ww, 0.0}, {0.0, 1.0, 0.0}}};
    Mat3 term = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    Mat3 phi = term;
    Mat3 integral{};
    for (std::size_t r = 0; r < 3; ++r) {
        integral[r][r] = step_s;
    }
    for (int n = 1; n <= exponential_terms; ++n) {
        Mat3 next{};
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (std::size_t j = 0; j < 3; ++j) {
                    sum += term[r][j] * a[j][c];
                }
                next[r][c] = sum * step_s / static_cast<double>(n);
            }
        }
        term = next;
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                phi[r][c] += term[r][c];
                integral[r][c] += term[r][c] * step_s / static_cast<double>(n + 1);
            }
        }
    }
    for (std::size_t r = 0; r < 3; ++r) {
        // The angle turned does not depend on the angle: only columns i and w.
        phi_[r] = {phi[r][0], phi[r][1]};
        step_per_volt_[r] = integral[r][0] * a_.per_volt;
        step_per_torque_[r] = integral[r][1] * a_.per_torque;
    }

    electrical_decay_ = std::exp(-step_s * resistance_ / inductance_);
    if (viscous_ > 0.0) {
        mechanical_decay_ = std::exp(-step_s * viscous_ / inertia_);
        mechanical_integral_ = (inertia_ / viscous_) * -std::expm1(-step_s * viscous_ / inertia_);
    } else {
        mechanical_decay_ = 1.0;
        mechanical_integral_ = step_s;
    }
}

bool MotorModel::stays_at_rest(const MotorState &s, BridgeInputs inputs, double load_nm) const
{
    return resting(s) && !inputs.in1 && !inputs.in2 && (locked_ || load_nm <= coulomb_);
}

void MotorModel::step(MotorState &s, BridgeInputs inputs, double load_nm, StepTrace &trace) const
{
    trace.count = 0;
    const BridgeMode mode = mode_of(inputs);
    double start = 0.0;
    for (int piece = 0; piece < StepTrace::max_pieces; ++piece) {
        const bool whole = piece == 0;
        const bool last = piece == StepTrace::max_pieces - 1;
        const double span = whole ? step_s_ : step_s_ - start;
        if (!(span > 0.0)) {
            return;
        }
        const double angle_start = s.angle_rad;
        const bool turning = s.motion != 0;
        double used = 0.0;
        if (!turning) {
            used = hold(s, mode, load_nm, span, whole, last);
        } else if (bridge_.winding_open(mode, s.current_a, k_ * s.speed_rad_s)) {
            used = turn_open(s, load_nm, span, whole, last);
        } else {
            used = turn_conducting(s, mode, load_nm, span, whole, last);
        }
        if (turning && used > 0.0) {
            trace.segments[static_cast<std::size_t>(trace.count++)] = {start, used, angle_start, s.angle_rad};
        }
        if (used >= span) {
            return;
        }
        start += used;
    }
}

void MotorModel::settle(MotorState &s, double load_nm) const
{
    const double torque = k_ * s.current_a - load_nm;
    s.motion = torque > coulomb_ ? 1 : (torque < -coulomb_ ? -1 : 0);
}

// Shaft at rest (held by stiction, or locked): only R and L act on the
// current, and the step ends early if the torque breaks the shaft free.
double MotorModel::hold(MotorState &s, BridgeMode mode, double load_nm, double span, bool whole, bool last) const
{
    if (!locked_) {
        settle(s, load_nm);
        if (s.motion != 0) {
            return 0.0;
        }
    }
    if (bridge_.winding_open(mode, s.current_a, 0.0)) {
        return span;
    }
    const double v = bridge_.terminal_voltage(mode, s.current_a, 0.0);
    const double i0 = s.current_a;
    const double i_final = v / resistance_;
    const double tau = inductance_ / resistance_;
    const double decay = whole ? electrical_decay_ : std::exp(-span / tau);
    const double i1 = i_final + (i0 - i_final) * decay;
    if (last) {
        s.current_a = (mode == BridgeMode::coast && sign_of(i0) * i1 < 0.0) ? 0.0 : i1;
        return span;
    }

    double event = span;
    double event_current = i1;
    int event_motion = 0;
    bool has_event = false;
    if (mode == BridgeMode::coast && sign_of(i0) * i1 <= 0.0) {
        // Against the supply the current reaches zero at
        // i_final + (i0 - i_final) e^(-h/tau) = 0, i_final = -sgn(i0) V/R.
        event = clamp_to(tau * std::log1p(std::fabs(i0) * resistance_ / bridge_.supply_v()), span);
        event_current = 0.0;
        has_event = true;
    }
    if (!locked_) {
        // Currents at which k i - load reaches +Tc or -Tc.
        const double forward = (load_nm + coulomb_) / k_;
        const double backward = (load_nm - coulomb_) / k_;
        const int breaks = i1 > forward ? 1 : (i1 < backward ? -1 : 0);
        if (breaks != 0) {
            const double threshold = breaks > 0 ? forward : backward;
            const double h = clamp_to(tau * std::log((i0 - i_final) / (threshold - i_final)), span);
            if (!has_event || h < event) {
                event = h;
                event_current = threshold;
                event_motion = breaks;
                has_event = true;
            }
        }
    }
    s.current_a = event_current;
    s.motion = event_motion;
    return event;
}

// Coasting with no current: friction and load alone act on the shaft.
double MotorModel::turn_open(MotorState &s, double load_nm, double span, bool whole, bool last) const
{
    const double w0 = s.speed_rad_s;
    if (s.motion * w0 < 0.0) {  // a previous piece overshot zero by rounding
        s.speed_rad_s = 0.0;
        settle(s, load_nm);
        return 0.0;
    }
    const double torque = -coulomb_ * s.motion - load_nm;
    const double w_final = torque * inverse_viscous_;

    // Speed and angle turned after h: w_final + (w0 - w_final) e^(-h b/J),
    // or, without viscous friction, uniform deceleration.
    auto speed_and_turn = [&](double h, bool whole_step, double &w, double &turned) {
        if (viscous_ > 0.0) {
            const double decay = whole_step ? mechanical_decay_ : std::exp(-h * viscous_ / inertia_);
            const double integral =
                whole_step ? mechanical_integral_ : (inertia_ / viscous_) * -std::expm1(-h * viscous_ / inertia_);
            w = w_final + (w0 - w_final) * decay;
            turned = w_final * h + (w0 - w_final) * integral;
        } else {
            w = w0 + torque * h / inertia_;
            turned = w0 * h + 0.5 * torque * h * h / inertia_;
        }
    };

    double w1 = 0.0;
    double turned = 0.0;
    speed_and_turn(span, whole, w1, turned);
    if (s.motion * w1 > 0.0 || last) {
        s.angle_rad += turned;
        if (s.motion * w1 > 0.0) {
            s.speed_rad_s = w1;
        } else {
            s.speed_rad_s = 0.0;
            settle(s, load_nm);
        }
        return span;
    }
    const double h = viscous_ > 0.0 ? clamp_to((inertia_ / viscous_) * std::log((w0 - w_final) / -w_final), span)
                                    : clamp_to(-w0 * inertia_ / torque, span);
    speed_and_turn(h, false, w1, turned);
    s.angle_rad += turned;
    s.speed_rad_s = 0.0;
    settle(s, load_nm);
    return h;
}

// Winding conducting, shaft turning: the linear system, exactly discretised
// for a whole step, by its series around events.
double MotorModel::turn_conducting(MotorState &s, BridgeMode mode, double load_nm, double span, bool whole,
                                   bool last) const
{
    if (s.motion * s.speed_rad_s < 0.0) {  // a previous piece overshot zero by rounding
        s.speed_rad_s = 0.0;
        settle(s, load_nm);
        return 0.0;
    }
    const double back_emf = k_ * s.speed_rad_s;
    const double v = bridge_.terminal_voltage(mode, s.current_a, back_emf);
    const double torque = -coulomb_ * s.motion - load_nm;
    // Coasting, the diodes pass current one way only: the sign it has, or
    // will take from a back-EMF beyond the supply.
    const double current_sign =
        mode != BridgeMode::coast ? 0.0 : (s.current_a != 0.0 ? sign_of(s.current_a) : -sign_of(back_emf));
    const Vec3 x0 = {s.current_a, s.speed_rad_s, 0.0};

    Vec3 x1{};
    if (whole) {
        for (std::size_t r = 0; r < 3; ++r) {
            const auto &p = phi_[r];
            // Grouped as in uneventful_step(), so that both give the same bits.
            x1[r] = (p[0] * x0[0] + p[1] * x0[1]) + (step_per_volt_[r] * v + step_per_torque_[r] * torque);
        }
    } else {
        x1 = ConductingSeries(a_, x0, v, torque).at(span);
    }
    const bool current_ends = current_sign != 0.0 && current_sign * x1[0] <= 0.0;
    const bool stops = s.motion * x1[1] <= 0.0;
    const double direction = static_cast<double>(s.motion);

    if (last || (!current_ends && !stops)) {
        s.current_a = current_ends ? 0.0 : x1[0];
        s.angle_rad += direction * x1[2] > 0.0 ? x1[2] : 0.0;
        if (stops) {
            s.speed_rad_s = 0.0;
            settle(s, load_nm);
        } else {
            s.speed_rad_s = x1[1];
        }
        return span;
    }

    const ConductingSeries series(a_, x0, v, torque);
    double h = span;
    bool at_current_zero = false;
    if (current_ends) {
        h = series.zero_time(0, x0[0], x1[0], span);
        at_current_zero = true;
    }
    if (stops) {
        const double h_stop = series.zero_time(1, x0[1], x1[1], span);
        if (!current_ends || h_stop < h) {
            h = h_stop;
            at_current_zero = false;
        }
    }
    const Vec3 x = series.at(h);
    s.angle_rad += direction * x[2] > 0.0 ? x[2] : 0.0;
    if (at_current_zero) {
        s.current_a = 0.0;
        s.speed_rad_s = x[1];
    } else {
        s.current_a = x[0];
        s.speed_rad_s = 0.0;
        settle(s, load_nm);
    }
    return h;
}

}  // namespace speedlab::plant

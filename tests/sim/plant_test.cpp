// The bench plant: motor physics against hand-derived predictions, the
// encoder's Gray sequence, the fault scenarios, the independence of results
// from how the plant is driven forward, and the parameter file.
#include "plant/encoder.h"
#include "plant/motor.h"
#include "plant/plant.h"
#include "plant/rest.h"
#include "plant/time_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace speedlab::plant {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double never = std::numeric_limits<double>::infinity();
constexpr double pwm_period = 500e-6;
// PWM periods start a little after grid instants, as on the board, where the
// PWM counter runs on its own clock.
constexpr double pwm_phase = 0.3e-6;

constexpr BridgeInputs forward{true, false};
constexpr BridgeInputs reverse{false, true};
constexpr BridgeInputs brake{true, true};
constexpr BridgeInputs coast{false, false};

InputSampler constant(BridgeInputs in)
{
    return [in](double) { return in; };
}

// `on` for the first on_time of every PWM period, `off` for the rest.
InputSampler pwm(double on_time, BridgeInputs on, BridgeInputs off)
{
    return [=](double t) { return std::fmod(t + pwm_period - pwm_phase, pwm_period) < on_time ? on : off; };
}

// `before` until `t_switch` (exclusive), then `after`.
InputSampler switched(double t_switch, InputSampler before, InputSampler after)
{
    return [t_switch, before = std::move(before), after = std::move(after)](double t) {
        return t < t_switch ? before(t) : after(t);
    };
}

PlantConfig config_for(Scenario s)
{
    PlantConfig c = default_plant_config();
    c.scenario = s;
    return c;
}

// Steady output speed of the linear model with Coulomb friction (and an
// optional load at the output) for a mean winding voltage v.
double steady_output_speed(const PlantConfig &c, double v, double load_output_nm = 0.0)
{
    const MotorParams &m = c.motor;
    const double damping = m.torque_constant_nm_a * m.torque_constant_nm_a + m.viscous_friction_nm_s * m.resistance_ohm;
    const double friction = (v > 0.0 ? 1.0 : -1.0) * m.coulomb_friction_nm + load_output_nm / m.gear_ratio;
    return (m.torque_constant_nm_a * v - friction * m.resistance_ohm) / damping / m.gear_ratio;
}

// Output speeds averaged over consecutive PWM periods, from the shaft angle
// so that the ripple within a period does not matter.
struct SpeedRecord {
    std::vector<double> mid_time;
    std::vector<double> speed;

    double mean_over(double from, double to) const
    {
        double sum = 0.0;
        int n = 0;
        for (std::size_t i = 0; i < speed.size(); ++i) {
            if (mid_time[i] >= from && mid_time[i] <= to) {
                sum += speed[i];
                ++n;
            }
        }
        return n > 0 ? sum / n : std::nan("");
    }

    // When the speed first passes `level` (interpolated between periods).
    double time_reaching(double level) const
    {
        for (std::size_t i = 1; i < speed.size(); ++i) {
            if ((speed[i - 1] - level) * (speed[i] - level) <= 0.0 && speed[i] != speed[i - 1]) {
                return mid_time[i - 1] +
                       (mid_time[i] - mid_time[i - 1]) * (level - speed[i - 1]) / (speed[i] - speed[i - 1]);
            }
        }
        return std::nan("");
    }
};

// Advances to `until` one PWM period at a time. Each stop lies just after a
// grid instant, where the reported state belongs.
SpeedRecord record_speed(Plant &plant, const InputSampler &in, double until, std::vector<PhaseChange> &changes)
{
    SpeedRecord r;
    double t = std::ceil(plant.time() / pwm_period) * pwm_period;
    plant.advance_to(t + 0.1e-6, in, changes);
    double angle = plant.output_angle_rad();
    while (t + pwm_period <= until + 1e-9) {
        t += pwm_period;
        plant.advance_to(t + 0.1e-6, in, changes);
        r.mid_time.push_back(t - pwm_period / 2);
        r.speed.push_back((plant.output_angle_rad() - angle) / pwm_period);
        angle = plant.output_angle_rad();
    }
    return r;
}

// Position of phase levels in the forward Gray sequence 00 10 11 01.
int gray_position(bool a, bool b) { return a ? (b ? 2 : 1) : (b ? 3 : 0); }

// Net count of a quadrature decoder that takes every edge of both phases;
// fails the test on any change that is not one step of the sequence.
std::int64_t decode(bool a0, bool b0, const std::vector<PhaseChange> &changes)
{
    std::int64_t count = 0;
    int at = gray_position(a0, b0);
    for (const PhaseChange &c : changes) {
        const int next = gray_position(c.a, c.b);
        const int step = (next - at + 4) % 4;
        if (step == 1) {
            ++count;
        } else if (step == 3) {
            --count;
        } else {
            ADD_FAILURE() << "not a single Gray step at t = " << c.t;
            return count;
        }
        at = next;
    }
    return count;
}

TEST(FirstOrderApproximation, FollowsFromTheParameters)
{
    struct Case {
        double r, k, b, j, ratio;
        double gain, tau;  // worked out by hand from J dw/dt = (k/R)(v - k w) - b w
    };
    const Case cases[] = {
        {1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0},
        {2.0, 1.0, 1.0, 3.0, 2.0, 1.0 / 6.0, 2.0},
        {4.0, 0.5, 0.25, 1.0, 10.0, 0.04, 3.2},
    };
    for (const Case &c : cases) {
        MotorParams m;
        m.resistance_ohm = c.r;
        m.torque_constant_nm_a = c.k;
        m.viscous_friction_nm_s = c.b;
        m.rotor_inertia_kg_m2 = c.j;
        m.gear_ratio = c.ratio;
        m.inductance_h = 1.0;  // not part of the approximation
        const FirstOrderModel f = first_order_approximation(m);
        EXPECT_NEAR(f.gain_rad_s_per_v, c.gain, 1e-12 * c.gain);
        EXPECT_NEAR(f.time_constant_s, c.tau, 1e-12 * c.tau);
    }
}

TEST(DefaultMotor, IsTheLabGearmotor)
{
    const PlantConfig c = default_plant_config();
    const FirstOrderModel f = first_order_approximation(c.motor);
    EXPECT_NEAR(f.time_constant_s, 0.022, 0.0005);
    EXPECT_NEAR(f.gain_rad_s_per_v, 1.5, 0.03);
    EXPECT_EQ(c.motor.supply_v, 6.0);
    EXPECT_EQ(c.motor.gear_ratio, 112.0);
    EXPECT_EQ(c.motor.encoder_lines, 512);
    EXPECT_EQ(c.scenario, Scenario::normal);
    // Full speed stays near 9 rad/s at the output.
    EXPECT_NEAR(steady_output_speed(c, 6.0), 9.0, 0.2);
    // The load step is a third of the 3 V stall torque at the output.
    const double stall_3v = c.motor.torque_constant_nm_a * 3.0 / c.motor.resistance_ohm * c.motor.gear_ratio;
    EXPECT_NEAR(c.load_step_torque_nm, stall_3v / 3.0, 0.05 * stall_3v / 3.0);
}

struct DriveCase {
    const char *name;
    InputSampler inputs;
    double mean_voltage;
};

TEST(Motor, StepResponseMatchesTheFirstOrderModel)
{
    // Braking in the off part of the period keeps the winding conducting, so
    // the mean winding voltage is the duty times the supply.
    const DriveCase cases[] = {
        {"in1 held high", constant(forward), 6.0},
        {"in1 at 40 %, brake otherwise", pwm(200e-6, forward, brake), 2.4},
        {"in2 at 70 %, brake otherwise", pwm(350e-6, reverse, brake), -4.2},
    };
    const PlantConfig config = default_plant_config();
    const FirstOrderModel model = first_order_approximation(config.motor);
    for (const DriveCase &c : cases) {
        SCOPED_TRACE(c.name);
        Plant plant(config);
        std::vector<PhaseChange> changes;
        const SpeedRecord r = record_speed(plant, c.inputs, 12 * model.time_constant_s, changes);
        const double predicted = steady_output_speed(config, c.mean_voltage);
        const double steady = r.mean_over(10 * model.time_constant_s, 12 * model.time_constant_s);
        // The discretisation is exact for a held drive: only what is left of
        // the transient after ten time constants, e^-10, separates them.
        EXPECT_NEAR(steady, predicted, 2e-4 * std::fabs(predicted));
        EXPECT_NEAR(steady, model.gain_rad_s_per_v * c.mean_voltage, 0.03 * std::fabs(steady));
        EXPECT_NEAR(r.time_reaching((1.0 - std::exp(-1.0)) * steady), model.time_constant_s,
                    0.02 * model.time_constant_s);
    }
}

TEST(Motor, NoLoadCurrentBalancesFriction)
{
    // In steady state at 6 V the motor torque only overcomes friction:
    // k i = b w + Tc.
    const PlantConfig config = default_plant_config();
    const MotorParams &m = config.motor;
    Plant plant(config);
    std::vector<PhaseChange> changes;
    plant.advance_to(0.4, constant(forward), changes);
    const double friction = m.viscous_friction_nm_s * plant.motor_speed_rad_s() + m.coulomb_friction_nm;
    EXPECT_NEAR(plant.current_a(), friction / m.torque_constant_nm_a, 1e-4 * plant.current_a());
}

// The same bench, integrated independently with classical Runge-Kutta at
// 10 ns, handling the bridge and friction with the plainest rules: coasting
// current clipped at zero, speed clipped at zero, stiction while the torque
// is within the Coulomb friction. The inputs are sampled as the plant does,
// at the start of each microsecond.
struct ReferenceState {
    double i = 0.0, w = 0.0, angle = 0.0;
};

ReferenceState integrate_reference(const PlantConfig &c, const InputSampler &in, double until, double load_nm = 0.0)
{
    const MotorParams &m = c.motor;
    const double supply = m.supply_v;
    const int substeps = 100;
    const double h = 1e-6 / substeps;
    ReferenceState x;
    const auto whole_steps = static_cast<std::int64_t>(std::llround(until / 1e-6));
    for (std::int64_t k = 0; k < whole_steps; ++k) {
        const BridgeInputs u = in(static_cast<double>(k) * 1e-6);
        for (int j = 0; j < substeps; ++j) {
            const bool coasting = !u.in1 && !u.in2;
            const double e = m.torque_constant_nm_a * x.w;
            const bool open = coasting && x.i == 0.0 && std::fabs(e) <= supply;
            double v = u.in1 && !u.in2 ? supply : (u.in2 && !u.in1 ? -supply : 0.0);
            if (coasting) {
                v = x.i > 0.0 ? -supply : (x.i < 0.0 ? supply : (e > 0.0 ? supply : -supply));
            }
            const double torque_in = m.torque_constant_nm_a * x.i - load_nm;
            const bool held = x.w == 0.0 && std::fabs(torque_in) <= m.coulomb_friction_nm;
            const double direction = x.w != 0.0 ? (x.w > 0.0 ? 1.0 : -1.0) : (torque_in > 0.0 ? 1.0 : -1.0);
            auto rate = [&](const ReferenceState &s) {
                ReferenceState d;
                d.i = open ? 0.0 : (v - m.resistance_ohm * s.i - m.torque_constant_nm_a * s.w) / m.inductance_h;
                d.w = held ? 0.0
                           : (m.torque_constant_nm_a * s.i - m.viscous_friction_nm_s * s.w -
                              m.coulomb_friction_nm * direction - load_nm) /
                                 m.rotor_inertia_kg_m2;
                d.angle = s.w;
                return d;
            };
            auto plus = [](const ReferenceState &s, const ReferenceState &d, double f) {
                return ReferenceState{s.i + d.i * f, s.w + d.w * f, s.angle + d.angle * f};
            };
            const ReferenceState k1 = rate(x);
            const ReferenceState k2 = rate(plus(x, k1, h / 2));
            const ReferenceState k3 = rate(plus(x, k2, h / 2));
            const ReferenceState k4 = rate(plus(x, k3, h));
            ReferenceState next{x.i + h / 6 * (k1.i + 2 * k2.i + 2 * k3.i + k4.i),
                                x.w + h / 6 * (k1.w + 2 * k2.w + 2 * k3.w + k4.w),
                                x.angle + h / 6 * (k1.angle + 2 * k2.angle + 2 * k3.angle + k4.angle)};
            if (coasting && !open && (x.i != 0.0 ? x.i * next.i <= 0.0 : next.i * e > 0.0)) {
                next.i = 0.0;
            }
            if (!held && direction * next.w < 0.0) {
                next.w = 0.0;
            }
            x = next;
        }
    }
    return x;
}

TEST(Motor, AgreesWithAFineReferenceIntegration)
{
    // The events the plant finds inside its steps: breaking away from rest,
    // the coasting current reaching zero in every period, the shaft
    // stopping and reversing under a conducting bridge, back-driving by a
    // load until the back-EMF passes the supply and the diodes conduct.
    // Where the shaft reverses, the reference's clipping of the speed at
    // zero costs it about 1e-6; elsewhere the two agree to rounding.
    struct Case {
        const char *name;
        Scenario scenario;
        InputSampler inputs;
        double until;
        double load_output_nm;
        double tolerance;  // relative to the final speed
    };
    const Case cases[] = {
        {"coasting PWM from rest", Scenario::normal, pwm(150e-6, forward, coast), 0.01, 0.0, 1e-8},
        {"reversal", Scenario::normal, switched(0.006, pwm(300e-6, forward, coast), pwm(400e-6, reverse, brake)), 0.015,
         0.0, 2e-6},
        {"back-driven into regeneration", Scenario::load_step, constant(coast), 0.04, 2.0, 1e-8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlantConfig config = config_for(c.scenario);
        config.load_step_time_s = 0.0;
        config.load_step_torque_nm = c.load_output_nm;
        Plant plant(config);
        std::vector<PhaseChange> changes;
        plant.advance_to(c.until, c.inputs, changes);
        const ReferenceState x =
            integrate_reference(config, c.inputs, c.until, c.load_output_nm / config.motor.gear_ratio);
        ASSERT_GT(std::fabs(x.w), 50.0);
        EXPECT_NEAR(plant.motor_speed_rad_s(), x.w, c.tolerance * std::fabs(x.w));
        EXPECT_NEAR(plant.current_a(), x.i, 2e-6);
        // The angle may pass through zero: compare it on the scale of the run.
        EXPECT_NEAR(plant.output_angle_rad() * config.motor.gear_ratio, x.angle,
                    c.tolerance * std::fabs(x.w) * c.until);
        if (c.load_output_nm > 0.0) {
            // Regenerating: the back-EMF is held beyond the supply by the current.
            EXPECT_GT(std::fabs(config.motor.torque_constant_nm_a * x.w), config.motor.supply_v);
            EXPECT_GT(std::fabs(x.i), 0.1);
        }
    }
}

TEST(Motor, DriveFromRestIsTakenUpPromptly)
{
    // Shortly after reset every microsecond counts; after a long rest the
    // plant looks at the inputs less often, and may take a drive up to 10 us
    // late. The load step comes at its own time, which the plant knows.
    struct Case {
        const char *name;
        Scenario scenario;
        BridgeInputs from_then;
        double at;
        double at_most_late;
    };
    const Case cases[] = {
        {"drive just after reset", Scenario::normal, forward, 0.2003e-3, 1e-6},
        {"drive after a long rest", Scenario::normal, forward, 50.0037e-3, 11e-6},
        {"load step after a long rest", Scenario::load_step, coast, 50.0037e-3, 1e-6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlantConfig config = config_for(c.scenario);
        config.load_step_time_s = c.at;
        Plant plant(config);
        const InputSampler in = switched(c.at, constant(coast), constant(c.from_then));
        std::vector<PhaseChange> changes;
        double taken_up = never;
        for (double t = c.at - 20e-6; t < c.at + 20e-6; t += 0.25e-6) {
            plant.advance_to(t, in, changes);
            if (plant.current_a() != 0.0 || plant.motor_speed_rad_s() != 0.0) {
                taken_up = t;
                break;
            }
        }
        // Current or speed is nonzero from the end of the first step that sees it.
        EXPECT_GT(taken_up, c.at + 1e-6);
        EXPECT_LE(taken_up, c.at + 1e-6 + c.at_most_late);
    }
}

TEST(Motor, CoastingPwmLeavesTheWindingOpen)
{
    // The bench's own drive: the off part of each period coasts. The current
    // returns to the supply through the diodes, reaches zero and stays there
    // until the next on-time; a braking bridge keeps it flowing.
    const PlantConfig config = default_plant_config();
    const double settle = 0.3;
    Plant coasting(config);
    Plant braking(config);
    const InputSampler coast_pwm = pwm(150e-6, forward, coast);
    std::vector<PhaseChange> changes;
    coasting.advance_to(settle, coast_pwm, changes);
    braking.advance_to(settle, pwm(150e-6, forward, brake), changes);

    double lowest = never;
    int open_instants = 0;
    int braking_open_instants = 0;
    for (int us = 1; us <= 2000; ++us) {
        coasting.advance_to(settle + us * 1e-6, coast_pwm, changes);
        braking.advance_to(settle + us * 1e-6, pwm(150e-6, forward, brake), changes);
        lowest = std::min(lowest, coasting.current_a());
        open_instants += coasting.current_a() == 0.0 ? 1 : 0;
        braking_open_instants += braking.current_a() == 0.0 ? 1 : 0;
    }
    EXPECT_GE(lowest, 0.0);
    // Four periods, each open for most of its 350 us off-time.
    EXPECT_GT(open_instants, 4 * 200);
    EXPECT_LT(open_instants, 4 * 350);
    EXPECT_EQ(braking_open_instants, 0);
}

TEST(Motor, ARunOfUneventfulStepsGivesTheBitsOfStepsOneByOne)
{
    // The plant's runs between changes of drive hoist what does not change
    // from step to step; each must stop where a single step would need the
    // full step(), and leave the state to the last bit.
    struct Case {
        const char *name;
        BridgeMode mode;
        MotorState start;
        double load_nm;
    };
    const Case cases[] = {
        {"driven forward", BridgeMode::forward, {0.05, 200.0, 1.0, 1}, 0.0},
        {"driven against the motion until it stops", BridgeMode::reverse, {0.05, 30.0, 1.0, 1}, 0.0},
        {"braked, turning backwards", BridgeMode::brake, {-0.02, -150.0, -3.0, -1}, 0.0},
        {"coasting until the current ends", BridgeMode::coast, {0.2, 300.0, 0.0, 1}, 0.0},
        {"coasting with the winding open", BridgeMode::coast, {0.0, 300.0, 0.0, 1}, 0.0},
        {"coasting under a load", BridgeMode::coast, {0.0, 300.0, 0.0, 1}, 0.001},
    };
    const PlantConfig config = default_plant_config();
    const MotorModel motor(config.motor, false, 1e-6);
    constexpr std::int64_t most = 20000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MotorState one = c.start;
        std::int64_t singles = 0;
        while (singles < most && motor.uneventful_step(one, c.mode, c.load_nm)) ++singles;
        MotorState run = c.start;
        double angle_start = 0.0;
        const std::int64_t made = motor.uneventful_steps(run, c.mode, c.load_nm, most,
                                                         [](std::int64_t, double, double, double) { return false; });
        EXPECT_GT(made, 0);
        EXPECT_EQ(made, singles);
        EXPECT_EQ(run.current_a, one.current_a);
        EXPECT_EQ(run.speed_rad_s, one.speed_rad_s);
        EXPECT_EQ(run.angle_rad, one.angle_rad);
        EXPECT_EQ(run.motion, one.motion);

        // Stopped after a step by the caller, with that step's start angle.
        MotorState part = c.start;
        const std::int64_t limit = std::max<std::int64_t>(1, singles / 2);
        MotorState before_last = c.start;
        for (std::int64_t i = 0; i + 1 < limit; ++i) motor.uneventful_step(before_last, c.mode, c.load_nm);
        MotorState last = before_last;
        motor.uneventful_step(last, c.mode, c.load_nm);
        std::int64_t seen = 0;
        auto stop_at_last = [&](std::int64_t n, double start, double angle, double) {
            EXPECT_EQ(n, seen++);
            angle_start = start;
            return angle == last.angle_rad;
        };
        const std::int64_t until_last = motor.uneventful_steps(part, c.mode, c.load_nm, most, stop_at_last);
        EXPECT_EQ(until_last, limit);
        EXPECT_EQ(part.angle_rad, last.angle_rad);
        EXPECT_EQ(angle_start, before_last.angle_rad);
    }
}

TEST(Motor, BrakingDriverShortsTheWindingBetweenPulses)
{
    // A driver set to brake does with neither input high what it does with
    // both: the same PWM gives the same shaft, and a speed that follows the
    // mean voltage, where coasting runs faster (no back-EMF braking once
    // the current has died out in the off-time).
    PlantConfig braking_config = default_plant_config();
    braking_config.motor.off_time = OffTime::brake;
    Plant braking(braking_config);
    Plant both_inputs(default_plant_config());
    Plant coasting(default_plant_config());
    const double on_time = 250e-6;
    std::vector<PhaseChange> changes;
    braking.advance_to(0.3, pwm(on_time, forward, coast), changes);
    both_inputs.advance_to(0.3, pwm(on_time, forward, brake), changes);
    coasting.advance_to(0.3, pwm(on_time, forward, coast), changes);
    EXPECT_EQ(braking.output_angle_rad(), both_inputs.output_angle_rad());
    EXPECT_EQ(braking.current_a(), both_inputs.current_a());
    const double mean_voltage = braking_config.motor.supply_v * on_time / pwm_period;
    EXPECT_NEAR(braking.output_speed_rad_s(), steady_output_speed(braking_config, mean_voltage), 0.1);
    EXPECT_GT(coasting.output_speed_rad_s(), braking.output_speed_rad_s() + 0.1);
}

TEST(Motor, CoastingShaftStopsWhenFrictionPredictsAndStays)
{
    const PlantConfig config = default_plant_config();
    const MotorParams &m = config.motor;
    const double t_coast = 0.2;  // the first coasting grid instant is 200001 us
    const InputSampler in = switched(t_coast + 0.5e-6, constant(forward), constant(coast));
    Plant plant(config);
    std::vector<PhaseChange> changes;
    plant.advance_to(t_coast + 1.1e-6, in, changes);
    const double w0 = plant.motor_speed_rad_s();
    ASSERT_GT(w0, 900.0);

    // Fast decay: L di/dt = -(V + k w + R i) empties the winding's 1 A in
    // some 25 us.
    plant.advance_to(t_coast + 60e-6, in, changes);
    EXPECT_EQ(plant.current_a(), 0.0);

    // Open winding: J dw/dt = -b w - Tc, which stops the shaft after
    // (J/b) ln(1 + b w0 / Tc).
    const double predicted = m.rotor_inertia_kg_m2 / m.viscous_friction_nm_s *
                             std::log1p(m.viscous_friction_nm_s * w0 / m.coulomb_friction_nm);
    double stopped_at = never;
    for (double t = t_coast + 1e-3; t < t_coast + 3.0; t += 1e-3) {
        plant.advance_to(t, in, changes);
        EXPECT_EQ(plant.current_a(), 0.0);
        if (plant.motor_speed_rad_s() == 0.0) {
            stopped_at = t - (t_coast + 1e-6);
            break;
        }
    }
    EXPECT_NEAR(stopped_at, predicted, 0.01 * predicted);

    const std::size_t edges_at_stop = changes.size();
    const double angle_at_stop = plant.output_angle_rad();
    plant.advance_to(plant.time() + 1.0, in, changes);
    EXPECT_EQ(plant.motor_speed_rad_s(), 0.0);
    EXPECT_EQ(plant.output_angle_rad(), angle_at_stop);
    EXPECT_EQ(changes.size(), edges_at_stop);
    EXPECT_EQ(plant.next_phase_change(plant.time() + 1.0, in), never);
}

TEST(Motor, LockedRotorCarriesCurrentButNeverTurns)
{
    // Once the stall current V/R is reached, the bridge lets go: coasting,
    // the current falls against the supply, i = -V/R + 2 V/R e^(-t/tau), and
    // is zero after tau ln 2; braking, it decays as V/R e^(-t/tau).
    struct Case {
        const char *name;
        BridgeInputs release;
        double probe_after;  // s after the release
        double expected;     // A, in units of V/R
    };
    const PlantConfig config = config_for(Scenario::rotor_locked);
    const MotorParams &m = config.motor;
    const double stall = m.supply_v / m.resistance_ohm;
    const double tau = m.inductance_h / m.resistance_ohm;
    const Case cases[] = {
        {"coast", coast, tau * 0.5, -1.0 + 2.0 * std::exp(-0.5)},
        {"brake", brake, tau, std::exp(-1.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Driven after a long rest, released 2 ms later: the first released
        // grid instant is 12001 us.
        const double t_release = 0.012;
        const InputSampler in =
            switched(0.01, constant(coast), switched(t_release + 0.5e-6, constant(forward), constant(c.release)));
        Plant plant(config);
        std::vector<PhaseChange> changes;
        plant.advance_to(t_release + 1.1e-6, in, changes);
        EXPECT_NEAR(plant.current_a(), stall, 1e-6 * stall);
        EXPECT_EQ(plant.next_phase_change(t_release + 0.1, in), never);

        const double released = t_release + 1e-6;
        const int probe_us = static_cast<int>(std::lround(c.probe_after * 1e6));
        double zero_at = never;
        double lowest = never;
        for (int us = 1; us <= 1000; ++us) {
            plant.advance_to(released + us * 1e-6 + 0.1e-6, in, changes);
            lowest = std::min(lowest, plant.current_a());
            if (us == probe_us) {
                EXPECT_NEAR(plant.current_a(), c.expected * stall, 0.01 * stall);
            }
            if (zero_at == never && plant.current_a() == 0.0) {
                zero_at = us * 1e-6;
            }
        }
        EXPECT_GE(lowest, 0.0);
        if (c.release.in1) {  // braking: the current only approaches zero
            EXPECT_EQ(zero_at, never);
        } else {
            EXPECT_NEAR(zero_at, tau * std::log(2.0), 1.01e-6);
        }
        EXPECT_TRUE(changes.empty());
        EXPECT_EQ(plant.motor_speed_rad_s(), 0.0);
        EXPECT_EQ(plant.output_angle_rad(), 0.0);
    }
}

TEST(Encoder, CountsEveryEdgeInTheGraySequence)
{
    struct Case {
        Scenario scenario;
        BridgeInputs drive;
        int count_sign;
    };
    const Case cases[] = {
        {Scenario::normal, forward, 1},
        {Scenario::normal, reverse, -1},
        {Scenario::phases_swapped, forward, -1},
        {Scenario::phases_swapped, reverse, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(scenario_name(c.scenario) + (c.drive.in1 ? " in1" : " in2"));
        Plant plant(config_for(c.scenario));
        EXPECT_FALSE(plant.phase_a());
        EXPECT_FALSE(plant.phase_b());
        std::vector<PhaseChange> changes;
        const double until = 0.1;
        plant.advance_to(until, constant(c.drive), changes);
        ASSERT_FALSE(changes.empty());

        const std::int64_t count = decode(false, false, changes);
        const double motor_turns = plant.output_angle_rad() * plant.config().motor.gear_ratio / (2 * pi);
        EXPECT_GT(c.count_sign * count, 0);
        EXPECT_NEAR(static_cast<double>(std::llabs(count)), 2048.0 * std::fabs(motor_turns), 1.0);
        EXPECT_EQ(plant.phase_a(), changes.back().a);
        EXPECT_EQ(plant.phase_b(), changes.back().b);
        EXPECT_GT(changes.front().t, 0.0);
        EXPECT_LE(changes.back().t, until);
        EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end(),
                                   [](const PhaseChange &x, const PhaseChange &y) { return x.t < y.t; }));
    }
}

TEST(Encoder, EdgesArePlacedWithinTheirStep)
{
    // At a steady speed the edges are evenly spaced; placing them only at
    // grid instants would make the spacing jitter by a whole microsecond.
    Plant plant(default_plant_config());
    std::vector<PhaseChange> changes;
    plant.advance_to(0.3, constant(forward), changes);
    changes.clear();
    plant.advance_to(0.31, constant(forward), changes);
    ASSERT_GT(changes.size(), 1000u);
    const double mean = (changes.back().t - changes.front().t) / static_cast<double>(changes.size() - 1);
    const double expected = (2 * pi / 2048) / plant.motor_speed_rad_s();
    EXPECT_NEAR(mean, expected, 1e-3 * expected);
    for (std::size_t i = 1; i < changes.size(); ++i) {
        ASSERT_NEAR(changes[i].t - changes[i - 1].t, mean, 0.01e-6) << "change " << i;
    }
}

TEST(Encoder, UnpluggedReadsHighAndNeverChanges)
{
    Plant plant(config_for(Scenario::encoder_unplugged));
    std::vector<PhaseChange> changes;
    EXPECT_TRUE(plant.phase_a());
    EXPECT_TRUE(plant.phase_b());
    EXPECT_EQ(plant.next_phase_change(0.1, constant(forward)), never);
    plant.advance_to(0.2, constant(forward), changes);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(plant.phase_a());
    EXPECT_TRUE(plant.phase_b());
    // The motor itself runs as usual.
    EXPECT_NEAR(plant.output_speed_rad_s(), steady_output_speed(plant.config(), 6.0), 0.01);
}

TEST(LoadStep, SlowsTheShaftByTheTorqueBalance)
{
    PlantConfig config = config_for(Scenario::load_step);
    config.load_step_time_s = 0.3;
    const FirstOrderModel model = first_order_approximation(config.motor);
    Plant plant(config);
    std::vector<PhaseChange> changes;
    const SpeedRecord r = record_speed(plant, constant(forward), 0.3 + 12 * model.time_constant_s, changes);
    const double before = r.mean_over(0.3 - 2 * model.time_constant_s, 0.3);
    const double after = r.mean_over(0.3 + 10 * model.time_constant_s, 0.3 + 12 * model.time_constant_s);
    const double expected_drop =
        steady_output_speed(config, 6.0) - steady_output_speed(config, 6.0, config.load_step_torque_nm);
    EXPECT_GT(expected_drop, 1.0);
    EXPECT_NEAR(before - after, expected_drop, 0.01 * expected_drop);
    // The load acts only from its time on.
    EXPECT_NEAR(before, steady_output_speed(config, 6.0), 0.005 * before);
}

// A drive that exercises every regime: PWM with coasting and braking, a
// reversal through zero speed, low duty, a long coast to rest and idle, a
// restart.
InputSampler busy_drive()
{
    struct Piece {
        double until;
        InputSampler inputs;
    };
    const std::vector<Piece> pieces = {
        {0.10, pwm(300e-6, forward, coast)}, {0.15, pwm(100e-6, reverse, coast)},
        {0.20, pwm(37e-6, forward, coast)},  {0.25, constant(brake)},
        {0.30, pwm(250e-6, forward, brake)}, {1.50, constant(coast)},
        {1.60, pwm(450e-6, reverse, coast)}, {never, constant(coast)},
    };
    return [pieces](double t) {
        for (const Piece &p : pieces) {
            if (t < p.until) {
                return p.inputs(t);
            }
        }
        return coast;
    };
}

struct Outcome {
    std::vector<PhaseChange> changes;
    double speed, current, angle;
    bool a, b;
};

Outcome outcome_of(const Plant &p, std::vector<PhaseChange> changes)
{
    return {std::move(changes), p.motor_speed_rad_s(), p.current_a(), p.output_angle_rad(), p.phase_a(), p.phase_b()};
}

void expect_identical(const Outcome &x, const Outcome &y)
{
    ASSERT_EQ(x.changes.size(), y.changes.size());
    for (std::size_t i = 0; i < x.changes.size(); ++i) {
        const PhaseChange &p = x.changes[i];
        const PhaseChange &q = y.changes[i];
        ASSERT_TRUE(p.t == q.t && p.a == q.a && p.b == q.b) << "change " << i << ": " << p.t << " vs " << q.t;
    }
    EXPECT_EQ(x.speed, y.speed);
    EXPECT_EQ(x.current, y.current);
    EXPECT_EQ(x.angle, y.angle);
    EXPECT_EQ(x.a, y.a);
    EXPECT_EQ(x.b, y.b);
}

// A slice of time as the simulator makes them: mostly short, at register
// accesses, sometimes long, over fast-forwarded waits.
double random_slice(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double kind = unit(rng);
    if (kind < 0.6) {
        return 3e-6 * unit(rng);
    }
    if (kind < 0.97) {
        return 200e-6 * unit(rng);
    }
    return 20e-3 * unit(rng);
}

// The first change after t in a reference run, or never if past horizon.
double next_change_in(const std::vector<PhaseChange> &changes, double t, double horizon)
{
    const auto it =
        std::upper_bound(changes.begin(), changes.end(), t, [](double v, const PhaseChange &c) { return v < c.t; });
    return it != changes.end() && it->t <= horizon ? it->t : never;
}

TEST(Determinism, ResultsDoNotDependOnHowThePlantIsAdvanced)
{
    struct Case {
        Scenario scenario;
        double load_time;
    };
    // With the load, the shaft is back-driven while the bridge coasts, up to
    // where the back-EMF exceeds the supply and the diodes brake it.
    const Case cases[] = {{Scenario::normal, 0.0}, {Scenario::load_step, 0.4}};
    const double until = 1.7;
    const InputSampler in = busy_drive();
    for (const Case &c : cases) {
        SCOPED_TRACE(scenario_name(c.scenario));
        PlantConfig config = config_for(c.scenario);
        config.load_step_time_s = c.load_time;

        Plant whole(config);
        std::vector<PhaseChange> reference;
        whole.advance_to(until, in, reference);
        const Outcome expected = outcome_of(whole, reference);
        ASSERT_GT(reference.size(), 10000u);

        std::mt19937_64 rng(20240611);
        {
            SCOPED_TRACE("random slices");
            Plant sliced(config);
            std::vector<PhaseChange> changes;
            while (sliced.time() < until) {
                const double from = sliced.time();
                const std::size_t had = changes.size();
                sliced.advance_to(std::min(until, from + random_slice(rng)), in, changes);
                for (std::size_t i = had; i < changes.size(); ++i) {
                    ASSERT_TRUE(changes[i].t > from && changes[i].t <= sliced.time())
                        << changes[i].t << " handed out when advancing from " << from << " to " << sliced.time();
                }
            }
            expect_identical(outcome_of(sliced, changes), expected);
        }
        {
            // As the simulator calls it: a call for a time before
            // quiet_until() is left out. A twin called every time hands out
            // nothing there and reports the same state.
            SCOPED_TRACE("calls before quiet_until() left out");
            Plant every(config), skipping(config);
            std::vector<PhaseChange> all, changes;
            double t = 0.0;
            std::size_t left_out = 0;
            while (t < until) {
                t = std::min(until, t + random_slice(rng));
                const std::size_t had = all.size();
                every.advance_to(t, in, all);
                if (t < skipping.quiet_until()) {
                    ++left_out;
                    ASSERT_EQ(all.size(), had) << "a change before quiet_until(), at " << t;
                    ASSERT_EQ(every.motor_speed_rad_s(), skipping.motor_speed_rad_s()) << "at " << t;
                    continue;
                }
                skipping.advance_to(t, in, changes);
            }
            EXPECT_GT(left_out, 100u);
            expect_identical(outcome_of(skipping, changes), expected);
        }
        {
            SCOPED_TRACE("with look-aheads");
            Plant looking(config);
            std::vector<PhaseChange> changes;
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            while (looking.time() < until) {
                const double horizon = std::min(until, looking.time() + 2e-3 * unit(rng));
                const double next = looking.next_phase_change(horizon, in);
                ASSERT_EQ(next, next_change_in(reference, looking.time(), horizon)) << "at " << looking.time();
                // Like the simulator: either run to the change, or stop earlier
                // at a register access.
                const double target = next != never && unit(rng) < 0.5 ? next : looking.time() + random_slice(rng);
                looking.advance_to(std::min(until, target), in, changes);
            }
            expect_identical(outcome_of(looking, changes), expected);
        }
    }
}

// The same drive, answered with how long it holds: up to the last grid
// instant (scanned, at most `reach` ahead) that gives the same inputs.
HeldInputSampler held(InputSampler instant, double reach)
{
    return [instant = std::move(instant), reach](double t) {
        const BridgeInputs in = instant(t);
        const auto first = static_cast<std::int64_t>(std::ceil(t / 1e-6));
        double until = t;
        for (std::int64_t k = first + 1; static_cast<double>(k) * 1e-6 <= t + reach; ++k) {
            const BridgeInputs next = instant(static_cast<double>(k) * 1e-6);
            if (next.in1 != in.in1 || next.in2 != in.in2) {
                break;
            }
            until = static_cast<double>(k) * 1e-6;
        }
        return HeldInputs{in, until};
    };
}

TEST(Determinism, InputsKnownToHoldGiveWhatSamplingEachInstantGives)
{
    // The plant then asks only when the inputs change, and skips rests.
    struct Case {
        const char *name;
        Scenario scenario;
        double load_time;
    };
    // The second load starts while the shaft rests after its long coast:
    // a skipped rest must end there.
    const Case cases[] = {{"normal", Scenario::normal, 0.0},
                          {"load while turning", Scenario::load_step, 0.4},
                          {"load at rest", Scenario::load_step, 1.45}};
    const double until = 1.7;
    const InputSampler in = busy_drive();
    const HeldInputSampler in_held = held(in, 3e-3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlantConfig config = config_for(c.scenario);
        config.load_step_time_s = c.load_time;
        config.load_step_torque_nm = c.scenario == Scenario::load_step ? 0.05 : 0.0;

        Plant reference(config);
        std::vector<PhaseChange> expected;
        reference.advance_to(until, in, expected);
        const Outcome outcome = outcome_of(reference, expected);
        {
            SCOPED_TRACE("in one call");
            Plant whole(config);
            std::vector<PhaseChange> changes;
            whole.advance_to(until, in_held, changes);
            expect_identical(outcome_of(whole, changes), outcome);
        }
        {
            SCOPED_TRACE("sliced, with look-aheads");
            Plant looking(config);
            std::vector<PhaseChange> changes;
            std::mt19937_64 rng(99);
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            while (looking.time() < until) {
                const double horizon = std::min(until, looking.time() + 10e-3 * unit(rng));
                const double next = looking.next_phase_change(horizon, in_held);
                ASSERT_EQ(next, next_change_in(expected, looking.time(), horizon)) << "at " << looking.time();
                const double target = next != never && unit(rng) < 0.5 ? next : looking.time() + random_slice(rng);
                looking.advance_to(std::min(until, target), in_held, changes);
            }
            expect_identical(outcome_of(looking, changes), outcome);
        }
    }
}

TEST(Determinism, LookAheadPastAChangeOfDriveIsNotKept)
{
    // A look-ahead samples future inputs that the firmware may still change:
    // the sampler answers with the drive as programmed so far. The simulator
    // advances the plant to each PWM write before making it, and after that
    // the plant must follow the new drive, whatever it looked at before.
    struct Write {
        double t;
        InputSampler drive;
    };
    const std::vector<Write> writes = {
        {0.0, constant(coast)},  // at rest: a look-ahead sees nothing for a long time
        {0.0503, pwm(300e-6, forward, coast)},
        {0.1207, constant(coast)},
        {0.1209, pwm(400e-6, reverse, coast)},
        {0.1811, constant(coast)},  // coasts to rest by about 1.4 s
        {1.5003, pwm(200e-6, forward, brake)},
    };
    auto programmed = [&writes](double now) {
        std::vector<Write> known;
        for (const Write &w : writes) {
            if (w.t <= now) {
                known.push_back(w);
            }
        }
        return InputSampler([known](double t) {
            for (std::size_t i = known.size(); i-- > 1;) {
                if (t > known[i].t) {
                    return known[i].drive(t);
                }
            }
            return known.front().drive(t);
        });
    };
    const double until = 1.6;

    Plant reference(default_plant_config());
    std::vector<PhaseChange> expected_changes;
    reference.advance_to(until, programmed(until), expected_changes);

    Plant plant(default_plant_config());
    std::vector<PhaseChange> changes;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 1; i <= writes.size(); ++i) {
        const double write = i < writes.size() ? writes[i].t : until;
        while (plant.time() < write - 1e-3) {
            const InputSampler now = programmed(plant.time());
            if (unit(rng) < 0.5) {
                plant.next_phase_change(plant.time() + 5e-3 * unit(rng), now);
            }
            plant.advance_to(std::min(write - 1e-3, plant.time() + random_slice(rng)), now, changes);
        }
        if (i == writes.size()) {
            plant.advance_to(until, programmed(plant.time()), changes);
            break;
        }
        // Look past the write while it is still to come, reach it, then run
        // on without a new look-ahead.
        plant.next_phase_change(write + 5e-3, programmed(plant.time()));
        plant.advance_to(write, programmed(plant.time()), changes);
        const double next_write = i + 1 < writes.size() ? writes[i + 1].t : until;
        plant.advance_to(std::min(write + 10e-3, next_write), programmed(write), changes);
    }
    expect_identical(outcome_of(plant, changes), outcome_of(reference, expected_changes));
}

// The plant worked out the plain way, as a check on its fast paths: every
// grid step that samples is made on its own, by the motor's full step() and
// the encoder's edges of each piece, with the inputs asked at its start.
// None of the plant's runs of uneventful steps, spans of held inputs,
// skipped rests, kept steps or look-aheads. Steps 0 to steps - 1.
Outcome reference_run(const PlantConfig &c, const InputSampler &in, std::int64_t steps)
{
    const MotorModel motor(c.motor, c.scenario == Scenario::rotor_locked, grid_step_s);
    const EncoderWiring wiring = c.scenario == Scenario::encoder_unplugged ? EncoderWiring::unplugged
                                 : c.scenario == Scenario::phases_swapped  ? EncoderWiring::swapped
                                                                           : EncoderWiring::normal;
    const QuadratureEncoder encoder(c.motor.encoder_lines, wiring);
    const bool loaded = c.scenario == Scenario::load_step;
    const double load_nm = loaded ? c.load_step_torque_nm / c.motor.gear_ratio : 0.0;
    const std::int64_t load_from =
        loaded ? first_step_from(c.load_step_time_s) : std::numeric_limits<std::int64_t>::max();

    MotorState m;
    std::int64_t gray = 0;
    std::int32_t quiet = 0;
    StepTrace trace;
    std::vector<PhaseChange> changes;
    for (std::int64_t k = 0; k < steps; ++k) {
        if (!samples_at(quiet, k, load_from)) {
            continue;
        }
        const BridgeInputs inputs = in(grid_time(k));
        const double load = k >= load_from ? load_nm : 0.0;
        if (motor.stays_at_rest(m, inputs, load)) {
            quiet = std::min(quiet + 1, quiet_steps_for_rest);
            continue;
        }
        quiet = 0;
        motor.step(m, inputs, load, trace);
        if (!encoder.connected()) {
            continue;
        }
        const double t0 = grid_time(k);
        double earliest = just_after(t0);
        for (int i = 0; i < trace.count; ++i) {
            const TurnSegment &seg = trace.segments[static_cast<std::size_t>(i)];
            earliest = encoder.add_edges(gray, seg.angle_start_rad, seg.angle_end_rad, t0 + seg.start_s, seg.duration_s,
                                         earliest, grid_time(k + 1), changes);
        }
    }
    const PhaseLevels levels = changes.empty() ? encoder.levels(0) : PhaseLevels{changes.back().a, changes.back().b};
    return {std::move(changes), m.speed_rad_s, m.current_a, m.angle_rad / c.motor.gear_ratio, levels.a, levels.b};
}

TEST(Determinism, FastPathsGiveTheBitsOfThePlainStepByStepPlant)
{
    // Every scenario, and motors whose steps take the other branches: a
    // driver that brakes between pulses, no viscous friction (the open
    // winding decelerates uniformly), no Coulomb friction with a slow
    // winding, a coarse encoder and a higher supply.
    struct Case {
        const char *name;
        Scenario scenario;
        void (*adjust)(PlantConfig &);
    };
    const Case cases[] = {
        {"the lab motor", Scenario::normal, [](PlantConfig &) {}},
        {"phases swapped", Scenario::phases_swapped, [](PlantConfig &) {}},
        {"encoder unplugged", Scenario::encoder_unplugged, [](PlantConfig &) {}},
        {"rotor locked", Scenario::rotor_locked, [](PlantConfig &) {}},
        {"load while turning", Scenario::load_step,
         [](PlantConfig &c) {
             c.load_step_time_s = 0.4;
             c.load_step_torque_nm = 0.05;
         }},
        {"load at rest", Scenario::load_step,
         [](PlantConfig &c) {
             c.load_step_time_s = 1.45;
             c.load_step_torque_nm = 0.05;
         }},
        {"braking driver", Scenario::normal, [](PlantConfig &c) { c.motor.off_time = OffTime::brake; }},
        {"no viscous friction", Scenario::normal, [](PlantConfig &c) { c.motor.viscous_friction_nm_s = 0.0; }},
        {"slow winding, coarse encoder, no stiction", Scenario::normal,
         [](PlantConfig &c) {
             c.motor.inductance_h = 3e-3;
             c.motor.coulomb_friction_nm = 0.0;
             c.motor.encoder_lines = 100;
             c.motor.supply_v = 12.0;
         }},
    };
    constexpr std::int64_t steps = 1'700'000;
    const double until = grid_time(steps);
    const InputSampler in = busy_drive();
    const HeldInputSampler in_held = held(in, 3e-3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlantConfig config = config_for(c.scenario);
        c.adjust(config);
        const Outcome expected = reference_run(config, in, steps);
        if (c.scenario != Scenario::encoder_unplugged && c.scenario != Scenario::rotor_locked) {
            ASSERT_GT(expected.changes.size(), 10000u);
        }
        {
            SCOPED_TRACE("in one call, asking every instant");
            Plant whole(config);
            std::vector<PhaseChange> changes;
            whole.advance_to(until, in, changes);
            expect_identical(outcome_of(whole, changes), expected);
        }
        {
            SCOPED_TRACE("held inputs, sliced, with look-aheads");
            Plant looking(config);
            std::vector<PhaseChange> changes;
            std::mt19937_64 rng(31);
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            while (looking.time() < until) {
                const double horizon = std::min(until, looking.time() + 10e-3 * unit(rng));
                const double next = looking.next_phase_change(horizon, in_held);
                const double target = next != never && unit(rng) < 0.5 ? next : looking.time() + random_slice(rng);
                looking.advance_to(std::min(until, target), in_held, changes);
            }
            expect_identical(outcome_of(looking, changes), expected);
        }
    }
}

// The parameter file.

std::string write_file(const std::string &name, const std::string &text)
{
    std::string path = ::testing::TempDir() + "plant_test_" + name + ".toml";
    std::ofstream(path) << text;
    return path;
}

void expect_same_config(const PlantConfig &x, const PlantConfig &y)
{
    EXPECT_EQ(x.motor.supply_v, y.motor.supply_v);
    EXPECT_EQ(x.motor.off_time, y.motor.off_time);
    EXPECT_EQ(x.motor.resistance_ohm, y.motor.resistance_ohm);
    EXPECT_EQ(x.motor.inductance_h, y.motor.inductance_h);
    EXPECT_EQ(x.motor.torque_constant_nm_a, y.motor.torque_constant_nm_a);
    EXPECT_EQ(x.motor.rotor_inertia_kg_m2, y.motor.rotor_inertia_kg_m2);
    EXPECT_EQ(x.motor.viscous_friction_nm_s, y.motor.viscous_friction_nm_s);
    EXPECT_EQ(x.motor.coulomb_friction_nm, y.motor.coulomb_friction_nm);
    EXPECT_EQ(x.motor.gear_ratio, y.motor.gear_ratio);
    EXPECT_EQ(x.motor.encoder_lines, y.motor.encoder_lines);
    EXPECT_EQ(x.scenario, y.scenario);
    EXPECT_EQ(x.load_step_time_s, y.load_step_time_s);
    EXPECT_EQ(x.load_step_torque_nm, y.load_step_torque_nm);
}

TEST(ParameterFile, ExampleFileHoldsTheDefaults)
{
    expect_same_config(load_plant_config(SPEEDLAB_DEFAULT_MOTOR_TOML), default_plant_config());
}

TEST(ParameterFile, KeysGivenOverrideTheRestKeepDefaults)
{
    const std::string path = write_file("override", "[motor]\nresistance_ohm = 4.5\n"
                                                    "[bridge]\noff_time = \"brake\"\n"
                                                    "[gearbox]\nratio = 100   # an integer is a real here\n"
                                                    "[load_step]\ntime_s = 0.3\n");
    PlantConfig expected = default_plant_config();
    expected.motor.off_time = OffTime::brake;
    expected.motor.resistance_ohm = 4.5;
    expected.motor.gear_ratio = 100.0;
    expected.load_step_time_s = 0.3;
    expect_same_config(load_plant_config(path), expected);
}

TEST(ParameterFile, ErrorsNameTheFileTheKeyAndWhatIsExpected)
{
    struct Case {
        const char *name;
        const char *text;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {"unknown_key",
         "[motor]\nresistance_ohm = 3.0\nresistence_ohm = 3.0\n",
         {":3", "motor.resistence_ohm", "resistance_ohm"}},
        {"unknown_section", "[moter]\nresistance_ohm = 3.0\n", {"[moter]", "[motor]"}},
        {"wrong_type", "[motor]\nresistance_ohm = \"3\"\n", {":2", "motor.resistance_ohm", "number", "string"}},
        {"real_for_integer", "[encoder]\nlines = 512.0\n", {"encoder.lines", "integer"}},
        {"out_of_range", "[motor]\nresistance_ohm = -3.0\n", {"motor.resistance_ohm", "from 0.01 to 1000"}},
        {"not_a_section", "motor = 3\n", {"motor", "table"}},
        {"not_toml", "[motor\n", {"TOML"}},
        {"too_fast", "[motor]\ninductance_h = 1e-7\n", {"inductance_h", "us"}},
        {"off_time_unknown",
         "[bridge]\noff_time = \"float\"\n",
         {":2", "bridge.off_time", "coast", "brake", "\"float\""}},
        {"off_time_not_text", "[bridge]\noff_time = 1\n", {"bridge.off_time", "an integer"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file(c.name, c.text);
        try {
            load_plant_config(path);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(path), std::string::npos) << message;
            for (const std::string &m : c.mentions) {
                EXPECT_NE(message.find(m), std::string::npos) << message << " lacks " << m;
            }
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(ParameterFile, RefusesWhatNoBenchMotorHasAndSaysTheRange)
{
    // Each of these once hung the simulator, exhausted memory or gave
    // "-nan us": the file's keys are bounded by what a bench motor has.
    struct Case {
        const char *name;
        const char *text;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {"a supply of 100 kV", "[supply]\nvoltage_v = 1e5\n", {"supply.voltage_v", "from 0.1 to 48 (V)"}},
        {"a supply of 1 MV", "[supply]\nvoltage_v = 1e6\n", {"supply.voltage_v", "from 0.1 to 48"}},
        {"the largest integer as a supply", "[supply]\nvoltage_v = 9223372036854775807\n", {"supply.voltage_v"}},
        {"a load of 1e308 N m", "[load_step]\ntorque_nm = 1e308\n", {"load_step.torque_nm", "from 0 to 100"}},
        {"a load of 1000 N m", "[load_step]\ntorque_nm = 1000\n", {"load_step.torque_nm"}},
        {"a million encoder lines", "[encoder]\nlines = 1000000\n", {"encoder.lines", "from 1 to 10000"}},
        {"a gearbox that speeds up", "[gearbox]\nratio = 0.001\n", {"gearbox.ratio", "from 1 to 10000"}},
        {"all values huge",
         "[motor]\nresistance_ohm = 1e300\ninductance_h = 1e300\ntorque_constant_nm_a = 1e300\n"
         "rotor_inertia_kg_m2 = 1e300\nviscous_friction_nm_s = 1e300\n",
         {"motor.", "must be from"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_plant_config(c.text, "motor.toml");
            ADD_FAILURE() << "no error";
        } catch (const ConfigError &e) {
            const std::string message = e.what();
            for (const std::string &m : c.mentions) {
                EXPECT_NE(message.find(m), std::string::npos) << message << " lacks " << m;
            }
            EXPECT_EQ(message.find("nan"), std::string::npos) << message;
        }
    }
}

TEST(ParameterFile, AnEmptyFileIsAcceptedAsOneWithCommentsOnly)
{
    for (const char *text : {"", "# nothing changed\n", "\n\n"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        const PlantConfig c = load_plant_config(write_file("nothing", text));
        EXPECT_EQ(c.motor.resistance_ohm, default_plant_config().motor.resistance_ohm);
    }
}

TEST(Runaway, AMotorThatSpinsPastTheBoundsEndsWithARunawayError)
{
    // Within each key's range, yet no bench: a load that overpowers the
    // motor, a nearly lossless motor on the full supply, and an encoder
    // finer than the QEI can count at the motor's speed. The plant stops
    // each promptly, before it makes an unbounded number of edges.
    struct Case {
        const char *name;
        const char *text;
        Scenario scenario;
        BridgeInputs drive;
    };
    const Case cases[] = {
        {"a load that spins the shaft", "[load_step]\ntime_s = 0\ntorque_nm = 100\n", Scenario::load_step, {}},
        {"a nearly lossless motor on 48 V",
         "[supply]\nvoltage_v = 48\n[motor]\ntorque_constant_nm_a = 1e-4\nviscous_friction_nm_s = 0\n"
         "coulomb_friction_nm = 0\n",
         Scenario::normal,
         {true, false}},
        {"an encoder finer than the QEI counts",
         "[supply]\nvoltage_v = 48\n[encoder]\nlines = 10000\n",
         Scenario::normal,
         {true, false}},
        {"the same with the encoder unplugged",
         "[supply]\nvoltage_v = 48\n[motor]\ntorque_constant_nm_a = 1e-4\nviscous_friction_nm_s = 0\n"
         "coulomb_friction_nm = 0\n",
         Scenario::encoder_unplugged,
         {true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlantConfig config = parse_plant_config(c.text, "motor.toml");
        config.scenario = c.scenario;
        Plant plant(config);
        std::vector<PhaseChange> changes;
        try {
            for (double t = 0.01; t <= 60.0; t += 0.01) plant.advance_to(t, constant(c.drive), changes);
            ADD_FAILURE() << "no runaway in 60 s, at " << plant.motor_speed_rad_s() << " rad/s";
        } catch (const RunawayError &e) {
            EXPECT_NE(std::string(e.what()).find("the motor ran away"), std::string::npos) << e.what();
        }
        // Never more edges than the QEI could have counted.
        EXPECT_LE(static_cast<double>(changes.size()), runaway_edges_per_s * plant.time() + 1.0);
    }
}

TEST(Runaway, TheEncoderRefusesAnAngleWithoutBound)
{
    const QuadratureEncoder encoder(512, EncoderWiring::normal);
    std::vector<PhaseChange> out;
    for (double end :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
        std::int64_t state = 0;
        EXPECT_THROW(encoder.add_edges(state, 0.0, end, 0.0, 1e-6, 0.0, 1e-6, out), std::invalid_argument) << end;
    }
    EXPECT_TRUE(out.empty());
}

TEST(Runaway, TheLabMotorOnTheFullSupplyStaysWithinTheBounds)
{
    PlantConfig config = parse_plant_config("[supply]\nvoltage_v = 48\n", "motor.toml");
    Plant plant(config);
    std::vector<PhaseChange> changes;
    EXPECT_NO_THROW(plant.advance_to(0.3, constant({true, false}), changes));
    EXPECT_GT(plant.motor_speed_rad_s(), 0.9 * 168.0 * 48.0);
}

TEST(ParameterFile, MissingFileIsNamed)
{
    const std::string path = ::testing::TempDir() + "plant_test_no_such_file.toml";
    try {
        load_plant_config(path);
        ADD_FAILURE() << "no error";
    } catch (const ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(ParameterFile, PlantRefusesAnIncompleteConfiguration)
{
    // Zero resistance and inductance would make the model divide by zero.
    EXPECT_THROW(Plant{PlantConfig{}}, ConfigError);
}

TEST(Scenarios, NamesRoundTrip)
{
    const Scenario all[] = {Scenario::normal, Scenario::encoder_unplugged, Scenario::phases_swapped,
                            Scenario::rotor_locked, Scenario::load_step};
    for (Scenario s : all) {
        EXPECT_EQ(parse_scenario(scenario_name(s)), s);
    }
    EXPECT_EQ(parse_scenario("rotor-locked"), Scenario::rotor_locked);
    try {
        parse_scenario("rotor_locked");
        ADD_FAILURE() << "no error";
    } catch (const ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find("rotor_locked"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("rotor-locked"), std::string::npos);
    }
}

}  // namespace
}  // namespace speedlab::plant

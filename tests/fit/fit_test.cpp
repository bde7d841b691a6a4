// The fit against motors it does not know: captures made on the simulated
// board with other motor files, and on a bench of other physics, fitted
// with the normal model from the default motor on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "fit/fit_score.h"
#include "fit/motor_file.h"
#include "fit/motor_fit.h"
#include "fit_support.h"
#include "plant/config.h"
#include "two_mass_bench.h"

namespace speedlab::fit {
namespace {

using testing::capture_on_board;

// A small budget: the first estimate from the replayed drives is close
// already, and the suite runs on small machines.
FitSettings test_settings()
{
    FitSettings s;
    s.jobs = 2;
    s.native_evaluations = 80;
    s.local_searches = 4;
    s.board_runs = 44;  // 8 for each search
    return s;
}

struct MotorCase {
    const char *name;
    void (*change)(plant::MotorParams &);
    // The fit a motor can reach once the loop's dither (an edge now and
    // then) no longer matches sample for sample, which takes parameters
    // exact to better than 1e-5: it falls with the share of the log that
    // the step's rise takes, so a faster motor gets less. With parameters
    // within 0.5 %, these motors reach 94.9 to 95.3 %, and 100 % where the
    // fit lands inside every encoder state; the bounds leave room for the
    // dither to fall otherwise after a change of the board's timing.
    double least_fit_percent;
};

const MotorCase motor_cases[] = {
    {"slower: twice the inertia", [](plant::MotorParams &m) { m.rotor_inertia_kg_m2 *= 2.0; }, 95.0},
    {"more friction",
     [](plant::MotorParams &m) {
         m.viscous_friction_nm_s *= 1.5;
         m.coulomb_friction_nm *= 3.0;
     },
     95.0},
    {"braking driver, more inertia",
     [](plant::MotorParams &m) {
         m.off_time = plant::OffTime::brake;
         m.rotor_inertia_kg_m2 *= 1.4;
     },
     95.0},
    {"faster: more speed per volt",
     [](plant::MotorParams &m) {
         m.viscous_friction_nm_s *= 0.6;
         m.rotor_inertia_kg_m2 *= 0.8;
     },
     94.5},
    {"faster: shorter time constant",
     [](plant::MotorParams &m) {
         m.viscous_friction_nm_s *= 0.75;
         m.rotor_inertia_kg_m2 *= 0.7;
     },
     95.0},
};

class RecoversMotor : public ::testing::TestWithParam<MotorCase> {};

TEST_P(RecoversMotor, ItDoesNotKnow)
{
    const MotorCase &c = GetParam();
    plant::PlantConfig truth = plant::default_plant_config();
    c.change(truth.motor);
    const RunLog log = capture_on_board(truth);
    const FitResult r = fit_motor(log, testing::image(), test_settings());

    const plant::FirstOrderModel want = plant::first_order_approximation(truth.motor);
    const plant::FirstOrderModel got = plant::first_order_approximation(r.motor.motor);
    EXPECT_GE(r.fit_percent, c.least_fit_percent);
    EXPECT_GT(r.fit_percent, r.default_fit_percent);
    EXPECT_NEAR(got.gain_rad_s_per_v / want.gain_rad_s_per_v, 1.0, 0.10);
    EXPECT_NEAR(got.time_constant_s / want.time_constant_s, 1.0, 0.10);
    EXPECT_EQ(r.motor.motor.off_time, truth.motor.off_time);
    std::printf("%s: fit %.1f %% (default motor %.1f %%), gain %+.1f %%, time constant %+.1f %%, %d runs\n", c.name,
                r.fit_percent, r.default_fit_percent, 100.0 * (got.gain_rad_s_per_v / want.gain_rad_s_per_v - 1.0),
                100.0 * (got.time_constant_s / want.time_constant_s - 1.0), r.evaluations);
    // What it reports is what the board does with the motor it gives.
    EXPECT_EQ(r.fit_percent, fit_percent(log.speed, simulate_log(testing::image(), r.motor, log.speed.size())));
}

std::string case_name(const char *name)
{
    std::string out;
    for (const char *p = name; *p != '\0'; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

void PrintTo(const MotorCase &c, std::ostream *out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Fit, RecoversMotor, ::testing::ValuesIn(motor_cases),
                         [](const ::testing::TestParamInfo<MotorCase> &param) { return case_name(param.param.name); });

TEST(Fit, GivesTheSameMotorOnAnyNumberOfThreads)
{
    plant::PlantConfig truth = plant::default_plant_config();
    truth.motor.rotor_inertia_kg_m2 *= 1.5;
    const RunLog log = capture_on_board(truth);
    FitSettings s = test_settings();
    // Enough of each stage to make them all run, not to fit well.
    s.native_evaluations = 24;
    s.board_runs = 28;  // 4 for each search
    s.jobs = 1;
    const FitResult one = fit_motor(log, testing::image(), s);
    s.jobs = 3;
    const FitResult three = fit_motor(log, testing::image(), s);
    EXPECT_EQ(one.threads, 1u);
    EXPECT_EQ(three.threads, 3u);
    EXPECT_EQ(one.motor.motor.rotor_inertia_kg_m2, three.motor.motor.rotor_inertia_kg_m2);
    EXPECT_EQ(one.motor.motor.viscous_friction_nm_s, three.motor.motor.viscous_friction_nm_s);
    EXPECT_EQ(one.motor.motor.coulomb_friction_nm, three.motor.motor.coulomb_friction_nm);
    EXPECT_EQ(one.fit_percent, three.fit_percent);
    EXPECT_EQ(one.evaluations, three.evaluations);
}

// --evaluations N: at most N runs of the simulated board, however few.
TEST(Fit, MakesNoMoreRunsOfTheBoardThanItsBudget)
{
    plant::PlantConfig truth = plant::default_plant_config();
    truth.motor.rotor_inertia_kg_m2 *= 1.5;
    const RunLog log = capture_on_board(truth);
    for (const int budget : {4, 13, 30}) {
        SCOPED_TRACE(budget);
        FitSettings s = test_settings();
        s.native_evaluations = 24;
        s.board_runs = budget;
        int reported = 0;  // runs the searches made, told one by one
        int most = 0;
        s.progress = [&](int done, int told_budget, double) {
            ++reported;
            most = std::max(most, done);
            EXPECT_EQ(told_budget, budget);
        };
        const FitResult r = fit_motor(log, testing::image(), s);
        EXPECT_LE(r.evaluations, budget);
        EXPECT_LE(most, budget);
        // Beside those: the run that times the loop, and the default motor's.
        EXPECT_EQ(r.evaluations, reported + 2);
        EXPECT_EQ(r.fitted_log.size(), log.speed.size());
        EXPECT_EQ(r.default_log.size(), log.speed.size());
    }
}

struct BenchCase {
    const char *name;
    testing::TwoMassParams params;
};

std::vector<BenchCase> bench_cases()
{
    std::vector<BenchCase> cases;
    testing::TwoMassParams soft;
    soft.shaft_stiffness_nm_rad = 0.012;  // resonance near 90 Hz, lightly damped
    soft.shaft_damping_nm_s = 3e-6;
    soft.breakaway_friction_nm = 2.0e-4;
    cases.push_back({"two masses on a soft shaft, Stribeck friction, slow winding, coasting driver", soft});
    testing::TwoMassParams braking;
    braking.brake_between_pulses = true;
    braking.load_inertia_kg_m2 = 1.6e-7;
    braking.inductance_h = 2.4e-3;  // L/R = 0.8 ms, beyond the PWM period
    cases.push_back({"two masses, Stribeck friction, very slow winding, braking driver", braking});
    testing::TwoMassParams dead = soft;
    dead.dead_time_s = 20e-6;
    cases.push_back({"two masses on a soft shaft, a driver that swallows 20 us of every pulse", dead});
    return cases;
}

class ReproducesBench : public ::testing::TestWithParam<BenchCase> {};

TEST_P(ReproducesBench, OfOtherPhysics)
{
    const BenchCase &c = GetParam();
    const testing::TwoMassParams p = c.params;
    const RunLog log = capture_on_board(plant::default_plant_config(), [p](const plant::PlantConfig &) {
        return std::make_unique<testing::TwoMassBench>(p);
    });
    const FitResult r = fit_motor(log, testing::image(), test_settings());
    EXPECT_GE(r.fit_percent, 85.0);
    // The figure holds up when recomputed here from the motor file it
    // writes, read back as speedlab-sim --motor reads it.
    const std::string path = ::testing::TempDir() + "fit_test_" + case_name(c.name) + ".toml";
    std::ofstream(path) << motor_file_text(r.motor, {"fitted"});
    const std::vector<double> simulated =
        simulate_log(testing::image(), plant::load_plant_config(path), log.speed.size());
    double mean = 0.0;
    for (const auto &v : log.speed) mean += *v;
    mean /= static_cast<double>(log.speed.size());
    double error = 0.0, spread = 0.0;
    for (std::size_t k = 0; k < simulated.size(); ++k) {
        error += (*log.speed[k] - simulated[k]) * (*log.speed[k] - simulated[k]);
        spread += (*log.speed[k] - mean) * (*log.speed[k] - mean);
    }
    EXPECT_NEAR(100.0 * (1.0 - std::sqrt(error / spread)), r.fit_percent, 1e-9);
    std::printf("%s: fit %.1f %% (default motor %.1f %%, first estimate %.1f %%)\n", c.name, r.fit_percent,
                r.default_fit_percent, r.first_estimate_fit_percent);
    EXPECT_GT(r.fit_percent, r.default_fit_percent);
}

void PrintTo(const BenchCase &c, std::ostream *out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Fit, ReproducesBench, ::testing::ValuesIn(bench_cases()),
                         [](const ::testing::TestParamInfo<BenchCase> &param) { return case_name(param.param.name); });

}  // namespace
}  // namespace speedlab::fit

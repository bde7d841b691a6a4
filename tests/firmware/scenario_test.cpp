// The experiment's closed loop in each fault the simulated bench can stage,
// from reset to the end of the 3 s run, on the real image: what the loop
// does when the motor, its encoder or its load is not what it expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_harness.h"

namespace speedlab::fwtest {
namespace {

using plant::Scenario;

// PWM1 counts 500 microseconds a period (MR0 = 499): a drive at either rail
// keeps its output on for the whole period, match value 499.
constexpr uint32_t kRailMatch = 499;
// The run timer's flag rises 2999 ms after it is armed, about 2 ms after
// reset; windows closed before this are all within the run.
constexpr double kRunEnd_s = 2.999;
// The band the README's settling time uses: 2 % of the step.
const double kBand_rad_s = 0.02 * std::fabs(experiment::reference_rad_s);

struct FaultRun {
    std::unique_ptr<Board> board;
    RunResult result;

    // The windows that closed from `from_s` to `to_s`, virtual time.
    std::vector<WindowRecord> windows(double from_s, double to_s) const
    {
        std::vector<WindowRecord> out;
        for (const WindowRecord &w : board->windows()) {
            if (w.seconds >= from_s && w.seconds < to_s) out.push_back(w);
        }
        return out;
    }
};

FaultRun run_scenario(Scenario scenario)
{
    BoardOptions options;
    options.plant.scenario = scenario;
    FaultRun run;
    run.board = std::make_unique<Board>(firmware_image(), options);
    // Without a host the firmware ends up waiting for the first request.
    run.result = run.board->run();
    return run;
}

std::string describe(const WindowRecord &w)
{
    std::ostringstream out;
    out << "window at " << w.seconds << " s: " << w.edges << " edges, dir " << w.dir << ", shaft " << w.true_speed_rad_s
        << " rad/s, MR1 " << w.mr1 << ", MR2 " << w.mr2;
    return out.str();
}

// The drive in force at the reference's (negative) rail: the second output
// on for the whole period, the first off.
bool at_negative_rail(const WindowRecord &w) { return w.mr2 == kRailMatch && w.mr1 == 0; }

// From `from_s` to the end of the run every window has the drive at the rail.
void expect_at_rail_to_the_end(const FaultRun &run, double from_s)
{
    const std::vector<WindowRecord> late = run.windows(from_s, kRunEnd_s);
    ASSERT_GT(late.size(), 1000u);
    for (const WindowRecord &w : late) {
        if (!at_negative_rail(w)) {
            ADD_FAILURE() << "the drive is off the rail: " << describe(w);
            return;
        }
    }
}

// No edge reaches the QEI during the run, so the loop sees a motor at rest
// and logs 0 rad/s throughout; the error stays at the reference, and the
// integral, growing by Ki Ts |reference| a cycle, winds the drive to the rail
// in under 0.1 s, where it stays. The loop's integral ends where N cycles of
// a constant error put it.
void expect_no_edges_and_the_integral_at_the_rail(const FaultRun &run)
{
    for (const WindowRecord &w : run.windows(0.0, kRunEnd_s)) {
        if (w.edges != 0) {
            ADD_FAILURE() << "an edge reached the QEI: " << describe(w);
            break;
        }
    }
    const std::vector<float> logged = read_float_array(*run.board, "main::buffer");
    ASSERT_EQ(logged.size(), experiment::capture_length);
    EXPECT_TRUE(std::all_of(logged.begin(), logged.end(), [](float v) { return v == 0.0f; }));

    // The drive grows until it reaches the rail: from one cycle to the next
    // the derivative's answer to the first error flips its sign, so it is
    // the drive two cycles back that it always exceeds.
    const std::vector<WindowRecord> winding = run.windows(0.0, 0.1);
    for (size_t k = 2; k < winding.size(); ++k) {
        const WindowRecord &w = winding[k];
        EXPECT_EQ(w.mr1, 0u) << describe(w);
        if (w.mr2 < kRailMatch && w.mr2 <= winding[k - 2].mr2) {
            ADD_FAILURE() << "the drive does not grow: " << describe(w) << ", two windows before MR2 "
                          << winding[k - 2].mr2;
            break;
        }
    }
    expect_at_rail_to_the_end(run, 0.1);

    // n = Ki Ts / 2 (e + e') summed over the cycles, e = e' = reference but
    // for the first: Ki Ts reference (N - 1/2), N cycles.
    const double n = read_double(*run.board, "accion_integral::buffer_u");
    const double e = read_double(*run.board, "accion_integral::buffer_e");
    EXPECT_EQ(e, experiment::reference_rad_s);
    const double cycles = n / (experiment::ki * experiment::sample_time_s * experiment::reference_rad_s) + 0.5;
    EXPECT_NEAR(cycles, std::round(cycles), 1e-6) << "the integral " << n << " is not a whole number of cycles";
    // One cycle per window of LOAD + 1 clocks at 60 MHz, from arming to the
    // run timer's flag one millisecond short of the run length.
    const double window_s = static_cast<double>(kWindowTicks) / 60e6;
    EXPECT_NEAR(cycles, (experiment::run_length_ms - 1) * 1e-3 / window_s, 1.5);
}

struct FaultCase {
    const char *name;
    Scenario scenario;
    std::function<void(const FaultRun &)> check;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

const FaultCase fault_cases[] = {
    {"phases_swapped", Scenario::phases_swapped,
     [](const FaultRun &run) {
         // The loop sees the wrong sign: as the shaft turns the reference's
         // way, the speed it measures runs the other way, away from the
         // reference, and it drives harder, to the rail, where it stays.
         const std::vector<float> logged = read_float_array(*run.board, "main::buffer");
         ASSERT_EQ(logged.size(), experiment::capture_length);
         for (size_t k = 0; k + 1 < logged.size(); ++k) {
             if (logged[k] < 0.0f || logged[k + 1] < logged[k] - 1.5 * experiment::speed_step_rad_s) {
                 ADD_FAILURE() << "logged speed " << k << " is " << logged[k] << ", then " << logged[k + 1]
                               << ": it does not run away from the reference";
                 break;
             }
         }
         EXPECT_GT(logged.back(), 2.0 * std::fabs(experiment::reference_rad_s));
         expect_at_rail_to_the_end(run, 0.05);
         // Flat out: the shaft turns the reference's way at well beyond it.
         for (const WindowRecord &w : run.windows(0.5, kRunEnd_s)) {
             if (!(w.true_speed_rad_s < 2.0 * experiment::reference_rad_s)) {
                 ADD_FAILURE() << "the shaft is not flat out: " << describe(w);
                 break;
             }
         }
     }},
    {"load_step", Scenario::load_step,
     [](const FaultRun &run) {
         // Settled before the step; the load then pulls the shaft along,
         // faster than the reference; the loop holds it back to within the
         // band for the rest of the run, with less drive than before.
         const double step_s = plant::default_plant_config().load_step_time_s;
         const double reference = experiment::reference_rad_s;
         const std::vector<WindowRecord> before = run.windows(step_s - 0.02, step_s);
         ASSERT_FALSE(before.empty());
         for (const WindowRecord &w : before) {
             EXPECT_NEAR(w.true_speed_rad_s, reference, kBand_rad_s) << "before the step: " << describe(w);
         }
         const std::vector<WindowRecord> after = run.windows(step_s, step_s + 0.2);
         const auto fastest = std::min_element(after.begin(), after.end(), [](const auto &a, const auto &b) {
             return a.true_speed_rad_s < b.true_speed_rad_s;
         });
         ASSERT_NE(fastest, after.end());
         EXPECT_LT(fastest->true_speed_rad_s, reference - 10.0 * kBand_rad_s)
             << "the load did not pull: " << describe(*fastest);
         double drive_before = 0.0, drive_after = 0.0;
         for (const WindowRecord &w : before) drive_before += w.mr2;
         const std::vector<WindowRecord> held = run.windows(step_s + 0.2, kRunEnd_s);
         ASSERT_GT(held.size(), 1000u);
         for (const WindowRecord &w : held) {
             drive_after += w.mr2;
             if (std::fabs(w.true_speed_rad_s - reference) > kBand_rad_s || w.mr1 != 0 || w.mr2 >= kRailMatch) {
                 ADD_FAILURE() << "not held within " << kBand_rad_s << " rad/s of the reference: " << describe(w);
                 break;
             }
         }
         EXPECT_LT(drive_after / static_cast<double>(held.size()), drive_before / static_cast<double>(before.size()));
     }},
    {"rotor_locked", Scenario::rotor_locked,
     [](const FaultRun &run) {
         expect_no_edges_and_the_integral_at_the_rail(run);
         for (const WindowRecord &w : run.windows(0.0, kRunEnd_s)) {
             if (w.true_speed_rad_s != 0.0) {
                 ADD_FAILURE() << "the locked shaft turned: " << describe(w);
                 break;
             }
         }
     }},
    {"encoder_unplugged", Scenario::encoder_unplugged,
     [](const FaultRun &run) {
         expect_no_edges_and_the_integral_at_the_rail(run);
         // Unseen, the shaft runs flat out the reference's way.
         for (const WindowRecord &w : run.windows(0.5, kRunEnd_s)) {
             if (!(w.true_speed_rad_s < 2.0 * experiment::reference_rad_s)) {
                 ADD_FAILURE() << "the shaft is not flat out: " << describe(w);
                 break;
             }
         }
     }},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, TheClosedLoopDoesWhatTheScenarioMakesOfIt)
{
    const FaultRun run = run_scenario(GetParam().scenario);
    ASSERT_EQ(run.result.reason, StopReason::waiting_forever) << run.result.message;
    ASSERT_TRUE(run.result.warnings.empty()) << run.result.warnings.front();
    GetParam().check(run);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Fault, ::testing::ValuesIn(fault_cases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace speedlab::fwtest

// The lever of the first estimate: a capture's lines are exact edge counts,
// and the control law replayed natively from them gives the very drives the
// board wrote (the window trace's match values), cycle by cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "batch/batch_runner.h"
#include "fit/firmware_loop.h"
#include "fit/motor_fit.h"
#include "fit_support.h"

namespace speedlab::fit {
namespace {

using testing::capture_on_board;

struct ReplayCase {
    const char *name;
    plant::PlantConfig motor;
};

std::vector<ReplayCase> replay_cases()
{
    std::vector<ReplayCase> cases = {{"default", plant::default_plant_config()}};
    plant::PlantConfig slow = plant::default_plant_config();
    slow.motor.rotor_inertia_kg_m2 *= 2.5;
    cases.push_back({"slow", slow});
    plant::PlantConfig braking = plant::default_plant_config();
    braking.motor.off_time = plant::OffTime::brake;
    cases.push_back({"braking driver", braking});
    plant::PlantConfig loaded = plant::default_plant_config();
    loaded.scenario = plant::Scenario::load_step;
    loaded.load_step_time_s = 0.1;
    cases.push_back({"load step", loaded});
    return cases;
}

// One capture per case, shared by the tests here.
const RunLog &capture_of(const ReplayCase &c)
{
    static std::map<std::string, RunLog> captures;
    auto it = captures.find(c.name);
    if (it == captures.end()) it = captures.emplace(c.name, capture_on_board(c.motor)).first;
    return it->second;
}

TEST(Replay, DrivesReplayedFromACaptureAreTheBoardsOwn)
{
    for (const ReplayCase &c : replay_cases()) {
        SCOPED_TRACE(c.name);
        const RunLog &log = capture_of(c);
        std::vector<EdgeCount> counts;
        for (const auto &v : log.speed) {
            ASSERT_TRUE(v.has_value());
            const std::optional<EdgeCount> count = edge_count_of(*v);
            ASSERT_TRUE(count.has_value()) << *v;
            EXPECT_TRUE(count->exact) << *v;
            counts.push_back(*count);
        }
        const std::vector<ReplayedCycle> cycles = replay_cycles(counts, log.gains, log.reference_rad_s);

        // The same motor's run, its windows traced. The QEI may close a
        // window or two during set-up, before the loop reads its first one
        // (how many depends on how long the set-up code takes): sample k is
        // window first + k, and its drive is in force when the next one ends.
        BatchJob job;
        job.plant = c.motor;
        job.stop_seconds = 0.32;
        const BatchResult run = run_job(testing::image(), job);
        ASSERT_EQ(run.error, "");
        ASSERT_GT(run.windows.size(), cycles.size() + 4);
        std::size_t first = 0;
        const auto sample_windows_match = [&](std::size_t from) {
            for (std::size_t k = 0; k < counts.size(); ++k) {
                if (run.windows[from + k].edges != counts[k].edges) return false;
            }
            return true;
        };
        while (first < 3 && !sample_windows_match(first)) ++first;
        ASSERT_TRUE(sample_windows_match(first)) << "no run of windows carries the logged edge counts";
        int differing = 0;
        for (std::size_t k = 0; k < cycles.size(); ++k) {
            const WindowRecord &w = run.windows[first + k + 1];
            if (cycles[k].drive != Drive{w.mr1, w.mr2} && differing++ < 5) {
                ADD_FAILURE() << "cycle " << k << ": replayed MR1 " << cycles[k].drive.mr1 << " MR2 "
                              << cycles[k].drive.mr2 << ", the board's " << w.mr1 << " " << w.mr2;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(Replay, TheOpenLoopReplayStaysInTheCapturesEncoderStates)
{
    // Driven by the replayed drives, the motor that made the capture turns
    // as the board's did: at every window's end its angle lies in the
    // encoder state the capture's counts put it in, half an edge either
    // side of the count, read as the QEI counts it: the few PCLK cycles its
    // input filter takes before each window's end. Read at the window's end
    // itself, an edge in those cycles would put it outside by a few
    // thousandths of an edge; read at the plant's last microsecond instant,
    // by up to a tenth.
    constexpr double rounding_slack_edges = 1e-9;
    for (const ReplayCase &c : replay_cases()) {
        SCOPED_TRACE(c.name);
        const RunLog &log = capture_of(c);
        const std::vector<double> angle = replayed_angle_edges(log, testing::image(), c.motor);
        ASSERT_EQ(angle.size(), log.speed.size());
        double turned = 0.0, worst = 0.0;
        std::size_t worst_at = 0;
        for (std::size_t k = 0; k < angle.size(); ++k) {
            const EdgeCount count = edge_count_of(*log.speed[k]).value();
            turned += count.reverse ? -static_cast<double>(count.edges) : count.edges;
            if (std::fabs(angle[k] - turned) > worst) {
                worst = std::fabs(angle[k] - turned);
                worst_at = k;
            }
        }
        EXPECT_LE(worst, 0.5 + rounding_slack_edges) << "window " << worst_at;
    }
}

}  // namespace
}  // namespace speedlab::fit

namespace speedlab::fit {
namespace {

TEST(Replay, TheShortRunsLogIsTheUploadedOne)
{
    // Each evaluation of the fit reads the log from the board's memory once
    // the samples are in, instead of running on through the 3 s and the
    // upload: it must be the log the upload sends.
    for (const ReplayCase &c : replay_cases()) {
        SCOPED_TRACE(c.name);
        const RunLog &log = capture_of(c);
        const std::vector<double> simulated = simulate_log(testing::image(), c.motor, log.speed.size());
        ASSERT_EQ(simulated.size(), log.speed.size());
        for (std::size_t k = 0; k < simulated.size(); ++k) {
            ASSERT_EQ(simulated[k], *log.speed[k]) << "sample " << k;
        }
    }
}

}  // namespace
}  // namespace speedlab::fit

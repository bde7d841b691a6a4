// Many runs in one process: a run's result is the same on the calling
// thread and in the pool, whatever runs beside it, and a short run is the
// beginning of a long one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/batch_runner.h"
#include "common/elf_image.h"

namespace speedlab {
namespace {

// The image is loaded on the first call and then shared by the tests; being static, it outlives
// each runner that is handed the reference.
const ElfImage &image()
{
    static const ElfImage loaded = ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

// Compares only the first count windows, so a short run can be held against a longer one. A failed
// ASSERT here leaves this function, not the calling test.
void expect_same_windows(const std::vector<WindowRecord> &x, const std::vector<WindowRecord> &y, size_t count)
{
    ASSERT_GE(x.size(), count);
    ASSERT_GE(y.size(), count);
    for (size_t k = 0; k < count; ++k) {
        SCOPED_TRACE("window " + std::to_string(k));
        EXPECT_EQ(x[k].cycle, y[k].cycle);
        EXPECT_EQ(x[k].edges, y[k].edges);
        EXPECT_EQ(x[k].dir, y[k].dir);
        EXPECT_EQ(x[k].mr1, y[k].mr1);
        EXPECT_EQ(x[k].mr2, y[k].mr2);
        // Exact equality of doubles, without a tolerance: a repeated run must compute the very
        // same speeds.
        EXPECT_EQ(x[k].true_speed_rad_s, y[k].true_speed_rad_s);
        // Stops at the first window that differs, to avoid a flood of follow-on failures.
        // HasFailure covers the whole test, so after an earlier failure only window 0 is compared.
        if (::testing::Test::HasFailure()) return;
    }
}

BatchJob job_for(plant::Scenario scenario, double inertia_factor, double stop_seconds)
{
    BatchJob job;
    job.plant.scenario = scenario;
    // Scales the configuration's default inertia, so a factor of 1.0 leaves the motor unchanged.
    job.plant.motor.rotor_inertia_kg_m2 *= inertia_factor;
    job.stop_seconds = stop_seconds;
    // The tests fetch this entry with statics.at, which throws if the result lacks it.
    job.statics = {"main::buffer"};
    return job;
}

TEST(BatchRunner, RunsGiveTheSameResultsOnAnyThreadAndBesideOthers)
{
    const std::vector<BatchJob> jobs = {
        job_for(plant::Scenario::normal, 1.0, 0.08),
        job_for(plant::Scenario::normal, 2.0, 0.08),
        job_for(plant::Scenario::load_step, 0.5, 0.08),
        job_for(plant::Scenario::phases_swapped, 1.0, 0.08),
        job_for(plant::Scenario::encoder_unplugged, 1.0, 0.08),
    };
    // One run of each job on the calling thread, as the reference for the pooled runs.
    std::vector<BatchResult> alone;
    alone.reserve(jobs.size());
    for (const BatchJob &j : jobs) alone.push_back(run_job(image(), j));

    // Each job twice, interleaved, on three threads.
    BatchRunner runner(image(), 3);
    EXPECT_EQ(runner.threads(), 3u);
    std::vector<BatchJob> doubled;
    // Appends the whole list twice, so pooled[i] belongs to alone[i % 5]: pooled[7] is the second
    // run of job 2. This relies on run_all returning results in the order of its jobs.
    for (int pass = 0; pass < 2; ++pass) doubled.insert(doubled.end(), jobs.begin(), jobs.end());
    const std::vector<BatchResult> pooled = runner.run_all(doubled);
    ASSERT_EQ(pooled.size(), 2 * jobs.size());
    for (size_t i = 0; i < pooled.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        const BatchResult &a = alone[i % jobs.size()];
        const BatchResult &b = pooled[i];
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(b.error, "");
        EXPECT_EQ(b.run.reason, StopReason::time_limit) << b.run.message;
        EXPECT_EQ(a.run.cycles, b.run.cycles);
        EXPECT_EQ(a.statics.at("main::buffer"), b.statics.at("main::buffer"));
        expect_same_windows(a.windows, b.windows, a.windows.size());
        // The comparison above accepts extra windows in b; this rules them out.
        EXPECT_EQ(a.windows.size(), b.windows.size());
    }
    // The motors differ, and so do their runs.
    EXPECT_NE(alone[0].statics.at("main::buffer"), alone[1].statics.at("main::buffer"));
}

TEST(BatchRunner, AShortRunIsTheBeginningOfALongerOne)
{
    BatchRunner runner(image(), 2);
    std::vector<BatchResult> r =
        runner.run_all({job_for(plant::Scenario::normal, 1.0, 0.03), job_for(plant::Scenario::normal, 1.0, 0.06)});
    ASSERT_EQ(r[0].error, "");
    ASSERT_EQ(r[1].error, "");
    EXPECT_NEAR(r[0].run.seconds, 0.03, 1e-5);
    // The longer run must really have more windows, or the comparison below would not show that
    // one is the beginning of the other.
    EXPECT_LT(r[0].windows.size(), r[1].windows.size());
    expect_same_windows(r[0].windows, r[1].windows, r[0].windows.size());
}

TEST(BatchRunner, ABenchOfItsOwnTakesThePlantsPlace)
{
    // The same motor as a configuration and as a bench handed in.
    BatchJob slow = job_for(plant::Scenario::normal, 3.0, 0.04);
    // Its own plant keeps the inertia factor at 1.0, so the results can match those of slow only
    // if the bench from make_bench is used instead. The lambda ignores the configuration it is
    // passed and holds its own copy of the slow one.
    BatchJob as_bench = job_for(plant::Scenario::normal, 1.0, 0.04);
    const plant::PlantConfig slow_plant = slow.plant;
    as_bench.make_bench = [slow_plant](const plant::PlantConfig &) {
        return std::make_unique<plant::PlantBench>(slow_plant);
    };
    const BatchResult a = run_job(image(), slow);
    const BatchResult b = run_job(image(), as_bench);
    expect_same_windows(a.windows, b.windows, a.windows.size());
    EXPECT_EQ(a.statics.at("main::buffer"), b.statics.at("main::buffer"));
}

TEST(BatchRunner, WhatCannotRunIsReportedInTheResult)
{
    // One job fails on its plant, the other on the name of a static. Each error must name its own
    // culprit, and run_all must still return both results rather than throw.
    BatchJob bad_motor = job_for(plant::Scenario::normal, 1.0, 0.01);
    bad_motor.plant.motor.resistance_ohm = -1.0;
    BatchJob bad_static = job_for(plant::Scenario::normal, 1.0, 0.01);
    bad_static.statics = {"main::no_such_buffer"};
    BatchRunner runner(image(), 2);
    const std::vector<BatchResult> r = runner.run_all({bad_motor, bad_static});
    EXPECT_NE(r[0].error.find("resistance_ohm"), std::string::npos) << r[0].error;
    EXPECT_NE(r[1].error.find("main::no_such_buffer"), std::string::npos) << r[1].error;
}

// Jobs that say which thread ran them: a bench is made on the thread that
// runs its job.
std::vector<BatchJob> jobs_noting_threads(std::size_t count, std::mutex &mutex, std::set<std::thread::id> &ran_on)
{
    std::vector<BatchJob> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        BatchJob job = job_for(plant::Scenario::normal, 1.0 + 0.5 * static_cast<double>(i), 0.01);
        job.make_bench = [&mutex, &ran_on](const plant::PlantConfig &c) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ran_on.insert(std::this_thread::get_id());
            }
            return std::make_unique<plant::PlantBench>(c);
        };
        jobs.push_back(job);
    }
    return jobs;
}

class ThreadsGiven : public ::testing::TestWithParam<unsigned> {};

// A system that starts only so many threads (a limit on processes, no room
// for their stacks): the pool is those, or the caller's thread if it gave
// none, and every job still runs as it would alone. A thread the system
// refused once ended the process with std::terminate.
TEST_P(ThreadsGiven, AreThePoolAndEveryJobRuns)
{
    const unsigned given = GetParam();
    unsigned started = 0;
    const ThreadStarter start = [&started, given](std::function<void()> body) {
        if (started == given) throw std::system_error(EAGAIN, std::generic_category(), "no thread to be had");
        ++started;
        return std::thread(std::move(body));
    };
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    const std::vector<BatchJob> jobs = jobs_noting_threads(4, mutex, ran_on);
    std::vector<BatchResult> alone;
    alone.reserve(jobs.size());
    for (const BatchJob &j : jobs) alone.push_back(run_job(image(), j));
    ran_on.clear();

    std::vector<BatchResult> pooled;
    {
        BatchRunner runner(image(), 8, start);
        EXPECT_EQ(runner.threads_asked(), 8u);
        EXPECT_EQ(runner.threads(), std::max(given, 1u));
        pooled = runner.run_all(jobs);
    }
    ASSERT_EQ(pooled.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        EXPECT_EQ(pooled[i].error, "");
        EXPECT_EQ(pooled[i].statics.at("main::buffer"), alone[i].statics.at("main::buffer"));
    }
    EXPECT_LE(ran_on.size(), std::max(given, 1u));
    EXPECT_EQ(ran_on.count(std::this_thread::get_id()), given == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(OfEightAsked, ThreadsGiven, ::testing::Values(0u, 1u, 3u), [](const auto &test) {
    return std::to_string(test.param) + (test.param == 1 ? "_thread" : "_threads");
});

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

// The same with the system's own refusal: a child process whose address
// space has room for a few dozen thread stacks asks for a thousand threads.
TEST(BatchRunner, RunsOnTheThreadsTheSystemGivesWhenItGivesFewerThanAsked)
{
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer's own allocations fail first in so small an address space; "
                        "ThreadsGiven covers the pool's part under it";
    }
    image();  // loaded before the child starts
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit wide{};
        ::getrlimit(RLIMIT_AS, &wide);
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlimit tight{pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (256ul << 20), wide.rlim_max};
        if (::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(10);
        int status = 0;
        {
            BatchRunner runner(image(), 1000);
            const unsigned made = runner.threads();
            if (made < 1 || made >= 1000) status = 11;
            // Room again for the boards, each of which maps its emulator's
            // buffers.
            ::setrlimit(RLIMIT_AS, &wide);
            const std::vector<BatchResult> r = runner.run_all({job_for(plant::Scenario::normal, 1.0, 0.01)});
            if (!r[0].error.empty()) status = 12;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set; 11: no thread, or all; 12: the job did not run";
}

}  // namespace
}  // namespace speedlab

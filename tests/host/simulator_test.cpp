// speedlab-capture against the real board simulator running the real image;
// both are targets of this build, so a missing one fails the tests.
#include <gtest/gtest.h>

#include <string>

#include "host/speed_check.h"
#include "test_files.h"

namespace {

using namespace speedlab::host::testing;

const std::string capture_tool = SPEEDLAB_CAPTURE;
const std::string simulator = SPEEDLAB_SIM_PATH;
const std::string image = SPEEDLAB_IMAGE;

class RealSimulator : public ::testing::Test {
protected:
    ProgramResult capture(const std::vector<std::string> &extra)
    {
        std::vector<std::string> argv = {capture_tool, "--sim", image, "--out", out_.string(), "--timeout", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, {"SPEEDLAB_SIM=" + simulator});
    }

    // What the simulated board sends, as the simulator records it when its
    // own built-in host collects the logs: the run is the same every time.
    std::string recorded()
    {
        const ProgramResult r = run_program({simulator, "run", image, "--out", record_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(record_ / "speed.txt") + read_file(record_ / "reference.txt");
    }

    ScratchFolder folder_;
    std::filesystem::path out_ = folder_ / "run";
    std::filesystem::path record_ = folder_ / "sim";
};

TEST_F(RealSimulator, AFullCaptureIsWhatTheBoardSent)
{
    const ProgramResult r = capture({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string raw = read_file(out_ / "raw.txt");
    EXPECT_EQ(raw.size(), 7200u);
    EXPECT_EQ(raw, recorded());
    EXPECT_NE(read_file(out_ / "metrics.json").find("\"rise_time_s\": "), std::string::npos);
    EXPECT_TRUE(png_size(out_ / "step.png").has_value());
}

TEST_F(RealSimulator, AWrongRatePointsAtTheRateNotTheTimeOut)
{
    std::vector<std::string> argv = {capture_tool, "--sim", image,    "--out", out_.string(),
                                     "--timeout",  "3",     "--baud", "4800",  "--no-progress"};
    const ProgramResult r = run_program(argv, {"SPEEDLAB_SIM=" + simulator});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("the host's bytes arrived as framing errors at 4800 baud"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("check --baud"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("try a longer --timeout"), std::string::npos) << r.err;
}

TEST_F(RealSimulator, ALineDamagedOnTheWayIsReportedByNumberAndKept)
{
    const ProgramResult r = capture({"--corrupt-line", "37"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("speed log line 37 is"), std::string::npos) << r.err;
    const std::string raw = read_file(out_ / "raw.txt");
    const std::string sent = recorded();
    ASSERT_EQ(raw.size(), sent.size());
    // Everything but that line is as the board sent it.
    EXPECT_EQ(raw.substr(0, 36 * 6), sent.substr(0, 36 * 6));
    EXPECT_EQ(raw.substr(raw.size() - 1163 * 6), sent.substr(sent.size() - 1163 * 6));
    EXPECT_NE(raw.substr(36 * 6, 6), sent.substr(36 * 6, 6));
}

class EveryScenario : public RealSimulator, public ::testing::WithParamInterface<std::string> {};

// A clean capture of any scenario is clean, and of every change of one digit
// in its speed lines the checks flag at least 95 % (`make bench` prints the
// figures).
TEST_P(EveryScenario, IsCleanAndAChangedDigitIsCaught)
{
    const ProgramResult r = capture({"--scenario", GetParam()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string raw = read_file(out_ / "raw.txt");
    ASSERT_EQ(raw.size(), 7200u);
    std::vector<std::string> speed_lines;
    for (std::size_t at = 0; at < 3600; at += 6) speed_lines.push_back(raw.substr(at, 6));

    const speedlab::host::DigitChangeSurvey survey = speedlab::host::survey_digit_changes(speed_lines);
    EXPECT_EQ(survey.clean_flags, 0u);
    EXPECT_GT(survey.changes, 600u * 3u * 9u);
    EXPECT_GE(survey.share(), 0.95) << survey.flagged << " of " << survey.changes;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EveryScenario,
                         ::testing::Values("normal", "encoder-unplugged", "phases-swapped", "rotor-locked",
                                           "load-step"),
                         [](const auto &test) {
                             std::string name = test.param;
                             for (char &c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace

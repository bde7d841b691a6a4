// speedlab-capture against the real board simulator running the real image;
// both are targets of this build, so a missing one fails the tests.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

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

struct Scenario {
    const char *name;
    int exit_code;
    std::vector<std::string> findings;  // metrics.json's diagnosis, in order
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class EveryScenario : public RealSimulator, public ::testing::WithParamInterface<Scenario> {};

// The findings of metrics.json's diagnosis list, in order.
std::vector<std::string> findings_of(const std::string &json)
{
    std::vector<std::string> codes;
    const std::regex finding("\\{\"finding\": \"([a-z_]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), finding); it != std::sregex_iterator(); ++it) {
        codes.push_back((*it)[1].str());
    }
    return codes;
}

// A capture of any scenario is clean, and its diagnosis names what is wrong
// with the run, in metrics.json, in the report and by the exit status; of
// every change of one digit in its speed lines the checks flag at least 95 %
// (`make bench` prints the figures).
TEST_P(EveryScenario, IsCleanItsDiagnosisNamesTheFaultAndAChangedDigitIsCaught)
{
    const Scenario &s = GetParam();
    const ProgramResult r = capture({"--scenario", s.name, "--no-progress"});
    ASSERT_EQ(r.exit_code, s.exit_code) << r.err << r.out;
    const std::string json = read_file(out_ / "metrics.json");
    EXPECT_EQ(findings_of(json), s.findings) << json;
    const bool sound = s.findings.empty();
    EXPECT_NE(json.find(sound ? "\"step_response\": true," : "\"step_response\": false,"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"rise_time_s\": null,") == std::string::npos, sound) << json;
    EXPECT_EQ(r.out.find("rise time (10-90 %)") != std::string::npos, sound) << r.out;
    EXPECT_EQ(r.out.find("diagnosis: the run is no step response of the loop") != std::string::npos, !sound) << r.out;
    EXPECT_TRUE(png_size(out_ / "step.png").has_value());

    const std::string raw = read_file(out_ / "raw.txt");
    ASSERT_EQ(raw.size(), 7200u);
    std::vector<std::string> speed_lines;
    for (std::size_t at = 0; at < 3600; at += 6) speed_lines.push_back(raw.substr(at, 6));

    const speedlab::host::DigitChangeSurvey survey = speedlab::host::survey_digit_changes(speed_lines);
    EXPECT_EQ(survey.clean_flags, 0u);
    EXPECT_GT(survey.changes, 600u * 3u * 9u);
    EXPECT_GE(survey.share(), 0.95) << survey.flagged << " of " << survey.changes;
}

// The load step pulls the shaft along the reference and the loop holds it
// back: a step response all the same.
INSTANTIATE_TEST_SUITE_P(Scenarios, EveryScenario,
                         ::testing::Values(Scenario{"normal", 0, {}}, Scenario{"load-step", 0, {}},
                                           Scenario{"encoder-unplugged", 3, {"did_not_turn", "drive_saturated"}},
                                           Scenario{"rotor-locked", 3, {"did_not_turn", "drive_saturated"}},
                                           Scenario{
                                               "phases-swapped", 3, {"turned_against_reference", "drive_saturated"}}),
                         [](const auto &test) {
                             std::string name = test.param.name;
                             for (char &c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace

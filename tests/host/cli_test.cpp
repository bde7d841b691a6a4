// speedlab-capture as a lab user runs it: against the board played over a
// pseudo-terminal, and with --sim against a stand-in for the simulator.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board_support.h"
#include "host/child_process.h"
#include "host/experiment.h"
#include "host/report.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;
using namespace std::chrono_literals;

// These paths come from macros and must stay absolute: CommandLine and RunsNeverLandOnEachOther
// start the tool with a scratch folder as its working directory, where a relative path would no
// longer lead to it.
const std::string capture_tool = SPEEDLAB_CAPTURE;
const std::string fake_simulator = FAKE_SPEEDLAB_SIM;
const std::string image = SPEEDLAB_IMAGE;
const std::string other_gains_image = SPEEDLAB_OTHER_GAINS_IMAGE;
const std::string readme = SPEEDLAB_README;

// A message the tool printed is one the README's table of messages lists
// (the part of it both share, without the run's own numbers and paths).
void expect_listed(const std::string &printed, const std::string &head)
{
    // The message is checked twice with the same head: first in what the tool printed, then in the
    // README. So head may hold only fixed wording, never a port name or a count of this run.
    EXPECT_NE(printed.find(head), std::string::npos) << printed;
    // The README is searched from the heading onwards, so the same words in an earlier section do
    // not count as listed. If the heading is missing, the ASSERT leaves only this helper, and the
    // calling test goes on with its other checks.
    const std::string text = read_file(readme);
    const std::size_t table = text.find("### When something goes wrong");
    ASSERT_NE(table, std::string::npos) << "the README has no table of messages";
    EXPECT_NE(text.find(head, table), std::string::npos) << "the README's table does not list \"" << head << "\"";
}

// Returns the rows below the column header, so row i belongs to log line i + 1 and to the time i
// times 0.5 ms. The header is checked with EXPECT because ASSERT needs a function that returns
// void. Callers that index far into the result assert its size first, since a short file would
// otherwise be read out of range.
std::vector<std::string> data_rows(const std::string &csv)
{
    std::vector<std::string> rows;
    bool header_seen = false;
    for (const std::string &line : split_lines(csv)) {
        if (line.empty() || line[0] == '#') continue;
        if (!header_seen) {
            EXPECT_EQ(line, "time_s,speed_rad_s,reference_rad_s,note");
            header_seen = true;
            continue;
        }
        rows.push_back(line);
    }
    return rows;
}

// Gives nullopt both for a missing key and for a null value, because "null" holds no character the
// pattern starts with. The key goes into the regular expression as it stands, so it must be free
// of characters with a meaning there.
std::optional<double> json_number(const std::string &json, const std::string &key)
{
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": ([-0-9.e]+)"))) return std::nullopt;
    return std::strtod(match[1].str().c_str(), nullptr);
}

// The reference case for the tests that follow: it follows one step through all four files, from
// the raw bytes to the rows, the metrics and the plot. The fault tests below change one thing
// about this run and check what differs.
TEST(Capture, ACleanRunWritesTheRunsFiles)
{
    FakeBoard board(BoardScript{});  // a first-order step to -3.0 rad/s, tau 20 ms
    ScratchFolder folder;
    const auto out = folder / "run";
    const ProgramResult r =
        run_program({capture_tool, "--port", board.port(), "--out", out.string(), "--timeout", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(read_file(out / "raw.txt"), board.sent());

    const std::string csv = read_file(out / "run.csv");
    EXPECT_NE(csv.find("# source: port " + board.port()), std::string::npos) << csv.substr(0, 600);
    // From a port with no image named the header reports the host's copy of
    // the constants, and says so.
    using namespace experiment;
    // Built from the host's constants with the same format_number, so a changed gain or length
    // needs no edit here. The rows and the steady state further down are literals for a step to -3
    // rad/s and do not follow such a change.
    const std::string header[] = {"# sample time: " + format_number(sample_time_s) + " s\n",
                                  "# capture length: " + std::to_string(capture_length) + " samples\n",
                                  "# run length: " + std::to_string(run_length_ms) + " ms\n",
                                  "# reference: " + format_number(reference_rad_s) + " rad/s\n",
                                  "# gains: Kp " + format_number(kp) + ", Ki " + format_number(ki) + ", Kd " +
                                      format_number(kd) + ", derivative filter time constant " +
                                      format_number(derivative_filter_s) + " s\n"};
    for (const std::string &line : header) EXPECT_NE(csv.find(line), std::string::npos) << line << csv.substr(0, 600);
    EXPECT_NE(csv.find("# constants: speedlab-capture's built-in copy"), std::string::npos) << csv.substr(0, 800);
    // The date carries its offset from UTC as four digits, such as +0100, so a run can be placed
    // in time whatever zone the host is set to.
    EXPECT_TRUE(std::regex_search(csv, std::regex("# date: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4}")));
    const std::vector<std::string> rows = data_rows(csv);
    ASSERT_EQ(rows.size(), 600u);
    // The empty field after the last comma is the note: a sample nothing is wrong with has none.
    // Time counts from the first sample, so the 600th is at 599 * 0.0005 = 0.2995 s.
    EXPECT_EQ(rows[0], "0.0000,0,-3,");
    // -3 rad/s is 54.76 edges per window: the board counts 55, -3.0131 rad/s,
    // which it cuts to "-3.01".
    EXPECT_EQ(rows[599], "0.2995,-3.01,-3,");

    // The value is asserted to be there before it is dereferenced below. The expected rise time is
    // 0.02 * ln(0.89967 / 0.097), about 44.5 ms. It lies a little above the 43.9 ms of an ideal
    // step (tau * ln 9), because the levels are taken from 3.01 while the curve tends to 3.
    const std::string json = read_file(out / "metrics.json");
    ASSERT_TRUE(json_number(json, "rise_time_s").has_value()) << json;
    // The continuous step's between 10 % and 90 % of the -3.01 it settles at,
    // within half a sample time: the counts move by whole edges.
    EXPECT_NEAR(*json_number(json, "rise_time_s"), 0.02 * std::log((1 - 0.1 * 3.01 / 3) / (1 - 0.9 * 3.01 / 3)),
                2.5e-4);
    // Five characters leave a negative speed two decimals, cut towards zero.
    EXPECT_NEAR(*json_number(json, "steady_state_rad_s"), -3.01, 1e-9);
    EXPECT_NE(json.find("\"overshoot_percent\": 0"), std::string::npos) << json;

    const auto size = png_size(out / "step.png");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, std::make_pair(1200u, 750u));
    EXPECT_NE(r.out.find("plot: " + (out / "step.png").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rise time (10-90 %)"), std::string::npos);
    // Not a terminal: no progress line.
    EXPECT_EQ(r.err.find("receiving:"), std::string::npos);
}

TEST(Capture, FromABoardWhoseImageIsNamedTheHeaderReportsTheImagesConfiguration)
{
    // The board runs the image built with other gains, another reference and
    // another line rate, at which the port is opened.
    BoardScript script;
    // Both logs must move to -2.5 together: the tool compares the reference log with the reference
    // in the named image, so the default log of -3 would be reported instead of giving exit status
    // 0.
    script.speed_lines = first_order_log(0.0, -2.5, 0.02);
    script.reference_lines = constant_log(-2.5);
    FakeBoard board(script);
    ScratchFolder folder;
    const auto out = folder / "run";
    const ProgramResult r = run_program(
        {capture_tool, "--port", board.port(), "--image", other_gains_image, "--out", out.string(), "--timeout", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string csv = read_file(out / "run.csv");
    EXPECT_TRUE(std::regex_search(csv, std::regex("# source: port \\S+ at 19200 baud, image " + other_gains_image +
                                                  " \\(build id [0-9a-f]{16}\\)\n")))
        << csv.substr(0, 800);
    // Not the host's copy: the gains the image was built with.
    for (const std::string line :
         {"# reference: -2.5 rad/s\n", "# gains: Kp 0.8, Ki 25, Kd 6e-06, derivative filter time constant 7.5e-07 s\n",
          "# constants: from the image's configuration\n"}) {
        EXPECT_NE(csv.find(line), std::string::npos) << line << csv.substr(0, 800);
    }
    // Its reference log is checked against the image's reference.
    EXPECT_EQ(data_rows(csv)[0], "0.0000,0,-2.5,");

    // An image that does not load stops the capture before the port is used.
    const ProgramResult missing =
        run_program({capture_tool, "--port", board.port(), "--image", (folder / "none.elf").string(), "--out",
                     (folder / "other").string(), "--timeout", "1"});
    // Status 2 stands for a request refused or a source that could not be used, while 1 means that
    // a capture was attempted and something is missing, damaged or unsaved. The board's count is
    // still the 2 of the first run, one S for each log, so the failed call sent nothing.
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("none.elf"), std::string::npos) << missing.err;
    EXPECT_EQ(board.requests(), 2u);
}

// A line that is no number must not be dropped or repaired: raw.txt keeps its bytes, the message
// quotes them, and the row stays in place with an empty speed. The later samples therefore keep
// their times.
TEST(Capture, ADamagedLineIsReportedMarkedAndKept)
{
    BoardScript script;
    // The literal is in two parts because a hex escape takes every hex digit that follows: "\x1b4"
    // would be read as one character too large for a char, not as an escape byte and a 4.
    script.damage[37] = "-1.\x1b"
                        "4\n";
    FakeBoard board(script);
    ScratchFolder folder;
    const auto out = folder / "run";
    const ProgramResult r =
        run_program({capture_tool, "--port", board.port(), "--out", out.string(), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("speed log line 37 is malformed"), std::string::npos) << r.err;
    expect_listed(r.err, " is malformed: ");
    // The tool prints the unprintable bytes as visible escapes, so the text looked for holds real
    // backslashes. A raw escape byte sent to a terminal could start a control sequence.
    EXPECT_NE(r.err.find("received \"-1.\\x1b4\\n\""), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out / "raw.txt"), board.sent());
    const std::vector<std::string> rows = data_rows(read_file(out / "run.csv"));
    ASSERT_EQ(rows.size(), 600u);
    EXPECT_EQ(rows[36].rfind("0.0180,,-3,\"speed line 37: ", 0), 0u) << rows[36];
    EXPECT_TRUE(png_size(out / "step.png").has_value());
}

// One wrong digit in the speed log. The line is 1-based as in BoardScript::damage, the bytes
// include the newline that ends the line, and said is the wording that must follow "reads " in the
// message.
struct ChangedDigit {
    const char *what;
    std::size_t line;
    std::string bytes;
    const char *said;
    const char *listed;  // how the README's table of messages words it
};

// GoogleTest finds this through the parameter's namespace and uses it to show the parameter of a
// failing test. It has to stay in the same namespace as the type.
void PrintTo(const ChangedDigit &c, std::ostream *os) { *os << c.what; }

class ChangedDigitCapture : public ::testing::TestWithParam<ChangedDigit> {};

// Still a number, and one the board could send in the case of a jump: only
// the checks against what the board can send give it away.
TEST_P(ChangedDigitCapture, IsSuspectLeftOutOfTheMetricsAndKept)
{
    // Both cases leave a well-formed number. -5.75 is what 105 edges give (5.752, cut), so only
    // its neighbours expose it. -3.21 is close to its neighbours, but 58 edges give -3.17 and 59
    // give -3.23, so no count leads to it.
    const ChangedDigit &c = GetParam();
    BoardScript script;
    ASSERT_EQ(script.speed_lines.at(36), "-1.75\n");
    script.damage[c.line] = c.bytes;
    FakeBoard board(script);
    ScratchFolder folder;
    const auto out = folder / "run";
    const ProgramResult r =
        run_program({capture_tool, "--port", board.port(), "--out", out.string(), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("speed log line " + std::to_string(c.line) + " is suspect: reads " + c.said),
              std::string::npos)
        << r.err;
    expect_listed(r.err, c.listed);
    EXPECT_EQ(read_file(out / "raw.txt"), board.sent());
    const std::vector<std::string> rows = data_rows(read_file(out / "run.csv"));
    ASSERT_EQ(rows.size(), 600u);
    EXPECT_NE(rows[c.line - 1].find(",,-3,\"speed line " + std::to_string(c.line) + ": reads"), std::string::npos)
        << rows[c.line - 1];
    // Without the damaged sample the step does not overshoot.
    const std::string json = read_file(out / "metrics.json");
    // Had the sample been used, -5.75 against the -3.01 the step settles at would show as an
    // overshoot of about 91 %, and -3.21 as about 7 %. The comma in the text looked for keeps a
    // value such as 0.5 from passing as 0.
    EXPECT_NE(json.find("\"overshoot_percent\": 0,"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Digits, ChangedDigitCapture,
    ::testing::Values(ChangedDigit{"a_jump", 37, "-5.75\n", "-5.75, 3.95 rad/s away from its neighbouring samples",
                                   "rad/s away from its neighbouring samples"},
                      ChangedDigit{"off_the_grid", 300, "-3.21\n", "-3.21, which no whole number of encoder edges",
                                   "which no whole number of encoder edges per window gives"}),
    [](const auto &test) { return std::string(test.param.what); });

// Even a run without a single byte leaves its files: an empty raw.txt, all 600 rows with their
// times, and metrics that are null and not 0, since a 0 would read as a measured result.
TEST(Capture, ABoardThatNeverAnswersGivesTheTimeOutAndAnEmptyRecord)
{
    BoardScript script;
    script.answers = false;
    FakeBoard board(script);
    ScratchFolder folder;
    const auto out = folder / "run";
    const ProgramResult r =
        run_program({capture_tool, "--port", board.port(), "--out", out.string(), "--timeout", "0.2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No answer: no byte came within 0.2 s"), std::string::npos) << r.err;
    expect_listed(r.err, "No answer: no byte came within ");
    EXPECT_NE(r.err.find("3 s run"), std::string::npos);
    // Not a byte came, damaged or whole: nothing points at a noisy cable.
    EXPECT_EQ(r.err.find("cable"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out / "raw.txt"), "");
    EXPECT_EQ(data_rows(read_file(out / "run.csv")).size(), 600u);
    EXPECT_NE(read_file(out / "metrics.json").find("\"iae_rad\": null"), std::string::npos);
}

// Each file is written on its own, so a failure is reported by name and the next file is still
// tried. The run itself went well here; status 1 comes from the files alone.
TEST(Capture, AFileThatCannotBeWrittenCostsNoneOfTheOthers)
{
    FakeBoard board(BoardScript{});
    ScratchFolder folder;
    const auto out = folder / "run";
    // No file may grow past 512 bytes, as on a disk that fills up: raw.txt
    // and run.csv cannot be written, metrics.json can.
    const ProgramResult r =
        run_program({"/bin/sh", "-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"", capture_tool, "--port",
                     board.port(), "--out", out.string(), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (const char *name : {"raw.txt", "run.csv"}) {
        EXPECT_NE(r.err.find("cannot write " + (out / name).string() + ": File too large"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(json_number(read_file(out / "metrics.json"), "rise_time_s").has_value());
}

// The test depends on the order of its steps: the board must have sent its 1003 bytes, then the
// tool must have read them, and only then may the signal go out. A signal sent earlier would leave
// bytes in the port's queue, and the counts below would vary from run to run.
TEST(Capture, CtrlCStillSavesWhatArrived)
{
    // Ctrl-C while the board pauses half-way through line 168.
    BoardScript script;
    script.delivery = Delivery{};
    script.delivery->long_pause_share = 0.0;
    // Longer than any test waits: the Ctrl-C lands inside it.
    script.delivery->long_pause = 600s;
    script.delivery->pauses_before = {1003};
    FakeBoard board(script);
    ScratchFolder folder;
    const auto out = folder / "run";
    SpawnOptions o;
    o.argv = {capture_tool, "--port", board.port(), "--out", out.string()};
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    ChildProcess child(o);
    // The loop only limits the wait. If the bytes do not come within 10 s the test goes on and
    // fails in the checks below, so a stuck board cannot hang it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (board.sent().size() < 1003 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(wait_until_read(child.pid(), board.port())) << "the capture tool did not read what the board sent";
    child.send_signal(SIGINT);
    const ChildProcess::Output result = child.communicate({}, 60s);
    // The tool has to catch SIGINT and exit by itself. Had the signal killed it, WIFEXITED would
    // be false and nothing would have been saved. 130 is 128 plus the signal number 2, the status
    // shells use for an interrupted program.
    ASSERT_TRUE(WIFEXITED(result.status)) << result.err;
    EXPECT_EQ(WEXITSTATUS(result.status), 130) << result.err;
    EXPECT_NE(result.err.find("Interrupted after 167 of 1200 lines"), std::string::npos) << result.err;
    expect_listed(result.err, "Interrupted after ");
    // The line the interruption cut is no damage, and no reason to check the cable.
    EXPECT_EQ(result.err.find("malformed"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("cable"), std::string::npos) << result.err;
    const std::string raw = read_file(out / "raw.txt");
    EXPECT_EQ(raw, board.sent().substr(0, 1003));
    const std::vector<std::string> rows = data_rows(read_file(out / "run.csv"));
    ASSERT_EQ(rows.size(), 600u);
    EXPECT_NE(rows[167].find("speed line 168: cut off by the interruption"), std::string::npos) << rows[167];
}

TEST(Capture, ACableUnpluggedMidLineCutsItOffWithoutCallingItNoise)
{
    // The adapter goes away after one byte of line 168.
    BoardScript script;
    script.damage[168] = script.speed_lines.at(167).substr(0, 1);
    script.hang_up_after_lines = 168;
    FakeBoard board(script);
    ScratchFolder folder;
    const auto out = folder / "run";
    const ProgramResult r =
        run_program({capture_tool, "--port", board.port(), "--out", out.string(), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(board.port() + " went away after 167 of 600 lines of the speed log"), std::string::npos)
        << r.err;
    expect_listed(r.err, " arrived cut off there");
    // A stump at the place where the port closed has a known cause. Calling it noise would send
    // the user to look for interference when the cable has come out.
    EXPECT_EQ(r.err.find("malformed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Noise"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out / "raw.txt"), board.sent());
    const std::vector<std::string> rows = data_rows(read_file(out / "run.csv"));
    ASSERT_EQ(rows.size(), 600u);
    EXPECT_NE(rows[167].find("speed line 168: cut off where the port closed"), std::string::npos) << rows[167];
}

TEST(Capture, APortATerminalProgramHoldsIsRefusedNamingIt)
{
    FakeBoard board(BoardScript{});
    SpawnOptions o;
    // The --exit-after option takes milliseconds, so picocom ends after 20 s without traffic
    // should nothing else stop it.
    o.argv = {"picocom", "--quiet", "--noreset", "--exit-after", "20000", board.port()};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.own_process_group = true;  // picocom passes the SIGTERM that ends it on to its whole group
    ChildProcess picocom(o);
    // Starting a process does not mean it holds the port yet. Without this wait the capture could
    // open the port first and succeed, and the test would fail now and then depending on which
    // program was faster.
    ASSERT_TRUE(wait_for_flock(board.port()));
    ScratchFolder folder;
    const ProgramResult r =
        run_program({capture_tool, "--port", board.port(), "--out", (folder / "run").string(), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(
        r.err.find(board.port() + " is in use by another program: picocom (PID " + std::to_string(picocom.pid()) + ")"),
        std::string::npos)
        << r.err;
    expect_listed(r.err, " is in use by another program: picocom (PID ");
    EXPECT_EQ(board.requests(), 0u) << "the S went out on a port another program holds";
}

// A pseudo-terminal has no DTR or RTS: --reset, which needs them, says so
// before anything is sent; without it the same port serves as any other.
TEST(Capture, ResetOnAPortWithoutModemLinesIsRefusedSayingSo)
{
    FakeBoard board(BoardScript{});
    ScratchFolder folder;
    const ProgramResult r = run_program(
        {capture_tool, "--port", board.port(), "--reset", "--out", (folder / "run").string(), "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--reset: " + board.port() + " has no modem lines (DTR, RTS)"), std::string::npos) << r.err;
    expect_listed(r.err, " has no modem lines (DTR, RTS)");
    EXPECT_EQ(board.requests(), 0u);
    // A refusal also leaves no folder behind, so the same --out can be used for the next try.
    EXPECT_FALSE(std::filesystem::exists(folder / "run"));
}

// A command line that must be refused. args leaves out the program's name, name becomes the name
// of the test, and a null listed skips the check against the README.
struct Misuse {
    const char *name;
    std::vector<std::string> args;
    const char *said;
    const char *listed = nullptr;  // how the README's table of messages words it
};

void PrintTo(const Misuse &m, std::ostream *os) { *os << m.said; }

class CommandLine : public ::testing::TestWithParam<Misuse> {};

TEST_P(CommandLine, RefusesWithTheReason)
{
    std::vector<std::string> argv = {capture_tool};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    ScratchFolder folder;
    // The third argument is the working directory. A capture without --out puts its files in
    // "results" there, so the check at the end shows that the refusal came before any folder was
    // made.
    const ProgramResult r = run_program(argv, {}, folder.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE((r.err + r.out).find(GetParam().said), std::string::npos) << r.err << r.out;
    // One plain line, never a range spelled out to the limits of a double.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("179769"), std::string::npos) << r.err;
    if (GetParam().listed) expect_listed(r.err, GetParam().listed);
    EXPECT_FALSE(std::filesystem::exists(folder / "results"));
}

// Several cases name /dev/null or x.elf and still expect the complaint about an option, which
// fixes the order: options are checked before the device or image is looked at. The odd times are
// there because nan compares false with any bound, and because 1e17 s, though finite, is 1e20 ms
// and more than a 64-bit count can hold.
INSTANTIATE_TEST_SUITE_P(
    Misuses, CommandLine,
    ::testing::Values(
        Misuse{"neither_port_nor_sim", {}, "give --port DEVICE for a board or --sim IMAGE"},
        Misuse{"port_and_sim", {"--port", "/dev/ttyUSB0", "--sim", "x.elf"}, "excludes"},
        Misuse{"motor_without_sim", {"--port", "/dev/ttyUSB0", "--motor", "m.toml"}, "--motor requires --sim"},
        Misuse{"simulator_options_without_sim", {"--port", "/dev/ttyUSB0", "--", "--out", "x"}, "they need --sim"},
        Misuse{"reset_without_port", {"--sim", "x.elf", "--reset"}, "--reset requires --port"},
        Misuse{"control_inv_without_port", {"--sim", "x.elf", "--control-inv"}, "--control-inv requires --port"},
        Misuse{"port_that_is_not_there",
               {"--port", "/dev/speedlab-none"},
               "no serial device /dev/speedlab-none",
               "no serial device /dev/"},
        Misuse{"port_that_is_no_serial_device",
               {"--port", "/dev/null"},
               "/dev/null is not a serial device",
               " is not a serial device"},
        Misuse{"baud_the_drivers_do_not_offer",
               {"--port", "/dev/null", "--baud", "1234"},
               "not a rate",
               " baud is not a rate the serial drivers offer; use one of "},
        Misuse{"baud_not_a_number",
               {"--port", "/dev/null", "--baud", "abc"},
               "--baud: a rate in baud, e.g. 9600",
               "--baud: a rate in baud, e.g. 9600"},
        Misuse{"baud_0", {"--port", "/dev/null", "--baud", "0"}, "--baud: a rate in baud, e.g. 9600"},
        Misuse{
            "baud_with_a_fraction", {"--port", "/dev/null", "--baud", "9600.5"}, "--baud: a rate in baud, e.g. 9600"},
        Misuse{"timeout_negative", {"--port", "/dev/null", "--timeout", "-1"}, "--timeout: seconds to wait"},
        Misuse{"timeout_not_a_number", {"--port", "/dev/null", "--timeout", "abc"}, "--timeout: seconds to wait"},
        Misuse{"timeout_nan", {"--port", "/dev/null", "--timeout", "nan"}, "--timeout: seconds to wait"},
        Misuse{"timeout_inf", {"--port", "/dev/null", "--timeout", "inf"}, "--timeout: seconds to wait"},
        Misuse{"timeout_1e300", {"--port", "/dev/null", "--timeout", "1e300"}, "--timeout: seconds to wait"},
        Misuse{"timeout_1e17", {"--port", "/dev/null", "--timeout", "1e17"}, "--timeout: seconds to wait"},
        Misuse{"max_time_nan", {"--sim", "x.elf", "--max-time", "nan"}, "--max-time: simulated seconds"},
        Misuse{"corrupt_line_0",
               {"--sim", "x.elf", "--corrupt-line", "0"},
               "--corrupt-line: a line number from 1 to 1200"},
        Misuse{"image_that_is_a_character_device",
               {"--sim", "/dev/null"},
               "/dev/null is a character device, not a regular file"}),
    [](const auto &test) { return std::string(test.param.name); });

// Two runs one after the other without --out must get separate folders, and an explicit --out must
// not write into a folder in use. The third board receives no S, so that refusal comes before the
// motor would be started.
TEST(Capture, RunsNeverLandOnEachOther)
{
    ScratchFolder folder;
    for (int run = 0; run < 2; ++run) {
        FakeBoard board(BoardScript{});
        const ProgramResult r = run_program({capture_tool, "--port", board.port()}, {}, folder.path().string());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    std::vector<std::filesystem::path> runs;
    for (const auto &entry : std::filesystem::directory_iterator(folder / "results")) runs.push_back(entry.path());
    // Asserted because runs[0] is used below. The directory's order is unspecified, so that may be
    // either run, which does not matter here. 7200 bytes are two logs of 600 lines of 6 bytes.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto &run : runs) EXPECT_EQ(read_file(run / "raw.txt").size(), 7200u);

    FakeBoard board(BoardScript{});
    const ProgramResult again = run_program({capture_tool, "--port", board.port(), "--out", runs[0].string()});
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_NE(again.err.find("already holds files"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(runs[0] / "raw.txt").size(), 7200u);
    EXPECT_EQ(board.requests(), 0u);
}

TEST(SimulatedCapture, IsWhatTheSimulatorRecordedAndNamesTheImage)
{
    ScratchFolder folder;
    const auto out = folder / "run";
    const auto record = folder / "sim";
    std::filesystem::create_directory(record);
    const ProgramResult r = run_program(
        {capture_tool, "--sim", image, "--out", out.string(), "--timeout", "2", "--", "--out", record.string()},
        {"SPEEDLAB_SIM=" + fake_simulator});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(out / "raw.txt"), read_file(record / "speed.txt") + read_file(record / "reference.txt"));
    EXPECT_TRUE(std::regex_search(read_file(out / "run.csv"),
                                  std::regex("# source: simulator, image " + image + " \\(build id [0-9a-f]{16}\\)")));
    EXPECT_TRUE(png_size(out / "step.png").has_value());
}

// The folder's path exists only once a test runs, but the parameters are made before that. Hence
// the word USED, which the test body replaces with the real path.
struct EarlyRefusal {
    const char *name;
    std::vector<std::string> args;  // "USED" stands for a folder an earlier run filled
    const char *said;
};

void PrintTo(const EarlyRefusal &e, std::ostream *os) { *os << e.said; }

class SimulatedCaptureRefused : public ::testing::TestWithParam<EarlyRefusal> {};

TEST_P(SimulatedCaptureRefused, BeforeTheSimulatorStarts)
{
    ScratchFolder folder;
    const auto used = folder / "used";
    std::filesystem::create_directory(used);
    // One file of any content is enough to make the folder count as used.
    write_file(used / "raw.txt", "x");
    const auto args_file = folder / "args";
    std::vector<std::string> argv = {capture_tool, "--sim", image};
    for (const std::string &a : GetParam().args) argv.push_back(a == "USED" ? used.string() : a);
    const ProgramResult r =
        run_program(argv, {"SPEEDLAB_SIM=" + fake_simulator, "FAKE_SIM_ARGS=" + args_file.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(args_file)) << "the simulator was started";
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, SimulatedCaptureRefused,
    ::testing::Values(EarlyRefusal{"baud_the_drivers_do_not_offer", {"--baud", "1234"}, "not a rate"},
                      EarlyRefusal{"out_folder_already_used", {"--out", "USED"}, "already holds files"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(SimulatedCapture, PassesTheSimulatorOptionsOn)
{
    ScratchFolder folder;
    const auto out = folder / "run";
    const auto args_file = folder / "args";
    const ProgramResult r = run_program(
        {capture_tool, "--sim",      image,       "--out",          out.string(), "--timeout",  "2",   "--motor",
         "motor.toml", "--scenario", "load step", "--corrupt-line", "5",          "--max-time", "4.5", "--realtime",
         "--baud",     "19200",      "--",        "--trace",        "uart"},
        {"SPEEDLAB_SIM=" + fake_simulator, "FAKE_SIM_ARGS=" + args_file.string()});
    // The file holds one argument per line, so "load step" on a single line shows that it was not
    // split at the space. The order is the tool's own and not the user's: --baud comes first
    // though it was given last, and what followed "--" ends the list. --out and --timeout belong
    // to the capture and are not passed on.
    EXPECT_EQ(split_lines(read_file(args_file)),
              (std::vector<std::string>{"run", image, "--pty", "--baud", "19200", "--motor", "motor.toml", "--scenario",
                                        "load step", "--corrupt-line", "5", "--max-time", "4.5", "--realtime",
                                        "--trace", "uart"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("speed log line 5 is malformed"), std::string::npos) << r.err;
}

TEST(SimulatedCapture, ASimulatorThatFailsIsQuoted)
{
    ScratchFolder folder;
    const ProgramResult r = run_program({capture_tool, "--sim", image, "--out", (folder / "run").string(), "--",
                                         "--fail-with", "cannot read motor file m.toml"},
                                        {"SPEEDLAB_SIM=" + fake_simulator});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("exited with status 2 before it offered its port"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot read motor file m.toml"), std::string::npos) << r.err;
}

// Here the simulator offers its port but sends nothing, so the capture has begun and ends with
// status 1. The message names the simulator, where a silent board gives "No answer".
TEST(SimulatedCapture, ASilentSimulatorTimesOutWithItsAdvice)
{
    ScratchFolder folder;
    const ProgramResult r = run_program(
        {capture_tool, "--sim", image, "--out", (folder / "run").string(), "--timeout", "0.2", "--", "--silent", "x"},
        {"SPEEDLAB_SIM=" + fake_simulator});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No byte came from the simulator within 0.2 s"), std::string::npos) << r.err;
}

// A path set in SPEEDLAB_SIM that leads nowhere is an error that names the variable, so the user
// knows which setting to correct.
TEST(SimulatedCapture, AMissingSimulatorSaysWhereItLooked)
{
    const ProgramResult r = run_program({capture_tool, "--sim", image}, {"SPEEDLAB_SIM=/nonexistent/speedlab-sim"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("SPEEDLAB_SIM names /nonexistent/speedlab-sim"), std::string::npos) << r.err;
}

}  // namespace

// The modem lines: what the capture tool asks of a port's DTR and RTS, as
// recorded through the seam a port's driver calls go through (a
// pseudo-terminal has no modem lines to watch), against a board played over
// a real pseudo-terminal; the settings it leaves; and the levels held
// against the ones lpc21isp itself sets for the same wiring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "board_support.h"
#include "host/capture_app.h"
#include "host/child_process.h"
#include "host/command_line.h"
#include "host/modem_lines.h"
#include "host/serial_port.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;
using namespace std::chrono_literals;

// Both lines as the kernel leaves them after an open: asserted.
struct LineLevels {
    bool dtr = true;
    bool rts = true;
    bool operator==(const LineLevels &o) const { return dtr == o.dtr && rts == o.rts; }
};

std::ostream &operator<<(std::ostream &os, const LineLevels &l)
{
    return os << "DTR " << (l.dtr ? "asserted" : "cleared") << ", RTS " << (l.rts ? "asserted" : "cleared");
}

// Every call the tool makes on the lines, and every wait around them, in
// order, with how many S the board had had by then.
class Recorder {
public:
    explicit Recorder(const FakeBoard *board = nullptr) : board_(board) {}

    int refusal = 0;                     // what each line call answers
    std::size_t pauses_to_finish = 100;  // later pauses are interrupted
    std::vector<std::string> calls;
    std::vector<std::size_t> requests_then;
    LineLevels levels;
    std::vector<LineLevels> levels_at_pauses;

    void note(const std::string &what)
    {
        calls.push_back(what);
        requests_then.push_back(board_ ? board_->requests() : 0);
    }

    ModemLinesMaker maker()
    {
        return [this](int) { return std::make_unique<Lines>(*this); };
    }

    Pause pause()
    {
        return [this](std::chrono::milliseconds how_long) {
            note("pause " + std::to_string(how_long.count()) + " ms");
            levels_at_pauses.push_back(levels);
            if (pauses_to_finish == 0) return false;
            --pauses_to_finish;
            return true;
        };
    }

private:
    class Lines final : public ModemLines {
    public:
        explicit Lines(Recorder &r) : r_(r) {}
        int set(ModemLine line, bool asserted) override
        {
            r_.note(std::string(line_name(line)) + (asserted ? " asserted" : " cleared"));
            if (r_.refusal != 0) return r_.refusal;
            (line == ModemLine::dtr ? r_.levels.dtr : r_.levels.rts) = asserted;
            return 0;
        }

    private:
        Recorder &r_;
    };

    const FakeBoard *board_;
};

// A stream the app writes its messages to, read back afterwards.
class Messages {
public:
    Messages() : file_(std::tmpfile()) {}
    ~Messages() { std::fclose(file_); }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
    std::FILE *file() const { return file_; }
    std::string text() const
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
        return out;
    }

private:
    std::FILE *file_;
};

struct AppRun {
    int status = -1;
    std::string out;
    std::string err;
};

// speedlab-capture's own command line and run, its port's lines and waits
// recorded (through pause, when given, instead of the recorder's own).
AppRun run_capture(std::vector<std::string> args, Recorder &recorder, Pause pause = {})
{
    args.insert(args.begin(), "speedlab-capture");
    std::vector<const char *> argv(args.size());
    std::transform(args.begin(), args.end(), argv.begin(), [](const std::string &a) { return a.c_str(); });
    auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(std::holds_alternative<Options>(parsed)) << "the command line was refused";
    if (!std::holds_alternative<Options>(parsed)) return {};
    Messages out, err;
    AppRun run;
    CaptureSeams seams;
    seams.make_lines = recorder.maker();
    seams.pause = pause ? std::move(pause) : recorder.pause();
    run.status = CaptureApp(std::get<Options>(std::move(parsed)), out.file(), err.file(), seams).run();
    run.out = out.text();
    run.err = err.text();
    return run;
}

struct WiringCase {
    const char *name;
    std::vector<std::string> flags;
    const char *reset_line;
    std::vector<std::string> at_open;  // the idle state, ISP entry first
    std::vector<std::string> reset;    // the pulse and the wait for the run
};

void PrintTo(const WiringCase &c, std::ostream *os) { *os << c.name; }

const WiringCase wiring_cases[] = {
    {"control",
     {},
     "DTR",
     {"RTS cleared", "DTR cleared"},
     {"RTS cleared", "DTR asserted", "pause 200 ms", "DTR cleared", "pause 3500 ms"}},
    {"controlinv",
     {"--control-inv"},
     "DTR",
     {"RTS asserted", "DTR asserted"},
     {"RTS asserted", "DTR cleared", "pause 200 ms", "DTR asserted", "pause 3500 ms"}},
    {"controlswap",
     {"--control-swap"},
     "RTS",
     {"DTR cleared", "RTS cleared"},
     {"DTR cleared", "RTS asserted", "pause 200 ms", "RTS cleared", "pause 3500 ms"}},
    {"controlinv_controlswap",
     {"--control-inv", "--control-swap"},
     "RTS",
     {"DTR asserted", "RTS asserted"},
     {"DTR asserted", "RTS cleared", "pause 200 ms", "RTS asserted", "pause 3500 ms"}},
};

class CaptureLines : public ::testing::TestWithParam<WiringCase> {};

// A whole run on a board in one command: the idle state at the open, the
// reset pulse with ISP entry inactive, the run waited out, and only then
// the S.
TEST_P(CaptureLines, WithResetPulseWaitThenAskForTheLogs)
{
    FakeBoard board(BoardScript{});
    Recorder recorder(&board);
    ScratchFolder folder;
    std::vector<std::string> args = {"--port",    board.port(), "--reset",      "--out", (folder / "run").string(),
                                     "--timeout", "2",          "--no-progress"};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
    const AppRun run = run_capture(args, recorder);
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::string> expected = GetParam().at_open;
    expected.insert(expected.end(), GetParam().reset.begin(), GetParam().reset.end());
    EXPECT_EQ(recorder.calls, expected);
    for (std::size_t i = 0; i < recorder.calls.size(); ++i) {
        EXPECT_EQ(recorder.requests_then[i], 0u) << "an S went out before " << recorder.calls[i];
    }
    EXPECT_EQ(board.requests(), 2u);
    EXPECT_EQ(read_file(folder / "run" / "raw.txt"), board.sent());
    EXPECT_NE(run.err.find("waiting 3.5 s for its run to end"), std::string::npos) << run.err;
    const std::string source =
        "# source: port " + board.port() + " at 9600 baud, the board reset through " + GetParam().reset_line + "\n";
    EXPECT_NE(read_file(folder / "run" / "run.csv").find(source), std::string::npos) << source;
}

// Without --reset the lines are put to their idle state and nothing else:
// no pulse, no wait.
TEST_P(CaptureLines, WithoutResetOnlyGoIdle)
{
    FakeBoard board(BoardScript{});
    Recorder recorder(&board);
    ScratchFolder folder;
    std::vector<std::string> args = {"--port",    board.port(), "--out",        (folder / "run").string(),
                                     "--timeout", "2",          "--no-progress"};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
    const AppRun run = run_capture(args, recorder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(recorder.calls, GetParam().at_open);
    EXPECT_EQ(board.requests(), 2u);
}

// A byte the reset left on the line while the board ran is no answer to
// the S: the log starts clean.
TEST(CaptureLines, WhatTheResetLeftOnTheLineIsNoPartOfTheLogs)
{
    FakeBoard board(BoardScript{});
    // This process's own view of the port's input queue, opened before the
    // tool takes the port.
    const int watch = ::open(board.port().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    Recorder recorder(&board);
    const Pause record = recorder.pause();
    bool glitch_queued = false;
    const Pause glitch_during_the_pulse = [&](std::chrono::milliseconds how_long) {
        if (how_long == reset_pulse) {
            board.send_unasked(std::string(1, '\0'));
            int queued = 0;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (::ioctl(watch, FIONREAD, &queued) == 0 && queued == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            glitch_queued = queued > 0;
        }
        return record(how_long);
    };
    ScratchFolder folder;
    const AppRun run = run_capture(
        {"--port", board.port(), "--reset", "--out", (folder / "run").string(), "--timeout", "2", "--no-progress"},
        recorder, glitch_during_the_pulse);
    ::close(watch);
    ASSERT_TRUE(glitch_queued) << "the byte never reached the port";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(folder / "run" / "raw.txt"), board.sent());
}

INSTANTIATE_TEST_SUITE_P(Wirings, CaptureLines, ::testing::ValuesIn(wiring_cases),
                         [](const auto &test) { return std::string(test.param.name); });

struct Refusal {
    const char *name;
    int error_number;  // what the driver answers every line call
    bool reset;
    int status;
    const char *said;  // empty: nothing about the lines at all
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class RefusedLines : public ::testing::TestWithParam<Refusal> {};

// A port without modem lines serves a capture as before and says nothing
// of them, unless --reset needs them; a driver that fails on them is told.
TEST_P(RefusedLines, StopOnlyACaptureThatNeedsThem)
{
    const Refusal &c = GetParam();
    FakeBoard board(BoardScript{});
    Recorder recorder(&board);
    recorder.refusal = c.error_number;
    ScratchFolder folder;
    std::vector<std::string> args = {"--port",    board.port(), "--out",        (folder / "run").string(),
                                     "--timeout", "2",          "--no-progress"};
    if (c.reset) args.emplace_back("--reset");
    const AppRun run = run_capture(args, recorder);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (std::string(c.said).empty()) {
        for (const char *word : {"modem", "DTR", "RTS"}) EXPECT_EQ(run.err.find(word), std::string::npos) << run.err;
    } else {
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    EXPECT_EQ(board.requests(), c.status == 2 ? 0u : 2u);
    EXPECT_EQ(std::filesystem::exists(folder / "run"), c.status != 2);
    for (const std::string &call : recorder.calls) EXPECT_EQ(call.find("pause"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, RefusedLines,
    ::testing::Values(Refusal{"pty", ENOTTY, false, 0, ""}, Refusal{"pty_old_kernel", EINVAL, false, 0, ""},
                      Refusal{"pty_reset", ENOTTY, true, 2,
                              " has no modem lines (DTR, RTS) to reset the board through: it is a pseudo-terminal"},
                      Refusal{"failing", EIO, false, 0, "note: cannot put DTR and RTS of "},
                      Refusal{"failing_reset", EIO, true, 2, "--reset: cannot set the modem lines of "}),
    [](const auto &test) { return std::string(test.param.name); });

struct Silence {
    const char *name;
    std::vector<std::string> flags;
    int refusal;
    const char *said;      // in the No answer paragraph
    const char *not_said;  // nor this
};

void PrintTo(const Silence &c, std::ostream *os) { *os << c.name; }

class SilentBoard : public ::testing::TestWithParam<Silence> {};

// A board that does not answer: on a port with modem lines the advice
// turns to them, after --reset to the line that was pulsed.
TEST_P(SilentBoard, NoAnswerPointsAtTheLinesWhereThereAreAny)
{
    BoardScript script;
    script.answers = false;
    FakeBoard board(script);
    Recorder recorder(&board);
    recorder.refusal = GetParam().refusal;
    ScratchFolder folder;
    std::vector<std::string> args = {"--port",    board.port(), "--out",        (folder / "run").string(),
                                     "--timeout", "0.2",        "--no-progress"};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
    const AppRun run = run_capture(args, recorder);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("No answer: no byte came within 0.2 s"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(GetParam().not_said), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SilentBoard,
    ::testing::Values(Silence{"with_lines", {}, 0, "opening the port restarts it: capture with --reset.", "pulse"},
                      Silence{"after_reset",
                              {"--reset"},
                              0,
                              "after a reset pulse on DTR was over: does the board's reset hang on DTR",
                              "capture with --reset"},
                      Silence{"after_reset_on_rts",
                              {"--reset", "--control-swap"},
                              0,
                              "after a reset pulse on RTS was over: does the board's reset hang on RTS",
                              "capture with --reset"},
                      Silence{"without_lines", {}, ENOTTY, "press reset and capture again", "--reset"}),
    [](const auto &test) { return std::string(test.param.name); });

struct Interruption {
    const char *name;
    std::size_t pauses_finished;
    std::vector<std::string> calls_after_open;
};

void PrintTo(const Interruption &i, std::ostream *os) { *os << i.name; }

class InterruptedReset : public ::testing::TestWithParam<Interruption> {};

// Ctrl-C during the pulse or the wait: reset is released all the same, and
// no S goes out.
TEST_P(InterruptedReset, LeavesTheBoardOutOfResetAndAsksNothing)
{
    FakeBoard board(BoardScript{});
    Recorder recorder(&board);
    recorder.pauses_to_finish = GetParam().pauses_finished;
    ScratchFolder folder;
    const AppRun run = run_capture(
        {"--port", board.port(), "--reset", "--out", (folder / "run").string(), "--timeout", "2", "--no-progress"},
        recorder);
    EXPECT_EQ(run.status, 130) << run.err;
    std::vector<std::string> expected = {"RTS cleared", "DTR cleared"};
    expected.insert(expected.end(), GetParam().calls_after_open.begin(), GetParam().calls_after_open.end());
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(recorder.levels, (LineLevels{false, false}));
    EXPECT_EQ(board.requests(), 0u);
    EXPECT_NE(run.err.find("Interrupted after 0 of 1200 lines"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptedReset,
    ::testing::Values(
        Interruption{"during_the_pulse", 0, {"RTS cleared", "DTR asserted", "pause 200 ms", "DTR cleared"}},
        Interruption{
            "during_the_run", 1, {"RTS cleared", "DTR asserted", "pause 200 ms", "DTR cleared", "pause 3500 ms"}}),
    [](const auto &test) { return std::string(test.param.name); });

struct LeftSettings {
    const char *name;
    int refusal;          // of the lines at open
    speed_t rate_before;  // the port's rate when the tool opens it
    bool hupcl_after;
    speed_t rate_after;
};

void PrintTo(const LeftSettings &l, std::ostream *os) { *os << l.name; }

class SettingsLeft : public ::testing::TestWithParam<LeftSettings> {};

// A port with modem lines keeps them where the tool left them once it
// closes: no HUPCL, no rate of 0 (both clear the lines). A port without them
// gets its settings back exactly.
TEST_P(SettingsLeft, KeepTheLinesWhereTheToolSetThem)
{
    const LeftSettings &c = GetParam();
    FakeBoard board(BoardScript{});
    const int fd = ::open(board.port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_cflag |= HUPCL;
    ::cfsetispeed(&before, c.rate_before);
    ::cfsetospeed(&before, c.rate_before);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    ASSERT_EQ(::cfgetospeed(&before), c.rate_before);
    Recorder recorder;
    recorder.refusal = c.refusal;
    {
        SerialPort port(board.port(), 9600, {}, LineControl{ControlWiring{}, recorder.maker()});
        EXPECT_EQ(port.has_modem_lines(), c.refusal == 0);
        termios during{};
        ASSERT_EQ(::tcgetattr(fd, &during), 0);
        EXPECT_EQ(during.c_cflag & HUPCL, 0u);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ((after.c_cflag & HUPCL) != 0, c.hupcl_after);
    EXPECT_EQ(::cfgetospeed(&after), c.rate_after);
    EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(HUPCL | CBAUD),
              before.c_cflag & ~static_cast<tcflag_t>(HUPCL | CBAUD));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ports, SettingsLeft,
                         ::testing::Values(LeftSettings{"with_lines", 0, B19200, false, B19200},
                                           LeftSettings{"with_lines_at_rate_0", 0, B0, false, B9600},
                                           LeftSettings{"without_lines", ENOTTY, B19200, true, B19200},
                                           LeftSettings{"without_lines_at_rate_0", ENOTTY, B0, true, B0}),
                         [](const auto &test) { return std::string(test.param.name); });

// The levels lpc21isp sets for a wiring, in the order it sets them: read
// off its TIOCMSET calls (which a pseudo-terminal refuses, after strace has
// seen them). With -termonly it enters the ISP (reset and ISP entry active,
// then reset released, then both released) and then resets the board into
// its own code (reset alone active, then released).
std::vector<LineLevels> lpc21isp_levels(const std::vector<std::string> &flags)
{
    ScratchFolder folder;
    BoardScript silent;
    silent.answers = false;
    FakeBoard board(silent);
    const auto trace = folder / "trace";
    SpawnOptions o;
    o.argv = {"strace", "-qq", "-e", "trace=ioctl", "-e", "signal=none", "-o", trace.string(), "lpc21isp"};
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.argv.insert(o.argv.end(), {"-termonly", (folder / "none.hex").string(), board.port(), "9600", "12000"});
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.own_process_group = true;
    ChildProcess strace(o);
    std::vector<LineLevels> levels;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (levels.size() < 5 && std::chrono::steady_clock::now() < deadline && !strace.poll_exit()) {
        std::this_thread::sleep_for(20ms);
        levels.clear();
        for (const std::string &line : split_lines(std::filesystem::exists(trace) ? read_file(trace) : "")) {
            const std::size_t call = line.find("TIOCMSET, [");
            if (call == std::string::npos) continue;
            const std::size_t from = call + 11;
            const std::string bits = line.substr(from, line.find(']', from) - from);
            const auto has = [&bits](const std::string &name) {
                std::size_t at = 0;
                while ((at = bits.find(name, at)) != std::string::npos) {
                    const std::size_t end = at + name.size();
                    if ((at == 0 || bits[at - 1] == '|') && (end == bits.size() || bits[end] == '|')) return true;
                    at = end;
                }
                return false;
            };
            levels.push_back(LineLevels{has("TIOCM_DTR"), has("TIOCM_RTS")});
        }
    }
    const bool ended = strace.poll_exit().has_value();
    strace.stop(2000ms);
    if (levels.size() < 5) {
        ADD_FAILURE() << "lpc21isp set the lines " << levels.size() << " times" << (ended ? " and ended" : "")
                      << "; the trace:\n"
                      << (std::filesystem::exists(trace) ? read_file(trace) : "(none)");
    }
    return levels;
}

struct Lpc21ispWiring {
    const char *name;
    std::vector<std::string> lpc21isp_flags;
    ControlWiring wiring;
};

void PrintTo(const Lpc21ispWiring &w, std::ostream *os) { *os << w.name; }

class Lpc21ispConvention : public ::testing::TestWithParam<Lpc21ispWiring> {};

// The tool's wiring choices mean what lpc21isp's do: the same levels for
// reset and ISP entry active, for ISP entry alone, for the idle state, and
// for the reset pulse that starts the board's own code.
TEST_P(Lpc21ispConvention, SetsTheLevelsLpc21ispSets)
{
    const std::vector<LineLevels> theirs = lpc21isp_levels(GetParam().lpc21isp_flags);
    ASSERT_GE(theirs.size(), 5u);
    const ControlWiring &wiring = GetParam().wiring;

    Recorder ours;
    auto lines = ours.maker()(-1);
    const auto drive = [&](bool reset, bool isp) {
        lines->set(wiring.reset_line(), wiring.asserted_for(reset));
        lines->set(wiring.isp_line(), wiring.asserted_for(isp));
        return ours.levels;
    };
    EXPECT_EQ(drive(true, true), theirs[0]) << "reset and ISP entry active";
    EXPECT_EQ(drive(false, true), theirs[1]) << "ISP entry active";

    ours.levels = LineLevels{};  // as the open leaves them
    ASSERT_EQ(set_idle(*lines, wiring), 0);
    EXPECT_EQ(ours.levels, theirs[2]) << "idle";
    const ResetResult result = reset_and_wait_out_run(*lines, wiring, 1ms, ours.pause());
    ASSERT_EQ(result.error_number, 0);
    ASSERT_EQ(ours.levels_at_pauses.size(), 2u);
    EXPECT_EQ(ours.levels_at_pauses[0], theirs[3]) << "the reset pulse into the board's code";
    EXPECT_EQ(ours.levels_at_pauses[1], theirs[4]) << "the board's run";
    EXPECT_EQ(ours.levels, theirs[4]) << "after the reset";
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, Lpc21ispConvention,
    ::testing::Values(Lpc21ispWiring{"control", {"-control"}, ControlWiring{false, false}},
                      Lpc21ispWiring{"controlinv", {"-control", "-controlinv"}, ControlWiring{false, true}},
                      Lpc21ispWiring{"controlswap", {"-control", "-controlswap"}, ControlWiring{true, false}},
                      Lpc21ispWiring{"controlinv_controlswap",
                                     {"-control", "-controlinv", "-controlswap"},
                                     ControlWiring{true, true}}),
    [](const auto &test) { return std::string(test.param.name); });

// What a pseudo-terminal answers: it has no modem lines, which is how the
// simulated board's port and these tests' boards show up.
TEST(ModemLines, APseudoTerminalHasNone)
{
    FakeBoard board(BoardScript{});
    SerialPort port(board.port(), 9600, {});
    EXPECT_FALSE(port.has_modem_lines());
    EXPECT_TRUE(means_no_modem_lines(port.modem_lines_error())) << port.modem_lines_error();
}

}  // namespace

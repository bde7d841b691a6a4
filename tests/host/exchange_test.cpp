// The upload over a real pseudo-terminal against a board played by the test,
// which knows exactly what it sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "board_support.h"
#include "host/diagnosis.h"
#include "host/exchange.h"
#include "host/line_format.h"
#include "host/serial_port.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;
using namespace std::chrono_literals;

// Runs whole captures through Exchange against a FakeBoard and compares the record with the bytes
// the board says it sent. The usual path is to fill in a BoardScript, start the board, call
// capture() and look at the endings and lines of the two logs; some tests pass the record on to
// explain() and check its words. The board has to exist before the port is opened, since the
// port's path comes from it. Keys of the damage map count from 1 over both logs: 1 to 600 is the
// speed log, 601 to 1200 the reference log. An undamaged line is six bytes.
struct Capture {
    CaptureRecord record;
    std::vector<std::string> reported;  // lines the hook saw as damaged, as described
};

// The hook writes into the local c by reference, so it may be called only while run() is at work,
// before this function returns. With no interrupted callback given, a test has no way to stop the
// capture early.
Capture capture(FakeBoard &board, std::chrono::milliseconds timeout = 1000ms, std::function<bool()> interrupted = {})
{
    SerialPort port(board.port(), 9600);
    Capture c;
    ExchangeHooks hooks;
    hooks.interrupted = std::move(interrupted);
    hooks.on_line = [&](const LogRecord &log, const Line &line) {
        // The new line is already the last one in the log when the hook is called, hence size() -
        // 1 as its index. A cut-off line carries a problem too, but is left out, so that reported
        // holds damage alone.
        if (!line.problem.empty() && !line.cut_off) c.reported.push_back(describe_line(log, log.lines.size() - 1));
    };
    ExchangeSettings settings;
    settings.timeout = timeout;
    c.record = Exchange(settings, hooks).run(port);
    return c;
}

TEST(Exchange, AFullCaptureIsByteForByteWhatTheBoardSent)
{
    FakeBoard board(BoardScript{});
    const Capture c = capture(board);
    EXPECT_TRUE(c.record.clean());
    EXPECT_EQ(c.record.raw(), board.sent());
    // Five characters and a line feed make six bytes; two logs of 600 lines make 7200.
    EXPECT_EQ(board.sent().size(), 1200u * 6u);
    // One request for each log.
    EXPECT_EQ(board.requests(), 2u);
    ASSERT_EQ(c.record.speed.lines.size(), 600u);
    ASSERT_EQ(c.record.reference.lines.size(), 600u);
    const std::vector<std::string> expected = first_order_log(0.0, -3.0, 0.02);
    for (std::size_t k = 0; k < 600; ++k) {
        // strtod stops at the line feed. Both sides come from the same five characters, so the
        // comparison can be exact, with no tolerance.
        ASSERT_EQ(c.record.speed.lines[k].value, std::strtod(expected[k].c_str(), nullptr)) << k;
        ASSERT_EQ(c.record.reference.lines[k].value, -3.0) << k;
    }
    EXPECT_TRUE(c.reported.empty());
}

struct Paced {
    const char *what;
    // A fixed seed for each case gives the same bursts and pauses on every run, so a failure can
    // be repeated.
    unsigned seed;
    std::size_t pause_before;  // offset into each log's bytes of a 1 s pause in its last line
};

// googletest finds this through the namespace of the parameter's type, so it has to stay beside
// the struct. Without it a failure would print the struct's raw bytes.
void PrintTo(const Paced &p, std::ostream *os) { *os << p.what; }

class PacedDelivery : public ::testing::TestWithParam<Paced> {};

// Bursts of 1 to 64 bytes with pauses of up to 1 s between any two of them,
// one of them inside each log's last line: the capture is clean and has every
// byte, whatever the pauses look like.
TEST_P(PacedDelivery, OfAFaultFreeBoardIsACleanCapture)
{
    const Paced &p = GetParam();
    BoardScript script;
    script.delivery = Delivery{};
    script.delivery->seed = p.seed;
    script.delivery->pauses_before = {p.pause_before};
    FakeBoard board(script);
    // The silence limit is three times the longest pause. With a limit close to 1 s, a board that
    // merely paused could be taken for one that had stalled.
    const Capture c = capture(board, 3000ms);

    // Both sides are escaped so that a mismatch prints its control bytes readably.
    EXPECT_EQ(escape_bytes(c.record.raw()), escape_bytes(board.sent()));
    EXPECT_EQ(c.record.speed.ending, Ending::complete);
    EXPECT_EQ(c.record.reference.ending, Ending::complete);
    EXPECT_EQ(c.record.speed.lines.size(), 600u);
    EXPECT_EQ(c.record.reference.lines.size(), 600u);
    EXPECT_TRUE(c.record.clean());
    // The message is built only when the expectation fails, so front() is reached only when
    // reported has an entry.
    EXPECT_TRUE(c.reported.empty()) << c.reported.front();
}

// The last line of a log starts at offset 599 * 6 = 3594. Its second byte is therefore at 3595,
// its third at 3596 and its line feed at 3599, and the pause comes before the byte at the given
// offset.
INSTANTIATE_TEST_SUITE_P(Bursts, PacedDelivery,
                         ::testing::Values(Paced{"pause_before_the_last_lines_third_byte", 1, 599 * 6 + 2},
                                           Paced{"pause_before_the_last_line_feed", 2, 599 * 6 + 5},
                                           Paced{"pause_after_the_last_lines_first_byte", 3, 599 * 6 + 1}),
                         [](const auto &test) { return std::string(test.param.what); });

struct Damage {
    const char *what;
    std::size_t exchange_line;
    // Replaces the whole line, line feed included, so it may be shorter than six bytes or have no
    // line feed at all.
    std::string bytes;
    const char *report;  // what the report of the damaged line starts with
    // More than 1 when a missing line feed lets the damage run into the line after it.
    std::size_t lines_damaged;
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.what; }

class DamagedLine : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedLine, IsReportedWithItsNumberAndKept)
{
    const Damage &d = GetParam();
    BoardScript script;
    script.damage[d.exchange_line] = d.bytes;
    FakeBoard board(script);
    const Capture c = capture(board);

    EXPECT_EQ(c.record.raw(), board.sent());
    EXPECT_FALSE(c.record.clean());
    // Damage must not change the count: a line lost or gained here would shift the number of each
    // later line in the reports.
    EXPECT_EQ(c.record.speed.lines_in_log(), 600u);
    EXPECT_EQ(c.record.reference.lines_in_log(), 600u);
    // Damage is no stall: both logs end whole, without waiting for the time-out.
    EXPECT_EQ(c.record.speed.ending, Ending::complete);
    EXPECT_EQ(c.record.reference.ending, Ending::complete);
    // This has to be an ASSERT, because reported[0] is read next.
    ASSERT_EQ(c.reported.size(), d.lines_damaged);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // reason that follows the prefix is left open.
    EXPECT_EQ(c.reported[0].rfind(d.report, 0), 0u) << c.reported[0];
    // The hook's count and the record's own count must agree. Both logs are added up because the
    // case may hit either one.
    const std::size_t malformed = c.record.speed.malformed_lines() + c.record.reference.malformed_lines();
    EXPECT_EQ(malformed, d.lines_damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Noise, DamagedLine,
    ::testing::Values(Damage{"digit", 37, "1.2#4\n", "speed log line 37 is malformed", 1},
                      Damage{"framing_errors", 600, std::string("\0\0\0\0\0\n", 6), "speed log line 600 is malformed",
                             1},
                      Damage{"line_feed", 601, "-3.00\x8a", "reference log line 1 is malformed", 1},
                      Damage{"last_line", 1200, "-3.#0\n", "reference log line 600 is malformed", 1},
                      Damage{"byte_lost", 250, "0.12\n", "speed log line 250 is malformed", 1},
                      Damage{"byte_lost_in_the_last_speed_line", 600, "-2.9\n", "speed log line 600 is malformed", 1},
                      Damage{"byte_lost_in_the_last_line", 1200, "-3.0\n", "reference log line 600 is malformed", 1},
                      Damage{"non_finite", 300, "inf", "speed log line 300 is malformed", 2}),
    [](const auto &test) { return std::string(test.param.what); });

struct AddedByte {
    const char *what;
    std::size_t exchange_line;  // 1-based over the 1200
    std::size_t at;             // where in that line the byte goes
    char byte;
    std::size_t malformed;  // lines of that log, within it, that make no value
    const char *beyond;     // the line left over past the log's 600
};

void PrintTo(const AddedByte &a, std::ostream *os) { *os << a.what; }

class LineWithAnAddedByte : public ::testing::TestWithParam<AddedByte> {};

TEST_P(LineWithAnAddedByte, StaysInItsLogAndEveryByteIsKept)
{
    const AddedByte &a = GetParam();
    BoardScript script;
    script.line_gap = 200us;  // line by line, as a board sends them, not all in one read
    const bool in_speed = a.exchange_line <= 600;
    // The remainder maps both halves of the numbering to 0 to 599: 640 gives reference_lines[39].
    // The text is copied before the byte goes in, so the script's own lines stay undamaged for the
    // comparison at the end.
    std::string line = (in_speed ? script.speed_lines : script.reference_lines).at((a.exchange_line - 1) % 600);
    line.insert(a.at, 1, a.byte);
    script.damage[a.exchange_line] = line;
    FakeBoard board(script);
    const Capture c = capture(board, 10000ms);

    EXPECT_EQ(c.record.raw(), board.sent());
    const LogRecord &hit = in_speed ? c.record.speed : c.record.reference;
    EXPECT_EQ(hit.ending, Ending::complete);
    EXPECT_EQ(hit.lines_in_log(), 600u);
    // The one added byte turns 600 lines sent into 601 lines read. The extra one is kept and
    // flagged as beyond the log, and lines_in_log() leaves it out.
    ASSERT_EQ(hit.lines.size(), 601u);
    EXPECT_TRUE(hit.lines.back().beyond_log);
    EXPECT_EQ(escape_bytes(hit.lines.back().bytes), escape_bytes(a.beyond));
    EXPECT_EQ(hit.malformed_lines(), a.malformed);

    // The other log must match line by line. A byte carried over from the speed log would show up
    // here as a shift in the reference log.
    const LogRecord &other = in_speed ? c.record.reference : c.record.speed;
    const std::vector<std::string> &other_sent = in_speed ? script.reference_lines : script.speed_lines;
    EXPECT_EQ(other.ending, Ending::complete);
    ASSERT_EQ(other.lines.size(), 600u);
    for (std::size_t k = 0; k < 600; ++k) {
        ASSERT_EQ(other.lines[k].bytes, other_sent[k]) << k;
        ASSERT_EQ(other.lines[k].problem, "") << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Noise, LineWithAnAddedByte,
                         ::testing::Values(AddedByte{"in_a_speed_line", 37, 2, '5', 2, "-3.01\n"},
                                           AddedByte{"in_the_last_speed_line", 600, 5, ' ', 1, "\n"},
                                           AddedByte{"in_a_reference_line", 640, 2, '3', 2, "-3.00\n"}),
                         [](const auto &test) { return std::string(test.param.what); });

TEST(Exchange, ALineThatGoesOnTalkingAfterALogIsNotWaitedOutForEver)
{
    // 600 lines, then 1400 more at a line a millisecond: the capture keeps
    // what came within its time-out after the log and then goes on.
    BoardScript script;
    script.speed_lines = first_order_log(0.0, -3.0, 0.02, 2000);
    script.line_gap = 1ms;
    FakeBoard board(script);
    const Capture c = capture(board, 200ms);
    EXPECT_EQ(c.record.speed.ending, Ending::complete);
    EXPECT_EQ(c.record.speed.lines_in_log(), 600u);
    // lines holds what came after the log as well, while lines_in_log() stops at 600; the
    // difference is what was read of the babble.
    const std::size_t beyond = c.record.speed.lines.size() - c.record.speed.lines_in_log();
    EXPECT_GT(beyond, 0u);
    // At a millisecond or more for each line, 200 ms let in roughly 200 of the 1400. The bound is
    // wide so that a slow machine does not fail the test.
    EXPECT_LT(beyond, 1400u) << "the capture read the whole babble";
    // The board never fell silent after its log, yet the capture must still move on and ask for
    // the reference.
    EXPECT_TRUE(c.record.reference.requested);
}

TEST(Exchange, ABoardThatNeverAnswersTimesOut)
{
    BoardScript script;
    script.answers = false;
    FakeBoard board(script);
    const Capture c = capture(board, 200ms);
    EXPECT_EQ(c.record.speed.ending, Ending::not_started);
    EXPECT_FALSE(c.record.reference.requested);  // no second S for a silent board
    EXPECT_TRUE(c.record.raw().empty());
    EXPECT_EQ(board.requests(), 1u);

    LinkContext context;
    context.port = board.port();
    // explain() takes the time-out from the context and not from the capture, so it is given again
    // here in seconds, to match the 200 ms above.
    context.timeout_s = 0.2;
    const std::vector<std::string> words = explain(c.record, context);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_NE(words[0].find("No answer: no byte came within 0.2 s"), std::string::npos) << words[0];
    // What keeps a board from answering at all; no byte came, so no sign of
    // a noisy cable.
    for (const char *check : {"powered", board.port().c_str(), "reset", "--baud"}) {
        EXPECT_NE(words[0].find(check), std::string::npos) << check << " in " << words[0];
    }
    EXPECT_EQ(words[0].find("cable"), std::string::npos) << words[0];
}

struct Cut {
    // Counted over both logs: 850 is the whole speed log and 250 lines of the reference log.
    std::size_t lines;
    std::size_t speed_lines;
    std::size_t reference_lines;
    const char *said;
    const char *then = nullptr;  // the next paragraph, when there is one
};

void PrintTo(const Cut &c, std::ostream *os) { *os << c.lines << " lines"; }

class ShortCapture : public ::testing::TestWithParam<Cut> {};

TEST_P(ShortCapture, KeepsWhatArrivedAndSaysHowMuch)
{
    const Cut &cut = GetParam();
    BoardScript script;
    script.silent_after_lines = cut.lines;
    FakeBoard board(script);
    const Capture c = capture(board, 200ms);
    EXPECT_EQ(c.record.raw(), board.sent());
    EXPECT_EQ(c.record.speed.lines_in_log(), cut.speed_lines);
    EXPECT_EQ(c.record.reference.lines_in_log(), cut.reference_lines);
    // Each line that came is well formed, but a capture with a log cut short is still not clean.
    EXPECT_FALSE(c.record.clean());

    LinkContext context;
    context.port = board.port();
    context.timeout_s = 0.2;
    const std::vector<std::string> words = explain(c.record, context);
    ASSERT_FALSE(words.empty());
    EXPECT_NE(words[0].find(cut.said), std::string::npos) << words[0];
    // Only the case that stops within the speed log expects a second paragraph, about the
    // reference log that was then missing too.
    if (cut.then) {
        ASSERT_GE(words.size(), 2u);
        EXPECT_NE(words[1].find(cut.then), std::string::npos) << words[1];
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, ShortCapture,
                         ::testing::Values(Cut{250, 250, 0, "speed log stopped after 250 of 600 lines",
                                               "The reference log did not come either"},
                                           Cut{600, 600, 0, "reference log did not"},
                                           Cut{850, 600, 250, "reference log stopped after 250 of 600 lines"}),
                         [](const auto &test) { return "after_" + std::to_string(test.param.lines) + "_lines"; });

TEST(Exchange, ALineThatClosesEndsTheCaptureWithWhatArrived)
{
    BoardScript script;
    script.hang_up_after_lines = 100;
    script.line_gap = 200us;
    FakeBoard board(script);
    const Capture c = capture(board);
    // A closed port has an ending of its own, distinct from the stalled one that silence gives.
    EXPECT_EQ(c.record.speed.ending, Ending::closed);
    EXPECT_EQ(c.record.raw(), board.sent());
    EXPECT_EQ(c.record.speed.lines_in_log(), 100u);
}

TEST(Exchange, AnInterruptionStopsTheCaptureAndKeepsWhatArrived)
{
    BoardScript script;
    script.line_gap = 1ms;
    FakeBoard board(script);
    // The condition looks at what the board has sent, not at what was read. The gap of 1 ms
    // spreads 600 lines over at least 0.6 s, which leaves time for the interruption to land inside
    // the speed log.
    const Capture c = capture(board, 1000ms, [&] { return board.lines_sent() >= 50; });
    EXPECT_EQ(c.record.speed.ending, Ending::interrupted);
    EXPECT_FALSE(c.record.reference.requested);
    EXPECT_GT(c.record.speed.lines_in_log(), 0u);
    EXPECT_LT(c.record.speed.lines_in_log(), 600u);
    const std::string sent = board.sent();
    // The board may have sent more by the time the capture stopped, so the record need only be a
    // prefix of it.
    EXPECT_EQ(sent.compare(0, c.record.raw().size(), c.record.raw()), 0);
}

struct CutOff {
    const char *name;
    // A plain function pointer: the lambdas in the table can capture nothing and work on the
    // script alone.
    void (*stop)(BoardScript &);  // how the bytes stop half-way through line 168
    bool interrupt = false;       // Ctrl-C while they have stopped
    Ending ending;
    const char *problem;
    const char *said;  // the first paragraph of the explanation
};

void PrintTo(const CutOff &c, std::ostream *os) { *os << c.name; }

class LineCutOff : public ::testing::TestWithParam<CutOff> {};

// The line the bytes stopped in is cut off, whatever stopped them, and no
// damage: nothing speaks of noise.
TEST_P(LineCutOff, WhereTheBytesStoppedIsNoDamage)
{
    const CutOff &cut = GetParam();
    BoardScript script;
    // The script has to be changed before the board is built from it.
    cut.stop(script);
    FakeBoard board(script);
    // An interruption comes once this process has read all 1003 bytes; the
    // capture's silence limit is then longer than the test can take to see that.
    const Capture c = capture(board, cut.interrupt ? 600000ms : 200ms, [&] {
        // Testing cut.interrupt first keeps the other two cases from ever being interrupted; they
        // must end by themselves. The wait of 0 ms makes the last call a mere poll, as this
        // callback should not hold up the capture.
        return cut.interrupt && board.sent().size() >= 1003 && wait_until_read(::getpid(), board.port(), 0ms);
    });
    EXPECT_EQ(c.record.speed.ending, cut.ending);
    // 167 whole lines and one byte: 167 * 6 + 1 = 1003.
    EXPECT_EQ(c.record.raw(), board.sent().substr(0, 1003));
    ASSERT_EQ(c.record.speed.lines.size(), 168u);
    // The cut-off line is kept as the 168th entry but does not count as a line of the log, so the
    // explanation speaks of 167.
    EXPECT_EQ(c.record.speed.lines_in_log(), 167u);
    EXPECT_TRUE(c.record.speed.lines.back().cut_off);
    EXPECT_EQ(c.record.speed.lines.back().problem, cut.problem);
    EXPECT_TRUE(c.reported.empty()) << c.reported.front();

    LinkContext context;
    context.port = board.port();
    context.timeout_s = 0.2;
    const std::vector<std::string> words = explain(c.record, context);
    ASSERT_FALSE(words.empty());
    EXPECT_NE(words[0].find(cut.said), std::string::npos) << words[0];
    for (const std::string &w : words) {
        EXPECT_EQ(w.find("damaged"), std::string::npos) << w;
        EXPECT_EQ(w.find("Noise"), std::string::npos) << w;
    }
}

// Line 168 starts at byte 1002: one of its bytes came, as in a pause there.
void cut_in_line_168(BoardScript &s) { s.damage[168] = s.speed_lines.at(167).substr(0, 1); }

INSTANTIATE_TEST_SUITE_P(
    Stops, LineCutOff,
    ::testing::Values(CutOff{"an_interruption",
                             [](BoardScript &s) {
                                 s.delivery = Delivery{};
                                 // The one long pause wanted is placed by offset below. At 600 s,
                                 // another one drawn at random would hold up the test.
                                 s.delivery->long_pause_share = 0.0;
                                 s.delivery->long_pause = 600s;  // the Ctrl-C lands inside it
                                 s.delivery->pauses_before = {1003};
                             },
                             true, Ending::interrupted, "cut off by the interruption",
                             "Interrupted after 167 of 1200 lines"},
                      CutOff{"a_port_that_goes_away",
                             [](BoardScript &s) {
                                 cut_in_line_168(s);
                                 // The shortened line counts as a line sent, so its single byte
                                 // goes out before the port closes.
                                 s.hang_up_after_lines = 168;
                             },
                             false, Ending::closed, "cut off where the port closed",
                             "went away after 167 of 600 lines of the speed log: is the USB cable still plugged in? "
                             "What arrived is saved. Line 168 arrived cut off there"},
                      CutOff{"a_line_that_falls_silent",
                             [](BoardScript &s) {
                                 cut_in_line_168(s);
                                 s.silent_after_lines = 168;
                             },
                             false, Ending::stalled, "cut off where the line fell silent",
                             "The speed log stopped after 167 of 600 lines: no byte for 0.2 s. What arrived is saved. "
                             "Line 168 arrived cut off there"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(Exchange, WorkOnWhatWasReadNeverEndsALogWhileBytesWait)
{
    // A line beyond the log comes 5 ms after its last one, while the tool is
    // still busy with that: it stays with its log.
    BoardScript script;
    script.speed_lines = first_order_log(0.0, -3.0, 0.02, 601);
    script.delivery = Delivery{};
    script.delivery->short_pause = 0ms;
    script.delivery->long_pause_share = 0.0;
    script.delivery->long_pause = 5ms;
    script.delivery->pauses_before = {600 * 6};
    FakeBoard board(script);
    SerialPort port(board.port(), 9600);
    ExchangeHooks hooks;
    hooks.on_line = [](const LogRecord &log, const Line &) {
        if (log.name == "speed" && log.lines.size() == 600) std::this_thread::sleep_for(60ms);
    };
    ExchangeSettings settings;
    settings.timeout = 1000ms;
    const CaptureRecord record = Exchange(settings, hooks).run(port);
    EXPECT_EQ(record.raw(), board.sent());
    ASSERT_EQ(record.speed.lines.size(), 601u);
    EXPECT_TRUE(record.speed.lines.back().beyond_log);
    ASSERT_EQ(record.reference.lines.size(), 600u);
    // Comparing the bytes would reveal a speed line that had slipped into the reference log.
    for (const Line &line : record.reference.lines) ASSERT_EQ(line.bytes, "-3.00\n");
}

TEST(Diagnosis, AReferenceLineThatReadsOtherwiseIsMarkedSuspect)
{
    BoardScript script;
    script.damage[640] = "-3.01\n";  // still a number: only the known reference gives it away
    FakeBoard board(script);
    Capture c = capture(board);
    EXPECT_TRUE(c.record.clean());
    EXPECT_EQ(mark_reference_deviations(c.record.reference, -3.0), 1u);
    EXPECT_FALSE(c.record.clean());
    EXPECT_EQ(describe_line(c.record.reference, 39).rfind("reference log line 40 is suspect", 0), 0u);
    EXPECT_EQ(c.record.reference.lines[39].value, -3.01);  // kept
}

}  // namespace

// The result upload on the simulated board: the line format of the two logs,
// requests that arrive during the run and are kept by the UART, bytes that
// are not requests, bytes lost to the receive FIFO's overrun, and silence
// where no request was made.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "firmware_harness.h"
#include "link/scripted_host.h"

namespace speedlab::fwtest {
namespace {

// UART0 at 9600 Bd with divisor 390: bits of 16 x 390 clocks, 10 a frame.
constexpr double kBitSeconds = 16.0 * 390.0 / 60e6;
constexpr double kFrameSeconds = 10.0 * kBitSeconds;
constexpr size_t kLogBytes = kLogLength * 6;

std::string reference_log()
{
    std::string text;
    for (unsigned k = 0; k < kLogLength; ++k) text += "-3.00\n";
    return text;
}

std::string speed_log(const Board &board)
{
    std::string text;
    for (const float v : read_float_array(board, "main::buffer")) text += board_line(v);
    return text;
}

// "" if the texts are equal, else their first differing lines.
std::string first_difference(const std::string &actual, const std::string &expected)
{
    if (actual == expected) return "";
    size_t line = 0, start = 0;
    for (size_t i = 0; i < actual.size() && i < expected.size() && actual[i] == expected[i]; ++i) {
        if (actual[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    auto line_at = [start](const std::string &text) {
        const size_t end = text.find('\n', start);
        return start >= text.size() ? std::string("(end)")
                                    : text.substr(start, end == std::string::npos ? end : end - start + 1);
    };
    return "line " + std::to_string(line) + " is \"" + line_at(actual) + "\", expected \"" + line_at(expected) +
           "\" (" + std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size()) + ")";
}

bool is_status_read(const MmioAccess &r) { return !r.write && r.address == reg::U0_LSR; }
bool is_byte_read(const MmioAccess &r) { return !r.write && r.address == reg::U0_RBR; }
bool is_byte_write(const MmioAccess &r) { return r.write && r.address == reg::U0_THR; }

bool is_uart(const MmioAccess &r) { return r.address >= reg::U0 && r.address < reg::U0 + 0x1000; }

// The upload as the trace shows it: every access from the first one to the
// serial port after the end of the run, with the byte reads picked out.
struct Upload {
    std::vector<const MmioAccess *> rows;
    std::vector<size_t> reads;  // indices into `rows`
    std::string bytes_read;
};

Upload upload_of(const RunTrace &t)
{
    Upload u;
    size_t first = t.expiry_row + 1;
    while (first < t.rows.size() && !is_uart(t.rows[first])) ++first;
    for (size_t i = first; i < t.rows.size(); ++i) {
        const MmioAccess &r = t.rows[i];
        u.rows.push_back(&r);
        if (is_byte_read(r)) {
            u.reads.push_back(u.rows.size() - 1);
            u.bytes_read += static_cast<char>(r.value);
        }
    }
    return u;
}

// The text written to THR between rows [begin, end) of an upload.
std::string written(const Upload &u, size_t begin, size_t end)
{
    std::string text;
    for (size_t i = begin; i < end && i < u.rows.size(); ++i) {
        if (is_byte_write(*u.rows[i])) text += static_cast<char>(u.rows[i]->value);
    }
    return text;
}

// Whether some status read in rows [begin, end) found no byte waiting.
bool waited_for_a_byte(const Upload &u, size_t begin, size_t end)
{
    for (size_t i = begin; i < end; ++i) {
        if (is_status_read(*u.rows[i]) && (u.rows[i]->value & reg::LSR_RDR) == 0) return true;
    }
    return false;
}

// A whole run with the given host, once per test suite.
template <HostScript (*make_script)()>
class UploadRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = run_image(firmware_image(), make_script());
        if (run_->result.reason == StopReason::idle) run_->board->drain();
    }
    static void TearDownTestSuite() { run_.reset(); }

    void SetUp() override
    {
        ASSERT_EQ(run_->at_main.reason, StopReason::stop_condition) << run_->at_main.message;
        ASSERT_EQ(run_->trace.error, "") << run_->trace.error;
        // After the second log the firmware idles in main.
        ASSERT_EQ(run_->result.reason, StopReason::idle) << run_->result.message;
        ASSERT_EQ(function_at(run_->board->image(), run_->result.pc), "main") << run_->result.where;
        ASSERT_TRUE(run_->result.warnings.empty()) << run_->result.warnings.front();
    }

    static Board &board() { return *run_->board; }
    static const ScriptedHost &host() { return *run_->host; }
    static const RunTrace &trace() { return run_->trace; }
    static Cycle end_of_run() { return trace().rows[trace().expiry_row].cycle; }

    // Checked for every host: both logs arrive complete and exactly as the
    // line format renders the logged values, and nothing else arrives.
    void expect_both_logs_and_nothing_else()
    {
        const std::string received = host().received_text();
        ASSERT_EQ(received.size(), 2 * kLogBytes);
        EXPECT_EQ(first_difference(received.substr(0, kLogBytes), speed_log(board())), "") << "speed log";
        EXPECT_EQ(first_difference(received.substr(kLogBytes), reference_log()), "") << "reference log";
        // Nothing went out before the run was over.
        EXPECT_GT(host().received().front().cycle, end_of_run());
    }

    static std::unique_ptr<TracedRun> run_;
};

template <HostScript (*make_script)()>
std::unique_ptr<TracedRun> UploadRun<make_script>::run_;

// ---------------------------------------------------------------- one request kept, one lost

// During the run: fifteen bytes that are not requests (a lowercase s among
// them), a request as the sixteenth, and three more bytes, requests among
// them, that find the receive FIFO full. Later, more bytes that are not
// requests and then the second request; and one more request while the
// second log is on its way, which must stay unanswered.
const std::string kNoiseDuringRun = std::string("s\x00\xffQ\r\n?s", 8) + "abcdefg";
const std::string kLostDuringRun = "SsS";
const std::string kNoiseBeforeSecond = std::string("s\x00q", 3);
constexpr double kSecondRequestAt = 8.5;

HostScript one_request_kept_one_lost()
{
    HostScript s;
    s.request_second_log = false;
    s.sends = {
        {0.5, kNoiseDuringRun + "S" + kLostDuringRun}, {8.0, kNoiseBeforeSecond}, {kSecondRequestAt, "S"}, {10.0, "S"}};
    return s;
}

using OneRequestKeptOneLost = UploadRun<one_request_kept_one_lost>;

TEST_F(OneRequestKeptOneLost, BothLogsArriveByteForByte) { expect_both_logs_and_nothing_else(); }

TEST_F(OneRequestKeptOneLost, RequestKeptDuringTheRunIsServedAsSoonAsTheRunEnds)
{
    const Upload u = upload_of(trace());
    ASSERT_GE(u.reads.size(), 16u);
    // The sixteen bytes the FIFO kept are read oldest first, straight
    // after the stop, without waiting for any of them.
    EXPECT_EQ(u.bytes_read.substr(0, 16), kNoiseDuringRun + "S");
    const size_t request = u.reads[15];
    EXPECT_FALSE(waited_for_a_byte(u, 0, request));
    EXPECT_EQ(written(u, 0, request), "") << "something was sent before the request was read";
    // The speed log follows that request and nothing is read in between;
    // its first byte finds the transmitter free.
    ASSERT_GT(u.reads.size(), 16u);
    EXPECT_EQ(first_difference(written(u, request, u.reads[16]), speed_log(board())), "");
    size_t first_write = request + 1;
    while (first_write < u.rows.size() && !is_byte_write(*u.rows[first_write])) {
        EXPECT_TRUE(is_status_read(*u.rows[first_write])) << as_access(*u.rows[first_write]);
        EXPECT_NE(u.rows[first_write]->value & reg::LSR_THRE, 0u) << "the first byte waited";
        ++first_write;
    }
    EXPECT_LT(first_write, u.reads[16]);
}

TEST_F(OneRequestKeptOneLost, BytesBeyondTheSixteenthAreLostToTheOverrun)
{
    EXPECT_EQ(board().uart0().bytes_lost_on_receive(), kLostDuringRun.size());
    // The chip flags the overrun in the first status read after the run.
    const Upload u = upload_of(trace());
    ASSERT_FALSE(u.rows.empty());
    ASSERT_TRUE(is_status_read(*u.rows.front()));
    EXPECT_NE(u.rows.front()->value & 0x02u, 0u) << "LSR.OE not set";
    // The lost requests released nothing: after the speed log the
    // firmware waits, and only the late request brings the second log.
    ASSERT_EQ(u.reads.size(), 16u + kNoiseBeforeSecond.size() + 1);
    EXPECT_EQ(u.bytes_read.substr(16), kNoiseBeforeSecond + "S");
    EXPECT_TRUE(waited_for_a_byte(u, u.reads[15], u.reads[16]));
}

TEST_F(OneRequestKeptOneLost, NothingIsSentWithoutARequest)
{
    const Upload u = upload_of(trace());
    ASSERT_EQ(u.reads.size(), 16u + kNoiseBeforeSecond.size() + 1);
    // Bytes that are not requests, lowercase s included, are read and get
    // no answer.
    const size_t second_request = u.reads.back();
    EXPECT_EQ(written(u, u.reads[16], second_request), "");
    const Clock &clock = board().clock();
    EXPECT_GE(clock.seconds_at(u.rows[second_request]->cycle), kSecondRequestAt + 9.5 * kBitSeconds)
        << "the second request was read before it arrived";
    // On the line: silence from the end of the speed log until the second
    // request is in.
    const std::vector<ReceivedByte> &bytes = host().received();
    ASSERT_EQ(bytes.size(), 2 * kLogBytes);
    EXPECT_GT(clock.seconds_at(bytes[kLogBytes].cycle), kSecondRequestAt + kFrameSeconds);
    // The speed log was complete before those bytes came, so the firmware
    // was waiting for them.
    EXPECT_LT(clock.seconds_at(bytes[kLogBytes - 1].cycle), 8.0);
}

TEST_F(OneRequestKeptOneLost, RequestAfterTheSecondLogIsNeverRead)
{
    const Upload u = upload_of(trace());
    ASSERT_FALSE(u.reads.empty());
    // Nothing but the reference log follows the second request.
    const size_t second_request = u.reads.back();
    EXPECT_EQ(first_difference(written(u, second_request, u.rows.size()), reference_log()), "");
    for (size_t i = second_request + 1; i < u.rows.size(); ++i) {
        if (!is_byte_write(*u.rows[i]) && !is_status_read(*u.rows[i])) {
            ADD_FAILURE() << "after the second request: " << as_access(*u.rows[i]);
            break;
        }
    }
    // The request sent during the second log is still in the FIFO.
    EXPECT_EQ(peek_register(board(), reg::U0_FIFOLVL) & 0xFu, 1u);
    EXPECT_EQ(host().received().size(), 2 * kLogBytes);
}

// ---------------------------------------------------------------- requests in time for both logs

HostScript three_requests_during_the_run()
{
    HostScript s;
    s.request_second_log = false;
    s.sends = {{0.5, "SSS"}};
    return s;
}

using ThreeRequestsDuringTheRun = UploadRun<three_requests_during_the_run>;

TEST_F(ThreeRequestsDuringTheRun, BothLogsArriveByteForByte) { expect_both_logs_and_nothing_else(); }

TEST_F(ThreeRequestsDuringTheRun, TwoEarlyRequestsReleaseBothLogsBackToBack)
{
    const Upload u = upload_of(trace());
    ASSERT_EQ(u.bytes_read, "SS") << "the third request was read";
    EXPECT_FALSE(waited_for_a_byte(u, 0, u.rows.size()));
    EXPECT_EQ(first_difference(written(u, u.reads[0], u.reads[1]), speed_log(board())), "");
    EXPECT_EQ(first_difference(written(u, u.reads[1], u.rows.size()), reference_log()), "");

    // On the line the reference log follows the speed log with no more
    // pause than between two lines of one log.
    const std::vector<ReceivedByte> &bytes = host().received();
    ASSERT_EQ(bytes.size(), 2 * kLogBytes);
    Cycle longest_inside = 0;
    for (size_t i = 1; i < kLogBytes; ++i)
        longest_inside = std::max(longest_inside, bytes[i].cycle - bytes[i - 1].cycle);
    EXPECT_LE(bytes[kLogBytes].cycle - bytes[kLogBytes - 1].cycle, longest_inside);
    EXPECT_EQ(peek_register(board(), reg::U0_FIFOLVL) & 0xFu, 1u);
}

// ---------------------------------------------------------------- the line format

struct LineCase {
    float value;
    const char *line;
};

TEST(LogLines, EachValueGoesOutAsTheFirstFiveCharactersOfItsRendering)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const LineCase cases[] = {
        {2.9981f, "2.998\n"},
        {-3.0f, "-3.00\n"},
        {12.5f, "12.50\n"},
        {-12.5f, "-12.5\n"},
        {0.0f, "0.000\n"},
        // A zero count with the direction rule applied.
        {-0.0f, "-0.00\n"},
        // Rounded to six decimals before it is cut.
        {2.9999998f, "3.000\n"},
        {-2.9999998f, "-3.00\n"},
        {0.99999994f, "1.000\n"},
        {-0.99999994f, "-1.00\n"},
        {0.0000004f, "0.000\n"},
        {-0.0000004f, "-0.00\n"},
        {1234.5f, "1234.\n"},
        {-1234.5f, "-1234\n"},
        {12345.5f, "12345\n"},
        {1e30f, "10000\n"},
        {-0.0548f, "-0.05\n"},
        // Shorter than five characters: no line feed.
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
        {-nan, "-nan"},
    };
    std::vector<float> values;
    std::string expected;
    for (unsigned k = 0; k < kLogLength; ++k) {
        const LineCase &c = cases[k % std::size(cases)];
        values.push_back(c.value);
        expected += c.line;
    }
    for (const LineCase &c : cases) {
        EXPECT_EQ(board_line(c.value), c.line) << "the native rendering the runs are judged by";
    }

    Board board(firmware_image(), traced_options());
    HostScript script;
    script.request_second_log = false;
    auto host = std::make_unique<ScriptedHost>(script);
    const ScriptedHost &h = *host;
    board.set_host(std::move(host));
    ASSERT_EQ(board.call("SystemInit").run.reason, StopReason::stop_condition);
    ASSERT_EQ(board.call("inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit", {{9600}, {}}).run.reason,
              StopReason::stop_condition);
    board.write_memory(kScratchText, values.data(), values.size() * sizeof(float));
    const CallResult r = board.call("enviar_registro", {{kScratchText}, {}});
    ASSERT_EQ(r.run.reason, StopReason::stop_condition) << r.run.message;
    board.drain();
    const std::string received = h.received_text();
    size_t at = 0;
    for (unsigned k = 0; k < kLogLength; ++k) {
        const std::string line = cases[k % std::size(cases)].line;
        if (received.compare(at, line.size(), line) != 0) {
            ADD_FAILURE() << "line " << k << " for " << values[k] << ": \"" << received.substr(at, line.size())
                          << "\", expected \"" << line << "\"";
            break;
        }
        at += line.size();
    }
    EXPECT_EQ(received.size(), expected.size());
}

}  // namespace
}  // namespace speedlab::fwtest

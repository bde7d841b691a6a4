// The speeds the board can log: every line an edge count renders to passes,
// every other number is suspect; a single sample the motor cannot reach is
// suspect too, and no ordinary response is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board_support.h"
#include "host/exchange.h"
#include "host/line_format.h"
#include "host/speed_check.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

std::string without_line_feed(const std::string &line) { return line.substr(0, 5); }

// Every reading below 10 rad/s either way, against the lines the board
// logs for 0 to 200 edges per window in either direction.
TEST(BoardSpeed, IsExactlyWhatSomeEdgeCountRendersTo)
{
    std::set<std::string> logged;
    for (std::uint32_t edges = 0; edges <= 200; ++edges) {
        for (const bool reverse : {false, true}) {
            logged.insert(without_line_feed(board_line(logged_speed(edges, reverse))));
        }
    }
    ASSERT_TRUE(logged.count("-0.00"));  // no edges with the direction bit set
    for (int i = 0; i < 10000; ++i) {
        char positive[16], negative[16];
        std::snprintf(positive, sizeof positive, "%d.%03d", i / 1000, i % 1000);
        ASSERT_EQ(is_board_speed(positive), logged.count(positive) == 1) << positive;
        if (i < 1000) {
            std::snprintf(negative, sizeof negative, "-%d.%02d", i / 100, i % 100);
            ASSERT_EQ(is_board_speed(negative), logged.count(negative) == 1) << negative;
        }
    }
}

TEST(BoardSpeed, TheFirmwaresConversionGivesItsLines)
{
    EXPECT_EQ(speed_text(55, true), "-3.01");
    EXPECT_EQ(speed_text(0, true), "-0.00");
    EXPECT_EQ(speed_text(1, false), "0.054");
    // One edge in a 0.5 ms window: 1/2048 of a motor turn, 1/112 of that at the output.
    EXPECT_NEAR(experiment::speed_step_rad_s, 2.0 * M_PI / (2048.0 * 112.0) / 0.0005, 1e-12);
}

// The speed the firmware computed, back from its line: exactly below
// 10 rad/s either way; past that, where five characters may show several
// counts alike ("-10.0"), the speed of one of the counts that show it.
TEST(BoardSpeed, ComesBackFromItsLineAsTheFirmwareComputedIt)
{
    for (std::uint32_t edges = 0; edges <= 4000; ++edges) {
        for (const bool reverse : {false, true}) {
            const double line = std::strtod(speed_text(edges, reverse).c_str(), nullptr);
            const std::optional<double> speed = firmware_speed_of(line);
            ASSERT_TRUE(speed.has_value()) << edges << " " << reverse;
            if (experiment::window_speed_rad_s(edges) < 10.0) {
                ASSERT_EQ(*speed, speed_for_edges(edges, reverse)) << edges << " " << reverse;
            } else {
                ASSERT_EQ(speed_text(
                              static_cast<std::uint32_t>(std::lround(std::fabs(*speed) / experiment::speed_step_rad_s)),
                              reverse),
                          speed_text(edges, reverse));
            }
        }
    }
    for (const double none : {-5.72, 0.05, 1e308, std::nan("")}) EXPECT_FALSE(firmware_speed_of(none)) << none;
}

std::vector<std::optional<double>> values_of(const std::vector<std::string> &lines)
{
    std::vector<std::optional<double>> out;
    out.reserve(lines.size());
    for (const std::string &line : lines) out.push_back(check_line(line).value);
    return out;
}

struct Response {
    const char *what;
    std::vector<std::string> lines;
};

void PrintTo(const Response &r, std::ostream *os) { *os << r.what; }

class OrdinaryResponse : public ::testing::TestWithParam<Response> {};

TEST_P(OrdinaryResponse, HasNoSuspectSample)
{
    LogRecord log = speed_log_of(GetParam().lines);
    EXPECT_EQ(mark_speed_deviations(log), 0u);
    for (const Line &line : log.lines) ASSERT_FALSE(line.suspect) << line.problem;
}

std::vector<std::string> reversing(double tau_s)
{
    // Up to +3 and back through zero to -3: the sign changes on the way.
    std::vector<std::string> up = first_order_log(0.0, 3.0, tau_s, 300);
    const std::vector<std::string> down = first_order_log(3.0, -3.0, tau_s, 300);
    up.insert(up.end(), down.begin(), down.end());
    return up;
}

INSTANTIATE_TEST_SUITE_P(Logs, OrdinaryResponse,
                         ::testing::Values(Response{"step_of_20_ms", first_order_log(0.0, -3.0, 0.02)},
                                           Response{"step_of_2_ms", first_order_log(0.0, -3.0, 0.002)},
                                           Response{"flat_out_step", first_order_log(0.0, 9.0, 0.022)},
                                           Response{"reversal", reversing(0.01)},
                                           Response{"at_rest", constant_log(0.0)},
                                           Response{"at_rest_backwards", constant_log(-0.0)}),
                         [](const auto &test) { return std::string(test.param.what); });

struct Spike {
    const char *what;
    std::size_t line;  // 0-based
    std::string bytes;
    const char *said;  // how the problem starts
};

void PrintTo(const Spike &s, std::ostream *os) { *os << s.what; }

class DamagedSpeed : public ::testing::TestWithParam<Spike> {};

TEST_P(DamagedSpeed, IsSuspectAndLeftOutOfTheValues)
{
    std::vector<std::string> lines = first_order_log(0.0, -3.0, 0.02);
    lines.at(GetParam().line) = GetParam().bytes;
    LogRecord log = speed_log_of(lines);
    EXPECT_EQ(mark_speed_deviations(log), 1u);
    const Line &hit = log.lines[GetParam().line];
    EXPECT_TRUE(hit.suspect);
    EXPECT_EQ(hit.problem.rfind(GetParam().said, 0), 0u) << hit.problem;
    EXPECT_EQ(hit.bytes, GetParam().bytes);
    EXPECT_FALSE(log.values()[GetParam().line].has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Digits, DamagedSpeed,
    ::testing::Values(
        // -1.75 is 32 edges, -5.75 is 105: both are lines the board sends.
        Spike{"a_jump_on_the_grid", 36, "-5.75\n", "reads -5.75, 3.95 rad/s away from its neighbouring samples"},
        Spike{"off_the_grid", 299, "-3.00\n", "reads -3.00, which no whole number of encoder edges"},
        Spike{"the_first_sample", 0, "3.013\n", "reads 3.013, 2.95 rad/s away"},
        Spike{"the_last_sample", 599, "-2.08\n", "reads -2.08, 0.93 rad/s away"},
        Spike{"a_sign_lost", 400, "3.013\n", "reads 3.013, 6.02 rad/s away"}),
    [](const auto &test) { return std::string(test.param.what); });

TEST(JumpBound, ComesFromTheCapturesOwnSteps)
{
    // The faster the response, the larger the change it may make per sample.
    const JumpBound slow = jump_bound(values_of(first_order_log(0.0, -3.0, 0.02)));
    const JumpBound fast = jump_bound(values_of(first_order_log(0.0, -3.0, 0.002)));
    EXPECT_LT(slow.limit_edges, fast.limit_edges);
    EXPECT_GE(slow.limit_edges, 2.0);
    // One wild sample does not move it.
    std::vector<std::string> lines = first_order_log(0.0, -3.0, 0.02);
    lines[300] = "-9.00\n";
    EXPECT_EQ(jump_bound(values_of(lines)).limit_edges, slow.limit_edges);
}

}  // namespace

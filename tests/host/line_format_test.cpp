// The line format: what the board's truncated "%f" can produce passes with
// its value, anything else is caught.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

#include "board_support.h"
#include "host/line_format.h"

namespace {

using speedlab::host::check_line;
using speedlab::host::escape_bytes;
using speedlab::host::testing::board_line;

// Checks check_line() from both sides: text that board_line() makes from a number must yield a
// value, and text the board's format cannot produce must yield a reason instead. A good line is
// the first five characters of the number's "%f" form and a line feed, so digits are dropped and
// never rounded. Tables of cases feed the parameterized tests, and a sweep of random numbers
// covers what the tables leave out. escape_bytes(), tested last, also makes the failure messages
// of the other tests readable.
struct Rendering {
    double logged;
    const char *line;
    // What the five characters read back as, which may be less exact than logged: 1234.5678 is
    // sent as "1234." and reads as 1234.
    double value;
};

// Readable test names in ctest's list.
void PrintTo(const Rendering &r, std::ostream *os) { *os << escape_bytes(r.line); }

// A value as a test name: 2p5 for 2.5, minus3 for -3.
std::string value_name(double v)
{
    char text[32];
    // googletest accepts only letters, digits and underscores in a case name and wants each name
    // once. Ten significant digits keep the table's values apart, and -0.0 prints as "-0", so it
    // becomes minus0 beside 0.
    std::snprintf(text, sizeof text, "%.10g", v);
    std::string name;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '-') {
            name += "minus";
        } else if (*c == '.') {
            name += 'p';
        } else {
            name += *c;
        }
    }
    return name;
}

class BoardRendering : public ::testing::TestWithParam<Rendering> {};

TEST_P(BoardRendering, IsTheTruncatedFixedRenderingAndReadsBack)
{
    const Rendering &r = GetParam();
    EXPECT_EQ(board_line(r.logged), r.line);
    const auto check = check_line(r.line);
    ASSERT_TRUE(check.value.has_value()) << check.problem;
    EXPECT_EQ(*check.value, r.value);
    // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(*check.value), std::signbit(r.value));
}

INSTANTIATE_TEST_SUITE_P(Values, BoardRendering,
                         ::testing::Values(Rendering{2.9981, "2.998\n", 2.998}, Rendering{-3.0, "-3.00\n", -3.0},
                                           Rendering{12.5, "12.50\n", 12.5}, Rendering{-12.5, "-12.5\n", -12.5},
                                           Rendering{0.0, "0.000\n", 0.0}, Rendering{-0.0, "-0.00\n", -0.0},
                                           Rendering{1234.5678, "1234.\n", 1234.0},
                                           Rendering{12345.678, "12345\n", 12345.0},
                                           Rendering{-1234.5, "-1234\n", -1234.0},
                                           Rendering{-123.45, "-123.\n", -123.0}, Rendering{0.00049, "0.000\n", 0.0},
                                           Rendering{-0.0009, "-0.00\n", -0.0}),
                         [](const auto &test) { return value_name(test.param.logged); });

TEST(LineFormat, EveryRenderingOfASweepOfFloatsPasses)
{
    // The fixed seed makes each run try the same 20000 numbers.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> magnitude(-6.0, 5.0);
    for (int i = 0; i < 20000; ++i) {
        // Magnitudes run from 0.000001 to about 100000 and each second number is negative. The
        // small end is truncated to "0.000" or "-0.00"; at the large end the five characters are
        // used up before the point.
        const double v = (i % 2 ? -1.0 : 1.0) * std::pow(10.0, magnitude(random));
        // Going through float drops the digits a float cannot hold before the number is rendered.
        const std::string line = board_line(static_cast<double>(static_cast<float>(v)));
        const auto check = check_line(line);
        ASSERT_TRUE(check.value.has_value()) << escape_bytes(line) << ": " << check.problem;
        EXPECT_EQ(*check.value, std::strtod(line.substr(0, 5).c_str(), nullptr));
    }
}

struct Malformed {
    const char *name;
    // A std::string and not a C string, because one case consists of NUL bytes and needs its
    // length given.
    std::string line;
};

void PrintTo(const Malformed &m, std::ostream *os) { *os << escape_bytes(m.line); }

class NotFromTheBoard : public ::testing::TestWithParam<Malformed> {};

TEST_P(NotFromTheBoard, IsMalformedWithAReason)
{
    const auto check = check_line(GetParam().line);
    // A refused line has no value and always a reason, so a caller can test either one.
    EXPECT_FALSE(check.value.has_value()) << escape_bytes(GetParam().line);
    EXPECT_FALSE(check.problem.empty());
}

// Length alone does not decide. "00000\n" has five digits and a line feed like the valid
// "12345\n", but zero would be sent with a point, as "0.000\n". "1.234\r" and "1.2345" have six
// bytes but no line feed at the end.
INSTANTIATE_TEST_SUITE_P(
    Lines, NotFromTheBoard,
    ::testing::Values(Malformed{"a_digit_hit", "1.2#4\n"}, Malformed{"a_leading_zero", "01.23\n"},
                      Malformed{"a_plus_sign", "+1.23\n"}, Malformed{"a_leading_space", " 1.23\n"},
                      Malformed{"two_points", "1..23\n"}, Malformed{"no_digit_before_the_point", "-.123\n"},
                      Malformed{"an_exponent", "1e-05\n"}, Malformed{"a_minus_inside", "12-34\n"},
                      Malformed{"only_minus_signs", "-----\n"}, Malformed{"a_minus_at_the_end", "1.23-\n"},
                      Malformed{"nul_bytes", std::string("\0\0\0\0\0\n", 6)},
                      Malformed{"a_carriage_return_for_the_line_feed", "1.234\r"},
                      Malformed{"six_characters_and_no_line_feed", "1.2345"}, Malformed{"four_characters", "1.23\n"},
                      Malformed{"five_characters_and_no_line_feed", "1.234"}, Malformed{"only_a_line_feed", "\n"},
                      Malformed{"nothing", ""}, Malformed{"six_characters", "1.2345\n"}, Malformed{"inf", "inf"},
                      Malformed{"minus_inf", "-inf"}, Malformed{"nan", "nan"}, Malformed{"minus_nan", "-nan"},
                      Malformed{"inf_and_a_line_feed", "inf\n"}, Malformed{"minus_zeros_without_a_point", "-0000\n"},
                      Malformed{"zeros_without_a_point", "00000\n"}),
    [](const auto &test) { return std::string(test.param.name); });

struct ShortLine {
    const char *name;
    std::string line;
    // The exact text, since the wording changes with the count: 1 character, but 4 characters.
    const char *problem;
};

void PrintTo(const ShortLine &s, std::ostream *os) { *os << escape_bytes(s.line); }

class ShortLineProblem : public ::testing::TestWithParam<ShortLine> {};

TEST_P(ShortLineProblem, SaysHowMuchCame) { EXPECT_EQ(check_line(GetParam().line).problem, GetParam().problem); }

// The reason depends on where the line ends. "-2.9\n" has its line feed too early, "-2" stops
// without one, and "-2.99x" has all six bytes but the wrong one last, so no count is given for it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ShortLineProblem,
    ::testing::Values(ShortLine{"line_feed_after_one_character", "-\n", "line feed after 1 character instead of five"},
                      ShortLine{"line_feed_after_four_characters", "-2.9\n",
                                "line feed after 4 characters instead of five"},
                      ShortLine{"one_byte", "-", "ends after 1 byte without a line feed"},
                      ShortLine{"two_bytes", "-2", "ends after 2 bytes without a line feed"},
                      ShortLine{"another_byte_for_the_line_feed", "-2.99x", "no line feed after the five characters"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(EscapeBytes, ShowsEveryByteReadably)
{
    EXPECT_EQ(escape_bytes("1.234\n"), "1.234\\n");
    // The length of 5 is needed because the text starts with a NUL, which would otherwise end it
    // at once.
    EXPECT_EQ(escape_bytes(std::string("\0\x7f\xff\r\t", 5)), "\\x00\\x7f\\xff\\r\\t");
    // Quotes and backslashes are escaped as well, so a backslash that was in the data cannot be
    // mistaken for the start of an escape.
    EXPECT_EQ(escape_bytes("a\"b\\c"), "a\\\"b\\\\c");
}

}  // namespace

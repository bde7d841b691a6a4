// The line format: what the board's truncated "%f" can produce passes with
// its value, anything else is caught.
#include <gtest/gtest.h>

#include <cmath>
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

// `logged` is the number given to the board, `line` the six bytes it should send, and `value` what
// those bytes read back as, which differs from `logged` wherever digits were cut.
struct Rendering {
    double logged;
    const char *line;
    double value;
};

// Readable test names in ctest's list.
void PrintTo(const Rendering &r, std::ostream *os) { *os << escape_bytes(r.line); }

class BoardRendering : public ::testing::TestWithParam<Rendering> {};

TEST_P(BoardRendering, IsTheTruncatedFixedRenderingAndReadsBack)
{
    const Rendering &r = GetParam();
    // Checks the test's own `board_line` against lines written out by hand, because the sweep
    // below and other tests rely on it to make their input.
    EXPECT_EQ(board_line(r.logged), r.line);
    const auto check = check_line(r.line);
    ASSERT_TRUE(check.value.has_value()) << check.problem;
    EXPECT_EQ(*check.value, r.value);
    // -0.0 and 0.0 compare equal, so the sign has to be checked separately.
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
                         [](const auto &test) { return "case_" + std::to_string(test.index); });

TEST(LineFormat, EveryRenderingOfASweepOfFloatsPasses)
{
    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> magnitude(-6.0, 5.0);
    for (int i = 0; i < 20000; ++i) {
        // Drawing the exponent evenly gives small and large values equal weight, from 1e-6 up to
        // 1e5, with the signs alternating.
        const double v = (i % 2 ? -1.0 : 1.0) * std::pow(10.0, magnitude(random));
        // The trip through `float` leaves the value with single precision before it is printed as
        // a double.
        const std::string line = board_line(static_cast<double>(static_cast<float>(v)));
        const auto check = check_line(line);
        ASSERT_TRUE(check.value.has_value()) << escape_bytes(line) << ": " << check.problem;
        // The expected value is that of the five characters kept, not of `v`. For a large negative
        // number even an integer digit is lost: -12345.6 is sent as "-1234".
        EXPECT_EQ(*check.value, std::strtod(line.substr(0, 5).c_str(), nullptr));
    }
}

class NotFromTheBoard : public ::testing::TestWithParam<std::string> {};

TEST_P(NotFromTheBoard, IsMalformedWithAReason)
{
    const auto check = check_line(GetParam());
    EXPECT_FALSE(check.value.has_value()) << escape_bytes(GetParam());
    EXPECT_FALSE(check.problem.empty());
}

// Some of these would satisfy a lenient number parser, such as "+1.23", " 1.23", "1e-05" and
// "01.23", but "%f" does not write them that way. "00000" fails because "%f" puts a decimal point
// after a single leading zero. Others have a good number but the wrong sixth byte, or none.
INSTANTIATE_TEST_SUITE_P(Lines, NotFromTheBoard,
                         ::testing::Values(std::string("1.2#4\n"), std::string("01.23\n"), std::string("+1.23\n"),
                                           std::string(" 1.23\n"), std::string("1..23\n"), std::string("-.123\n"),
                                           std::string("1e-05\n"), std::string("12-34\n"), std::string("-----\n"),
                                           std::string("1.23-\n"), std::string("\0\0\0\0\0\n", 6),
                                           std::string("1.234\r"), std::string("1.2345"), std::string("1.23\n"),
                                           std::string("1.234"), std::string("\n"), std::string(""),
                                           std::string("1.2345\n"), std::string("inf"), std::string("-inf"),
                                           std::string("nan"), std::string("-nan"), std::string("inf\n"),
                                           std::string("-0000\n"), std::string("00000\n")),
                         [](const auto &test) { return "case_" + std::to_string(test.index); });

struct ShortLine {
    std::string line;
    const char *problem;
};

class ShortLineProblem : public ::testing::TestWithParam<ShortLine> {};

TEST_P(ShortLineProblem, SaysHowMuchCame) { EXPECT_EQ(check_line(GetParam().line).problem, GetParam().problem); }

// These fix the wording for a line feed that comes too early, for bytes that end without one, and
// for a sixth byte that is something else, including the singular for one character or byte.
INSTANTIATE_TEST_SUITE_P(Lines, ShortLineProblem,
                         ::testing::Values(ShortLine{"-\n", "line feed after 1 character instead of five"},
                                           ShortLine{"-2.9\n", "line feed after 4 characters instead of five"},
                                           ShortLine{"-", "ends after 1 byte without a line feed"},
                                           ShortLine{"-2", "ends after 2 bytes without a line feed"},
                                           ShortLine{"-2.99x", "no line feed after the five characters"}),
                         [](const auto &test) { return "case_" + std::to_string(test.index); });

TEST(EscapeBytes, ShowsEveryByteReadably)
{
    EXPECT_EQ(escape_bytes("1.234\n"), "1.234\\n");
    // The length is given because the text starts with a zero byte. Bytes without a short escape
    // come out as two hex digits.
    EXPECT_EQ(escape_bytes(std::string("\0\x7f\xff\r\t", 5)), "\\x00\\x7f\\xff\\r\\t");
    // Quotes and backslashes are escaped as well, so a backslash in the data cannot be mistaken
    // for the start of an escape.
    EXPECT_EQ(escape_bytes("a\"b\\c"), "a\\\"b\\\\c");
}

}  // namespace

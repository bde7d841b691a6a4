// Framing: damage to one byte costs one line and never shifts the lines after
// it; the bytes of the stream all come out again, in order.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/line_format.h"
#include "host/line_framer.h"

namespace {

using speedlab::host::escape_bytes;
using speedlab::host::LineFramer;

struct Framing {
    const char *what;
    std::string stream;
    std::vector<std::string> lines;
};

// `next(false)` hands out the lines that are already certain. `next(true)` then says that no more
// bytes will come, which releases a short or unfinished rest.
std::vector<std::string> frame_all_at_once(const std::string &stream)
{
    LineFramer framer;
    framer.feed(stream);
    std::vector<std::string> lines;
    while (auto line = framer.next(false)) lines.push_back(*line);
    while (auto line = framer.next(true)) lines.push_back(*line);
    return lines;
}

// Drains the framer after each byte, so a line is decided with as little known about what follows
// as possible. The result must be the same as for one large feed.
std::vector<std::string> frame_byte_by_byte(const std::string &stream)
{
    LineFramer framer;
    std::vector<std::string> lines;
    for (const char c : stream) {
        framer.feed(std::string(1, c));
        while (auto line = framer.next(false)) lines.push_back(*line);
    }
    while (auto line = framer.next(true)) lines.push_back(*line);
    return lines;
}

void PrintTo(const Framing &f, std::ostream *os) { *os << f.what; }

class FramerCase : public ::testing::TestWithParam<Framing> {};

TEST_P(FramerCase, CutsTheStreamIntoTheExpectedLines)
{
    const Framing &f = GetParam();
    for (const auto &lines : {frame_all_at_once(f.stream), frame_byte_by_byte(f.stream)}) {
        std::vector<std::string> shown, expected;
        for (const auto &l : lines) shown.push_back(escape_bytes(l));
        for (const auto &l : f.lines) expected.push_back(escape_bytes(l));
        EXPECT_EQ(shown, expected) << f.what;
    }
}

// A line feed in sixth place ends a line even if an earlier one stands inside it, so "2.\n00\n"
// stays whole. If the sixth byte is something else, an earlier line feed ends the line, as in
// "2.00\n". With no line feed among the six, all six are taken: "1.0002.000\n" gives "1.0002" and
// ".000\n", and the next line is in step again.
INSTANTIATE_TEST_SUITE_P(
    Damage, FramerCase,
    ::testing::Values(Framing{"clean", "1.000\n2.000\n3.000\n", {"1.000\n", "2.000\n", "3.000\n"}},
                      Framing{"digit hit", "1.000\n2.0#0\n3.000\n", {"1.000\n", "2.0#0\n", "3.000\n"}},
                      Framing{"line feed hit", "1.000X2.000\n3.000\n", {"1.000X", "2.000\n", "3.000\n"}},
                      Framing{"digit turned line feed", "1.000\n2.\n00\n3.000\n", {"1.000\n", "2.\n00\n", "3.000\n"}},
                      Framing{"byte lost", "1.000\n2.00\n3.000\n", {"1.000\n", "2.00\n", "3.000\n"}},
                      Framing{"line feed lost", "1.0002.000\n3.000\n", {"1.0002", ".000\n", "3.000\n"}},
                      Framing{"non-finite value", "1.000\ninf3.000\n4.000\n", {"1.000\n", "inf3.0", "00\n", "4.000\n"}},
                      Framing{"cut off", "1.000\n2.0", {"1.000\n", "2.0"}},
                      Framing{"short last line", "1.000\n2.00\n", {"1.000\n", "2.00\n"}}, Framing{"nothing", "", {}}),
    [](const auto &test) {
        std::string name = test.param.what;
        // GoogleTest accepts only letters, digits and underscores in these names.
        for (char &c : name) c = c == ' ' || c == '-' ? '_' : c;
        return name;
    });

TEST(LineFramer, WaitsForTheBytesThatDecideALine)
{
    LineFramer framer;
    framer.feed("1.0\n");
    EXPECT_FALSE(framer.next(false).has_value());  // a short line, or a damaged byte?
    framer.feed("0\n2.000\n");
    // The sixth byte turned out to be a line feed, so the earlier one counts as a damaged
    // character within the same line.
    EXPECT_EQ(framer.next(false), std::optional<std::string>("1.0\n0\n"));
    EXPECT_EQ(framer.next(false), std::optional<std::string>("2.000\n"));
    EXPECT_FALSE(framer.next(false).has_value());
}

}  // namespace

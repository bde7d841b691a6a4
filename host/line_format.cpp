#include "host/line_format.h"

#include <cstdlib>

#include "host/experiment.h"

namespace speedlab::host {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%f" writes an optional minus, the integer part without leading zeros (a
// single 0 below one), a point and six decimals. Cut to five characters, that
// leaves e.g. "2.998", "-3.00", "1234.", "12345", "-1234".
bool is_truncated_fixed(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t integer_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::size_t integer_digits = i - integer_start;
    // Refuses "-" alone and ".1234": a digit must come before the point.
    if (integer_digits == 0) return false;
    // Lets "0.123" through but not "01.23".
    if (integer_digits > 1 && text[integer_start] == '0') return false;
    if (i == text.size()) return true;  // the cut fell inside the integer part
    if (text[i] != '.') return false;
    // The point may be the last character, as in "1234."; the loop then has nothing to check.
    for (++i; i < text.size(); ++i) {
        if (!is_digit(text[i])) return false;
    }
    return true;
}

}  // namespace

LineCheck check_line(std::string_view line)
{
    constexpr std::size_t text_length = experiment::line_length - 1;
    LineCheck check;
    const bool ends_in_line_feed = !line.empty() && line.back() == '\n';
    if (line.size() == experiment::line_length && !ends_in_line_feed) {
        check.problem = "no line feed after the five characters";
        return check;
    }
    // "2.9" with a line feed is reported as 3 characters, the line feed not counted; an empty line
    // as 0 bytes.
    if (line.size() != experiment::line_length) {
        const std::size_t characters = ends_in_line_feed ? line.size() - 1 : line.size();
        const std::string count = std::to_string(characters);
        check.problem =
            ends_in_line_feed
                ? "line feed after " + count + (characters == 1 ? " character" : " characters") + " instead of five"
                : "ends after " + count + (characters == 1 ? " byte" : " bytes") + " without a line feed";
        return check;
    }
    const std::string_view text = line.substr(0, text_length);
    if (!is_truncated_fixed(text)) {
        check.problem = "not a number as the board writes one";
        return check;
    }
    // strtod follows the C locale, which this program never changes: the
    // board's decimal point is always '.'.
    const std::string copy(text);
    // strtod needs a terminating null, which a string_view does not promise, hence the copy.
    check.value = std::strtod(copy.c_str(), nullptr);
    return check;
}

}  // namespace speedlab::host

// The board's line format: the first five characters of the C library's "%f"
// rendering of a value, then a line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/escaped_text.h"

namespace speedlab::host {

struct LineCheck {
    std::optional<double> value;  // set when the line is well formed
    std::string problem;          // why it is not, otherwise empty
};

// Checks one line as framed off the wire, line feed included when there was
// one. Only what a truncated "%f" rendering can look like passes, so that
// noise turning a digit into another character is caught.
LineCheck check_line(std::string_view line);

// Bytes as a C string literal would show them (common/escaped_text.h): a
// line's bytes in the record and the messages.
using speedlab::escape_bytes;

}  // namespace speedlab::host

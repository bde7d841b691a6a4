// Cuts the byte stream of one log into lines.
//
// The board sends fixed six-byte lines, so a byte damaged on the way (the
// usual effect of noise, which keeps the byte count) must cost exactly one
// line, even when it hits or becomes a line feed; a byte lost or added must
// not shift every line after it. Hence: a line is six bytes when its sixth
// byte is a line feed; a line feed earlier than that ends a short line only
// when the bytes after it line up again as a proper line (or nothing follows);
// otherwise the six bytes are one damaged line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace speedlab::host {

class LineFramer {
public:
    void feed(std::string_view bytes);

    // The next line whose end the bytes so far decide, or nothing yet.
    // With no_more_bytes, whatever is left comes out too, a cut-off tail
    // included.
    std::optional<std::string> next(bool no_more_bytes);

    std::size_t pending_bytes() const { return buffer_.size() - position_; }
    // How many lines the bytes held back would make if no more came.
    std::size_t lines_if_no_more_bytes() const;

private:
    std::string buffer_;
    std::size_t position_ = 0;

    std::string take(std::size_t count);
};

}  // namespace speedlab::host

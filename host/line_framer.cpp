/*
 * Buffers incoming bytes and cuts lines from them, holding back while more than one cut is still
 * possible. next moves position_ past each line it returns; the bytes before it are erased at the
 * following feed.
 */
#include "host/line_framer.h"

#include "host/experiment.h"

namespace speedlab::host {

void LineFramer::feed(std::string_view bytes)
{
    // Drop what has been handed out before the buffer grows, to keep it at
    // about one line.
    buffer_.erase(0, position_);
    position_ = 0;
    buffer_.append(bytes);
}

std::string LineFramer::take(std::size_t count)
{
    std::string line = buffer_.substr(position_, count);
    position_ += count;
    return line;
}

std::optional<std::string> LineFramer::next(bool no_more_bytes)
{
    constexpr std::size_t full = experiment::line_length;
    const std::size_t available = pending_bytes();
    if (available == 0) return std::nullopt;
    if (available >= full && buffer_[position_ + full - 1] == '\n') return take(full);

    // Only the first five bytes can hold an early line feed; the sixth was tested above.
    const std::size_t early_search = available < full - 1 ? available : full - 1;
    const std::size_t early = buffer_.find('\n', position_);
    if (early != std::string::npos && early < position_ + early_search) {
        const std::size_t after = early + 1;
        // Looks for a line feed six bytes on: in "2.9\n3.001\n" it is there, so "2.9\n" comes out
        // as a short line.
        if (after + full - 1 < buffer_.size()) {
            if (buffer_[after + full - 1] == '\n') return take(after - position_);
        } else if (no_more_bytes) {
            return take(after - position_);
        } else {
            return std::nullopt;  // the bytes that decide it are still on their way
        }
    }
    if (available >= full) return take(full);
    if (no_more_bytes) return take(available);
    return std::nullopt;
}

std::size_t LineFramer::lines_if_no_more_bytes() const
{
    // Works on a copy, so counting consumes nothing.
    LineFramer rest = *this;
    std::size_t count = 0;
    while (rest.next(true)) ++count;
    return count;
}

}  // namespace speedlab::host

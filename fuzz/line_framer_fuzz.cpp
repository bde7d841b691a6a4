// The line framer and the line check against any byte stream in any bursts:
// every byte comes out again, in order, in lines of one to six bytes; the
// count of lines promised for the held-back bytes is the count delivered; a
// line the check accepts is what "%f" writes for its value, cut to five
// characters; and an escaped line reads back as the bytes it shows.
//
// Input: one byte that sets the burst sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/line_format.h"
#include "host/line_framer.h"

namespace {

using speedlab::host::check_line;
using speedlab::host::escape_bytes;
using speedlab::host::LineFramer;

void require(bool holds)
{
    if (!holds) std::abort();
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    std::abort();
}

std::string unescape(std::string_view shown)
{
    std::string bytes;
    for (size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        require(c >= 0x20 && c < 0x7f);
        if (c != '\\') {
            bytes += c;
            continue;
        }
        require(i + 1 < shown.size());
        switch (shown[++i]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case '\\': bytes += '\\'; break;
        case '"': bytes += '"'; break;
        case 'x':
            require(i + 2 < shown.size());
            bytes += static_cast<char>(hex_value(shown[i + 1]) * 16 + hex_value(shown[i + 2]));
            i += 2;
            break;
        default: std::abort();
        }
    }
    return bytes;
}

void check(const std::string &line)
{
    require(!line.empty() && line.size() <= 6);
    const speedlab::host::LineCheck c = check_line(line);
    require(c.value.has_value() == c.problem.empty());
    if (c.value) {
        require(line.size() == 6 && line.back() == '\n');
        char rendered[512];
        std::snprintf(rendered, sizeof rendered, "%f", *c.value);
        require(std::string_view(rendered).substr(0, 5) == std::string_view(line).substr(0, 5));
    }
    require(unescape(escape_bytes(line)) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const size_t burst = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);

    LineFramer framer;
    std::string out;
    for (size_t at = 0; at < stream.size(); at += burst) {
        framer.feed(stream.substr(at, burst));
        while (auto line = framer.next(false)) {
            check(*line);
            out += *line;
        }
    }
    const size_t promised = framer.lines_if_no_more_bytes();
    size_t delivered = 0;
    while (auto line = framer.next(true)) {
        check(*line);
        out += *line;
        ++delivered;
    }
    require(delivered == promised);
    require(framer.pending_bytes() == 0);
    require(out == stream);
    return 0;
}

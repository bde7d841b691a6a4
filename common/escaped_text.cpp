/*
 * Renders arbitrary bytes as printable ASCII, one byte at a time, in full or as a quoted excerpt
 * of limited length.
 */
#include "escaped_text.h"

#include <cstdio>

namespace speedlab {

namespace {

// One byte as a C string literal shows it.
std::string escaped(char c)
{
    switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    case '"': return "\\\"";
    default: break;
    }
    // Where char is signed, 0x80 would reach the format as ffffff80; unsigned, it gives two
    // digits.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string(1, c);
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", u);
    return hex;
}

}  // namespace

std::string escape_bytes(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) out += escaped(c);
    return out;
}

std::string quote_excerpt(std::string_view text, std::size_t limit)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string piece = escaped(text[i]);
        // The 1 leaves out the opening quote. Whole pieces are tested, so no escape is split:
        // after 99 of 100 characters, "\n" no longer fits.
        if (out.size() - 1 + piece.size() > limit) {
            return out + "...\" (" + std::to_string(text.size()) + " bytes)";
        }
        out += piece;
    }
    return out + "\"";
}

}  // namespace speedlab

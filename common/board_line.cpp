/*
 * Cuts a "%f" rendering down to the bytes of a board line, so -3.14159 becomes "-3.14" and a line
 * feed.
 */
#include "board_line.h"

#include <cstdio>

namespace speedlab {

namespace {
constexpr std::string::size_type shown_characters = 5;
}  // namespace

std::string five_characters(double value)
{
    // snprintf cuts a huge value's digits to fit, which leaves the first five intact.
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return std::string(text).substr(0, shown_characters);
}

std::string board_line(double value)
{
    const std::string shown = five_characters(value);
    return shown.size() < shown_characters ? shown : shown + "\n";
}

}  // namespace speedlab

// The line the board sends for each logged value: the first five characters
// of the C library's "%f" rendering, then a line feed. The firmware renders
// into seven bytes and puts the line feed over the sixth character, so a
// rendering shorter than five characters (inf, -nan) goes out alone.
#pragma once

#include <string>

namespace speedlab {

// The first five characters of "%f" of the value, or all of a shorter one.
std::string five_characters(double value);

// The bytes of the value's line, line feed included when there is one.
std::string board_line(double value);

}  // namespace speedlab

/*
 * Formats values as 0x-prefixed lower-case hex, zero-padded to a minimum width.
 */
#include "peripheral.h"

#include <cstdio>

namespace speedlab {

std::string hex(uint32_t value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, value);
    return buf;
}

}  // namespace speedlab

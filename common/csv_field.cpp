/*
 * Quotes a field only when it must, doubling inner quotes: a"b becomes "a""b".
 */
#include "csv_field.h"

namespace speedlab {

std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace speedlab

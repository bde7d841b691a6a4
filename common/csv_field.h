// A field of a CSV row, as the tools' CSV files write text.
#pragma once

#include <string>

namespace speedlab {

// The text as is, or quoted with its quotes doubled when it holds a comma, a
// quote or a line feed, so that the row keeps its number of fields.
std::string csv_field(const std::string &text);

}  // namespace speedlab

// The step metrics as metrics.json and as the table printed after a run.
#pragma once

#include <string>

#include "host/metrics.h"

namespace speedlab::host {

// A JSON object with the eight metrics, each with a float's digits; null
// where one is undefined.
std::string metrics_json(const StepMetrics &m);

std::string metrics_table(const StepMetrics &m);

// Shortest text that reads back as the same double, in the C locale.
std::string format_number(double value);

// Shortest text that reads back as the same float: for figures of speeds
// the board logged as floats, whose digits beyond a float's are the
// double arithmetic's rounding, not the board's. A value out of a float's
// range keeps its double's text.
std::string format_float(double value);

// printf-style with one conversion, for people: no "-0.000".
std::string format_fixed(double value, const char *format);

}  // namespace speedlab::host

// The step metrics as metrics.json and as the table printed after a run.
#pragma once

#include <string>

#include "host/metrics.h"

namespace speedlab::host {

// A JSON object with the eight metrics; null where one is undefined.
std::string metrics_json(const StepMetrics &m);

std::string metrics_table(const StepMetrics &m);

// Shortest text that reads back as the same double, in the C locale.
std::string format_number(double value);

// printf-style with one conversion, for people: no "-0.000".
std::string format_fixed(double value, const char *format);

}  // namespace speedlab::host

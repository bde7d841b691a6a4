// The step metrics and the run's diagnosis as metrics.json and as the
// report printed after a run.
#pragma once

#include <string>

#include "host/metrics.h"
#include "host/run_diagnosis.h"

namespace speedlab::host {

// A JSON object: "step_response" (true, false when the diagnosis found the
// run to be none, null when it could not tell), the eight metrics (null
// where one is undefined, and all of them null for a run that is no step
// response), and "diagnosis": a list of findings, each {"finding": CODE,
// "message": TEXT}, empty for a sound run, null when the run could not be
// judged.
std::string metrics_json(const StepMetrics &m, const RunDiagnosis &diagnosis);

// The table printed after a run; a run that is no step response gets none.
std::string metrics_table(const StepMetrics &m, const RunDiagnosis &diagnosis);

// The findings, each with what to check; empty for a sound run.
std::string diagnosis_report(const RunDiagnosis &diagnosis);

// Shortest text that reads back as the same double, in the C locale.
std::string format_number(double value);

// Shortest text that reads back as the same float: for figures of speeds
// the board logged as floats, whose digits beyond a float's are the
// double arithmetic's rounding, not the board's. A value out of a float's
// range keeps its double's text.
std::string format_float(double value);

// A JSON string literal of the text.
std::string json_string(const std::string &text);

// printf-style with one conversion, for people: no "-0.000".
std::string format_fixed(double value, const char *format);

}  // namespace speedlab::host

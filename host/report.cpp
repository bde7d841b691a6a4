/*
 * Renders the step metrics and the diagnosis twice, as JSON for programs and as plain text for
 * people. JSON figures go through json_value to format_float, those for people through fixed to
 * format_fixed, which sets the precision and unit. Both forms withhold the figures once a judged
 * run has findings; a run that could not be judged keeps whatever figures it has.
 */
#include "host/report.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace speedlab::host {

namespace {

std::string json_value(const std::optional<double> &v) { return v ? format_float(*v) : "null"; }

std::string json_diagnosis(const RunDiagnosis &d)
{
    // Tested before the list: an unjudged run has no findings either and must not read as a sound
    // one.
    if (!d.judged) return "null";
    if (d.findings.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < d.findings.size(); ++i) {
        const Finding &f = d.findings[i];
        out += "    {\"finding\": " + json_string(f.code) +
               ", \"message\": " + json_string(f.summary + ". " + f.advice) + "}";
        out += i + 1 < d.findings.size() ? ",\n" : "\n";
    }
    return out + "  ]";
}

// The scale is applied before printing: 0.0123 s with 1e3 and "%.2f ms" reads "12.30 ms".
std::string fixed(const std::optional<double> &v, const char *format, double scale = 1.0)
{
    return v ? format_fixed(*v * scale, format) : "undefined";
}

}  // namespace

// The sign test looks for digits 1 to 9 in the whole text, so a unit in the format must hold none:
// "-0.000 rad/s" loses its minus, "-0.001 rad/s" keeps it.
std::string format_fixed(double value, const char *format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    std::string out = text;
    // A value that rounds to zero reads as zero, whatever its sign.
    if (out.size() > 1 && out[0] == '-' && out.find_first_of("123456789") == std::string::npos) out.erase(0, 1);
    return out;
}

std::string format_number(double value)
{
    char text[64];
    // General format: 0.0005 rather than 5e-04, 4.382e-06 rather than
    // 0.000004382.
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
    // to_chars writes no terminating null; result.ptr marks the end.
    return std::string(text, result.ptr);
}

std::string format_float(double value)
{
    // Casting a double beyond a float's range is undefined, and below FLT_MIN a float loses
    // digits, so both keep the double's text.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX) ||
        (value != 0.0 && std::fabs(value) < static_cast<double>(FLT_MIN))) {
        return format_number(value);
    }
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, static_cast<float>(value), std::chars_format::general);
    return std::string(text, result.ptr);
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string metrics_json(const StepMetrics &m, const RunDiagnosis &diagnosis)
{
    const bool no_step = diagnosis.judged && !diagnosis.findings.empty();
    std::string out = "{\n";
    out += std::string("  \"step_response\": ") + (!diagnosis.judged ? "null" : no_step ? "false" : "true") + ",\n";
    // Keys and order come from step_metric_fields; each entry may end in a comma because
    // "diagnosis" follows.
    for (const StepMetricField &f : step_metric_fields) {
        out += "  \"" + std::string(f.key) + "\": " + (no_step ? std::string("null") : json_value(m.*f.field)) + ",\n";
    }
    out += "  \"diagnosis\": " + json_diagnosis(diagnosis) + "\n}\n";
    return out;
}

std::string diagnosis_report(const RunDiagnosis &diagnosis)
{
    if (diagnosis.findings.empty()) return {};
    std::string out = "diagnosis: the run is no step response of the loop\n";
    for (const Finding &f : diagnosis.findings) out += "  - " + f.summary + ". " + f.advice + "\n";
    return out;
}

std::string metrics_table(const StepMetrics &m, const RunDiagnosis &diagnosis)
{
    if (diagnosis.judged && !diagnosis.findings.empty()) {
        return "step metrics: none, the run is no step response (see the diagnosis)\n";
    }
    std::string peak = fixed(m.peak_rad_s, "%.3f rad/s");
    if (m.peak_time_s) peak += " at " + fixed(m.peak_time_s, "%.1f ms", 1e3);
    // These formats pass through snprintf, hence the doubled percent sign; the labels are printed
    // as arguments and need none.
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"rise time (10-90 %)", fixed(m.rise_time_s, "%.2f ms", 1e3)},
        {"overshoot", fixed(m.overshoot_percent, "%.1f %%")},
        {"peak", peak},
        {"settling time (2 %)", fixed(m.settling_time_s, "%.2f ms", 1e3)},
        {"steady state", fixed(m.steady_state_rad_s, "%.4f rad/s")},
        {"steady-state error", fixed(m.steady_state_error_rad_s, "%.4f rad/s")},
        {"IAE", fixed(m.iae_rad, "%.5f rad")},
    };
    // One defined figure is enough for a table; the others then read "undefined".
    if (!(m.rise_time_s || m.overshoot_percent || m.peak_rad_s || m.settling_time_s || m.steady_state_rad_s ||
          m.steady_state_error_rad_s || m.iae_rad)) {
        return "step metrics: none, too little of the logs arrived\n";
    }
    std::string out = "step metrics\n";
    for (const auto &[name, value] : rows) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-22s %s\n", name, value.c_str());
        out += line;
    }
    return out;
}

}  // namespace speedlab::host

#include "host/speed_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/board_line.h"
#include "host/experiment.h"
#include "host/line_format.h"

namespace speedlab::host {

namespace {

// A sample that lies within its neighbours' counts, give or take the one
// edge by which each window's count may differ from the true speed, is
// ordinary; past twice the capture's own largest ordinary change it is not.
constexpr double counting_slack_edges = 2.0;
constexpr double step_factor = 2.0;
constexpr double ordinary_quantile = 0.99;

double in_edges(double rad_s) { return rad_s / experiment::speed_step_rad_s; }

std::string reading(const Line &line) { return line.bytes.substr(0, experiment::line_length - 1); }

// The samples that stand out (stand_out_edges) by more than the bound.
std::vector<std::size_t> impossible_jumps(const std::vector<double> &stand_out, const JumpBound &bound)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < stand_out.size(); ++i) {
        if (stand_out[i] > bound.limit_edges) out.push_back(i);
    }
    return out;
}

}  // namespace

double speed_for_edges(std::uint32_t edges, bool reverse)
{
    const double rad_s = experiment::window_speed_rad_s(edges);
    return reverse ? rad_s * -1.0 : rad_s;
}

std::string speed_text(std::uint32_t edges, bool reverse)
{
    // Logged as a float, rendered from it as a double.
    return five_characters(static_cast<double>(static_cast<float>(speed_for_edges(edges, reverse))));
}

bool is_board_speed(std::string_view text)
{
    if (text.size() != experiment::line_length - 1) return false;
    const bool reverse = text[0] == '-';
    const std::size_t point = text.find('.');
    // Cut inside the integer part ("12345", "-1234"): every such reading is
    // the start of some count's rendering, since one edge is less than 1 rad/s.
    if (point == std::string_view::npos) return true;
    const std::string copy(text);
    const double magnitude = std::fabs(std::strtod(copy.c_str(), nullptr));
    // The cut drops digits towards zero: the speed lies within one unit of
    // the last digit above the reading.
    const double unit = std::pow(10.0, -static_cast<double>(text.size() - point - 1));
    const double step = experiment::speed_step_rad_s;
    const double low = std::floor(magnitude / step) - 1.0;
    const double high = std::ceil((magnitude + unit) / step) + 1.0;
    if (high > 4294967295.0) return true;
    for (double n = std::max(low, 0.0); n <= high; n += 1.0) {
        if (speed_text(static_cast<std::uint32_t>(n), reverse) == text) return true;
    }
    return false;
}

std::optional<double> firmware_speed_of(double logged)
{
    // Beyond what five characters can show, no line reads it.
    if (!(std::fabs(logged) < 100000.0)) return std::nullopt;
    const bool reverse = std::signbit(logged);
    const double magnitude = std::fabs(logged);
    // The line cut the speed's digits towards zero: it lies within one unit
    // of the line's last digit above the value.
    const std::string line = five_characters(logged);
    const std::size_t point = line.find('.');
    const double unit =
        point == std::string::npos ? 1.0 : std::pow(10.0, -static_cast<double>(line.size() - point - 1));
    const double step = experiment::speed_step_rad_s;
    std::vector<std::uint32_t> counts;
    for (double n = std::max(std::floor(magnitude / step) - 1.0, 0.0); n <= std::ceil((magnitude + unit) / step) + 1.0;
         n += 1.0) {
        const auto edges = static_cast<std::uint32_t>(n);
        if (std::strtod(speed_text(edges, reverse).c_str(), nullptr) == logged) counts.push_back(edges);
    }
    if (counts.empty()) return std::nullopt;
    return speed_for_edges(counts[counts.size() / 2], reverse);
}

std::vector<double> stand_out_edges(const std::vector<std::optional<double>> &speeds)
{
    const auto at = [&](std::size_t i) -> std::optional<double> {
        return i < speeds.size() ? speeds[i] : std::nullopt;  // i - 1 wraps at the first sample
    };
    std::vector<double> out(speeds.size(), 0.0);
    for (std::size_t i = 0; i < speeds.size(); ++i) {
        if (!speeds[i]) continue;
        // What the sample is measured against: both neighbours; with one of
        // them missing (an end of the log, a damaged line), the other and
        // where the two samples beyond it point, so that a response that
        // moves fast at the start of the log is no jump.
        std::vector<double> around;
        const std::optional<double> before = at(i - 1), after = at(i + 1);
        if (before && after) {
            around = {*before, *after};
        } else if (before || after) {
            const double near = before ? *before : *after;
            around.push_back(near);
            if (const std::optional<double> far = before ? at(i - 2) : at(i + 2)) around.push_back(2.0 * near - *far);
        } else {
            continue;
        }
        double below = 0, above = 0;  // its distance to the lowest and to the highest of them
        for (std::size_t k = 0; k < around.size(); ++k) {
            const double d = in_edges(*speeds[i] - around[k]);
            below = k == 0 ? d : std::min(below, d);
            above = k == 0 ? d : std::max(above, d);
        }
        if (below > 0) out[i] = below;        // above all of them
        else if (above < 0) out[i] = -above;  // below all of them
    }
    return out;
}

JumpBound jump_bound(const std::vector<std::optional<double>> &speeds)
{
    std::vector<double> steps;
    for (std::size_t i = 1; i < speeds.size(); ++i) {
        if (speeds[i] && speeds[i - 1]) steps.push_back(std::fabs(in_edges(*speeds[i] - *speeds[i - 1])));
    }
    JumpBound bound;
    if (!steps.empty()) {
        // A quantile, not the largest: the two changes a damaged sample
        // makes, and those of a few more, stay above it.
        const auto at = steps.begin() + static_cast<std::ptrdiff_t>(
                                            std::floor(ordinary_quantile * static_cast<double>(steps.size() - 1)));
        std::nth_element(steps.begin(), at, steps.end());
        bound.typical_step_edges = *at;
    }
    bound.limit_edges = step_factor * bound.typical_step_edges + counting_slack_edges;
    return bound;
}

std::size_t mark_speed_deviations(LogRecord &speed)
{
    std::size_t count = 0;
    const auto mark = [&](Line &line, const std::string &why) {
        line.suspect = true;
        line.problem = "reads " + reading(line) + ", " + why + ", so it was damaged on the way";
        ++count;
    };
    for (Line &line : speed.lines) {
        if (!line.value || line.beyond_log || !line.problem.empty()) continue;
        if (!is_board_speed(reading(line))) mark(line, "which no whole number of encoder edges per window gives");
    }
    const std::vector<std::optional<double>> values = speed.values();
    const JumpBound bound = jump_bound(values);
    const std::vector<double> stand_out = stand_out_edges(values);
    for (const std::size_t i : impossible_jumps(stand_out, bound)) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "%.2f rad/s away from its neighbouring samples, more than the motor changes in 0.5 ms "
                      "(at most %.2f rad/s in this log)",
                      stand_out[i] * experiment::speed_step_rad_s, bound.limit_edges * experiment::speed_step_rad_s);
        mark(speed.lines[i], why);
    }
    return count;
}

LogRecord speed_log_of(const std::vector<std::string> &lines)
{
    LogRecord log;
    log.name = "speed";
    log.expected_lines = lines.size();
    for (const std::string &bytes : lines) {
        Line line;
        const LineCheck check = check_line(bytes);
        line.bytes = bytes;
        line.value = check.value;
        line.problem = check.problem;
        log.lines.push_back(line);
    }
    return log;
}

DigitChangeSurvey survey_digit_changes(const std::vector<std::string> &lines)
{
    DigitChangeSurvey survey;
    LogRecord as_it_came = speed_log_of(lines);
    survey.clean_flags = mark_speed_deviations(as_it_came);
    const std::vector<std::optional<double>> base = as_it_came.values();

    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (std::size_t at = 0; at + 1 < lines[i].size(); ++at) {
            const char original = lines[i][at];
            if (original < '0' || original > '9') continue;
            for (char digit = '0'; digit <= '9'; ++digit) {
                if (digit == original) continue;
                std::string changed = lines[i];
                changed[at] = digit;
                ++survey.changes;
                const LineCheck check = check_line(changed);
                if (!check.value || !is_board_speed(changed.substr(0, experiment::line_length - 1))) {
                    ++survey.flagged;
                    continue;
                }
                std::vector<std::optional<double>> values = base;
                values[i] = check.value;
                const std::vector<std::size_t> jumps = impossible_jumps(stand_out_edges(values), jump_bound(values));
                if (std::find(jumps.begin(), jumps.end(), i) != jumps.end()) ++survey.flagged;
            }
        }
    }
    return survey;
}

}  // namespace speedlab::host

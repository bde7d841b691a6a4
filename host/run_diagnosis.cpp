/*
 * Judges a run from its speed log alone. The log is cut at the last sample that arrived, its gaps
 * are bridged, and the control law is stepped over the result to recover the drive for each
 * sample. Speeds and drives share one index, so the stretch at the limit can be compared directly
 * with the closing window. The findings are added in a fixed order, as the text of the last
 * depends on whether earlier ones exist.
 */
#include "host/run_diagnosis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/control_law.h"
#include "host/speed_check.h"

namespace speedlab::host {

namespace {

// One step of the PWM's 500 per period: a smaller drive makes no pulse.
constexpr double least_drive_v = experiment::drive_limit_v / 500.0;

std::string printed(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string ms(double seconds) { return printed("%.1f ms", seconds * 1e3); }

std::string limit_text() { return printed("%g V", experiment::drive_limit_v); }

// The speeds the firmware computed, for samples 0 to n - 1: a missing one
// bridged linearly between its neighbours, one before the first that arrived
// taken as that one.
std::vector<double> bridged_speeds(const std::vector<std::optional<double>> &speed, std::size_t n)
{
    // Sample n - 1 must be present: a gap is filled only when the next present sample is reached,
    // so a trailing one would stay at 0. diagnose_run picks n to ensure this.
    std::vector<double> out(n, 0.0);
    std::optional<std::size_t> previous;
    for (std::size_t k = 0; k < n; ++k) {
        if (!speed[k]) continue;
        out[k] = firmware_speed_of(*speed[k]).value_or(*speed[k]);
        // With 10 at index 0 and 16 at index 3, reaching k = 3 fills index 1 with 12 and index 2
        // with 14.
        const std::size_t from = previous ? *previous + 1 : 0;
        for (std::size_t j = from; j < k; ++j) {
            out[j] = previous ? out[*previous] + (out[k] - out[*previous]) * static_cast<double>(j - *previous) /
                                                     static_cast<double>(k - *previous)
                              : out[k];
        }
        previous = k;
    }
    return out;
}

struct Window {
    std::size_t first = 0;  // its first sample
    double mean_rad_s = 0.0;
    double edges = 0.0;  // that the shaft turned by, either way
};

// Needs samples between 1 and speed.size(): more would wrap the subtraction, zero would divide by
// zero. diagnose_run returns before the call in both cases.
Window window_of(const std::vector<double> &speed, std::size_t samples)
{
    Window w;
    w.first = speed.size() - samples;
    long double sum = 0.0L, moved = 0.0L;
    for (std::size_t k = w.first; k < speed.size(); ++k) {
        sum += static_cast<long double>(speed[k]);
        // Magnitudes are summed, so a shaft rocking one step forward and one back counts 2 edges
        // while its mean is 0.
        moved += static_cast<long double>(std::fabs(speed[k]) / experiment::speed_step_rad_s);
    }
    w.mean_rad_s = static_cast<double>(sum / static_cast<long double>(samples));
    w.edges = static_cast<double>(moved);
    return w;
}

const char *const not_turning_advice =
    "As far as the encoder tells, nothing moved: is the rotor free (not locked, the load not jammed)? Does the "
    "motor get its drive (the H-bridge's supply, PWM1[1] on P1.18 and PWM1[2] on P2.1 to its inputs, the motor's "
    "wires)? Is the encoder plugged in and powered (phases A and B on P1.20 and P1.23)? Then capture again.";

}  // namespace

RunDiagnosis diagnose_run(const std::vector<std::optional<double>> &speed, const DiagnosisSettings &settings)
{
    RunDiagnosis d;
    const auto last = std::find_if(speed.rbegin(), speed.rend(), [](const auto &v) { return v.has_value(); });
    // The count up to and including the last sample present: with 10 entries and the last value at
    // index 6, n is 7. A log with no values gives 0.
    const auto n = static_cast<std::size_t>(speed.rend() - last);
    if (settings.window_samples == 0 || n < settings.window_samples) return d;
    d.judged = true;

    const experiment::Constants &c = settings.constants;
    const double ts = c.sample_time_s;
    const double limit = experiment::drive_limit_v;
    const std::vector<double> s = bridged_speeds(speed, n);
    ControlLaw law(gains_of(c), c.reference_rad_s);
    std::vector<double> u;
    u.reserve(n);
    // One step per sample, in log order, so u[k] is the drive for s[k].
    for (const double v : s) u.push_back(law.step(v));

    // The last stretch at the limit, up to the end of what arrived.
    std::size_t held_from = n;
    while (held_from > 0 && std::fabs(u[held_from - 1]) >= limit) --held_from;
    const Window w = window_of(s, settings.window_samples);
    // True when the whole window lies in that stretch: with n = 100 and a window of 10, w.first is
    // 90, so held_from must be 90 or less. If the last drive is below the limit, held_from stays n
    // and this is false.
    const bool held = held_from <= w.first;
    const double log_s = static_cast<double>(n) * ts;
    const double peak_drive = std::fabs(
        *std::max_element(u.begin(), u.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
    // Reads the log as it arrived, not the bridged speeds; a missing sample does not speak against
    // a still shaft.
    const bool no_edge = std::all_of(speed.begin(), speed.begin() + static_cast<std::ptrdiff_t>(n),
                                     [](const auto &v) { return !v || *v == 0.0; });

    const std::string at_limit_since =
        "at its " + limit_text() + " limit from " + ms(static_cast<double>(held_from) * ts);
    // A still shaft counts only if the drive was ever large enough for a pulse; a loop that asked
    // for nothing gives no finding here.
    if (no_edge && peak_drive >= least_drive_v) {
        const std::string drive = held_from < n ? at_limit_since + " on" : "up to " + printed("%.2f V", peak_drive);
        d.findings.push_back({"did_not_turn",
                              "the shaft did not turn: no encoder edge in the " + ms(log_s) +
                                  " of the log while the loop drove the motor (" + drive + ")",
                              not_turning_advice});
    } else if (held && w.edges < static_cast<double>(settings.window_samples)) {
        // Reached only when the first rule did not apply, so did_not_turn appears once at most. In
        // a window of 50 samples, 49 edges count as still and 50 do not.
        d.findings.push_back({"did_not_turn",
                              "the shaft did not turn: the drive was " + at_limit_since + " on, and the shaft moved " +
                                  printed("%.0f", w.edges) + " encoder edges in the last " +
                                  ms(static_cast<double>(settings.window_samples) * ts),
                              not_turning_advice});
    }

    // A reference of 0 has no direction to oppose. A mean of exactly 0 differs in sign from a
    // positive reference, so the threshold of one speed step is what keeps a standing shaft out.
    const bool against = c.reference_rad_s != 0.0 && (w.mean_rad_s > 0.0) != (c.reference_rad_s > 0.0) &&
                         std::fabs(w.mean_rad_s) >= experiment::speed_step_rad_s;
    if (against) {
        d.findings.push_back(
            {"turned_against_reference",
             "the shaft turned against the reference: " + printed("%.3f rad/s", w.mean_rad_s) + " over the last " +
                 ms(static_cast<double>(settings.window_samples) * ts) + " where the reference is " +
                 printed("%.2f rad/s", c.reference_rad_s),
             "The loop takes the motion for the other direction, so the harder it drives the further the speed runs "
             "from the reference: the encoder's phases A and B (P1.20, P1.23) or the motor's two wires are swapped. "
             "Exchange one pair and capture again."});
    }

    // Must stay the last rule: an empty list here means nothing else explains the saturation, and
    // the advice then turns to supply, load and wiring.
    if (held) {
        const std::string why = d.findings.empty() ? " The motor cannot reach the reference with this drive: check "
                                                     "the supply's voltage, the load on the shaft and the motor's "
                                                     "wiring, and capture again."
                                                   : " It follows from the finding above.";
        d.findings.push_back({"drive_saturated",
                              "the drive stayed " + at_limit_since + " to the end of the log (" + ms(log_s) + ")",
                              "The loop was not in control there: the speed it ends at is the motor's at full drive, "
                              "not a steady state the loop holds." +
                                  why});
    }
    return d;
}

}  // namespace speedlab::host

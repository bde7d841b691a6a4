/*
 * Decides whether a capture can be fitted, and turns its speeds into encoder edge counts and
 * replayed control cycles. analyse_capture throws FitRefused at the first test that fails, and the
 * order matters: the replay needs every received speed to be a valid count, and the saturation
 * report needs at least one whole sample. check_gains runs the same replay on the log of a
 * LoopTiming and compares the result with the drives recorded there.
 */
#include "fit/capture_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "fit/fit_refused.h"
#include "host/experiment.h"
#include "host/report.h"

namespace speedlab::fit {

namespace {

// A sample that did not arrive costs the replay its exact drives from there
// on; too many, and neither estimate nor goodness of fit mean much.
constexpr double least_whole_fraction = 0.9;
// Drive at its limit from this share of the log on: the loop never had
// the motor in hand.
constexpr double saturated_from_fraction = 0.1;

}  // namespace

CaptureCounts analyse_capture(const RunLog &log)
{
    const std::size_t n = log.speed.size();
    const std::size_t whole = log.whole_samples();
    if (whole == 0 && log.speed_lines_received == std::size_t{0}) {
        // Not one line, damaged or whole: no sign of a noisy cable.
        throw FitRefused("no answer: not one line of the speed log arrived, the board never answered the capture. "
                         "Check that the board is powered, that the capture's --port is its device, that it was "
                         "reset and had finished its 3 s run, and that --baud is its 9600; then capture again.");
    }
    // With n = 600, 540 whole samples pass and 539 are refused. The floor of 2 matters for tiny
    // logs: one whole sample of one meets the share but is still refused.
    if (static_cast<double>(whole) < least_whole_fraction * static_cast<double>(n) || whole < 2) {
        throw FitRefused("too few whole samples: " + std::to_string(whole) + " of " + std::to_string(n) +
                         " arrived intact, and the fit needs at least " +
                         std::to_string(static_cast<int>(std::ceil(least_whole_fraction * 100))) +
                         " %. Check the serial cable and its ground, and capture again.");
    }
    // Compared exactly: the law in arith/pid.h has its sample period built in, so a capture at
    // another period cannot be replayed with it.
    if (log.sample_time_s != host::experiment::sample_time_s) {
        throw FitRefused("the capture's sample time is " + host::format_number(log.sample_time_s) +
                         " s; the board's control law runs every " +
                         host::format_number(host::experiment::sample_time_s) + " s");
    }
    CaptureCounts c;
    for (std::size_t k = 0; k < n; ++k) {
        std::optional<EdgeCount> count;
        if (log.speed[k]) {
            // One edge per window stands for about 0.0548 rad/s at the output shaft, so genuine
            // speeds are multiples of that step; 55 edges give about 3.01 rad/s.
            count = edge_count_of(*log.speed[k]);
            if (!count) {
                throw FitRefused("sample " + std::to_string(k) + " (" + host::format_number(*log.speed[k]) +
                                 " rad/s) is no whole number of encoder edges per window: the capture was not made "
                                 "by this board's firmware (512 lines, 112:1, 0.5 ms windows)");
            }
        }
        // A missing sample keeps an empty entry, so index k means the same sample in counts and in
        // the log.
        c.counts.push_back(count);
    }
    const bool moved = std::any_of(c.counts.begin(), c.counts.end(), [](const auto &e) { return e && e->edges > 0; });
    if (!moved) {
        throw FitRefused("no motion: every sample of the speed log is 0, the shaft never turned as far as the "
                         "encoder could tell. Check that the encoder is plugged in (phases A and B on P1.20 and "
                         "P1.23) and that the motor's driver has its supply and the PWM wires, then capture again.");
    }
    // The replay needs a count for every cycle, so a gap repeats the last whole one: 5, gap, 7
    // becomes 5, 5, 7. Gaps before the first whole sample take a value-initialised EdgeCount.
    // c.counts itself keeps the gaps.
    std::vector<EdgeCount> filled;
    EdgeCount previous{};
    for (const auto &e : c.counts) {
        if (e) previous = *e;
        filled.push_back(previous);
    }
    c.cycles = replay_cycles(filled, log.gains, log.reference_rad_s);
    // For n = 600 the check starts at sample 60. n is at least 2 here, so from stays below n;
    // all_of over an empty range would report saturation.
    const std::size_t from = static_cast<std::size_t>(std::ceil(saturated_from_fraction * static_cast<double>(n)));
    const bool saturated = std::all_of(c.cycles.begin() + static_cast<long>(from), c.cycles.end(),
                                       [](const ReplayedCycle &r) { return std::fabs(r.u) >= drive_limit_v; });
    if (saturated) {
        double final_speed = 0.0;
        // Testing before decrementing lets the unsigned index reach 0 and stop there. The search
        // finds a value, since at least two samples are whole.
        for (std::size_t k = n; k-- > 0;) {
            if (log.speed[k]) {
                final_speed = *log.speed[k];
                break;
            }
        }
        // The product is negative only when the signs differ: 2.5 against a reference of -3.0
        // gives -7.5, the wrong side. A final speed of 0 falls to the other message.
        const bool away = final_speed * log.reference_rad_s < 0.0;
        throw FitRefused(
            "the drive is saturated throughout: from sample " + std::to_string(from) + " to the end the loop asks " +
            "for the full " + std::to_string(static_cast<int>(drive_limit_v)) +
            " V, so the capture shows no controlled motion to fit. " +
            (away ? "The speed ends at " + host::format_number(final_speed) + " rad/s, on the wrong side of the " +
                        "reference: the encoder's phases are swapped (exchange A and B, or the motor's wires), "
                        "capture again."
                  : std::string("The motor cannot reach the reference at that drive: check its supply and load.")));
    }
    return c;
}

void check_gains(const RunLog &log, const LoopTiming &t)
{
    std::vector<EdgeCount> counts;
    // Unlike in analyse_capture, a speed that is no whole edge count is not refused here but
    // replaced by a default EdgeCount.
    for (const double v : t.log) counts.push_back(edge_count_of(v).value_or(EdgeCount{}));
    const std::vector<ReplayedCycle> replayed = replay_cycles(counts, log.gains, log.reference_rad_s);
    // Only cycles present in both lists are compared, so an empty drives list passes.
    for (std::size_t k = 0; k < replayed.size() && k < t.drives.size(); ++k) {
        // Exact equality, with no tolerance, relies on the replay reproducing the board's
        // arithmetic bit for bit. The first cycle that differs ends the check and is the one
        // reported.
        if (replayed[k].drive == t.drives[k]) continue;
        const LoopGains &g = log.gains;
        throw FitRefused("the gains the capture's header states (Kp " + host::format_number(g.kp) + ", Ki " +
                         host::format_number(g.ki) + ", Kd " + host::format_number(g.kd) + ", filter " +
                         host::format_number(g.derivative_filter_s) + " s, reference " +
                         host::format_number(log.reference_rad_s) + " rad/s) are not those of the image: from cycle " +
                         std::to_string(k) +
                         " on it drives otherwise. Give the image the capture was made with (--image)");
    }
}

}  // namespace speedlab::fit

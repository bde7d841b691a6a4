/*
 * Drives a fresh plant with the capture's drives for a candidate motor and scores its angle
 * against the capture's counts. replay_targets turns the counts into running and single-window
 * targets. Each cost builds a motor from its point, gives an invalid one bad_cost without a
 * replay, and otherwise sums squared errors over the windows of open_loop_edges. The costs differ
 * in the target they read and the error they tolerate.
 */
#include "fit/open_loop_replay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "fit/fit_score.h"
#include "plant/encoder.h"
#include "plant/time_grid.h"

namespace speedlab::fit {

namespace {

// An encoder state spans one edge, centred on its count.
constexpr double cell_half_width = 0.5;

}  // namespace

std::vector<double> open_loop_edges(const plant::PlantConfig &motor, const LoopTiming &t,
                                    const std::vector<ReplayedCycle> &cycles)
{
    plant::Plant plant(motor);
    // A cycle can be placed only if it has a latch period; the last such drive holds to the end of
    // the replay.
    const std::size_t n = std::min(cycles.size(), t.latch_period.size());
    auto inputs = [&](double time) {
        plant::BridgeInputs in;
        if (time < t.pwm_start_s) return in;
        const long period = static_cast<long>(std::floor((time - t.pwm_start_s) / pwm_period_s));
        // The last drive latched at or before this period.
        const auto it = std::upper_bound(t.latch_period.begin(), t.latch_period.begin() + static_cast<long>(n), period);
        // Before the first latch the inputs keep their defaults. With latches at periods 3 and 8,
        // period 7 finds the 8 and steps back to cycle 0, which needs latch_period in ascending
        // order.
        if (it == t.latch_period.begin()) return in;
        const Drive &d = cycles[static_cast<std::size_t>(it - t.latch_period.begin() - 1)].drive;
        const double into = time - t.pwm_start_s - static_cast<double>(period) * pwm_period_s;
        in.in1 = into < d.mr1 * pwm_count_s;
        in.in2 = into < d.mr2 * pwm_count_s;
        return in;
    };
    const double edges_per_output_rad = plant::edges_per_rad(motor.motor.encoder_lines) * motor.motor.gear_ratio;
    std::vector<plant::PhaseChange> ignored;
    std::vector<double> edges;
    edges.reserve(t.window_end_s.size());
    for (const double window_end : t.window_end_s) {
        const double end = window_end - t.count_delay_s;
        // The plant's state is that of its last grid instant; between two,
        // the encoder places its edges by the angle interpolated linearly,
        // and so does this.
        auto k = static_cast<std::int64_t>(std::floor(end / plant::grid_step_s));
        // The division can round up to an instant past the window's end; stepping back keeps share
        // from going negative.
        if (plant::grid_time(k) > end) --k;
        plant.advance_to(plant::grid_time(k), inputs, ignored);
        const double before = plant.output_angle_rad();
        // This leaves the plant one instant beyond k, so window ends must ascend.
        plant.advance_to(plant::grid_time(k + 1), inputs, ignored);
        const double after = plant.output_angle_rad();
        ignored.clear();
        const double share = (end - plant::grid_time(k)) / plant::grid_step_s;
        edges.push_back((before + (after - before) * share) * edges_per_output_rad);
    }
    return edges;
}

ReplayTargets replay_targets(const CaptureCounts &capture, std::size_t n)
{
    ReplayTargets t;
    t.turned.resize(n);
    t.per_window.resize(n);
    double total = 0.0, last = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (capture.counts[k]) {
            const double e = capture.counts[k]->edges;
            last = capture.counts[k]->reverse ? -e : e;
            t.per_window[k] = last;
        }
        // A missing window repeats the last signed count, or zero before any arrived: 5, missing,
        // 3 in reverse gives running totals 5, 10, 7.
        total += last;
        t.turned[k] = total;
    }
    while (t.exact_windows < n && capture.counts[t.exact_windows]) ++t.exact_windows;
    return t;
}

double ReplayCosts::window(const Point &q) const
{
    const plant::PlantConfig c = motor_at(base_, q);
    if (!valid_motor(c)) return bad_cost;
    const std::vector<double> edges = open_loop_edges(c, timing_, capture_.cycles);
    double sum = 0.0;
    for (std::size_t k = 0; k < targets_.per_window.size(); ++k) {
        if (!targets_.per_window[k]) continue;
        // The difference of neighbouring angles keeps an earlier window's error out of this one.
        const double e = edges[k] - (k > 0 ? edges[k - 1] : 0.0) - *targets_.per_window[k];
        sum += e * e;
    }
    return sum;
}

double ReplayCosts::angle(const Point &q) const
{
    const plant::PlantConfig c = motor_at(base_, q);
    if (!valid_motor(c)) return bad_cost;
    return sum_of_squares(targets_.turned, open_loop_edges(c, timing_, capture_.cycles));
}

double ReplayCosts::cell(const Point &q) const
{
    const plant::PlantConfig c = motor_at(base_, q);
    if (!valid_motor(c)) return bad_cost;
    const std::vector<double> edges = open_loop_edges(c, timing_, capture_.cycles);
    double sum = 0.0;
    for (std::size_t k = 0; k < targets_.exact_windows; ++k) {
        // Within half an edge costs nothing: for a target of 100, 100.4 adds 0 and 100.8 adds 0.3
        // squared, 0.09.
        const double outside = std::fabs(edges[k] - *targets_.turned[k]) - cell_half_width;
        if (outside > 0.0) sum += outside * outside;
    }
    return sum;
}

}  // namespace speedlab::fit

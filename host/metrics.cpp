#include "host/metrics.h"

#include <cmath>

namespace speedlab::host {

namespace {

struct Point {
    double t;
    double y;
};

std::vector<Point> present_samples(const std::vector<std::optional<double>> &signal, double sample_time_s)
{
    std::vector<Point> points;
    for (std::size_t k = 0; k < signal.size(); ++k) {
        if (signal[k]) points.push_back({static_cast<double>(k) * sample_time_s, *signal[k]});
    }
    return points;
}

std::optional<double> mean_from(const std::vector<std::optional<double>> &signal, std::size_t first)
{
    // Summed wider than the samples: a hundred equal samples then average to
    // exactly their value, and a response that settles on it does not
    // overshoot it by a rounding error.
    long double sum = 0.0L;
    std::size_t count = 0;
    for (std::size_t k = first; k < signal.size(); ++k) {
        if (signal[k]) {
            sum += static_cast<long double>(*signal[k]);
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return static_cast<double>(sum / static_cast<long double>(count));
}

// First time the normalised response p reaches level, from points[from] on.
std::optional<double> first_crossing(const std::vector<Point> &p, std::size_t from, double level,
                                     std::size_t *index = nullptr)
{
    for (std::size_t k = from; k < p.size(); ++k) {
        if (p[k].y < level) continue;
        if (index) *index = k;
        if (k == 0 || p[k - 1].y >= level) return p[k].t;
        const Point &a = p[k - 1];
        const Point &b = p[k];
        return a.t + (level - a.y) / (b.y - a.y) * (b.t - a.t);
    }
    return std::nullopt;
}

// Integral of |e| over one interval where e runs linearly from a to b; exact
// also when e changes sign inside it.
double abs_trapezoid(double a, double b, double dt)
{
    if ((a >= 0.0) == (b >= 0.0)) return 0.5 * std::fabs(a + b) * dt;
    return 0.5 * (a * a + b * b) / (std::fabs(a) + std::fabs(b)) * dt;
}

}  // namespace

StepMetrics compute_step_metrics(const std::vector<std::optional<double>> &speed,
                                 const std::vector<std::optional<double>> &reference, const MetricsSettings &settings)
{
    StepMetrics m;
    const double ts = settings.sample_time_s;
    const std::size_t n = speed.size();
    const std::size_t window_start = n > settings.steady_state_samples ? n - settings.steady_state_samples : 0;

    m.steady_state_rad_s = mean_from(speed, window_start);
    const std::optional<double> reference_at_end = mean_from(reference, window_start);
    if (m.steady_state_rad_s && reference_at_end) {
        m.steady_state_error_rad_s = *reference_at_end - *m.steady_state_rad_s;
    }

    // IAE over the whole log, or none: without both signals' first and last
    // samples part of the log would be left out. Gaps inside are bridged.
    const auto has_ends = [n](const std::vector<std::optional<double>> &signal) {
        return n > 0 && signal.size() == n && signal.front() && signal.back();
    };
    if (has_ends(speed) && has_ends(reference)) {
        std::optional<Point> previous;
        double iae = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!speed[k] || !reference[k]) continue;
            const Point e{static_cast<double>(k) * ts, *reference[k] - *speed[k]};
            if (previous) iae += abs_trapezoid(previous->y, e.y, e.t - previous->t);
            previous = e;
        }
        m.iae_rad = iae;
    }

    const std::vector<Point> samples = present_samples(speed, ts);
    if (samples.empty() || !m.steady_state_rad_s) return m;
    const double start = samples.front().y;
    const double final_value = *m.steady_state_rad_s;
    const double size = std::fabs(final_value - start);
    m.start_rad_s = start;
    if (!(size > 0.0)) return m;  // no step to measure
    const double direction = final_value > start ? 1.0 : -1.0;

    // The response as the fraction of the step done: 0 at the start, 1 at the
    // steady state, above 1 when it overshoots.
    std::vector<Point> progress;
    progress.reserve(samples.size());
    for (const Point &s : samples) progress.push_back({s.t, direction * (s.y - start) / size});

    m.level_10_rad_s = start + direction * 0.1 * size;
    m.level_90_rad_s = start + direction * 0.9 * size;
    std::size_t index_10 = 0;
    m.time_10_s = first_crossing(progress, 0, 0.1, &index_10);
    if (m.time_10_s) m.time_90_s = first_crossing(progress, index_10, 0.9);
    if (m.time_10_s && m.time_90_s) m.rise_time_s = *m.time_90_s - *m.time_10_s;

    std::size_t peak = 0;
    for (std::size_t k = 1; k < progress.size(); ++k) {
        if (progress[k].y > progress[peak].y) peak = k;
    }
    m.peak_rad_s = samples[peak].y;
    m.peak_time_s = samples[peak].t;
    m.overshoot_percent = progress[peak].y > 1.0 ? (progress[peak].y - 1.0) * 100.0 : 0.0;

    // Settled from the last moment the response was outside the band, as long
    // as it stayed inside over the whole window the steady state comes from.
    const double band = settings.settling_band * size;
    m.band_rad_s = band;
    std::size_t last_outside = 0;  // the first sample, a whole step away, always is
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (std::fabs(samples[k].y - final_value) > band) last_outside = k;
    }
    const double window_start_s = static_cast<double>(window_start) * ts;
    if (last_outside + 1 < samples.size() && samples[last_outside].t < window_start_s) {
        const Point &a = samples[last_outside];
        const Point &b = samples[last_outside + 1];
        const double da = a.y - final_value;
        const double db = b.y - final_value;
        const double edge = da > 0.0 ? band : -band;
        m.settling_time_s = a.t + (da - edge) / (da - db) * (b.t - a.t);
    }
    return m;
}

}  // namespace speedlab::host

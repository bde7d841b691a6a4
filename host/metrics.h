// Step-response figures of the logged speed.
//
// The step is measured from the first sample to the steady-state value, in
// its own direction, so a step down from a non-zero speed is judged as a step
// up would be. Crossing times are interpolated linearly between samples.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "host/experiment.h"

namespace speedlab::host {

struct StepMetrics {
    std::optional<double> rise_time_s;
    std::optional<double> overshoot_percent;
    std::optional<double> peak_rad_s;
    std::optional<double> peak_time_s;
    std::optional<double> settling_time_s;
    std::optional<double> steady_state_rad_s;
    std::optional<double> steady_state_error_rad_s;
    std::optional<double> iae_rad;

    // Where the figures come from, to mark them on the plot.
    std::optional<double> start_rad_s;  // the first sample
    std::optional<double> level_10_rad_s;
    std::optional<double> level_90_rad_s;
    std::optional<double> time_10_s;
    std::optional<double> time_90_s;
    std::optional<double> band_rad_s;  // half-width of the settling band
};

// The figures of a step response by name and unit, in the order every
// report gives them (metrics.json, the comparison's tables).
struct StepMetricField {
    const char *key;
    const char *unit;
    std::optional<double> StepMetrics::*field;
};
inline constexpr StepMetricField step_metric_fields[] = {
    {"rise_time_s", "s", &StepMetrics::rise_time_s},
    {"overshoot_percent", "%", &StepMetrics::overshoot_percent},
    {"peak_rad_s", "rad/s", &StepMetrics::peak_rad_s},
    {"peak_time_s", "s", &StepMetrics::peak_time_s},
    {"settling_time_s", "s", &StepMetrics::settling_time_s},
    {"steady_state_rad_s", "rad/s", &StepMetrics::steady_state_rad_s},
    {"steady_state_error_rad_s", "rad/s", &StepMetrics::steady_state_error_rad_s},
    {"iae_rad", "rad", &StepMetrics::iae_rad},
};

struct MetricsSettings {
    double sample_time_s = experiment::sample_time_s;
    std::size_t steady_state_samples = 100;  // the last 50 ms
    double settling_band = 0.02;             // of the step's size
};

// Sample k of each signal was taken at k x sample_time_s; a missing sample is
// bridged by its neighbours. Both signals span the same log.
StepMetrics compute_step_metrics(const std::vector<std::optional<double>> &speed,
                                 const std::vector<std::optional<double>> &reference,
                                 const MetricsSettings &settings = {});

}  // namespace speedlab::host

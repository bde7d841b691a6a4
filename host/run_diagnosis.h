// What the logs tell of the bench: whether the shaft turned, which way, and
// whether the loop held its drive at the limit. The board logs no drive; it
// is the firmware's own law replayed on the logged speeds (control_law.h),
// which gives the control signal the board computed for each sample.
//
// The rules, each judged on the speed log from its first sample to the last
// that arrived, and on its last 50 ms (the window the steady state comes
// from):
//   did_not_turn: no encoder edge in the whole log (every sample 0) while
//     the loop drove the motor, or the drive held at its limit over the
//     last 50 ms while the shaft stayed still there (less than one edge per
//     window on average);
//   turned_against_reference: over the last 50 ms the shaft turned the other
//     way than the reference asks, by at least one edge per window on
//     average;
//   drive_saturated: the drive held at its limit over the whole of the last
//     50 ms.
// A run with any finding is no step response of the loop: its step figures
// describe no controlled response and are not given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/experiment.h"
#include "host/metrics.h"

namespace speedlab::host {

struct Finding {
    std::string code;     // did_not_turn, turned_against_reference, drive_saturated
    std::string summary;  // one line with the figures, for the plot
    std::string advice;   // what it means and what to check
};

struct RunDiagnosis {
    bool judged = false;  // false: too little of the speed log arrived to tell
    std::vector<Finding> findings;
    bool step_response() const { return judged && findings.empty(); }
};

struct DiagnosisSettings {
    experiment::Constants constants;  // the law's gains, its reference and the sample time
    std::size_t window_samples = MetricsSettings{}.steady_state_samples;
};

// The speed log as values() gives it: missing where a line did not arrive
// intact. Missing samples inside the log are bridged by their neighbours;
// the judgement ends at the last sample that arrived and needs at least one
// window of samples.
RunDiagnosis diagnose_run(const std::vector<std::optional<double>> &speed, const DiagnosisSettings &settings = {});

}  // namespace speedlab::host

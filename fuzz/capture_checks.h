// What speedlab-fit and speedlab-compare do with a capture short of running
// the simulated board, and what must hold of it: the reader takes the file
// or refuses it with RunLogError; what it takes has finite header values and
// logged values a board line shows; the edge counts, the replayed control
// law and the comparison's tables come out of it with no undefined
// behaviour, and compare.csv holds no infinity or NaN (an undefined metric
// is empty). Shared by the fuzz target and the test that runs its corpus.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "fit/compare.h"
#include "fit/firmware_loop.h"
#include "fit/run_log.h"
#include "host/metrics.h"

namespace speedlab::fuzz {

// Empty when everything holds, else what did not.
inline std::string capture_problem(const std::string &path)
{
    fit::RunLog log;
    try {
        log = fit::read_run_log(path);
    } catch (const fit::RunLogError &) {
        return {};  // refused with its reason
    }
    const fit::LoopGains &g = log.gains;
    for (const double v : {log.sample_time_s, log.reference_rad_s, g.kp, g.ki, g.kd, g.derivative_filter_s}) {
        if (!std::isfinite(v)) return "a header value that is not finite was taken";
    }
    if (!(log.sample_time_s > 0.0) || log.capture_length != log.speed.size()) return "a header that does not hold";

    std::vector<fit::EdgeCount> counts;
    for (const auto &v : log.speed) {
        if (v && !(std::fabs(*v) <= 1e5)) return "a speed no board line shows was taken";
        counts.push_back(v ? fit::edge_count_of(*v).value_or(fit::EdgeCount{}) : fit::EdgeCount{});
        if (v) fit::logged_value(*v);
    }
    fit::replay_cycles(counts, log.gains, log.reference_rad_s);

    fit::ComparedRun run;
    run.label = "run";
    run.log = log;
    host::MetricsSettings settings;
    settings.sample_time_s = log.sample_time_s;
    run.metrics = host::compute_step_metrics(log.speed, log.reference, settings);
    const std::vector<fit::ComparedRun> runs = {run, run};
    const std::string csv = fit::compare_csv(runs);
    if (csv.find("nan") != std::string::npos || csv.find("inf") != std::string::npos) {
        return "compare.csv holds a metric that is not finite:\n" + csv;
    }
    fit::compare_markdown(runs);
    fit::compare_table(runs);
    return {};
}

}  // namespace speedlab::fuzz

// speedlab-compare: the speed logs of several runs, from the board or the
// simulated board, overlaid with the reference, and their step metrics side
// by side with the differences to the first run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fit/run_log.h"
#include "host/metrics.h"

namespace speedlab::fit {

struct ComparedRun {
    std::string label;
    RunLog log;
    host::StepMetrics metrics;
};

// Throws RunLogError when a run's sample time or length differs from the
// first one's: their samples would not line up.
std::vector<ComparedRun> compare_runs(const std::vector<std::string> &run_dirs, const std::vector<std::string> &labels);

// compare.csv: one row per metric, the runs' values, then each run's
// difference to the first; an undefined metric is empty.
std::string compare_csv(const std::vector<ComparedRun> &runs);
// compare.md: the same as a Markdown table.
std::string compare_markdown(const std::vector<ComparedRun> &runs);
// The table printed on the terminal.
std::string compare_table(const std::vector<ComparedRun> &runs);
std::string compare_plot_script(const std::vector<ComparedRun> &runs, int width, int height);

// Exit status: 0 compared; 1 an output could not be written; 2 bad input
// (a run without run.csv, a malformed one, runs of another sample time or
// length, labels that do not match the runs, an unknown option, an output
// folder no file can be written to).
int run_compare(int argc, const char *const *argv, std::FILE *out, std::FILE *err);

}  // namespace speedlab::fit

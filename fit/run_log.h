// A run as speedlab-capture writes it to run.csv, read back: what the
// header says about the run, and the two logs sample by sample.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/control_law.h"

namespace speedlab::fit {

class RunLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The PID loop's constants as the header states them.
using LoopGains = host::LoopGains;

struct RunLog {
    std::string path;
    std::string source;  // "port ..." or "simulator, image PATH (build id ...)"
    std::string date;
    double sample_time_s = 0.0;
    std::size_t capture_length = 0;
    double reference_rad_s = 0.0;
    LoopGains gains;
    // True when the header says its constants are an image's configuration
    // rather than the capture tool's own copy.
    bool constants_from_image = false;
    // One entry per row; empty where the sample did not arrive intact.
    std::vector<std::optional<double>> speed;
    std::vector<std::optional<double>> reference;
    // Lines of the speed log that arrived at all, whole or damaged, as the
    // header's "received" line counts them; unknown without that line.
    std::optional<std::size_t> speed_lines_received;

    // The image the source names: the simulated board's, or the one a
    // capture from the board was told the board runs.
    std::optional<std::string> image() const;
    std::size_t whole_samples() const;
};

// Reads RUN_DIR/run.csv (or a path to the file itself). Throws RunLogError
// saying what is missing or malformed, and where.
RunLog read_run_log(const std::string &run_dir_or_file);

}  // namespace speedlab::fit

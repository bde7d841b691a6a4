// speedlab-capture's command line.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/experiment.h"
#include "host/modem_lines.h"

namespace speedlab::host {

// The longest --timeout: beyond a day it is no wait anyone means.
constexpr double max_timeout_s = 86400.0;
// The longest --max-time passed on to the simulator.
constexpr double max_simulated_s = 3600.0;

struct SimulatorOptions {
    std::string image;
    std::optional<std::string> motor;
    std::optional<std::string> scenario;
    std::optional<int> corrupt_line;
    std::optional<double> max_time_s;
    bool realtime = false;
    std::vector<std::string> extra;  // everything after "--", passed on as it is
};

struct Options {
    std::optional<std::string> port;
    // With --port: the image the board was flashed with, whose configuration
    // the run's header then reports.
    std::optional<std::string> image;
    std::optional<SimulatorOptions> simulator;
    int baud = experiment::default_baud;
    bool baud_given = false;
    std::optional<std::string> out;
    std::optional<double> timeout_s;
    bool progress = true;
    bool reset = false;    // reset the board through the modem lines first
    ControlWiring wiring;  // how its reset and ISP entry hang on DTR and RTS
};

// The options, or the exit status to leave with when the command line was a
// request for help (0) or wrong (2, with the reason printed).
std::variant<Options, int> parse_command_line(int argc, const char *const *argv);

// The simulator's own command line for these options.
std::vector<std::string> simulator_arguments(const Options &options);

}  // namespace speedlab::host

// Identifies the simulator's motor model from one capture of the board:
// the parameters with which the simulated board, running the same image,
// reproduces the captured speed log.
//
// What one capture tells apart: the torque constant (which, with the fixed
// resistance, sets how much the back-EMF brakes the shaft while a pulse
// drives it), the inertia, the viscous and the Coulomb friction, and what
// the driver does between pulses (coast or brake). What it cannot: the
// resistance (scaling R, J, b and Tc together gives the same log; it stays
// at the motor file's value, an ohmmeter measures it), the inductance (its
// L/R of about 0.1 ms is far below the 0.5 ms window), the supply (it only
// scales with the torque constant), the gear ratio and the encoder lines
// (the firmware's speed conversion assumes 112:1 and 512 lines).
//
// First estimate: the drives of the capture are replayed from its edge
// counts, and the plant alone, driven open loop by them on the board's PWM
// timing, is fitted to the counts (fast, smooth in the parameters), read
// where the QEI counts them (its input filter's few PCLK cycles before each
// window's end), with a search along the Coulomb friction, which the
// counts tell apart worst. Then the simulated board itself, closed loop,
// refines it: each evaluation is a run through the batch runner, several
// local searches side by side.
//
// The parts: the loop's timing read from the MMIO trace (trace_timing.h),
// the capture's analysis (capture_analysis.h), and the search: its space
// (search_space.h), the open-loop replay and its costs
// (open_loop_replay.h), NLopt's local searches (local_search.h) and, here,
// the stages that lead from the first estimate to the fitted motor.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/elf_image.h"
#include "fit/fit_refused.h"
#include "fit/run_log.h"
#include "plant/plant.h"

namespace speedlab::fit {

struct FitSettings {
    unsigned jobs = 0;             // threads; 0: one per core
    int native_evaluations = 200;  // per start of the first estimate (four: two per off-time mode)
    int local_searches = 4;        // on the simulated board, side by side
    // Runs of the simulated board at most, all told: the one that times the
    // firmware's loop, the first estimate's candidates, the searches and the
    // default motor's. At least 3 are made.
    int board_runs = 160;
    // Called from any thread, one call at a time, after each run of the
    // simulated board; budget is board_runs.
    std::function<void(int done, int budget, double best_fit_percent)> progress;
};

struct FitResult {
    plant::PlantConfig motor;
    double fit_percent = 0.0;
    double default_fit_percent = 0.0;
    double first_estimate_fit_percent = 0.0;
    int evaluations = 0;         // runs of the simulated board, at most FitSettings::board_runs
    int native_evaluations = 0;  // open-loop plant runs for the first estimate
    unsigned threads = 0;
    double seconds = 0.0;
    std::vector<double> fitted_log;  // the simulated board's speed log, as logged
    std::vector<double> default_log;
};

// The motor's parameters start from `start` (the default motor unless the
// lab knows better); those held fixed keep their values.
FitResult fit_motor(const RunLog &log, const ElfImage &image, const FitSettings &settings,
                    const plant::PlantConfig &start = plant::default_plant_config());

// The first estimate's replay: the plant alone with this motor, driven open
// loop by the drives replayed from the capture on the board's timing, and
// the angle it has turned by the end of each window, in encoder edges
// (unrounded). With the motor that made the capture, each lies within half
// an edge of the capture's count of edges so far.
std::vector<double> replayed_angle_edges(const RunLog &log, const ElfImage &image, const plant::PlantConfig &motor);

// The speed log of the simulated board with this motor: the first
// `samples` values as the board would send them, from one run of the image
// stopped once they are logged.
std::vector<double> simulate_log(const ElfImage &image, const plant::PlantConfig &motor, std::size_t samples);

}  // namespace speedlab::fit

// How the board times its control cycles, read by the registers' names
// from the MMIO trace of one run of the simulated board: when the PWM's
// periods start, from which period each cycle's drive holds, when each
// logged window ends and how close to its end an edge still counts in it.
#pragma once

#include <cstddef>
#include <vector>

#include "common/elf_image.h"
#include "fit/firmware_loop.h"
#include "plant/plant.h"

namespace speedlab::fit {

// The PWM's period and one count of its timer, as the firmware sets them.
constexpr double pwm_period_s = 500e-6;
constexpr double pwm_count_s = 1e-6;

// How the board times its cycles, from one traced run: when the PWM's
// periods start, when each cycle's drive takes effect, and when each
// logged window ends. None of it depends on the motor but the
// drive latency, by a few cycles of data-dependent arithmetic.
struct LoopTiming {
    double pwm_start_s = 0.0;
    std::vector<long> latch_period;    // per cycle: the PWM period from which its drive holds
    std::vector<double> window_end_s;  // per logged sample
    // An edge counts in a window if it comes this long before the window's
    // end; one closer counts in the next (the QEI's input filter).
    double count_delay_s = 0.0;
    double stop_s = 0.0;  // all samples logged by then
    // The run's own log and the drives its cycles wrote, to check that the
    // capture's gains are the image's.
    std::vector<double> log;
    std::vector<Drive> drives;
};

// The timing of the image's loop from one traced run with this motor, long
// enough for `samples` cycles. Throws FitRefused when the image does not
// run them or its log does not follow the QEI's windows.
LoopTiming measure_timing(const ElfImage &image, const plant::PlantConfig &motor, std::size_t samples);

}  // namespace speedlab::fit

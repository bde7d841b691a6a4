// What a capture gives the fit: its windows as edge counts and the cycles
// the board ran, replayed from them; and the checks that the capture can be
// fitted at all, and with this image.
#pragma once

#include <optional>
#include <vector>

#include "fit/firmware_loop.h"
#include "fit/run_log.h"
#include "fit/trace_timing.h"

namespace speedlab::fit {

// A capture's windows as edge counts, checked for what a fit needs.
struct CaptureCounts {
    std::vector<std::optional<EdgeCount>> counts;  // per sample; empty where it did not arrive
    std::vector<ReplayedCycle> cycles;             // replayed, a missing count taken as its predecessor's
};
// Throws FitRefused for no motion, a drive saturated throughout, or too few
// whole samples.
CaptureCounts analyse_capture(const RunLog &log);

// The drives replayed with the header's gains must be those the image
// writes for the same counts: else the replay, and the estimate from it,
// would be of another loop.
// Throws FitRefused where they are not.
void check_gains(const RunLog &log, const LoopTiming &t);

}  // namespace speedlab::fit

// The first estimate's replay: the plant alone, driven open loop by the
// capture's drives on the board's timing, and how far a motor's replay lies
// from the capture, by the three measures of the first estimate's stages.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "fit/capture_analysis.h"
#include "fit/firmware_loop.h"
#include "fit/search_space.h"
#include "fit/trace_timing.h"
#include "plant/plant.h"

namespace speedlab::fit {

// The plant alone, driven open loop by the capture's drives on the
// board's timing: the edges it has turned by the end of each logged window,
// unrounded. The angle, not the edges per window: the capture knows it to
// within an edge at every window's end, where the counts of single windows
// each carry an edge of rounding.
std::vector<double> open_loop_edges(const plant::PlantConfig &motor, const LoopTiming &t,
                                    const std::vector<ReplayedCycle> &cycles);

// What the open-loop replay is scored against: the edges turned by the end
// of each window (a window that did not arrive is taken as its predecessor,
// as in the replay), the edges of each window that arrived, and the number
// of windows up to the first that did not: where the capture knows the angle
// to its encoder state.
struct ReplayTargets {
    std::vector<std::optional<double>> turned;
    std::vector<std::optional<double>> per_window;
    std::size_t exact_windows = 0;
};

// The targets of a capture of n windows.
ReplayTargets replay_targets(const CaptureCounts &capture, std::size_t n);

// The open-loop costs of a motor, one per stage of the first estimate: edges
// per window first, well conditioned from afar; then the angle, which pins
// the parameters down far closer; last the encoder states themselves.
class ReplayCosts {
public:
    ReplayCosts(const plant::PlantConfig &base, const LoopTiming &timing, const CaptureCounts &capture,
                ReplayTargets targets)
        : base_(base), timing_(timing), capture_(capture), targets_(std::move(targets))
    {
    }

    // Edges per window, against the windows that arrived.
    double window(const Point &q) const;
    // The angle at each window's end, against the edges turned by then.
    double angle(const Point &q) const;
    // How far the angle leaves each window's encoder state, up to the first
    // window that did not arrive: a motor whose angle stays in every
    // window's state makes the board log what the capture holds.
    double cell(const Point &q) const;

private:
    const plant::PlantConfig &base_;
    const LoopTiming &timing_;
    const CaptureCounts &capture_;
    ReplayTargets targets_;
};

}  // namespace speedlab::fit

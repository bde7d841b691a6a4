// The firmware's PID law run on the host: the board's own arithmetic
// (arith/pid.h), each action with its history from reset. Fed the speeds a
// capture logged, it gives the control signal the board computed for each of
// them; the capture's check reads the drive from it (the board logs no
// drive), and the fit replays the board's cycles with it.
#pragma once

#include "arith/pid.h"
#include "host/experiment.h"

namespace speedlab::host {

// The loop's constants as a run's header states them.
struct LoopGains {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    double derivative_filter_s = 0.0;
};

// The gains an image runs with.
LoopGains gains_of(const experiment::Constants &constants);

class ControlLaw {
public:
    ControlLaw(const LoopGains &gains, double reference_rad_s);
    // One cycle: the control signal for this window's speed, before the
    // drive's limit.
    double step(double speed);

private:
    GananciasPID gains_;
    double reference_;
    HistoriasPID histories_{};
};

}  // namespace speedlab::host

// The firmware's PID law computed on the host as the board computes it:
// doubles, every operation in the firmware's order (no fused multiply-add),
// each action with its history from reset. Fed the speeds a capture logged,
// it gives the control signal the board computed for each of them; the
// capture's check reads the drive from it (the board logs no drive), and the
// fit replays the board's cycles with it.
#pragma once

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
    double filter(double x);
    double derivative(double x);
    double integral(double e);

    LoopGains g_;
    double reference_;
    double filter_e_ = 0.0, filter_out_ = 0.0;
    double derivative_e_ = 0.0, derivative_out_ = 0.0;
    double integral_e_ = 0.0, integral_out_ = 0.0;
};

}  // namespace speedlab::host

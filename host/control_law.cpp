/*
 * Replays the control law one cycle per call through calcular_paso_de_control; histories_ lasts
 * from step to step, so speeds must go in once each, in logged order.
 */
#include "host/control_law.h"

namespace speedlab::host {

LoopGains gains_of(const experiment::Constants &constants)
{
    return {constants.kp, constants.ki, constants.kd, constants.derivative_filter_s};
}

ControlLaw::ControlLaw(const LoopGains &gains, double reference_rad_s)
    : gains_{gains.kp, gains.ki, gains.kd, gains.derivative_filter_s}, reference_(reference_rad_s)
{
}

double ControlLaw::step(double speed) { return calcular_paso_de_control(gains_, reference_, speed, histories_).u; }

}  // namespace speedlab::host

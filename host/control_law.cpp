#include "host/control_law.h"

namespace speedlab::host {

LoopGains gains_of(const experiment::Constants &constants)
{
    return {constants.kp, constants.ki, constants.kd, constants.derivative_filter_s};
}

ControlLaw::ControlLaw(const LoopGains &gains, double reference_rad_s) : g_(gains), reference_(reference_rad_s) {}

// The sample period is the literal 0.0005 s (and 4000.0 = 2 / 0.0005), as the
// firmware writes it, so that every rounding is the board's.
double ControlLaw::filter(double x)
{
    const double tf = g_.derivative_filter_s;
    const double den = (tf * 2.0) + 0.0005;
    const double a = (0.0005 - (tf * 2.0)) / den;
    const double q = a * filter_out_;
    const double s = x + filter_e_;
    const double b = 0.0005 / ((tf * 2.0) + 0.0005);
    const double out = (b * s) - q;
    filter_e_ = x;
    filter_out_ = out;
    return out;
}

double ControlLaw::derivative(double x)
{
    const double dx = x - derivative_e_;
    const double k = g_.kd * 4000.0;
    const double out = (k * dx) - derivative_out_;
    derivative_out_ = out;
    derivative_e_ = x;
    return out;
}

double ControlLaw::integral(double e)
{
    const double s = e + integral_e_;
    const double k = (g_.ki * 0.0005) * 0.5;
    const double out = (k * s) + integral_out_;
    integral_out_ = out;
    integral_e_ = e;
    return out;
}

double ControlLaw::step(double speed)
{
    const double e = reference_ - speed;
    const double e_fd = filter(e);
    const double p = g_.kp * e;
    const double d = derivative(e_fd);
    const double n = integral(e);
    return (n + d) + p;
}

}  // namespace speedlab::host

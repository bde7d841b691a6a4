// fit.png: the captured speed, the simulated board's with the default and
// with the fitted motor, and the residual of the fit below.
#pragma once

#include <string>

#include "fit/motor_fit.h"
#include "fit/run_log.h"
#include "host/plotter.h"

namespace speedlab::fit {

std::string fit_plot_script(const RunLog &log, const FitResult &result, const host::PlotSettings &settings);

}  // namespace speedlab::fit

/*
 * Builds a gnuplot script as one string and leaves running it to the caller. The samples go first
 * into the inline data block $run, one row of six columns each: time, captured, default motor,
 * fitted motor, reference, residual. The plot commands after it pick columns by number, so the
 * row's order and the "using" clauses have to change together.
 */
#include "fit/fit_plot.h"

#include <sstream>

#include "host/plotter.h"
#include "host/report.h"

namespace speedlab::fit {

std::string fit_plot_script(const RunLog &log, const FitResult &r, const host::PlotSettings &settings)
{
    using host::format_number;
    std::ostringstream s;
    s << host::png_terminal(settings.width, settings.height);
    s << "$run << EOD\n";
    for (std::size_t k = 0; k < log.speed.size(); ++k) {
        // A simulated log may be shorter than the capture: past its end the cell becomes NaN,
        // which keeps six columns in each row and which gnuplot leaves undrawn.
        const auto at = [k](const std::vector<double> &v) {
            return k < v.size() ? format_number(v[k]) : std::string("NaN");
        };
        const std::string captured = log.speed[k] ? format_number(*log.speed[k]) : std::string("NaN");
        // Indexed by the speed's k, so the reference needs at least as many entries as the speed.
        const std::string reference = log.reference[k] ? format_number(*log.reference[k]) : std::string("NaN");
        const std::string residual = log.speed[k] && k < r.fitted_log.size()
                                         ? format_number(*log.speed[k] - r.fitted_log[k])
                                         : std::string("NaN");
        // Time in milliseconds: sample 3 at 0.005 s is written as 15.
        s << format_number(static_cast<double>(k) * log.sample_time_s * 1e3) << ' ' << captured << ' '
          << at(r.default_log) << ' ' << at(r.fitted_log) << ' ' << reference << ' ' << residual << '\n';
    }
    s << "EOD\n";
    char title[256];
    std::snprintf(title, sizeof title, "motor fit: %.1f %% (default motor %.1f %%)", r.fit_percent,
                  r.default_fit_percent);
    // One sample period past the last row: 200 samples of 0.005 s end the axis at 1000, the last
    // point being at 995.
    const std::string end = format_number(static_cast<double>(log.speed.size()) * log.sample_time_s * 1e3);
    // The frames are placed on the canvas, the speed's above the
    // residual's, below a band the title has to itself.
    s << "set multiplot title " << host::gnuplot_quote(std::string(title) + "  " + log.path) << "\n"
      << "set lmargin 10\nset grid\nset xrange [0:" << end << "]\n"
      << "set tmargin at screen 0.92\nset bmargin at screen 0.36\n"
      << "set ylabel 'speed (rad/s)'\nset format x ''\nset key top right box opaque\n"
      << "plot $run using 1:2 with lines lw 2 lc rgb '#1d3557' title 'captured', "
      << "$run using 1:3 with lines lw 1.5 dt 2 lc rgb '#999999' title 'simulated, default motor', "
      << "$run using 1:4 with lines lw 1.5 lc rgb '#e63946' title 'simulated, fitted motor', "
      << "$run using 1:5 with lines lw 1 lc rgb '#f4a261' title 'reference'\n"
      << "set tmargin at screen 0.32\nset bmargin at screen 0.09\nset format x '%g'\nset xlabel 'time (ms)'\n"
      << "set ylabel 'residual (rad/s)'\nset key top right box opaque\n"
      << "plot $run using 1:6 with lines lc rgb '#e63946' title 'captured - fitted'\n"
      << "unset multiplot\n";
    return s.str();
}

}  // namespace speedlab::fit

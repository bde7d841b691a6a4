/*
 * Turns a run's samples and metrics into one gnuplot script with the data inline, and has a
 * gnuplot child process render it to a PNG. Labels, arrows and settings go straight to the stream
 * because gnuplot must see them before the plot command, while extra curves gather in a string
 * that is appended to that command at the end. The drawing step pipes the script through the
 * child, checks for a timeout, a cut-off image and a failed exit in that order, and writes the
 * file only after all three. Failures of the child process, the image or the write are thrown as
 * PlotError.
 */
#include "host/plotter.h"

#include <algorithm>
#include <sstream>

#include "common/write_file.h"
#include "host/child_process.h"
#include "host/report.h"

namespace speedlab::host {

namespace {

std::string number(double v) { return format_number(v); }

std::string fixed(double v, const char *format) { return format_fixed(v, format); }

// Rows run to the end of the longer signal. A missing sample, or one past the end of the shorter
// signal, becomes NaN, which keeps the three columns aligned and leaves a gap in the curve. Time
// is in milliseconds: with a 0.5 ms sample time, row 3 starts with 1.5.
void write_datablock(std::ostringstream &s, const PlotData &data)
{
    s << "$run << EOD\n";
    const std::size_t rows = std::max(data.speed.size(), data.reference.size());
    for (std::size_t k = 0; k < rows; ++k) {
        const auto column = [&](const std::vector<std::optional<double>> &signal) {
            return k < signal.size() && signal[k] ? number(*signal[k]) : std::string("NaN");
        };
        s << number(static_cast<double>(k) * data.sample_time_s * 1e3) << ' ' << column(data.speed) << ' '
          << column(data.reference) << '\n';
    }
    s << "EOD\n";
}

}  // namespace

std::string gnuplot_quote(const std::string &text)
{
    // In single quotes gnuplot takes everything literally but the quote
    // itself, written twice; a line break would end the command.
    std::string out = "'";
    // "it's" comes out as 'it''s'. The cast matters where char is signed: without it the bytes of
    // UTF-8 characters would be negative, compare below 0x20 and turn into spaces.
    for (const char c : text) {
        if (c == '\'') out += "''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += ' ';
        else out += c;
    }
    return out + "'";
}

std::string png_terminal(int width, int height)
{
    // pngcairo draws smoother lines and text; plain png is there on every
    // gnuplot build.
    const std::string size = std::to_string(width) + "," + std::to_string(height);
    // gnuplot itself makes the choice when the script runs, from the terminals its build lists.
    // With noenhanced, an underscore or caret in a title, such as one in a path, stays plain text
    // instead of becoming a subscript or superscript.
    return "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
           "  set terminal pngcairo size " +
           size +
           " noenhanced font 'sans,11'\n"
           "} else {\n"
           "  set terminal png size " +
           size +
           " noenhanced\n"
           "}\n";
}

// Each mark below tests the optionals it needs, so empty or partly filled metrics just give fewer
// marks, never a script with holes in it.
std::string gnuplot_script(const PlotData &data, const PlotSettings &settings)
{
    // A run that is no step response gets none of the step's marks.
    const StepMetrics m = data.step_response ? data.metrics : StepMetrics{};
    std::ostringstream s;
    s << png_terminal(settings.width, settings.height);
    write_datablock(s, data);
    // The notes stand between the title and the frame, a line each.
    s << "set title " << gnuplot_quote(data.title);
    if (!data.notes.empty()) s << " offset 0, character " << data.notes.size();
    s << "\n"
      << "set xlabel 'time (ms)'\n"
      << "set ylabel 'speed (rad/s)'\n"
      << "set grid\n"
      << "set offsets 0, 0, graph 0.1, graph 0.1\n"
      << "set xrange [0:" << number(static_cast<double>(data.speed.size()) * data.sample_time_s * 1e3) << "]\n";
    if (!data.notes.empty()) s << "set tmargin " << data.notes.size() + 3 << "\n";
    // The first note stands highest: with two notes the offsets are 1.6 and 0.6 characters above
    // the frame, under a title raised by 2 and within a top margin of 5.
    for (std::size_t i = 0; i < data.notes.size(); ++i) {
        s << "set label " << gnuplot_quote(data.notes[i]) << " at graph 0, graph 1 offset character 0, character "
          << number(static_cast<double>(data.notes.size() - i) - 0.4) << " tc rgb '#c1121f' front\n";
    }

    // A falling step ends at the bottom right, so the key moves to the top, and the labels further
    // down switch sides for the same reason. Without both values the step counts as rising.
    const bool step_down = m.start_rad_s && m.steady_state_rad_s && *m.steady_state_rad_s < *m.start_rad_s;
    s << "set key " << (step_down ? "top" : "bottom") << " right box opaque\n";

    // Each piece starts with a comma because it continues the curve list of the single plot
    // command; a second plot command would start another picture.
    std::string extra_plots;
    if (m.level_10_rad_s && m.level_90_rad_s) {
        extra_plots +=
            ", " + number(*m.level_10_rad_s) + " with lines dt 2 lc rgb '#888888' title '10 % and 90 % of the step'";
        extra_plots += ", " + number(*m.level_90_rad_s) + " with lines dt 2 lc rgb '#888888' notitle";
    }
    // Two vertical lines at the crossing times join the 10 % and 90 % levels, and a double-headed
    // arrow along the 90 % level spans the rise. Metrics are in seconds and the axis in
    // milliseconds, hence the factor 1e3.
    if (m.time_10_s && m.time_90_s && m.rise_time_s && m.level_10_rad_s && m.level_90_rad_s) {
        const double t10 = *m.time_10_s * 1e3;
        const double t90 = *m.time_90_s * 1e3;
        s << "set arrow from " << number(t10) << ", " << number(*m.level_10_rad_s) << " to " << number(t10) << ", "
          << number(*m.level_90_rad_s) << " nohead dt 2 lc rgb '#2a9d8f'\n"
          << "set arrow from " << number(t90) << ", " << number(*m.level_10_rad_s) << " to " << number(t90) << ", "
          << number(*m.level_90_rad_s) << " nohead dt 2 lc rgb '#2a9d8f'\n"
          << "set arrow from " << number(t10) << ", " << number(*m.level_90_rad_s) << " to " << number(t90) << ", "
          << number(*m.level_90_rad_s) << " heads size screen 0.008,90 lw 2 lc rgb '#2a9d8f'\n"
          << "set label " << gnuplot_quote("rise " + fixed(*m.rise_time_s * 1e3, "%.2f ms")) << " at " << number(t90)
          << ", " << number(*m.level_90_rad_s) << " offset character 1, character " << (step_down ? "1" : "-1")
          << " tc rgb '#2a9d8f' front\n";
    }
    // The band is a fraction of the step, not of the final speed: from 50 to 100 rad/s at 0.02 it
    // is 1 wide each way, drawn at 101 and 99.
    if (m.steady_state_rad_s && m.band_rad_s) {
        extra_plots += ", " + number(*m.steady_state_rad_s + *m.band_rad_s) +
                       " with lines dt 3 lw 1.5 lc rgb '#e76f51' title '2 % band around the steady state'";
        extra_plots +=
            ", " + number(*m.steady_state_rad_s - *m.band_rad_s) + " with lines dt 3 lw 1.5 lc rgb '#e76f51' notitle";
    }
    // Graph coordinates for y let the line span the frame's full height whatever range gnuplot
    // picks.
    if (m.settling_time_s) {
        const double ts = *m.settling_time_s * 1e3;
        s << "set arrow from " << number(ts) << ", graph 0 to " << number(ts)
          << ", graph 1 nohead dt 4 lc rgb '#e76f51'\n"
          << "set label " << gnuplot_quote("settled (2 %) at " + fixed(ts, "%.2f ms")) << " at " << number(ts)
          << ", graph 0.5 offset character 1, 0 tc rgb '#e76f51' front\n";
    }
    if (m.peak_rad_s && m.peak_time_s) {
        std::string text =
            "peak " + fixed(*m.peak_rad_s, "%.3f rad/s") + " at " + fixed(*m.peak_time_s * 1e3, "%.1f ms");
        // An overshoot of 0 is still a value, so it is printed too.
        if (m.overshoot_percent) text += ", overshoot " + fixed(*m.overshoot_percent, "%.1f %%");
        s << "set label " << gnuplot_quote(text) << " at " << number(*m.peak_time_s * 1e3) << ", "
          << number(*m.peak_rad_s) << " point pt 7 ps 1.5 lc rgb '#d62828' offset character 1.5, character "
          << (step_down ? "-1" : "1") << " tc rgb '#d62828' front\n";
    }
    std::string summary;
    if (m.steady_state_rad_s) summary += "steady state " + fixed(*m.steady_state_rad_s, "%.3f rad/s");
    if (m.steady_state_error_rad_s) summary += "   error " + fixed(*m.steady_state_error_rad_s, "%.3f rad/s");
    if (m.iae_rad) summary += "   IAE " + fixed(*m.iae_rad, "%.4f rad");
    if (!summary.empty()) {
        s << "set label " << gnuplot_quote(summary) << " at graph 0.01, graph " << (step_down ? "0.03" : "0.97")
          << " front\n";
    }

    // Only a reference that arrived is drawn, and listed in the key.
    const bool reference = std::any_of(data.reference.begin(), data.reference.end(),
                                       [](const std::optional<double> &v) { return v.has_value(); });
    s << "plot $run using 1:2 with lines lw 2 lc rgb '#1d3557' title 'speed'"
      << (reference ? ", $run using 1:3 with lines dt 1 lw 1.5 lc rgb '#f4a261' title 'reference'" : "") << extra_plots
      << "\n";
    return s.str();
}

namespace {

// A PNG is whole when it ends with its IEND chunk: gnuplot exits 0 even when
// it could not finish one.
bool ends_as_a_png(const std::string &bytes)
{
    static const char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xAE', '\x42', '\x60', '\x82'};
    // The size test must come first, as the subtraction would wrap around on shorter output. The
    // explicit length is needed because iend begins with zero bytes, which would end a C string at
    // once.
    return bytes.size() >= 8 + sizeof iend &&
           bytes.compare(bytes.size() - sizeof iend, sizeof iend, iend, sizeof iend) == 0;
}

}  // namespace

void Plotter::plot(const PlotData &data, const std::string &png_path) const
{
    draw(gnuplot_script(data, settings_), png_path);
}

void Plotter::draw(const std::string &script, const std::string &png_path) const
{
    // The image comes back on gnuplot's stdout and is written here, whole or
    // not at all, like every other output.
    ChildProcess::Output result;
    try {
        SpawnOptions o;
        o.argv = {settings_.gnuplot};
        o.pipe_stdin = true;
        o.pipe_stdout = true;
        o.pipe_stderr = true;
        ChildProcess gnuplot(o);
        result = gnuplot.communicate(script, settings_.time_limit);
    } catch (const ProcessError &e) {
        throw PlotError(std::string(e.what()) +
                        "; the plot needs gnuplot (Debian: apt-get install gnuplot-nox). The data is saved anyway.");
    }
    // Tested before the status, so that a gnuplot stopped for taking too long is reported as that
    // and not as a failed exit.
    if (result.timed_out) {
        throw PlotError("gnuplot was still drawing after " +
                        number(std::chrono::duration<double>(settings_.time_limit).count()) +
                        " s and was stopped (a gnuplot that hangs, or a machine far too busy). The data is saved "
                        "anyway; run.csv can be plotted by hand.");
    }
    if (result.status == 0 && !result.out.empty() && !ends_as_a_png(result.out)) {
        throw PlotError("gnuplot ended without writing the whole plot for " + png_path + ". The data is saved anyway.");
    }
    // Empty output counts as failure even with exit status 0; whatever gnuplot put on stderr is
    // quoted as the reason.
    if (result.status != 0 || result.out.empty()) {
        std::string said = result.err;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        throw PlotError("gnuplot " + describe_wait_status(result.status) + " without drawing the plot" +
                        (said.empty() ? std::string(".") : ":\n" + said));
    }
    const std::string failure = write_file(png_path, result.out);
    if (!failure.empty()) throw PlotError(failure + ". The data is saved anyway.");
}

}  // namespace speedlab::host

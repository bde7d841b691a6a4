// step.png: speed and reference against time with the step metrics marked,
// drawn by gnuplot from a script generated here.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/experiment.h"
#include "host/metrics.h"

namespace speedlab::host {

class PlotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlotData {
    std::vector<std::optional<double>> speed;
    std::vector<std::optional<double>> reference;
    double sample_time_s = experiment::sample_time_s;
    StepMetrics metrics;
    bool step_response = true;  // false: the step figures are not marked
    std::string title;
    std::vector<std::string> notes;  // shown above the graph, in red: how the capture ended, what is wrong with the run
};

struct PlotSettings {
    int width = 1200;
    int height = 750;
    std::string gnuplot = "gnuplot";
    std::chrono::milliseconds time_limit{30000};  // a gnuplot still drawing by then has hung
};

// The whole script, data included, for gnuplot's stdin; the image goes to
// its stdout, so gnuplot opens no file of its own. A path appears only as
// text in the title (the port, or the simulated image), quoted.
std::string gnuplot_script(const PlotData &data, const PlotSettings &settings);

// The lines of a script that send a PNG of this size to stdout.
std::string png_terminal(int width, int height);

// A gnuplot string literal that shows text as it is.
std::string gnuplot_quote(const std::string &text);

class Plotter {
public:
    explicit Plotter(PlotSettings settings = {}) : settings_(std::move(settings)) {}
    // Throws PlotError with gnuplot's own message, or how to get gnuplot;
    // a gnuplot that runs past the time limit is stopped.
    void plot(const PlotData &data, const std::string &png_path) const;
    // Any script whose image goes to stdout, as gnuplot_script's does.
    void draw(const std::string &script, const std::string &png_path) const;
    const PlotSettings &settings() const { return settings_; }

private:
    PlotSettings settings_;
};

}  // namespace speedlab::host

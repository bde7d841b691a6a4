// step.png: speed and reference against time with the step metrics marked,
// drawn by gnuplot from a script generated here.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics.h"

namespace speedlab::host {

class PlotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlotData {
    std::vector<std::optional<double>> speed;
    std::vector<std::optional<double>> reference;
    double sample_time_s = 0.0005;
    StepMetrics metrics;
    std::string title;
};

struct PlotSettings {
    int width = 1200;
    int height = 750;
    std::string gnuplot = "gnuplot";
};

// The whole script, data included, for gnuplot's stdin; the image goes to
// its stdout. No path ever appears in it.
std::string gnuplot_script(const PlotData &data, const PlotSettings &settings);

// A gnuplot string literal that shows text as it is.
std::string gnuplot_quote(const std::string &text);

class Plotter {
public:
    explicit Plotter(PlotSettings settings = {}) : settings_(std::move(settings)) {}
    // Throws PlotError with gnuplot's own message, or how to get gnuplot.
    void plot(const PlotData &data, const std::string &png_path) const;

private:
    PlotSettings settings_;
};

}  // namespace speedlab::host

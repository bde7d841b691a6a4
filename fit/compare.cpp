/*
 * Reads the run folders, computes the step metrics of each and sets them side by side, the first
 * run serving as the baseline for the differences. Control enters at run_compare, which parses the
 * options, has compare_runs load and check the logs, settles the output folder, and only then
 * writes. The CSV, Markdown and terminal tables walk the same list of metric fields, so their rows
 * agree in content and order. Undefined values travel as empty optionals and turn into an empty
 * cell or the word "undefined" at the last step. The writers count on a list that compare_runs has
 * checked, the plot script on at least one run in it.
 */
#include "fit/compare.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "common/csv_field.h"
#include "common/dated_folder.h"
#include "common/write_file.h"
#include "host/plotter.h"
#include "host/report.h"

namespace speedlab::fit {

namespace {

// A metric that came out as an infinity or a NaN (times beyond the range
// of a double, say) is as undefined as one that could not be computed.
std::optional<double> defined(const std::optional<double> &v)
{
    // The test for a value comes first, so an empty optional is not dereferenced.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Second minus first: callers pass the baseline as `a`, so 2.0 in the first run and 2.5 in a later
// one give 0.5, positive where the later run is larger.
std::optional<double> difference(const std::optional<double> &a, const std::optional<double> &b)
{
    if (!defined(a) || !defined(b)) return std::nullopt;
    // Two finite values can still differ by more than a double holds, so the result is checked
    // once more.
    return defined(*b - *a);
}

// For people: six significant digits.
std::string text(const std::optional<double> &v) { return defined(v) ? host::format_fixed(*v, "%.6g") : std::string(); }

// For programs: the number exactly; empty when undefined.
std::string exact(const std::optional<double> &v) { return defined(v) ? host::format_number(*v) : std::string(); }

// Splits at commas without trimming spaces or dropping empty parts, so the count stays what the
// user typed: "a,,b" gives three labels with an empty middle one, "a," gives two, and an empty
// list gives one empty label. A label cannot itself hold a comma.
std::vector<std::string> split_labels(const std::string &list)
{
    // Starts with one empty label, so that out.back() exists for the first character.
    std::vector<std::string> out(1);
    for (const char c : list) {
        if (c == ',') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

}  // namespace

// An empty `labels` means the folders name the runs. Runs keep the order of run_dirs, which makes
// the first folder the baseline everywhere else.
std::vector<ComparedRun> compare_runs(const std::vector<std::string> &run_dirs, const std::vector<std::string> &labels)
{
    // Checked before any log is read. Past this point labels[i] is valid for each run whenever
    // labels were given.
    if (!labels.empty() && labels.size() != run_dirs.size()) {
        throw RunLogError(std::to_string(labels.size()) + (labels.size() == 1 ? " label" : " labels") + " for " +
                          std::to_string(run_dirs.size()) + (run_dirs.size() == 1 ? " run" : " runs") +
                          ": give one label per run, in order");
    }
    std::vector<ComparedRun> runs;
    for (std::size_t i = 0; i < run_dirs.size(); ++i) {
        ComparedRun r;
        r.log = read_run_log(run_dirs[i]);
        // "results/a" gives the label "a". With a trailing slash the path's filename is empty, and
        // the next line falls back to the folder as typed; an empty label from the user ends the
        // same way.
        r.label =
            labels.empty() ? std::filesystem::path(run_dirs[i]).lexically_normal().filename().string() : labels[i];
        if (r.label.empty()) r.label = run_dirs[i];
        if (!runs.empty()) {
            // The reference is taken anew in each pass, because push_back below may move the
            // elements and leave an older one dangling.
            const RunLog &first = runs.front().log;
            // The sample times are compared exactly, without a tolerance. Samples are matched by
            // index alone, so equal time and length are what makes sample k the same instant in
            // each run.
            if (r.log.sample_time_s != first.sample_time_s || r.log.capture_length != first.capture_length) {
                throw RunLogError(r.log.path + " has " + std::to_string(r.log.capture_length) + " samples at " +
                                  host::format_number(r.log.sample_time_s) + " s, " + first.path + " " +
                                  std::to_string(first.capture_length) + " at " +
                                  host::format_number(first.sample_time_s) +
                                  " s: their samples do not line up; compare runs of the same experiment");
            }
        }
        host::MetricsSettings settings;
        // Only the sample time is set here; the other settings keep their defaults, the same for
        // each run, so that the metrics can be compared.
        settings.sample_time_s = r.log.sample_time_s;
        r.metrics = host::compute_step_metrics(r.log.speed, r.log.reference, settings);
        // The metrics must be computed before this move, which empties r of its log.
        runs.push_back(std::move(r));
    }
    return runs;
}

// Two runs labelled a and b give the heading "metric,unit,a,b,b - a". With n runs a row has 2 + n
// + (n - 1) fields, so three runs make eight.
std::string compare_csv(const std::vector<ComparedRun> &runs)
{
    std::string out = "metric,unit";
    // Labels are free text and a folder's name may hold a comma, so they go through csv_field;
    // keys and units are written as they stand.
    for (const ComparedRun &r : runs) out += "," + csv_field(r.label);
    for (std::size_t i = 1; i < runs.size(); ++i) out += "," + csv_field(runs[i].label + " - " + runs[0].label);
    out += "\n";
    for (const host::StepMetricField &m : host::step_metric_fields) {
        out += std::string(m.key) + "," + m.unit;
        // m.field is a pointer to a member of StepMetrics, so one loop reads whichever metric the
        // row is about.
        for (const ComparedRun &r : runs) out += "," + exact(r.metrics.*m.field);
        for (std::size_t i = 1; i < runs.size(); ++i) {
            out += "," + exact(difference(runs[0].metrics.*m.field, runs[i].metrics.*m.field));
        }
        out += "\n";
    }
    return out;
}

std::string compare_markdown(const std::vector<ComparedRun> &runs)
{
    // A bare | in a label would end the table cell early and shift the columns after it, so it is
    // written as \|.
    auto cell = [](const std::string &s) {
        std::string out;
        for (const char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
        return out;
    };
    std::string out = "| metric | unit |";
    // The rule under the heading needs one entry per column, so it grows in the same loops as the
    // heading. "---:" aligns the numbers to the right.
    std::string rule = "| --- | --- |";
    for (const ComparedRun &r : runs) {
        out += " " + cell(r.label) + " |";
        rule += " ---: |";
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
        out += " " + cell(runs[i].label) + " − " + cell(runs[0].label) + " |";
        rule += " ---: |";
    }
    out += "\n" + rule + "\n";
    for (const host::StepMetricField &m : host::step_metric_fields) {
        out += "| " + std::string(m.key) + " | " + m.unit + " |";
        for (const ComparedRun &r : runs) {
            const std::string t = text(r.metrics.*m.field);
            // An empty cell would read as an oversight to a person, so the word stands here, where
            // the CSV leaves the field empty.
            out += " " + (t.empty() ? std::string("undefined") : t) + " |";
        }
        for (std::size_t i = 1; i < runs.size(); ++i) {
            const std::string t = text(difference(runs[0].metrics.*m.field, runs[i].metrics.*m.field));
            out += " " + (t.empty() ? std::string("undefined") : t) + " |";
        }
        out += "\n";
    }
    out += "\nRuns:\n\n";
    // Gains, reference and their origin are listed per run, because runs are only required to
    // agree in sample time and length and may differ in all of these.
    for (const ComparedRun &r : runs) {
        const LoopGains &g = r.log.gains;
        out += "- " + cell(r.label) + ": " + r.log.path + " (" + r.log.source + "); Kp " + host::format_number(g.kp) +
               ", Ki " + host::format_number(g.ki) + ", Kd " + host::format_number(g.kd) + ", filter " +
               host::format_number(g.derivative_filter_s) + " s, reference " +
               host::format_number(r.log.reference_rad_s) + " rad/s, " +
               (r.log.constants_from_image ? "the image's configuration" : "the capture tool's own copy") + "\n";
    }
    return out;
}

std::string compare_table(const std::vector<ComparedRun> &runs)
{
    // A column as wide as its heading, labels never cut: two runs of one
    // minute differ only in their last characters.
    std::vector<std::string> headings;
    headings.reserve(2 * runs.size());
    for (const ComparedRun &r : runs) headings.push_back(r.label);
    for (std::size_t i = 1; i < runs.size(); ++i) headings.push_back(runs[i].label + " - " + runs[0].label);
    std::vector<std::size_t> widths;
    widths.reserve(headings.size());
    // Sixteen leaves room for the longest "%.6g" text, 13 characters as in -1.23457e-100, and for
    // "undefined".
    for (const std::string &h : headings) widths.push_back(std::max<std::size_t>(16, h.size()));
    // The comparison guards the subtraction: sizes are unsigned, and a text longer than its column
    // would otherwise ask for a huge number of spaces. Such a text is printed whole.
    const auto right = [](const std::string &t, std::size_t width) {
        return " " + std::string(width > t.size() ? width - t.size() : 0, ' ') + t;
    };
    const auto left = [](const std::string &t) { return t + std::string(t.size() < 26 ? 26 - t.size() : 0, ' '); };

    std::string out = left("metric");
    for (std::size_t c = 0; c < headings.size(); ++c) out += right(headings[c], widths[c]);
    out += "\n";
    for (const host::StepMetricField &m : host::step_metric_fields) {
        out += left(m.key);
        // c runs on through both loops below, so the cells must come in the order the headings
        // were pushed: the runs first, then the differences.
        std::size_t c = 0;
        for (const ComparedRun &r : runs) {
            const std::string t = text(r.metrics.*m.field);
            out += right(t.empty() ? "undefined" : t, widths[c++]);
        }
        for (std::size_t i = 1; i < runs.size(); ++i) {
            const std::string t = text(difference(runs[0].metrics.*m.field, runs[i].metrics.*m.field));
            out += right(t.empty() ? "undefined" : t, widths[c++]);
        }
        out += "\n";
    }
    return out;
}

std::string compare_plot_script(const std::vector<ComparedRun> &runs, int width, int height)
{
    using host::format_number;
    // The colours repeat after six: the seventh run has index 6, and 6 % 6 is 0, the first colour
    // again.
    static const char *const colours[] = {"#1d3557", "#e63946", "#2a9d8f", "#8338ec", "#fb8500", "#6a994e"};
    std::ostringstream s;
    s << host::png_terminal(width, height);
    // Each run becomes an inline data block, $run0, $run1 and so on, which gnuplot must have read
    // before the plot command names it.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        s << "$run" << i << " << EOD\n";
        const RunLog &l = runs[i].log;
        for (std::size_t k = 0; k < l.speed.size(); ++k) {
            // Time is the sample's index times the sample time, in milliseconds: sample 5 at 0.001
            // s lies at 5. A missing sample is written as NaN, which leaves a gap in the line
            // instead of joining its neighbours. The reference is read with the speed's index, so
            // it must be at least as long.
            s << format_number(static_cast<double>(k) * l.sample_time_s * 1e3) << ' '
              << (l.speed[k] ? format_number(*l.speed[k]) : "NaN") << ' '
              << (l.reference[k] ? format_number(*l.reference[k]) : "NaN") << '\n';
        }
        s << "EOD\n";
    }
    // The offsets add a tenth of the graph's height above and below the curves.
    s << "set title 'speed logs compared'\nset xlabel 'time (ms)'\nset ylabel 'speed (rad/s)'\nset grid\n"
      << "set key bottom right box opaque\nset offsets 0, 0, graph 0.1, graph 0.1\nplot ";
    // Each entry ends in a comma because the reference always follows as the last one. The
    // baseline is drawn slightly thicker.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        s << "$run" << i << " using 1:2 with lines lw " << (i == 0 ? 2 : 1.5) << " lc rgb '"
          << colours[i % (sizeof colours / sizeof colours[0])] << "' title " << host::gnuplot_quote(runs[i].label)
          << ", ";
    }
    // One reference is drawn for the whole plot, the first run's, so the script needs at least one
    // run.
    s << "$run0 using 1:3 with lines lc rgb '#f4a261' title 'reference'\n";
    return s.str();
}

int run_compare(int argc, const char *const *argv, std::FILE *out, std::FILE *err)
{
    std::vector<std::string> run_dirs;
    std::optional<std::string> out_dir, labels;
    CLI::App app{"Overlays the speed logs of several runs (board or simulated) with the reference and puts their "
                 "step metrics\nside by side, with the differences to the first run; writes compare.csv, compare.md "
                 "and compare.png.",
                 "speedlab-compare"};
    // Being required, it guarantees at least one run to everything below that reads runs[0].
    app.add_option("RUN_DIR", run_dirs, "Folders of the runs (each with its run.csv); the first is the baseline")
        ->required();
    app.add_option("--out", out_dir, "Folder for the results (default: a new results/compare-DATE_TIME)");
    app.add_option("--labels", labels,
                   "Names of the runs in the plot and tables, comma-separated (default: the folders' names)");
    app.footer("Exit status: 0 compared; 1 an output could not be written; 2 bad input (a run without run.csv, a "
               "malformed one, runs of another sample time or length, labels that do not match, an unknown option, "
               "an --out no file can be written to).");
    try {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help
        // would end as bad input with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), out);
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(err, "speedlab-compare: %s (see speedlab-compare --help)\n", e.what());
        return 2;
    }
    std::vector<ComparedRun> runs;
    try {
        // Without --labels the empty list selects the folders' names. An empty --labels is not the
        // same: it is split into one empty label and must match the number of runs.
        runs = compare_runs(run_dirs, labels ? split_labels(*labels) : std::vector<std::string>{});
    } catch (const std::exception &e) {
        std::fprintf(err, "speedlab-compare: %s\n", e.what());
        return 2;
    }
    if (out_dir) {
        // A folder the user chose badly counts as bad input, status 2; a failure to make or fill a
        // folder further down gives 1.
        if (const std::string problem = folder_problem(*out_dir); !problem.empty()) {
            std::fprintf(err,
                         "speedlab-compare: cannot write the comparison to %s: %s; give --out a folder you may write "
                         "to (it is made if it is missing)\n",
                         out_dir->c_str(), problem.c_str());
            return 2;
        }
    }
    std::filesystem::path dir;
    try {
        // A folder of its own, made at once, so that two comparisons started
        // in the same second cannot share one.
        dir = out_dir ? std::filesystem::path(*out_dir) : create_dated_folder({}, std::time(nullptr), "compare-");
    } catch (const FolderError &e) {
        std::fprintf(err, "speedlab-compare: %s\n", e.what());
        return 1;
    }
    std::error_code ec;
    // This makes a missing --out folder with its parents. For a folder that already exists it does
    // nothing and reports no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(err, "speedlab-compare: cannot make %s: %s; nothing was written\n", dir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    // Each file on its own: one that cannot be written costs none of the others.
    std::vector<std::string> written;
    const auto write = [&](const char *name, const std::string &content) {
        // write_file answers with the reason for a failure, or an empty text on success.
        const std::string failure = write_file(dir / name, content);
        if (failure.empty()) written.emplace_back(name);
        else std::fprintf(err, "speedlab-compare: %s; make room or fix the folder's permissions\n", failure.c_str());
    };
    write("compare.csv", compare_csv(runs));
    write("compare.md", compare_markdown(runs));
    bool plotted = false;
    // Making the plotter or drawing may throw. Caught here, it costs only the image, and the table
    // below is still printed; the name is added only after draw has returned.
    try {
        host::Plotter plotter;
        plotter.draw(compare_plot_script(runs, plotter.settings().width, plotter.settings().height),
                     (dir / "compare.png").string());
        written.emplace_back("compare.png");
        plotted = true;
    } catch (const std::exception &e) {
        std::fprintf(err, "speedlab-compare: no plot: %s\n", e.what());
    }
    std::fputs(compare_table(runs).c_str(), out);
    // Only what is on the disk is named.
    std::string names;
    for (const std::string &name : written) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(out, "folder: %s (%s)\n", dir.c_str(), names.empty() ? "nothing could be written" : names.c_str());
    if (plotted) std::fprintf(out, "plot: %s\n", (dir / "compare.png").c_str());
    // Three stands for compare.csv, compare.md and compare.png; another output would have to raise
    // this number too.
    return written.size() == 3 ? 0 : 1;
}

}  // namespace speedlab::fit

/*
 * Turns a capture folder and a firmware image into a fitted motor, and reports the result as files
 * and as a table on the terminal. run_fit drives it all: it parses the options, loads the log,
 * image and start motor, checks that results can be written, reconciles the log's constants with
 * the image's, and only then starts the search. The FitResult then feeds the motor file, the JSON,
 * the plot and the table. The reconciling step changes the log in place, so it has to come before
 * the fit and before anything is written from the log.
 */
#include "fit/fit_app.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "common/elf_image.h"
#include "common/write_file.h"
#include "fit/fit_plot.h"
#include "fit/motor_file.h"
#include "fit/motor_fit.h"
#include "fit/search_space.h"
#include "host/image_constants.h"
#include "host/plotter.h"
#include "host/report.h"
#include "host/run_folder.h"
#include "plant/config.h"

namespace speedlab::fit {

namespace {

// Two keys a and b give "a, b"; an empty list gives an empty text.
std::string joined(const std::vector<std::string> &keys)
{
    std::string out;
    for (const std::string &k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
}

// A relative path, so it is found only when the program is started from the folder that holds
// build/. It serves when neither --image nor the capture names an image.
constexpr const char *default_image = "build/firmware/speedlab.elf";

// A whole number from low to high, else the option's one plain line of what
// it takes (not the parser's range text).
CLI::Validator whole_number(const std::string &what, long long low, long long high)
{
    // CLI11 takes an empty text from a validator as acceptance and any other as the error message,
    // hence `what` on failure.
    return CLI::Validator(
        [what, low, high](std::string &text) {
            char *end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so a value left
            // from an earlier call would refuse a good number.
            errno = 0;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            // The end check refuses trailing characters such as "4x", the empty check a text
            // strtoll would read as 0, and errno a number too large for long long, which strtoll
            // would clamp.
            const bool fine =
                !text.empty() && end == text.c_str() + text.size() && errno == 0 && value >= low && value <= high;
            return fine ? std::string() : what;
        },
        "", "");
}

// The options as given. Zero in `jobs` or `evaluations` means the option was absent, which is
// unambiguous because the validators refuse 0.
struct Options {
    std::string run_dir;
    std::optional<std::string> image;
    std::optional<std::string> out;
    std::optional<std::string> motor;
    unsigned jobs = 0;
    int evaluations = 0;
    bool no_progress = false;
};

// Returns the text quoted and escaped for JSON. Bytes from 0x80 up pass unchanged, so UTF-8 paths
// stay as they are.
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        // Only the backslash is added here; the character itself follows through the else branch
        // below.
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds the JSON by hand, so commas and quotes are this function's own care: a new field before
// "parameters" needs its trailing comma.
std::string fit_json(const FitResult &r, const RunLog &log, const std::string &image)
{
    using host::format_number;
    // Gain and time constant are derived from the fitted motor through its first-order
    // approximation, for the reader's orientation.
    const plant::FirstOrderModel fo = plant::first_order_approximation(r.motor.motor);
    std::ostringstream s;
    s << "{\n"
      << "  \"fit_percent\": " << format_number(r.fit_percent) << ",\n"
      << "  \"default_fit_percent\": " << format_number(r.default_fit_percent) << ",\n"
      << "  \"first_estimate_fit_percent\": " << format_number(r.first_estimate_fit_percent) << ",\n"
      << "  \"gain_rad_s_per_v\": " << format_number(fo.gain_rad_s_per_v) << ",\n"
      << "  \"time_constant_s\": " << format_number(fo.time_constant_s) << ",\n"
      << "  \"evaluations\": " << r.evaluations << ",\n"
      << "  \"first_estimate_evaluations\": " << r.native_evaluations << ",\n"
      << "  \"threads\": " << r.threads << ",\n"
      << "  \"seconds\": " << format_number(r.seconds) << ",\n"
      << "  \"capture\": " << json_string(log.path) << ",\n"
      << "  \"image\": " << json_string(image) << ",\n"
      << "  \"parameters\": {\n";
    const auto keys = motor_keys(r.motor);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // motor_keys gives each value as text. This one is a word and needs quotes; the others go
        // in bare and so must read as JSON numbers.
        const bool text = keys[i].first == "bridge.off_time";
        // The last entry gets no comma, since JSON allows none before the closing brace.
        s << "    " << json_string(keys[i].first) << ": " << (text ? json_string(keys[i].second) : keys[i].second)
          << (i + 1 < keys.size() ? ",\n" : "\n");
    }
    s << "  },\n  \"fitted\": [";
    for (std::size_t i = 0; i < fitted_keys().size(); ++i) s << (i ? ", " : "") << json_string(fitted_keys()[i]);
    s << "],\n  \"held\": [";
    for (std::size_t i = 0; i < held_keys().size(); ++i) s << (i ? ", " : "") << json_string(held_keys()[i]);
    s << "]\n}\n";
    return s.str();
}

// Lists fitted and start values side by side, followed by the first-order figures of both motors
// and the cost of the search.
std::string parameter_table(const FitResult &r, const plant::PlantConfig &start)
{
    const auto fitted = motor_keys(r.motor);
    // Rows pair the two lists by index, which relies on motor_keys giving the same keys in the
    // same order for both motors.
    const auto before = motor_keys(start);
    // Six digits here; motor.toml has every digit.
    const auto shown = [](const std::string &value) {
        char *end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // Only a text that is a number from end to end is reformatted; a word is shown as it
        // stands. The empty check is needed because strtod on an empty text also stops at the
        // terminator.
        return end != nullptr && *end == '\0' && !value.empty() ? host::format_fixed(v, "%.6g") : value;
    };
    std::string out = "parameter                      fitted        start\n";
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        // rfind with position 0 tests for the prefix. The load step's keys are left out of this
        // table but remain in fit.json.
        if (fitted[i].first.rfind("load_step.", 0) == 0) continue;
        bool is_fitted = false;
        for (const std::string &k : fitted_keys()) is_fitted = is_fitted || k == fitted[i].first;
        char line[160];
        std::snprintf(line, sizeof line, "  %-28s %-13s %-13s %s\n", fitted[i].first.c_str(),
                      shown(fitted[i].second).c_str(), shown(before[i].second).c_str(), is_fitted ? "fitted" : "held");
        out += line;
    }
    const plant::FirstOrderModel fo = plant::first_order_approximation(r.motor.motor);
    const plant::FirstOrderModel fs = plant::first_order_approximation(start.motor);
    char line[200];
    std::snprintf(line, sizeof line, "  %-28s %-13s %-13s\n  %-28s %-13s %-13s\n", "gain (rad/s per V)",
                  host::format_fixed(fo.gain_rad_s_per_v, "%.4f").c_str(),
                  host::format_fixed(fs.gain_rad_s_per_v, "%.4f").c_str(), "time constant (ms)",
                  host::format_fixed(fo.time_constant_s * 1e3, "%.3f").c_str(),
                  host::format_fixed(fs.time_constant_s * 1e3, "%.3f").c_str());
    out += line;
    std::snprintf(line, sizeof line,
                  "default motor: %.1f %%; first estimate: %.1f %%; %d runs of the simulated board and %d of the "
                  "plant alone on %u threads in %.1f s\n",
                  r.default_fit_percent, r.first_estimate_fit_percent, r.evaluations, r.native_evaluations, r.threads,
                  r.seconds);
    out += line;
    return out;
}

// Returns whether the file was written, having already told the user why not, so callers need only
// record the flag.
bool write_text(const std::filesystem::path &path, const std::string &text, std::FILE *err)
{
    const std::string failure = write_file(path, text);
    if (failure.empty()) return true;
    std::fprintf(err, "speedlab-fit: %s; make room or fix the folder's permissions, and fit again\n", failure.c_str());
    return false;
}

// Why no results could be written to `dir`, or "": asked before the search,
// which takes a while, rather than after it.
std::string results_folder_problem(const std::filesystem::path &dir)
{
    const std::string problem = folder_problem(dir);
    if (problem.empty()) return {};
    return "cannot write the results to " + dir.string() + ": " + problem +
           "; give --out a folder you may write to (it is made if it is missing)";
}

// Reads the command line into `o`; an exit status when it settles the run
// by itself (help, a bad option).
std::optional<int> parse_options(int argc, const char *const *argv, std::FILE *out, std::FILE *err, Options &o)
{
    CLI::App app{"Fits the simulated board's motor to a capture of the board (RUN_DIR/run.csv), so that the\n"
                 "simulated board running the same image reproduces the captured speed log. Writes motor.toml,\n"
                 "fit.json and fit.png to DIR (default RUN_DIR/fit).",
                 "speedlab-fit"};
    app.add_option("RUN_DIR", o.run_dir, "Folder of the capture (speedlab-capture's --out)")->required();
    app.add_option("--image", o.image,
                   "Firmware image the capture was made with (default: the one the capture names, else " +
                       std::string(default_image) + ")");
    app.add_option("--out", o.out, "Folder for the results (default RUN_DIR/fit)");
    app.add_option(
        "--motor", o.motor,
        "Motor file to start from; the parameters the fit holds keep its values (default: the built-in motor)");
    app.add_option("--jobs", o.jobs, "Threads for the simulated runs (default: one per core)")
        ->check(whole_number("a number of threads from 1 to 1024, e.g. 4", 1, 1024));
    app.add_option("--evaluations", o.evaluations,
                   "Runs of the simulated board at most, all told (default 160; fewer is quicker and rougher)")
        ->check(whole_number("a number of runs from 4 to 100000, e.g. 160", 4, 100000));
    app.add_flag("--no-progress", o.no_progress, "No progress line, even on a terminal");
    app.footer(
        "Exit status: 0 fitted; 1 the capture cannot be fitted (no motion, a drive saturated throughout, too few "
        "whole samples, no answer from the board) or an output could not be written; 2 bad input (no run.csv, a "
        "malformed file, an unknown option, an image that does not load, an --out no file can be written to).");
    try {
        // CallForHelp and ValidationError both derive from ParseError, so the general handler has
        // to stay last; placed first, it would turn --help into status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        std::fputs(app.help().c_str(), out);
        return 0;
    } catch (const CLI::ValidationError &e) {
        // Its own line says what the option takes.
        std::fprintf(err, "speedlab-fit: %s\n", e.what());
        return 2;
    } catch (const CLI::ParseError &e) {
        std::fprintf(err, "speedlab-fit: %s (see speedlab-fit --help)\n", e.what());
        return 2;
    }
    // No status means the options are complete and the run goes on.
    return std::nullopt;
}

// The progress line is redrawn at most this often: often enough to watch,
// seldom enough not to cost the fit anything.
constexpr std::chrono::milliseconds kProgressRedraw{100};

// Translates the options into the fit's settings. Without `progress` the callback stays as
// FitSettings leaves it.
FitSettings fit_settings(const Options &o, bool progress, std::FILE *err)
{
    FitSettings settings;
    settings.jobs = o.jobs;
    // Zero means not given, and then the default number of runs in FitSettings stands.
    if (o.evaluations > 0) settings.board_runs = o.evaluations;
    if (progress) {
        // The time of the last drawing lives inside the callback, hence `mutable`. It has no lock,
        // so calls must not overlap. `err` is held as a pointer and must stay open as long as the
        // fit runs.
        settings.progress = [err, last_draw = std::chrono::steady_clock::time_point{}](int done, int budget,
                                                                                       double best) mutable {
            const auto now = std::chrono::steady_clock::now();
            // Calls at 0, 40 and 100 ms draw at 0 and 100; the one between is dropped, not
            // postponed, so the last count shown may lag behind the final one.
            if (now - last_draw < kProgressRedraw) return;
            last_draw = now;
            // The carriage return rewrites the same line, and the trailing spaces cover what a
            // slightly longer earlier text left behind. With no newline to push it out, the text
            // needs the flush below.
            std::fprintf(err, "\rfitting: %d of at most %d simulated runs, best %.1f %%   ", done, budget, best);
            std::fflush(err);
        };
    }
    return settings;
}

// Which outputs reached the disk. All three are needed for exit status 0, and the flags decide
// which paths are named to the user.
struct Written {
    bool motor = false;
    bool json = false;
    bool plot = false;
    bool all() const { return motor && json && plot; }
};

// motor.toml, fit.json and fit.png in `dir`, each on its own: one that
// cannot be written costs none of the others.
Written write_results(const std::filesystem::path &dir, const FitResult &result, const RunLog &log,
                      const std::string &image_path, std::FILE *err)
{
    char percent[64];
    std::snprintf(percent, sizeof percent, "%.1f %% (default motor %.1f %%)", result.fit_percent,
                  result.default_fit_percent);
    // These lines head motor.toml, so that the file tells by itself which capture it came from,
    // how well it fits and which values were only carried over from the start motor.
    const std::vector<std::string> header = {
        "Motor fitted by speedlab-fit to the capture " + log.path,
        "capture: " + log.source + ", " + log.date,
        "fit: " + std::string(percent) + " over " + std::to_string(log.whole_samples()) + " samples, " +
            std::to_string(result.evaluations) + " runs of the simulated board",
        "date: " + host::iso_local_time(std::time(nullptr)),
        "fitted: " + joined(fitted_keys()),
        "held at the start motor's values: " + joined(held_keys()),
    };
    Written written;
    written.motor = write_text(dir / "motor.toml", motor_file_text(result.motor, header), err);
    written.json = write_text(dir / "fit.json", fit_json(result, log, image_path), err);
    // An exception while making the plotter or drawing leaves `plot` false and goes no further, so
    // the two files written before it still count.
    try {
        host::Plotter plotter;
        plotter.draw(fit_plot_script(log, result, plotter.settings()), (dir / "fit.png").string());
        written.plot = true;
    } catch (const std::exception &e) {
        std::fprintf(err, "speedlab-fit: no plot: %s\n", e.what());
    }
    return written;
}

// One rendering of the loop's constants for two uses: the messages to the user and the test for
// equality in take_constants_of_image. A constant left out here would go uncompared.
std::string gains_text(const LoopGains &g, double reference_rad_s, std::size_t capture_length)
{
    using host::format_number;
    return "Kp " + format_number(g.kp) + ", Ki " + format_number(g.ki) + ", Kd " + format_number(g.kd) + ", filter " +
           format_number(g.derivative_filter_s) + " s, reference " + format_number(reference_rad_s) + " rad/s, " +
           std::to_string(capture_length) + " samples";
}

// The loop's constants the fit replays with are the image's own, where its
// configuration names them. A header that says it took them from an image
// must state the same: else the capture was made with another image. One
// that holds the capture tool's own copy gives way to the image's.
void take_constants_of_image(RunLog &log, const host::experiment::Constants &c, const ElfImage &image, std::FILE *err)
{
    // An image that does not name its constants has nothing to check against, and the header's
    // values stay in use.
    if (!c.from_image) return;
    const LoopGains gains{c.kp, c.ki, c.kd, c.derivative_filter_s};
    const std::string stated = gains_text(log.gains, log.reference_rad_s, log.capture_length);
    const std::string imaged = gains_text(gains, c.reference_rad_s, c.capture_length);
    // Comparing the rendered texts means that two sets judged different also look different in the
    // message that shows them.
    if (stated == imaged) return;
    // Here the header claims an image as its source, so a disagreement means another image, and
    // the fit is refused rather than run with a loop the board did not have.
    if (log.constants_from_image) {
        throw FitRefused("the gains the capture's header states (" + stated + ") are not those of the image " +
                         image.path() + " (" + imaged + "): give the image the capture was made with (--image)");
    }
    std::fprintf(err,
                 "speedlab-fit: the capture's header holds speedlab-capture's own copy of the constants (%s); "
                 "fitting with the image's (%s)\n",
                 stated.c_str(), imaged.c_str());
    // The log itself is changed, so the fit and the later outputs all see the image's constants.
    log.gains = gains;
    log.reference_rad_s = c.reference_rad_s;
    // Gains can be replaced, but a new length would not add or remove samples, so a difference
    // here ends the fit instead of giving way.
    if (log.capture_length != c.capture_length) {
        throw FitRefused("the capture has " + std::to_string(log.capture_length) + " samples, the image " +
                         image.path() + " logs " + std::to_string(c.capture_length) +
                         ": give the image the capture was made with (--image)");
    }
}

}  // namespace

// Returns the exit status. What can be refused cheaply, from a bad option to an unwritable folder,
// is refused before the search, because that is the slow part.
int run_fit(int argc, const char *const *argv, std::FILE *out, std::FILE *err)
{
    Options o;
    if (const std::optional<int> status = parse_options(argc, argv, out, err, o)) return *status;

    RunLog log;
    std::optional<ElfImage> image;
    host::experiment::Constants constants;
    plant::PlantConfig start = plant::default_plant_config();
    std::string image_path;
    try {
        log = read_run_log(o.run_dir);
        // The choice runs from the most explicit to the least: --image, then the image the capture
        // names, then the default path.
        image_path = o.image ? *o.image : log.image().value_or(default_image);
        if (!std::filesystem::exists(image_path)) {
            throw std::runtime_error("no image " + image_path + (o.image ? "" : " (as the capture names it)") +
                                     "; build it (make firmware) or give the one the capture was made with, --image");
        }
        image = ElfImage::load(image_path);
        constants = host::constants_of_image(*image);
        // Without --motor, `start` keeps the built-in motor. It is both where the search begins
        // and the source of the held values.
        if (o.motor) start = plant::load_plant_config(*o.motor);
    } catch (const std::exception &e) {
        std::fprintf(err, "speedlab-fit: %s\n", e.what());
        return 2;
    }
    // "runs/a" without --out puts the results in "runs/a/fit".
    const std::filesystem::path dir = o.out ? std::filesystem::path(*o.out) : std::filesystem::path(o.run_dir) / "fit";
    if (const std::string problem = results_folder_problem(dir); !problem.empty()) {
        std::fprintf(err, "speedlab-fit: %s\n", problem.c_str());
        return 2;
    }

    // Redrawing with carriage returns suits only a terminal, so the stream that would carry the
    // line is the one asked; redirected to a file, it stays free of it.
    const bool progress = !o.no_progress && ::isatty(::fileno(err));
    FitResult result;
    try {
        take_constants_of_image(log, constants, *image, err);
        // The log must have been through take_constants_of_image by now, since the replay uses the
        // gains and reference it holds.
        result = fit_motor(log, *image, fit_settings(o, progress, err), start);
    } catch (const FitRefused &e) {
        // Erases the progress line first, or the message would be printed over its remains.
        if (progress) std::fprintf(err, "\r\033[K");
        std::fprintf(err, "speedlab-fit: cannot fit %s: %s\n", log.path.c_str(), e.what());
        return 1;
    }
    if (progress) std::fprintf(err, "\r\033[K");

    std::error_code ec;
    // Makes the folder with any missing parents; one that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    // All flags start false, so when the folder could not be made no file is named below and the
    // status is 1.
    Written written;
    if (ec) {
        std::fprintf(err, "speedlab-fit: cannot make %s: %s; nothing was written\n", dir.c_str(), ec.message().c_str());
    } else {
        written = write_results(dir, result, log, image_path, err);
    }
    // Printed whether or not files were written, so the result of a long search is not lost with a
    // full disk.
    std::fputs(parameter_table(result, start).c_str(), out);
    // Only what is on the disk is named.
    if (written.motor) std::fprintf(out, "motor file: %s\n", (dir / "motor.toml").c_str());
    if (written.plot) std::fprintf(out, "plot: %s\n", (dir / "fit.png").c_str());
    std::fprintf(out, "fit: %.1f %%\n", result.fit_percent);
    return written.all() ? 0 : 1;
}

}  // namespace speedlab::fit

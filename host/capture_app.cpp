/*
 * Takes one capture from a board on a serial port, or from a simulator started for the purpose,
 * and leaves it as files, a metrics table and an exit status. run() sets the order: open_source()
 * fills in the constants, the time-out and the port, capture() runs the exchange over that port,
 * and the record then passes through marking, metrics and diagnosis into save(). The steps share
 * state through members: constants_ and options_.baud may come from the image, and context_
 * gathers what explain() needs to word its messages.
 */
#include "host/capture_app.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>

#include "common/elf_image.h"
#include "common/write_file.h"
#include "host/csv_writer.h"
#include "host/experiment.h"
#include "host/image_constants.h"
#include "host/interrupt.h"
#include "host/plotter.h"
#include "host/progress.h"
#include "host/report.h"
#include "host/run_folder.h"
#include "host/serial_port.h"
#include "host/simulator_process.h"
#include "host/speed_check.h"

namespace speedlab::host {

namespace {

// The wait for a board's answer beyond the rest of its run.
constexpr unsigned answer_margin_ms = experiment::answer_timeout_ms - experiment::run_length_ms;
// The simulated board's 3 s run takes as long as the emulation needs.
constexpr double simulator_timeout_s = 60.0;
// The first limit bounds the wait for the simulator to name its port. The other two bound the wait
// for its exit, and let_simulator_go() picks between them by how the capture ended.
constexpr std::chrono::milliseconds simulator_start_limit{20000};
constexpr std::chrono::milliseconds simulator_exit_limit{5000};
constexpr std::chrono::milliseconds simulator_dying_limit{1000};
// Past that many, a noisy line would bury everything else.
constexpr std::size_t lines_told_one_by_one = 20;

// Empty once the file is written; otherwise what went wrong and what to do.
std::string save_file(const std::filesystem::path &path, const std::string &content)
{
    const std::string failure = write_file(path, content);
    if (failure.empty()) return {};
    return failure + ". Make room on that disk or fix the folder's permissions, and capture again (--out picks another "
                     "folder).";
}

// What the plot must say besides its curves: a capture that did not end
// whole, and what the diagnosis found.
std::vector<std::string> plot_notes(const CaptureRecord &record, const RunDiagnosis &diagnosis)
{
    // The order is the order on the plot: how the capture ended first, then the findings under
    // their own heading. A complete capture without findings gives an empty list.
    std::vector<std::string> notes;
    // Both logs are counted together: 450 lines received of two logs of 600 read "450 of 1200
    // lines".
    const std::string lines = std::to_string(record.lines_received()) + " of " +
                              std::to_string(record.speed.expected_lines + record.reference.expected_lines) + " lines";
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when Ending gains a value.
    switch (record.ending()) {
    case Ending::complete: break;
    case Ending::interrupted: notes.push_back("interrupted after " + lines); break;
    case Ending::not_started:
    case Ending::stalled:
    case Ending::closed: notes.push_back("incomplete capture: " + lines + " arrived"); break;
    }
    if (!diagnosis.findings.empty()) notes.emplace_back("not a step response:");
    for (const Finding &f : diagnosis.findings) notes.push_back(f.summary);
    return notes;
}

}  // namespace

// Results go to out, messages and the progress line to err. Neither stream is closed here, so both
// must outlive the object. The seams supply the modem lines when the port is opened and the pause
// used during a reset.
CaptureApp::CaptureApp(Options options, std::FILE *out, std::FILE *err, CaptureSeams seams)
    : options_(std::move(options)), out_(out), err_(err), seams_(std::move(seams))
{
}

// Out of line, where SerialPort and SimulatorProcess are complete.
CaptureApp::~CaptureApp() = default;

// Flushed at once, so that a message is not held back behind later output when err_ goes to a file
// or a pipe.
void CaptureApp::say(const std::string &text) const
{
    std::fprintf(err_, "speedlab-capture: %s\n", text.c_str());
    std::fflush(err_);
}

int CaptureApp::run()
{
    // Comes before open_source(), because the wait for the simulator's port already polls
    // interrupt::requested.
    interrupt::install();
    // One time stamp serves both the run folder and the header of run.csv, so the two agree
    // however long the capture takes.
    start_ = std::time(nullptr);
    if (const std::optional<int> status = open_source()) return *status;
    say("capturing from " + source_ + " into " + folder_.string() + "/");

    CaptureRecord record = capture();
    port_.reset();  // the simulator ends once its client has gone
    if (simulator_) let_simulator_go(record);
    // This changes the record: deviating lines get their problem text here. It has to come before
    // save(), which writes run.csv from the same record.
    tell_deviations(record);

    const StepMetrics metrics = compute_step_metrics(record.speed.values(), record.reference.values());
    DiagnosisSettings judging;
    judging.constants = constants_;
    const RunDiagnosis diagnosis = diagnose_run(record.speed.values(), judging);
    const Saved saved = save(record, metrics, diagnosis);

    for (const std::string &problem : explain(record, context_)) say(problem);
    if (const std::string findings = diagnosis_report(diagnosis); !findings.empty()) {
        std::fprintf(out_, "\n%s", findings.c_str());
    }
    std::fprintf(out_, "\n%s", metrics_table(metrics, diagnosis).c_str());
    tell_saved(saved);

    // The first match wins. An interrupted capture returns interrupted even if files are missing
    // too, a file that could not be saved makes a clean capture damaged, and bad_run is left for a
    // whole, fully saved capture whose diagnosis has findings.
    if (record.ending() == Ending::interrupted) return exit_status::interrupted;
    if (!record.clean() || !saved.all) return exit_status::damaged;
    if (!diagnosis.findings.empty()) return exit_status::bad_run;
    return exit_status::clean;
}

void CaptureApp::tell_saved(const Saved &saved) const
{
    // Only what is on the disk is named.
    std::string names;
    for (const std::string &name : saved.names) names += (names.empty() ? "" : ", ") + name;
    if (names.empty()) {
        std::fprintf(out_, "\nnothing could be saved in %s/ (see the messages above)\n", folder_.string().c_str());
    } else {
        std::fprintf(out_, "\nrun saved in %s/ (%s)%s\n", folder_.string().c_str(), names.c_str(),
                     saved.all ? "" : "; the other files could not be written (see the messages above)");
    }
    if (saved.plotted) std::fprintf(out_, "plot: %s\n", (folder_ / "step.png").string().c_str());
    std::fflush(out_);
}

// Returns nothing when port_ and folder_ are ready, otherwise the exit status for run() to hand
// back, with the reason already told. Checks that need no hardware come first, then the simulator,
// then the port, and the folder is made last.
std::optional<int> CaptureApp::open_source()
{
    const bool simulated = options_.simulator.has_value();
    context_.simulator = simulated;
    try {
        // Before anything starts: a folder that would be refused at the end
        // of the start-up is refused at once.
        check_run_folder(options_.out);
        // A simulator run takes its image from the simulator's own options; on a real port the
        // image is optional, and without one constants_ keeps the values it had.
        const std::optional<std::string> image_path = simulated ? options_.simulator->image : options_.image;
        std::string image_text;
        if (image_path) {
            const ElfImage image = ElfImage::load(*image_path);
            image_text = "image " + *image_path + " (build id " + image.build_id() + ")";
            constants_ = constants_of_image(image);
            // The line runs at the image's rate unless told otherwise, the
            // simulated board's far end too.
            if (!options_.baud_given && constants_.from_image) {
                // Must happen before simulator_arguments() and SerialPort are given the options
                // below, or the two ends of the line could run at different rates.
                options_.baud = constants_.baud;
                options_.baud_given = true;
            }
        }
        // The rest of the board's run after a reset, with room to spare.
        const double port_timeout_s = (static_cast<double>(constants_.run_length_ms) + answer_margin_ms) / 1000.0;
        // A time-out given by the user wins over both defaults. For a port, the margin is added to
        // the image's run length, so a run of experiment::run_length_ms gives exactly
        // experiment::answer_timeout_ms, and an image that runs 2 s longer waits 2 s longer.
        context_.timeout_s = options_.timeout_s.value_or(simulated ? simulator_timeout_s : port_timeout_s);
        if (simulated) {
            source_ = "simulator, " + image_text;
            simulator_ = std::make_unique<SimulatorProcess>(locate_simulator(), simulator_arguments(options_));
            context_.port = simulator_->wait_for_port(simulator_start_limit, interrupt::requested);
        } else {
            context_.port = *options_.port;
            source_ = "port " + context_.port + " at " + std::to_string(options_.baud) + " baud";
            if (image_path) source_ += ", " + image_text;
            if (options_.reset) {
                source_ += ", the board reset through " + std::string(line_name(options_.wiring.reset_line()));
            }
        }
        port_ = std::make_unique<SerialPort>(context_.port, options_.baud, default_lock_dirs(),
                                             LineControl{options_.wiring, seams_.make_lines});
        if (!simulated) {
            check_modem_lines();
            context_.modem_lines = port_->has_modem_lines();
            if (options_.reset) context_.reset_line = line_name(options_.wiring.reset_line());
        }
        // Made only once there is something to capture from.
        folder_ = create_run_folder(options_.out, start_);
    } catch (const ImageError &e) {
        say(e.what());
        return exit_status::not_started;
    } catch (const SimulatorError &e) {
        say(e.what());
        // A start-up that fails after the user asked to stop counts as interrupted, not as a
        // simulator that would not start.
        return interrupt::requested() ? exit_status::interrupted : exit_status::not_started;
    } catch (const SerialError &e) {
        say(simulated ? std::string("cannot open the simulator's port: ") + e.what() : std::string(e.what()));
        return exit_status::not_started;
    } catch (const RunFolderError &e) {
        say(e.what());
        return exit_status::not_started;
    }
    return std::nullopt;
}

// With --reset, missing or failing modem lines end the start-up through a SerialError that
// open_source() catches. Without it, a failure to set them is only noted and the capture goes on,
// and a port that has none passes silently.
void CaptureApp::check_modem_lines() const
{
    const int error = port_->modem_lines_error();
    if (options_.reset && !port_->has_modem_lines()) {
        throw SerialError("--reset: " + context_.port +
                          " has no modem lines (DTR, RTS) to reset the board through: it is a pseudo-terminal, or "
                          "its driver offers none. Press the board's reset by hand and capture without --reset, "
                          "during or after its 3 s run.");
    }
    if (options_.reset && error != 0) {
        throw SerialError("--reset: cannot set the modem lines of " + context_.port + ": " + std::strerror(error) +
                          ". Press the board's reset by hand and capture without --reset, during or after its 3 s "
                          "run.");
    }
    if (port_->has_modem_lines() && error != 0) {
        say("note: cannot put DTR and RTS of " + context_.port + " to their idle state (" + std::strerror(error) +
            "); a board whose reset or ISP entry hangs on them may be held there.");
    }
}

// Runs as the exchange's hook before the first request. An empty result means the board's run is
// over and the line is ready for an S; an Ending says why it is not.
std::optional<Ending> CaptureApp::reset_board() const
{
    const ControlWiring &wiring = options_.wiring;
    const std::chrono::milliseconds run = run_after_reset(constants_.run_length_ms);
    say("resetting the board through " + std::string(line_name(wiring.reset_line())) + " (" + wiring.describe() +
        ") and waiting " + format_number(static_cast<double>(run.count()) / 1000.0) + " s for its run to end");
    const ResetResult result = reset_and_wait_out_run(port_->modem_lines(), wiring, run, seams_.pause);
    if (result.error_number != 0) {
        say("cannot set the modem lines of " + context_.port + " for the reset: " + std::strerror(result.error_number));
    }
    // The interrupt is tested before the error, so a reset that met both ends as interrupted, with
    // the error already told above. An error alone ends as closed, like a line whose far end went
    // away.
    if (result.interrupted) return Ending::interrupted;
    if (result.error_number != 0) return Ending::closed;
    // Whatever the reset left on the line is no answer to an S.
    port_->discard_input();
    return std::nullopt;
}

CaptureRecord CaptureApp::capture()
{
    const std::size_t total = constants_.capture_length * experiment::log_count;
    // The progress line needs a terminal as well as the option, so that a redirected err_ receives
    // plain messages only.
    ProgressLine progress(err_, options_.progress && ::isatty(::fileno(err_)) == 1, total, options_.baud);
    std::size_t received = 0;
    std::size_t told = 0;
    ExchangeHooks hooks;
    hooks.interrupted = interrupt::requested;
    if (options_.reset) hooks.before_first_request = [this] { return reset_board(); };
    // The hook holds references to locals of this function, which is sound because Exchange::run()
    // finishes before they go out of scope.
    hooks.on_line = [&](const LogRecord &log, const Line &line) {
        // Lines beyond the log or cut off are left out, since the total counts only the whole
        // lines that the logs should hold.
        if (!line.beyond_log && !line.cut_off) ++received;
        if (!line.problem.empty() && !line.cut_off) {
            ++told;
            if (told <= lines_told_one_by_one) {
                progress.message("speedlab-capture: " + describe_line(log, log.lines.size() - 1));
            } else if (told == lines_told_one_by_one + 1) {
                progress.message("speedlab-capture: more damaged lines follow; run.csv notes each of them");
            }
        }
        progress.update(received);
    };
    ExchangeSettings settings;
    // The command line bounds the time-out, so this conversion cannot
    // overflow; a wait shorter than a millisecond rounds up to one.
    settings.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(context_.timeout_s * 1000.0)));
    settings.baud = options_.baud;
    settings.lines_per_log = constants_.capture_length;
    return Exchange(settings, hooks).run(*port_);
}

void CaptureApp::let_simulator_go(const CaptureRecord &record)
{
    // It ends by itself after serving both logs, and a simulator that closed
    // the line is about to; otherwise there is nothing to wait for.
    const bool served = record.speed.ending == Ending::complete && record.reference.ending == Ending::complete;
    const bool closed = record.ending() == Ending::closed;
    const std::optional<int> status = simulator_->wait_for_exit(served   ? simulator_exit_limit
                                                                : closed ? simulator_dying_limit
                                                                         : std::chrono::milliseconds(0));
    if (!status) simulator_->stop();
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a
    // simulator killed by a signal is not fine. A simulator stopped above has no status, so it is
    // not fine either, but no exit is described for it.
    const bool fine = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (status && !fine) context_.simulator_status = describe_wait_status(*status);
    if (!fine || !record.clean()) context_.simulator_said = simulator_->error_output();
    if (status && !fine && record.clean()) {
        say("the simulator " + context_.simulator_status + " after a complete capture: " + context_.simulator_said);
    }
}

void CaptureApp::tell_deviations(CaptureRecord &record) const
{
    // Lines that make a number, but none the board sends: only the whole log
    // shows them, so they are told once it is in.
    const std::size_t speed = mark_speed_deviations(record.speed);
    const std::size_t reference = mark_reference_deviations(record.reference, constants_.reference_rad_s);
    if (speed + reference == 0) return;
    // The limit is shared by both logs: 15 deviations told from the speed log leave 5 for the
    // reference log. The rest stay marked in the record.
    std::size_t told = 0;
    for (const LogRecord *log : {&record.speed, &record.reference}) {
        for (std::size_t i = 0; i < log->lines.size() && told < lines_told_one_by_one; ++i) {
            const Line &line = log->lines[i];
            // A value together with a problem singles out the lines marked just now; a line that
            // makes no number has no value and was dealt with as it arrived.
            if (line.value && !line.problem.empty() && !line.beyond_log) {
                say(describe_line(*log, i));
                ++told;
            }
        }
    }
}

CaptureApp::Saved CaptureApp::save(const CaptureRecord &record, const StepMetrics &metrics,
                                   const RunDiagnosis &diagnosis) const
{
    // Each file on its own, so that one that cannot be written costs none of
    // the others; the raw bytes first.
    std::ostringstream csv;
    write_run_csv(csv, record, RunHeader{source_, iso_local_time(start_), constants_});
    const std::pair<const char *, std::string> files[] = {
        {"raw.txt", record.raw()}, {"run.csv", csv.str()}, {"metrics.json", metrics_json(metrics, diagnosis)}};
    Saved saved;
    for (const auto &[name, content] : files) {
        // A failure is told and clears saved.all, but the loop goes on to the next file. Only
        // names that reached the disk are listed, for tell_saved().
        const std::string failure = save_file(folder_ / name, content);
        if (failure.empty()) {
            saved.names.emplace_back(name);
        } else {
            say(failure);
            saved.all = false;
        }
    }

    PlotData plot;
    plot.speed = record.speed.values();
    plot.reference = record.reference.values();
    // Without a single speed value there is nothing to draw. This leaves saved.all alone, because
    // no file failed to be written.
    if (std::none_of(plot.speed.begin(), plot.speed.end(), [](const auto &v) { return v.has_value(); })) {
        say("no plot: not one speed sample arrived");
        return saved;
    }
    plot.metrics = metrics;
    // A run the diagnosis did not judge keeps the step response title; only a judged run with
    // findings loses it.
    plot.step_response = !diagnosis.judged || diagnosis.findings.empty();
    plot.notes = plot_notes(record, diagnosis);
    plot.title = (plot.step_response ? "Speed step response, " : "Speed response, ") + source_;
    try {
        // The name is added only once plot() has returned. If it throws, the three data files
        // stay, but saved.all turns false and run() reports the capture as damaged.
        Plotter().plot(plot, (folder_ / "step.png").string());
        saved.names.emplace_back("step.png");
        saved.plotted = true;
    } catch (const PlotError &e) {
        say("no plot: " + std::string(e.what()));
        saved.all = false;
    }
    return saved;
}

}  // namespace speedlab::host

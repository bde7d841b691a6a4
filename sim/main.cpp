// speedlab-sim: runs a firmware image on the simulated lab board.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/debug_monitor.h"
#include "board/flash_file.h"
#include "board/flash_saver.h"
#include "board/isp_session.h"
#include "common/dated_folder.h"
#include "common/elf_image.h"
#include "common/image_config.h"
#include "common/write_file.h"
#include "core/fatal_signal.h"
#include "debug/gdb_server.h"
#include "debug/rsp_connection.h"
#include "link/pty_host.h"
#include "link/scripted_host.h"

namespace {

// Set by SIGINT/SIGTERM; the run stops at the next check and still reports.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_signal(int) { g_interrupted = 1; }

struct Options {
    std::string image;
    std::string flash;    // the board's flash as a file
    std::string symbols;  // the ELF of what that flash holds
    bool isp = false;     // P2.10 held low at reset
    std::string out;
    std::string motor;
    std::string scenario = "normal";
    bool pty = false;
    bool realtime = false;
    bool no_fast_forward = false;
    std::string flash_model = "on";
    std::string trace_mmio;
    std::string trace_windows;
    double max_time = 60.0;
    double baud = 9600.0;  // the image's configured rate when not given
    bool baud_given = false;
    double request_at = 0.5;
    double linger = std::numeric_limits<double>::infinity();
    unsigned corrupt_line = 0;
    std::string gdb;  // PORT or HOST:PORT
};

// A number option's own one-line refusal instead of the parser's range text.
struct NumberRule {
    const char *option;
    double min, max;
    bool min_allowed;  // false: the value must be above min
    const char *meaning;
};

constexpr double kFastestBaud = 60e6 / 16;  // UART0 at 60 MHz with a divisor of 1

const NumberRule kMaxTime{"--max-time", 0.0, 1e6, false,
                          "a positive number of seconds of virtual time, at most 1000000, e.g. 60"};
const NumberRule kBaud{"--baud", 50.0, kFastestBaud, true, "a rate in baud from 50 to 3750000, e.g. 9600"};
const NumberRule kRequestAt{"--request-at", 0.0, 1e6, true,
                            "a time in seconds from reset, from 0 to 1000000, e.g. 0.5"};
const NumberRule kLinger{"--linger", 0.0, 1e9, true, "a number of seconds, from 0 to 1000000000, e.g. 10"};

// Returns the refusal, or "" and the value in `out`.
std::string parse_number(const NumberRule &rule, const std::string &text, double &out)
{
    std::string refusal = std::string(rule.option) + ": " + rule.meaning;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) return refusal;
    if (v < rule.min || (v == rule.min && !rule.min_allowed) || v > rule.max) return refusal;
    out = v;
    return {};
}

CLI::Option *add_number(CLI::App &app, const NumberRule &rule, double &value, const std::string &help)
{
    return app.add_option_function<std::string>(
        rule.option,
        [&rule, &value](const std::string &text) {
            const std::string refusal = parse_number(rule, text, value);
            if (!refusal.empty()) throw CLI::ValidationError(refusal);
        },
        help);
}

// --gdb PORT listens on the loopback address only: a debug server reads and
// writes all of the board's memory. HOST:PORT names another address.
struct GdbAddress {
    std::string host = "127.0.0.1";
    unsigned port = 0;
};

GdbAddress parse_gdb_address(const std::string &text)
{
    GdbAddress a;
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(port) > 65535 || a.host.empty()) {
        throw std::invalid_argument("'" + text + "' is not PORT or HOST:PORT (a port 0..65535; 0 picks a free one)");
    }
    a.port = static_cast<unsigned>(std::stoul(port));
    return a;
}

// Output paths are checked before the run, which may take a while: a name
// that cannot be written is refused at once.
void check_output_paths(const Options &o)
{
    std::error_code ec;
    if (!o.out.empty()) {
        if (std::filesystem::exists(o.out, ec) && !std::filesystem::is_directory(o.out, ec)) {
            throw std::runtime_error("--out " + o.out + " is a file; give a folder (it is made if it is missing)");
        }
        // A run never lands on top of another one, as with the capture tool.
        try {
            speedlab::check_run_folder(o.out);
        } catch (const speedlab::FolderError &e) {
            throw std::runtime_error("--out: " + std::string(e.what()));
        }
    }
    for (const auto &[option, path] : {std::pair<const char *, std::string>{"--trace-mmio", o.trace_mmio},
                                       std::pair<const char *, std::string>{"--trace-windows", o.trace_windows}}) {
        if (path.empty()) continue;
        if (std::filesystem::is_directory(path, ec)) {
            throw std::runtime_error(std::string(option) + " " + path + " is a folder; give the name of a file");
        }
        const std::filesystem::path parent = std::filesystem::absolute(path, ec).parent_path();
        const std::string problem = speedlab::folder_problem(parent);
        if (!problem.empty()) {
            throw std::runtime_error(std::string(option) + " " + path + " cannot be written: " + problem);
        }
    }
}

// What could not be written at the end of the run, one line each.
using WriteFailures = std::vector<std::string>;

void make_folder(const std::filesystem::path &dir, const char *option)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw std::runtime_error("cannot create the folder " + dir.string() + ": " + ec.message() + "; give " + option +
                                 " a folder you may write to");
    }
}

// The folder for the logs: `out`, made if missing, or without it a new
// dated one under results/.
std::filesystem::path logs_folder(const std::string &out)
{
    if (!out.empty()) {
        make_folder(out, "--out");
        return out;
    }
    try {
        return speedlab::create_dated_folder({}, std::time(nullptr));
    } catch (const speedlab::FolderError &e) {
        throw std::runtime_error(std::string(e.what()) + "; give --out a folder you may write to");
    }
}

struct WrittenLogs {
    std::filesystem::path dir;       // empty when no log had any bytes
    std::vector<std::string> names;  // the logs on the disk
    bool all = true;                 // every log with bytes is on the disk
};

// Writes the logs that have bytes, each on its own, the folder made for the
// first of them.
WrittenLogs write_logs(const std::string &out, const std::string &received, unsigned lines_per_log,
                       WriteFailures &failures)
{
    const char *const names[] = {"speed.txt", "reference.txt", "extra.txt"};
    WrittenLogs written;
    for (unsigned n = 0; n < 3; ++n) {
        const std::string log = speedlab::nth_log(received, n, lines_per_log);
        if (log.empty()) continue;
        try {
            if (written.dir.empty()) written.dir = logs_folder(out);
        } catch (const std::runtime_error &e) {
            failures.emplace_back(e.what());
            written.all = false;
            return written;
        }
        const std::string failure = speedlab::write_file(written.dir / names[n], log);
        if (failure.empty()) {
            written.names.emplace_back(names[n]);
        } else {
            failures.push_back(failure + "; make room or give --out a folder you may write to");
            written.all = false;
        }
    }
    return written;
}

void make_parent(const std::string &path, const char *option)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) make_folder(parent, option);
}

// A trace file, whole or not at all, from what `write` puts on a stream.
void write_trace(const std::string &path, const char *option, const std::function<void(std::ostream &)> &write,
                 WriteFailures &failures)
{
    try {
        make_parent(path, option);
    } catch (const std::runtime_error &e) {
        failures.emplace_back(e.what());
        return;
    }
    speedlab::OutputFile file(path);
    speedlab::OutputFileBuffer buffer(file);
    std::ostream out(&buffer);
    write(out);
    const std::string failure = file.commit();
    if (!failure.empty()) failures.push_back(failure + "; make room or give " + option + " another file");
}

void write_windows(std::ostream &out, const std::vector<speedlab::WindowRecord> &windows)
{
    out << "time_s,cycle,edges,dir,true_speed_rad_s,mr1,mr2\n";
    char buf[160];
    for (const speedlab::WindowRecord &w : windows) {
        std::snprintf(buf, sizeof buf, "%.9f,%llu,%u,%u,%.6f,%u,%u\n", w.seconds,
                      static_cast<unsigned long long>(w.cycle), w.edges, w.dir, w.true_speed_rad_s, w.mr1, w.mr2);
        out << buf;
    }
}

// garbled: UART0's word on the host's bytes, "" when they arrived whole.
std::string final_state(const speedlab::RunResult &result, const std::string &garbled)
{
    // An interruption needs no explanation beyond when it came.
    std::string state = result.reason == speedlab::StopReason::interrupted
                            ? result.message
                            : speedlab::to_string(result.reason) + ": " + result.message;
    // A run cut short while the firmware waited for bytes it could not read:
    // the rate is why nothing came (a firmware waiting for ever says so itself).
    const bool cut_short =
        result.reason == speedlab::StopReason::interrupted || result.reason == speedlab::StopReason::time_limit;
    if (cut_short && !garbled.empty()) state += "; " + garbled;
    return state;
}

// The pseudo-terminal, lent to one board after another.
class BorrowedHost : public speedlab::HostBehaviour {
public:
    explicit BorrowedHost(speedlab::HostBehaviour &host) : host_(host) {}
    void attach(speedlab::HostPort &port, const speedlab::Clock &clock) override { host_.attach(port, clock); }
    void poll(speedlab::Cycle now) override { host_.poll(now); }
    bool wait_for_input(speedlab::Cycle now) override { return host_.wait_for_input(now); }

private:
    speedlab::HostBehaviour &host_;
};

// A board that stopped otherwise than idle is gone: its client has this
// long to read what is still buffered before the port closes.
constexpr double kStoppedPortGraceSeconds = 10.0;

speedlab::BoardOptions board_options_from(const Options &o)
{
    speedlab::BoardOptions board_options;
    if (!o.motor.empty()) board_options.plant = speedlab::plant::load_plant_config(o.motor);
    board_options.plant.scenario = speedlab::plant::parse_scenario(o.scenario);
    board_options.host_baud = o.baud;
    board_options.fast_forward = !o.no_fast_forward;
    board_options.flash_model = o.flash_model == "on";
    board_options.trace_mmio = !o.trace_mmio.empty();
    board_options.max_seconds = o.max_time;
    board_options.realtime = o.realtime;
    board_options.interrupted = [] { return g_interrupted != 0; };
    return board_options;
}

// A run on a pseudo-terminal that reached its time limit before its client
// asked for both logs: what the client left undone, and how to give it
// longer; "" otherwise.
std::string time_limit_advice(const speedlab::RunResult &result, const speedlab::PtyHost *pty, const Options &o)
{
    if (pty == nullptr || result.reason != speedlab::StopReason::time_limit) return {};
    const std::string &asked = pty->sent();
    const auto requests = std::count(asked.begin(), asked.end(), 'S');
    if (requests >= 2) return {};
    std::string text;
    if (requests == 0) {
        text = "; no S came from the pseudo-terminal's client (" +
               (asked.empty() ? std::string("not a byte") : std::to_string(asked.size()) + " bytes, none an S") +
               "), and the board sends its speed log only when one comes";
    } else {
        text = "; only one S came from the pseudo-terminal's client, and the board sends its reference log only "
               "when a second one comes";
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", o.max_time);
    text += ": have the client send S for each log (speedlab-capture --port " + pty->path() +
            " does), or give it longer with --max-time (now " + limit + " s of virtual time" +
            (o.realtime ? ", which --realtime paces to the wall clock)" : ")");
    return text;
}

// The run's end: how it stopped, its virtual and wall time, the stack.
void report_end(std::ostream &report, const speedlab::RunResult &result, speedlab::Board &board, double baud,
                const std::string &advice)
{
    report << "final state: " << final_state(result, board.uart0().framing_report(baud)) << advice << "\n";
    char line[160];
    const double pace = result.wall_seconds > 0 ? board.clock().seconds() / result.wall_seconds : 0.0;
    std::snprintf(line, sizeof line, "virtual time: %.6f s (%llu cycles); wall time: %.3f s (%.*fx real time)\n",
                  board.clock().seconds(), static_cast<unsigned long long>(board.clock().now()), result.wall_seconds,
                  pace < 10.0 ? 2 : 0, pace);
    report << line;
    const std::string stack_unknown = board.stack_unknown();
    if (stack_unknown.empty()) {
        report << "stack high-water: " << board.stack_high_water() << " of " << board.stack_size() << " bytes\n";
    } else {
        report << "stack high-water: " << stack_unknown << "\n";
    }
    if (!board.image().has_symbols()) {
        report << "symbols: none; code is named by its address (give --symbols ELF for the functions' names)\n";
    }
    for (const std::string &w : result.warnings) report << "warning: " << w << "\n";
    report.flush();
}

// What arrived at the far end of the line, written as logs, and said so:
// a folder is named only for logs that are in it.
void report_received(std::ostream &report, const Options &o, const speedlab::ScriptedHost *scripted,
                     const speedlab::PtyHost *pty, unsigned per_log, WriteFailures &failures)
{
    const auto where = [](const WrittenLogs &w) -> std::string {
        if (w.dir.empty() && w.all) return "; nothing arrived, so no log was written";
        if (w.names.empty()) return "; no log could be written";
        std::string names;
        for (const std::string &n : w.names) names += (names.empty() ? "" : ", ") + n;
        return " in " + w.dir.string() + " (" + names + (w.all ? ")" : "; the others could not be written)");
    };
    if (scripted) {
        const unsigned lines = scripted->lines();
        const WrittenLogs written = write_logs(o.out, scripted->received_text(), per_log, failures);
        report << "lines received: " << lines << " (" << std::min(lines, per_log) << " speed, "
               << (lines > per_log ? std::min(lines - per_log, per_log) : 0u) << " reference)" << where(written)
               << "\n";
    } else {
        report << "bytes sent to the pseudo-terminal: " << pty->bytes_received();
        if (!o.out.empty()) report << where(write_logs(o.out, pty->received(), per_log, failures));
        report << "\n";
    }
}

void write_traces(const Options &o, const speedlab::Board &board, WriteFailures &failures)
{
    if (!o.trace_mmio.empty()) {
        write_trace(
            o.trace_mmio, "--trace-mmio",
            [&board](std::ostream &out) {
                board.trace().write_csv(out, [&board](uint32_t pc) { return board.describe_code(pc); });
            },
            failures);
    }
    if (!o.trace_windows.empty()) {
        write_trace(
            o.trace_windows, "--trace-windows", [&board](std::ostream &out) { write_windows(out, board.windows()); },
            failures);
    }
}

// The far end of the serial line as the options make it, and the debugger
// that may interrupt a wait on it.
struct Line {
    // While the board waits for the pseudo-terminal's client, a debugger's
    // interrupt halts it too.
    speedlab::debug::GdbServer *gdb_server = nullptr;
    std::unique_ptr<speedlab::PtyHost> pty;

    // follow_from: the line follows the client's rate, starting at this one
    // (before the path is out: a client may set its rate at once).
    void open_pty(std::optional<double> follow_from = std::nullopt)
    {
        pty = std::make_unique<speedlab::PtyHost>(
            [this] { return g_interrupted != 0 || (gdb_server && gdb_server->interrupt_arrived()); });
        if (follow_from) pty->follow_client_rate(*follow_from);
        std::cout << pty->path() << std::endl;
    }
};

speedlab::HostScript built_in_script(const Options &o)
{
    speedlab::HostScript script = speedlab::capture_script(o.request_at);
    // As a capture program opens the port of a board that is running: a
    // request due before the UART can receive goes out once it can.
    script.wait_for_receiver = true;
    return script;
}

int run_board(const Options &o, const speedlab::ElfImage &image, const speedlab::BoardOptions &board_options,
              Line &line, speedlab::FatalSignalReport &crash_report)
{
    const speedlab::HostScript script = built_in_script(o);
    speedlab::ScriptedHost *scripted = nullptr;
    speedlab::debug::GdbServer *&gdb_server = line.gdb_server;
    speedlab::PtyHost *pty = line.pty.get();

    // A debugger's reset starts the run over on a new board; the serial
    // line's pseudo-terminal stays as it is.
    std::unique_ptr<speedlab::Board> board;
    // The crash report stops watching the board before the board goes.
    struct Unwatch {
        speedlab::FatalSignalReport &report;
        ~Unwatch() { report.watch(nullptr); }
    } const unwatch{crash_report};
    const auto new_board = [&] {
        crash_report.watch(nullptr);
        board.reset();
        board = std::make_unique<speedlab::Board>(image, board_options);
        crash_report.watch(board.get());
        board->host_port().corrupt_line(o.corrupt_line);
        if (pty) {
            board->set_host(std::make_unique<BorrowedHost>(*pty));
        } else {
            auto host = std::make_unique<speedlab::ScriptedHost>(script);
            scripted = host.get();
            board->set_host(std::move(host));
        }
    };
    new_board();

    std::unique_ptr<speedlab::debug::RspListener> listener;
    if (!o.gdb.empty()) {
        const GdbAddress address = parse_gdb_address(o.gdb);
        listener = std::make_unique<speedlab::debug::RspListener>(address.host, address.port);
        std::cout << "gdb: listening on " << listener->host() << ":" << listener->port() << std::endl;
    }

    std::ostream &report = o.pty ? std::cerr : std::cout;
    speedlab::RunResult result;
    // The end of the run, reported before a debugger hears of it.
    const auto end_run = [&](const speedlab::RunResult &r) {
        result = r;
        if (result.reason == speedlab::StopReason::idle) {
            try {
                board->drain();
            } catch (const speedlab::plant::RunawayError &e) {
                // A load that spins the shaft on after the firmware has stopped.
                result.reason = speedlab::StopReason::fault;
                result.message = std::string(e.what()) + " after the firmware went idle";
            }
        }
        report_end(report, result, *board, o.baud, time_limit_advice(result, pty, o));
    };
    if (listener) {
        auto monitor = std::make_unique<speedlab::DebugMonitor>(*board);
        speedlab::debug::GdbServer server(
            *monitor, *listener, [] { return g_interrupted != 0; }, std::cerr);
        gdb_server = &server;
        while (server.serve(end_run) == speedlab::debug::GdbServer::Outcome::reset) {
            monitor.reset();
            new_board();
            monitor = std::make_unique<speedlab::DebugMonitor>(*board);
            server.rebind(*monitor);
        }
        gdb_server = nullptr;
    } else {
        end_run(board->run());
    }
    if (pty) {
        // An idle board keeps its port, as on the bench; a board that
        // stopped otherwise is gone, and its client learns it at once.
        if (result.reason == speedlab::StopReason::idle) {
            pty->linger(o.linger);
        } else {
            pty->finish(kStoppedPortGraceSeconds);
        }
    }

    WriteFailures failures;
    report_received(report, o, scripted, pty, script.lines_per_log, failures);
    write_traces(o, *board, failures);
    for (const std::string &f : failures) std::cerr << "speedlab-sim: " << f << "\n";
    return result.reason == speedlab::StopReason::idle && failures.empty() ? 0 : 1;
}

// The board's ISP, at the end of the line the options give; the ROM's jump
// to code, or nothing when the run ended in the ISP (said in the report).
std::optional<speedlab::RomStart> run_isp(const Options &o, speedlab::FlashFile &file, const std::string &reason,
                                          Line &line, std::ostream &report)
{
    report << "boot ROM: ISP on UART0: " << reason << std::endl;
    // The ROM answers an erase or a copy at once, as the chip does; the file
    // follows as fast as the disk allows.
    speedlab::FlashSaver saver(file.path());
    speedlab::IspSession session(
        file.flash(), file.flash().protection(), [&saver](const speedlab::FlashMemory &f) { saver.save(f); }, o.baud,
        [] { return g_interrupted != 0; });
    speedlab::ScriptedHost built_in(built_in_script(o));
    if (line.pty) {
        session.set_host(*line.pty);
    } else {
        session.set_host(built_in);
    }
    const speedlab::IspSession::Outcome outcome = session.run();
    // What was flashed is in the file before the board runs it or the run ends.
    saver.finish();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.6f s", outcome.seconds);
    switch (outcome.end) {
    case speedlab::IspSession::End::go: {
        char go[160];
        std::snprintf(go, sizeof go, "boot ROM: Go to 0x%08X (Thumb) at %s; the board runs the flash",
                      outcome.start->pc, seconds);
        report << go << std::endl;
        // What the ROM said is not the board's logs.
        if (line.pty) line.pty->forget_received();
        return outcome.start;
    }
    case speedlab::IspSession::End::interrupted:
        report << "final state: interrupted in the boot ROM's ISP at " << seconds << "\n";
        break;
    case speedlab::IspSession::End::no_host:
        if (line.pty) {
            report << "final state: the pseudo-terminal failed at " << seconds << " in the boot ROM's ISP\n";
        } else {
            report << "final state: waiting for ever: the board is in the boot ROM's ISP (" << reason
                   << ") and the built-in host does not speak it; serve the line with --pty for an ISP client "
                      "such as lpc21isp\n";
        }
        break;
    }
    return std::nullopt;
}

// The host side's line rate: --baud's, else the one `image`'s build
// configured (the firmware's own), else 9600.
double host_baud(const Options &o, const speedlab::ElfImage *image)
{
    if (o.baud_given || image == nullptr) return o.baud;
    const std::optional<speedlab::ImageConfig> config = speedlab::ImageConfig::of(*image);
    return config ? config->count("baud", kFastestBaud, "baud") : o.baud;
}

// A board whose flash is a file: an image programmed into it first, if
// given; then the boot ROM's choice, the ISP or the flash's code.
int run_flash_board(Options o, speedlab::BoardOptions board_options, speedlab::FatalSignalReport &crash_report)
{
    speedlab::FlashFile file(o.flash);
    std::optional<speedlab::ElfImage> programmed, symbols;
    if (!o.image.empty()) programmed = speedlab::ElfImage::load(o.image);
    o.baud = board_options.host_baud = host_baud(o, programmed ? &*programmed : nullptr);
    if (!o.symbols.empty()) symbols = speedlab::ElfImage::load(o.symbols);
    check_output_paths(o);
    if (!o.gdb.empty() && o.isp) throw std::runtime_error("--gdb debugs code the core runs; it cannot wait in the ISP");
    std::ostream &report = o.pty ? std::cerr : std::cout;
    if (programmed) {
        speedlab::program_image(file.flash(), *programmed);
        file.save();
        report << "flash: " << o.image << " programmed into " << o.flash << std::endl;
    }
    Line line;
    if (o.pty) line.open_pty(o.baud);
    const speedlab::BootDecision boot = speedlab::boot_decision(file.flash(), o.isp);
    if (boot.isp) {
        if (!o.gdb.empty()) {
            throw std::runtime_error("the board enters the boot ROM's ISP (" + boot.reason +
                                     "); --gdb debugs code the core runs: flash the board first");
        }
        board_options.rom_start = run_isp(o, file, boot.reason, line, report);
        if (!board_options.rom_start) return 1;
    } else if (!boot.reason.empty()) {
        report << "boot ROM: " << boot.reason << std::endl;
    }
    const speedlab::ElfImage *named_by = symbols ? &*symbols : programmed ? &*programmed : nullptr;
    if (named_by != nullptr) {
        if (const std::optional<uint32_t> at = speedlab::first_difference(file.flash(), *named_by)) {
            char where[16];
            std::snprintf(where, sizeof where, "0x%08X", *at);
            report << "warning: the flash is not " << named_by->path() << " (the first difference is at " << where
                   << "); its symbols are left out" << std::endl;
            named_by = nullptr;
        }
    }
    const speedlab::ElfImage image = speedlab::ElfImage::of_flash(o.flash, file.flash().bytes(), named_by);
    if (line.pty) board_options.host_baud = line.pty->client_rate();
    return run_board(o, image, board_options, line, crash_report);
}

int run(Options o)
{
    // Should the emulator crash, the run still ends with a final state,
    // where the report goes; in place before a client can see the port.
    speedlab::FatalSignalReport crash_report("final state: fault: ", o.pty ? STDERR_FILENO : STDOUT_FILENO);
    speedlab::BoardOptions board_options = board_options_from(o);
    if (!o.flash.empty()) return run_flash_board(o, board_options, crash_report);
    const speedlab::ElfImage image = speedlab::ElfImage::load(o.image);
    o.baud = board_options.host_baud = host_baud(o, &image);
    check_output_paths(o);
    Line line;
    if (o.pty) line.open_pty();
    return run_board(o, image, board_options, line, crash_report);
}

void add_run_options(CLI::App *run_cmd, Options &o)
{
    run_cmd->add_option("IMAGE", o.image,
                        "firmware image (.elf); with --flash it is programmed into the flash file first");
    CLI::Option *flash = run_cmd
                             ->add_option("--flash", o.flash,
                                          "the board's 512 KB flash as a file, kept from run to run (missing: a blank "
                                          "chip); IMAGE is then optional")
                             ->type_name("FILE");
    run_cmd->add_flag("--isp", o.isp, "hold the ISP pin P2.10 low at reset: the boot ROM's UART ISP starts")
        ->needs(flash);
    run_cmd->add_option("--symbols", o.symbols, "the ELF the flash file was built from, to name functions")
        ->type_name("ELF")
        ->needs(flash);
    run_cmd->add_option("--out", o.out, "folder for speed.txt and reference.txt (default: a new one under results/)");
    run_cmd->add_option("--motor", o.motor, "motor parameters (TOML); default: the built-in lab gearmotor");
    run_cmd->add_option("--scenario", o.scenario,
                        "normal, encoder-unplugged, phases-swapped, rotor-locked or load-step");
    run_cmd->add_flag("--realtime", o.realtime, "pace virtual time to the wall clock");
    run_cmd->add_option("--trace-mmio", o.trace_mmio, "write every register access to this CSV file");
    run_cmd->add_option("--trace-windows", o.trace_windows, "write one row per encoder window to this CSV file");
    add_number(*run_cmd, kMaxTime, o.max_time, "stop after this many seconds of virtual time");
    add_number(*run_cmd, kBaud, o.baud, "the host side's line rate (default: the image's, else 9600)");
    add_number(*run_cmd, kRequestAt, o.request_at, "when the built-in host sends its first S (virtual s)");
    CLI::Option *pty =
        run_cmd->add_flag("--pty", o.pty, "serve the serial line on a pseudo-terminal instead of the built-in host");
    add_number(*run_cmd, kLinger, o.linger,
               "with --pty: after the firmware idles, keep the port open at most this long (default: until the "
               "client closes it)")
        ->needs(pty);
    run_cmd->add_option("--corrupt-line", o.corrupt_line,
                        "disturb one bit of the given received line (1-based), as line noise would");
    run_cmd->add_flag("--no-fast-forward", o.no_fast_forward, "execute every iteration of polling loops");
    run_cmd
        ->add_option("--gdb", o.gdb,
                     "wait halted at reset for GDB on this port of 127.0.0.1 (0: any free one), or on HOST:PORT")
        ->check(CLI::Validator(
            [](std::string &text) {
                try {
                    parse_gdb_address(text);
                } catch (const std::invalid_argument &e) {
                    return std::string(e.what());
                }
                return std::string();
            },
            ""))
        ->type_name("PORT|HOST:PORT");
    run_cmd
        ->add_option("--flash-model", o.flash_model,
                     "on: flash wait states as the flash accelerator makes them; off: none")
        ->check(CLI::IsMember({"on", "off"}));
}

int parse_and_run(int argc, char **argv)
{
    CLI::App app{"speedlab-sim: runs a firmware image on the simulated LPC4078 lab board"};
    app.require_subcommand(1);
    Options o;
    add_run_options(app.add_subcommand("run", "run the experiment from reset to the end of the upload"), o);
    try {
        app.parse(argc, argv);
        if (o.image.empty() && o.flash.empty()) throw CLI::RequiredError("IMAGE (or --flash FILE)");
        o.baud_given = app.get_subcommand("run")->count("--baud") > 0;
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ValidationError &e) {
        // Only the number options validate: their refusal says what they take.
        std::cerr << "speedlab-sim: " << e.what() << "\n";
        return 2;
    } catch (const CLI::ParseError &e) {
        std::cerr << "speedlab-sim: " << e.what() << " (see speedlab-sim run --help)\n";
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    return run(o);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return parse_and_run(argc, argv);
    } catch (const std::exception &e) {
        // A bad image, a bad motor file, a trace file that cannot be written.
        std::cerr << "speedlab-sim: " << e.what() << "\n";
    }
    return 2;
}

// speedlab-sim: runs a firmware image on the simulated lab board.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/elf_image.h"
#include "link/pty_host.h"
#include "link/scripted_host.h"
#include "lpc4078/board.h"

namespace {

// Set by SIGINT/SIGTERM; the run stops at the next check and still reports.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_signal(int)
{
    g_interrupted = 1;
}

struct Options {
    std::string image;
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
    double baud = 9600.0;
    double request_at = 0.5;
    unsigned corrupt_line = 0;
};

std::filesystem::path new_results_folder()
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    const std::filesystem::path base = std::filesystem::path("results") / (std::string("sim-") + stamp);
    std::filesystem::path dir = base;
    for (int n = 2; std::filesystem::exists(dir); ++n) dir = base.string() + "-" + std::to_string(n);
    return dir;
}

void write_file(const std::filesystem::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::generic_category().message(errno) +
                                 "; give --out a folder you may write to");
    }
}

void write_windows(const std::string &path, const std::vector<speedlab::WindowRecord> &windows)
{
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "time_s,cycle,edges,dir,true_speed_rad_s,mr1,mr2\n";
    char buf[160];
    for (const speedlab::WindowRecord &w : windows) {
        std::snprintf(buf, sizeof buf, "%.9f,%llu,%u,%u,%.6f,%u,%u\n", w.seconds,
                      static_cast<unsigned long long>(w.cycle), w.edges, w.dir, w.true_speed_rad_s, w.mr1, w.mr2);
        out << buf;
    }
}

int run(const Options &o)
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

    const speedlab::ElfImage image = speedlab::ElfImage::load(o.image);
    speedlab::Board board(image, board_options);
    board.host_port().corrupt_line(o.corrupt_line);

    const speedlab::HostScript script = speedlab::capture_script(o.request_at);
    speedlab::ScriptedHost *scripted = nullptr;
    speedlab::PtyHost *pty = nullptr;
    if (o.pty) {
        auto host = std::make_unique<speedlab::PtyHost>([] { return g_interrupted != 0; });
        pty = host.get();
        board.set_host(std::move(host));
        std::cout << pty->path() << std::endl;
    } else {
        auto host = std::make_unique<speedlab::ScriptedHost>(script);
        scripted = host.get();
        board.set_host(std::move(host));
    }

    speedlab::RunResult result = board.run();
    if (result.reason == speedlab::StopReason::idle) board.drain();
    if (pty) pty->finish(10.0);

    std::ostream &report = o.pty ? std::cerr : std::cout;
    report << "final state: " << speedlab::to_string(result.reason) << ": " << result.message << "\n";
    char line[160];
    const double pace = result.wall_seconds > 0 ? board.clock().seconds() / result.wall_seconds : 0.0;
    std::snprintf(line, sizeof line, "virtual time: %.6f s (%llu cycles); wall time: %.3f s (%.*fx real time)\n",
                  board.clock().seconds(), static_cast<unsigned long long>(board.clock().now()), result.wall_seconds,
                  pace < 10.0 ? 2 : 0, pace);
    report << line;
    report << "stack high-water: " << board.stack_high_water() << " of " << board.stack_size() << " bytes\n";
    for (const std::string &w : result.warnings) report << "warning: " << w << "\n";

    if (scripted) {
        const std::filesystem::path dir = o.out.empty() ? new_results_folder() : std::filesystem::path(o.out);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            throw std::runtime_error("cannot create the folder " + dir.string() + ": " + ec.message() +
                                     "; give --out a folder you may write to");
        }
        write_file(dir / "speed.txt", scripted->log(0));
        write_file(dir / "reference.txt", scripted->log(1));
        const std::string extra = scripted->log(2);
        if (!extra.empty()) write_file(dir / "extra.txt", extra);
        const unsigned lines = scripted->lines(), per_log = script.lines_per_log;
        report << "lines received: " << lines << " (" << std::min(lines, per_log) << " speed, "
               << (lines > per_log ? std::min(lines - per_log, per_log) : 0u) << " reference) in " << dir.string()
               << "\n";
    } else {
        report << "bytes sent to the pseudo-terminal: " << pty->bytes_received() << "\n";
    }
    if (!o.trace_mmio.empty()) {
        std::ofstream out(o.trace_mmio);
        if (!out) throw std::runtime_error("cannot write " + o.trace_mmio);
        board.trace().write_csv(out, [&board](uint32_t pc) { return board.describe_code(pc); });
    }
    if (!o.trace_windows.empty()) write_windows(o.trace_windows, board.windows());
    return result.reason == speedlab::StopReason::idle ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"speedlab-sim: runs a firmware image on the simulated LPC4078 lab board"};
    app.require_subcommand(1);
    Options o;
    CLI::App *run_cmd = app.add_subcommand("run", "run the experiment from reset to the end of the upload");
    run_cmd->add_option("IMAGE", o.image, "firmware image (.elf)")->required();
    run_cmd->add_option("--out", o.out, "folder for speed.txt and reference.txt (default: a new one under results/)");
    run_cmd->add_option("--motor", o.motor, "motor parameters (TOML); default: the built-in lab gearmotor");
    run_cmd->add_option("--scenario", o.scenario,
                        "normal, encoder-unplugged, phases-swapped, rotor-locked or load-step");
    run_cmd->add_flag("--pty", o.pty, "serve the serial line on a pseudo-terminal instead of the built-in host");
    run_cmd->add_flag("--realtime", o.realtime, "pace virtual time to the wall clock");
    run_cmd->add_option("--trace-mmio", o.trace_mmio, "write every register access to this CSV file");
    run_cmd->add_option("--trace-windows", o.trace_windows, "write one row per encoder window to this CSV file");
    run_cmd->add_option("--max-time", o.max_time, "stop after this many seconds of virtual time")
        ->check(CLI::PositiveNumber);
    run_cmd->add_option("--baud", o.baud, "the host side's line rate")->check(CLI::PositiveNumber);
    run_cmd->add_option("--request-at", o.request_at, "when the built-in host sends its first S (virtual s)")
        ->check(CLI::NonNegativeNumber);
    run_cmd->add_option("--corrupt-line", o.corrupt_line,
                        "disturb one bit of the given received line (1-based), as line noise would");
    run_cmd->add_flag("--no-fast-forward", o.no_fast_forward, "execute every iteration of polling loops");
    run_cmd->add_option("--flash-model", o.flash_model,
                        "on: flash wait states as the flash accelerator makes them; off: none")
        ->check(CLI::IsMember({"on", "off"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "speedlab-sim: " << e.what() << " (see speedlab-sim run --help)\n";
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        return run(o);
    } catch (const std::exception &e) {
        // A bad image, a bad motor file, a trace file that cannot be written.
        std::cerr << "speedlab-sim: " << e.what() << "\n";
    }
    return 2;
}

#include "command_line.h"

#include <CLI/CLI.hpp>

#include <cstring>

#include "report.h"
#include "serial_port.h"

namespace speedlab::host {

std::variant<Options, int> parse_command_line(int argc, const char *const *argv)
{
    // The simulator's own options follow a "--"; CLI11 never sees them.
    int own = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            own = i;
            break;
        }
    }

    Options o;
    SimulatorOptions sim;
    std::string port, image;
    CLI::App app{"Collects the speed and reference logs of one speedlab run from the board (--port) or from the\n"
                 "simulated board (--sim), checks every line, and writes run.csv, raw.txt, metrics.json and\n"
                 "step.png to the run's folder.\n\n"
                 "  speedlab-capture --port DEVICE [--baud N] [--out DIR] [--timeout S]\n"
                 "  speedlab-capture --sim IMAGE [--out DIR] [--timeout S] [simulator options] [-- SIM-ARGS...]\n",
                 "speedlab-capture"};
    app.footer("Press the board's reset first and start the capture during, or after, its 3 s run.\n"
               "Exit status: 0 clean capture; 1 capture started but incomplete or damaged, a board that never "
               "answered included (what arrived is saved), or an output could not be written; 2 capture could "
               "not start: bad command line, rate, port, image, simulator or output folder; 130 interrupted "
               "(what arrived is saved).");
    app.get_formatter()->column_width(34);

    auto *port_opt = app.add_option("--port", port, "Serial device of the board, e.g. /dev/ttyUSB0");
    auto *sim_opt = app.add_option("--sim", image, "Firmware image (.elf) to run on the simulated board instead");
    auto *baud_opt = app.add_option("--baud", o.baud,
                                    "Line rate in baud (default " + std::to_string(experiment::default_baud) +
                                        ", the board's rate)")
                         ->check(CLI::PositiveNumber);
    app.add_option("--out", o.out, "Folder for the run's files (default: a new dated folder under results/)");
    app.add_option("--timeout", o.timeout_s,
                   "Longest wait in seconds for the next byte (default 5 for --port, 60 for --sim)")
        ->check(CLI::PositiveNumber);
    bool no_progress = false;
    app.add_flag("--no-progress", no_progress, "No progress line, even on a terminal");
    port_opt->excludes(sim_opt);

    auto *group = app.add_option_group("Simulator", "Passed to speedlab-sim (with --sim only)");
    group->add_option("--motor", sim.motor, "Motor model file (.toml)")->needs(sim_opt);
    group->add_option("--scenario", sim.scenario, "Named scenario")->needs(sim_opt);
    group->add_option("--corrupt-line", sim.corrupt_line, "Damage line N (1-1200) of the exchange on the way")
        ->check(CLI::Range(1, 1200))
        ->needs(sim_opt);
    group->add_option("--max-time", sim.max_time_s, "Stop the simulation after this many simulated seconds")
        ->check(CLI::PositiveNumber)
        ->needs(sim_opt);
    group->add_flag("--realtime", sim.realtime, "Run the simulated board at the speed of the real one")
        ->needs(sim_opt);

    try {
        app.parse(own, argv);
        if (port_opt->count() == 0 && sim_opt->count() == 0) {
            throw CLI::ValidationError("give --port DEVICE for a board or --sim IMAGE for the simulated board");
        }
        if (own < argc && sim_opt->count() == 0) {
            throw CLI::ValidationError("arguments after -- are for the simulator; they need --sim");
        }
        // Here, before a simulator starts only to be stopped again.
        try {
            baud_constant(o.baud);
        } catch (const SerialError &e) {
            throw CLI::ValidationError("--baud", e.what());
        }
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    o.baud_given = baud_opt->count() > 0;
    o.progress = !no_progress;
    if (port_opt->count() > 0) o.port = port;
    if (sim_opt->count() > 0) {
        sim.image = image;
        for (int i = own + 1; i < argc; ++i) sim.extra.emplace_back(argv[i]);
        o.simulator = sim;
    }
    return o;
}

std::vector<std::string> simulator_arguments(const Options &options)
{
    const SimulatorOptions &sim = *options.simulator;
    std::vector<std::string> args = {"run", sim.image, "--pty"};
    if (options.baud_given) args.insert(args.end(), {"--baud", std::to_string(options.baud)});
    if (sim.motor) args.insert(args.end(), {"--motor", *sim.motor});
    if (sim.scenario) args.insert(args.end(), {"--scenario", *sim.scenario});
    if (sim.corrupt_line) args.insert(args.end(), {"--corrupt-line", std::to_string(*sim.corrupt_line)});
    if (sim.max_time_s) args.insert(args.end(), {"--max-time", format_number(*sim.max_time_s)});
    if (sim.realtime) args.emplace_back("--realtime");
    args.insert(args.end(), sim.extra.begin(), sim.extra.end());
    return args;
}

}  // namespace speedlab::host

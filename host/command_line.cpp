/*
 * Turns argv into an Options, or into an exit status when the program should leave at once, and
 * turns the simulator part of an Options back into an argument list. CLI11 writes straight into
 * local variables and Options fields while it parses, and the checks it is not told about follow
 * in the same try block, so every refusal ends in one printed line and status 2. Only then are
 * port, image and simulator filled in, so that a set field means its option was given.
 */
#include "host/command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/report.h"
#include "host/serial_port.h"

namespace speedlab::host {

namespace {

// A check that answers a value it refuses with one plain sentence of what the
// option takes, rather than a range with the limits of a double.
CLI::Validator accepting(const std::string &what, bool (*acceptable)(const std::string &))
{
    // CLI11 takes an empty string as acceptance and any other as the error text. The sentence is
    // captured by value because the validator outlives this call and callers pass temporaries.
    return CLI::Validator([what, acceptable](std::string &text) { return acceptable(text) ? std::string() : what; }, "",
                          "");
}

bool whole_number_in(const std::string &text, long long low, long long high)
{
    // from_chars skips no blanks and takes no plus sign. For 12a it stores 12 but stops at the a,
    // so the test against end refuses it; empty text and a number too large for long long are
    // refused through ec.
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && value >= low && value <= high;
}

// Finite, above zero and at most the limit: nan, inf and 1e300 are no
// durations anyone means.
bool seconds_up_to(const std::string &text, double limit)
{
    if (text.empty()) return false;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be used up: 5s stops at the s and is refused. An overflow such as 1e400
    // comes back infinite and fails isfinite, as nan does.
    return end == text.c_str() + text.size() && std::isfinite(value) && value > 0.0 && value <= limit;
}

// The limit keeps the number within the int it is stored in; which rates can really be set is left
// to baud_constant after the parse.
bool is_rate(const std::string &text) { return whole_number_in(text, 1, 100000000); }
bool is_line_number(const std::string &text) { return whole_number_in(text, 1, 1200); }
bool is_timeout(const std::string &text) { return seconds_up_to(text, max_timeout_s); }
bool is_max_time(const std::string &text) { return seconds_up_to(text, max_simulated_s); }

}  // namespace

std::variant<Options, int> parse_command_line(int argc, const char *const *argv)
{
    // The simulator's own options follow a "--"; CLI11 never sees them.
    int own = argc;
    // Only the first -- splits the line, so a later one is passed on to the simulator. With
    // speedlab-capture --sim a.elf -- -v, own is 3: CLI11 sees the first three entries and -v goes
    // to the simulator. Without a -- own stays argc.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            own = i;
            break;
        }
    }

    // CLI11 keeps references to these variables and writes to them during the parse, so they must
    // stay alive until it returns.
    Options o;
    SimulatorOptions sim;
    std::string port, image, board_image;
    CLI::App app{"Collects the speed and reference logs of one speedlab run from the board (--port) or from the\n"
                 "simulated board (--sim), checks every line, and writes run.csv, raw.txt, metrics.json and\n"
                 "step.png to the run's folder.\n\n"
                 "  speedlab-capture --port DEVICE [--image IMAGE] [--baud N] [--out DIR] [--timeout S]\n"
                 "                   [--reset] [--control-inv] [--control-swap]\n"
                 "  speedlab-capture --sim IMAGE [--out DIR] [--timeout S] [simulator options] [-- SIM-ARGS...]\n",
                 "speedlab-capture"};
    app.footer("Press the board's reset first and start the capture during, or after, its 3 s run; or, on a board "
               "whose reset hangs on DTR as lpc21isp's -control wires it, give --reset.\n"
               "Exit status: 0 clean capture of a step response; 1 capture started but incomplete or damaged, "
               "a board that never answered included (what arrived is saved), or an output could not be "
               "written; 2 capture could not start: bad command line, rate, port, image, simulator or output "
               "folder; 3 clean capture of a run that is no step response: the shaft did not turn, turned "
               "against the reference or the drive stayed at its limit (metrics.json's diagnosis says which); "
               "130 interrupted (what arrived is saved).");
    app.get_formatter()->column_width(34);

    auto *port_opt = app.add_option("--port", port, "Serial device of the board, e.g. /dev/ttyUSB0");
    auto *sim_opt = app.add_option("--sim", image, "Firmware image (.elf) to run on the simulated board instead");
    auto *image_opt = app.add_option("--image", board_image,
                                     "With --port: the image (.elf) the board runs, whose gains, reference and "
                                     "lengths the run's header reports (default: the tool's built-in copy)")
                          ->needs(port_opt);
    auto *baud_opt = app.add_option("--baud", o.baud,
                                    "Line rate in baud (default: the image's rate, else " +
                                        std::to_string(experiment::default_baud) + ")")
                         ->check(accepting("a rate in baud, e.g. 9600", is_rate));
    app.add_option("--out", o.out, "Folder for the run's files (default: a new dated folder under results/)");
    app.add_option("--timeout", o.timeout_s,
                   "Longest wait in seconds for the next byte (default 5 for --port, 60 for --sim)")
        ->check(accepting("seconds to wait for the next byte, more than 0 and at most " + format_number(max_timeout_s) +
                              " (a day), e.g. 5",
                          is_timeout));
    bool no_progress = false;
    app.add_flag("--no-progress", no_progress, "No progress line, even on a terminal");
    // CLI11 refuses the two together; that one of them must be there is checked after the parse.
    port_opt->excludes(sim_opt);
    app.add_flag("--reset", o.reset,
                 "Reset the board through the modem lines (reset on DTR, ISP entry on RTS held inactive), wait out "
                 "its run, then capture")
        ->needs(port_opt);
    // This flag and the next need --port but not --reset: given without it they are accepted and
    // only fill o.wiring.
    app.add_flag("--control-inv", o.wiring.inverted,
                 "Reset and ISP entry are active while their line is cleared (lpc21isp's -controlinv)")
        ->needs(port_opt);
    app.add_flag("--control-swap", o.wiring.swapped, "Reset on RTS, ISP entry on DTR (lpc21isp's -controlswap)")
        ->needs(port_opt);

    // The group by itself demands nothing, so each option in it carries its own needs on --sim; a
    // new one has to do the same to be refused with --port.
    auto *group = app.add_option_group("Simulator", "Passed to speedlab-sim (with --sim only)");
    group->add_option("--motor", sim.motor, "Motor model file (.toml)")->needs(sim_opt);
    group->add_option("--scenario", sim.scenario, "Named scenario")->needs(sim_opt);
    group->add_option("--corrupt-line", sim.corrupt_line, "Damage line N (1-1200) of the exchange on the way")
        ->check(accepting("a line number from 1 to 1200", is_line_number))
        ->needs(sim_opt);
    group->add_option("--max-time", sim.max_time_s, "Stop the simulation after this many simulated seconds")
        ->check(accepting("simulated seconds, more than 0 and at most " + format_number(max_simulated_s) + ", e.g. 10",
                          is_max_time))
        ->needs(sim_opt);
    group->add_flag("--realtime", sim.realtime, "Run the simulated board at the speed of the real one")->needs(sim_opt);

    try {
        app.parse(own, argv);
        if (port_opt->count() == 0 && sim_opt->count() == 0) {
            throw CLI::ValidationError("give --port DEVICE for a board or --sim IMAGE for the simulated board");
        }
        // A -- with nothing after it counts too, since own is then still below argc.
        if (own < argc && sim_opt->count() == 0) {
            throw CLI::ValidationError("arguments after -- are for the simulator; they need --sim");
        }
        // Here, before a simulator starts only to be stopped again.
        try {
            // Called only for its exception; the result is dropped. The SerialError is thrown
            // again as a CLI11 error because the outer catch takes no other kind. The default rate
            // goes through here as well.
            baud_constant(o.baud);
        } catch (const SerialError &e) {
            throw CLI::ValidationError("--baud", e.what());
        }
    } catch (const CLI::ParseError &e) {
        // A request for help arrives as an exception with code 0, and app.exit prints the text.
        // CLI11's other codes are all replaced by 2.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        // One line, as the tool's other messages are.
        std::fprintf(stderr, "speedlab-capture: %s\n", e.what());
        return 2;
    }
    // o.baud holds the default when --baud is absent, so only the count tells a typed rate from
    // none.
    o.baud_given = baud_opt->count() > 0;
    o.progress = !no_progress;
    if (port_opt->count() > 0) o.port = port;
    if (image_opt->count() > 0) o.image = board_image;
    if (sim_opt->count() > 0) {
        sim.image = image;
        // Starts after the -- itself; without one, own + 1 is past argc and nothing is added.
        for (int i = own + 1; i < argc; ++i) sim.extra.emplace_back(argv[i]);
        o.simulator = sim;
    }
    return o;
}

std::vector<std::string> simulator_arguments(const Options &options)
{
    // options.simulator must be set: it is dereferenced without a test.
    const SimulatorOptions &sim = *options.simulator;
    std::vector<std::string> args = {"run", sim.image, "--pty"};
    // The rate is passed on only when it was typed; otherwise the simulator gets no --baud at all.
    // With a.elf and --baud 19200 the list begins run a.elf --pty --baud 19200.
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

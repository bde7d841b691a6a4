// speedlab-sim --gdb with Debian's gdb-multiarch as the client, as a lab
// debugs the firmware: breakpoints in the control law, registers, statics,
// finish, step and next, watchpoints on the log, Ctrl-C, detach and kill; and
// the debugged run's logs and traces against a run without a debugger.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "arith/pid.h"
#include "arith/speed.h"
#include "common/board_line.h"
#include "common/owned_fd.h"
#include "debug_support.h"
#include "host/child_process.h"
#include "host/experiment.h"
#include "host/report.h"
#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::contains;
using host::testing::read_file;
using host::testing::ScratchFolder;
using host::testing::split_lines;
using host::testing::write_file;
using testing_support::Background;
using testing_support::DebuggedSim;
using testing_support::expect_same_as_plain;
using testing_support::plain;
using testing_support::plain_run;
using testing_support::traced;
using namespace std::chrono_literals;

// gdb-multiarch in batch mode, connected, with the image's symbols.
std::unique_ptr<Background> start_gdb(const ScratchFolder &dir, const std::string &port,
                                      const std::vector<std::string> &commands)
{
    std::string script = "set pagination off\nset confirm off\nset width 0\ntarget remote 127.0.0.1:" + port + "\n";
    for (const std::string &c : commands) script += c + "\n";
    write_file(dir / "session.gdb", script);
    return std::make_unique<Background>(std::vector<std::string>{"gdb-multiarch", "-nx", "-batch", "-x",
                                                                 (dir / "session.gdb").string(), SPEEDLAB_IMAGE},
                                        dir / "gdb.out", dir / "gdb.err");
}

// A batch gdb run to its end: its exit, none if it did not end.
struct GdbRun {
    std::optional<int> exit;
    std::string printed;
};

GdbRun run_gdb(const ScratchFolder &dir, const std::string &port, const std::vector<std::string> &commands)
{
    std::unique_ptr<Background> gdb = start_gdb(dir, port, commands);
    GdbRun r;
    r.exit = gdb->wait(30s);
    r.printed = gdb->out() + gdb->err();
    return r;
}

struct Session {
    std::string gdb;  // what gdb printed
    std::optional<int> gdb_exit, sim_exit;
    std::string sim_out, sim_err;
};

Session debug_run(const ScratchFolder &dir, const std::vector<std::string> &sim_args,
                  const std::vector<std::string> &commands)
{
    DebuggedSim sim(dir, sim_args);
    const GdbRun gdb = run_gdb(dir, sim.port, commands);
    Session s;
    s.gdb_exit = gdb.exit;
    s.sim_exit = sim.process().wait(30s);
    s.gdb = gdb.printed;
    s.sim_out = sim.process().out();
    s.sim_err = sim.process().err();
    return s;
}

// gdb-multiarch at its prompt, one command at a time, as a person uses it:
// every step waits for what gdb prints in answer, never for a time.
class GdbPrompt {
public:
    GdbPrompt(const ScratchFolder &dir, const std::string &port, const std::string &name = "prompt")
        : in_path_(dir / (name + ".in")), out_path_(dir / (name + ".out"))
    {
        if (::mkfifo(in_path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + in_path_.string());
        host::SpawnOptions o;
        o.argv = {"/bin/sh", "-c", "exec gdb-multiarch -nx -q \"$0\" <\"$GDB_IN\" >\"$GDB_OUT\" 2>&1", SPEEDLAB_IMAGE};
        o.environment = {"GDB_IN=" + in_path_.string(), "GDB_OUT=" + out_path_.string()};
        o.own_process_group = true;
        o.stop_with_parent = true;
        gdb_ = std::make_unique<host::ChildProcess>(o);
        // The shell opens the FIFO for reading before gdb starts; until then
        // an open for writing that does not wait fails.
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             !in_.valid() && std::chrono::steady_clock::now() < deadline;) {
            in_.reset(::open(in_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!in_.valid()) std::this_thread::sleep_for(10ms);
        }
        if (!in_.valid()) throw std::runtime_error("gdb-multiarch did not start");
        ::fcntl(in_.get(), F_SETFL, 0);
        for (const char *setting : {"set pagination off", "set confirm off", "set width 0", "set height 0"}) {
            send(setting);
        }
        run("target remote 127.0.0.1:" + port);
    }
    ~GdbPrompt()
    {
        // At the end of its input gdb quits.
        in_.reset();
        if (!gdb_->wait_for(20s)) gdb_->stop(500ms);
    }
    GdbPrompt(const GdbPrompt &) = delete;
    GdbPrompt &operator=(const GdbPrompt &) = delete;

    void send(const std::string &line)
    {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(in_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Sends a command and waits until gdb has carried it out; what it
    // printed meanwhile.
    std::string run(const std::string &command)
    {
        const std::string marker = "@@" + std::to_string(++markers_) + "@@";
        const size_t from = printed().size();
        send(command);
        send("echo " + marker + "\\n");
        EXPECT_EQ(wait_for({marker}, from), 0) << "gdb did not finish " << command << ":\n" << printed();
        const std::string all = printed();
        return all.substr(from, all.find(marker, from) - from);
    }
    // Waits for the first of `texts` that gdb prints after `from`; its
    // index, or -1 if gdb printed none of them.
    int wait_for(const std::vector<std::string> &texts, size_t from, std::chrono::milliseconds limit = 60s) const
    {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < deadline;) {
            // Whole lines only: gdb may be in the middle of one.
            std::string all = printed();
            all.resize(all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1);
            size_t first = std::string::npos;
            int which = -1;
            for (size_t i = 0; i < texts.size(); ++i) {
                const size_t at = all.find(texts[i], std::min(from, all.size()));
                if (at < first) {
                    first = at;
                    which = static_cast<int>(i);
                }
            }
            if (which >= 0) return which;
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    std::string printed() const { return std::filesystem::exists(out_path_) ? read_file(out_path_) : std::string(); }
    void signal(int number) { gdb_->send_signal(number); }
    // Quits gdb at once, as a crash would: its connection closes.
    void kill() { gdb_->send_signal(SIGKILL); }

private:
    std::filesystem::path in_path_, out_path_;
    std::unique_ptr<host::ChildProcess> gdb_;
    OwnedFd in_;
    int markers_ = 0;
};

// What gdb prints when an interrupt halted the running core, when the
// program ends meanwhile or had ended already, and when it faults.
const std::vector<std::string> kInterruptOutcomes = {"Program received signal SIGINT", "exited normally",
                                                     "The program is not being run", "Program received signal",
                                                     "Program terminated"};

// `continue &` and `interrupt` at once, up to `at_most` times, doing the next
// of `at_halt` at each halt; the halts, fewer if the program exited.
int interrupt_repeatedly(GdbPrompt &gdb, const std::vector<std::string> &at_halt, int at_most)
{
    for (int halt = 0; halt < at_most; ++halt) {
        const size_t from = gdb.printed().size();
        gdb.send("continue &");
        gdb.send("interrupt");
        const int outcome = gdb.wait_for(kInterruptOutcomes, from);
        // Halted, or the program's end came first; not a fault.
        EXPECT_TRUE(outcome >= 0 && outcome <= 2) << gdb.printed().substr(from);
        if (outcome != 0) return halt;
        const std::string &action = at_halt[static_cast<size_t>(halt) % at_halt.size()];
        if (!action.empty()) gdb.run(action);
    }
    return at_most;
}

// "NAME = 0x..." style values from gdb's output, by a pattern with one group.
std::string capture(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    const std::regex re(pattern);
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

double number(const std::string &text, const std::string &pattern)
{
    const std::string s = capture(text, pattern);
    return s.empty() ? std::nan("") : std::strtod(s.c_str(), nullptr);
}

uint64_t hex_number(const std::string &text, const std::string &pattern)
{
    return std::strtoull(capture(text, pattern).c_str(), nullptr, 16);
}

// The line of the firmware's source `file` (under firmware/) that holds `code`.
int source_line(const std::string &file, const std::string &code)
{
    const std::vector<std::string> lines = split_lines(read_file(SPEEDLAB_FIRMWARE_SOURCE "/" + file));
    for (size_t i = 0; i < lines.size(); ++i) {
        if (contains(lines[i], code)) return static_cast<int>(i + 1);
    }
    throw std::runtime_error(file + " has no line with " + code);
}

TEST(GdbSession, BreaksInTheControlLawReadsRegistersAndStaticsAndFinishes)
{
    const ScratchFolder dir;
    const Session s = debug_run(dir, traced(dir),
                                {"break accion_integral", "continue", "printf \"first error %.17g\\n\", error",
                                 "finish", "continue", "info registers sp pc xpsr msp psp",
                                 "info registers d0 d1 s2 s3 fpscr", "printf \"second error %.17g\\n\", error",
                                 // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command in two pieces
                                 "printf \"state %.17g %.17g\\n\", 'accion_integral(double, double)::buffer_e', "
                                 "'accion_integral(double, double)::buffer_u'",
                                 "delete", "continue"});
    ASSERT_EQ(s.sim_exit, 0) << s.sim_err << s.gdb;
    EXPECT_EQ(s.gdb_exit, 0) << s.gdb;
    const double ki = host::experiment::ki;
    EXPECT_TRUE(
        contains(s.gdb, "Breakpoint 1, accion_integral (ganancia_integral=" + host::format_number(ki) + ", error="))
        << s.gdb;

    // The first call's result, as the control law gives it natively from reset.
    const double first_error = number(s.gdb, "first error (\\S+)");
    const double returned = number(s.gdb, "Value returned is \\$\\d+ = (\\S+)");
    double buffer_e = 0.0, buffer_u = 0.0;
    EXPECT_EQ(returned, calcular_accion_integral(ki, first_error, buffer_e, buffer_u)) << s.gdb;

    // At the second call: the arguments in d0/d1, the statics the first left.
    EXPECT_EQ(number(s.gdb, "\\nd0\\s+(\\S+)"), ki) << s.gdb;
    EXPECT_EQ(number(s.gdb, "\\nd1\\s+(\\S+)"), number(s.gdb, "second error (\\S+)")) << s.gdb;
    EXPECT_EQ(number(s.gdb, "state (\\S+) "), first_error) << s.gdb;
    EXPECT_EQ(number(s.gdb, "state \\S+ (\\S+)"), returned) << s.gdb;
    // s2 and s3 are d1's halves.
    const uint64_t d1 = hex_number(s.gdb, "\\nd1 .*raw 0x([0-9a-f]+)");
    EXPECT_EQ(hex_number(s.gdb, "\\ns2 .*raw 0x([0-9a-f]+)"), d1 & 0xFFFFFFFFu) << s.gdb;
    EXPECT_EQ(hex_number(s.gdb, "\\ns3 .*raw 0x([0-9a-f]+)"), d1 >> 32) << s.gdb;
    // The core's view: Thumb state, the main stack in use, PC at the function.
    EXPECT_TRUE(contains(capture(s.gdb, "\\n(pc .*)"), "<accion_integral(double, double)>")) << s.gdb;
    EXPECT_NE(hex_number(s.gdb, "\\nxpsr\\s+0x([0-9a-f]+)") & 0x01000000u, 0u) << s.gdb;
    EXPECT_EQ(hex_number(s.gdb, "\\nmsp\\s+0x([0-9a-f]+)"), hex_number(s.gdb, "\\nsp\\s+0x([0-9a-f]+)")) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "\nfpscr")) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "exited normally")) << s.gdb;
    expect_same_as_plain(dir, plain());
}

TEST(GdbSession, StepsAndNextsThroughSourceLinesAndLeavesTheTracesAsTheyWere)
{
    const ScratchFolder dir;
    // In the speed read of the 41st control cycle, when the motor turns.
    const Session s = debug_run(dir, traced(dir),
                                {"break obtener_velocidad_QEI_rad_s", "continue", "continue 40", "step", "stepi",
                                 "stepi", "finish", "next", "next", "delete", "continue"});
    ASSERT_EQ(s.sim_exit, 0) << s.sim_err << s.gdb;
    // step: from the window's clearing to the poll that follows it.
    const int clear = source_line("qei.cpp", "LPC_QEI->CLR = QEI_INT_TIM;");
    EXPECT_TRUE(contains(s.gdb, "\n" + std::to_string(clear) + "\t    LPC_QEI->CLR")) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "\n" + std::to_string(clear + 1) + "\t    while ((LPC_QEI->INTSTAT & QEI_INT_TIM)"))
        << s.gdb;
    // finish: back in main with the window's speed, a whole number of edges.
    const double speed = number(s.gdb, "Value returned is \\$\\d+ = (\\S+)");
    const double edges = speed / calcular_velocidad_rad_s(1, ventana_de_velocidad);
    EXPECT_NE(speed, 0.0) << s.gdb;
    EXPECT_NEAR(edges, std::round(edges), 1e-9) << s.gdb;
    // next: on through main's lines.
    const int logged = source_line("main.cpp", "if (static_cast<double>(i) < numero_de_muestras) {");
    EXPECT_TRUE(contains(s.gdb, "\n" + std::to_string(logged) + "\t        if (static_cast<double>(i)")) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "exited normally")) << s.gdb;
    expect_same_as_plain(dir, plain());
}

TEST(GdbSession, WatchpointsOnALogEntryFireWithTheValueTheLogCarries)
{
    const ScratchFolder dir;
    const Session s =
        debug_run(dir, traced(dir),
                  // Past the start-up code that clears .bss.
                  {"break main", "continue", "delete", "watch main::buffer[5]", "continue",
                   "printf \"stored %.9g\\n\", main::buffer[5]", "delete", "rwatch main::buffer[5]", "continue", "bt",
                   "delete", "awatch main::buffer[6]", "continue", "delete", "continue"});
    ASSERT_EQ(s.sim_exit, 0) << s.sim_err << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "Hardware watchpoint 2: main::buffer[5]\n\nOld value = 0\nNew value = ")) << s.gdb;
    // Halted in main, right after the store.
    EXPECT_TRUE(contains(s.gdb, "main () at ")) << s.gdb;
    // The value is the sixth line of the speed log, as the firmware renders it.
    const float stored = std::strtof(capture(s.gdb, "stored (\\S+)").c_str(), nullptr);
    ASSERT_GT(plain().speed.size(), 36u);
    EXPECT_EQ(board_line(stored), plain().speed.substr(5 * 6, 6)) << s.gdb;
    // Read back when the log is sent.
    EXPECT_TRUE(contains(s.gdb, "Hardware read watchpoint 3: main::buffer[5]\n\nValue = ")) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "enviar_registro")) << s.gdb;
    // The next entry, read next: an access watch takes reads too.
    EXPECT_TRUE(contains(s.gdb, "Hardware access (read/write) watchpoint 4: main::buffer[6]\n\nValue = ")) << s.gdb;
    expect_same_as_plain(dir, plain());
}

TEST(GdbSession, ReadingUartRegistersLeavesTheReceivedRequestInTheFifo)
{
    // The host's S comes at 0.1 s and waits in the receive FIFO until the
    // 3 s run is over; a debugger that reads RBR must not take it.
    const ScratchFolder dir;
    std::vector<std::string> args = traced(dir);
    args.insert(args.end(), {"--request-at", "0.1"});
    const Session s = debug_run(dir, args,
                                {"break main", "continue", "delete", "watch main::buffer[400]", "continue", "delete",
                                 "x/1xb 0x4000c000", "x/1xb 0x4000c000", "x/1xw 0x4000c014", "continue"});
    ASSERT_EQ(s.sim_exit, 0) << s.sim_err << s.gdb;
    EXPECT_EQ(capture(s.gdb, "0x4000c000:\\s+(0x[0-9a-f]+)"), "0x53") << s.gdb;
    EXPECT_NE(hex_number(s.gdb, "0x4000c014:\\s+0x([0-9a-f]+)") & 1u, 0u) << "LSR.RDR\n" << s.gdb;
    expect_same_as_plain(dir, plain_run({"--request-at", "0.1"}));
}

// Ctrl-C at gdb's prompt while the core runs; what gdb printed since.
std::string press_ctrl_c(GdbPrompt &gdb, size_t from)
{
    EXPECT_EQ(gdb.wait_for({"Continuing."}, from), 0) << gdb.printed();
    gdb.signal(SIGINT);
    EXPECT_EQ(gdb.wait_for({"Program received signal SIGINT"}, from), 0) << gdb.printed();
    return gdb.printed().substr(from);
}

TEST(GdbSession, CtrlCHaltsTheRunningCoreAndKillEndsTheRun)
{
    const ScratchFolder dir;
    // With the serial line on a pseudo-terminal nobody opens, the board
    // waits for its S after the 3 s run: the core runs until told to halt,
    // whenever Ctrl-C comes.
    DebuggedSim sim(dir, {"--pty"});
    GdbPrompt gdb(dir, sim.port);
    const size_t from = gdb.printed().size();
    gdb.send("continue");
    press_ctrl_c(gdb, from);
    const double t = number(gdb.run("monitor time"), "virtual time (\\S+) s");
    EXPECT_GT(t, 0.0) << gdb.printed();
    EXPECT_TRUE(contains(gdb.run("bt"), "#0 ")) << gdb.printed();
    EXPECT_TRUE(contains(gdb.run("kill"), "[Inferior 1 (Remote target) killed]")) << gdb.printed();
    EXPECT_EQ(sim.process().wait(20s), 1);
    EXPECT_TRUE(contains(sim.process().err(), "final state: killed by the debugger")) << sim.process().err();
}

struct InterruptCase {
    const char *what;
    std::vector<std::string> go_to;    // commands before the interrupts
    std::vector<std::string> at_halt;  // one at each halt, in turn
    int interrupts;
    std::string last;  // "continue" or "detach"
};

TEST(GdbSession, CtrlCAnywhereThenGoingOnLeavesTheRunAsItIsWithoutADebugger)
{
    const InterruptCase cases[] = {
        {"through the start-up and the control loop, looking around at each halt",
         {},
         {"", "info registers pc sp xpsr", "x/4xw $sp", "bt 2", "stepi", "p $pc", "stepi 3"},
         60,
         "continue"},
        {"while the motor stops, the board waits for its S and sends the first log",
         {"advance parar_motor"},
         {"", "stepi", "info registers"},
         60,
         "continue"},
        {"in the second log's sending, with next and finish",
         {"advance enviar_registro", "advance enviar_registro"},
         {"next", "", "finish", ""},
         20,
         "continue"},
        {"then detached", {"advance accion_integral"}, {"", "stepi"}, 20, "detach"},
    };
    for (const InterruptCase &c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir;
        DebuggedSim sim(dir, traced(dir));
        {
            GdbPrompt gdb(dir, sim.port);
            for (const std::string &command : c.go_to) gdb.run(command);
            // Each interrupt comes at once: whatever the core does then, it
            // halts on an instruction boundary it goes on from exactly.
            const int halts = interrupt_repeatedly(gdb, c.at_halt, c.interrupts);
            EXPECT_GT(halts, 0) << gdb.printed();
            // With next and finish the program may come to its end sooner.
            if (halts == c.interrupts) gdb.run(c.last);
            EXPECT_TRUE(contains(gdb.printed(), c.last == "detach" ? "[Inferior 1 (Remote target) detached]"
                                                                   : "[Inferior 1 (Remote target) exited normally]"))
                << gdb.printed();
        }
        EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
        expect_same_as_plain(dir, plain());
    }
}

TEST(GdbSession, AGdbThatDiesWhileTheCoreRunsLeavesItForTheNextToDetach)
{
    const ScratchFolder dir;
    DebuggedSim sim(dir, traced(dir));
    {
        GdbPrompt first(dir, sim.port, "first");
        EXPECT_EQ(interrupt_repeatedly(first, {""}, 10), 10);
        // Holds the core seconds into the run, should the simulator see
        // gdb gone only then.
        first.run("break parar_motor");
        const size_t from = first.printed().size();
        first.send("continue &");
        ASSERT_EQ(first.wait_for({"Continuing."}, from), 0) << first.printed();
        first.kill();
    }
    ASSERT_TRUE(sim.process().wait_for_lines("gdb: the client has gone; the core waits halted at ", 1, 20s, true))
        << sim.process().err();
    const GdbRun next = run_gdb(dir, sim.port, {"detach"});
    EXPECT_TRUE(contains(next.printed, "[Inferior 1 (Remote target) detached]")) << next.printed;
    EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
    expect_same_as_plain(dir, plain());
}

TEST(GdbSession, ASecondGdbIsToldNoAtOnceAndHasTheBoardOnceTheFirstDisconnects)
{
    const ScratchFolder dir;
    DebuggedSim sim(dir, traced(dir));
    GdbPrompt first(dir, sim.port, "first");
    EXPECT_EQ(interrupt_repeatedly(first, {""}, 5), 5);
    const auto session = [&](const std::vector<std::string> &commands) {
        const GdbRun gdb = run_gdb(dir, sim.port, commands);
        EXPECT_TRUE(gdb.exit.has_value());
        return gdb.printed;
    };
    const std::string refused = session({"info registers pc"});
    EXPECT_TRUE(contains(refused, "Remote failure reply: E.speedlab-sim serves one debugger at a time and another is "
                                  "connected"))
        << refused;
    EXPECT_TRUE(contains(sim.process().err(), "gdb: refused a client from 127.0.0.1:")) << sim.process().err();
    // The first lets go without ending the run; the core waits for the next.
    first.run("disconnect");
    ASSERT_TRUE(sim.process().wait_for_lines("gdb: the client has gone; the core waits halted at ", 1, 20s, true))
        << sim.process().err();
    const std::string next = session({"continue"});
    EXPECT_TRUE(contains(next, "[Inferior 1 (Remote target) exited normally]")) << next;
    EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
    expect_same_as_plain(dir, plain());
}

TEST(GdbSession, TheWallTimeOfAKilledRunIsTheTimeTheCoreRan)
{
    struct Case {
        const char *what;
        std::vector<std::string> commands;
    };
    // Halted, the board spends no time: a run killed at reset ran for none,
    // one halted a second at main before the kill ran for milliseconds. A
    // wall time counting the halt would be a second or more; the bound is
    // the halt itself, not a speed.
    const double halt_s = 1.0;
    const Case cases[] = {{"killed at reset", {"kill"}},
                          {"killed after a halt", {"break main", "continue", "shell sleep 1", "kill"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir;
        const Session s = debug_run(dir, {}, c.commands);
        EXPECT_EQ(s.sim_exit, 1) << s.sim_out << s.gdb;
        EXPECT_TRUE(contains(s.sim_out, "final state: killed by the debugger")) << s.sim_out;
        const double wall = number(s.sim_out, "wall time: (\\S+) s");
        EXPECT_GE(wall, 0.0) << s.sim_out;
        EXPECT_LT(wall, halt_s) << s.sim_out;
    }
}

TEST(GdbSession, DetachLetsTheRunGoOnToItsEnd)
{
    const ScratchFolder dir;
    const Session s = debug_run(dir, traced(dir), {"break accion_derivada", "continue", "detach"});
    EXPECT_EQ(s.gdb_exit, 0) << s.gdb;
    ASSERT_EQ(s.sim_exit, 0) << s.sim_err << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "Breakpoint 1, accion_derivada")) << s.gdb;
    EXPECT_TRUE(contains(s.sim_out, "final state: idle")) << s.sim_out;
    expect_same_as_plain(dir, plain());
}

TEST(GdbSession, MonitorCommandsTellTheTimeAndResetStartsTheRunOverOnAFreshBoard)
{
    const ScratchFolder dir;
    const Session s = debug_run(dir, traced(dir),
                                {"break accion_integral", "continue", "continue", "monitor time", "monitor reset",
                                 "maintenance flush register-cache", "info registers pc", "monitor time",
                                 "monitor frobnicate", "delete", "continue"});
    ASSERT_EQ(s.sim_exit, 0) << s.sim_err << s.gdb;
    // Two control periods in: some time has passed; after the reset none has.
    const double before = number(s.gdb, "virtual time (\\S+) s, cycle [1-9]");
    EXPECT_GT(before, 0.0005) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "virtual time 0.000000000 s, cycle 0, 0 instructions")) << s.gdb;
    EXPECT_TRUE(contains(capture(s.gdb, "\\n(pc .*)"), "<Reset_Handler()>")) << s.gdb;
    EXPECT_TRUE(contains(s.gdb, "unknown monitor command 'frobnicate'")) << s.gdb;
    // The run after the reset is a whole run, as if the first had not been.
    expect_same_as_plain(dir, plain());
}

struct FaultCase {
    const char *what;
    const char *sabotage;  // a gdb command at main
    const char *signal;    // as gdb names it
    const char *report;    // the simulator's own
};

TEST(GdbSession, AFaultStopsTheCoreWithAFittingSignalAndGoingOnEndsTheRun)
{
    const FaultCase cases[] = {
        {"a store where nothing is", "set $sp = 0x20000000", "SIGSEGV, Segmentation fault",
         "final state: fault: write of 4 bytes at 0x1fffffd8"},
        {"code fetched where no memory is", "set $pc = 0x20000400", "SIGSEGV, Segmentation fault",
         "final state: fault: instruction fetch from 0x20000400, outside flash and SRAM"},
        {"erased flash executed", "set $pc = 0x7f000", "SIGILL, Illegal instruction",
         "final state: fault: undefined instruction (UsageFault) at 0x0007f000"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir;
        const Session s =
            debug_run(dir, {"--out", (dir / "run").string()},
                      {"break main", "continue", c.sabotage, "continue", "info registers pc", "continue"});
        EXPECT_EQ(s.sim_exit, 1) << s.sim_out << s.sim_err;
        EXPECT_TRUE(contains(s.sim_out, c.report)) << s.sim_out;
        EXPECT_TRUE(contains(s.gdb, std::string("Program received signal ") + c.signal)) << s.gdb;
        // Still there to be looked at, then over.
        EXPECT_TRUE(contains(s.gdb, "\npc ")) << s.gdb;
        EXPECT_TRUE(contains(s.gdb, std::string("Program terminated with signal ") + c.signal)) << s.gdb;
    }
}

// A serial client on the simulator's pseudo-terminal, raw, as picocom sets
// it. A program started later does not hold the device open: the board
// lingers until this client lets it go.
class PtyClient {
public:
    explicit PtyClient(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~PtyClient() { ::close(fd_); }
    void send(const std::string &s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads until `lines` line feeds have come or nothing came for a while.
    std::string read_lines(size_t lines)
    {
        std::string got;
        size_t feeds = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (feeds < lines && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) feeds += buf[i] == '\n';
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_;
};

TEST(GdbSession, HaltsWhileTheBoardWaitsOnThePseudoTerminalAndServesItAfterwards)
{
    const ScratchFolder dir;
    DebuggedSim sim(dir, {"--pty"});
    const std::optional<std::string> path = sim.process().wait_for_line("/dev/", 5s);
    ASSERT_TRUE(path) << sim.process().out();
    auto serial = std::make_unique<PtyClient>("/dev/" + *path);
    GdbPrompt gdb(dir, sim.port);
    gdb.run("break esperar_peticion");
    EXPECT_TRUE(contains(gdb.run("continue"), "esperar_peticion () at")) << gdb.printed();
    gdb.run("delete");
    // Past the 3 s run and into the wait for an S, which is all the board
    // does until the pseudo-terminal's client writes: Ctrl-C halts it
    // there, whenever it comes.
    const size_t from = gdb.printed().size();
    gdb.send("continue");
    press_ctrl_c(gdb, from);
    EXPECT_TRUE(contains(gdb.run("bt"), "esperar_peticion")) << gdb.printed();
    const size_t going_on = gdb.printed().size();
    gdb.send("continue");
    serial->send("S");
    const std::string speed = serial->read_lines(600);
    serial->send("S");
    const std::string reference = serial->read_lines(600);
    EXPECT_EQ(gdb.wait_for({"exited normally"}, going_on), 0) << gdb.printed();
    // An idle board keeps its port until its serial client lets it go.
    serial.reset();
    EXPECT_EQ(sim.process().wait(20s), 0) << sim.process().err();
    EXPECT_EQ(speed, plain().speed);
    EXPECT_EQ(reference, plain().reference);
}

}  // namespace
}  // namespace speedlab

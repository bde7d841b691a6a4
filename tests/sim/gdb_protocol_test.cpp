// The GDB server against clients that misbehave: bad checksums, malformed
// and unknown packets, requests it must refuse, and clients that go away in
// the middle of a packet or of a run. Each gets the protocol's answer; the
// simulator neither ends nor hangs, and a later client finds it as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/elf_image.h"
#include "debug_support.h"
#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::read_file;
using host::testing::ScratchFolder;
using testing_support::DebuggedSim;
using testing_support::expect_same_as_plain;
using testing_support::plain;
using testing_support::plain_run;
using testing_support::traced;
using namespace std::chrono_literals;

// The simulator's line, on its standard error, when a client has gone and
// the core waits for the next.
const std::string kClientGone = "gdb: the client has gone; the core waits halted at ";
const std::string kRefused = "gdb: refused a client from 127.0.0.1:";
const std::string kRefusal = "E.speedlab-sim serves one debugger at a time and another is connected";

// A halfword of the image's flash.
uint32_t halfword_at(const ElfImage &image, uint32_t address)
{
    const std::optional<uint32_t> word = image.read_word(address & ~3u);
    return word ? (*word >> (8 * (address & 2u))) & 0xffffu : 0u;
}

// A first halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit Thumb instruction.
uint32_t instruction_size(uint32_t first_halfword) { return (first_halfword >> 11) >= 0x1du ? 4u : 2u; }

// The hardware divides (UDIV, SDIV) in the image's functions, whose time
// depends on their operands: a hook of the board's on each counts it.
std::vector<uint32_t> divides(const ElfImage &image)
{
    std::vector<uint32_t> found;
    for (const Symbol &f : image.symbols()) {
        if (!f.is_function) continue;
        for (uint32_t a = f.address; a + 4 <= f.address + f.size; a += instruction_size(halfword_at(image, a))) {
            const uint32_t first = halfword_at(image, a), second = halfword_at(image, a + 2);
            if (((first & 0xfff0u) == 0xfbb0u || (first & 0xfff0u) == 0xfb90u) && (second & 0xf0f0u) == 0xf0f0u) {
                found.push_back(a);
            }
        }
    }
    return found;
}

// The instruction before `address` in its function, decoded from the
// function's start.
uint32_t instruction_before(const ElfImage &image, uint32_t address)
{
    const Symbol *f = image.symbol_containing(address);
    if (f == nullptr) throw std::runtime_error("no function holds the address");
    uint32_t previous = f->address;
    for (uint32_t a = f->address; a < address; a += instruction_size(halfword_at(image, a))) previous = a;
    return previous;
}

std::string hex_address(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", address);
    return text;
}

// A function of the image, as a packet's hexadecimal address.
std::string address_of(const std::string &function)
{
    return hex_address(ElfImage::load(SPEEDLAB_IMAGE).symbol(function).address);
}

std::string packet(const std::string &payload)
{
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFFu);
    return "$" + payload + tail;
}

class RawClient {
public:
    explicit RawClient(const std::string &port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    }
    ~RawClient() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // What comes until `expected_bytes` have come or the line is quiet.
    std::string receive(size_t expected_bytes, std::chrono::milliseconds limit = 5s)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < expected_bytes && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // What comes until the server closes the connection.
    std::string receive_to_the_end(std::chrono::milliseconds limit = 20s)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
        return got + "(still open)";
    }
    // Sends a packet and returns the acknowledgement and the reply packet
    // (which may come when the core halts, seconds later).
    std::string ask(const std::string &bytes)
    {
        send(bytes);
        std::string got = receive(1, 20s);
        // A reply packet, if any, ends with '#' and two digits.
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            const size_t hash = got.find('#');
            if (got == "-" || (hash != std::string::npos && got.size() >= hash + 3)) break;
            got += receive(got.size() + 1, 100ms);
        }
        return got;
    }

private:
    int fd_;
};

// The core's PC, read as GDB reads it.
uint32_t pc_of(RawClient &client)
{
    const std::string reply = client.ask(packet("p0f"));
    // "+$" and eight hex digits, least significant byte first.
    if (reply.size() < 10) return ~0u;
    uint32_t pc = 0;
    for (size_t byte = 4; byte-- > 0;) {
        pc = pc << 8 | static_cast<uint32_t>(std::stoul(reply.substr(2 + 2 * byte, 2), nullptr, 16));
    }
    return pc;
}

struct Exchange {
    const char *what;
    std::string sent;
    std::string answer;  // acknowledgement and reply, exactly
};

TEST(GdbProtocol, AnswersWhatItCannotDoAndOutlivesClientsThatGo)
{
    const ScratchFolder dir;
    DebuggedSim sim(dir, {"--out", (dir / "run").string()});
    {
        RawClient client(sim.port);
        const Exchange cases[] = {
            {"a bad checksum is refused", "$g#00", "-"},
            {"a checksum that is no number", "$g#zz", "-"},
            {"the stop reason, halted at reset", packet("?"), "+" + packet("T05")},
            {"noise between packets is ignored", "hello" + packet("?"), "+" + packet("T05")},
            {"a read with no length", packet("m0"), "+" + packet("E01")},
            {"a read with a bad address", packet("mxyz,4"), "+" + packet("E01")},
            {"a read of unmapped memory", packet("m80000000,4"), "+" + packet("E01")},
            {"a read past the end of SRAM", packet("m1000fffe,4"), "+" + packet("E01")},
            {"a read too long for a packet", packet("m0,100000"), "+" + packet("E01")},
            {"a write to flash", packet("M0,4:00000000"), "+" + packet("E01")},
            {"a write with odd hex digits", packet("M10000000,2:123"), "+" + packet("E01")},
            {"a write shorter than it says", packet("M10000000,4:00"), "+" + packet("E01")},
            {"a register that is not there", packet("p99"), "+" + packet("E01")},
            {"a register write that is no number", packet("Pzz=00"), "+" + packet("E01")},
            {"all registers with too few bytes", packet("G00"), "+" + packet("E01")},
            {"a breakpoint outside flash", packet("Z0,10000000,2"), "+" + packet("E01")},
            {"a watchpoint outside SRAM", packet("Z2,0,4"), "+" + packet("E01")},
            {"a breakpoint kind it does not have", packet("Z9,0,4"), "+" + packet("")},
            {"a malformed breakpoint", packet("Z0,,"), "+" + packet("E01")},
            {"an unknown query", packet("qNoSuchThing"), "+" + packet("")},
            {"an unknown packet", packet("~"), "+" + packet("")},
            {"an empty packet", packet(""), "+" + packet("")},
            {"a monitor command that is no hex", packet("qRcmd,zz"), "+" + packet("E01")},
            {"a resume address that is no number", packet("cxyz"), "+" + packet("E01")},
            {"a target description it does not have", packet("qXfer:features:read:other.xml:0,100"),
             "+" + packet("E00")},
            {"an interrupt while halted is no packet", "\x03" + packet("?"), "+" + packet("T05")},
            {"a packet longer than it takes", "$" + std::string(20000, 'a'), "-"},
        };
        for (const Exchange &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(client.ask(c.sent), c.answer);
        }
        // Gone in the middle of a packet.
        client.send("$m0,4");
    }
    // The next client comes once the simulator has seen this one go; before
    // that it would be a second client, and told no.
    ASSERT_TRUE(sim.process().wait_for_lines(kClientGone, 1, 20s, true)) << sim.process().err();
    {
        // The next client finds the core where it was, and reads what the
        // board holds: the vector table's first word, the initial SP.
        RawClient client(sim.port);
        EXPECT_EQ(client.ask(packet("?")), "+" + packet("T05"));
        EXPECT_EQ(client.ask(packet("p0d")), "+" + packet("00040010"));
        EXPECT_EQ(client.ask(packet("m0,4")), "+" + packet("00040010"));
        // Gone while the core runs: it halts and waits for the next one. A
        // breakpoint seconds into the run holds the core there should the
        // server see the client go only then.
        EXPECT_EQ(client.ask(packet("Z1," + address_of("parar_motor") + ",2")), "+" + packet("OK"));
        client.send(packet("c"));
        EXPECT_EQ(client.receive(1), "+");
    }
    ASSERT_TRUE(sim.process().wait_for_lines(kClientGone, 2, 20s, true)) << sim.process().err();
    RawClient last(sim.port);
    const std::string halted = last.ask(packet("?"));
    EXPECT_TRUE(halted == "+" + packet("T02") || halted == "+" + packet("T05")) << halted;
    // Its breakpoint went with it: the run goes on to its end.
    EXPECT_EQ(last.ask(packet("c")), "+" + packet("W00"));
    EXPECT_EQ(sim.process().wait(20s), 0) << sim.process().err();
    EXPECT_EQ(read_file(dir / "run" / "speed.txt").size(), 600u * 6u);
}

TEST(GdbProtocol, AnInterruptAfterAFloodWhileRunningStillHalts)
{
    const ScratchFolder dir;
    // Paced to the wall clock: still running while the client floods it.
    DebuggedSim sim(dir, {"--realtime", "--out", (dir / "run").string()});
    RawClient client(sim.port);
    client.send(packet("c"));
    EXPECT_EQ(client.receive(1), "+");
    client.send(std::string(300000, 'x'));
    EXPECT_EQ(client.ask("\x03"), packet("T02"));
    EXPECT_EQ(client.ask(packet("?")), "+" + packet("T02"));
    client.send(packet("k"));
    EXPECT_EQ(sim.process().wait(20s), 1);
}

TEST(GdbProtocol, AnInterruptHaltsARealtimeBoardWaitingForItsSerialClientAtOnce)
{
    // Paced to the wall clock and served on a pseudo-terminal nobody opens,
    // the board waits for its S after the 3 s run, for ever: a wait it
    // fast-forwards an encoder window at a time.
    const ScratchFolder dir;
    DebuggedSim sim(dir, {"--pty", "--realtime"});
    RawClient client(sim.port);
    const std::string wait = address_of("recibir_dato_uart0");
    ASSERT_EQ(client.ask(packet("Z1," + wait + ",2")), "+" + packet("OK"));
    ASSERT_EQ(client.ask(packet("c")), "+" + packet("T05"));
    ASSERT_EQ(client.ask(packet("z1," + wait + ",2")), "+" + packet("OK"));
    client.send(packet("c"));
    ASSERT_EQ(client.receive(1), "+");
    EXPECT_EQ(client.ask("\x03"), packet("T02"));
    const ElfImage image = ElfImage::load(SPEEDLAB_IMAGE);
    const Symbol *halted_in = image.symbol_containing(pc_of(client));
    ASSERT_NE(halted_in, nullptr);
    // In the loop that waits (or in main, which calls it), not past it.
    EXPECT_TRUE(halted_in->demangled == "recibir_dato_uart0" || halted_in->demangled == "main") << halted_in->demangled;
    client.send(packet("k"));
    EXPECT_EQ(sim.process().wait(30s), 1);
}

TEST(GdbProtocol, ListensOnTheLoopbackAddressUnlessToldOtherwise)
{
    const ScratchFolder dir;
    DebuggedSim sim(dir, {});
    // The port is on 127.0.0.1 (the line says so); a HOST:PORT that names
    // no address of this machine is refused in one line.
    const host::testing::ProgramResult r =
        host::testing::run_program({SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--gdb", "192.0.2.1:0"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot listen on 192.0.2.1:0"), std::string::npos) << r.err;
    RawClient client(sim.port);
    client.send(packet("k"));
    EXPECT_EQ(sim.process().wait(20s), 1);
}

// ---------------------------------------------------------------- interrupts anywhere

// What a client does at each halt; false once the run has ended meanwhile
// (or the client has let it go).
using AtHalt = std::function<bool(RawClient &, int halt)>;

// Continues and interrupts at once, again and again, until the run ends:
// each interrupt halts the core a few thousand blocks on, wherever it is
// then (start-up code, the control law, library routines, polling loops
// that are fast-forwarded, the log's sending), and each halt is an
// instruction boundary the run must go on from exactly. The halts made.
int interrupt_to_the_end(RawClient &client, const AtHalt &at_halt)
{
    for (int halt = 0;; ++halt) {
        const std::string reply = client.ask(packet("c") + "\x03");
        if (reply != "+" + packet("T02")) {
            EXPECT_EQ(reply, "+" + packet("W00")) << "after " << halt << " halts";
            return halt;
        }
        if (!at_halt(client, halt)) return halt + 1;
    }
}

// A step, or the end of the run: false for the end.
bool step(RawClient &client, const std::string &how)
{
    const std::string reply = client.ask(packet(how));
    if (reply == "+" + packet("W00")) return false;
    EXPECT_EQ(reply, "+" + packet("T05")) << how;
    return true;
}

struct InterruptCase {
    const char *what;
    std::vector<std::string> args;  // for the simulator, beside the traces
    AtHalt at_halt;
};

TEST(GdbProtocol, InterruptsAnywhereLeaveTheRunAsItIsWithoutADebugger)
{
    // After the 3 s run the firmware waits for the host's S, asked for at
    // 5 s: a wait the board fast-forwards, which the interrupts halt too.
    const ElfImage image = ElfImage::load(SPEEDLAB_IMAGE);
    const Symbol &receive = image.symbol("recibir_dato_uart0");
    int halts_in_the_wait = 0;
    const InterruptCase cases[] = {
        {"continued at once", {}, [](RawClient &, int) { return true; }},
        {"registers, memory and peripheral registers read at each halt",
         {},
         [](RawClient &c, int) {
             const std::string registers = c.ask(packet("g"));
             EXPECT_GT(registers.size(), 100u) << registers;
             EXPECT_EQ(c.ask(packet("m10000000,100")).size(), 1u + 1u + 512u + 3u);
             // UART0 and QEI, read without side effects.
             EXPECT_EQ(c.ask(packet("m4000c000,20")).size(), 1u + 1u + 64u + 3u);
             EXPECT_EQ(c.ask(packet("m400bc000,40")).size(), 1u + 1u + 128u + 3u);
             EXPECT_EQ(c.ask(packet("?")), "+" + packet("T02"));
             return true;
         }},
        {"stepped now and then",
         {},
         [](RawClient &c, int halt) {
             if (halt % 8 != 0) return true;
             return step(c, "s") && step(c, "s") && step(c, "vCont;s:1") && step(c, "s");
         }},
        {"detached at a halt",
         {},
         [](RawClient &c, int halt) {
             if (halt < 40) return true;
             EXPECT_EQ(c.ask(packet("D")), "+" + packet("OK"));
             c.close();
             return false;
         }},
        {"halted in a wait that is fast-forwarded",
         {"--request-at", "5"},
         [&](RawClient &c, int) {
             const uint32_t pc = pc_of(c);
             halts_in_the_wait += pc >= receive.address && pc < receive.address + receive.size;
             return true;
         }},
    };
    for (const InterruptCase &c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir;
        std::vector<std::string> args = traced(dir);
        args.insert(args.end(), c.args.begin(), c.args.end());
        DebuggedSim sim(dir, args);
        RawClient client(sim.port);
        const int halts = interrupt_to_the_end(client, c.at_halt);
        // The interrupt comes with each continue: the core halts all
        // through the run, not once at its end.
        EXPECT_GT(halts, 40);
        EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
        expect_same_as_plain(dir, c.args.empty() ? plain() : plain_run(c.args));
    }
    EXPECT_GT(halts_in_the_wait, 1);
}

TEST(GdbProtocol, AClientThatGoesWhileTheCoreRunsLeavesItForTheNextToDetach)
{
    const ScratchFolder dir;
    DebuggedSim sim(dir, traced(dir));
    {
        RawClient first(sim.port);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(first.ask(packet("c") + "\x03"), "+" + packet("T02"));
        // Holds the core seconds into the run, should the server see the
        // client go only then.
        ASSERT_EQ(first.ask(packet("Z1," + address_of("parar_motor") + ",2")), "+" + packet("OK"));
        first.send(packet("c"));
        ASSERT_EQ(first.receive(1), "+");
    }
    ASSERT_TRUE(sim.process().wait_for_lines(kClientGone, 1, 20s, true)) << sim.process().err();
    RawClient next(sim.port);
    const std::string halted = next.ask(packet("?"));
    EXPECT_TRUE(halted == "+" + packet("T02") || halted == "+" + packet("T05")) << halted;
    EXPECT_EQ(next.ask(packet("D")), "+" + packet("OK"));
    EXPECT_EQ(next.receive_to_the_end(), "");
    EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
    expect_same_as_plain(dir, plain());
}

TEST(GdbProtocol, AHaltBeforeADivideCountsItsTimeOnceWhenItRuns)
{
    // The core halts before divides, at breakpoints on them or at the end
    // of steps onto them, and goes on over them: each divide's time is
    // counted once, when it runs.
    const ElfImage image = ElfImage::load(SPEEDLAB_IMAGE);
    const std::vector<uint32_t> all = divides(image);
    const auto set_breakpoints = [](RawClient &c, const std::vector<uint32_t> &at, bool on) {
        for (const uint32_t a : at) {
            ASSERT_EQ(c.ask(packet(std::string(on ? "Z1," : "z1,") + hex_address(a) + ",2")), "+" + packet("OK"));
        }
    };
    const ScratchFolder dir;
    DebuggedSim sim(dir, traced(dir));
    RawClient client(sim.port);
    set_breakpoints(client, all, true);
    int stepped_onto = 0;
    for (int hit = 0; hit < 100; ++hit) {
        SCOPED_TRACE(hit);
        ASSERT_EQ(client.ask(packet("c")), "+" + packet("T05"));
        const uint32_t divide = pc_of(client);
        ASSERT_EQ(client.ask(packet("s")), "+" + packet("T05"));
        if (hit % 4 != 0) continue;
        // The next time, onto it by a step from the instruction before it.
        const uint32_t before = instruction_before(image, divide);
        set_breakpoints(client, all, false);
        set_breakpoints(client, {before}, true);
        ASSERT_EQ(client.ask(packet("c")), "+" + packet("T05"));
        set_breakpoints(client, {before}, false);
        ASSERT_EQ(client.ask(packet("s")), "+" + packet("T05"));
        if (pc_of(client) == divide) {
            ++stepped_onto;
            ASSERT_EQ(client.ask(packet("s")), "+" + packet("T05"));
        }
        set_breakpoints(client, all, true);
    }
    EXPECT_GT(stepped_onto, 0);
    set_breakpoints(client, all, false);
    EXPECT_EQ(client.ask(packet("c")), "+" + packet("W00"));
    EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
    expect_same_as_plain(dir, plain());
}

TEST(GdbProtocol, StepsThroughALibraryRoutineKeepTheConditionsOfItsItBlocks)
{
    // The double-precision add makes its instructions conditional with IT
    // instructions in many places; stepped through, call after call, each
    // conditional instruction runs or not as its condition says.
    const ScratchFolder dir;
    DebuggedSim sim(dir, traced(dir));
    RawClient client(sim.port);
    const std::string add = address_of("__aeabi_dadd");
    ASSERT_EQ(client.ask(packet("Z1," + add + ",2")), "+" + packet("OK"));
    for (int call = 0; call < 10; ++call) {
        SCOPED_TRACE(call);
        ASSERT_EQ(client.ask(packet("c")), "+" + packet("T05"));
        for (int n = 0; n < 100; ++n) ASSERT_EQ(client.ask(packet("s")), "+" + packet("T05"));
    }
    ASSERT_EQ(client.ask(packet("z1," + add + ",2")), "+" + packet("OK"));
    EXPECT_EQ(client.ask(packet("c")), "+" + packet("W00"));
    EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
    expect_same_as_plain(dir, plain());
}

struct DetachCase {
    const char *what;
    std::string sent;  // then the client closes at once
};

TEST(GdbProtocol, DetachThenCloseEndsTheSessionAndTheRunGoesOn)
{
    const DetachCase cases[] = {
        {"at reset", packet("D")},
        {"after a question", packet("?") + packet("D")},
        {"while the core runs", packet("c") + packet("D")},
        {"with the process id", packet("D;1")},
    };
    for (const DetachCase &c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir;
        DebuggedSim sim(dir, traced(dir));
        {
            RawClient client(sim.port);
            client.send(c.sent);
        }
        EXPECT_EQ(sim.process().wait(30s), 0) << sim.process().err();
        EXPECT_TRUE(sim.process().out().find("final state: idle") != std::string::npos) << sim.process().out();
        expect_same_as_plain(dir, plain());
    }
}

TEST(GdbProtocol, ASecondClientIsToldNoAtOnceWhetherTheCoreIsHaltedOrRuns)
{
    const ScratchFolder dir;
    // Served on a pseudo-terminal nobody opens, the board waits for its S
    // after the 3 s run: the core runs until it is told to halt.
    DebuggedSim sim(dir, {"--pty"});
    RawClient first(sim.port);
    EXPECT_EQ(first.ask(packet("?")), "+" + packet("T05"));
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "halted");
        if (running) {
            first.send(packet("c"));
            ASSERT_EQ(first.receive(1), "+");
        }
        RawClient second(sim.port);
        EXPECT_EQ(second.ask(packet("qSupported:swbreak+")), "+" + packet(kRefusal));
        EXPECT_EQ(second.receive_to_the_end(), "");
        EXPECT_TRUE(sim.process().wait_for_lines(kRefused, running ? 2 : 1, 20s, true)) << sim.process().err();
        if (running) {
            EXPECT_EQ(first.ask("\x03"), packet("T02"));
        }
    }
    // The first client is served as before.
    EXPECT_EQ(first.ask(packet("?")), "+" + packet("T02"));
    first.send(packet("k"));
    EXPECT_EQ(sim.process().wait(30s), 1);
    EXPECT_TRUE(sim.process().err().find("final state: killed by the debugger") != std::string::npos)
        << sim.process().err();
}

}  // namespace
}  // namespace speedlab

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

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "debug_support.h"
#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::read_file;
using host::testing::ScratchFolder;
using testing_support::DebuggedSim;
using namespace std::chrono_literals;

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
    explicit RawClient(const std::string &port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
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
    // Sends a packet and returns the acknowledgement and the reply packet.
    std::string ask(const std::string &bytes)
    {
        send(bytes);
        std::string got = receive(1);
        // A reply packet, if any, ends with '#' and two digits.
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            const size_t hash = got.find('#');
            if (got == "-" || (hash != std::string::npos && got.size() >= hash + 3)) break;
            got += receive(got.size() + 1, 100ms);
        }
        return got;
    }

private:
    int fd_;
};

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
    {
        // The next client finds the core where it was, and reads what the
        // board holds: the vector table's first word, the initial SP.
        RawClient client(sim.port);
        EXPECT_EQ(client.ask(packet("?")), "+" + packet("T05"));
        EXPECT_EQ(client.ask(packet("p0d")), "+" + packet("00040010"));
        EXPECT_EQ(client.ask(packet("m0,4")), "+" + packet("00040010"));
        // Gone while the core runs: it halts and waits for the next one.
        client.send(packet("c"));
        EXPECT_EQ(client.receive(1), "+");
    }
    RawClient last(sim.port);
    EXPECT_EQ(last.ask(packet("?")), "+" + packet("T02"));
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

}  // namespace
}  // namespace speedlab

// GDB's remote serial protocol on a TCP socket: the listening socket, and one
// client's connection with its packet framing ($data#checksum, the +/-
// acknowledgements, the interrupt byte 0x03).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/owned_fd.h"

namespace speedlab::debug {

// The value of one hexadecimal digit, either case; -1 for any other character.
int hex_digit(char c);
// A packet's checksum: the sum of its payload's bytes, modulo 256.
unsigned packet_checksum(std::string_view payload);

class RspConnection;

class RspListener {
public:
    // Listens on `host` (a numeric IPv4 address or a name that resolves to
    // one) at `port`, 0 for any free port. Throws std::runtime_error.
    RspListener(const std::string &host, unsigned port);
    const std::string &host() const { return host_; }
    unsigned port() const { return port_; }
    // Waits for a client and returns its socket, for an RspConnection to own;
    // -1 if `give_up` says so first (asked a few times a second).
    int accept(const std::function<bool()> &give_up);

private:
    OwnedFd fd_;
    std::string host_;
    unsigned port_ = 0;
};

class RspConnection {
public:
    enum class Event { packet, interrupt, closed };
    // Packets longer than this are refused (advertised to the client).
    static constexpr size_t kMaxPacket = 16384;

    explicit RspConnection(int fd) : fd_(fd) {}

    // Waits for the next packet (its payload, checksum verified and
    // acknowledged) or the interrupt byte; `give_up` is asked a few times a
    // second and ends the wait as `closed`.
    Event next(std::string &payload, const std::function<bool()> &give_up);
    // Without waiting: true if an interrupt byte has come (bytes of packets
    // are kept for next()). Sets closed() when the client has gone.
    bool interrupt_pending();
    void send(const std::string &payload);
    // Binary data in a reply: '#', '$', '}' and '*' escaped.
    static std::string escape_binary(const std::string &data);
    void set_acknowledging(bool on) { acknowledging_ = on; }
    bool closed() const { return closed_; }

private:
    // Parses what has been received; true when an event is ready.
    bool parse(Event &event, std::string &payload);
    bool receive(int timeout_ms);
    void write_all(const std::string &bytes);

    OwnedFd fd_;
    std::string in_;
    std::string last_sent_;
    bool acknowledging_ = true;
    bool closed_ = false;
};

}  // namespace speedlab::debug

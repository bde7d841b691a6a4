// GDB's remote serial protocol on a TCP socket: the listening socket, and one
// client's connection with its packet framing ($data#checksum, the +/-
// acknowledgements, the interrupt byte 0x03).
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.h"

namespace speedlab::debug {

// The value of one hexadecimal digit, either case; -1 for any other character.
int hex_digit(char c);
// A packet's checksum: the sum of its payload's bytes, modulo 256.
unsigned packet_checksum(std::string_view payload);

class RspListener;

class RspConnection {
public:
    enum class Event { packet, interrupt, closed };
    // Packets longer than this are refused (advertised to the client).
    static constexpr size_t kMaxPacket = 16384;

    explicit RspConnection(int fd) : fd_(fd) {}

    // Waits for the next packet (its payload, checksum verified and
    // acknowledged) or the interrupt byte; `give_up` is asked a few times a
    // second and ends the wait as `closed`. What a client sent before it
    // went is still given, then `closed`. Meanwhile `door`, if given, turns
    // away newcomers and sees off the clients that are leaving.
    Event next(std::string &payload, const std::function<bool()> &give_up, RspListener *door = nullptr);
    // Without waiting: the next event, if it has come.
    bool next_now(Event &event, std::string &payload);
    // Without waiting: true if an interrupt byte has come (bytes of packets
    // are kept for next()). Sets closed() when the client has gone.
    bool interrupt_pending();
    void send(const std::string &payload);
    // After the last reply: the client reads to its end and sees the
    // connection closed, and may close its own side.
    void shut_down_sending();
    // Without waiting: reads and drops what has come; true once the client
    // has closed its side.
    bool drain();
    int fd() const { return fd_.get(); }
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

// The listening socket, and the clients that are not the one served: one
// debugger at a time, and those that come meanwhile are told no. A client
// leaves by reading its last reply before the connection closes: closed
// with the client's bytes unread, a socket is reset, and the client may
// lose the reply it has not read yet.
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

    // While a client is served, without waiting: each newcomer is accepted,
    // `on_refused` called with its address, and the first packet it sends
    // answered with an error that gives `reason` (GDB prints it); then it
    // is seen off. One that says nothing is closed after a second.
    void set_refusal(const std::string &reason, std::function<void(const std::string &peer)> on_refused);
    void turn_away_newcomers();
    // A client whose last reply has been sent: closed once it has closed its
    // side, or after a second.
    void see_off(std::unique_ptr<RspConnection> client);
    // Waits until every client turned away or seen off is closed.
    void finish_departures();

    // For a wait on a connection: the sockets that want looking after.
    void add_poll_fds(std::vector<pollfd> &fds, bool with_newcomers) const;
    // Without waiting: looks after those that are leaving.
    void attend_departures();

private:
    struct Departure {
        std::unique_ptr<RspConnection> client;
        bool answered;  // told what it was to be told, its sending side shut
        std::chrono::steady_clock::time_point deadline;
    };

    OwnedFd fd_;
    std::string host_;
    unsigned port_ = 0;
    std::string refusal_ = "E.busy";
    std::function<void(const std::string &)> on_refused_;
    std::vector<Departure> departures_;
};

}  // namespace speedlab::debug

// A host that follows a script: bytes at given virtual times, and, as a
// capture program does, a request for the second log once the first has
// arrived. It keeps everything it received.
#pragma once

#include <string>
#include <vector>

#include "link/host_port.h"

namespace speedlab {

struct HostScript {
    struct Send {
        double at_seconds;
        std::string bytes;
    };
    std::vector<Send> sends;
    // Send S once `lines_per_log` lines of the first log have arrived.
    bool request_second_log = true;
    unsigned lines_per_log = 600;
    // Sends due before the board's UART can receive go out once it can
    // (when the board first polls the host), as a capture program opens the
    // port of a board that is already running; otherwise they go on the line
    // at their times whatever the board is doing.
    bool wait_for_receiver = false;
};

// The default: one S during the board's 3 s run (the UART keeps it until the
// run is over), and the second S as soon as the speed log is in.
HostScript capture_script(double first_request_seconds = 0.5);

class ScriptedHost : public HostBehaviour {
public:
    explicit ScriptedHost(HostScript script);

    void attach(HostPort &port, const Clock &clock) override;
    void poll(Cycle now) override;
    bool needs_polling() const override { return !sends_queued_; }
    bool answers_what_it_receives() const override { return script_.request_second_log && !second_request_sent_; }
    bool wait_for_input(Cycle now) override;

    const std::vector<ReceivedByte> &received() const { return received_; }
    std::string received_text() const;
    // The bytes of log n (0: speeds, 1: references), as received, line
    // feeds included; everything after the second log goes to log 2.
    std::string log(unsigned n) const;
    unsigned lines() const { return lines_; }

private:
    HostScript script_;
    std::vector<ReceivedByte> received_;
    unsigned lines_ = 0;
    bool second_request_sent_ = false;
    HostPort *port_ = nullptr;
    const Clock *clock_ = nullptr;
    bool sends_queued_ = false;
};

// The bytes of log n of what a board sent, `lines_per_log` lines each, line
// feeds included; everything after the second log is log 2.
std::string nth_log(const std::string &received, unsigned n, unsigned lines_per_log);

}  // namespace speedlab

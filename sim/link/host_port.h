// The far end of the board's serial line: a host UART with its own bit clock
// (baud rate in Hz, 8N1), which sends queued bytes back to back and decodes
// what the board sends. What a host does with it (a script, a pseudo-
// terminal) lives elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "wire/serial_line.h"

namespace speedlab {

class HostPort {
public:
    using Sink = std::function<void(const ReceivedByte &)>;

    // Sends on `to_board`, listens on `from_board`.
    HostPort(const Clock &clock, SerialLine &to_board, const SerialLine &from_board, double baud);

    double baud() const { return baud_; }
    // A new rate for the frames that start from now on, both ways (a host
    // program that sets its port to another rate).
    void set_baud(double baud) { baud_ = baud; }

    // Queues a byte to start at `at_seconds` of virtual time, or as soon as
    // the previous one is out.
    void send(double at_seconds, uint8_t byte);
    // The receiver will not look at the line before this cycle again.
    Cycle receive_horizon() const { return receiver_.scan_from(); }
    bool sending() const { return !queue_.empty() || frame_end_ > now_; }

    // Every received byte, in order.
    void on_receive(Sink sink) { sink_ = std::move(sink); }
    // Line noise for a test of the host side: bit 6 of the second character
    // of the given line (1-based, counted over everything received) arrives
    // inverted, as a disturbed bit would.
    void corrupt_line(unsigned line) { corrupt_line_ = line; }

    Cycle next_event() const;
    // When the next queued byte starts; kNever if none is queued.
    Cycle next_transmit_start() const;
    // Puts every frame that starts by `now` on the line.
    void transmit_until(Cycle now);
    // Decodes every frame from the board whose stop bit is sampled by `now`.
    void receive_until(Cycle now);

private:
    struct Pending {
        double at_seconds;
        uint8_t byte;
    };
    BitClock bit_clock() const;
    void deliver(ReceivedByte b);

    const Clock &clock_;
    SerialLine &to_board_;
    const SerialLine &from_board_;
    double baud_;
    SerialReceiver receiver_;
    std::deque<Pending> queue_;
    Cycle frame_end_ = 0;
    Cycle now_ = 0;
    Sink sink_;
    unsigned corrupt_line_ = 0;
    unsigned line_ = 1;
    unsigned column_ = 0;
};

// What a host on the serial line does besides sending what it is told.
class HostBehaviour {
public:
    virtual ~HostBehaviour() = default;
    virtual void attach(HostPort &port, const Clock &clock) = 0;
    // Called often while the board runs: take in input from outside.
    virtual void poll(Cycle /*now*/) {}
    // False once polling does nothing more: the board need not stop for it.
    virtual bool needs_polling() const { return true; }
    // Whether a byte received may make the host send something at the
    // byte's time; if not, the board need not stop when one arrives.
    virtual bool answers_what_it_receives() const { return true; }
    // The board waits on the host and nothing else will happen: block until
    // outside input is queued (true) or none can come (false).
    virtual bool wait_for_input(Cycle /*now*/) { return false; }
};

}  // namespace speedlab

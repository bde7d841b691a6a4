// The far end as a pseudo-terminal: any serial program that opens its path
// talks to the simulated board. Bytes it writes go onto the line at the
// host's rate from the moment they are read; bytes the board sends are
// written back as soon as the host side has decoded them.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "common/owned_fd.h"
#include "link/host_port.h"

namespace speedlab {

class PtyHost : public HostBehaviour {
public:
    // Throws std::runtime_error when no pseudo-terminal can be made.
    explicit PtyHost(std::function<bool()> interrupted = {});
    PtyHost(const PtyHost &) = delete;
    PtyHost &operator=(const PtyHost &) = delete;

    // The device a client opens (e.g. /dev/pts/7).
    const std::string &path() const { return path_; }

    // From now on the line runs at the rate the client sets on the device
    // (tcsetattr), as a USB-serial adapter does; `initial_baud` until a
    // client sets one. Without this the line keeps the port's own rate.
    void follow_client_rate(double initial_baud);
    // The rate the line runs at, when it follows the client's.
    double client_rate() const { return rate_; }

    void attach(HostPort &port, const Clock &clock) override;
    void poll(Cycle now) override;
    bool wait_for_input(Cycle now) override;

    // Writes out what is still buffered and waits until the client has read
    // it, has closed the device, or `timeout_seconds` have passed.
    void finish(double timeout_seconds);
    // After the firmware has gone idle: keeps the device open, as a board
    // keeps its port, writing out what is still buffered, until no client
    // has it open any more, `linger_seconds` have passed (infinity: no
    // bound) or the run is interrupted. Returns true if the client closed it.
    bool linger(double linger_seconds);
    size_t bytes_received() const { return received_.size(); }
    // Everything the board sent, in order.
    const std::string &received() const { return received_; }
    // Everything its clients wrote to the board, in order.
    const std::string &sent() const { return sent_; }
    // Starts the record of what the board sent anew (a board that starts
    // over on the same line: its boot ROM's answers are not its logs).
    void forget_received() { received_.clear(); }

private:
    bool read_input(double at_seconds);
    void flush_output();
    // Takes the client's rate, if it set another since the last look.
    void follow_rate();

    std::function<bool()> interrupted_;
    OwnedFd master_;
    // Kept open while the board runs, so that the device keeps its settings
    // and its queue while clients come and go; closed to linger, so that the
    // master reports POLLHUP once no client holds the device.
    OwnedFd slave_;
    std::string path_;
    HostPort *port_ = nullptr;
    const Clock *clock_ = nullptr;
    std::deque<uint8_t> output_;
    std::string received_;
    std::string sent_;
    bool follow_rate_ = false;
    unsigned speed_code_ = 0;  // the device's speed_t at the last look
    double rate_ = 0.0;
};

}  // namespace speedlab

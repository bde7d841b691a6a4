// The far end as a pseudo-terminal: any serial program that opens its path
// talks to the simulated board. Bytes it writes go onto the line at the
// host's rate from the moment they are read; bytes the board sends are
// written back as soon as the host side has decoded them.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "link/host_port.h"

namespace speedlab {

class PtyHost : public HostBehaviour {
public:
    // Throws std::runtime_error when no pseudo-terminal can be made.
    explicit PtyHost(std::function<bool()> interrupted = {});
    ~PtyHost() override;
    PtyHost(const PtyHost &) = delete;
    PtyHost &operator=(const PtyHost &) = delete;

    // The device a client opens (e.g. /dev/pts/7).
    const std::string &path() const { return path_; }

    void attach(HostPort &port, const Clock &clock) override;
    void poll(Cycle now) override;
    bool wait_for_input(Cycle now) override;

    // Writes out what is still buffered and waits until the client has read
    // it, has closed the device, or `timeout_seconds` have passed.
    void finish(double timeout_seconds);
    size_t bytes_received() const { return bytes_from_board_; }

private:
    bool read_input(double at_seconds);
    void flush_output();

    std::function<bool()> interrupted_;
    int master_ = -1;
    int slave_ = -1;   // kept open so the device lives while clients come and go
    std::string path_;
    HostPort *port_ = nullptr;
    const Clock *clock_ = nullptr;
    std::deque<uint8_t> output_;
    size_t bytes_from_board_ = 0;
};

}  // namespace speedlab

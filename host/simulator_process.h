// The board simulator, started by this program and stopped with it. It
// serves the simulated board's UART on a pseudo-terminal whose path it
// prints on a line of its own.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/owned_fd.h"
#include "host/child_process.h"

namespace speedlab::host {

class SimulatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SPEEDLAB_SIM when set, else speedlab-sim beside this program's own binary.
// Throws SimulatorError, saying how to get one, when there is none.
std::string locate_simulator();

class SimulatorProcess {
public:
    SimulatorProcess(const std::string &program, const std::vector<std::string> &arguments);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // The first stdout line that starts with "/dev/". Throws SimulatorError
    // when the simulator ends first, does not say within the limit, or the
    // caller gives up.
    std::string wait_for_port(std::chrono::milliseconds limit, const std::function<bool()> &give_up);

    // Its wait status once it has ended by itself within the limit.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    void stop();

    std::string error_output() const;  // what it wrote on stderr so far

private:
    std::string program_;
    ChildProcess child_;
    OwnedFd wake_read_;  // tells the reader thread to finish
    OwnedFd wake_write_;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    bool outputs_closed_ = false;
    std::thread reader_;

    void read_outputs();
    // Once the simulator has ended: until the reader has its last words.
    void wait_for_outputs_closed() const;
};

}  // namespace speedlab::host

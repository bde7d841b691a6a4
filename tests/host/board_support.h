// The board's side of the upload, played over a real pseudo-terminal, with
// the faults a far end can have.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/board_line.h"

namespace speedlab::host::testing {

// A value as the board sends it.
using speedlab::board_line;

// The speed the firmware logs for a window's edge count (negative with the
// direction bit set), computed as it does: in double, then stored as float.
double logged_speed(std::uint32_t edges, bool reverse);

// The logs of a run: a first-order step of the speed from 0 towards the
// reference with time constant tau, sampled every 0.5 ms, each sample the
// whole number of encoder edges nearest to it, logged as the firmware does.
std::vector<std::string> first_order_log(double start, double final_value, double tau_s, std::size_t count = 600);
std::vector<std::string> constant_log(double value, std::size_t count = 600);

// How the bytes reach the client when they do not go out line by line: in
// bursts, with pauses between them, as USB-serial adapters (32 to 64-byte
// packets, a latency timer) and busy hosts deliver them. Seeded, so a run is
// the same every time.
struct Delivery {
    unsigned seed = 1;
    std::size_t largest_burst = 64;              // bursts are 1 to this many bytes
    std::chrono::milliseconds short_pause{3};    // after most bursts, up to this
    std::chrono::milliseconds long_pause{1000};  // now and then, up to this
    double long_pause_share = 0.01;              // of the bursts that are followed by one
    // Offsets into a log's bytes before which a pause of long_pause comes,
    // wherever the bursts fall: e.g. inside its last line.
    std::vector<std::size_t> pauses_before;
};

// Waits until some process holds an flock on the device, as a terminal
// program takes one a moment after it starts.
bool wait_for_flock(const std::string &device, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Waits until process pid has the device open, for a program that takes no
// lock.
bool wait_for_open(pid_t pid, const std::string &device,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Waits until process pid, which has the device open, has read every byte
// that waits in the device's input queue. The queue is read through a copy of
// the process's own descriptor (pidfd_getfd), since a port held with TIOCEXCL
// cannot be opened again; pid may be this process, and 0 stands for
// whichever process has the device open.
bool wait_until_read(pid_t pid, const std::string &device,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

struct BoardScript {
    std::vector<std::string> speed_lines = first_order_log(0.0, -3.0, 0.02);
    std::vector<std::string> reference_lines = constant_log(-3.0);
    // 1-based over the whole exchange of 1200 lines: bytes that go out
    // instead, as noise on the line would leave them.
    std::map<std::size_t, std::string> damage;
    bool answers = true;
    std::size_t silent_after_lines = SIZE_MAX;   // then nothing more, ever
    std::size_t hang_up_after_lines = SIZE_MAX;  // then the line closes
    std::chrono::microseconds line_gap{0};
    std::optional<Delivery> delivery;  // bursts and pauses instead of line by line
};

class FakeBoard {
public:
    explicit FakeBoard(BoardScript script);
    ~FakeBoard();
    FakeBoard(const FakeBoard &) = delete;
    FakeBoard &operator=(const FakeBoard &) = delete;

    const std::string &port() const { return port_; }
    std::string sent() const;            // every byte that went out, in order
    std::string sent_undamaged() const;  // what the board meant to send
    std::size_t requests() const { return requests_; }
    std::size_t lines_sent() const { return lines_sent_; }

    // Bytes on the line that no S asked for, as a reset can leave on TXD;
    // not part of sent().
    void send_unasked(const std::string &bytes);

    bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const;
    // True once both logs are out and the client has closed the port.
    bool wait_until_finished(std::chrono::milliseconds limit) const;

private:
    BoardScript script_;
    int master_ = -1;
    std::string port_;
    mutable std::mutex mutex_;
    std::string sent_;
    std::string undamaged_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> lines_sent_{0};
    std::atomic<bool> served_both_{false};
    std::atomic<bool> client_gone_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    void serve();
    bool send_log(const std::vector<std::string> &lines, std::size_t first_line_number);
    bool deliver(const std::string &bytes, std::mt19937 &random);
    bool write_all(const std::string &bytes);
};

}  // namespace speedlab::host::testing

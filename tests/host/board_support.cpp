/*
 * Builds log lines in the form the board sends, watches through Linux's /proc and descriptor calls
 * what a process does with a serial device, and plays the board itself on a pseudo-terminal. The
 * constructor opens the master side and starts a thread in serve(), which answers each of the
 * first two 'S' bytes with a log: speed first, then reference. A log goes through send_log() to
 * write_all(), either line by line or cut into random bursts by deliver(). The thread records its
 * progress in counters, flags and mutex-guarded strings, which the test's thread polls or copies.
 */
#include "board_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "arith/speed.h"
#include "host/experiment.h"
#include "host/port_lock.h"

namespace speedlab::host::testing {

// The sign goes on before the narrowing to float, so the result is a double holding exactly a
// float's value.
double logged_speed(std::uint32_t edges, bool reverse)
{
    // The firmware's own conversion (arith/speed.h), then its float log.
    double rad_s = calcular_velocidad_rad_s(edges, ventana_de_velocidad);
    if (reverse) rad_s = rad_s * -1.0;
    return static_cast<double>(static_cast<float>(rad_s));
}

// Samples an exponential approach from start to final_value, then snaps each sample to a whole
// number of edges. With start 0, final_value 10 and tau_s of one sample time, sample 0 is 0 and
// sample 1 about 6.32 before snapping. tau_s must not be zero, since sample 0 would divide zero by
// zero.
std::vector<std::string> first_order_log(double start, double final_value, double tau_s, std::size_t count)
{
    const double edge = logged_speed(1, false);
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < count; ++k) {
        const double t = static_cast<double>(k) * experiment::sample_time_s;
        const double v = final_value + (start - final_value) * std::exp(-t / tau_s);
        // Rounds the magnitude alone and passes the sign separately, because the edge count is
        // unsigned.
        const auto edges = static_cast<std::uint32_t>(std::lround(std::fabs(v) / edge));
        lines.push_back(board_line(logged_speed(edges, v < 0)));
    }
    return lines;
}

// The value is formatted as given, not snapped to an edge count as in first_order_log().
std::vector<std::string> constant_log(double value, std::size_t count)
{
    return std::vector<std::string>(count, board_line(value));
}

bool wait_for_flock(const std::string &device, std::chrono::milliseconds limit)
{
    // This descriptor serves only to ask about the lock. O_NONBLOCK keeps the open from waiting
    // for a carrier, and O_NOCTTY keeps the terminal from becoming the process's controlling one.
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = false;
    // Asks before looking at the clock, so even a zero limit gets one answer.
    while (!(held = flock_holder(fd).has_value()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return held;
}

namespace {

// The number process pid knows the device by; none while it has no
// descriptor for it.
std::optional<int> descriptor_number(pid_t pid, const std::string &device)
{
    // Each entry here is named by a descriptor number and links to the path opened. The device
    // must be spelled as the kernel resolves it; an alias through a symlink does not match.
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec so that a descriptor closed during the scan skips one entry instead
        // of ending the loop.
        std::error_code link_error;
        if (std::filesystem::read_symlink(it->path(), link_error) == device) {
            return std::stoi(it->path().filename().string());
        }
    }
    return std::nullopt;
}

// A descriptor of this process for the open file that process pid knows as
// the device; -1 when it has none.
int borrow_descriptor(pid_t pid, const std::string &device)
{
    const std::optional<int> target = descriptor_number(pid, device);
    if (!target) return -1;
    const auto pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    // Duplicates the other process's descriptor, so both refer to the same open file and the
    // device is not opened anew. The caller must close the result.
    const auto fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, *target, 0));
    ::close(pidfd);
    return fd;
}

// The same from whichever process has the device open.
int borrow_descriptor_of_any(const std::string &device)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit names in /proc are processes, and only those can go to stol.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = borrow_descriptor(static_cast<pid_t>(std::stol(name)), device);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

bool wait_for_open(pid_t pid, const std::string &device, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (descriptor_number(pid, device)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// One deadline covers both phases: finding a process that has the device open, then waiting for
// its input queue to empty. A pid of 0 accepts any process.
bool wait_until_read(pid_t pid, const std::string &device, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = -1;
    while ((fd = pid > 0 ? borrow_descriptor(pid, device) : borrow_descriptor_of_any(device)) < 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int waiting = 0;
    while (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return waiting == 0;
}

FakeBoard::FakeBoard(BoardScript script) : script_(std::move(script))
{
    // Non-blocking, so that a full buffer returns EAGAIN and write_all() can look at stop_ again
    // instead of hanging.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
    port_ = name;
    // Started last, because serve() uses master_ and port_ at once.
    thread_ = std::thread([this] { serve(); });
}

FakeBoard::~FakeBoard()
{
    // The order matters: the flag ends the thread's loops, the join waits for it, and only then is
    // master_ free to be closed here. It is -1 if serve() has already hung up.
    stop_ = true;
    thread_.join();
    if (master_ >= 0) ::close(master_);
}

std::string FakeBoard::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

// The lines as scripted, before any damage. With a delivery the whole log is added before its
// first burst goes out, so this can run ahead of sent().
std::string FakeBoard::sent_undamaged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return undamaged_;
}

// Writes from the caller's thread and leaves sent_ and the line count as they were.
void FakeBoard::send_unasked(const std::string &bytes) { write_all(bytes); }

// Without a delivery the count rises line by line; with one it jumps once the whole log is out.
bool FakeBoard::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_sent_ < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool FakeBoard::wait_until_finished(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(served_both_ && client_gone_)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeBoard::write_all(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (stop_) return false;
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Waits at most 20 ms for room, then goes round to check stop_.
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        return false;  // the client is gone
    }
    return true;
}

bool FakeBoard::send_log(const std::vector<std::string> &lines, std::size_t first_line_number)
{
    std::string paced;  // with a delivery, the whole log goes out in its bursts
    bool complete = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = first_line_number + i;
        if (number > script_.silent_after_lines || number > script_.hang_up_after_lines) {
            complete = false;
            break;
        }
        const auto damaged = script_.damage.find(number);
        const std::string &bytes = damaged != script_.damage.end() ? damaged->second : lines[i];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            undamaged_ += lines[i];
        }
        if (script_.delivery) {
            paced += bytes;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_ += bytes;
        }
        if (!write_all(bytes)) return false;
        ++lines_sent_;
        if (script_.line_gap.count() > 0) std::this_thread::sleep_for(script_.line_gap);
    }
    if (script_.delivery) {
        // A fixed seed makes the bursts repeatable, and adding the line number gives the second
        // log a different sequence from the first.
        std::mt19937 random(script_.delivery->seed + static_cast<unsigned>(first_line_number));
        if (!deliver(paced, random)) return false;
        lines_sent_ += static_cast<std::size_t>(std::count(paced.begin(), paced.end(), '\n'));
    }
    return complete;
}

// The offsets in pauses_before count bytes from the start of each log. largest_burst must be at
// least 1.
bool FakeBoard::deliver(const std::string &bytes, std::mt19937 &random)
{
    const Delivery &d = *script_.delivery;
    std::uniform_int_distribution<std::size_t> burst(1, d.largest_burst);
    std::uniform_int_distribution<long long> short_pause(0, d.short_pause.count());
    std::uniform_int_distribution<long long> long_pause(0, d.long_pause.count());
    std::bernoulli_distribution long_one(d.long_pause_share);
    std::vector<std::size_t> pauses(d.pauses_before);
    std::sort(pauses.begin(), pauses.end());
    auto next_pause = pauses.begin();
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t count = std::min(burst(random), bytes.size() - done);
        bool forced = false;
        while (next_pause != pauses.end() && *next_pause <= done) ++next_pause;
        // Cuts the burst short at a requested offset. With 6 bytes done, a burst of 8 and an
        // offset of 10, only 4 go out, and the full long pause follows.
        if (next_pause != pauses.end() && *next_pause < done + count) {
            count = *next_pause - done;
            forced = true;
        }
        const std::string piece = bytes.substr(done, count);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the write, so whatever a client has read is already in sent().
            sent_ += piece;
        }
        if (!write_all(piece)) return false;
        done += count;
        const std::chrono::milliseconds pause{forced             ? d.long_pause.count()
                                              : long_one(random) ? long_pause(random)
                                                                 : short_pause(random)};
        // In slices, so that a test that ends during a long pause need not wait it out.
        const auto resume = std::chrono::steady_clock::now() + pause;
        while (!stop_ && std::chrono::steady_clock::now() < resume) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                resume - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
        }
        if (stop_) return false;
    }
    return true;
}

void FakeBoard::serve()
{
    bool client_seen = false;
    std::size_t logs_served = 0;
    while (!stop_) {
        // Checked between requests; a limit of 0 hangs up before any is read.
        if (lines_sent_ >= script_.hang_up_after_lines) {
            // Hanging up: the client sees the line close, once it has read
            // what went out before (a hang-up throws away what waits unread).
            wait_until_read(0, port_);
            ::close(master_);
            // Tells the destructor that there is nothing left to close.
            master_ = -1;
            client_gone_ = true;
            return;
        }
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, 20);
        if (p.revents & POLLIN) {
            char chunk[64];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            for (ssize_t i = 0; i < n; ++i) {
                // Any byte marks a client as seen; one that opens and closes the port without
                // writing never counts as gone.
                client_seen = true;
                if (chunk[i] != 'S') continue;  // the board ignores every other byte
                // Counts requests that get no answer too.
                ++requests_;
                if (!script_.answers || logs_served >= 2) continue;
                const bool speed = logs_served == 0;
                ++logs_served;
                send_log(speed ? script_.speed_lines : script_.reference_lines,
                         speed ? 1 : script_.speed_lines.size() + 1);
                // Set even when the second log was cut short.
                if (logs_served == 2) served_both_ = true;
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            // No client has the port open (yet, or any more).
            if (client_seen) client_gone_ = true;
            // A hang-up makes poll() return at once, so without this sleep the loop would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace speedlab::host::testing

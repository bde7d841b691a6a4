/*
 * Runs the simulator as a child process and collects what it prints. A reader thread drains stdout
 * and stderr into two strings, so the child does not block on a full pipe while the caller is busy
 * elsewhere. The strings and the flag for closed outputs are shared under one mutex; the waiting
 * methods look at them at short intervals. Shutting down goes in a fixed order: stop the child,
 * wake the reader, join it.
 */
#include "host/simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace speedlab::host {

namespace {

// The simulator, asked to stop, still ends its run and writes what it has:
// it is given longer than a plain child before it is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};

SpawnOptions simulator_spawn(const std::string &program, const std::vector<std::string> &arguments)
{
    SpawnOptions o;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    // Ctrl-C is for this program, which then saves the run and stops the
    // simulator itself; the simulator must not die of it first.
    o.own_process_group = true;
    o.stop_with_parent = true;
    return o;
}

// Keeps SIGINT and SIGTERM off the calling thread while it lives; a thread
// started meanwhile keeps them off for good, as it takes its creator's mask.
class InterruptsHeld {
public:
    InterruptsHeld()
    {
        sigset_t interrupts;
        sigemptyset(&interrupts);
        sigaddset(&interrupts, SIGINT);
        sigaddset(&interrupts, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
    }
    // Puts back the mask found at construction rather than unblocking both signals, so a signal
    // the caller had already blocked stays blocked.
    ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    InterruptsHeld(const InterruptsHeld &) = delete;
    InterruptsHeld &operator=(const InterruptsHeld &) = delete;

private:
    sigset_t previous_{};
};

// Strips the end only: "/dev/pts/3 \r" becomes "/dev/pts/3", while a leading space stays.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::string locate_simulator()
{
    // A variable that is set but empty counts as unset and falls through to the search beside the
    // binary.
    if (const char *from_environment = std::getenv("SPEEDLAB_SIM"); from_environment && *from_environment) {
        if (::access(from_environment, X_OK) != 0) {
            throw SimulatorError("SPEEDLAB_SIM names " + std::string(from_environment) +
                                 ", which is not an executable program; point it at speedlab-sim or unset it");
        }
        return from_environment;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the current directory is searched instead.
    const std::filesystem::path beside = (ec ? std::filesystem::path(".") : self.parent_path()) / "speedlab-sim";
    if (::access(beside.c_str(), X_OK) != 0) {
        throw SimulatorError("no simulator at " + beside.string() +
                             "; build it (cmake --build build --target speedlab-sim) or set SPEEDLAB_SIM to its path");
    }
    return beside.string();
}

// The try covers the member initialisers too, so a ProcessError from starting the child also
// leaves as a SimulatorError. A SimulatorError thrown in the body passes through unchanged.
SimulatorProcess::SimulatorProcess(const std::string &program, const std::vector<std::string> &arguments)
try : program_(program), child_(simulator_spawn(program, arguments)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SimulatorError(std::string("cannot make a pipe: ") + std::strerror(errno));
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    // Ctrl-C must reach the main thread, whose waits it cuts short, never the
    // reader's.
    const InterruptsHeld held;
    // Started last, since the reader uses the child's outputs and the wake pipe at once.
    reader_ = std::thread([this] { read_outputs(); });
} catch (const ProcessError &e) {
    throw SimulatorError(std::string("cannot start the simulator: ") + e.what());
}

SimulatorProcess::~SimulatorProcess()
{
    child_.stop(kStopGrace);
    const char byte = 0;
    // The reader polls without a timeout, and a process that inherited the outputs could keep them
    // open after the child has ended. This byte ends the poll in any case, so the join returns;
    // its value is never read.
    ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
    (void)ignored;
    if (reader_.joinable()) reader_.join();
}

void SimulatorProcess::read_outputs()
{
    int out = child_.stdout_fd();
    int err = child_.stderr_fd();
    while (out >= 0 || err >= 0) {
        pollfd fds[3] = {{wake_read_.get(), POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake pipe is looked at first, so output still unread at that moment is dropped.
        if (fds[0].revents != 0) break;
        for (int i = 1; i < 3; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up alone must reach the read that
            // returns 0 and retires the descriptor.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // Taken after the read, so that callers wait for an append and not for the pipe.
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                (i == 1 ? out : err) = -1;  // negative fds are skipped by poll
                continue;
            }
            (i == 1 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reached from both breaks as well as the normal end, so waiters learn that no more output
    // will come.
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_closed_ = true;
}

std::string SimulatorProcess::wait_for_port(std::chrono::milliseconds limit, const std::function<bool()> &give_up)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t start = 0;
            // Scans from the start on each pass and takes finished lines only. If "/dev/pt"
            // arrives first and "s/3\n" later, the first pass finds no newline and the next
            // returns "/dev/pts/3".
            for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = trimmed(out_.substr(start, end - start));
                if (line.rfind("/dev/", 0) == 0) return line;
            }
        }
        // Tested after the output, so a port already printed wins over an exit, an interruption or
        // the deadline. The scan's lock is released by now, which error_output needs because it
        // takes the same mutex.
        if (const std::optional<int> status = child_.poll_exit()) {
            wait_for_outputs_closed();
            const std::string said = trimmed(error_output());
            throw SimulatorError("the simulator " + describe_wait_status(*status) + " before it offered its port" +
                                 (said.empty() ? std::string(".") : ":\n" + said));
        }
        if (give_up && give_up()) throw SimulatorError("interrupted while the simulator was starting");
        if (std::chrono::steady_clock::now() >= deadline) {
            throw SimulatorError("the simulator printed no /dev/ path within " + std::to_string(limit.count() / 1000) +
                                 " s; is " + program_ + " the board simulator (it needs the run --pty interface)?");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SimulatorProcess::wait_for_outputs_closed() const
{
    // Let the reader pick up the last words before they are quoted.
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outputs_closed_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> SimulatorProcess::wait_for_exit(std::chrono::milliseconds limit)
{
    const std::optional<int> status = child_.wait_for(limit);
    // On a timeout the child is still running and its outputs are open, so there is nothing to
    // wait for.
    if (status) wait_for_outputs_closed();
    return status;
}

void SimulatorProcess::stop()
{
    child_.stop(kStopGrace);
    wait_for_outputs_closed();
}

std::string SimulatorProcess::error_output() const
{
    // The copy is made under the lock, as the reader may be appending to err_ meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

}  // namespace speedlab::host

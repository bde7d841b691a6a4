/*
 * Starts a program with fork and exec, puts the chosen standard streams on pipes, and keeps track
 * of the child until it has been reaped. The constructor learns over an extra pipe whether exec
 * worked, so a program that cannot be run shows up as a ProcessError and not as an early exit.
 * Once a wait status has been collected it stays in status_, and the later calls look there first,
 * because a reaped pid must be neither waited for nor signalled again. communicate drives all
 * piped streams from one poll loop with a deadline, then stops or reaps the child.
 */
#include "host/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char **environ;

namespace speedlab::host {

namespace {

// A child asked to stop (SIGTERM) that has not exited by then is killed.
constexpr std::chrono::milliseconds kStopGrace{1000};
// One poll waits at most a minute, well inside poll()'s int of milliseconds.
constexpr std::chrono::milliseconds kLongestPoll{60000};

// Both ends are close-on-exec, so the started program inherits neither. The copies dup2 makes on
// descriptors 0 to 2 do not carry that flag and stay open across exec.
struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

// Keeps the entries of this process whose name no override has, then appends the overrides. With
// PATH=/bin and LANG=C here and the override LANG=de, the child gets PATH=/bin and LANG=de.
// Leaving the old LANG in would make it depend on the program which of the two counts.
std::vector<std::string> merged_environment(const std::vector<std::string> &overrides)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The array exec wants, ended by a null pointer. It points into the given strings, so they must
// outlive it and must not be changed while it is in use.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Takes the raw status from waitpid, not an exit code: on Linux, raw 512 is an exit with status 2.
std::string describe_wait_status(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "ended with wait status " + std::to_string(status);
}

ChildProcess::ChildProcess(const SpawnOptions &options) : own_group_(options.own_process_group)
{
    if (options.argv.empty()) throw ProcessError("no program to run");
    // Everything the child needs is built before fork: after it, only calls
    // that are safe in a copy of a threaded process.
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = merged_environment(options.environment);
    std::vector<char *> c_args = c_strings(args);
    std::vector<char *> c_env = c_strings(env);
    std::optional<Pipe> in, out, err;
    if (options.pipe_stdin) in.emplace();
    if (options.pipe_stdout) out.emplace();
    if (options.pipe_stderr) err.emplace();
    Pipe exec_report;  // stays open, and so silent, only if exec succeeds
    const pid_t parent = ::getpid();
    const char *cwd = options.working_directory.empty() ? nullptr : options.working_directory.c_str();

    pid_ = ::fork();
    if (pid_ < 0) throw ProcessError(std::string("cannot start ") + args[0] + ": " + std::strerror(errno));
    if (pid_ == 0) {
        if (options.own_process_group) ::setpgid(0, 0);
        if (options.stop_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no death signal will come. The child
            // then has a new parent, which this comparison shows, and it ends itself.
            if (::getppid() != parent) ::_exit(127);
        }
        if (in) ::dup2(in->read_end.get(), STDIN_FILENO);
        if (out) ::dup2(out->write_end.get(), STDOUT_FILENO);
        else if (options.stdout_fd >= 0) ::dup2(options.stdout_fd, STDOUT_FILENO);
        if (err) ::dup2(err->write_end.get(), STDERR_FILENO);
        int error_number = 0;
        // The change of folder comes before exec, so a relative argv[0] with a '/' in it is
        // resolved from the new folder. The PATH search for a bare name uses this process's PATH,
        // not one set in the overrides.
        if (cwd != nullptr && ::chdir(cwd) != 0) {
            error_number = errno;
        } else {
            ::execvpe(c_args[0], c_args.data(), c_env.data());
            error_number = errno;
        }
        ssize_t ignored = ::write(exec_report.write_end.get(), &error_number, sizeof error_number);
        (void)ignored;
        ::_exit(127);
    }

    // The parent's copy of the write end has to go before the read: while it is open, the read
    // would never see end of file after a successful exec.
    exec_report.write_end.reset();
    int error_number = 0;
    ssize_t n;
    do {
        n = ::read(exec_report.read_end.get(), &error_number, sizeof error_number);
    } while (n < 0 && errno == EINTR);
    // A whole int is the child's errno from chdir or exec. End of file, with n at 0, means exec
    // closed the pipe and the program is running.
    if (n == static_cast<ssize_t>(sizeof error_number)) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw ProcessError("cannot run " + args[0] + ": " + std::strerror(error_number));
    }
    // Only the parent's ends are kept. Holding the child's end of an output pipe as well would
    // keep reads from ever reaching end of file.
    if (in) stdin_fd_.reset(in->write_end.release());
    if (out) stdout_fd_.reset(out->read_end.release());
    if (err) stderr_fd_.reset(err->read_end.release());
}

// Input is closed first, then a child still running is stopped. The output pipes stay open through
// the grace time, so that a child writing its last words does not meet a broken pipe.
ChildProcess::~ChildProcess()
{
    stdin_fd_.reset();
    if (pid_ > 0 && !status_) stop(kStopGrace);
    stdout_fd_.reset();
    stderr_fd_.reset();
}

void ChildProcess::close_stdin() { stdin_fd_.reset(); }

// Never blocks. An empty result means the child is running or waitpid failed; after the first
// success the stored status is returned.
std::optional<int> ChildProcess::poll_exit()
{
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    return status_;
}

// Checks before it looks at the clock, so a limit of zero still makes one check. The end of the
// child can be noticed some 5 ms late.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll_exit()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void ChildProcess::send_signal(int signal_number)
{
    // poll_exit reaps a child that has just ended, and then nothing is sent: its number may
    // already belong to another process.
    if (pid_ <= 0 || poll_exit()) return;
    ::kill(own_group_ ? -pid_ : pid_, signal_number);
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace)
{
    send_signal(SIGTERM);
    if (!wait_for(grace)) {
        // SIGKILL can be neither caught nor ignored, which is why the wait that follows has no
        // limit.
        send_signal(SIGKILL);
        reap();
    }
    return status_;
}

void ChildProcess::reap()
{
    if (status_ || pid_ <= 0) return;
    int status = 0;
    // The interrupt handlers leave out SA_RESTART, so a Ctrl-C cuts the wait
    // short; giving up then would leave a zombie.
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
}

namespace {

// A child that exits before it has read all its input must not take this
// process down with SIGPIPE: hold the signal for this thread while writing
// and drop it afterwards, leaving the process's own handling alone.
class SigpipeHold {
public:
    SigpipeHold()
    {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending belongs to someone else; the destructor then leaves it in
        // place.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    }
    ~SigpipeHold()
    {
        // The signal is drained before the old mask returns, since unblocking first would deliver
        // it. The zero time-out makes sigtimedwait return at once when none is pending.
        if (!was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;

private:
    sigset_t previous_{};
    bool was_pending_ = false;
};

}  // namespace

// Writing and reading share one loop because a child can fill its output pipe before it has read
// all its input; writing everything first would then leave both sides waiting for each other.
ChildProcess::Output ChildProcess::communicate(const std::string &input, std::chrono::milliseconds limit)
{
    using clock = std::chrono::steady_clock;
    const SigpipeHold hold;
    const auto deadline = clock::now() + limit;
    Output result;
    std::size_t written = 0;
    if (stdin_fd_.valid() && input.empty()) close_stdin();
    // POLLOUT promises room for some bytes, not for the whole remainder; a blocking write would
    // sit there past the deadline.
    if (stdin_fd_.valid()) ::fcntl(stdin_fd_.get(), F_SETFL, ::fcntl(stdin_fd_.get(), F_GETFL) | O_NONBLOCK);
    while (stdin_fd_.valid() || stdout_fd_.valid() || stderr_fd_.valid()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int count = 0;
        if (stdin_fd_.valid()) fds[count++] = {stdin_fd_.get(), POLLOUT, 0};
        if (stdout_fd_.valid()) fds[count++] = {stdout_fd_.get(), POLLIN, 0};
        if (stderr_fd_.valid()) fds[count++] = {stderr_fd_.get(), POLLIN, 0};
        // The extra millisecond makes up for the fraction the cast drops: 5.7 ms left counts as 5
        // and waits 6, so the next pass finds the deadline gone. With 90 s left, one poll waits
        // 60001 ms and the loop goes round again.
        const int wait_ms =
            static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), kLongestPoll.count())) + 1;
        if (::poll(fds, static_cast<nfds_t>(count), wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            // Hang-up and error are reported without being asked for. They need no case of their
            // own: the read or write below meets the end of file or the error.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == stdin_fd_.get()) {
                const ssize_t n = ::write(stdin_fd_.get(), input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A child that closed its stdin early gives EPIPE here. The rest of the input is
                // dropped, and its output is still read.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_stdin();
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (fds[i].fd == stdout_fd_.get() ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                (fds[i].fd == stdout_fd_.get() ? stdout_fd_ : stderr_fd_).reset();
            }
        }
    }
    if (result.timed_out) {
        // What arrived before the limit stays in the result; output written during the grace time
        // is not read.
        close_stdin();
        stop(kStopGrace);
    } else {
        reap();
    }
    result.status = status_.value_or(0);
    return result;
}

}  // namespace speedlab::host

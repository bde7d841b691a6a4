// A child program this process started and is answerable for: it is stopped
// and reaped when the object goes, whatever path the caller took.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/owned_fd.h"

namespace speedlab::host {

class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SpawnOptions {
    std::vector<std::string> argv;         // argv[0] is looked up in PATH when it has no '/'
    std::vector<std::string> environment;  // "NAME=value" entries added to (or replacing) this one's
    std::string working_directory;         // empty: this process's
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    int stdout_fd = -1;              // the child's stdout, when not piped
    bool own_process_group = false;  // keeps a terminal's Ctrl-C from reaching it
    bool stop_with_parent = false;   // SIGTERM to it if this process dies first
};

// "exited with status 2", "was killed by signal 9 (Killed)".
std::string describe_wait_status(int status);

class ChildProcess {
public:
    // Throws ProcessError when the program cannot be started at all.
    explicit ChildProcess(const SpawnOptions &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return stdout_fd_.get(); }
    int stderr_fd() const { return stderr_fd_.get(); }
    void close_stdin();

    // Raw wait status once it has ended; nothing while it runs.
    std::optional<int> poll_exit();
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    void send_signal(int signal_number);
    // SIGTERM, then SIGKILL after the grace time; returns the wait status,
    // nothing when it could not be had.
    std::optional<int> stop(std::chrono::milliseconds grace);

    struct Output {
        std::string out;
        std::string err;
        int status = 0;
        bool timed_out = false;  // still running at the limit, and stopped
    };
    // Feeds input to its stdin (when piped), reads its piped output to the
    // end and waits for it; one that takes longer than the limit is stopped.
    Output communicate(const std::string &input, std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    bool own_group_ = false;
    std::optional<int> status_;
    OwnedFd stdin_fd_;
    OwnedFd stdout_fd_;
    OwnedFd stderr_fd_;

    void reap();  // waits for it to end
};

}  // namespace speedlab::host

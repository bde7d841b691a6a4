// A report instead of a silent death when the process gets a fatal signal:
// the emulator's C code crashing (on a full buffer for translated code, on
// a bug of its own) or aborting. The report is one line on a file
// descriptor: what came (the signal, the address it names) and where and
// when the run stood; then the process exits with status 1.
//
// A signal handler carries no data of its own: the one report in force is
// known to the handler through a pointer of the process, which the report
// sets and clears.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace speedlab {

// A line of text put together without allocating, for a signal handler:
// what does not fit is cut off.
class SignalSafeText {
public:
    SignalSafeText &add(const char *text);
    SignalSafeText &add_hex(uint64_t value, unsigned digits);  // 0x and at least `digits` digits
    SignalSafeText &add_decimal(uint64_t value);
    SignalSafeText &add_fixed(double value, unsigned decimals);  // non-negative, as %.*f
    const char *data() const { return text_; }
    size_t size() const { return size_; }

private:
    char text_[512] = {};
    size_t size_ = 0;
};

// What a fatal signal's report says of where the run stood.
class RunWitness {
public:
    // Adds where and when the run stands ("in the block at ..."). Called
    // from a signal handler: only async-signal-safe code, no allocation, no
    // locks, no exceptions.
    virtual void describe_position(SignalSafeText &out) const noexcept = 0;

protected:
    ~RunWitness() = default;
};

class FatalSignalReport {
public:
    // Handles SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on a stack of its
    // own (the signal may come from a stack that overflowed): writes
    // `prefix`, what came and the witness's position on `fd`, then exits
    // with status 1. One report at a time in a process.
    FatalSignalReport(const char *prefix, int fd);
    ~FatalSignalReport();
    FatalSignalReport(const FatalSignalReport &) = delete;
    FatalSignalReport &operator=(const FatalSignalReport &) = delete;

    // The run the report speaks of; null for none. It must outlive its watch.
    void watch(const RunWitness *witness);

private:
    static void on_signal(int signal, siginfo_t *info, void *context);
    void report(int signal, const siginfo_t &info) const noexcept;

    const char *prefix_;
    int fd_;
    const RunWitness *volatile witness_ = nullptr;
    std::vector<char> stack_;
    stack_t old_stack_{};
    struct sigaction old_actions_[5] = {};
};

}  // namespace speedlab

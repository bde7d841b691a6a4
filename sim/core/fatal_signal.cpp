/*
 * Turns a fatal signal into one line of text on a file descriptor and ends the process with status
 * 1. The constructor claims the process-wide pointer, then sets up the alternate stack and the
 * handlers; the destructor undoes this. When a signal arrives, the static handler finds the report
 * through that pointer, and the report builds its line in a fixed buffer on the stack, asks the
 * witness for the position and writes it out. Nothing on that path allocates here, because the
 * signal may have interrupted an allocation.
 */
#include "fatal_signal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace speedlab {

namespace {

// The index of a signal here is also its index in old_actions_, so the two arrays must keep the
// same length.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Enough for the handler's few frames and its line of text.
constexpr size_t kStackSize = 64 * 1024;

// The report in force, for the handler (see the header).
std::atomic<const FatalSignalReport *> g_report{nullptr};

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV: invalid memory access";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGFPE: return "SIGFPE: arithmetic exception";
    case SIGABRT: return "SIGABRT: aborted";
    default: return "fatal signal";
    }
}

}  // namespace

// Stops one byte short of the buffer: text_ starts zeroed, so the last byte stays the terminator
// however much is added.
SignalSafeText &SignalSafeText::add(const char *text)
{
    while (*text != '\0' && size_ + 1 < sizeof text_) text_[size_++] = *text++;
    return *this;
}

SignalSafeText &SignalSafeText::add_hex(uint64_t value, unsigned digits)
{
    char d[17];
    unsigned n = 0;
    // Digits come out lowest first and are reversed below; 0x1f with digits = 4 gives f, 1, 0, 0
    // and so "0x001f". Padding ends at 16 digits, which keeps d in bounds.
    do {
        d[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while ((value != 0 || n < digits) && n < 16);
    add("0x");
    char out[17];
    for (unsigned i = 0; i < n; ++i) out[i] = d[n - 1 - i];
    out[n] = '\0';
    return add(out);
}

SignalSafeText &SignalSafeText::add_decimal(uint64_t value)
{
    char d[21];
    unsigned n = 0;
    do {
        d[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char out[21];
    for (unsigned i = 0; i < n; ++i) out[i] = d[n - 1 - i];
    out[n] = '\0';
    return add(out);
}

SignalSafeText &SignalSafeText::add_fixed(double value, unsigned decimals)
{
    // The negated comparison also catches NaN, which a plain value < 0.0 would let through.
    if (!(value >= 0.0) || value >= 1e15) return add("?");
    uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i) scale *= 10;
    // Rounding before the split lets a carry reach the whole part: 2.996 with 2 decimals becomes
    // 300, printed as "3.00".
    const auto scaled = static_cast<uint64_t>(std::floor(value * static_cast<double>(scale) + 0.5));
    add_decimal(scaled / scale);
    if (decimals == 0) return *this;
    add(".");
    uint64_t fraction = scaled % scale;
    char out[21];
    // Filled from the right so that leading zeros survive: 1.05 with 2 decimals leaves a fraction
    // of 5, written "05".
    for (unsigned i = decimals; i-- > 0;) {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out[decimals] = '\0';
    return add(out);
}

FatalSignalReport::FatalSignalReport(const char *prefix, int fd) : prefix_(prefix), fd_(fd), stack_(kStackSize)
{
    const FatalSignalReport *none = nullptr;
    // Claimed before any handler changes: a second report throws here and leaves the first one's
    // set-up untouched.
    if (!g_report.compare_exchange_strong(none, this)) {
        throw std::logic_error("a fatal-signal report is already in force in this process");
    }
    stack_t stack{};
    stack.ss_sp = stack_.data();
    stack.ss_size = stack_.size();
    stack.ss_flags = 0;
    sigaltstack(&stack, &old_stack_);
    struct sigaction action {};
    action.sa_sigaction = &FatalSignalReport::on_signal;
    // A second fault inside the handler kills the process as it would have.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &old_actions_[i]);
}

FatalSignalReport::~FatalSignalReport()
{
    // Handlers go back first, while the alternate stack and g_report are still valid for a signal
    // that arrives in between.
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_actions_[i], nullptr);
    sigaltstack(&old_stack_, nullptr);
    g_report.store(nullptr);
}

void FatalSignalReport::watch(const RunWitness *witness) { witness_ = witness; }

void FatalSignalReport::on_signal(int signal, siginfo_t *info, void *)
{
    const FatalSignalReport *r = g_report.load();
    if (r != nullptr) r->report(signal, *info);
    // The system call itself, not _exit(): a build with AddressSanitizer
    // cleans up the stack before any call that does not return, and that
    // allocates, which deadlocks when the signal came in the middle of an
    // allocation.
    syscall(SYS_exit_group, 1);
}

void FatalSignalReport::report(int signal, const siginfo_t &info) const noexcept
{
    SignalSafeText text;
    text.add(prefix_).add("the simulator crashed (").add(signal_name(signal));
    if (signal != SIGABRT) text.add(" at host address ").add_hex(reinterpret_cast<uintptr_t>(info.si_addr), 1);
    text.add(")");
    // The volatile pointer is read once, so the null test and the call use the same witness.
    if (const RunWitness *w = witness_) w->describe_position(text);
    text.add("; nothing more of the run is reported\n");
    size_t written = 0;
    // A write may take only part of the line; the loop sends the rest and gives up on an error.
    while (written < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
}

}  // namespace speedlab

// A fatal signal in the simulator ends the process with a report of what
// came, where and when the run stood, and exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "board/board.h"
#include "common/elf_image.h"
#include "core/fatal_signal.h"

namespace speedlab {
namespace {

// Checks the text builder and the crash report that a fatal signal in the simulator goes through.
// The formatting tests compare the builder's output with printf's, then overfill it. The crash
// tests first run a few instructions on a board in the parent, so that block, time and cycle are
// known, then raise signals in child processes and match their stderr and exit status. The last
// tests cover the report's lifetime: a second one is refused while one lives, and its end puts the
// earlier handlers back.
const ElfImage &image()
{
    static const ElfImage loaded = ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

TEST(SignalSafeText, NumbersAreWrittenAsPrintfWritesThem)
{
    struct Case {
        std::function<void(SignalSafeText &)> write;
        std::string printf_text;
    };
    auto printed = [](const char *format, auto value) {
        char buf[64];
        std::snprintf(buf, sizeof buf, format, value);
        return std::string(buf);
    };
    // The suffixes on the printf values matter, as each must have the type its format reads. The
    // second argument of add_hex is a least width: 0x2A with 8 gives 0x0000002a, while UINT64_MAX
    // with 1 still gives all 16 digits. The fixed cases need rounding: 0.0000005001 becomes
    // 0.000001, and 2.9999999 carries into the whole part as 3.000000.
    const Case cases[] = {
        {[](SignalSafeText &t) { t.add_hex(0x1000800C, 8); }, printed("0x%08x", 0x1000800Cu)},
        {[](SignalSafeText &t) { t.add_hex(0x2A, 8); }, printed("0x%08x", 0x2Au)},
        {[](SignalSafeText &t) { t.add_hex(0, 1); }, printed("0x%x", 0u)},
        {[](SignalSafeText &t) { t.add_hex(UINT64_MAX, 1); }, printed("0x%llx", ~0ull)},
        {[](SignalSafeText &t) { t.add_decimal(0); }, printed("%llu", 0ull)},
        {[](SignalSafeText &t) { t.add_decimal(UINT64_MAX); }, printed("%llu", ~0ull)},
        {[](SignalSafeText &t) { t.add_fixed(10.4875454, 6); }, printed("%.6f", 10.4875454)},
        {[](SignalSafeText &t) { t.add_fixed(0.0000005001, 6); }, printed("%.6f", 0.0000005001)},
        {[](SignalSafeText &t) { t.add_fixed(2.9999999, 6); }, printed("%.6f", 2.9999999)},
        {[](SignalSafeText &t) { t.add_fixed(7.0, 0); }, printed("%.0f", 7.0)},
    };
    for (const Case &c : cases) {
        SignalSafeText t;
        c.write(t);
        EXPECT_EQ(std::string(t.data(), t.size()), c.printf_text);
    }
}

TEST(SignalSafeText, WhatDoesNotFitIsCutOff)
{
    SignalSafeText t;
    const std::string long_text(2000, 'x');
    t.add(long_text.c_str()).add_decimal(12345);
    EXPECT_GT(t.size(), 400u);
    // An all-x result also shows that the number added after the overflow left no digit behind.
    EXPECT_EQ(std::string(t.data(), t.size()), std::string(t.size(), 'x'));
}

// Volatile, so the compiler can't conclude that the recursion has no end. Depth counts up from 0
// and doesn't meet -1 before the stack runs out.
volatile int g_never = -1;

[[gnu::noinline]] int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == g_never) return 0;
    // Reading the frame after the call keeps this from becoming a tail call, which could loop
    // without using up the stack.
    return recurse(depth + 1) + frame[0];
}

TEST(FatalSignalReport, AFatalSignalEndsTheProcessWithWhatWhereAndWhen)
{
    // A board that ran a little code in SRAM, as a crash inside the
    // emulator would find it.
    constexpr uint32_t kAt = 0x10008000;
    Board board(image(), BoardOptions{});
    const uint16_t code[] = {0x2001, 0x4770};  // movs r0, #1; bx lr
    board.write_memory(kAt, code, sizeof code);
    ASSERT_EQ(board.call_address(kAt).run.reason, StopReason::stop_condition);
    char when[96];
    // The parentheses are escaped because this text becomes part of a regular expression.
    std::snprintf(when, sizeof when, " at %.6f s \\(cycle %llu\\)", board.clock().seconds(),
                  static_cast<unsigned long long>(board.clock().now()));
    const std::string where = std::string(" in the block at 0x10008000") + when;

    struct Case {
        const char *name;
        std::function<void()> crash;
        std::string what;
    };
    const Case cases[] = {
        {"an invalid access", [] { std::raise(SIGSEGV); },
         "SIGSEGV: invalid memory access at host address 0x[0-9a-f]+"},
        {"a stack overflow", [] { recurse(0); }, "SIGSEGV: invalid memory access at host address 0x[0-9a-f]+"},
        {"a bus error", [] { std::raise(SIGBUS); }, "SIGBUS: bus error at host address 0x[0-9a-f]+"},
        {"an abort", [] { std::abort(); }, "SIGABRT: aborted"},
    };
    for (const Case &c : cases) {
        const std::string expected = "^final state: fault: the simulator crashed \\(" + c.what + "\\)" + where +
                                     "; nothing more of the run is reported\n$";
        // The statement runs in a child process, so the parent's board stays as it was for the
        // next case. A child killed by the signal itself would fail ExitedWithCode(1).
        EXPECT_EXIT(
            {
                FatalSignalReport report("final state: fault: ", STDERR_FILENO);
                report.watch(&board);
                c.crash();
            },
            testing::ExitedWithCode(1), expected)
            << c.name;
    }
}

TEST(FatalSignalReport, WithoutARunItSaysWhatCame)
{
    EXPECT_EXIT(
        {
            FatalSignalReport report("speedlab: ", STDERR_FILENO);
            std::raise(SIGILL);
        },
        testing::ExitedWithCode(1),
        "^speedlab: the simulator crashed \\(SIGILL: illegal instruction at host address 0x[0-9a-f]+\\); nothing more");
}

TEST(FatalSignalReport, OneIsInForceAtATime)
{
    {
        FatalSignalReport report("", STDERR_FILENO);
        EXPECT_THROW(FatalSignalReport("", STDERR_FILENO), std::logic_error);
    }
    EXPECT_NO_THROW(FatalSignalReport("", STDERR_FILENO));
}

TEST(FatalSignalReport, ItsEndRestoresTheHandlersBefore)
{
    // SA_ONSTACK lets the handler run when the normal stack is used up, SA_SIGINFO passes it the
    // fault address, and SA_RESETHAND restores the default action on entry, so the same signal
    // coming again can't re-enter it.
    constexpr int kOwnFlags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction before {};
        // A null new action only reads the current one.
        sigaction(signal, nullptr, &before);
        {
            FatalSignalReport report("", STDERR_FILENO);
            struct sigaction during {};
            sigaction(signal, nullptr, &during);
            EXPECT_EQ(during.sa_flags & kOwnFlags, kOwnFlags) << signal;
        }
        struct sigaction after {};
        sigaction(signal, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler) << signal;
        EXPECT_EQ(after.sa_flags & kOwnFlags, before.sa_flags & kOwnFlags) << signal;
    }
}

}  // namespace
}  // namespace speedlab

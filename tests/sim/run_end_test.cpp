// How a run ends: the first stop or fault decides everything the result
// says of the end, the core's exceptions are faults of their kinds, and a
// new run (a function called) starts without the last one's end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/run_end.h"
#include "common/elf_image.h"
#include "core/clock.h"
#include "core/cpu.h"

namespace speedlab {
namespace {

// The static is loaded at the first call, and later calls return a reference to that one constant
// object, so the tests share it. If the load throws, the static stays uninitialised and the next
// call tries again.
const ElfImage &image()
{
    static const ElfImage loaded = ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

// GoogleTest builds a new fixture for each test, so no end or warning carries over from one test
// to another. `end` is built from `cpu` and `clock` and must stay declared after them, because
// members are initialised in order of declaration.
class RunEndTest : public ::testing::Test {
protected:
    Cpu cpu;
    Clock clock;
    RunEnd end{cpu, clock, image()};
};

TEST_F(RunEndTest, TheFirstEndDecidesReasonMessageKindAndPlace)
{
    // Each case ends the run once, and then tries every other way to end it.
    struct Case {
        const char *name;
        std::function<void(RunEnd &)> first;
        StopReason reason;
        FaultKind kind;
        uint32_t pc;
        const char *message;
    };
    const Case cases[] = {
        {"fault_at", [](RunEnd &e) { e.fault_at(0x100, FaultKind::bad_access, "first"); }, StopReason::fault,
         FaultKind::bad_access, 0x100, "first"},
        {"a model's fault", [](RunEnd &e) { e.fault("first"); }, StopReason::fault, FaultKind::other, 0, "first"},
        {"stop_at", [](RunEnd &e) { e.stop_at(0x200, StopReason::idle, "first"); }, StopReason::idle, FaultKind::none,
         0x200, "first"},
        {"stop", [](RunEnd &e) { e.stop(StopReason::waiting_forever, "first"); }, StopReason::waiting_forever,
         FaultKind::none, 0, "first"},
    };
    for (const Case &c : cases) {
        // Each case needs its own core, clock and RunEnd: an end already recorded would win over
        // the one this case makes.
        Cpu core;
        Clock time;
        RunEnd e(core, time, image());
        time.advance(1200);  // 100 us at the reset rates
        c.first(e);
        // The clock moves on after the first end so that the two times differ: the message must
        // keep 1200 cycles (0.000100 s), while the result's `seconds` shows all 2400 (0.0002 s).
        time.advance(1200);
        // The later ends use other addresses, kinds and texts than the first, so a field that one
        // of them overwrote would show in the checks below.
        e.fault_at(0x300, FaultKind::unaligned_access, "later");
        e.fault("later");
        e.stop_at(0x400, StopReason::time_limit, "later");
        e.stop(StopReason::interrupted, "later");
        e.core_exception(7);
        e.emulator_stopped(UC_ERR_INSN_INVALID);
        const RunResult r = e.result(0.0);
        EXPECT_TRUE(e.stopping()) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(e.fault_kind(), c.kind) << c.name;
        // The two cases that pass no address expect 0, since nothing in this loop sets the core's
        // PC.
        EXPECT_EQ(r.pc, c.pc) << c.name;
        // The time in the message is the end's, not the result's.
        EXPECT_EQ(r.message, std::string(c.message) + " at 0.000100 s") << c.name;
        EXPECT_DOUBLE_EQ(r.seconds, 0.0002) << c.name;
    }
}

TEST_F(RunEndTest, CoreExceptionsAreFaultsOfTheirKind)
{
    struct Case {
        uint32_t number;
        FaultKind kind;
        const char *named;
    };
    const Case cases[] = {
        {1, FaultKind::undefined_instruction, "undefined instruction"},
        {3, FaultKind::bad_access, "prefetch abort"},
        {4, FaultKind::bad_access, "data abort"},
        {7, FaultKind::breakpoint_instruction, "BKPT"},
        {17, FaultKind::undefined_instruction, "NOCP"},
        {22, FaultKind::unaligned_access, "UNALIGNED"},
    };
    const uint32_t main_address = image().symbol("main").address;
    for (const Case &c : cases) {
        Cpu core;
        Clock time;
        RunEnd e(core, time, image());
        // core_exception() is given only a number, so the place in the result has to come from the
        // core's PC, set here to the start of `main`.
        core.set_reg(UC_ARM_REG_PC, main_address);
        e.core_exception(c.number);
        const RunResult r = e.result(0.0);
        EXPECT_EQ(e.fault_kind(), c.kind) << c.number;
        EXPECT_EQ(r.pc, main_address) << c.number;
        EXPECT_EQ(r.where, "main") << c.number;
        EXPECT_NE(r.message.find(c.named), std::string::npos) << r.message;
        // The number must stand in brackets right before the place: exception 7 has to give "(7)
        // at main" in the message.
        EXPECT_NE(r.message.find("(" + std::to_string(c.number) + ") at main"), std::string::npos) << r.message;
    }
}

TEST_F(RunEndTest, AnEmulatorErrorEndsTheRunOnlyIfNothingElseDid)
{
    cpu.set_reg(UC_ARM_REG_PC, 0x40);
    // UC_ERR_OK is no error, so it must leave the run without an end.
    end.emulator_stopped(UC_ERR_OK);
    EXPECT_FALSE(end.stopping());
    end.emulator_stopped(UC_ERR_INSN_INVALID);
    EXPECT_EQ(end.fault_kind(), FaultKind::undefined_instruction);
    EXPECT_EQ(end.result(0.0).pc, 0x40u);
    // The second error comes after an end is recorded, and the kind must stay that of the first.
    end.emulator_stopped(UC_ERR_NOMEM);
    EXPECT_EQ(end.fault_kind(), FaultKind::undefined_instruction);
}

TEST_F(RunEndTest, WithoutAnEndTheResultIsWhereTheCoreStopped)
{
    const uint32_t main_address = image().symbol("main").address;
    cpu.set_reg(UC_ARM_REG_PC, main_address);
    const RunResult r = end.result(1.5);
    EXPECT_EQ(r.reason, StopReason::stop_condition);
    EXPECT_EQ(r.pc, main_address);
    EXPECT_EQ(r.message, "stopped at main");
    EXPECT_EQ(r.wall_seconds, 1.5);
}

TEST_F(RunEndTest, WarningsAreKeptOnceEachAndOutliveARestart)
{
    end.warning("PWM1 was read while unpowered");
    end.warning("QEI was read while unpowered");
    // A repeat of the first warning: three calls must leave two entries, in the order they first
    // came.
    end.warning("PWM1 was read while unpowered");
    end.fault_at(0x100, FaultKind::bad_access, "first");
    end.restart();
    EXPECT_FALSE(end.stopping());
    EXPECT_EQ(end.fault_kind(), FaultKind::none);
    // The next run's end is its own.
    end.fault("second");
    const RunResult r = end.result(0.0);
    EXPECT_EQ(end.fault_kind(), FaultKind::other);
    // Not 0x100, the place of the fault before the restart: this fault has no address and the
    // core's PC was never set.
    EXPECT_EQ(r.pc, 0u);
    EXPECT_EQ(r.message, "second at 0.000000 s");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"PWM1 was read while unpowered", "QEI was read while unpowered"}));
}

TEST_F(RunEndTest, CallbackErrorsAreSimulatorErrorsAtTheRunningBlock)
{
    end.callback_failed(0x1234, std::runtime_error("no room"));
    const RunResult r = end.result(0.0);
    EXPECT_EQ(end.fault_kind(), FaultKind::other);
    // The place is the block address passed in, as the core's PC was never set to it.
    EXPECT_EQ(r.pc, 0x1234u);
    EXPECT_EQ(r.message, "simulator error: no room at 0.000000 s");
}

}  // namespace
}  // namespace speedlab

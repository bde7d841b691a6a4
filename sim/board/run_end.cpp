/*
 * Funnels each way a run can end into one record and turns that record into a RunResult. Core
 * exceptions, emulator errors and exceptions thrown in callbacks are put into words and given a
 * fault kind, then go through fault_at() and stop_at() to stop(), the one place that raises
 * stopping_ and halts the core. Each layer tests stopping_ before it writes its own field, so a
 * late report cannot mix its kind or place into the first one's. result() trusts the recorded
 * fields only while stopping_ is set, and restart() clears it for the next run.
 */
#include "run_end.h"

#include <algorithm>
#include <cstdio>

#include "plant/plant.h"

namespace speedlab {

namespace {

// Unicorn's numbers of the core's exceptions that are faults of their own kind.
constexpr uint32_t kExceptionPrefetchAbort = 3;
constexpr uint32_t kExceptionDataAbort = 4;
constexpr uint32_t kExceptionBreakpoint = 7;
constexpr uint32_t kExceptionUnaligned = 22;

const char *exception_name(uint32_t n)
{
    // Unicorn's numbering of the core's exceptions.
    switch (n) {
    case 1: return "undefined instruction (UsageFault)";
    case 2: return "SVC";
    case 3: return "prefetch abort (BusFault)";
    case 4: return "data abort (BusFault)";
    case 5: return "interrupt";
    case 7: return "breakpoint (BKPT)";
    case 8: return "exception return";
    case 16: return "semihosting call";
    case 17: return "coprocessor access (UsageFault NOCP)";
    case 18: return "invalid state (UsageFault INVSTATE)";
    case 19: return "stack limit (UsageFault STKOF)";
    case 22: return "unaligned access (UsageFault UNALIGNED)";
    default: return "exception";
    }
}

// Numbers without a kind of their own, such as 2 (SVC) or 17 (coprocessor access), fall through to
// undefined_instruction, as does a number that exception_name() knows only as "exception".
FaultKind exception_kind(uint32_t n)
{
    if (n == kExceptionBreakpoint) return FaultKind::breakpoint_instruction;
    if (n == kExceptionPrefetchAbort || n == kExceptionDataAbort) return FaultKind::bad_access;
    if (n == kExceptionUnaligned) return FaultKind::unaligned_access;
    return FaultKind::undefined_instruction;
}

}  // namespace

std::string to_string(StopReason reason)
{
    switch (reason) {
    case StopReason::idle: return "idle";
    case StopReason::waiting_forever: return "waiting for ever";
    case StopReason::fault: return "fault";
    case StopReason::time_limit: return "time limit";
    case StopReason::stop_condition: return "stopped";
    case StopReason::interrupted: return "interrupted";
    }
    return "?";
}

std::string seconds_text(double s)
{
    // snprintf cuts the text to fit, so a huge value loses its tail rather than overrunning the
    // buffer.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f s", s);
    return buf;
}

std::string describe_code(const ElfImage &image, uint32_t address)
{
    const std::string name = image.describe(address);
    return name.empty() ? hex(address, 8) : name;
}

void RunEnd::stop(StopReason reason, const std::string &message)
{
    if (stopping_) return;
    stopping_ = true;
    reason_ = reason;
    // The time is appended here once for all callers: "idle" at 1.5 s becomes "idle at 1.500000
    // s".
    message_ = message + " at " + seconds_text(clock_.seconds());
    cpu_.stop();
}

void RunEnd::stop_at(uint32_t pc, StopReason reason, const std::string &message)
{
    // stop() makes the same test, but only after pc_ would have been overwritten.
    if (stopping_) return;
    pc_ = pc;
    stop(reason, message);
}

void RunEnd::fault_at(uint32_t pc, FaultKind kind, const std::string &message)
{
    if (stopping_) return;
    fault_kind_ = kind;
    stop_at(pc, StopReason::fault, message);
}

void RunEnd::fault(const std::string &message)
{
    if (stopping_) return;
    fault_kind_ = FaultKind::other;
    stop(StopReason::fault, message);
}

void RunEnd::warning(const std::string &message)
{
    // Compared by whole text, so messages that differ only in a number are kept separately.
    if (std::find(warnings_.begin(), warnings_.end(), message) == warnings_.end()) warnings_.push_back(message);
}

void RunEnd::core_exception(uint32_t number)
{
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    fault_at(pc, exception_kind(number),
             std::string("core exception: ") + exception_name(number) + " (" + std::to_string(number) + ") at " +
                 describe_code(image_, pc) +
                 "; the simulator does not model exception entry, and this firmware takes none");
}

void RunEnd::emulator_stopped(uc_err err)
{
    // Once an end is recorded, an error from the emulator adds nothing to it.
    if (err == UC_ERR_OK || stopping_) return;
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    const std::string where = describe_code(image_, pc);
    if (err == UC_ERR_INSN_INVALID) {
        fault_at(pc, FaultKind::undefined_instruction, "undefined instruction (UsageFault) at " + where);
    } else if (err == UC_ERR_NOMEM) {
        fault_at(pc, FaultKind::other,
                 "the emulator ran out of memory (" + std::string(uc_strerror(err)) + ") at " + where);
    } else {
        fault_at(pc, FaultKind::other, std::string("the emulator stopped: ") + uc_strerror(err) + " at " + where);
    }
}

void RunEnd::callback_failed(uint32_t block, const std::exception &e)
{
    // A bench that cannot go on is the run's fault, not the simulator's.
    const bool bench = dynamic_cast<const plant::RunawayError *>(&e) != nullptr;
    // The place is the block's address as passed in, not the core's PC register.
    fault_at(block, FaultKind::other, bench ? std::string(e.what()) : std::string("simulator error: ") + e.what());
}

RunResult RunEnd::result(double wall_seconds) const
{
    RunResult r;
    const uint32_t core_pc = cpu_.reg(UC_ARM_REG_PC);
    r.reason = stopping_ ? reason_ : StopReason::stop_condition;
    r.message = stopping_ ? message_ : "stopped at " + describe_code(image_, core_pc);
    r.pc = stopping_ ? pc_ : core_pc;
    r.where = describe_code(image_, r.pc);
    r.cycles = clock_.now();
    r.seconds = clock_.seconds();
    r.wall_seconds = wall_seconds;
    r.warnings = warnings_;
    return r;
}

void RunEnd::restart()
{
    stopping_ = false;
    // stop() and fault() do not write pc_, so an old place would otherwise show up in the next
    // run's result. reason_ and message_ can stay, since result() ignores them until the next
    // stop.
    pc_ = 0;
    fault_kind_ = FaultKind::none;
}

}  // namespace speedlab

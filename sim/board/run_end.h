// How a run of the board ends: the first stop or fault found ends it (the
// core is stopped at once, and what comes after changes nothing of the
// reason, the message, the kind of fault or the place), the warnings the
// models gave on the way, and the run's result from all of that.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "board/board_options.h"
#include "common/elf_image.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/peripheral.h"

namespace speedlab {

// What kind of fault ended a run, for a debugger that reports it as a signal.
enum class FaultKind {
    none,
    bad_access,             // unmapped memory, a write to flash, the stack overflowing
    unaligned_access,       // to a peripheral register
    undefined_instruction,  // including FP instructions with the FPU off
    breakpoint_instruction,
    other,  // a peripheral set up as the board would not run, a failed start-up check
};

struct RunResult {
    StopReason reason = StopReason::fault;
    std::string message;
    uint32_t pc = 0;
    std::string where;  // symbol+offset of pc
    Cycle cycles = 0;
    double seconds = 0.0;  // virtual
    double wall_seconds = 0.0;
    std::vector<std::string> warnings;
};

// "12.345678 s".
std::string seconds_text(double s);
// "function+0x12", or the bare address outside the image's functions.
std::string describe_code(const ElfImage &image, uint32_t address);

// The models report their faults and warnings here (as Diagnostics).
class RunEnd final : public Diagnostics {
public:
    RunEnd(Cpu &cpu, const Clock &clock, const ElfImage &image) : cpu_(cpu), clock_(clock), image_(image) {}
    RunEnd(const RunEnd &) = delete;
    RunEnd &operator=(const RunEnd &) = delete;

    bool stopping() const { return stopping_; }
    // Ends the run (unless it is ending already); the message is given the
    // virtual time. A stop without a place leaves the run's pc at 0.
    void stop(StopReason reason, const std::string &message);
    void stop_at(uint32_t pc, StopReason reason, const std::string &message);
    // A fault of the given kind found at `pc`; fault() is one of a model's.
    void fault_at(uint32_t pc, FaultKind kind, const std::string &message);
    void fault(const std::string &message) override;
    // Each message once.
    void warning(const std::string &message) override;
    // A core exception (Unicorn's number), an error the emulator's run
    // stopped with, an exception thrown in one of the emulator's callbacks
    // while the block at `block` ran (0 for none).
    void core_exception(uint32_t number);
    void emulator_stopped(uc_err err);
    void callback_failed(uint32_t block, const std::exception &e);

    // Set once a fault has ended the run.
    FaultKind fault_kind() const { return fault_kind_; }
    // The run as it stands: where it ended, or where the core stopped
    // without an end (a caller's stop point).
    RunResult result(double wall_seconds) const;
    // A new run from where the core stands (a function called); the
    // warnings stay.
    void restart();

private:
    Cpu &cpu_;
    const Clock &clock_;
    const ElfImage &image_;
    bool stopping_ = false;
    StopReason reason_ = StopReason::fault;
    std::string message_;
    uint32_t pc_ = 0;
    FaultKind fault_kind_ = FaultKind::none;
    std::vector<std::string> warnings_;
};

}  // namespace speedlab

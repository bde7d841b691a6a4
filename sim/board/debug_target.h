// What a debugger's monitor (debug_monitor.h) asks of the board it holds:
// the core's registers, memory as the firmware sees it, hooks of its own on
// the core, and running the core from where it halted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/run_end.h"
#include "core/cpu.h"
#include "core/peripheral.h"
#include "core/sram.h"

namespace speedlab {

class DebugMonitor;

class DebugTarget {
public:
    // Attaches the monitor whose halts and watches the board obeys; null
    // detaches it.
    virtual void attach_debugger(DebugMonitor *monitor) = 0;

    // Unicorn register ids (UC_ARM_REG_*); d registers by index 0..15.
    virtual uint32_t core_register(int id) const = 0;
    virtual void set_core_register(int id, uint32_t value) = 0;
    virtual uint64_t double_register_bits(int index) const = 0;
    virtual void set_double_register_bits(int index, uint64_t bits) = 0;

    // Flash and SRAM as the firmware sees them.
    virtual void read_memory(uint32_t address, void *out, size_t n) const = 0;
    virtual void write_memory(uint32_t address, const void *in, size_t n) = 0;
    // A register written as the firmware writes it, with its effects,
    // between two blocks: the block the core halted in stays the one its
    // later accesses are traced to.
    virtual void write_register(uint32_t address, uint32_t value, unsigned width) = 0;
    virtual const Sram &sram() const = 0;
    virtual const std::vector<Peripheral *> &peripherals() const = 0;

    // The debugger's own hooks on the core (Cpu's of the same names).
    virtual uc_hook hook_code_range(uint32_t begin, uint32_t end, uc_cb_hookcode_t callback, void *user) = 0;
    virtual uc_hook hook_reads_range(uint32_t begin, uint32_t end, uc_cb_hookmem_t callback, void *user) = 0;
    virtual void remove_hook(uc_hook hook) = 0;
    virtual void drop_translations(uint32_t begin, uint32_t end) = 0;

    // The run is over (idle, fault, time limit, ...).
    virtual bool ended() const = 0;
    // Stops the core from a hook, before the instruction the hook is at.
    virtual void halt_core() = 0;
    struct Resumed {
        RunResult result;  // where the run stands, the wall time since this resume
        // The core halted again in a wait the board fast-forwards before
        // the wait was over (see Scheduler::finish_halted_wait()).
        bool halted_in_wait = false;
    };
    // Runs the core from `pc` until a hook halts it or the run ends.
    virtual Resumed resume_core(uint32_t pc) = 0;
    // Where the run stands, as a result.
    virtual RunResult outcome() const = 0;

protected:
    ~DebugTarget() = default;
};

}  // namespace speedlab

// A debugger's hold on the board: it halts the core at breakpoints, after
// watched SRAM accesses, after single instructions or on request, and lets
// the run go on from there as if it had never stopped. Virtual time stands
// still while the core is halted, no cycle is counted twice when a block is
// resumed in its middle, and reads through it have no side effects, so a
// debugged run makes the same logs and traces as one without a debugger.
//
// Every halt is before an instruction, whose address the hook that halts
// knows: a requested halt at the entry of the next block (before its cycles
// are counted), or in a wait the board fast-forwards (see
// Scheduler::finish_halted_wait()); the others at the instruction itself.
// What the board's own hooks count for an instruction the core halts
// before is counted when it runs (halts_before()).
//
// Breakpoints never touch flash: each is a code hook on its one address, so
// only the blocks that hold one pay for it. Watches on stores come from the
// board's SRAM store path, watches on loads from a load hook on the watched
// range only; while a watch is set, a hook on every instruction halts the
// core right after the access (an emulator cannot stop a block in its
// middle otherwise), so a run with a watch set is slower. A step is such a
// hook for the one instruction.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"

namespace speedlab {

class DebugMonitor {
public:
    enum class Access { write, read, any };
    enum class HaltKind {
        breakpoint,
        watch,
        step,       // the instructions asked for have run
        requested,  // request_halt()
        ended,      // the run is over (idle, fault, time limit, ...): see `result`
    };
    struct Halt {
        HaltKind kind = HaltKind::requested;
        uint32_t pc = 0;
        Access watch_access = Access::write;
        uint32_t watch_address = 0;  // the watched range's start
        RunResult result;            // for `ended`
    };
    enum class RegionKind { flash, sram, peripheral };
    struct Region {
        RegionKind kind;
        uint32_t base;
        uint32_t size;
        std::string name;
    };

    // Attaches to `board`, whose core stands where it is (at first the reset
    // vector); detaches when destroyed, taking its hooks with it. All it
    // does to the board goes through the board's DebugTarget.
    explicit DebugMonitor(Board &board);
    ~DebugMonitor();
    DebugMonitor(const DebugMonitor &) = delete;
    DebugMonitor &operator=(const DebugMonitor &) = delete;

    // Runs until a breakpoint, a watched access, a requested halt or the
    // end of the run.
    Halt resume();
    // Runs one instruction (or less, if the run ends or a watch fires; an
    // IT instruction with the instructions it makes conditional).
    Halt step();
    // Called every few thousand blocks while the core runs, every few
    // hundred steps of a wait the board fast-forwards (every step when paced
    // to the wall clock) and while the board waits for the far end of the
    // serial line: the place to look for a debugger's interrupt and call
    // request_halt().
    void set_poll(std::function<void()> poll) { poll_ = std::move(poll); }
    void request_halt() { halt_requested_ = true; }
    bool halt_requested() const { return halt_requested_; }
    // Polls now (from a long wait the board fast-forwards); true if the
    // core is to halt.
    bool poll_for_halt()
    {
        if (poll_) poll_();
        return halt_requested_;
    }
    bool ended() const { return target_.ended(); }
    // Where the run stands, as a result (for a run the debugger ends).
    RunResult status() const;

    // False for an address outside flash (breakpoints) or SRAM (watches).
    bool add_breakpoint(uint32_t address);
    bool remove_breakpoint(uint32_t address);
    bool add_watch(Access access, uint32_t address, uint32_t length);
    bool remove_watch(Access access, uint32_t address, uint32_t length);
    void remove_all();

    // Unicorn register ids (UC_ARM_REG_*); d registers by index 0..15.
    uint32_t core_register(int id) const { return target_.core_register(id); }
    // The emulator takes bit 0 of a PC written for the Thumb state, the
    // core's only one: it is kept set.
    void set_core_register(int id, uint32_t value)
    {
        target_.set_core_register(id, id == UC_ARM_REG_PC ? value | 1u : value);
    }
    uint64_t double_register_bits(int index) const { return target_.double_register_bits(index); }
    void set_double_register_bits(int index, uint64_t bits) { target_.set_double_register_bits(index, bits); }

    // Memory as a debugger sees it: flash and SRAM as they are, peripheral
    // registers through the models' side-effect-free reads. False if any
    // byte is outside the regions.
    bool read_memory(uint32_t address, uint8_t *out, size_t n) const;
    // SRAM bytes, or one aligned 1-, 2- or 4-byte peripheral register
    // written as the firmware writes it (with its effects). Flash is read-only.
    bool write_memory(uint32_t address, const uint8_t *in, size_t n);
    std::vector<Region> regions() const;

    const Board &board() const { return board_; }

    // Called by the board.
    // At each block's entry, before its cycles are counted: true when the
    // board must not count them (the block halts here, or its cycles were
    // counted when the core first entered it, before it halted in its middle).
    bool on_block_entry(uint32_t address, uint32_t size);
    void on_sram_store(uint32_t address, unsigned size)
    {
        if (!watches_.empty()) note_store(address, size);
    }
    // Before the instruction at `address` runs (asked from the board's own
    // hooks there, which come before the debugger's): true if the core
    // halts before it. What such a hook counts for the instruction is
    // counted when it runs, after the halt.
    bool halts_before(uint32_t address) const;

private:
    struct Watch {
        Access access;
        uint32_t address, length;
        uc_hook load_hook;  // 0 for a watch on stores only
    };
    struct Span {
        bool valid = false;
        uint32_t begin = 0, end = 0;
    };

    Halt run();
    void halt_here(HaltKind kind, uint32_t pc);
    // A result of the board's, with the wall time of every resume so far.
    RunResult with_running_time(RunResult r);
    void note_store(uint32_t address, unsigned size);
    void note_load(uint32_t address, int size);
    void note_access(Access access, uint32_t address, uint32_t size);
    bool breaks_at(uint32_t address) const;
    bool step_ends_at(uint32_t address) const;
    bool watch_halts_at(uint32_t address) const;
    void on_breakpoint(uint32_t address);
    void on_instruction(uint32_t address);
    void on_step(uint32_t address);
    // For the hooks on every instruction, which note each one they pass:
    // true for an instruction an IT instruction made conditional, where the
    // core must not halt. While it runs a block the emulator keeps the IT
    // state to itself: a core stopped there would go on with those
    // instructions unconditional.
    void note_instruction(uint32_t address)
    {
        recent_[recent_next_] = address;
        recent_next_ = (recent_next_ + 1) % recent_.size();
        recent_count_ = std::min(recent_count_ + 1, recent_.size());
    }
    bool among_conditional_instructions(uint32_t address) const;
    bool in_region(RegionKind kind, uint32_t address, size_t n) const;
    const Peripheral *peripheral_for(uint32_t address, size_t n) const;

    static void breakpoint_hook(uc_engine *, uint64_t address, uint32_t size, void *user);
    static void instruction_hook(uc_engine *, uint64_t address, uint32_t size, void *user);
    static void step_hook(uc_engine *, uint64_t address, uint32_t size, void *user);
    static void load_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value, void *user);

    const Board &board_;  // for what a debugger reports of the run
    DebugTarget &target_;
    std::function<void()> poll_;
    bool halt_requested_ = false;
    unsigned blocks_since_poll_ = 0;

    std::map<uint32_t, uc_hook> breakpoints_;
    std::vector<Watch> watches_;
    uc_hook instruction_hook_ = 0;  // while a watch is set
    bool watch_fired_ = false;
    Access fired_access_ = Access::write;
    uint32_t fired_address_ = 0;

    // The last block whose cycles were counted, and the part of it still to
    // run when the core halted in it.
    Span counted_;
    Span resume_rest_;
    bool halted_at_entry_ = false;
    bool halted_ = false;
    HaltKind halt_kind_ = HaltKind::requested;
    uint32_t halt_pc_ = 0;  // the instruction the core halted before
    uint32_t resume_pc_ = 0;
    // The last instructions the hooks on every instruction passed: an IT
    // block has at most four.
    std::array<uint32_t, 4> recent_{};
    size_t recent_next_ = 0, recent_count_ = 0;
    bool stepping_ = false;
    bool step_began_ = false;  // the step's instruction has started
    bool pass_breakpoint_at_resume_ = false;
    // Wall time the core has run, summed over resumes: a halt is no part
    // of the run's (virtual time stands still then too).
    double running_wall_seconds_ = 0.0;
};

}  // namespace speedlab

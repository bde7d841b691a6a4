// What the blocks the core runs cost in cycles: each block's analysis (its
// cycles at zero wait states, its flash fetches), the refill of a taken
// branch, the flash accelerator's stalls, and the divides, which take as
// long as their operands say.
//
// charge() is called for every block the core runs, the hottest code of the
// simulator: a block on a path run lately costs one look at the links of the
// block before (core/block_cost_cache.h); what is rare is out of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "board/board_options.h"
#include "board/memory_bus.h"
#include "board/run_end.h"
#include "common/elf_image.h"
#include "core/block_cost_cache.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/cycle_model.h"

namespace speedlab {

class DebugMonitor;

class BlockCosting final {
public:
    // Blocks are read through `bus`; code translated from SRAM past the
    // options' budget ends the run through `end`.
    BlockCosting(const ElfImage &image, Cpu &cpu, Clock &clock, MemoryBus &bus, RunEnd &end,
                 const BoardOptions &options);
    BlockCosting(const BlockCosting &) = delete;
    BlockCosting &operator=(const BlockCosting &) = delete;

    // Advances the clock by what the block at `address` costs, run after
    // the block charged last; it is the running block from here on.
    void charge(uint32_t address, uint32_t size)
    {
        if (const BlockLink *l = costs_.follow(address, size)) {
            commit(l->cycles, l->instructions);
            return;
        }
        // From the analysis itself: a link is followed only for a block
        // whose count fits its 16 bits.
        const uint32_t cycles = enter(address, size).cycles;
        commit(cycles, costs_.last_block()->instructions);
    }
    // The same for the common case, a block that followed the one charged
    // last on one of the two paths it took lately, with the time it ends at
    // in `now`; false, with nothing charged, for any other.
    bool charge_followed(uint32_t address, uint32_t size, Cycle &now)
    {
        return charge_link(costs_.follow_linked(address, size), now);
    }
    // The same, after charge_followed() found nothing, for a block on any
    // other path the cost cache keeps (a return to one of many callers).
    // Such a block is never an endless loop.
    bool charge_kept(uint32_t address, uint32_t size, Cycle &now)
    {
        return charge_link(costs_.follow_kept(address, size), now);
    }
    // The block the core runs (the last one charged); null before the
    // first, or after forget_running_block().
    const BlockInfo *running_block() const { return set_aside_ ? block_ : costs_.last_block(); }
    uint32_t running_address() const
    {
        const BlockInfo *b = running_block();
        return b ? b->address : 0;
    }
    void forget_running_block() { set_running_block(nullptr); }
    // The block the core halted in is running again (after a register
    // access made between blocks).
    void resume_block(const BlockInfo *block) { set_running_block(block); }
    // Instructions charged so far.
    uint64_t instructions() const { return instructions_; }

    // Hooks every divide in the image's functions (or, without symbols,
    // every place that could start one), and in code placed from outside.
    void hook_divides();
    void hook_divides_in(uint32_t address, const void *code, size_t n);
    // The debugger whose halts before a divide leave it uncounted until it
    // runs; null for none.
    void set_debugger(const DebugMonitor *debug) { debug_ = debug; }
    // FLASHCFG changed: the flash's access time.
    void set_flash_access_clocks(uint32_t clocks) { costs_.set_access_clocks(clocks); }
    // The blocks' costs, which the scheduler tells of the polls it
    // fast-forwards.
    BlockCostCache &costs() { return costs_; }

    // These blocks of SRAM, or all of them, were written over.
    void forget_sram_blocks(const std::vector<CodeSpan> &blocks);
    void forget_sram_code();

private:
    Cycle commit(uint32_t cycles, uint32_t instructions)
    {
        const Cycle now = clock_.now() + cycles;
        clock_.advance(cycles);
        instructions_ += instructions;
        return now;
    }
    // Charges the block a link leads to, if there is one.
    bool charge_link(const BlockLink *l, Cycle &now)
    {
        if (l == nullptr) return false;
        now = commit(l->cycles, l->instructions);
        return true;
    }
    [[gnu::noinline]] const BlockLink &enter(uint32_t address, uint32_t size);
    // The running block is `block` until the next block is charged.
    void set_running_block(const BlockInfo *block);
    const BlockInfo &lookup_block(uint32_t address, uint32_t size);
    void charge_sram_translation(const BlockInfo &b);
    void forget_sram_block(uint32_t address);
    void forget_running(std::unique_ptr<BlockInfo> &block);
    void on_divide(uint32_t address);
    static void divide_hook(uc_engine *, uint64_t address, uint32_t size, void *user);

    const ElfImage &image_;
    Cpu &cpu_;
    Clock &clock_;
    MemoryBus &bus_;
    RunEnd &end_;
    const uint64_t sram_translation_budget_;
    CycleModel cycle_model_;
    BlockCostCache costs_;
    std::map<uint32_t, Divide> divides_;  // by address
    // Analysed blocks, by address; looked up only for paths the cost cache
    // has not linked.
    std::unordered_map<uint32_t, std::unique_ptr<BlockInfo>> blocks_;
    // The running block is the cost cache's last, unless set aside: then
    // block_, until a block is charged (which then goes off the known paths).
    bool set_aside_ = false;
    const BlockInfo *block_ = nullptr;
    // The running block's analysis after a store wrote over the block: kept
    // until the block ends, for what it reports.
    std::unique_ptr<BlockInfo> rewritten_block_;
    // Bytes of the emulator's code buffer that code translated from SRAM
    // took, as estimated from the blocks' cycles.
    uint64_t sram_translated_bytes_ = 0;
    uint64_t instructions_ = 0;
    const DebugMonitor *debug_ = nullptr;
};

}  // namespace speedlab

// What a basic block of Thumb code costs in CPU cycles, and what kind of
// block it is, from its instructions (decoded with Capstone); and the flash
// accelerator, which adds the stalls of fetches from flash.
//
// Core costs (Cortex-M4, zero wait states). How sure each is, as the
// register notes grade their sources: V two sources agree, S one source,
// U an assumption.
//   data processing, MOV/MOVW/MOVT, MUL/MLA/MLS, IT                    1   V (MUL S)
//   long multiplies                                                    1   U
//   SDIV/UDIV: 2 here, the rest at run time from the operands
//     (see divide_cycles)                                              2..12 U, rule U
//   LDR family 2; an LDR right after an LDR/STR of one register whose
//     address does not need what that one loaded pipelines with it: 1 V
//   LDRD 3, STRD 3 (1 + 2 registers), STR family 1                     U
//   LDM/STM/PUSH/POP and VLDM/VSTM/VPUSH/VPOP: 1 + registers moved     U
//   VLDR/VSTR 2, VDIV/VSQRT 14                                         U
//   VMOV 1, and 2 between two core registers and a D register (or two
//     S registers); single-cycle FP arithmetic 1; VFMA/VMLA family 3  S
//   ISB 3, other barriers 1                                            U
//   a branch, or a write to PC, that is taken: 2 more (pipeline refill,
//   1..3), charged when the next block turns out not to be the
//   fall-through                                                       V
// Every instruction costs at least one cycle.
//
// Flash accelerator (the LPC40xx's flash memory accelerator; its chapter of
// the family's manual was not at hand, the model follows the LPC176x one,
// which the register notes take for the same design):
//   - flash is read in 128-bit (16-byte) lines                          S
//   - four lines are held, least recently used out; instruction and
//     data fetches share them                                          U (count), S (sharing)
//   - a fetch from a held line costs nothing beyond the core costs      S
//   - a line that is not held costs the programmed access time,
//     FLASHTIM + 1 CPU clocks (5 at 120 MHz as the firmware sets it),
//     as a stall of the core                                            S
//   - entering a line starts a prefetch of the next one (unless held);
//     reaching it before the prefetch is done waits for the rest       S
//   - a demand fetch does not wait for a prefetch in flight to another
//     line (no contention between the two)                              U
//   - the data fetches seen are those whose address the instruction
//     gives: literal-pool loads (LDR/LDRD/VLDR from PC) and the tables
//     of TBB/TBH. Loads from flash through another register (constant
//     tables, strings) are not seen and cost what SRAM costs: the model
//     is optimistic there                                               (a limit of the model)
//   - code run from SRAM fetches at zero wait states                    S
// The stalls of a block depend only on the state the block finds (the
// lines held, the prefetch in flight and how far it is): the last state a
// block found and what came of it are kept beside the block, and the last
// few states it found in a small table of its own, so that a loop whose
// blocks find one of a few states in turn costs a comparison or a few per
// block once it has run once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace speedlab {

constexpr uint32_t kFlashLineBytes = 16;
constexpr uint32_t kDivideMinimum = 2, kDivideMaximum = 12;

// One fetch of a flash line by a block: `at` is the block's cycles (at zero
// wait states) before the instruction that needs it.
struct FlashFetch {
    uint32_t line;  // address / kFlashLineBytes
    uint16_t at;
    bool data;
};

// The state of the flash accelerator, as a block finds it. A line number
// fits 16 bits (512 KB of flash in 16-byte lines): the four lines held
// compare as one word.
struct FlashLines {
    static constexpr uint32_t kNoLine = ~0u;
    static constexpr uint16_t kNoHeldLine = 0xFFFF;
    static constexpr uint32_t kLineLimit = kNoHeldLine;                                 // line numbers stay below this
    std::array<uint16_t, 4> lines{kNoHeldLine, kNoHeldLine, kNoHeldLine, kNoHeldLine};  // most recently used first
    uint32_t prefetch_line = kNoLine;
    uint32_t prefetch_wait = 0;  // cycles until the prefetched line is there
    bool holds(uint32_t line) const
    {
        // Without branches: the four compares as bits.
        const auto l = static_cast<uint16_t>(line);
        const unsigned held = static_cast<unsigned>(lines[0] == l) | static_cast<unsigned>(lines[1] == l) |
                              static_cast<unsigned>(lines[2] == l) | static_cast<unsigned>(lines[3] == l);
        return held != 0;
    }
    // A fetch from it: held, most recently used; the least recently used
    // line falls out if it was not held.
    void use(uint32_t line)
    {
        const auto l = static_cast<uint16_t>(line);
        if (lines[0] == l) return;
        if (lines[1] != l) {
            if (lines[2] != l) lines[3] = lines[2];
            lines[2] = lines[1];
        }
        lines[1] = lines[0];
        lines[0] = l;
    }
    bool same_lines(const FlashLines &o) const
    {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, lines.data(), sizeof a);
        std::memcpy(&b, o.lines.data(), sizeof b);
        return ((a ^ b) | (prefetch_line ^ o.prefetch_line)) == 0;
    }
};

// What a block made of the last state it found; kept by the caller, next
// to the block's other figures.
struct FlashMemo {
    uint32_t generation = ~0u;
    uint32_t stall = 0;
    FlashLines in, out;
    bool waited_for_prefetch = false;  // the stall depended on how far the prefetch it found was
    bool carries_prefetch = false;     // it ended with that prefetch still in flight
    // Whether what was worked out holds for the state `s` the block finds now.
    bool holds_for(uint32_t current_generation, const FlashLines &s) const
    {
        return generation == current_generation && in.same_lines(s) &&
               (!waited_for_prefetch || in.prefetch_wait == s.prefetch_wait);
    }
};

// What a block made of the last few states it found, the oldest replaced first.
struct FlashMemoTable {
    static constexpr size_t kEntries = 4;
    std::array<FlashMemo, kEntries> memos{};
    uint32_t next = 0;
};

struct BlockInfo {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t cycles = 0;  // without the refill of a taken branch, at zero wait states
    uint32_t instructions = 0;
    bool ends_with_branch = false;
    bool uses_fp = false;  // contains an FP instruction (needs CPACR)
    bool has_store = false;
    bool self_loop = false;          // ends with a branch back to its own start
    bool empty_loop = false;         // "b ." and nothing else: the program idles here
    bool carries_registers = false;  // reads a register it also writes before writing it
    std::vector<FlashFetch> flash;   // in the order the block needs them; empty outside flash
    // The flash accelerator's outcomes for the states this block found
    // lately: a cache of the block's costing, not part of what it is.
    mutable FlashMemoTable flash_memos;
};

constexpr uint32_t kTakenBranchPenalty = 2;

// A divide instruction: its address, and the Unicorn ids of its operands.
struct Divide {
    uint32_t address;
    bool is_signed;
    int dividend_reg;  // UC_ARM_REG_...
    int divisor_reg;
};

// Cycles of UDIV/SDIV. The core ends a divide early by the size of the
// quotient (its manual gives 2..12 cycles, no rule): here 2 when the
// quotient is 0 (or the divisor is), else 2 + one cycle per three quotient
// bits (rounded up), at most 12; SDIV on the magnitudes. U.
uint32_t divide_cycles(uint32_t dividend, uint32_t divisor, bool is_signed);

class CycleModel {
public:
    CycleModel();
    ~CycleModel();
    CycleModel(const CycleModel &) = delete;
    CycleModel &operator=(const CycleModel &) = delete;

    // Where flash lies: blocks there get their flash fetches.
    void set_flash(uint32_t begin, uint32_t end);
    BlockInfo analyse(uint32_t address, const uint8_t *code, size_t size) const;
    // The divide instructions of a stretch of code.
    std::vector<Divide> find_divides(uint32_t address, const uint8_t *code, size_t size) const;
    // The same for bytes whose code and data are not told apart (flash
    // without its symbols): every halfword that starts a divide's encoding
    // is taken as one. One that is no instruction is never executed, so its
    // hook costs nothing.
    std::vector<Divide> find_divides_anywhere(uint32_t address, const uint8_t *bytes, size_t size) const;

private:
    size_t handle_ = 0;
    uint32_t flash_begin_ = 0, flash_end_ = 0;
};

class FlashAccelerator {
public:
    static constexpr uint32_t kNoLine = FlashLines::kNoLine;

    // FLASHTIM + 1, from FLASHCFG.
    void set_access_clocks(uint32_t clocks);
    // The stall cycles of a block that starts `gap` cycles after the last
    // one ended (a taken branch's refill), with the accelerator's state
    // carried on to the block's end. `memo`: what the block made of the
    // last state it found.
    uint32_t run(const BlockInfo &b, uint32_t gap, FlashMemo &memo)
    {
        pass(gap);
        if (memo.holds_for(generation_, state_)) return replay(b, memo);
        return recall(b, memo);
    }
    // Time passing without fetches: a prefetch in flight goes on.
    void pass(uint32_t cycles)
    {
        state_.prefetch_wait = state_.prefetch_wait > cycles ? state_.prefetch_wait - cycles : 0;
    }

private:
    using State = FlashLines;
    // The outcome `memo` holds for the state the block found, carried out.
    uint32_t replay(const BlockInfo &b, const FlashMemo &memo)
    {
        // How far a prefetch that the block finds in flight has got matters
        // only if the block waits for it; otherwise the block ends with it
        // the same cycles further on.
        const uint32_t wait = state_.prefetch_wait;
        state_ = memo.out;
        if (memo.carries_prefetch) {
            const uint32_t total = b.cycles + memo.stall;
            state_.prefetch_wait = wait > total ? wait - total : 0;
        }
        return memo.stall;
    }
    // A state the last one of `memo` does not match: looked for in the
    // block's table, else worked out and kept there.
    [[gnu::noinline]] uint32_t recall(const BlockInfo &b, FlashMemo &memo);
    uint32_t work_out(const BlockInfo &b, FlashMemo &memo);

    State state_;
    uint32_t access_ = 1;
    uint32_t generation_ = 0;  // changes with the access time
};

}  // namespace speedlab

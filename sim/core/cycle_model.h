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
// lines held, the prefetch in flight and how far it is): BlockCostCache
// (core/block_cost_cache.h) keeps what came of each state a block found.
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
    // Time passing without fetches: a prefetch in flight goes on.
    void pass(uint32_t cycles) { prefetch_wait = prefetch_wait > cycles ? prefetch_wait - cycles : 0; }
    // The four lines held, as one word.
    uint64_t held_word() const
    {
        uint64_t w = 0;
        std::memcpy(&w, lines.data(), sizeof w);
        return w;
    }
    bool operator==(const FlashLines &o) const
    {
        return held_word() == o.held_word() && prefetch_line == o.prefetch_line && prefetch_wait == o.prefetch_wait;
    }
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
    size_t handle_ = 0;  // a Capstone handle, with the operands' details
    uint32_t flash_begin_ = 0, flash_end_ = 0;
};

// The flash accelerator's rules, for the access time FLASHCFG gives: what
// a block stalls for the state it finds. The state itself is the caller's.
class FlashAccelerator {
public:
    static constexpr uint32_t kNoLine = FlashLines::kNoLine;

    // FLASHTIM + 1, from FLASHCFG.
    void set_access_clocks(uint32_t clocks) { access_ = clocks; }
    uint32_t access_clocks() const { return access_; }
    // The stall cycles of block `b` that finds the accelerator in state
    // `s`; `s` is carried on to the block's end.
    uint32_t run(const BlockInfo &b, FlashLines &s) const;

private:
    uint32_t access_ = 1;
};

}  // namespace speedlab

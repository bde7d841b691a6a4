// What a basic block of Thumb code costs in CPU cycles, and what kind of
// block it is, from its instructions (decoded with Capstone).
//
// Cost model (Cortex-M4, zero wait states; the flash accelerator is assumed
// to hide the flash access time):
//   data processing, MOV/MOVW/MOVT, MUL/MLA/MLS, long multiplies, IT  1
//   SDIV/UDIV                                                          7 (middle of 2..12)
//   LDR family 2, LDRD 3, STR family 1
//   LDM/STM/PUSH/POP and VLDM/VSTM/VPUSH/VPOP                          1 + registers moved
//   VLDR/VSTR 2, VMOV and single-cycle FP arithmetic 1, VFMA/VMLA family 3,
//   VDIV/VSQRT 14
//   ISB 3, other barriers 1
//   a branch, or a write to PC, that is taken: 2 more (pipeline refill),
//   charged when the next block turns out not to be the fall-through
// Every instruction costs at least one cycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace speedlab {

struct BlockInfo {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t cycles = 0;            // without the refill of a taken branch
    uint32_t instructions = 0;
    bool ends_with_branch = false;
    bool uses_fp = false;           // contains an FP instruction (needs CPACR)
    bool has_store = false;
    bool self_loop = false;         // ends with a branch back to its own start
    bool empty_loop = false;        // "b ." and nothing else: the program idles here
    bool carries_registers = false; // reads a register it also writes before writing it
};

constexpr uint32_t kTakenBranchPenalty = 2;

class CycleModel {
public:
    CycleModel();
    ~CycleModel();
    CycleModel(const CycleModel &) = delete;
    CycleModel &operator=(const CycleModel &) = delete;

    BlockInfo analyse(uint32_t address, const uint8_t *code, size_t size) const;

private:
    size_t handle_ = 0;
};

}  // namespace speedlab

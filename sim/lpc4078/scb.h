// The part of the Cortex-M4 system control space the firmware may touch:
// CPUID and the coprocessor access register that turns the FPU on.
//
// The emulated core executes FP instructions whatever CPACR says; the board
// uses this model to fault an FP instruction executed before CP10/CP11 were
// given full access, as the chip would (UsageFault, NOCP).
#pragma once

#include "core/register_block.h"

namespace speedlab {

class Scb : public RegisterBlock {
public:
    static constexpr uint32_t kBase = 0xE000E000;   // system control space
    static constexpr uint32_t kCpuid = 0x410FC241;  // Cortex-M4 r0p1

    enum Id : uint8_t { CPUID, CPACR };

    // CPACR: CP10 and CP11 (bits 23:20), full access to the FPU when all set.
    static constexpr uint32_t CPACR_CP10_CP11 = 0xFu << 20;

    explicit Scb(Diagnostics &diagnostics);

    bool fpu_enabled() const { return (stored(CPACR) & CPACR_CP10_CP11) == CPACR_CP10_CP11; }
};

}  // namespace speedlab

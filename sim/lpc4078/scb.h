// The part of the Cortex-M4 system control space the firmware may touch:
// CPUID and the coprocessor access register that turns the FPU on.
//
// The emulated core executes FP instructions whatever CPACR says; the board
// uses this model to fault an FP instruction executed before CP10/CP11 were
// given full access, as the chip would (UsageFault, NOCP).
#pragma once

#include "core/peripheral.h"

namespace speedlab {

class Scb : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E000;   // system control space
    static constexpr uint32_t kCpuid = 0x410FC241;  // Cortex-M4 r0p1

    explicit Scb(Diagnostics &diagnostics);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) const override;
    std::string register_name(uint32_t offset) const override;

    bool fpu_enabled() const { return (cpacr_ & (0xFu << 20)) == (0xFu << 20); }

private:
    Diagnostics &diagnostics_;
    uint32_t cpacr_ = 0;
};

}  // namespace speedlab

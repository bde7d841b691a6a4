/*
 * Declares the two system control registers as plain storage; CPACR starts at 0, so fpu_enabled()
 * is false until firmware writes it.
 */
#include "scb.h"

namespace speedlab {

namespace {
constexpr std::array<Register, 2> kRegisters{{
    {Scb::CPUID, 0xD00, "CPUID", Scb::kCpuid, Access::read_only, 0},
    {Scb::CPACR, 0xD88, "CPACR", 0, Access::read_write, Scb::CPACR_CP10_CP11},
}};
}  // namespace

Scb::Scb(Diagnostics &diagnostics) : RegisterBlock("SCB", kBase, 0x1000, kRegisters, diagnostics) {}

}  // namespace speedlab

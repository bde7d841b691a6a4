/*
 * Builds the register table behind Iocon: six arrays of 32 pin registers, one array per port, 0x80
 * bytes apart because 32 registers of 4 bytes fill that much.
 */
#include "iocon.h"

namespace speedlab {

namespace {
using I = Iocon;
constexpr uint32_t kWritableBits = I::FUNC | I::MODE | I::HYS | I::INV | I::SLEW | I::OD;

constexpr Register port(uint8_t n, const char *name)
{
    return {n, 0x80u * n, name, Iocon::kPinReset, Access::read_write, kWritableBits, 32};
}

constexpr std::array<Register, Iocon::kPorts> kRegisters{{
    port(0, "P0_"),
    port(1, "P1_"),
    port(2, "P2_"),
    port(3, "P3_"),
    port(4, "P4_"),
    port(5, "P5_"),
}};
}  // namespace

Iocon::Iocon(Diagnostics &diagnostics) : RegisterBlock("IOCON", kBase, 0x1000, kRegisters, diagnostics) {}

}  // namespace speedlab

#include "iocon.h"

namespace speedlab {

namespace {
constexpr uint32_t kResetValue = 0x30;
constexpr uint32_t kWritableBits = 0x67F;
}

Iocon::Iocon(Diagnostics &diagnostics) : Peripheral("IOCON", kBase, 0x1000), diagnostics_(diagnostics)
{
    for (uint32_t &p : pins_) p = kResetValue;
}

uint32_t Iocon::peek(uint32_t offset, unsigned) const
{
    return offset / 4 < 32 * kPorts ? pins_[offset / 4] : 0u;
}

uint32_t Iocon::read(uint32_t offset, unsigned width)
{
    return read_known(diagnostics_, offset, width);
}

void Iocon::write(uint32_t offset, unsigned, uint32_t value)
{
    if (register_name(offset).empty()) {
        report_unknown(diagnostics_, "write", offset);
        return;
    }
    pins_[offset / 4] = value & kWritableBits;
}

std::string Iocon::register_name(uint32_t offset) const
{
    if (offset % 4 != 0 || offset / 4 >= 32 * kPorts) return "";
    const uint32_t index = offset / 4;
    return "P" + std::to_string(index / 32) + "_" + std::to_string(index % 32);
}

}  // namespace speedlab

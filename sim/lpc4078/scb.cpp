#include "scb.h"

namespace speedlab {

namespace {
constexpr uint32_t CPUID = 0xD00, CPACR = 0xD88;
}

Scb::Scb(Diagnostics &diagnostics) : Peripheral("SCB", kBase, 0x1000), diagnostics_(diagnostics) {}

uint32_t Scb::peek(uint32_t offset, unsigned) const
{
    if (offset == CPUID) return kCpuid;
    if (offset == CPACR) return cpacr_;
    return 0;
}

uint32_t Scb::read(uint32_t offset, unsigned width)
{
    return read_known(diagnostics_, offset, width);
}

void Scb::write(uint32_t offset, unsigned, uint32_t value)
{
    if (offset == CPACR) {
        cpacr_ = value & (0xFu << 20);
    } else {
        report_unknown(diagnostics_, "write", offset);
    }
}

std::string Scb::register_name(uint32_t offset) const
{
    if (offset == CPUID) return "CPUID";
    if (offset == CPACR) return "CPACR";
    return "";
}

}  // namespace speedlab

/*
 * Builds TIMER0 from the shared counter block's registers plus EMR, and names IR and TCR as the
 * registers whose values change only at events.
 */
#include "timer0.h"

namespace speedlab {

namespace {
constexpr auto kRegisters = join(CounterBlock::shared_registers({0x3F, 0x3, 0xFFF, 2}),
                                 std::array<Register, 1>{{
                                     {Timer0::EMR, 0x3C, "EMR", 0, Access::read_write, 0xFFF},
                                 }});
}  // namespace

Timer0::Timer0(const Clock &clock, Diagnostics &diagnostics)
    : CounterBlock("TIMER0", kBase, kRegisters, 4, clock, diagnostics)
{
}

bool Timer0::changes_only_at_events(uint32_t offset) const
{
    const int id = id_at(offset);
    return id == IR || id == TCR;
}

}  // namespace speedlab

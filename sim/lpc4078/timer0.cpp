/*
 * Describes TIMER0 to CounterBlock, which does the counting: the shared registers shaped for four
 * matches and two captures, plus EMR.
 */
#include "timer0.h"

namespace speedlab {

namespace {
using T = Timer0;
using M = MatchCounter;
constexpr uint8_t kCaptures = 2;
constexpr CounterBlock::Shape kShape{CounterBlock::ir_flags(T::kMatches, kCaptures), M::TCR_CEN | M::TCR_CRST,
                                     M::mcr_fields(T::kMatches), kCaptures};
constexpr auto kRegisters = join(CounterBlock::shared_registers(kShape),
                                 std::array<Register, 1>{{
                                     {T::EMR, 0x3C, "EMR", 0, Access::read_write, T::EMR_EM | T::EMR_EMC},
                                 }});
}  // namespace

Timer0::Timer0(const Clock &clock, Diagnostics &diagnostics)
    : CounterBlock("TIMER0", kBase, kRegisters, kMatches, clock, diagnostics)
{
}

// A register that moves with the clock between events must not be listed here, or its value could
// be taken as constant while it is changing.
bool Timer0::changes_only_at_events(uint32_t offset) const
{
    const int id = id_at(offset);
    return id == IR || id == TCR;
}

}  // namespace speedlab

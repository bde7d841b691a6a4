// TIMER0: match counter on PCLK with a write-one-to-clear interrupt register.
// Capture inputs and external match outputs are not wired on this board;
// their registers are kept but do nothing.
#pragma once

#include "lpc4078/match_counter.h"

namespace speedlab {

class Timer0 : public CounterBlock {
public:
    static constexpr uint32_t kBase = 0x40004000;
    static constexpr unsigned kMatches = 4;
    enum Id : uint8_t { EMR = kShared };

    // EMR: EM0..3 (bits 3:0), the match outputs, and EMC0..3 (bits 11:4),
    // what a match does to them.
    static constexpr uint32_t EMR_EM = 0xFu, EMR_EMC = 0xFFu << 4;

    Timer0(const Clock &clock, Diagnostics &diagnostics);

    bool changes_only_at_events(uint32_t offset) const override;
    int power_bit() const override { return 1; }
};

}  // namespace speedlab

// TIMER0: match counter on PCLK with a write-one-to-clear interrupt register.
// Capture inputs and external match outputs are not wired on this board;
// their registers are kept but do nothing.
#pragma once

#include "core/peripheral.h"
#include "match_counter.h"

namespace speedlab {

class Timer0 : public Peripheral, private MatchCounter::Listener {
public:
    static constexpr uint32_t kBase = 0x40004000;

    Timer0(const Clock &clock, Diagnostics &diagnostics);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) const override;
    std::string register_name(uint32_t offset) const override;
    bool changes_only_at_events(uint32_t offset) const override;
    Cycle next_event() const override;
    void advance_to(Cycle now) override;
    int power_bit() const override { return 1; }

    const MatchCounter &counter() const { return counter_; }
    uint32_t ir() const { return ir_; }

private:
    void on_match_flag(unsigned n, PclkTick tick) override;

    const Clock &clock_;
    Diagnostics &diagnostics_;
    MatchCounter counter_{4};
    uint32_t ir_ = 0;
    uint32_t ccr_ = 0, emr_ = 0, ctcr_ = 0;
};

}  // namespace speedlab

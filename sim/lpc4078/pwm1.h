// PWM1: the match counter in PWM mode with shadowed match registers and
// single-edge outputs.
//
//  - In PWM mode (TCR bit 3) a write to MRn goes to its shadow; it takes
//    effect at the next counter reset by a match, and only if LER bit n was
//    set; LER bits clear themselves after the transfer. Outside PWM mode a
//    write takes effect at once.
//  - A single-edge output is high from the start of each period (a reset of
//    the counter, or PWM mode being switched on) while TC < MRn, so MRn = 0
//    keeps it low and MRn > MR0 keeps it high; it is low whenever its PCR
//    enable bit is clear, the counter does not run, or PWM mode is off.
//  - Double-edge outputs are not modelled (a warning says so).
#pragma once

#include <cstdint>

#include "lpc4078/match_counter.h"

namespace speedlab {

class Pwm1 : public CounterBlock {
public:
    static constexpr uint32_t kBase = 0x40018000;
    static constexpr unsigned kOutputs = 6;
    static constexpr unsigned kMatches = 7;
    enum Id : uint8_t { MR4 = kShared, MR5, MR6, PCR, LER };

    // TCR: PWMEN (PWM mode) beside the counter's CEN and CRST.
    static constexpr uint32_t TCR_PWMEN = 1u << 3;
    // PCR: PWMSEL2..6 (bits 2..6) make an output double-edge; PWMENA1..6
    // (bits 9..14) enable the outputs.
    static constexpr uint32_t PCR_PWMSEL = 0x1Fu << 2;
    static constexpr uint32_t PCR_PWMENA1 = 1u << 9;
    static constexpr uint32_t PCR_PWMENA = 0x3Fu << 9;
    // LER: bit n (ENn) latches MRn at the next reset.
    static constexpr uint32_t LER_EN = (1u << kMatches) - 1u;

    Pwm1(const Clock &clock, Diagnostics &diagnostics);

    bool changes_only_at_events(uint32_t offset) const override;
    Cycle next_event() const override;
    int power_bit() const override { return 6; }

    // The outputs at `tick`, which may lie ahead of the model's time: what
    // they will do if the firmware writes nothing more.
    struct Outputs {
        uint32_t high = 0;              // bit n: output n (1..6) is high
        PclkTick next_change = kNever;  // the first tick after at which one may change
    };
    Outputs outputs_at(PclkTick tick) const;
    // Level of output n (1..6) at `tick`, as outputs_at() gives it.
    bool output_at(unsigned n, PclkTick tick) const
    {
        return n >= 1 && n <= kOutputs && (outputs_at(tick).high >> n & 1u) != 0;
    }
    // The first tick after `tick` at which an output may change, if no
    // register is written meanwhile (kNever: none will).
    PclkTick next_output_change(PclkTick tick) const { return outputs_at(tick).next_change; }
    // Match values in force (latched), as the outputs use them.
    uint32_t active_match(unsigned n) const { return counter_.mr[n]; }

private:
    void on_write(const Slot &slot, uint32_t value, uint32_t previous) override;
    void on_match_reset(unsigned n, PclkTick tick) override;
    bool shadowed() const override { return pwm_mode(); }
    // Match n as last written (its shadow).
    uint32_t written_match(unsigned n) const
    {
        return n < 4 ? stored(MR, n) : stored(static_cast<uint8_t>(MR4 + n - 4));
    }
    bool pwm_mode() const { return (stored(TCR) & TCR_PWMEN) != 0; }
    bool pwm_running() const { return pwm_mode() && counter_.running(); }
    // The current period goes on from where TC and PC stand now.
    void anchor_period();
    void rebuild_schedule() const;

    // Last reset of the counter, PWM mode on or write of TC, PC or PR, and
    // where TC and PC stood then (0 after a reset).
    PclkTick period_start_ = 0;
    uint32_t period_tc_ = 0, period_pc_ = 0;

    // Outputs are sampled very often: one period's edges are kept ready.
    struct Schedule {
        bool valid = false;
        PclkTick start = 0, end = 0;    // [start, end): one PWM period
        PclkTick fall[kOutputs + 1]{};  // output n high in [start, fall[n])
    };
    mutable Schedule schedule_;
    // A later period's edges, as last asked for: the bench samples the
    // outputs ahead of the counter, many times in one period.
    mutable Schedule later_;
    Schedule later_schedule(PclkTick tick) const;
    // The period's edges for `tick`: the current period's, or a later one's.
    const Schedule &schedule_at(PclkTick tick) const;
};

}  // namespace speedlab

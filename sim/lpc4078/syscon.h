// System control block: oscillator, PLL0 with its feed sequence, CPU and
// peripheral clock selection, flash timing, power boost and peripheral power.
//
// Model choices where the chip's documentation leaves a gap:
//  - the main oscillator is ready (OSCSTAT) 1 ms after OSCEN is set;
//  - PLL0 locks 100 us after it is enabled by a feed, if its input runs and
//    Fcco = 2 P M Fin lies in 156..320 MHz; it never locks otherwise;
//  - FLASHTIM must give at least ceil(CCLK / 20 MHz) CPU clocks per flash
//    access, except that 5 clocks suffice at 120 MHz with the power boost on;
//  - the reserved low bits of FLASHCFG must be written back as 0x03A.
// Clock mistakes a board would not survive (switching to an unlocked PLL or
// a stopped oscillator, stopping the oscillator the CPU runs from, a CPU
// clock above 120 MHz or above 100 MHz without the boost, too few flash wait
// states for the clock in use) are reported as faults.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "core/register_block.h"

namespace speedlab {

class Syscon : public RegisterBlock {
public:
    static constexpr uint32_t kBase = 0x400FC000;
    static constexpr uint32_t kPconpReset = 0x0408829E;
    static constexpr uint64_t kIrcHz = 12000000;
    static constexpr uint64_t kOscillatorHz = 12000000;  // the board's crystal

    // FLASHCFG: FLASHTIM, the flash access time less one CPU clock; the
    // reserved bits 11:0 must hold 0x03A.
    static constexpr uint32_t FLASHCFG_FLASHTIM_SHIFT = 12, FLASHCFG_FLASHTIM = 0xFu << FLASHCFG_FLASHTIM_SHIFT;
    static constexpr uint32_t FLASHCFG_RESERVED = 0xFFFu, kFlashcfgReservedValue = 0x03Au;
    static constexpr uint32_t MEMMAP_MAP = 1u << 0;  // set: user flash at 0
    // PLL0CON, PLL0CFG (MSEL = M - 1, P = 2^PSEL), PLL0STAT, PLL0FEED.
    static constexpr uint32_t PLLCON_PLLE = 1u << 0;
    static constexpr uint32_t PLLCFG_MSEL = 0x1Fu << 0, PLLCFG_PSEL_SHIFT = 5, PLLCFG_PSEL = 0x3u << PLLCFG_PSEL_SHIFT;
    static constexpr uint32_t PLLSTAT_PLLE_STAT = 1u << 8, PLLSTAT_PLOCK = 1u << 10;
    static constexpr uint32_t PLLFEED_FEED = 0xFFu, kPllFeedFirst = 0xAAu, kPllFeedSecond = 0x55u;
    static constexpr uint32_t EMCCLKSEL_EMCDIV = 1u << 0;
    // CCLKSEL: CCLKDIV (0 stops the CPU clock), CCLKSEL (set: PLL0).
    static constexpr uint32_t CCLKSEL_CCLKDIV = 0x1Fu << 0, CCLKSEL_CCLKSEL = 1u << 8;
    static constexpr uint32_t USBCLKSEL_USBDIV = 0x1Fu << 0, USBCLKSEL_USBSEL = 0x3u << 8;
    static constexpr uint32_t CLKSRCSEL_CLKSRC = 1u << 0;  // set: the main oscillator
    static constexpr uint32_t SCS_EMCSC = 1u << 0, SCS_EMCRD = 1u << 1, SCS_EMCBC = 1u << 2, SCS_MCIPWRAL = 1u << 3,
                              SCS_OSCRANGE = 1u << 4, SCS_OSCEN = 1u << 5, SCS_OSCSTAT = 1u << 6;
    static constexpr uint32_t PCLKSEL_PCLKDIV = 0x1Fu << 0;
    static constexpr uint32_t PBOOST_BOOST = 0x3u << 0, kPboostOn = 0x3u;

    enum Id : uint8_t {
        FLASHCFG,
        MEMMAP,
        PLL0CON,
        PLL0CFG,
        PLL0STAT,
        PLL0FEED,
        PCON,
        PCONP,
        PCONP1,
        EMCCLKSEL,
        CCLKSEL,
        USBCLKSEL,
        CLKSRCSEL,
        SCS,
        PCLKSEL,
        PBOOST,
    };

    using PowerChanged = std::function<void(uint32_t pconp)>;

    Syscon(Clock &clock, Diagnostics &diagnostics, PowerChanged on_power);

    bool changes_only_at_events(uint32_t offset) const override;
    Cycle next_event() const override;
    void advance_to(Cycle now) override;

    uint32_t pconp() const { return stored(PCONP); }
    // CPU clocks per flash access, FLASHTIM + 1.
    uint32_t flash_access_clocks() const
    {
        return ((stored(FLASHCFG) & FLASHCFG_FLASHTIM) >> FLASHCFG_FLASHTIM_SHIFT) + 1;
    }
    bool pll0_locked() const;

private:
    uint32_t value_of(const Slot &slot) const override;
    void on_write(const Slot &slot, uint32_t value, uint32_t previous) override;
    bool oscillator_ready() const;
    uint64_t sysclk_hz() const;
    uint64_t pll0_output_hz() const;
    void feed_pll0(uint32_t value);
    void apply_clocks();

    Clock &clock_;
    PowerChanged on_power_;
    Cycle now_ = 0;

    uint32_t pll0con_active_ = 0, pll0cfg_active_ = 0;  // as fed; PLL0CON and PLL0CFG hold them as written
    uint32_t pll0_feed_state_ = 0;                      // 0: idle, 1: the first feed byte seen
    // Deadlines in seconds: a change of the clock rates meanwhile does not
    // move them.
    static constexpr double kNotYet = std::numeric_limits<double>::infinity();
    double pll0_lock_seconds_ = kNotYet;
    double oscillator_ready_seconds_ = kNotYet;
};

}  // namespace speedlab

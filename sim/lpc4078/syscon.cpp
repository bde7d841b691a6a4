/*
 * Turns writes to the clock registers into the rates of the shared Clock and reports settings the
 * chip would not run with. A write that can change the rates ends in apply_clocks, which works
 * them out afresh from the stored registers. PLL0 settings count only once fed, so the PLL is
 * computed from the active copies, not from PLL0CON and PLL0CFG as last written. Oscillator start
 * and PLL lock are deadlines compared with now_, so advance_to must bring now_ up to date before a
 * register is accessed.
 */
#include "syscon.h"

#include <cstdio>
#include <string>
#include <utility>

namespace speedlab {

namespace {

// The clock-selection registers reset to the rates the clock starts with
// (the IRC, the CPU clock undivided, the peripheral clock divided by 4),
// which ClockRates keeps in one place.
constexpr ClockRates kResetRates{};
// CLKSRCSEL resets to 0, for which sysclk_hz returns kIrcHz. With another starting rate the clock
// would jump at the first apply_clocks, whatever register caused it.
static_assert(kResetRates.source_hz == Syscon::kIrcHz, "the clock starts on the IRC");

using S = Syscon;
constexpr uint32_t kAll = 0xFFFFFFFFu;
// OSCSTAT is left out because value_of computes it; firmware cannot set it by writing.
constexpr uint32_t kScsWritable =
    S::SCS_EMCSC | S::SCS_EMCRD | S::SCS_EMCBC | S::SCS_MCIPWRAL | S::SCS_OSCRANGE | S::SCS_OSCEN;
constexpr std::array<Register, 16> kRegisters{{
    {S::FLASHCFG, 0x000, "FLASHCFG", 0x303A, Access::read_write, kAll},
    // The boot ROM leaves user flash mapped at 0.
    {S::MEMMAP, 0x040, "MEMMAP", S::MEMMAP_MAP, Access::read_write, S::MEMMAP_MAP},
    {S::PLL0CON, 0x080, "PLL0CON", 0, Access::read_write, S::PLLCON_PLLE},
    {S::PLL0CFG, 0x084, "PLL0CFG", 0, Access::read_write, S::PLLCFG_MSEL | S::PLLCFG_PSEL},
    {S::PLL0STAT, 0x088, "PLL0STAT", 0, Access::read_only, 0},
    {S::PLL0FEED, 0x08C, "PLL0FEED", 0, Access::write_only, S::PLLFEED_FEED},
    {S::PCON, 0x0C0, "PCON", 0, Access::read_write, kAll},
    {S::PCONP, 0x0C4, "PCONP", S::kPconpReset, Access::read_write, kAll},
    {S::PCONP1, 0x0C8, "PCONP1", 0x8, Access::read_write, kAll},
    {S::EMCCLKSEL, 0x100, "EMCCLKSEL", 0, Access::read_write, S::EMCCLKSEL_EMCDIV},
    {S::CCLKSEL, 0x104, "CCLKSEL", kResetRates.cpu_divider, Access::read_write,
     S::CCLKSEL_CCLKDIV | S::CCLKSEL_CCLKSEL},
    {S::USBCLKSEL, 0x108, "USBCLKSEL", 0, Access::read_write, S::USBCLKSEL_USBDIV | S::USBCLKSEL_USBSEL},
    {S::CLKSRCSEL, 0x10C, "CLKSRCSEL", 0, Access::read_write, S::CLKSRCSEL_CLKSRC},
    {S::SCS, 0x1A0, "SCS", 0, Access::read_write, kScsWritable},
    {S::PCLKSEL, 0x1A8, "PCLKSEL", kResetRates.pclk_divider, Access::read_write, S::PCLKSEL_PCLKDIV},
    {S::PBOOST, 0x1B0, "PBOOST", S::kPboostOn, Access::read_write, S::PBOOST_BOOST},
}};
constexpr double kOscillatorStartSeconds = 1e-3;
constexpr double kPllLockSeconds = 100e-6;

// Keeps three significant digits: 15625000 becomes 15.6 MHz.
std::string mhz(uint64_t hz)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g MHz", static_cast<double>(hz) / 1e6);
    return buf;
}

}  // namespace

Syscon::Syscon(Clock &clock, Diagnostics &diagnostics, PowerChanged on_power)
    : RegisterBlock("SYSCON", kBase, 0x4000, kRegisters, diagnostics), clock_(clock), on_power_(std::move(on_power))
{
}

// OSCEN is tested as well as the deadline because clearing it leaves the old deadline in place.
bool Syscon::oscillator_ready() const
{
    return (stored(SCS) & SCS_OSCEN) != 0 && now_ >= clock_.cycle_at_seconds(oscillator_ready_seconds_);
}

// Uses the fed copy of PLL0CON: clearing PLLE there without a feed does not drop the lock.
bool Syscon::pll0_locked() const
{
    return (pll0con_active_ & PLLCON_PLLE) != 0 && now_ >= clock_.cycle_at_seconds(pll0_lock_seconds_);
}

// 0 means no clock: the main oscillator is selected but not running. apply_clocks reports that as
// a stopped CPU, and feed_pll0 gets an Fcco of 0 and refuses the lock.
uint64_t Syscon::sysclk_hz() const
{
    if ((stored(CLKSRCSEL) & CLKSRCSEL_CLKSRC) == 0) return kIrcHz;
    return oscillator_ready() ? kOscillatorHz : 0;
}

// M is MSEL + 1, so MSEL = 4 on a 12 MHz input gives 60 MHz. PSEL affects only Fcco, not this
// output.
uint64_t Syscon::pll0_output_hz() const { return sysclk_hz() * ((pll0cfg_active_ & PLLCFG_MSEL) + 1); }

uint32_t Syscon::value_of(const Slot &slot) const
{
    switch (slot.reg->id) {
    case PLL0STAT:
        // MSEL and PSEL read back in place.
        return (pll0cfg_active_ & (PLLCFG_MSEL | PLLCFG_PSEL)) |
               ((pll0con_active_ & PLLCON_PLLE) ? PLLSTAT_PLLE_STAT : 0u) | (pll0_locked() ? PLLSTAT_PLOCK : 0u);
    case SCS: return (stored(SCS) & ~SCS_OSCSTAT) | (oscillator_ready() ? SCS_OSCSTAT : 0u);
    default: return RegisterBlock::value_of(slot);
    }
}

void Syscon::on_write(const Slot &slot, uint32_t value, uint32_t previous)
{
    switch (slot.reg->id) {
    case FLASHCFG:
        if ((value & FLASHCFG_RESERVED) != kFlashcfgReservedValue) {
            diagnostics().fault("FLASHCFG written as " + hex(value, 8) + ": its reserved bits 11:0 must stay 0x03A");
        }
        apply_clocks();  // fewer wait states may not do for the clock in use
        break;
    case PLL0CON:
    // A write to either register between the two feed bytes breaks the sequence, so the 0x55 that
    // follows has no effect.
    case PLL0CFG: pll0_feed_state_ = 0; break;
    case PLL0FEED: feed_pll0(value & PLLFEED_FEED); break;
    case PCONP: on_power_(stored(PCONP)); break;
    case CLKSRCSEL:
        if ((value & CLKSRCSEL_CLKSRC) && !oscillator_ready()) {
            diagnostics().fault("CLKSRCSEL selects the main oscillator before SCS reports it ready (OSCSTAT)");
        }
        apply_clocks();
        break;
    case SCS:
        // Only OSCEN going from 0 to 1 starts the delay. Writing SCS again with OSCEN still set
        // must not push the deadline back.
        if ((value & SCS_OSCEN) && !(previous & SCS_OSCEN)) {
            oscillator_ready_seconds_ = clock_.seconds_at(now_) + kOscillatorStartSeconds;
        }
        apply_clocks();  // the oscillator may be what the CPU runs from
        break;
    case CCLKSEL:
    case PCLKSEL:
    case PBOOST: apply_clocks(); break;
    default: break;
    }
}

// Only 0xAA directly followed by 0x55 makes the settings active. A repeated 0xAA keeps the
// sequence open; any other byte resets it.
void Syscon::feed_pll0(uint32_t value)
{
    if (value == kPllFeedFirst) {
        pll0_feed_state_ = 1;
        return;
    }
    if (value != kPllFeedSecond || pll0_feed_state_ != 1) {
        pll0_feed_state_ = 0;
        return;
    }
    pll0_feed_state_ = 0;
    // Both comparisons must be made before the active copies are overwritten. They let a feed that
    // repeats the same settings keep an existing lock instead of starting a new 100 us wait.
    const bool was_enabled = pll0con_active_ & PLLCON_PLLE;
    const bool config_changed = stored(PLL0CFG) != pll0cfg_active_;
    pll0con_active_ = stored(PLL0CON);
    pll0cfg_active_ = stored(PLL0CFG);
    if (!(pll0con_active_ & PLLCON_PLLE)) {
        pll0_lock_seconds_ = kNotYet;
    } else if (!was_enabled || config_changed) {
        const uint64_t m = (pll0cfg_active_ & PLLCFG_MSEL) + 1;
        const uint64_t p = 1ull << ((pll0cfg_active_ & PLLCFG_PSEL) >> PLLCFG_PSEL_SHIFT);
        // With MSEL = 9 and PSEL = 0 on 12 MHz, M is 10 and P is 1, so Fcco is 240 MHz, within
        // range, and the output is 120 MHz.
        const uint64_t fcco = sysclk_hz() * m * 2 * p;
        if (fcco < 156000000ull || fcco > 320000000ull) {
            pll0_lock_seconds_ = kNotYet;
            diagnostics().warning("PLL0 cannot lock: Fcco = " + mhz(fcco) + " is outside 156..320 MHz");
        } else {
            pll0_lock_seconds_ = clock_.seconds_at(now_) + kPllLockSeconds;
        }
    }
    // If the CPU already runs from PLL0, a feed that disables or changes it has just lost the
    // lock, and this call reports it.
    apply_clocks();
}

// An unlocked PLL or a stopped clock returns early and leaves the previous rates in force. The
// limit checks further down report their fault but do not return, so those rates are still
// applied.
void Syscon::apply_clocks()
{
    const uint32_t cclksel = stored(CCLKSEL), pboost = stored(PBOOST);
    const bool from_pll = (cclksel & CCLKSEL_CCLKSEL) != 0;
    if (from_pll && !pll0_locked()) {
        diagnostics().fault("CCLKSEL selects PLL0 while it is not locked (PLL0STAT.PLOCK is 0)");
        return;
    }
    ClockRates rates;
    rates.source_hz = from_pll ? pll0_output_hz() : sysclk_hz();
    rates.cpu_divider = cclksel & CCLKSEL_CCLKDIV;
    rates.pclk_divider = stored(PCLKSEL) & PCLKSEL_PCLKDIV;
    if (rates.source_hz == 0 || rates.cpu_divider == 0) {
        diagnostics().fault("the CPU clock is stopped (no clock source or CCLKDIV = 0)");
        return;
    }
    const uint64_t cclk = rates.cpu_hz();
    if (cclk > 120000000ull) {
        diagnostics().fault("CPU clock " + mhz(cclk) + " is above the LPC4078's 120 MHz");
    }
    if (cclk > 100000000ull && pboost != kPboostOn) {
        diagnostics().fault("CPU clock " + mhz(cclk) + " needs the power boost (PBOOST = 3) above 100 MHz");
    }
    const uint32_t flash_clocks = flash_access_clocks();
    // The division rounds up: 72 MHz needs 4 clocks and 100 MHz needs 5. The exception takes 120
    // MHz with the boost from 6 down to 5.
    const uint64_t needed = (cclk == 120000000ull && pboost == kPboostOn) ? 5 : (cclk + 19999999ull) / 20000000ull;
    if (flash_clocks < needed) {
        diagnostics().fault("FLASHTIM gives " + std::to_string(flash_clocks) + " CPU clocks per flash access; " +
                            mhz(cclk) + " needs " + std::to_string(needed));
    }
    clock_.set_rates(rates);
}

// Between writes these two change only through OSCSTAT and PLOCK, whose times next_event supplies.
// A register added here needs its changes covered there too.
bool Syscon::changes_only_at_events(uint32_t offset) const
{
    const int id = id_at(offset);
    return id == SCS || id == PLL0STAT;
}

// Returns the nearer deadline still ahead of now_. One already reached has had its effect and is
// skipped.
Cycle Syscon::next_event() const
{
    Cycle next = kNever;
    if (stored(SCS) & SCS_OSCEN) {
        const Cycle ready = clock_.cycle_at_seconds(oscillator_ready_seconds_);
        if (ready > now_) next = ready;
    }
    if (pll0con_active_ & PLLCON_PLLE) {
        const Cycle lock = clock_.cycle_at_seconds(pll0_lock_seconds_);
        if (lock > now_ && lock < next) next = lock;
    }
    return next;
}

void Syscon::advance_to(Cycle now) { now_ = now; }

}  // namespace speedlab

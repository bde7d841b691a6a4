#include "syscon.h"

#include <cstdio>
#include <string>
#include <utility>

namespace speedlab {

namespace {

constexpr uint32_t FLASHCFG = 0x000, MEMMAP = 0x040, PLL0CON = 0x080, PLL0CFG = 0x084, PLL0STAT = 0x088,
                   PLL0FEED = 0x08C, PCON = 0x0C0, PCONP = 0x0C4, PCONP1 = 0x0C8, EMCCLKSEL = 0x100,
                   CCLKSEL = 0x104, USBCLKSEL = 0x108, CLKSRCSEL = 0x10C, SCS = 0x1A0, PCLKSEL = 0x1A8,
                   PBOOST = 0x1B0;

constexpr uint32_t OSCEN = 1u << 5;
constexpr uint32_t OSCSTAT = 1u << 6;
constexpr double kOscillatorStartSeconds = 1e-3;
constexpr double kPllLockSeconds = 100e-6;

std::string mhz(uint64_t hz)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g MHz", static_cast<double>(hz) / 1e6);
    return buf;
}

}  // namespace

Syscon::Syscon(Clock &clock, Diagnostics &diagnostics, PowerChanged on_power)
    : Peripheral("SYSCON", kBase, 0x4000), clock_(clock), diagnostics_(diagnostics), on_power_(std::move(on_power))
{
}

bool Syscon::oscillator_ready() const
{
    return (scs_ & OSCEN) != 0 && now_ >= clock_.cycle_at_seconds(oscillator_ready_seconds_);
}

bool Syscon::pll0_locked() const
{
    return (pll0con_active_ & 1u) != 0 && now_ >= clock_.cycle_at_seconds(pll0_lock_seconds_);
}

uint64_t Syscon::sysclk_hz() const
{
    if ((clksrcsel_ & 1u) == 0) return kIrcHz;
    return oscillator_ready() ? kOscillatorHz : 0;
}

uint64_t Syscon::pll0_output_hz() const
{
    return sysclk_hz() * (bits(pll0cfg_active_, 4, 0) + 1);
}

uint32_t Syscon::peek(uint32_t offset, unsigned) const
{
    switch (offset) {
    case FLASHCFG: return flashcfg_;
    case MEMMAP: return memmap_;
    case PLL0CON: return pll0con_;
    case PLL0CFG: return pll0cfg_;
    case PLL0STAT:
        return (pll0cfg_active_ & 0x7Fu) | ((pll0con_active_ & 1u) << 8) | (pll0_locked() ? (1u << 10) : 0u);
    case PLL0FEED: return 0;
    case PCON: return pcon_;
    case PCONP: return pconp_;
    case PCONP1: return pconp1_;
    case EMCCLKSEL: return emcclksel_;
    case CCLKSEL: return cclksel_;
    case USBCLKSEL: return usbclksel_;
    case CLKSRCSEL: return clksrcsel_;
    case SCS: return (scs_ & ~OSCSTAT) | (oscillator_ready() ? OSCSTAT : 0u);
    case PCLKSEL: return pclksel_;
    case PBOOST: return pboost_;
    default: return 0;
    }
}

uint32_t Syscon::read(uint32_t offset, unsigned width)
{
    return read_known(diagnostics_, offset, width);
}

void Syscon::write(uint32_t offset, unsigned, uint32_t value)
{
    switch (offset) {
    case FLASHCFG:
        if ((value & 0xFFFu) != 0x03Au) {
            diagnostics_.fault("FLASHCFG written as " + hex(value, 8) + ": its reserved bits 11:0 must stay 0x03A");
        }
        flashcfg_ = value;
        apply_clocks();   // fewer wait states may not do for the clock in use
        break;
    case MEMMAP: memmap_ = value & 1u; break;
    case PLL0CON: pll0con_ = value & 1u; pll0_feed_state_ = 0; break;
    case PLL0CFG: pll0cfg_ = value & 0x7Fu; pll0_feed_state_ = 0; break;
    case PLL0FEED: feed_pll0(value & 0xFFu); break;
    case PCON: pcon_ = value; break;
    case PCONP:
        pconp_ = value;
        on_power_(pconp_);
        break;
    case PCONP1: pconp1_ = value; break;
    case EMCCLKSEL: emcclksel_ = value & 1u; break;
    case CCLKSEL: cclksel_ = value & 0x11Fu; apply_clocks(); break;
    case USBCLKSEL: usbclksel_ = value & 0x31Fu; break;
    case CLKSRCSEL:
        if ((value & 1u) && !oscillator_ready()) {
            diagnostics_.fault("CLKSRCSEL selects the main oscillator before SCS reports it ready (OSCSTAT)");
        }
        clksrcsel_ = value & 1u;
        apply_clocks();
        break;
    case SCS:
        if ((value & OSCEN) && !(scs_ & OSCEN)) {
            oscillator_ready_seconds_ = clock_.seconds_at(now_) + kOscillatorStartSeconds;
        }
        scs_ = value & 0x3Fu;
        apply_clocks();   // the oscillator may be what the CPU runs from
        break;
    case PCLKSEL: pclksel_ = value & 0x1Fu; apply_clocks(); break;
    case PBOOST: pboost_ = value & 3u; apply_clocks(); break;
    default: report_unknown(diagnostics_, "write", offset);
    }
}

void Syscon::feed_pll0(uint32_t value)
{
    if (value == 0xAAu) {
        pll0_feed_state_ = 1;
        return;
    }
    if (value != 0x55u || pll0_feed_state_ != 1) {
        pll0_feed_state_ = 0;
        return;
    }
    pll0_feed_state_ = 0;
    const bool was_enabled = pll0con_active_ & 1u;
    const bool config_changed = pll0cfg_ != pll0cfg_active_;
    pll0con_active_ = pll0con_;
    pll0cfg_active_ = pll0cfg_;
    if (!(pll0con_active_ & 1u)) {
        pll0_lock_seconds_ = kNotYet;
    } else if (!was_enabled || config_changed) {
        const uint64_t m = bits(pll0cfg_active_, 4, 0) + 1;
        const uint64_t p = 1ull << bits(pll0cfg_active_, 6, 5);
        const uint64_t fcco = sysclk_hz() * m * 2 * p;
        if (fcco < 156000000ull || fcco > 320000000ull) {
            pll0_lock_seconds_ = kNotYet;
            diagnostics_.warning("PLL0 cannot lock: Fcco = " + mhz(fcco) + " is outside 156..320 MHz");
        } else {
            pll0_lock_seconds_ = clock_.seconds_at(now_) + kPllLockSeconds;
        }
    }
    apply_clocks();
}

void Syscon::apply_clocks()
{
    const bool from_pll = (cclksel_ & (1u << 8)) != 0;
    if (from_pll && !pll0_locked()) {
        diagnostics_.fault("CCLKSEL selects PLL0 while it is not locked (PLL0STAT.PLOCK is 0)");
        return;
    }
    ClockRates rates;
    rates.source_hz = from_pll ? pll0_output_hz() : sysclk_hz();
    rates.cpu_divider = bits(cclksel_, 4, 0);
    rates.pclk_divider = bits(pclksel_, 4, 0);
    if (rates.source_hz == 0 || rates.cpu_divider == 0) {
        diagnostics_.fault("the CPU clock is stopped (no clock source or CCLKDIV = 0)");
        return;
    }
    const uint64_t cclk = rates.cpu_hz();
    if (cclk > 120000000ull) {
        diagnostics_.fault("CPU clock " + mhz(cclk) + " is above the LPC4078's 120 MHz");
    }
    if (cclk > 100000000ull && pboost_ != 3u) {
        diagnostics_.fault("CPU clock " + mhz(cclk) + " needs the power boost (PBOOST = 3) above 100 MHz");
    }
    const uint32_t flash_clocks = bits(flashcfg_, 15, 12) + 1;
    const uint64_t needed = (cclk == 120000000ull && pboost_ == 3u) ? 5 : (cclk + 19999999ull) / 20000000ull;
    if (flash_clocks < needed) {
        diagnostics_.fault("FLASHTIM gives " + std::to_string(flash_clocks) + " CPU clocks per flash access; " +
                           mhz(cclk) + " needs " + std::to_string(needed));
    }
    clock_.set_rates(rates);
}

std::string Syscon::register_name(uint32_t offset) const
{
    switch (offset) {
    case FLASHCFG: return "FLASHCFG";
    case MEMMAP: return "MEMMAP";
    case PLL0CON: return "PLL0CON";
    case PLL0CFG: return "PLL0CFG";
    case PLL0STAT: return "PLL0STAT";
    case PLL0FEED: return "PLL0FEED";
    case PCON: return "PCON";
    case PCONP: return "PCONP";
    case PCONP1: return "PCONP1";
    case EMCCLKSEL: return "EMCCLKSEL";
    case CCLKSEL: return "CCLKSEL";
    case USBCLKSEL: return "USBCLKSEL";
    case CLKSRCSEL: return "CLKSRCSEL";
    case SCS: return "SCS";
    case PCLKSEL: return "PCLKSEL";
    case PBOOST: return "PBOOST";
    default: return "";
    }
}

bool Syscon::changes_only_at_events(uint32_t offset) const
{
    return offset == SCS || offset == PLL0STAT;
}

Cycle Syscon::next_event() const
{
    Cycle next = kNever;
    if (scs_ & OSCEN) {
        const Cycle ready = clock_.cycle_at_seconds(oscillator_ready_seconds_);
        if (ready > now_) next = ready;
    }
    if (pll0con_active_ & 1u) {
        const Cycle lock = clock_.cycle_at_seconds(pll0_lock_seconds_);
        if (lock > now_ && lock < next) next = lock;
    }
    return next;
}

void Syscon::advance_to(Cycle now)
{
    now_ = now;
}

}  // namespace speedlab

#include "system_LPC407x_8x_177x_8x.h"

#include "LPC407x_8x_177x_8x.h"

namespace {

constexpr uint32_t kOscillatorHz = 12000000u;
constexpr uint32_t kPll0Multiplier = 10u;      // Fout 120 MHz, Fcco 240 MHz with P = 1
constexpr uint32_t kCpuDivider = 1u;
constexpr uint32_t kPeripheralDivider = 2u;

// PLL0CFG: MSEL = M - 1, PSEL = 0 (P = 1).
constexpr uint32_t kPll0Cfg = (kPll0Multiplier - 1u) << SC_PLLCFG_MSEL_SHIFT;
// 120 MHz needs the power boost; the flash then takes 5 CPU clocks per access.
constexpr uint32_t kPboostOn = SC_PBOOST_BOOST_ON;
constexpr uint32_t kFlashTim5Clocks = 4u << SC_FLASHCFG_FLASHTIM_SHIFT;
constexpr uint32_t kFlashTimMask = SC_FLASHCFG_FLASHTIM_MASK;

void enable_fpu()
{
    SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL;
    // The new access rights must be in force before the next FP instruction.
    __asm volatile("dsb\n\tisb" ::: "memory");
}

void feed_pll0()
{
    LPC_SC->PLL0FEED = SC_PLLFEED_FIRST;
    LPC_SC->PLL0FEED = SC_PLLFEED_SECOND;
}

void start_main_oscillator()
{
    LPC_SC->SCS = SC_SCS_OSCEN;   // OSCRANGE = 0: 1-20 MHz crystal
    while ((LPC_SC->SCS & SC_SCS_OSCSTAT) == 0u) {
    }
    LPC_SC->CLKSRCSEL = SC_CLKSRCSEL_CLKSRC;   // the main oscillator
}

void start_pll0()
{
    LPC_SC->PLL0CFG = kPll0Cfg;
    LPC_SC->PLL0CON = SC_PLLCON_PLLE;
    feed_pll0();
    while ((LPC_SC->PLL0STAT & SC_PLLSTAT_PLOCK) == 0u) {
    }
}

void switch_to_pll0()
{
    LPC_SC->PBOOST = kPboostOn;
    // Flash timing before the faster clock; the low 12 bits are kept as read.
    LPC_SC->FLASHCFG = (LPC_SC->FLASHCFG & ~kFlashTimMask) | kFlashTim5Clocks;
    LPC_SC->CCLKSEL = SC_CCLKSEL_PLL0 | (kCpuDivider << SC_CCLKSEL_CCLKDIV_SHIFT);
    LPC_SC->PCLKSEL = kPeripheralDivider << SC_PCLKSEL_PCLKDIV_SHIFT;
}

}  // namespace

extern "C" {

uint32_t SystemCoreClock = kOscillatorHz * kPll0Multiplier / kCpuDivider;

void SystemInit(void)
{
    enable_fpu();
    start_main_oscillator();
    start_pll0();
    switch_to_pll0();
}

}

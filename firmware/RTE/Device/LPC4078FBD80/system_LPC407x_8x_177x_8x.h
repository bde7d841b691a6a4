// Clock set-up of the board: 12 MHz main oscillator, PLL0 x10, CPU 120 MHz,
// peripheral clock 60 MHz.
#ifndef SYSTEM_LPC407X_8X_177X_8X_H
#define SYSTEM_LPC407X_8X_177X_8X_H

#include <stdint.h>

extern "C" {
// The CPU clock SystemInit programs. The drivers do not read it: their
// register values are fixed for the 60 MHz peripheral clock.
extern uint32_t SystemCoreClock;

void SystemInit(void);
}

#endif

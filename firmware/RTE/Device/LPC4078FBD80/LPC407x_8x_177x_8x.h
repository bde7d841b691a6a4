// Register definitions of the LPC4078 blocks this board uses, written from the
// chip's register map. One struct overlay per peripheral, members at their
// documented offsets (checked below), read-only registers const volatile.
// UART0 is declared byte-wide: the firmware accesses it only with byte loads
// and stores.
#ifndef LPC407X_8X_177X_8X_H
#define LPC407X_8X_177X_8X_H

#include <stddef.h>
#include <stdint.h>

#define __I volatile const
#define __O volatile
#define __IO volatile

// ---------------------------------------------------------------- SYSCON
struct LPC_SC_TypeDef {
    __IO uint32_t FLASHCFG;      // 0x000
    uint32_t RESERVED0[15];
    __IO uint32_t MEMMAP;        // 0x040
    uint32_t RESERVED1[15];
    __IO uint32_t PLL0CON;       // 0x080
    __IO uint32_t PLL0CFG;       // 0x084
    __I uint32_t PLL0STAT;       // 0x088
    __O uint32_t PLL0FEED;       // 0x08C
    uint32_t RESERVED2[4];
    __IO uint32_t PLL1CON;       // 0x0A0
    __IO uint32_t PLL1CFG;       // 0x0A4
    __I uint32_t PLL1STAT;       // 0x0A8
    __O uint32_t PLL1FEED;       // 0x0AC
    uint32_t RESERVED3[4];
    __IO uint32_t PCON;          // 0x0C0
    __IO uint32_t PCONP;         // 0x0C4
    __IO uint32_t PCONP1;        // 0x0C8
    uint32_t RESERVED4[13];
    __IO uint32_t EMCCLKSEL;     // 0x100
    __IO uint32_t CCLKSEL;       // 0x104
    __IO uint32_t USBCLKSEL;     // 0x108
    __IO uint32_t CLKSRCSEL;     // 0x10C
    uint32_t RESERVED5[36];
    __IO uint32_t SCS;           // 0x1A0
    __IO uint32_t IRCTRIM;       // 0x1A4
    __IO uint32_t PCLKSEL;       // 0x1A8
    uint32_t RESERVED6;
    __IO uint32_t PBOOST;        // 0x1B0
};
static_assert(offsetof(LPC_SC_TypeDef, MEMMAP) == 0x040, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PLL0CON) == 0x080, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PLL0FEED) == 0x08C, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PLL1CON) == 0x0A0, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PCON) == 0x0C0, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PCONP) == 0x0C4, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, EMCCLKSEL) == 0x100, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, CCLKSEL) == 0x104, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, CLKSRCSEL) == 0x10C, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, SCS) == 0x1A0, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PCLKSEL) == 0x1A8, "SYSCON layout");
static_assert(offsetof(LPC_SC_TypeDef, PBOOST) == 0x1B0, "SYSCON layout");

#define SC_PCONP_PCTIM0   (1u << 1)
#define SC_PCONP_PCUART0  (1u << 3)
#define SC_PCONP_PCPWM1   (1u << 6)
#define SC_PCONP_PCQEI    (1u << 18)

#define SC_SCS_OSCEN      (1u << 5)
#define SC_SCS_OSCSTAT    (1u << 6)
#define SC_PLLSTAT_PLOCK  (1u << 10)
#define SC_CCLKSEL_PLL0   (1u << 8)
#define SC_FLASHCFG_RESERVED_BITS 0x03Au

// ---------------------------------------------------------------- IOCON
// One register per pin at 4 * (32 * port + pin); only the pins of this
// board are named.
struct LPC_IOCON_TypeDef {
    uint32_t RESERVED0[2];
    __IO uint32_t P0_2;          // 0x008
    __IO uint32_t P0_3;          // 0x00C
    uint32_t RESERVED1[46];
    __IO uint32_t P1_18;         // 0x0C8
    uint32_t RESERVED2;
    __IO uint32_t P1_20;         // 0x0D0
    uint32_t RESERVED3[2];
    __IO uint32_t P1_23;         // 0x0DC
    uint32_t RESERVED4[9];
    __IO uint32_t P2_1;          // 0x104
};
static_assert(offsetof(LPC_IOCON_TypeDef, P0_2) == 0x008, "IOCON layout");
static_assert(offsetof(LPC_IOCON_TypeDef, P0_3) == 0x00C, "IOCON layout");
static_assert(offsetof(LPC_IOCON_TypeDef, P1_18) == 0x0C8, "IOCON layout");
static_assert(offsetof(LPC_IOCON_TypeDef, P1_20) == 0x0D0, "IOCON layout");
static_assert(offsetof(LPC_IOCON_TypeDef, P1_23) == 0x0DC, "IOCON layout");
static_assert(offsetof(LPC_IOCON_TypeDef, P2_1) == 0x104, "IOCON layout");

// ---------------------------------------------------------------- UART0
// 16550-style; 8-bit registers in 32-bit slots.
struct LPC_UART_TypeDef {
    union {
        __I uint8_t RBR;         // 0x00 DLAB = 0, read
        __O uint8_t THR;         // 0x00 DLAB = 0, write
        __IO uint8_t DLL;        // 0x00 DLAB = 1
    };
    uint8_t RESERVED0[3];
    union {
        __IO uint8_t DLM;        // 0x04 DLAB = 1
        __IO uint8_t IER;        // 0x04 DLAB = 0
    };
    uint8_t RESERVED1[3];
    union {
        __I uint8_t IIR;         // 0x08 read
        __O uint8_t FCR;         // 0x08 write
    };
    uint8_t RESERVED2[3];
    __IO uint8_t LCR;            // 0x0C
    uint8_t RESERVED3[7];
    __I uint8_t LSR;             // 0x14
    uint8_t RESERVED4[7];
    __IO uint8_t SCR;            // 0x1C
    uint8_t RESERVED5[11];
    __IO uint8_t FDR;            // 0x28
    uint8_t RESERVED6[7];
    __IO uint8_t TER;            // 0x30
};
static_assert(offsetof(LPC_UART_TypeDef, DLM) == 0x04, "UART layout");
static_assert(offsetof(LPC_UART_TypeDef, FCR) == 0x08, "UART layout");
static_assert(offsetof(LPC_UART_TypeDef, LCR) == 0x0C, "UART layout");
static_assert(offsetof(LPC_UART_TypeDef, LSR) == 0x14, "UART layout");
static_assert(offsetof(LPC_UART_TypeDef, SCR) == 0x1C, "UART layout");
static_assert(offsetof(LPC_UART_TypeDef, FDR) == 0x28, "UART layout");
static_assert(offsetof(LPC_UART_TypeDef, TER) == 0x30, "UART layout");

#define UART_LCR_DLAB     0x80u
#define UART_LSR_RDR      0x01u
#define UART_LSR_THRE     0x20u

// ---------------------------------------------------------------- TIMER0
struct LPC_TIM_TypeDef {
    __IO uint32_t IR;            // 0x00 write one to clear
    __IO uint32_t TCR;           // 0x04
    __IO uint32_t TC;            // 0x08
    __IO uint32_t PR;            // 0x0C
    __IO uint32_t PC;            // 0x10
    __IO uint32_t MCR;           // 0x14
    __IO uint32_t MR0;           // 0x18
    __IO uint32_t MR1;           // 0x1C
    __IO uint32_t MR2;           // 0x20
    __IO uint32_t MR3;           // 0x24
    __IO uint32_t CCR;           // 0x28
    __I uint32_t CR0;            // 0x2C
    __I uint32_t CR1;            // 0x30
    uint32_t RESERVED0[2];
    __IO uint32_t EMR;           // 0x3C
    uint32_t RESERVED1[12];
    __IO uint32_t CTCR;          // 0x70
};
static_assert(offsetof(LPC_TIM_TypeDef, MCR) == 0x14, "TIMER layout");
static_assert(offsetof(LPC_TIM_TypeDef, MR0) == 0x18, "TIMER layout");
static_assert(offsetof(LPC_TIM_TypeDef, CR0) == 0x2C, "TIMER layout");
static_assert(offsetof(LPC_TIM_TypeDef, EMR) == 0x3C, "TIMER layout");
static_assert(offsetof(LPC_TIM_TypeDef, CTCR) == 0x70, "TIMER layout");

#define TIM_IR_MR0        (1u << 0)

// ---------------------------------------------------------------- PWM1
struct LPC_PWM_TypeDef {
    __IO uint32_t IR;            // 0x00
    __IO uint32_t TCR;           // 0x04
    __IO uint32_t TC;            // 0x08
    __IO uint32_t PR;            // 0x0C
    __IO uint32_t PC;            // 0x10
    __IO uint32_t MCR;           // 0x14
    __IO uint32_t MR0;           // 0x18
    __IO uint32_t MR1;           // 0x1C
    __IO uint32_t MR2;           // 0x20
    __IO uint32_t MR3;           // 0x24
    __IO uint32_t CCR;           // 0x28
    __I uint32_t CR0;            // 0x2C
    __I uint32_t CR1;            // 0x30
    __I uint32_t CR2;            // 0x34
    __I uint32_t CR3;            // 0x38
    uint32_t RESERVED0;
    __IO uint32_t MR4;           // 0x40
    __IO uint32_t MR5;           // 0x44
    __IO uint32_t MR6;           // 0x48
    __IO uint32_t PCR;           // 0x4C
    __IO uint32_t LER;           // 0x50
    uint32_t RESERVED1[7];
    __IO uint32_t CTCR;          // 0x70
};
static_assert(offsetof(LPC_PWM_TypeDef, MR0) == 0x18, "PWM layout");
static_assert(offsetof(LPC_PWM_TypeDef, CR3) == 0x38, "PWM layout");
static_assert(offsetof(LPC_PWM_TypeDef, MR4) == 0x40, "PWM layout");
static_assert(offsetof(LPC_PWM_TypeDef, PCR) == 0x4C, "PWM layout");
static_assert(offsetof(LPC_PWM_TypeDef, LER) == 0x50, "PWM layout");
static_assert(offsetof(LPC_PWM_TypeDef, CTCR) == 0x70, "PWM layout");

// ---------------------------------------------------------------- QEI
struct LPC_QEI_TypeDef {
    __O uint32_t CON;            // 0x000
    __I uint32_t STAT;           // 0x004
    __IO uint32_t CONF;          // 0x008
    __I uint32_t POS;            // 0x00C
    __IO uint32_t MAXPOS;        // 0x010
    __IO uint32_t CMPOS0;        // 0x014
    __IO uint32_t CMPOS1;        // 0x018
    __IO uint32_t CMPOS2;        // 0x01C
    __I uint32_t INXCNT;         // 0x020
    __IO uint32_t INXCMP0;       // 0x024
    __IO uint32_t LOAD;          // 0x028
    __I uint32_t TIME;           // 0x02C
    __I uint32_t VEL;            // 0x030
    __I uint32_t CAP;            // 0x034
    __IO uint32_t VELCOMP;       // 0x038
    __IO uint32_t FILTERPHA;     // 0x03C
    __IO uint32_t FILTERPHB;     // 0x040
    __IO uint32_t FILTERINX;     // 0x044
    __IO uint32_t WINDOW;        // 0x048
    __IO uint32_t INXCMP1;       // 0x04C
    __IO uint32_t INXCMP2;       // 0x050
    uint32_t RESERVED0[993];
    __O uint32_t IEC;            // 0xFD8
    __O uint32_t IES;            // 0xFDC
    __I uint32_t INTSTAT;        // 0xFE0
    __I uint32_t IE;             // 0xFE4
    __O uint32_t CLR;            // 0xFE8
    __O uint32_t SET;            // 0xFEC
};
static_assert(offsetof(LPC_QEI_TypeDef, LOAD) == 0x028, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, CAP) == 0x034, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, FILTERPHA) == 0x03C, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, INXCMP2) == 0x050, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, IEC) == 0xFD8, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, INTSTAT) == 0xFE0, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, CLR) == 0xFE8, "QEI layout");
static_assert(offsetof(LPC_QEI_TypeDef, SET) == 0xFEC, "QEI layout");

#define QEI_INT_TIM       (1u << 1)
#define QEI_INT_DIR       (1u << 3)

// ---------------------------------------------------------------- SCB
// Cortex-M4 system control block; only the registers start-up needs are named.
struct SCB_TypeDef {
    __I uint32_t CPUID;          // 0x00
    uint32_t RESERVED0[33];
    __IO uint32_t CPACR;         // 0x88
};
static_assert(offsetof(SCB_TypeDef, CPACR) == 0x88, "SCB layout");

#define SCB_CPACR_CP10_CP11_FULL (0xFu << 20)

// ---------------------------------------------------------------- instances
#define LPC_TIM0_BASE   0x40004000u
#define LPC_UART0_BASE  0x4000C000u
#define LPC_PWM1_BASE   0x40018000u
#define LPC_IOCON_BASE  0x4002C000u
#define LPC_QEI_BASE    0x400BC000u
#define LPC_SC_BASE     0x400FC000u
#define SCB_BASE        0xE000ED00u

#define LPC_TIM0   (reinterpret_cast<LPC_TIM_TypeDef *>(LPC_TIM0_BASE))
#define LPC_UART0  (reinterpret_cast<LPC_UART_TypeDef *>(LPC_UART0_BASE))
#define LPC_PWM1   (reinterpret_cast<LPC_PWM_TypeDef *>(LPC_PWM1_BASE))
#define LPC_IOCON  (reinterpret_cast<LPC_IOCON_TypeDef *>(LPC_IOCON_BASE))
#define LPC_QEI    (reinterpret_cast<LPC_QEI_TypeDef *>(LPC_QEI_BASE))
#define LPC_SC     (reinterpret_cast<LPC_SC_TypeDef *>(LPC_SC_BASE))
#define SCB        (reinterpret_cast<SCB_TypeDef *>(SCB_BASE))

#endif

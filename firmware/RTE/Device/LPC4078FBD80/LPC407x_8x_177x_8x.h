// Register definitions of the LPC4078 blocks this board uses, written from the
// chip's register map. One struct overlay per peripheral, members at their
// documented offsets (checked below), read-only registers const volatile.
// After each struct, the fields the board uses, named as in the chip's
// manual: PERIPHERAL_REGISTER_FIELD, a mask in place (a single bit, or a
// field's value already shifted) or a field's _SHIFT.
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

// FLASHCFG: FLASHTIM (bits 15:12) is the flash access time less one CPU
// clock; bits 11:0 are reserved and must be written back as 0x03A.
constexpr uint32_t SC_FLASHCFG_FLASHTIM_SHIFT = 12u;
constexpr uint32_t SC_FLASHCFG_FLASHTIM_MASK = 0xFu << SC_FLASHCFG_FLASHTIM_SHIFT;
constexpr uint32_t SC_FLASHCFG_RESERVED_BITS = 0x03Au;

// PLLnCON, PLLnCFG, PLLnSTAT, PLLnFEED (the same for PLL0 and PLL1).
constexpr uint32_t SC_PLLCON_PLLE = 1u << 0;
constexpr uint32_t SC_PLLCFG_MSEL_SHIFT = 0u;      // M - 1, bits 4:0
constexpr uint32_t SC_PLLCFG_PSEL_SHIFT = 5u;      // P = 2^PSEL, bits 6:5
constexpr uint32_t SC_PLLSTAT_PLOCK = 1u << 10;
// The feed sequence that makes a PLL take its new CON and CFG.
constexpr uint32_t SC_PLLFEED_FIRST = 0xAAu;
constexpr uint32_t SC_PLLFEED_SECOND = 0x55u;

constexpr uint32_t SC_PCONP_PCTIM0 = 1u << 1;
constexpr uint32_t SC_PCONP_PCUART0 = 1u << 3;
constexpr uint32_t SC_PCONP_PCPWM1 = 1u << 6;
constexpr uint32_t SC_PCONP_PCQEI = 1u << 18;

// CCLKSEL: CCLKDIV in bits 4:0, the clock source in bit 8 (set: PLL0).
constexpr uint32_t SC_CCLKSEL_CCLKDIV_SHIFT = 0u;
constexpr uint32_t SC_CCLKSEL_PLL0 = 1u << 8;

// CLKSRCSEL: CLKSRC set selects the main oscillator, clear the IRC.
constexpr uint32_t SC_CLKSRCSEL_CLKSRC = 1u << 0;

// SCS: OSCRANGE clear is the 1-20 MHz crystal range.
constexpr uint32_t SC_SCS_OSCRANGE = 1u << 4;
constexpr uint32_t SC_SCS_OSCEN = 1u << 5;
constexpr uint32_t SC_SCS_OSCSTAT = 1u << 6;

// PCLKSEL: PCLKDIV in bits 4:0, one divider for every APB peripheral.
constexpr uint32_t SC_PCLKSEL_PCLKDIV_SHIFT = 0u;

// PBOOST: BOOST (bits 1:0) on, which a CPU clock above 100 MHz needs.
constexpr uint32_t SC_PBOOST_BOOST_ON = 0x3u;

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

// FUNC (bits 2:0) selects what the pin carries: 0 GPIO, 1..7 the pin's
// alternate functions; these are the board's.
constexpr uint32_t IOCON_FUNC_MASK = 0x7u;
constexpr uint32_t IOCON_P0_2_FUNC_U0_TXD = 1u;
constexpr uint32_t IOCON_P0_3_FUNC_U0_RXD = 1u;
constexpr uint32_t IOCON_P1_18_FUNC_PWM1_1 = 2u;
constexpr uint32_t IOCON_P1_20_FUNC_QEI_PHA = 3u;
constexpr uint32_t IOCON_P1_23_FUNC_QEI_PHB = 3u;
constexpr uint32_t IOCON_P2_1_FUNC_PWM1_2 = 1u;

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

constexpr uint32_t UART_FCR_FIFOEN = 1u << 0;
constexpr uint32_t UART_FCR_RXFIFORES = 1u << 1;
constexpr uint32_t UART_FCR_TXFIFORES = 1u << 2;

// LCR: WLS (bits 1:0) 3 is 8-bit characters; SBS, PE clear are one stop
// bit and no parity.
constexpr uint32_t UART_LCR_WLS_8BIT = 3u << 0;
constexpr uint32_t UART_LCR_SBS = 1u << 2;
constexpr uint32_t UART_LCR_PE = 1u << 3;
constexpr uint32_t UART_LCR_DLAB = 1u << 7;

constexpr uint32_t UART_LSR_RDR = 1u << 0;
constexpr uint32_t UART_LSR_THRE = 1u << 5;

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

constexpr uint32_t TIM_IR_MR0 = 1u << 0;     // write one to clear

constexpr uint32_t TIM_TCR_CEN = 1u << 0;
constexpr uint32_t TIM_TCR_CRST = 1u << 1;

// MCR: on a match of MR0, raise its flag (I), reset the counter (R), stop
// it (S); MRn's are the same at bit 3n.
constexpr uint32_t TIM_MCR_MR0I = 1u << 0;
constexpr uint32_t TIM_MCR_MR0R = 1u << 1;
constexpr uint32_t TIM_MCR_MR0S = 1u << 2;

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

constexpr uint32_t PWM_TCR_CEN = 1u << 0;
constexpr uint32_t PWM_TCR_CRST = 1u << 1;
constexpr uint32_t PWM_TCR_PWMEN = 1u << 3;

// MCR: as the timer's, for MR0 to MR6.
constexpr uint32_t PWM_MCR_PWMMR0I = 1u << 0;
constexpr uint32_t PWM_MCR_PWMMR0R = 1u << 1;
constexpr uint32_t PWM_MCR_PWMMR0S = 1u << 2;

// PCR: PWMENAn (bits 9..14) enable output n; PWMSELn (bits 2..6) clear
// keep output n single-edge.
constexpr uint32_t PWM_PCR_PWMENA1 = 1u << 9;
constexpr uint32_t PWM_PCR_PWMENA2 = 1u << 10;

// LER: ENn has the next counter reset take MRn's new value.
constexpr uint32_t PWM_LER_EN0 = 1u << 0;
constexpr uint32_t PWM_LER_EN1 = 1u << 1;
constexpr uint32_t PWM_LER_EN2 = 1u << 2;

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

// CON: commands, each clears itself.
constexpr uint32_t QEI_CON_RESP = 1u << 0;
constexpr uint32_t QEI_CON_RESPI = 1u << 1;
constexpr uint32_t QEI_CON_RESV = 1u << 2;
constexpr uint32_t QEI_CON_RESI = 1u << 3;

constexpr uint32_t QEI_STAT_DIR = 1u << 0;

// CONF: SIGMODE clear is quadrature input; CAPMODE set counts the edges of
// both phases, clear those of PhA only.
constexpr uint32_t QEI_CONF_DIRINV = 1u << 0;
constexpr uint32_t QEI_CONF_SIGMODE = 1u << 1;
constexpr uint32_t QEI_CONF_CAPMODE = 1u << 2;
constexpr uint32_t QEI_CONF_INVINX = 1u << 3;

// The interrupt flags, at the same bits in INTSTAT, IE, IEC, IES, CLR and
// SET.
constexpr uint32_t QEI_INT_TIM = 1u << 1;
constexpr uint32_t QEI_INT_DIR = 1u << 3;
constexpr uint32_t QEI_INT_ALL = 0xFFFFu;    // INX_Int ... MAXPOS_Int, bits 15:0

// ---------------------------------------------------------------- SCB
// Cortex-M4 system control block; only the registers start-up needs are named.
struct SCB_TypeDef {
    __I uint32_t CPUID;          // 0x00
    uint32_t RESERVED0[33];
    __IO uint32_t CPACR;         // 0x88
};
static_assert(offsetof(SCB_TypeDef, CPACR) == 0x88, "SCB layout");

// CPACR: CP10 and CP11 (bits 23:20) full access, which turns the FPU on.
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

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

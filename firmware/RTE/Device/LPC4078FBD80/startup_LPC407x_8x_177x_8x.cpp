// Vector table, reset handler and the C runtime start-up of the board.
#include <stdint.h>

#include "system_LPC407x_8x_177x_8x.h"

int main();

// Provided by the linker script.
extern "C" {
extern uint32_t __stack_top;
extern uint32_t __data_load;
extern uint32_t __data_start;
extern uint32_t __data_end;
extern uint32_t __bss_start;
extern uint32_t __bss_end;
}

extern "C" {

[[noreturn]] void Reset_Handler();

// Faults and unexpected interrupts stop here for good: the system has no
// interrupt handler of its own, so any of them means something went wrong.
// Each has its own loop so that a debugger shows which one was taken.
[[noreturn]] __attribute__((noinline)) void NMI_Handler() { for (;;) { __asm volatile(""); } }
[[noreturn]] __attribute__((noinline)) void HardFault_Handler() { for (;;) { __asm volatile(""); } }
[[noreturn]] __attribute__((noinline)) void MemManage_Handler() { for (;;) { __asm volatile(""); } }
[[noreturn]] __attribute__((noinline)) void BusFault_Handler() { for (;;) { __asm volatile(""); } }
[[noreturn]] __attribute__((noinline)) void UsageFault_Handler() { for (;;) { __asm volatile(""); } }
[[noreturn]] __attribute__((noinline)) void Default_Handler() { for (;;) { __asm volatile(""); } }

}

namespace {

using Handler = void (*)();

constexpr unsigned kCoreVectors = 16;
constexpr unsigned kDeviceVectors = 41;   // IRQ 0 ... 40

struct VectorTable {
    uint32_t *initial_sp;
    Handler core[kCoreVectors - 1];
    Handler device[kDeviceVectors];
};

}  // namespace

// Word 7 (core[6]) stays 0 here: the build patches in the boot ROM's
// valid-user-code checksum once the image is linked.
extern "C" __attribute__((section(".vectors"), used)) const VectorTable __vector_table = {
    &__stack_top,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,            // boot ROM checksum
        nullptr, nullptr, nullptr,
        Default_Handler,    // SVCall
        Default_Handler,    // DebugMonitor
        nullptr,
        Default_Handler,    // PendSV
        Default_Handler,    // SysTick
    },
    {
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler,
    },
};

static_assert(sizeof(VectorTable) == (kCoreVectors + kDeviceVectors) * 4, "vector table layout");

extern "C" [[noreturn]] void Reset_Handler()
{
    SystemInit();

    const uint32_t *src = &__data_load;
    for (uint32_t *dst = &__data_start; dst < &__data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t *dst = &__bss_start; dst < &__bss_end;) {
        *dst++ = 0u;
    }

    main();
    for (;;) {
    }
}

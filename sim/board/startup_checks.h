// What the board checks of a firmware's start: at reset what the boot ROM
// checks before it starts an image (the vector table's checksum), and when
// main is reached what the start-up code must have done by then (FPU on,
// clocks set, .data copied, .bss zeroed, SP in the stack). SRAM is painted at
// reset, so that the stack's high-water mark can be read back at any time.
#pragma once

#include <cstdint>
#include <string>

#include "board/memory_bus.h"
#include "common/elf_image.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/sram.h"
#include "lpc4078/scb.h"

namespace speedlab {

class StartupChecks final {
public:
    StartupChecks() = default;
    // main and the stack as the image places them; an ImageError if it has
    // no function main or no .stack section. An image without symbols
    // (flash read back alone) has neither: nothing is checked at main and
    // the stack is not known.
    static StartupChecks of_image(const ElfImage &image);

    uint32_t main_address() const { return main_address_; }
    bool main_reached() const { return main_reached_; }
    void note_main_reached() { main_reached_ = true; }
    uint32_t stack_bottom() const { return stack_bottom_; }
    uint32_t stack_size() const { return stack_top_ - stack_bottom_; }
    // The boot ROM's Go started the code on the ROM's stack: SP is not the
    // image's, and the image's stack is not what the code uses.
    void note_rom_stack() { rom_stack_ = true; }
    // Why the stack's high-water mark is not measured; empty when it is.
    std::string stack_unknown() const;

    // At reset: SRAM holds the pattern everywhere, the stack included.
    static void paint(Sram &sram);
    // Why the boot ROM would not start the image the core holds; empty if
    // it would.
    static std::string reset_problem(const Cpu &cpu);
    // What the start-up code has left undone, as one message; empty if
    // nothing. Called as the core enters main.
    std::string problems_at_main(const ElfImage &image, const Cpu &cpu, const Clock &clock, const Scb &scb,
                                 const MemoryBus &bus) const;
    // Bytes of the stack that were ever written.
    uint32_t stack_high_water(const MemoryBus &bus) const;

private:
    // No block starts at an odd address: with no main known, none is main.
    static constexpr uint32_t kNoMain = 0xFFFFFFFF;
    uint32_t main_address_ = kNoMain;
    bool main_reached_ = false;
    bool rom_stack_ = false;
    uint32_t stack_bottom_ = 0, stack_top_ = 0;
};

}  // namespace speedlab

/*
 * The checks follow a run: the image gives the address of main and the stack's bounds, the vector
 * table is summed at reset, and memory and registers are examined at main. Each check answers with
 * a string, empty when there is nothing to report. The stack measurement relies on SRAM having
 * been painted before the code ran, since it looks for bytes that no longer hold the pattern.
 */
#include "startup_checks.h"

#include <algorithm>
#include <vector>

namespace speedlab {

namespace {

// The boot ROM starts an image only if the first eight words of its vector
// table sum to zero.
constexpr uint32_t kCheckedVectorBytes = 8 * 4;
// The clock rates the firmware's timing is built on.
constexpr uint64_t kCpuHz = 120000000;
constexpr uint64_t kPclkHz = 60000000;

}  // namespace

StartupChecks StartupChecks::of_image(const ElfImage &image)
{
    StartupChecks c;
    // The default object has both stack bounds at 0, and stack_unknown() reads that zero size as a
    // stack it cannot measure.
    if (!image.has_symbols()) return c;
    const Symbol *main_symbol = image.find_symbol("main");
    if (main_symbol == nullptr || !main_symbol->is_function) {
        throw ImageError(image.path() + " has no function main");
    }
    c.main_address_ = main_symbol->address;
    const Section *stack = image.find_section(".stack");
    if (stack == nullptr || stack->size == 0) {
        throw ImageError(image.path() + " has no .stack section to check the stack against");
    }
    c.stack_bottom_ = stack->address;
    c.stack_top_ = stack->address + stack->size;
    return c;
}

std::string StartupChecks::stack_unknown() const
{
    if (stack_size() == 0) return "not known without symbols (give --symbols ELF)";
    if (rom_stack_) return "not measured: the boot ROM's Go left SP on the ROM's stack";
    return "";
}

void StartupChecks::paint(Sram &sram) { sram.fill(memory_map::kSramPattern); }

std::string StartupChecks::reset_problem(const Cpu &cpu)
{
    uint32_t sum = 0;
    // The sum wraps modulo 2^32: if words 0..6 add up to 0x20001234, word 7 must be 0xDFFFEDCC.
    for (uint32_t a = 0; a < kCheckedVectorBytes; a += 4) sum += cpu.read_word(a);
    if (sum == 0) return "";
    return "vector words 0..7 sum to " + hex(sum, 8) +
           ", not 0: the boot ROM would not start this image "
           "(it stays in ISP mode); patch the checksum into word 7";
}

std::string StartupChecks::problems_at_main(const ElfImage &image, const Cpu &cpu, const Clock &clock, const Scb &scb,
                                            const MemoryBus &bus) const
{
    // Problems are collected rather than returned at the first, so one message names them all.
    std::vector<std::string> problems;
    if (!scb.fpu_enabled()) problems.emplace_back("the FPU is not enabled (CPACR CP10/CP11 not full access)");
    const ClockRates &r = clock.rates();
    if (r.cpu_hz() != kCpuHz) problems.push_back("the CPU clock is " + std::to_string(r.cpu_hz()) + " Hz, not 120 MHz");
    if (r.pclk_hz() != kPclkHz)
        problems.push_back("the peripheral clock is " + std::to_string(r.pclk_hz()) + " Hz, not 60 MHz");

    const Section *data = image.find_section(".data");
    if (data != nullptr && data->size > 0) {
        // The section as it stands at its run address is compared with the initial bytes at its
        // load address.
        std::vector<uint8_t> ram(data->size);
        bus.read(data->address, ram.data(), ram.size());
        std::vector<uint8_t> initial(data->size);
        cpu.read_memory(data->load_address, initial.data(), initial.size());
        const auto differ = std::mismatch(ram.begin(), ram.end(), initial.begin());
        if (differ.first != ram.end()) {
            problems.push_back(".data is not initialised (first difference at " +
                               hex(data->address + static_cast<uint32_t>(differ.first - ram.begin()), 8) + ")");
        }
    }
    const Section *bss = image.find_section(".bss");
    if (bss != nullptr && bss->size > 0) {
        std::vector<uint8_t> ram(bss->size);
        bus.read(bss->address, ram.data(), ram.size());
        const auto nonzero = std::find_if(ram.begin(), ram.end(), [](uint8_t v) { return v != 0; });
        if (nonzero != ram.end()) {
            problems.push_back(".bss is not zeroed (first non-zero byte at " +
                               hex(bss->address + static_cast<uint32_t>(nonzero - ram.begin()), 8) + ")");
        }
    }
    // Pushes decrement SP before they store, so an SP equal to stack_top_ is an empty stack and
    // passes.
    const uint32_t sp = cpu.reg(UC_ARM_REG_SP);
    // Started by the boot ROM's Go, the code runs on the ROM's stack: the
    // image does not load SP itself.
    if (!rom_stack_ && (sp < stack_bottom_ || sp > stack_top_)) {
        problems.push_back("SP " + hex(sp, 8) + " is outside the stack " + hex(stack_bottom_, 8) + ".." +
                           hex(stack_top_, 8));
    }
    if (problems.empty()) return "";
    std::string message = "start-up check at main failed:";
    for (const std::string &p : problems) message += " " + p + ";";
    // Drops the last semicolon: problems a and b end the message as "a; b".
    message.pop_back();
    return message;
}

uint32_t StartupChecks::stack_high_water(const MemoryBus &bus) const
{
    // A 0 from here can also mean not measured; stack_unknown() tells the two apart.
    if (!stack_unknown().empty()) return 0;
    std::vector<uint8_t> stack(stack_size());
    bus.read(stack_bottom_, stack.data(), stack.size());
    // The stack grows down, so the scan starts at the bottom and the first changed byte marks the
    // deepest use: at index 1000 of 1024 bytes, the result is 24. Untouched gaps above that byte
    // count as used, while a deepest byte that was written with the pattern's own value goes
    // unnoticed.
    const auto used = std::find_if(stack.begin(), stack.end(), [](uint8_t v) { return v != memory_map::kSramPattern; });
    return static_cast<uint32_t>(stack.end() - used);
}

}  // namespace speedlab

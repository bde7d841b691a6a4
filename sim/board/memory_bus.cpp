#include "memory_bus.h"

#include <algorithm>
#include <cstring>

#include "board/debug_monitor.h"

namespace speedlab {

using namespace memory_map;

namespace {

// The peripherals behind the AHB-to-APB bridges; everything else modelled is
// the core's own system control space.
constexpr uint32_t kApbBase = 0x40000000;
constexpr uint32_t kApbEnd = 0x40100000;
// A refused write at most this far below the stack is the stack overflowing
// (a frame or a local array pushed past it), not a stray pointer.
constexpr uint32_t kStackOverflowReach = 4096;

struct KnownBlock {
    uint32_t base;
    uint32_t size;
    const char *name;
};

// Blocks of the LPC4078 the simulator does not model, to name them in reports.
constexpr KnownBlock kKnownBlocks[] = {
    {0x00200000, 0x1000, "EEPROM controller"},
    {0x1FFF0000, 0x10000, "boot ROM"},
    {0x20000000, 0x8000, "peripheral SRAM"},
    {0x20080000, 0x4000, "GPDMA"},
    {0x20084000, 0x4000, "Ethernet"},
    {0x20088000, 0x4000, "LCD"},
    {0x2008C000, 0x4000, "USB"},
    {0x20090000, 0x4000, "CRC"},
    {0x20094000, 0x4000, "SPIFI"},
    {0x20098000, 0x4000, "GPIO"},
    {0x2009C000, 0x4000, "EMC"},
    {0x40000000, 0x4000, "WDT"},
    {0x40008000, 0x4000, "TIMER1"},
    {0x40010000, 0x4000, "UART1"},
    {0x40014000, 0x4000, "PWM0"},
    {0x4001C000, 0x4000, "I2C0"},
    {0x40020000, 0x4000, "comparator"},
    {0x40024000, 0x4000, "RTC"},
    {0x40028000, 0x4000, "GPIO interrupts"},
    {0x40030000, 0x4000, "SSP1"},
    {0x40034000, 0x4000, "ADC"},
    {0x40038000, 0x14000, "CAN"},
    {0x4005C000, 0x4000, "I2C1"},
    {0x40088000, 0x4000, "SSP0"},
    {0x4008C000, 0x4000, "DAC"},
    {0x40090000, 0x4000, "TIMER2"},
    {0x40094000, 0x4000, "TIMER3"},
    {0x40098000, 0x4000, "UART2"},
    {0x4009C000, 0x4000, "UART3"},
    {0x400A0000, 0x4000, "I2C2"},
    {0x400A4000, 0x4000, "UART4"},
    {0x400A8000, 0x4000, "I2S"},
    {0x400AC000, 0x4000, "SSP2"},
    {0x400B8000, 0x4000, "MCPWM"},
    {0x400C0000, 0x4000, "SD card interface"},
};

const char *unmodelled_block(uint32_t address)
{
    for (const KnownBlock &b : kKnownBlocks) {
        if (address >= b.base && address - b.base < b.size) return b.name;
    }
    return nullptr;
}

}  // namespace

MemoryBus::MemoryBus(Cpu &cpu, Clock &clock, BusClient &client)
    : cpu_(cpu), clock_(clock), client_(client), sram_(kSramBase, kSramSize, kSramPattern), code_(kSramBase, kSramSize)
{
}

void MemoryBus::map_memories()
{
    cpu_.map_memory(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    // Erased flash reads as ones, as the boot ROM and the programmer leave it.
    const std::vector<uint8_t> erased(kFlashSize, 0xFF);
    cpu_.write_memory(kFlashBase, erased.data(), erased.size());
    // Read-only to the core: loads stay on its fast path, stores come to
    // store_to_sram() (see core/sram.h). The store hook goes first, before
    // the one that reports bad accesses.
    cpu_.map_host_memory_read_only(kSramBase, kSramSize, sram_.host());
    cpu_.hook_protected_writes(kSramBase, kSramBase + kSramSize - 1, &MemoryBus::sram_store_hook, this);
    cpu_.hook_invalid_memory(&MemoryBus::invalid_memory_hook, this);
}

void MemoryBus::map_peripheral(Peripheral &p)
{
    const bool on_apb = p.base() >= kApbBase && p.base() < kApbEnd;
    slots_.push_back(std::make_unique<MmioSlot>(MmioSlot{this, &p, on_apb}));
    cpu_.map_mmio(p.base(), p.size(), &MemoryBus::mmio_read, &MemoryBus::mmio_write, slots_.back().get());
}

void MemoryBus::set_stack(uint32_t bottom, uint32_t size)
{
    stack_bottom_ = bottom;
    stack_size_ = size;
}

void MemoryBus::read(uint32_t address, void *out, size_t n) const
{
    if (sram_.contains(address, n)) {
        sram_.read(address, out, n);
    } else {
        cpu_.read_memory(address, out, n);
    }
}

void MemoryBus::write(uint32_t address, const void *in, size_t n)
{
    if (sram_.contains(address, n)) {
        sram_.write(address, in, n);
        // Code placed from outside may have been translated when the core
        // stopped without having run it yet: whatever covers these bytes
        // goes, noted or not.
        if (n != 0) cpu_.drop_translations(address, address + static_cast<uint32_t>(n));
        forget_sram_blocks(address, static_cast<uint32_t>(n));
    } else {
        cpu_.write_memory(address, in, n);
    }
}

void MemoryBus::widen_code_bounds(uint32_t address, uint32_t size)
{
    // What the map keeps: blocks inside SRAM, cut at its end.
    const uint32_t offset = address - kSramBase;
    if (size == 0 || address < kSramBase || offset >= kSramSize) return;
    code_from_ = std::min(code_from_, offset);
    code_to_ = std::max(code_to_, offset + std::min(size, kSramSize - offset));
    update_watch();
}

void MemoryBus::update_watch()
{
    if (debug_ != nullptr) {
        watch_from_ = 0;
        watch_size_ = kSramSize;
    } else if (code_from_ < code_to_) {
        // A store of up to 8 bytes that starts up to 7 bytes before the code.
        constexpr uint32_t kWidestStore = 8;
        watch_from_ = code_from_ >= kWidestStore - 1 ? code_from_ - (kWidestStore - 1) : 0;
        watch_size_ = code_to_ - watch_from_;
    } else {
        watch_from_ = 0;
        watch_size_ = 0;
    }
}

void MemoryBus::forget_sram_code()
{
    code_from_ = kSramSize;
    code_to_ = 0;
    update_watch();
    if (code_.empty()) return;
    code_.clear();
    client_.on_sram_code_forgotten();
    cpu_.drop_translations(kSramBase, kSramBase + kSramSize);
}

void MemoryBus::forget_sram_blocks(uint32_t address, uint32_t n)
{
    const std::vector<CodeSpan> blocks = code_.take(address, n);
    if (blocks.empty()) return;
    ++code_counts_.writes_over_code;
    code_counts_.translations_dropped += blocks.size();
    client_.on_sram_code_dropped(blocks);
}

inline bool MemoryBus::store_to_sram(uint32_t address, unsigned size, uint64_t value) noexcept
{
    // Unicorn hands an unaligned store over once whole and then byte by
    // byte: the bytes are stored, so that each passes here once. A store
    // that runs past the end of SRAM is unaligned; its bytes beyond are
    // reported as unmapped.
    // The offset wraps for an address below SRAM: one test for both ends.
    const uint32_t offset = address - kSramBase;
    if (offset > kSramSize - size || (offset & (size - 1)) != 0) return false;
    uint8_t *at = sram_.host() + offset;
    // One store of the access's width, not a copy of any length; words
    // are the most common.
    if (size == 4) {
        std::memcpy(at, &value, 4);
    } else if (size == 1) {
        *at = static_cast<uint8_t>(value);
    } else if (size == 2) {
        std::memcpy(at, &value, 2);
    } else {
        std::memcpy(at, &value, 8);
    }
    // The rest is rare: a store near code translated from SRAM, or any
    // with a debugger attached.
    return offset - watch_from_ < watch_size_;
}

void MemoryBus::after_sram_store(uint32_t address, unsigned size)
{
    if (debug_) debug_->on_sram_store(address, size);
    if (!code_.covers_store(address - kSramBase, size)) return;
    // The core drops every translation that covers a byte written, and
    // only those: the blocks forgotten here.
    forget_sram_blocks(address, size);
    cpu_.drop_translations(address, address + size);
}

void MemoryBus::charge_bus(const MmioSlot &slot)
{
    // An APB transfer takes two PCLK cycles (set-up and access); the
    // core's cost of the load or store has one CPU cycle of it.
    if (!slot.on_apb || client_.stopping()) return;
    const ClockRates &r = clock_.rates();
    if (r.cpu_divider != bridge_cpu_divider_ || r.pclk_divider != bridge_pclk_divider_) {
        bridge_cpu_divider_ = r.cpu_divider;
        bridge_pclk_divider_ = r.pclk_divider;
        const bool clocked = r.cpu_divider != 0 && r.pclk_divider != 0;
        const uint32_t cpu_per_pclk = clocked ? (r.pclk_divider + r.cpu_divider - 1) / r.cpu_divider : 0;
        bridge_cycles_ = clocked ? 2 * cpu_per_pclk - 1 : 0;
    }
    clock_.advance(bridge_cycles_);
}

bool MemoryBus::on_invalid_memory(uc_mem_type type, uint32_t address, int size, int64_t value)
{
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    if (write && address < stack_bottom_ && stack_bottom_ - address <= kStackOverflowReach) {
        client_.on_bad_access("stack overflow: write at " + hex(address, 8) + ", below the " +
                              std::to_string(stack_size_) + "-byte stack at " + hex(stack_bottom_, 8));
        return false;
    }
    switch (type) {
    case UC_MEM_WRITE_PROT:
        client_.on_bad_access("write of " + hex(static_cast<uint32_t>(value), 8) + " to flash at " + hex(address, 8) +
                              ": flash is read-only to the program");
        break;
    case UC_MEM_FETCH_PROT:
    case UC_MEM_FETCH_UNMAPPED:
        client_.on_bad_access("instruction fetch from " + hex(address, 8) + ", outside flash and SRAM");
        break;
    default: {
        const char *block = unmodelled_block(address);
        std::string what = std::string(write ? "write" : "read") + " of " + std::to_string(size) +
                           (size == 1 ? " byte at " : " bytes at ") + hex(address, 8);
        client_.on_bad_access(
            what + (block ? std::string(": the ") + block + " is not modelled" : std::string(": nothing is there")));
    }
    }
    return false;
}

// ---------------------------------------------------------------- trampolines

// The callbacks below are called from the emulator's C code: nothing may
// unwind through it. An exception ends the run as a fault instead.

bool MemoryBus::sram_store_hook(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value, void *user)
{
    // The store itself cannot throw: only what follows it is guarded, out
    // of line, so that the common store needs no frame of its own.
    auto *bus = static_cast<MemoryBus *>(user);
    const auto at = static_cast<uint32_t>(address);
    const auto n = static_cast<unsigned>(size);
    if (!bus->store_to_sram(at, n, static_cast<uint64_t>(value))) return true;
    return bus->look_after_store(at, n);
}

bool MemoryBus::look_after_store(uint32_t address, unsigned size)
{
    try {
        after_sram_store(address, size);
    } catch (const std::exception &e) {
        client_.on_callback_error(e);
    }
    return true;
}

uint64_t MemoryBus::mmio_read(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    auto *slot = static_cast<MmioSlot *>(user);
    try {
        slot->bus->charge_bus(*slot);
        return slot->bus->client_.on_read(*slot->peripheral, static_cast<uint32_t>(offset), size);
    } catch (const std::exception &e) {
        slot->bus->client_.on_callback_error(e);
        return 0;
    }
}

void MemoryBus::mmio_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    auto *slot = static_cast<MmioSlot *>(user);
    try {
        slot->bus->charge_bus(*slot);
        slot->bus->client_.on_write(*slot->peripheral, static_cast<uint32_t>(offset), size,
                                    static_cast<uint32_t>(value));
    } catch (const std::exception &e) {
        slot->bus->client_.on_callback_error(e);
    }
}

bool MemoryBus::invalid_memory_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                                    void *user)
{
    auto *bus = static_cast<MemoryBus *>(user);
    try {
        return bus->on_invalid_memory(type, static_cast<uint32_t>(address), size, value);
    } catch (const std::exception &e) {
        bus->client_.on_callback_error(e);
        return false;
    }
}

}  // namespace speedlab

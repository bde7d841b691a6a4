// The board's memory bus: flash and SRAM as the core sees them, the
// peripherals' register blocks, and the emulator's callbacks for every
// access that does not stay inside the core.
//
// SRAM is mapped read-only (see core/sram.h): loads stay on the core's fast
// path and every store comes through store_to_sram(), which is, with the
// board's block hook, the hottest code of the simulator. What a store means
// beyond its bytes (a debugger's watches, code translated from SRAM written
// over) is kept out of line behind one test: a debugger attached, or a
// store over a byte of a block translated from SRAM (see board/sram_code.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "board/sram_code.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/peripheral.h"
#include "core/sram.h"

namespace speedlab {

class DebugMonitor;

// The LPC4078's memories as the board maps them.
namespace memory_map {
constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kSramBase = 0x10000000;
constexpr uint32_t kSramSize = 64 * 1024;
// SRAM content at power-up is undefined; a fixed pattern makes a missing
// .bss clear visible and lets the stack's high-water mark be read back.
constexpr uint8_t kSramPattern = 0xA5;
}  // namespace memory_map

// What the bus hands on to the board it is part of. None of it is on the
// SRAM store's fast path.
class BusClient {
public:
    // A register access as the firmware makes it; the bus has charged the
    // bridge's cycles already.
    virtual uint64_t on_read(Peripheral &p, uint32_t offset, unsigned width) = 0;
    virtual void on_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value) = 0;
    // The run is ending: accesses cost nothing more.
    virtual bool stopping() const = 0;
    // An access the memory map refuses; `what` says what it was and where
    // it went, the board adds where the core was.
    virtual void on_bad_access(const std::string &what) = 0;
    // These blocks of SRAM were written over and their translations
    // dropped: what the board keeps of them no longer holds.
    virtual void on_sram_code_dropped(const std::vector<CodeSpan> &blocks) = 0;
    // All code translated from SRAM was dropped.
    virtual void on_sram_code_forgotten() = 0;
    // One of the emulator's callbacks threw: nothing may unwind through the
    // emulator's C code, the run ends with a fault instead.
    virtual void on_callback_error(const std::exception &e) = 0;

protected:
    ~BusClient() = default;
};

// What writes into SRAM did to the code translated from it.
struct SramCodeCounts {
    uint64_t translations = 0;          // blocks translated from SRAM
    uint64_t writes_over_code = 0;      // stores and outside writes that dropped a translation
    uint64_t translations_dropped = 0;  // blocks dropped by them
};

class MemoryBus final {
public:
    MemoryBus(Cpu &cpu, Clock &clock, BusClient &client);
    MemoryBus(const MemoryBus &) = delete;
    MemoryBus &operator=(const MemoryBus &) = delete;

    // Maps erased flash and SRAM, with the store path and the report of bad
    // accesses; then each peripheral's block.
    void map_memories();
    void map_peripheral(Peripheral &p);
    // A write this far below the stack is taken for the stack overflowing.
    void set_stack(uint32_t bottom, uint32_t size);
    // The debugger whose watches see every store to SRAM; null for none.
    void set_debugger(DebugMonitor *debug)
    {
        debug_ = debug;
        update_watch();
    }

    Sram &sram() { return sram_; }
    const Sram &sram() const { return sram_; }
    // Memory as the firmware sees it (flash or SRAM), without the core.
    void read(uint32_t address, void *out, size_t n) const;
    void write(uint32_t address, const void *in, size_t n);

    // A block of [address, address + size) in SRAM was translated and
    // costed: a store over a byte of it drops it.
    void note_sram_code(uint32_t address, uint32_t size)
    {
        ++code_counts_.translations;
        code_.note({address, size});
        widen_code_bounds(address, size);
    }
    // Forgets all code translated and costed from SRAM.
    void forget_sram_code();
    const SramCodeCounts &sram_code_counts() const { return code_counts_; }

private:
    struct MmioSlot {
        MemoryBus *bus;
        Peripheral *peripheral;
        bool on_apb;  // behind the AHB-to-APB bridge
    };

    // Every store the firmware makes to SRAM comes through here.
    // Stores the bytes; true if the store needs after_sram_store().
    bool store_to_sram(uint32_t address, unsigned size, uint64_t value) noexcept;
    // What a store to SRAM means to a debugger's watches and to code costed from SRAM.
    void after_sram_store(uint32_t address, unsigned size);
    // after_sram_store() for the hook, which nothing may unwind through;
    // true, the hook's answer.
    [[gnu::noinline]] bool look_after_store(uint32_t address, unsigned size);
    // Forgets the blocks translated from SRAM that cover a byte of
    // [address, address + n), for the board too.
    void forget_sram_blocks(uint32_t address, uint32_t n);
    // The stores that need a look beyond their bytes all fall in one range
    // of SRAM offsets: all of SRAM with a debugger attached, else what
    // spans every block noted since code was last forgotten (blocks dropped
    // since leave it as wide as it was; the exact look decides).
    void widen_code_bounds(uint32_t address, uint32_t size);
    void update_watch();
    void charge_bus(const MmioSlot &slot);
    bool on_invalid_memory(uc_mem_type type, uint32_t address, int size, int64_t value);

    static bool sram_store_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value, void *user);
    static uint64_t mmio_read(uc_engine *, uint64_t offset, unsigned size, void *user);
    static void mmio_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user);
    static bool invalid_memory_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                                    void *user);

    Cpu &cpu_;
    Clock &clock_;
    BusClient &client_;
    Sram sram_;
    SramCodeMap code_;
    SramCodeCounts code_counts_;
    DebugMonitor *debug_ = nullptr;
    std::vector<std::unique_ptr<MmioSlot>> slots_;
    uint32_t stack_bottom_ = 0, stack_size_ = 0;
    // Offsets [code_from_, code_to_) of SRAM hold every block noted; empty
    // when from >= to.
    uint32_t code_from_ = memory_map::kSramSize, code_to_ = 0;
    // A store at an offset o with o - watch_from_ < watch_size_ is looked at
    // beyond its bytes; the range starts early enough for a store of 8 bytes
    // that ends inside it.
    uint32_t watch_from_ = 0, watch_size_ = 0;
    // What an APB transfer adds at the dividers last seen (0: a clock is
    // stopped); worked out again when they change.
    uint32_t bridge_cpu_divider_ = 0, bridge_pclk_divider_ = 0;
    Cycle bridge_cycles_ = 0;
};

}  // namespace speedlab

// The simulated lab board: the LPC4078 running a firmware image, its
// peripherals, the bench (H-bridge, gearmotor, encoder) and the far end of
// the serial line, on one virtual timeline.
//
// Time advances with the instructions executed (see core/cycle_model.h).
// Peripherals, the motor and the serial line are brought up to date at each
// register access, in causal order, and loops that poll a status register
// are fast-forwarded (see scheduler.h).
//
// The board assembles its parts: the memory bus and the emulator's callbacks
// for memory (memory_bus.h), the timeline (scheduler.h), which routes the
// signals by the pins' wiring (pin_wiring.h), and the checks of the
// firmware's start (startup_checks.h).
// It keeps the costing of the blocks the core runs, the hottest code of the
// simulator, to itself, and the end of a run: faults, stops and warnings.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_options.h"
#include "board/memory_bus.h"
#include "board/scheduler.h"
#include "board/startup_checks.h"
#include "common/elf_image.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/cycle_model.h"
#include "core/fatal_signal.h"
#include "core/mmio_trace.h"
#include "core/peripheral.h"
#include "link/host_port.h"
#include "lpc4078/iocon.h"
#include "lpc4078/pwm1.h"
#include "lpc4078/qei.h"
#include "lpc4078/scb.h"
#include "lpc4078/syscon.h"
#include "lpc4078/timer0.h"
#include "lpc4078/uart0.h"
#include "plant/bench.h"
#include "plant/plant.h"
#include "wire/serial_line.h"

namespace speedlab {

class DebugMonitor;

// What kind of fault ended a run, for a debugger that reports it as a signal.
enum class FaultKind {
    none,
    bad_access,             // unmapped memory, a write to flash, the stack overflowing
    unaligned_access,       // to a peripheral register
    undefined_instruction,  // including FP instructions with the FPU off
    breakpoint_instruction,
    other,  // a peripheral set up as the board would not run, a failed start-up check
};

struct RunResult {
    StopReason reason = StopReason::fault;
    std::string message;
    uint32_t pc = 0;
    std::string where;  // symbol+offset of pc
    Cycle cycles = 0;
    double seconds = 0.0;  // virtual
    double wall_seconds = 0.0;
    std::vector<std::string> warnings;
};

struct WindowRecord {
    Cycle cycle;
    double seconds;
    uint32_t edges;
    uint32_t dir;
    double true_speed_rad_s;  // output shaft
    uint32_t mr1, mr2;        // PWM1 match values in force
    uint64_t instructions;    // executed so far (polls that were fast-forwarded not included)
};

// Arguments of a firmware function under the Arm procedure call standard
// with hard-float: integers in r0..r3, doubles in d0..d7.
struct CallArgs {
    std::vector<uint32_t> core;
    std::vector<double> fp;
};

struct CallResult {
    uint32_t r0 = 0;
    double d0 = 0.0;
    RunResult run;
};

class Board final : private Diagnostics, private BusClient, private SchedulerClient, public RunWitness {
public:
    Board(const ElfImage &image, BoardOptions options);
    // The board keeps a reference to its image.
    Board(ElfImage &&image, BoardOptions options) = delete;
    ~Board() override;
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    void set_host(std::unique_ptr<HostBehaviour> host);
    HostPort &host_port() { return host_port_; }

    // Runs from where the core stands (the reset vector at first) until the
    // firmware idles, faults, or `stop_at` (a code address) is reached.
    RunResult run(std::optional<uint32_t> stop_at = std::nullopt);
    // Calls a firmware function and runs it to its return.
    CallResult call(const std::string &function, const CallArgs &args = {});
    CallResult call_address(uint32_t address, const CallArgs &args = {});
    // After the firmware idled: lets the serial line and the motor run until
    // nothing is in flight (the last byte has reached the host).
    void drain();

    const ElfImage &image() const { return image_; }
    const Clock &clock() const { return clock_; }
    Cpu &cpu() { return cpu_; }
    const MmioTrace &trace() const { return trace_; }
    // Memory as the firmware sees it (flash or SRAM).
    void read_memory(uint32_t address, void *out, size_t n) const;
    void write_memory(uint32_t address, const void *in, size_t n);
    uint32_t read_word(uint32_t address) const;
    void clear_trace() { trace_.clear(); }
    const std::vector<WindowRecord> &windows() const { return windows_; }
    std::string register_name(uint32_t address) const;
    // "function+0x12", or the bare address outside the image's functions.
    std::string describe_code(uint32_t address) const override;

    Syscon &syscon() { return *syscon_; }
    Iocon &iocon() { return *iocon_; }
    Scb &scb() { return *scb_; }
    Timer0 &timer0() { return *timer0_; }
    Pwm1 &pwm1() { return *pwm1_; }
    Qei &qei() { return *qei_; }
    Uart0 &uart0() { return *uart0_; }
    plant::Bench &bench() { return plant_; }

    // Bytes of the stack that were ever written (the stack is painted at reset).
    uint32_t stack_high_water() const;
    uint32_t stack_size() const { return startup_.stack_size(); }
    // Why the stack's high-water mark is not known (no symbols, the ROM's
    // stack); empty when it is.
    std::string stack_unknown() const { return startup_.stack_unknown(); }
    bool main_reached() const { return startup_.main_reached(); }
    // Instructions the core has executed (iterations of fast-forwarded
    // polling loops not included).
    uint64_t instructions() const { return instructions_; }
    // Set once a fault has ended the run.
    FaultKind fault_kind() const { return fault_kind_; }
    // What the program's stores (and outside writes) did to code translated from SRAM.
    const SramCodeCounts &sram_code_counts() const { return bus_.sram_code_counts(); }

    // Brings every model up to `cycle` (used by callers that inspect models
    // between runs).
    void sync_to(Cycle cycle) { scheduler_.sync_world(cycle); }
    // A register access made as the firmware makes one, at the current time
    // (for tests that set up a peripheral without firmware code).
    uint32_t bus_read(uint32_t address, unsigned width = 4);
    void bus_write(uint32_t address, uint32_t value, unsigned width = 4);
    // Lets virtual time pass with the core doing nothing.
    void idle_for(double seconds);
    // For a fatal signal's report: the block the core runs, the time.
    void describe_position(SignalSafeText &out) const noexcept override;

private:
    // Halts, breakpoints and watches for a debugger; see debug_monitor.h.
    friend class DebugMonitor;

    // Diagnostics, for the models
    Diagnostics &diagnostics() { return *this; }
    void fault(const std::string &message) override;
    // A fault of the given kind found at `pc` (a run already ending keeps its kind).
    void fault_at(uint32_t pc, FaultKind kind, const std::string &message);
    void warning(const std::string &message) override;
    // BusClient
    uint64_t on_read(Peripheral &p, uint32_t offset, unsigned width) override;
    void on_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value) override;
    bool stopping() const override { return stopping_; }
    void on_bad_access(const std::string &what) override;
    void on_sram_code_dropped(const std::vector<CodeSpan> &blocks) override;
    void on_sram_code_forgotten() override;
    void forget_sram_block(uint32_t address);
    void on_callback_error(const std::exception &e) override;
    // SchedulerClient
    void stop(StopReason reason, const std::string &message) override;
    bool stop_if_interrupted() override;
    bool halt_requested() const override;
    bool debugger_halts() override;

    void attach_debugger(DebugMonitor *debug);
    void reset();
    Peripheral *peripheral_at(uint32_t address) const;
    void apply_power(uint32_t pconp);

    void unaligned_access(const Peripheral &p, uint32_t offset, unsigned width, bool write);
    void on_block(uint32_t address, uint32_t size);
    // A stop asked for, or a debugger that halts at this block: true if
    // the block is not to be counted.
    [[gnu::noinline]] bool block_interrupted(uint32_t address, uint32_t size);
    void on_interrupt(uint32_t number);

    void record(const MmioAccess &access, const Peripheral &p, uint32_t offset);
    void check_block(uint32_t address, const BlockInfo &b);
    void hook_divides();
    void hook_divides_in(uint32_t address, const void *code, size_t n);
    void on_divide(uint32_t address);
    void check_at_main();
    const BlockInfo &lookup_block(uint32_t address, uint32_t size);
    void charge_sram_translation(const BlockInfo &b);
    RunResult finish(uc_err err);

    static void block_hook(uc_engine *, uint64_t address, uint32_t size, void *user);
    static void divide_hook(uc_engine *, uint64_t address, uint32_t size, void *user);
    static void interrupt_hook(uc_engine *, uint32_t number, void *user);

    const ElfImage &image_;
    BoardOptions options_;
    Clock clock_;
    Cpu cpu_;
    CycleModel cycle_model_;
    FlashAccelerator flash_;
    std::map<uint32_t, Divide> divides_;  // by address
    // Analysed blocks, indexed by halfword address in flash and in SRAM
    // (code runs nowhere else).
    std::vector<std::unique_ptr<BlockInfo>> flash_blocks_, sram_blocks_;
    MemoryBus bus_;
    // The blocks run lately, by address, with what on_block() needs of them.
    struct HotBlock {
        uint32_t address = ~0u;
        uint32_t size = 0;
        uint32_t cycles = 0;
        uint32_t instructions = 0;
        bool ends_with_branch = false;
        bool empty_loop = false;
        const BlockInfo *info = nullptr;
        FlashMemo flash;
    };
    // Enough slots that the firmware's blocks seldom share one: a refill
    // costs a lookup and the block's flash memo.
    static constexpr size_t kHotBlocks = 4096;
    std::array<HotBlock, kHotBlocks> hot_blocks_{};
    [[gnu::noinline]] void fill_hot_block(HotBlock &h, uint32_t address, uint32_t size);
    MmioTrace trace_;
    std::vector<WindowRecord> windows_;

    SerialLine board_tx_, board_rx_;
    std::unique_ptr<Syscon> syscon_;
    std::unique_ptr<Iocon> iocon_;
    std::unique_ptr<Scb> scb_;
    std::unique_ptr<Timer0> timer0_;
    std::unique_ptr<Pwm1> pwm1_;
    std::unique_ptr<Qei> qei_;
    std::unique_ptr<Uart0> uart0_;
    std::vector<Peripheral *> peripherals_;
    HostPort host_port_;
    std::unique_ptr<HostBehaviour> host_;
    std::unique_ptr<plant::Bench> owned_bench_;
    plant::Bench &plant_;
    Scheduler scheduler_;
    StartupChecks startup_;

    const BlockInfo *block_ = nullptr;
    // The running block's analysis after a store wrote over the block: kept
    // until the block ends, for what it reports.
    std::unique_ptr<BlockInfo> rewritten_block_;
    // Bytes of the emulator's code buffer that code translated from SRAM
    // took, as estimated from the blocks' cycles.
    uint64_t sram_translated_bytes_ = 0;
    bool branch_pending_ = false;
    uint32_t fallthrough_ = 0;

    // The checks of check_block(): on every block while watching_, else on
    // the first block at or after check_cycle_ (the time limit, the next
    // look for Ctrl-C; 0 after a register write).
    bool watching_ = true;
    Cycle check_cycle_ = 0;
    Cycle next_interrupt_check_ = 0;
    uint64_t instructions_ = 0;
    bool stopping_ = false;
    StopReason reason_ = StopReason::fault;
    std::string message_;
    uint32_t stop_pc_ = 0;
    std::vector<std::string> warnings_;
    FaultKind fault_kind_ = FaultKind::none;
    DebugMonitor *debug_ = nullptr;
};

}  // namespace speedlab

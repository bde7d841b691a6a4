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
// for memory (memory_bus.h), the costing of the blocks the core runs
// (block_costing.h), the timeline (scheduler.h), which routes the signals by
// the pins' wiring (pin_wiring.h), the checks of the firmware's start
// (startup_checks.h) and the end of a run (run_end.h). A debugger holds it
// through the narrow interface of debug_target.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/block_costing.h"
#include "board/board_options.h"
#include "board/debug_target.h"
#include "board/memory_bus.h"
#include "board/run_end.h"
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

struct WindowRecord {
    Cycle cycle;
    double seconds;
    uint32_t edges;
    uint32_t dir;
    double true_speed_rad_s;  // output shaft
    uint32_t mr1, mr2;        // PWM1 match values in force
    // Instructions executed up to the register access that brought the QEI
    // past the window's end (polls that were fast-forwarded not included):
    // while the firmware polls the QEI, as the control loop does, the access
    // that ends its wait; while it only talks to UART0 or TIMER0, a later one.
    uint64_t instructions;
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

class Board final : private BusClient, private SchedulerClient, public RunWitness, public DebugTarget {
public:
    Board(const ElfImage &image, BoardOptions options);
    // The board keeps a reference to its image.
    Board(ElfImage &&image, BoardOptions options) = delete;
    ~Board();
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
    void read_memory(uint32_t address, void *out, size_t n) const override;
    void write_memory(uint32_t address, const void *in, size_t n) override;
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
    uint64_t instructions() const { return costing_.instructions(); }
    // Set once a fault has ended the run.
    FaultKind fault_kind() const { return end_.fault_kind(); }
    // What the program's stores (and outside writes) did to code translated from SRAM.
    const SramCodeCounts &sram_code_counts() const { return bus_.sram_code_counts(); }

    // Brings every model up to `cycle` (used by callers that inspect models
    // between runs).
    void sync_to(Cycle cycle) { scheduler_.sync_world(cycle); }
    // A register write made as the firmware makes one, at the current time
    // (for tests that set up a peripheral without firmware code).
    void bus_write(uint32_t address, uint32_t value, unsigned width = 4);
    // Lets virtual time pass with the core doing nothing.
    void idle_for(double seconds);
    // For a fatal signal's report: the block the core runs, the time.
    void describe_position(SignalSafeText &out) const noexcept override;

private:
    // BusClient
    uint64_t on_read(Peripheral &p, uint32_t offset, unsigned width) override;
    void on_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value) override;
    bool stopping() const override { return end_.stopping(); }
    void on_bad_access(const std::string &what) override;
    void on_sram_code_dropped(const std::vector<CodeSpan> &blocks) override { costing_.forget_sram_blocks(blocks); }
    void on_sram_code_forgotten() override { costing_.forget_sram_code(); }
    void on_callback_error(const std::exception &e) override;
    // SchedulerClient
    void stop(StopReason reason, const std::string &message) override { end_.stop(reason, message); }
    bool stop_if_interrupted() override;
    bool halt_requested() const override;
    bool debugger_halts() override;
    // DebugTarget
    void attach_debugger(DebugMonitor *debug) override;
    uint32_t core_register(int id) const override { return cpu_.reg(id); }
    void set_core_register(int id, uint32_t value) override { cpu_.set_reg(id, value); }
    uint64_t double_register_bits(int index) const override { return cpu_.reg_double_bits(index); }
    void set_double_register_bits(int index, uint64_t bits) override { cpu_.set_reg_double_bits(index, bits); }
    void write_register(uint32_t address, uint32_t value, unsigned width) override;
    const Sram &sram() const override { return bus_.sram(); }
    const std::vector<Peripheral *> &peripherals() const override { return peripherals_; }
    uc_hook hook_code_range(uint32_t begin, uint32_t end, uc_cb_hookcode_t callback, void *user) override
    {
        return cpu_.hook_code_range(begin, end, callback, user);
    }
    uc_hook hook_reads_range(uint32_t begin, uint32_t end, uc_cb_hookmem_t callback, void *user) override
    {
        return cpu_.hook_reads_range(begin, end, callback, user);
    }
    void remove_hook(uc_hook hook) override { cpu_.remove_hook(hook); }
    void drop_translations(uint32_t begin, uint32_t end) override { cpu_.drop_translations(begin, end); }
    bool ended() const override { return end_.stopping(); }
    void halt_core() override { cpu_.stop(); }
    Resumed resume_core(uint32_t pc) override;
    RunResult outcome() const override { return end_.result(scheduler_.wall_seconds()); }

    void reset();
    Peripheral *peripheral_at(uint32_t address) const;
    void apply_power(uint32_t pconp);

    void unaligned_access(const Peripheral &p, uint32_t offset, unsigned width, bool write);
    void on_block(uint32_t address, uint32_t size);
    // on_block() and check_block() for the block hook, which has no handler
    // of its own: an exception ends the run as a fault.
    [[gnu::noinline]] void on_rare_block(uint32_t address, uint32_t size);
    // The hook's next case: a block that follows none of the links of the
    // block before.
    [[gnu::noinline]] void on_unlinked_block(uint32_t address, uint32_t size);
    [[gnu::noinline]] void check_block_from_hook(uint32_t address, const BlockInfo &b);
    // A stop asked for, or a debugger that halts at this block: true if
    // the block is not to be counted.
    [[gnu::noinline]] bool block_interrupted(uint32_t address, uint32_t size);
    void record(const MmioAccess &access, const Peripheral &p, uint32_t offset);
    void check_block(uint32_t address, const BlockInfo &b);
    void check_at_main();
    RunResult finish(uc_err err);

    static void block_hook(uc_engine *, uint64_t address, uint32_t size, void *user);
    static void interrupt_hook(uc_engine *, uint32_t number, void *user);

    const ElfImage &image_;
    BoardOptions options_;
    Clock clock_;
    Cpu cpu_;
    RunEnd end_;
    MemoryBus bus_;
    BlockCosting costing_;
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

    // The checks of check_block(): on the first block at or after
    // check_cycle_ (the time limit, the next look for Ctrl-C); 0, on every
    // block, until main and while the FPU is off, and after a register write.
    Cycle check_cycle_ = 0;
    Cycle next_interrupt_check_ = 0;
    DebugMonitor *debug_ = nullptr;
};

}  // namespace speedlab

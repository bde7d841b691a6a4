#include "board.h"

#include "board/debug_monitor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace speedlab {

using namespace memory_map;

namespace {

// Where a called function returns to: the top of flash, which the image does
// not reach (checked), so nothing there is ever executed.
constexpr uint32_t kReturnSentinel = kFlashBase + kFlashSize - 16;
// Ctrl-C is looked for this often in virtual time (about half a millisecond).
constexpr Cycle kInterruptCheckCycles = Cycle(1) << 16;
// The procedure call standard's argument registers: r0..r3 and d0..d7.
constexpr size_t kCoreArgumentRegisters = 4;
constexpr size_t kFpArgumentRegisters = 8;
// Where the reset vector keeps the initial SP and PC.
constexpr uint32_t kInitialSpVector = 0x0;
constexpr uint32_t kResetVector = 0x4;

}  // namespace

Board::Board(const ElfImage &image, BoardOptions options)
    : image_(image), options_(std::move(options)), end_(cpu_, clock_, image_), bus_(cpu_, clock_, *this),
      costing_(image_, cpu_, clock_, bus_, end_, options_),
      syscon_(std::make_unique<Syscon>(clock_, end_, [this](uint32_t pconp) { apply_power(pconp); })),
      iocon_(std::make_unique<Iocon>(end_)), scb_(std::make_unique<Scb>(end_)),
      timer0_(std::make_unique<Timer0>(clock_, end_)), pwm1_(std::make_unique<Pwm1>(clock_, end_)),
      qei_(std::make_unique<Qei>(clock_, end_)), uart0_(std::make_unique<Uart0>(clock_, end_, board_tx_, board_rx_)),
      peripherals_{syscon_.get(), iocon_.get(), scb_.get(), timer0_.get(), pwm1_.get(), qei_.get(), uart0_.get()},
      host_port_(clock_, board_rx_, board_tx_, options_.host_baud),
      owned_bench_(options_.make_bench ? options_.make_bench(options_.plant)
                                       : std::make_unique<plant::PlantBench>(options_.plant)),
      plant_(owned_bench_ ? *owned_bench_ : throw std::invalid_argument("BoardOptions::make_bench made no bench")),
      scheduler_(World{clock_, *syscon_, *iocon_, *timer0_, *pwm1_, *qei_, *uart0_, peripherals_, plant_, host_port_,
                       board_tx_, board_rx_},
                 options_, trace_, costing_.costs(), *this)
{
    // A NaN would remove the time bound or the host's bit clock unnoticed.
    if (!(options_.max_seconds > 0.0) || !(options_.host_baud > 0.0) || std::isinf(options_.host_baud)) {
        throw std::invalid_argument("the board needs a positive time bound and a positive, finite host rate");
    }

    for (const Segment &seg : image_.segments()) {
        if (seg.load_address + seg.bytes.size() > kFlashBase + kFlashSize) {
            throw ImageError(image_.path() + " has bytes at " + hex(seg.load_address, 8) +
                             " outside the LPC4078's 512 KB flash; it was linked for another memory map");
        }
        if (seg.load_address + seg.bytes.size() > kReturnSentinel) {
            throw ImageError(image_.path() + " fills flash up to its last bytes, which the simulator keeps free");
        }
    }
    startup_ = StartupChecks::of_image(image_);
    if (options_.rom_start) startup_.note_rom_stack();
    if (startup_.stack_size() > 0 && startup_.stack_bottom() != kSramBase) {
        end_.warning("the stack starts at " + hex(startup_.stack_bottom(), 8) + ", not at the bottom of SRAM: " +
                     "a write below it lands in SRAM and is not reported as a stack overflow");
    }
    bus_.set_stack(startup_.stack_bottom(), startup_.stack_size());

    bus_.map_memories();
    for (Peripheral *p : peripherals_) bus_.map_peripheral(*p);
    cpu_.hook_blocks(&Board::block_hook, this);
    cpu_.hook_interrupts(&Board::interrupt_hook, this);

    costing_.set_flash_access_clocks(syscon_->flash_access_clocks());
    trace_.set_enabled(options_.trace_mmio);
    qei_->on_window([this](const QeiWindow &w) {
        const Cycle c = clock_.cycle_at_pclk(w.end_tick);
        windows_.push_back({c, clock_.seconds_at(c), w.edges, w.dir, plant_.output_speed_rad_s(),
                            pwm1_->active_match(1), pwm1_->active_match(2), costing_.instructions()});
    });
    reset();
    costing_.hook_divides();
}

Board::~Board() = default;

void Board::set_host(std::unique_ptr<HostBehaviour> host)
{
    // The board owns the host behaviour and the scheduler gets a bare pointer to it. A null host
    // is passed on as a null pointer and not attached.
    host_ = std::move(host);
    scheduler_.set_host(host_.get());
    if (host_) host_->attach(host_port_, clock_);
}

void Board::reset()
{
    const std::optional<RomStart> &rom = options_.rom_start;
    if (rom && rom->sram.size() == kSramSize) {
        bus_.sram().write(kSramBase, rom->sram.data(), kSramSize);
    } else {
        StartupChecks::paint(bus_.sram());
    }
    bus_.forget_sram_code();
    for (const Segment &seg : image_.segments()) {
        cpu_.write_memory(seg.load_address, seg.bytes.data(), seg.bytes.size());
    }
    apply_power(syscon_->pconp());
    scheduler_.route_pins();
    scheduler_.note_register_write();

    if (rom) {
        // The ROM's Go is a jump in Thumb state: no vector is read.
        cpu_.set_reg(UC_ARM_REG_SP, rom->sp);
        cpu_.set_reg(UC_ARM_REG_PC, rom->pc | 1u);
        return;
    }
    const uint32_t sp = cpu_.read_word(kInitialSpVector);
    const uint32_t pc = cpu_.read_word(kResetVector);
    const std::string problem = StartupChecks::reset_problem(cpu_);
    if (!problem.empty()) end_.fault(problem);
    cpu_.set_reg(UC_ARM_REG_SP, sp);
    cpu_.set_reg(UC_ARM_REG_PC, pc);
}

void Board::apply_power(uint32_t pconp)
{
    for (Peripheral *p : peripherals_) {
        // A negative bit means that PCONP does not control the peripheral, and its power state is
        // left alone. For the others, a pconp of 0x12 powers those on bits 1 and 4 and turns off
        // one on bit 2.
        const int bit = p->power_bit();
        if (bit >= 0) p->set_powered((pconp >> bit) & 1u);
    }
}

void Board::record(const MmioAccess &access, const Peripheral &p, uint32_t offset)
{
    // Leaving early spares untraced runs the building of a name string at every register access.
    if (!trace_.enabled()) return;
    MmioAccess a = access;
    // The callers leave the seconds at 0.0 and the name empty; both are filled in here from the
    // cycle and the offset.
    a.seconds = clock_.seconds_at(a.cycle);
    a.name = p.name() + "." + p.register_name(offset);
    trace_.record(a);
}

uint64_t Board::on_read(Peripheral &p, uint32_t offset, unsigned width)
{
    if (end_.stopping()) return 0;
    // The core's loads are 1, 2, 4 or 8 bytes wide.
    if ((offset & (width - 1)) != 0) {
        unaligned_access(p, offset, width, false);
        return 0;
    }
    const Cycle now = clock_.now();
    scheduler_.sync_for_read(p, offset, now);
    uint32_t value = 0;
    if (p.powered()) {
        value = p.read(offset, width);
    } else {
        end_.warning(p.name() + " was read while unpowered (PCONP bit " + std::to_string(p.power_bit()) +
                     " clear); such reads give 0 here");
    }
    if (trace_.enabled()) {
        record(
            {now, 0.0, costing_.running_address(), p.base() + offset, value, static_cast<uint8_t>(width), false, 1, {}},
            p, offset);
    }
    scheduler_.after_read(p, offset, width, value, now, costing_.running_block());
    return value;
}

void Board::on_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value)
{
    if (end_.stopping()) return;
    if (offset % width != 0) {
        unaligned_access(p, offset, width, true);
        return;
    }
    const Cycle now = clock_.now();
    scheduler_.sync_for_access(p, now);
    if (width < 4) value &= (1u << (8 * width)) - 1u;
    scheduler_.note_register_write();
    if (p.powered()) {
        p.write(offset, width, value);
    } else {
        end_.warning(p.name() + " was written while unpowered (PCONP bit " + std::to_string(p.power_bit()) +
                     " clear); such writes are ignored here");
    }
    if (&p == iocon_.get()) scheduler_.route_pins();
    if (&p == syscon_.get()) costing_.set_flash_access_clocks(syscon_->flash_access_clocks());
    check_cycle_ = 0;
    if (trace_.enabled()) {
        record(
            {now, 0.0, costing_.running_address(), p.base() + offset, value, static_cast<uint8_t>(width), true, 1, {}},
            p, offset);
    }
    scheduler_.after_write(p, offset, width, value, now, costing_.running_block());
}

void Board::unaligned_access(const Peripheral &p, uint32_t offset, unsigned width, bool write)
{
    // What an unaligned access to a peripheral register does is not defined
    // for this memory type; the firmware must not rely on it.
    const BlockInfo *block = costing_.running_block();
    end_.fault_at(costing_.running_address(), FaultKind::unaligned_access,
                  std::string("unaligned ") + (write ? "write" : "read") + " of " + std::to_string(width) +
                      " bytes at " + hex(p.base() + offset, 8) + " (" + p.name() + ")" +
                      (block ? " in the block at " + describe_code(block->address) : std::string()));
}

bool Board::block_interrupted(uint32_t address, uint32_t size)
{
    if (end_.stopping()) {
        cpu_.stop();
        return true;
    }
    return debug_ && debug_->on_block_entry(address, size);
}

void Board::on_block(uint32_t address, uint32_t size)
{
    if ((end_.stopping() || debug_ != nullptr) && block_interrupted(address, size)) return;
    costing_.charge(address, size);
    const BlockInfo &b = *costing_.running_block();
    if (b.empty_loop || clock_.now() >= check_cycle_) check_block(address, b);
}

void Board::check_block(uint32_t address, const BlockInfo &b)
{
    if (address == startup_.main_address() && !startup_.main_reached()) {
        startup_.note_main_reached();
        check_at_main();
        if (end_.stopping()) return;
    }
    if (b.uses_fp && !scb_->fpu_enabled()) {
        end_.fault_at(address, FaultKind::undefined_instruction,
                      "UsageFault (NOCP): FP instruction in the block at " + describe_code(address) +
                          " while CPACR gives no access to CP10/CP11; enable the FPU first");
        return;
    }
    // Until main and while the FPU is off every block is looked at; after
    // that only a register write (which may turn the FPU off or change the
    // clock rates) brings the next block here again.
    const bool watching = !startup_.main_reached() || !scb_->fpu_enabled();
    if (watching) check_cycle_ = 0;
    if (b.empty_loop) {
        end_.stop_at(address, StopReason::idle, "endless loop at " + describe_code(address));
        return;
    }
    const Cycle now = clock_.now();
    const Cycle limit = scheduler_.limit_cycle();
    if (now >= limit) {
        end_.stop_at(address, StopReason::time_limit, "virtual time reached " + seconds_text(options_.max_seconds));
        return;
    }
    // Asking is a call through a std::function: not on every block.
    if (options_.interrupted && now >= next_interrupt_check_) {
        next_interrupt_check_ = now + kInterruptCheckCycles;
        if (stop_if_interrupted()) return;
    }
    if (!watching) check_cycle_ = options_.interrupted ? std::min(limit, next_interrupt_check_) : limit;
}

bool Board::halt_requested() const { return debug_ && debug_->halt_requested(); }

bool Board::debugger_halts() { return debug_ != nullptr && debug_->poll_for_halt(); }

void Board::attach_debugger(DebugMonitor *debug)
{
    debug_ = debug;
    bus_.set_debugger(debug);
    costing_.set_debugger(debug);
}

bool Board::stop_if_interrupted()
{
    if (!options_.interrupted || !options_.interrupted()) return false;
    end_.stop_at(costing_.running_address(), StopReason::interrupted, "interrupted");
    return true;
}

void Board::check_at_main()
{
    const std::string problems = startup_.problems_at_main(image_, cpu_, clock_, *scb_, bus_);
    if (problems.empty()) return;
    end_.fault_at(startup_.main_address(), FaultKind::other, problems);
}

void Board::on_bad_access(const std::string &what)
{
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    const BlockInfo *block = costing_.running_block();
    end_.fault_at(pc, FaultKind::bad_access,
                  what + " (in the block at " + describe_code(block ? block->address : pc) + ")");
}

// ---------------------------------------------------------------- running

RunResult Board::finish(uc_err err)
{
    end_.emulator_stopped(err);
    return end_.result(scheduler_.wall_seconds());
}

RunResult Board::run(std::optional<uint32_t> stop_at)
{
    if (end_.stopping()) {
        // A fault found before the start (a bad image) ends the run at once.
        scheduler_.restart_wall_time();
        return finish(UC_ERR_OK);
    }
    scheduler_.start_wall_clock();
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    const uc_err err = stop_at ? cpu_.run_until(pc, *stop_at) : cpu_.run(pc);
    RunResult r = finish(err);
    try {
        scheduler_.sync_world(clock_.now());
    } catch (const plant::RunawayError &e) {
        // Already the run's fault if it came during the run.
        if (r.reason != StopReason::fault) {
            r.reason = StopReason::fault;
            r.message = std::string(e.what()) + " at " + seconds_text(clock_.seconds());
        }
    }
    return r;
}

DebugTarget::Resumed Board::resume_core(uint32_t pc)
{
    scheduler_.start_wall_clock();
    // Halted in the middle of a wait the board fast-forwards: the wait goes
    // on first, unless the core is to halt again before it is over.
    if (!scheduler_.finish_halted_wait(pc) && !end_.stopping()) return {finish(UC_ERR_OK), true};
    const uc_err err = end_.stopping() ? UC_ERR_OK : cpu_.run(pc);
    Resumed resumed{finish(err), false};
    scheduler_.sync_world(clock_.now());
    return resumed;
}

CallResult Board::call(const std::string &function, const CallArgs &args)
{
    const Symbol &f = image_.symbol(function);
    if (!f.is_function) throw ImageError(function + " is not a function of " + image_.path());
    return call_address(f.address, args);
}

CallResult Board::call_address(uint32_t address, const CallArgs &args)
{
    if (args.core.size() > kCoreArgumentRegisters || args.fp.size() > kFpArgumentRegisters) {
        throw std::invalid_argument("a call takes at most 4 integer and 8 double arguments in registers; " +
                                    std::to_string(args.core.size()) + " and " + std::to_string(args.fp.size()) +
                                    " were given");
    }
    for (size_t i = 0; i < args.core.size(); ++i) cpu_.set_reg(UC_ARM_REG_R0 + static_cast<int>(i), args.core[i]);
    for (size_t i = 0; i < args.fp.size(); ++i) cpu_.set_reg_double(static_cast<int>(i), args.fp[i]);
    cpu_.set_reg(UC_ARM_REG_LR, kReturnSentinel | 1u);
    const uint32_t resume_pc = cpu_.reg(UC_ARM_REG_PC);
    end_.restart();
    costing_.forget_running_block();
    scheduler_.forget_last_access();
    scheduler_.restart_wall_time();
    const uc_err err = cpu_.run_until(address, kReturnSentinel);
    scheduler_.catch_up();
    CallResult result;
    result.run = finish(err);
    result.r0 = cpu_.reg(UC_ARM_REG_R0);
    result.d0 = cpu_.reg_double(0);
    if (!end_.stopping()) cpu_.set_reg(UC_ARM_REG_PC, resume_pc);
    return result;
}

void Board::drain() { scheduler_.drain(); }

void Board::read_memory(uint32_t address, void *out, size_t n) const { bus_.read(address, out, n); }

void Board::write_memory(uint32_t address, const void *in, size_t n)
{
    // Code placed from outside is timed as the image's is (its divides
    // looked at as they run); copied by the program itself it is not.
    if (n >= 4 && n % 2 == 0 && address % 2 == 0) costing_.hook_divides_in(address, in, n);
    bus_.write(address, in, n);
}

uint32_t Board::read_word(uint32_t address) const
{
    uint32_t w = 0;
    // The bytes are copied as they lie in memory, so the value is right on a little-endian host,
    // the byte order of the core.
    read_memory(address, &w, sizeof w);
    return w;
}

Peripheral *Board::peripheral_at(uint32_t address) const
{
    for (Peripheral *p : peripherals_) {
        // Comparing the distance from the base avoids forming base + size, which could wrap at the
        // top of the address space. With base 0x1000 and size 0x100, 0x10FF belongs to the
        // peripheral and 0x1100 does not.
        if (address >= p->base() && address - p->base() < p->size()) return p;
    }
    return nullptr;
}

void Board::bus_write(uint32_t address, uint32_t value, unsigned width)
{
    Peripheral *p = peripheral_at(address);
    if (p == nullptr) throw std::invalid_argument("no modelled register at " + hex(address, 8));
    costing_.forget_running_block();
    on_write(*p, address - p->base(), width, value);
}

void Board::write_register(uint32_t address, uint32_t value, unsigned width)
{
    const BlockInfo *block = costing_.running_block();
    bus_write(address, value, width);
    costing_.resume_block(block);
}

void Board::idle_for(double seconds) { scheduler_.idle_for(seconds); }

void Board::describe_position(SignalSafeText &out) const noexcept
{
    const BlockInfo *block = costing_.running_block();
    if (block != nullptr) out.add(" in the block at ").add_hex(block->address, 8);
    out.add(" at ").add_fixed(clock_.seconds(), 6).add(" s (cycle ").add_decimal(clock_.now()).add(")");
}

uint32_t Board::stack_high_water() const { return startup_.stack_high_water(bus_); }

std::string Board::describe_code(uint32_t address) const { return speedlab::describe_code(image_, address); }

std::string Board::register_name(uint32_t address) const
{
    const Peripheral *p = peripheral_at(address);
    return p ? p->name() + "." + p->register_name(address - p->base()) : hex(address, 8);
}

// ---------------------------------------------------------------- trampolines

// The callbacks below are called from the emulator's C code: nothing may
// unwind through it. An exception ends the run as a fault instead.
void Board::on_callback_error(const std::exception &e) { end_.callback_failed(costing_.running_address(), e); }

void Board::block_hook(uc_engine *, uint64_t address, uint32_t size, void *user)
{
    // Called for every block. The common case is here, and does not throw:
    // no stop asked for, no debugger, a block on a path run lately (an
    // endless loop never is), and what is checked on every block behind one
    // test. The rest is out of line, where the handlers are.
    auto *board = static_cast<Board *>(user);
    const auto at = static_cast<uint32_t>(address);
    if (board->end_.stopping() || board->debug_ != nullptr) return board->on_rare_block(at, size);
    Cycle now = 0;
    if (!board->costing_.charge_followed(at, size, now)) return board->on_unlinked_block(at, size);
    if (now >= board->check_cycle_) board->check_block_from_hook(at, *board->costing_.running_block());
}

void Board::on_unlinked_block(uint32_t address, uint32_t size)
{
    // No stop and no debugger, as the hook found: only the path is new to
    // the block before, or one the cost cache keeps apart from its links.
    Cycle now = 0;
    if (!costing_.charge_kept(address, size, now)) return on_rare_block(address, size);
    if (now >= check_cycle_) check_block_from_hook(address, *costing_.running_block());
}

void Board::on_rare_block(uint32_t address, uint32_t size)
{
    try {
        on_block(address, size);
    } catch (const std::exception &e) {
        on_callback_error(e);
    }
}

void Board::check_block_from_hook(uint32_t address, const BlockInfo &b)
{
    try {
        check_block(address, b);
    } catch (const std::exception &e) {
        on_callback_error(e);
    }
}

void Board::interrupt_hook(uc_engine *, uint32_t number, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->end_.core_exception(number);
    } catch (const std::exception &e) {
        board->on_callback_error(e);
    }
}

}  // namespace speedlab

#include "board.h"

#include "board/debug_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
// Unicorn's numbers of the core's exceptions that are faults of their own kind.
constexpr uint32_t kExceptionPrefetchAbort = 3;
constexpr uint32_t kExceptionDataAbort = 4;
constexpr uint32_t kExceptionBreakpoint = 7;
constexpr uint32_t kExceptionUnaligned = 22;
// Where the reset vector keeps the initial SP and PC.
constexpr uint32_t kInitialSpVector = 0x0;
constexpr uint32_t kResetVector = 0x4;
// What one block's translation takes of the emulator's code buffer, at
// most: measured, a block takes about 350 bytes and up to 130 bytes per
// cycle of its instructions (loads and stores cost the most; multiple
// transfers in proportion to their registers, as their cycles are); half as
// much again here.
constexpr uint64_t kTranslationBytesPerBlock = 512;
constexpr uint64_t kTranslationBytesPerCycle = 192;

const char *exception_name(uint32_t n)
{
    // Unicorn's numbering of the core's exceptions.
    switch (n) {
    case 1: return "undefined instruction (UsageFault)";
    case 2: return "SVC";
    case 3: return "prefetch abort (BusFault)";
    case 4: return "data abort (BusFault)";
    case 5: return "interrupt";
    case 7: return "breakpoint (BKPT)";
    case 8: return "exception return";
    case 16: return "semihosting call";
    case 17: return "coprocessor access (UsageFault NOCP)";
    case 18: return "invalid state (UsageFault INVSTATE)";
    case 19: return "stack limit (UsageFault STKOF)";
    case 22: return "unaligned access (UsageFault UNALIGNED)";
    default: return "exception";
    }
}

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f s", s);
    return buf;
}

}  // namespace

std::string to_string(StopReason reason)
{
    switch (reason) {
    case StopReason::idle: return "idle";
    case StopReason::waiting_forever: return "waiting for ever";
    case StopReason::fault: return "fault";
    case StopReason::time_limit: return "time limit";
    case StopReason::stop_condition: return "stopped";
    case StopReason::interrupted: return "interrupted";
    }
    return "?";
}

Board::Board(const ElfImage &image, BoardOptions options)
    : image_(image), options_(std::move(options)), bus_(cpu_, clock_, *this),
      syscon_(std::make_unique<Syscon>(clock_, diagnostics(), [this](uint32_t pconp) { apply_power(pconp); })),
      iocon_(std::make_unique<Iocon>(diagnostics())), scb_(std::make_unique<Scb>(diagnostics())),
      timer0_(std::make_unique<Timer0>(clock_, diagnostics())), pwm1_(std::make_unique<Pwm1>(clock_, diagnostics())),
      qei_(std::make_unique<Qei>(clock_, diagnostics())),
      uart0_(std::make_unique<Uart0>(clock_, diagnostics(), board_tx_, board_rx_)),
      peripherals_{syscon_.get(), iocon_.get(), scb_.get(), timer0_.get(), pwm1_.get(), qei_.get(), uart0_.get()},
      host_port_(clock_, board_rx_, board_tx_, options_.host_baud),
      owned_bench_(options_.make_bench ? options_.make_bench(options_.plant)
                                       : std::make_unique<plant::PlantBench>(options_.plant)),
      plant_(owned_bench_ ? *owned_bench_ : throw std::invalid_argument("BoardOptions::make_bench made no bench")),
      scheduler_(World{clock_, *syscon_, *iocon_, *timer0_, *pwm1_, *qei_, *uart0_, peripherals_, plant_, host_port_,
                       board_tx_, board_rx_},
                 options_, trace_, flash_, *this)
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
        warning("the stack starts at " + hex(startup_.stack_bottom(), 8) + ", not at the bottom of SRAM: a write " +
                "below it lands in SRAM and is not reported as a stack overflow");
    }
    bus_.set_stack(startup_.stack_bottom(), startup_.stack_size());

    bus_.map_memories();
    flash_blocks_.resize(kFlashSize / 2);
    sram_blocks_.resize(kSramSize / 2);
    for (Peripheral *p : peripherals_) bus_.map_peripheral(*p);
    cpu_.hook_blocks(&Board::block_hook, this);
    cpu_.hook_interrupts(&Board::interrupt_hook, this);

    cycle_model_.set_flash(kFlashBase, kFlashBase + kFlashSize);
    flash_.set_access_clocks(syscon_->flash_access_clocks());
    trace_.set_enabled(options_.trace_mmio);
    qei_->on_window([this](const QeiWindow &w) {
        const Cycle c = clock_.cycle_at_pclk(w.end_tick);
        windows_.push_back({c, clock_.seconds_at(c), w.edges, w.dir, plant_.output_speed_rad_s(),
                            pwm1_->active_match(1), pwm1_->active_match(2), instructions_});
    });
    reset();
    hook_divides();
}

Board::~Board() = default;

void Board::hook_divides()
{
    // A divide takes as long as its operands say: each one in the image's
    // functions is looked at as it runs (a hook on that instruction alone).
    // Without symbols code is not told from data: every place that could
    // start a divide is hooked.
    if (!image_.has_symbols()) {
        for (const Segment &seg : image_.segments()) {
            for (const Divide &d :
                 cycle_model_.find_divides_anywhere(seg.load_address, seg.bytes.data(), seg.bytes.size())) {
                if (divides_.emplace(d.address, d).second) {
                    cpu_.hook_code(d.address, d.address, &Board::divide_hook, this);
                }
            }
        }
        return;
    }
    for (const Symbol &f : image_.symbols()) {
        if (!f.is_function || f.size == 0 || f.address + f.size > kFlashBase + kFlashSize) continue;
        std::vector<uint8_t> code(f.size);
        cpu_.read_memory(f.address, code.data(), code.size());
        hook_divides_in(f.address, code.data(), code.size());
    }
}

void Board::hook_divides_in(uint32_t address, const void *code, size_t n)
{
    for (const Divide &d : cycle_model_.find_divides(address, static_cast<const uint8_t *>(code), n)) {
        if (divides_.emplace(d.address, d).second) cpu_.hook_code(d.address, d.address, &Board::divide_hook, this);
    }
}

void Board::on_divide(uint32_t address)
{
    // A divide the debugger halts the core before is counted when it runs.
    if (debug_ != nullptr && debug_->halts_before(address)) return;
    const auto it = divides_.find(address);
    if (it == divides_.end()) return;
    const Divide &d = it->second;
    const uint32_t cycles = divide_cycles(cpu_.reg(d.dividend_reg), cpu_.reg(d.divisor_reg), d.is_signed);
    clock_.advance(cycles - kDivideMinimum);
}

void Board::set_host(std::unique_ptr<HostBehaviour> host)
{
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
    if (!problem.empty()) fault(problem);
    cpu_.set_reg(UC_ARM_REG_SP, sp);
    cpu_.set_reg(UC_ARM_REG_PC, pc);
}

void Board::apply_power(uint32_t pconp)
{
    for (Peripheral *p : peripherals_) {
        const int bit = p->power_bit();
        if (bit >= 0) p->set_powered((pconp >> bit) & 1u);
    }
}

void Board::record(const MmioAccess &access, const Peripheral &p, uint32_t offset)
{
    if (!trace_.enabled()) return;
    MmioAccess a = access;
    a.seconds = clock_.seconds_at(a.cycle);
    a.name = p.name() + "." + p.register_name(offset);
    trace_.record(a);
}

uint64_t Board::on_read(Peripheral &p, uint32_t offset, unsigned width)
{
    if (stopping_) return 0;
    if (offset % width != 0) {
        unaligned_access(p, offset, width, false);
        return 0;
    }
    const Cycle now = clock_.now();
    scheduler_.sync_for_access(p, now);
    uint32_t value = 0;
    if (p.powered()) {
        value = p.read(offset, width);
    } else {
        warning(p.name() + " was read while unpowered (PCONP bit " + std::to_string(p.power_bit()) +
                " clear); such reads give 0 here");
    }
    const uint32_t block = block_ ? block_->address : 0;
    record({now, 0.0, block, p.base() + offset, value, static_cast<uint8_t>(width), false, 1, {}}, p, offset);
    scheduler_.after_read(p, offset, width, value, now, block_);
    return value;
}

void Board::on_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value)
{
    if (stopping_) return;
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
        warning(p.name() + " was written while unpowered (PCONP bit " + std::to_string(p.power_bit()) +
                " clear); such writes are ignored here");
    }
    if (&p == iocon_.get()) scheduler_.route_pins();
    if (&p == syscon_.get()) flash_.set_access_clocks(syscon_->flash_access_clocks());
    check_cycle_ = 0;
    const uint32_t block = block_ ? block_->address : 0;
    record({now, 0.0, block, p.base() + offset, value, static_cast<uint8_t>(width), true, 1, {}}, p, offset);
    scheduler_.after_write(p, offset, width, value, now, block_);
}

void Board::unaligned_access(const Peripheral &p, uint32_t offset, unsigned width, bool write)
{
    // What an unaligned access to a peripheral register does is not defined
    // for this memory type; the firmware must not rely on it.
    fault_at(block_ ? block_->address : 0, FaultKind::unaligned_access,
             std::string("unaligned ") + (write ? "write" : "read") + " of " + std::to_string(width) + " bytes at " +
                 hex(p.base() + offset, 8) + " (" + p.name() + ")" +
                 (block_ ? " in the block at " + describe_code(block_->address) : std::string()));
}

const BlockInfo &Board::lookup_block(uint32_t address, uint32_t size)
{
    // Code runs only from flash and SRAM, the memories mapped executable.
    const bool in_sram = address >= kSramBase;
    std::unique_ptr<BlockInfo> &slot =
        in_sram ? sram_blocks_[(address - kSramBase) / 2] : flash_blocks_[(address - kFlashBase) / 2];
    if (slot && slot->size == size) return *slot;
    std::vector<uint8_t> code(size);
    read_memory(address, code.data(), size);
    slot = std::make_unique<BlockInfo>(cycle_model_.analyse(address, code.data(), size));
    if (in_sram) {
        bus_.note_sram_code(address, size);
        charge_sram_translation(*slot);
    }
    return *slot;
}

void Board::charge_sram_translation(const BlockInfo &b)
{
    // The emulator keeps the translations it dropped until its buffer is
    // full, and then fails: code that keeps rewriting itself ends the run
    // before that.
    sram_translated_bytes_ += kTranslationBytesPerBlock + kTranslationBytesPerCycle * b.cycles;
    if (sram_translated_bytes_ <= options_.sram_translation_budget) return;
    const SramCodeCounts &c = bus_.sram_code_counts();
    fault_at(b.address, FaultKind::other,
             "the emulator's buffer for translated code is nearly full: code in SRAM was translated " +
                 std::to_string(c.translations) + " times, " + std::to_string(c.translations_dropped) +
                 " of them dropped by writes over the code (about " + std::to_string(sram_translated_bytes_ >> 20) +
                 " MB of the buffer's 1024); the block at " + describe_code(b.address) +
                 " is not run, and code that rewrites itself this often cannot run on the simulator");
}

void Board::on_sram_code_dropped(const std::vector<CodeSpan> &blocks)
{
    for (const CodeSpan &b : blocks) {
        HotBlock &h = hot_blocks_[(b.address >> 1) % kHotBlocks];
        if (h.address == b.address) h = HotBlock{};
        forget_sram_block(b.address);
    }
}

void Board::on_sram_code_forgotten()
{
    for (HotBlock &h : hot_blocks_) {
        if (h.address >= kSramBase) h = HotBlock{};
    }
    for (uint32_t offset = 0; offset < kSramSize; offset += 2) forget_sram_block(kSramBase + offset);
}

void Board::forget_sram_block(uint32_t address)
{
    std::unique_ptr<BlockInfo> &slot = sram_blocks_[(address - kSramBase) / 2];
    // A block may write over itself: the rest of it still runs.
    if (slot && slot.get() == block_) rewritten_block_ = std::move(slot);
    slot.reset();
}

bool Board::block_interrupted(uint32_t address, uint32_t size)
{
    if (stopping_) {
        cpu_.stop();
        return true;
    }
    return debug_ && debug_->on_block_entry(address, size);
}

void Board::fill_hot_block(HotBlock &h, uint32_t address, uint32_t size)
{
    const BlockInfo &b = lookup_block(address, size);
    h = {address, size, b.cycles, b.instructions, b.ends_with_branch, b.empty_loop, &b, FlashMemo{}};
}

inline void Board::on_block(uint32_t address, uint32_t size)
{
    // Called for every block: what is rare is out of line.
    if ((stopping_ || debug_ != nullptr) && block_interrupted(address, size)) return;
    // One look in a small table of the blocks run lately, which holds what
    // each block costs: the analysed blocks themselves are spread over much
    // more memory than the core's caches hold.
    HotBlock &h = hot_blocks_[(address >> 1) % kHotBlocks];
    if (h.address != address || h.size != size) fill_hot_block(h, address, size);
    const uint32_t refill = branch_pending_ && address != fallthrough_ ? kTakenBranchPenalty : 0;
    const uint32_t stall = options_.flash_model ? flash_.run(*h.info, refill, h.flash) : 0;
    clock_.advance(h.cycles + refill + stall);
    instructions_ += h.instructions;
    branch_pending_ = h.ends_with_branch;
    fallthrough_ = address + size;
    block_ = h.info;
    // What is checked on every block is behind one test.
    if (watching_ || h.empty_loop || clock_.now() >= check_cycle_) check_block(address, *h.info);
}

void Board::check_block(uint32_t address, const BlockInfo &b)
{
    if (address == startup_.main_address() && !startup_.main_reached()) {
        startup_.note_main_reached();
        check_at_main();
        if (stopping_) return;
    }
    if (b.uses_fp && !scb_->fpu_enabled()) {
        fault_at(address, FaultKind::undefined_instruction,
                 "UsageFault (NOCP): FP instruction in the block at " + describe_code(address) +
                     " while CPACR gives no access to CP10/CP11; enable the FPU first");
        return;
    }
    // Until main and while the FPU is off every block is looked at; after
    // that only a register write (which may turn the FPU off or change the
    // clock rates) brings the next block here again.
    watching_ = !startup_.main_reached() || !scb_->fpu_enabled();
    if (b.empty_loop) {
        stop_pc_ = address;
        stop(StopReason::idle, "endless loop at " + describe_code(address));
        return;
    }
    const Cycle now = clock_.now();
    const Cycle limit = scheduler_.limit_cycle();
    if (now >= limit) {
        stop_pc_ = address;
        stop(StopReason::time_limit, "virtual time reached " + seconds_text(options_.max_seconds));
        return;
    }
    // Asking is a call through a std::function: not on every block.
    if (options_.interrupted && now >= next_interrupt_check_) {
        next_interrupt_check_ = now + kInterruptCheckCycles;
        if (stop_if_interrupted()) return;
    }
    check_cycle_ = options_.interrupted ? std::min(limit, next_interrupt_check_) : limit;
}

bool Board::halt_requested() const { return debug_ && debug_->halt_requested(); }

bool Board::debugger_halts() { return debug_ != nullptr && debug_->poll_for_halt(); }

void Board::attach_debugger(DebugMonitor *debug)
{
    debug_ = debug;
    bus_.set_debugger(debug);
}

bool Board::stop_if_interrupted()
{
    if (!options_.interrupted || !options_.interrupted()) return false;
    if (block_ != nullptr) stop_pc_ = block_->address;
    stop(StopReason::interrupted, "interrupted");
    return true;
}

void Board::check_at_main()
{
    const std::string problems = startup_.problems_at_main(image_, cpu_, clock_, *scb_, bus_);
    if (problems.empty()) return;
    fault_at(startup_.main_address(), FaultKind::other, problems);
}

void Board::on_bad_access(const std::string &what)
{
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    fault_at(pc, FaultKind::bad_access,
             what + " (in the block at " + describe_code(block_ ? block_->address : pc) + ")");
}

void Board::on_interrupt(uint32_t number)
{
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    const FaultKind kind = number == kExceptionBreakpoint ? FaultKind::breakpoint_instruction
                           : number == kExceptionPrefetchAbort || number == kExceptionDataAbort ? FaultKind::bad_access
                           : number == kExceptionUnaligned ? FaultKind::unaligned_access
                                                           : FaultKind::undefined_instruction;
    fault_at(pc, kind,
             std::string("core exception: ") + exception_name(number) + " (" + std::to_string(number) + ") at " +
                 describe_code(pc) + "; the simulator does not model exception entry, and this firmware takes none");
}

// ---------------------------------------------------------------- running

void Board::fault(const std::string &message)
{
    if (!stopping_ && fault_kind_ == FaultKind::none) fault_kind_ = FaultKind::other;
    stop(StopReason::fault, message);
}

void Board::fault_at(uint32_t pc, FaultKind kind, const std::string &message)
{
    stop_pc_ = pc;
    if (!stopping_) fault_kind_ = kind;
    fault(message);
}

void Board::warning(const std::string &message)
{
    if (std::find(warnings_.begin(), warnings_.end(), message) == warnings_.end()) warnings_.push_back(message);
}

void Board::stop(StopReason reason, const std::string &message)
{
    if (stopping_) return;
    stopping_ = true;
    reason_ = reason;
    message_ = message + " at " + seconds_text(clock_.seconds());
    cpu_.stop();
}

RunResult Board::finish(uc_err err)
{
    if (err != UC_ERR_OK && !stopping_) {
        const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
        if (err == UC_ERR_INSN_INVALID) {
            fault_at(pc, FaultKind::undefined_instruction,
                     "undefined instruction (UsageFault) at " + describe_code(pc));
        } else if (err == UC_ERR_NOMEM) {
            fault_at(pc, FaultKind::other,
                     "the emulator ran out of memory (" + std::string(uc_strerror(err)) + ") at " + describe_code(pc));
        } else {
            fault_at(pc, FaultKind::other,
                     std::string("the emulator stopped: ") + uc_strerror(err) + " at " + describe_code(pc));
        }
    }
    RunResult r;
    r.reason = stopping_ ? reason_ : StopReason::stop_condition;
    r.message = stopping_ ? message_ : "stopped at " + describe_code(cpu_.reg(UC_ARM_REG_PC));
    r.pc = stopping_ ? stop_pc_ : cpu_.reg(UC_ARM_REG_PC);
    r.where = describe_code(r.pc);
    r.cycles = clock_.now();
    r.seconds = clock_.seconds();
    r.wall_seconds = scheduler_.wall_seconds();
    r.warnings = warnings_;
    return r;
}

RunResult Board::run(std::optional<uint32_t> stop_at)
{
    if (stopping_) {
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
    stopping_ = false;
    block_ = nullptr;
    scheduler_.forget_last_access();
    scheduler_.restart_wall_time();
    const uc_err err = cpu_.run_until(address, kReturnSentinel);
    scheduler_.catch_up();
    CallResult result;
    result.run = finish(err);
    result.r0 = cpu_.reg(UC_ARM_REG_R0);
    result.d0 = cpu_.reg_double(0);
    if (!stopping_) cpu_.set_reg(UC_ARM_REG_PC, resume_pc);
    return result;
}

void Board::drain() { scheduler_.drain(); }

void Board::read_memory(uint32_t address, void *out, size_t n) const { bus_.read(address, out, n); }

void Board::write_memory(uint32_t address, const void *in, size_t n)
{
    // Code placed from outside is timed as the image's is (its divides
    // looked at as they run); copied by the program itself it is not.
    if (n >= 4 && n % 2 == 0 && address % 2 == 0) hook_divides_in(address, in, n);
    bus_.write(address, in, n);
}

uint32_t Board::read_word(uint32_t address) const
{
    uint32_t w = 0;
    read_memory(address, &w, sizeof w);
    return w;
}

Peripheral *Board::peripheral_at(uint32_t address) const
{
    for (Peripheral *p : peripherals_) {
        if (address >= p->base() && address - p->base() < p->size()) return p;
    }
    return nullptr;
}

uint32_t Board::bus_read(uint32_t address, unsigned width)
{
    Peripheral *p = peripheral_at(address);
    if (p == nullptr) throw std::invalid_argument("no modelled register at " + hex(address, 8));
    block_ = nullptr;
    return static_cast<uint32_t>(on_read(*p, address - p->base(), width));
}

void Board::bus_write(uint32_t address, uint32_t value, unsigned width)
{
    Peripheral *p = peripheral_at(address);
    if (p == nullptr) throw std::invalid_argument("no modelled register at " + hex(address, 8));
    block_ = nullptr;
    on_write(*p, address - p->base(), width, value);
}

void Board::idle_for(double seconds) { scheduler_.idle_for(seconds); }

void Board::describe_position(SignalSafeText &out) const noexcept
{
    if (block_ != nullptr) out.add(" in the block at ").add_hex(block_->address, 8);
    out.add(" at ").add_fixed(clock_.seconds(), 6).add(" s (cycle ").add_decimal(clock_.now()).add(")");
}

uint32_t Board::stack_high_water() const { return startup_.stack_high_water(bus_); }

std::string Board::describe_code(uint32_t address) const
{
    const std::string name = image_.describe(address);
    return name.empty() ? hex(address, 8) : name;
}

std::string Board::register_name(uint32_t address) const
{
    const Peripheral *p = peripheral_at(address);
    return p ? p->name() + "." + p->register_name(address - p->base()) : hex(address, 8);
}

// ---------------------------------------------------------------- trampolines

// The callbacks below are called from the emulator's C code: nothing may
// unwind through it. An exception ends the run as a fault instead.
void Board::on_callback_error(const std::exception &e)
{
    // A bench that cannot go on is the run's fault, not the simulator's.
    const bool bench = dynamic_cast<const plant::RunawayError *>(&e) != nullptr;
    fault_at(block_ ? block_->address : 0, FaultKind::other,
             bench ? std::string(e.what()) : std::string("simulator error: ") + e.what());
}

void Board::block_hook(uc_engine *, uint64_t address, uint32_t size, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->on_block(static_cast<uint32_t>(address), size);
    } catch (const std::exception &e) {
        board->on_callback_error(e);
    }
}

void Board::divide_hook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->on_divide(static_cast<uint32_t>(address));
    } catch (const std::exception &e) {
        board->on_callback_error(e);
    }
}

void Board::interrupt_hook(uc_engine *, uint32_t number, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->on_interrupt(number);
    } catch (const std::exception &e) {
        board->on_callback_error(e);
    }
}

}  // namespace speedlab

#include "board.h"

#include "debug_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace speedlab {

namespace {

constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kSramBase = 0x10000000;
constexpr uint32_t kSramSize = 64 * 1024;
// SRAM content at power-up is undefined; a fixed pattern makes a missing
// .bss clear visible and lets the stack's high-water mark be read back.
constexpr uint8_t kSramPattern = 0xA5;
// SRAM that code was costed from is tracked in pages of this size.
constexpr uint32_t kSramCodePage = kSramSize / 64;
// Where a called function returns to: the top of flash, which the image does
// not reach (checked), so nothing there is ever executed.
constexpr uint32_t kReturnSentinel = kFlashBase + kFlashSize - 16;
// Outside input (a pseudo-terminal) is looked at this often in virtual time.
constexpr double kHostPollSeconds = 1e-3;
// Ctrl-C is looked for this often in virtual time (about half a millisecond).
constexpr Cycle kInterruptCheckCycles = Cycle(1) << 16;

struct KnownBlock {
    uint32_t base;
    uint32_t size;
    const char *name;
};

// Blocks of the LPC4078 the simulator does not model, to name them in reports.
constexpr KnownBlock kKnownBlocks[] = {
    {0x00200000, 0x1000, "EEPROM controller"}, {0x1FFF0000, 0x10000, "boot ROM"},
    {0x20000000, 0x8000, "peripheral SRAM"},  {0x20080000, 0x4000, "GPDMA"},
    {0x20084000, 0x4000, "Ethernet"},         {0x20088000, 0x4000, "LCD"},
    {0x2008C000, 0x4000, "USB"},              {0x20090000, 0x4000, "CRC"},
    {0x20094000, 0x4000, "SPIFI"},            {0x20098000, 0x4000, "GPIO"},
    {0x2009C000, 0x4000, "EMC"},              {0x40000000, 0x4000, "WDT"},
    {0x40008000, 0x4000, "TIMER1"},           {0x40010000, 0x4000, "UART1"},
    {0x40014000, 0x4000, "PWM0"},             {0x4001C000, 0x4000, "I2C0"},
    {0x40020000, 0x4000, "comparator"},       {0x40024000, 0x4000, "RTC"},
    {0x40028000, 0x4000, "GPIO interrupts"},  {0x40030000, 0x4000, "SSP1"},
    {0x40034000, 0x4000, "ADC"},              {0x40038000, 0x14000, "CAN"},
    {0x4005C000, 0x4000, "I2C1"},             {0x40088000, 0x4000, "SSP0"},
    {0x4008C000, 0x4000, "DAC"},              {0x40090000, 0x4000, "TIMER2"},
    {0x40094000, 0x4000, "TIMER3"},           {0x40098000, 0x4000, "UART2"},
    {0x4009C000, 0x4000, "UART3"},            {0x400A0000, 0x4000, "I2C2"},
    {0x400A4000, 0x4000, "UART4"},            {0x400A8000, 0x4000, "I2S"},
    {0x400AC000, 0x4000, "SSP2"},             {0x400B8000, 0x4000, "MCPWM"},
    {0x400C0000, 0x4000, "SD card interface"},
};

const char *unmodelled_block(uint32_t address)
{
    for (const KnownBlock &b : kKnownBlocks) {
        if (address >= b.base && address - b.base < b.size) return b.name;
    }
    return nullptr;
}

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
    : image_(image),
      options_(std::move(options)),
      sram_(kSramBase, kSramSize, kSramPattern),
      host_port_(clock_, board_rx_, board_tx_, options_.host_baud),
      owned_bench_(options_.make_bench ? options_.make_bench(options_.plant)
                                       : std::make_unique<plant::PlantBench>(options_.plant)),
      plant_(owned_bench_ ? *owned_bench_ : throw std::invalid_argument("BoardOptions::make_bench made no bench"))
{
    // A NaN would remove the time bound or the host's bit clock unnoticed.
    if (!(options_.max_seconds > 0.0) || !(options_.host_baud > 0.0) || std::isinf(options_.host_baud)) {
        throw std::invalid_argument("the board needs a positive time bound and a positive, finite host rate");
    }
    Diagnostics &diagnostics = *this;
    syscon_ = std::make_unique<Syscon>(clock_, diagnostics, [this](uint32_t pconp) { apply_power(pconp); });
    iocon_ = std::make_unique<Iocon>(diagnostics);
    scb_ = std::make_unique<Scb>(diagnostics);
    timer0_ = std::make_unique<Timer0>(clock_, diagnostics);
    pwm1_ = std::make_unique<Pwm1>(clock_, diagnostics);
    qei_ = std::make_unique<Qei>(clock_, diagnostics);
    uart0_ = std::make_unique<Uart0>(clock_, diagnostics, board_tx_, board_rx_);
    peripherals_ = {syscon_.get(), iocon_.get(), scb_.get(), timer0_.get(), pwm1_.get(), qei_.get(), uart0_.get()};

    for (const Segment &seg : image_.segments()) {
        if (seg.load_address + seg.bytes.size() > kFlashBase + kFlashSize) {
            throw ImageError(image_.path() + " has bytes at " + hex(seg.load_address, 8) +
                             " outside the LPC4078's 512 KB flash; it was linked for another memory map");
        }
        if (seg.load_address + seg.bytes.size() > kReturnSentinel) {
            throw ImageError(image_.path() + " fills flash up to its last bytes, which the simulator keeps free");
        }
    }
    const Symbol *main_symbol = image_.find_symbol("main");
    if (main_symbol == nullptr || !main_symbol->is_function) {
        throw ImageError(image_.path() + " has no function main");
    }
    main_address_ = main_symbol->address;
    const Section *stack = image_.find_section(".stack");
    if (stack == nullptr || stack->size == 0) {
        throw ImageError(image_.path() + " has no .stack section to check the stack against");
    }
    stack_bottom_ = stack->address;
    stack_top_ = stack->address + stack->size;
    if (stack_bottom_ != kSramBase) {
        warning("the stack starts at " + hex(stack_bottom_, 8) + ", not at the bottom of SRAM: a write below it " +
                "lands in SRAM and is not reported as a stack overflow");
    }

    cpu_.map_memory(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    // Erased flash reads as ones, as the boot ROM and the programmer leave it.
    const std::vector<uint8_t> erased(kFlashSize, 0xFF);
    cpu_.write_memory(kFlashBase, erased.data(), erased.size());
    // Read-only to the core: loads stay on its fast path, stores come to
    // store_to_sram() (see core/sram.h). The store hook goes first, before
    // the one that reports bad accesses.
    cpu_.map_host_memory_read_only(kSramBase, kSramSize, sram_.host());
    cpu_.hook_protected_writes(kSramBase, kSramBase + kSramSize - 1, &Board::sram_store_hook, this);
    flash_blocks_.resize(kFlashSize / 2);
    sram_blocks_.resize(kSramSize / 2);
    for (Peripheral *p : peripherals_) map_peripheral(*p);
    cpu_.hook_blocks(&Board::block_hook, this);
    cpu_.hook_invalid_memory(&Board::invalid_memory_hook, this);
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
    const auto it = divides_.find(address);
    if (it == divides_.end()) return;
    const Divide &d = it->second;
    const uint32_t cycles = divide_cycles(cpu_.reg(d.dividend_reg), cpu_.reg(d.divisor_reg), d.is_signed);
    clock_.advance(cycles - kDivideMinimum);
}

void Board::charge_bus(const MmioSlot &slot)
{
    // An APB transfer takes two PCLK cycles (set-up and access); the
    // core's cost of the load or store has one CPU cycle of it.
    if (stopping_ || !slot.on_apb) return;
    const ClockRates &r = clock_.rates();
    if (r.cpu_divider == 0 || r.pclk_divider == 0) return;
    const uint32_t cpu_per_pclk = (r.pclk_divider + r.cpu_divider - 1) / r.cpu_divider;
    clock_.advance(2 * cpu_per_pclk - 1);
}

void Board::set_host(std::unique_ptr<HostBehaviour> host)
{
    host_ = std::move(host);
    if (host_) host_->attach(host_port_, clock_);
}

void Board::map_peripheral(Peripheral &p)
{
    // Everything but the core's own system control space sits on APB.
    const bool on_apb = p.base() >= 0x40000000 && p.base() < 0x40100000;
    slots_.push_back(std::make_unique<MmioSlot>(MmioSlot{this, &p, on_apb}));
    cpu_.map_mmio(p.base(), p.size(), &Board::mmio_read, &Board::mmio_write, slots_.back().get());
}

void Board::reset()
{
    sram_.fill(kSramPattern);
    forget_sram_code();
    for (const Segment &seg : image_.segments()) {
        cpu_.write_memory(seg.load_address, seg.bytes.data(), seg.bytes.size());
    }
    apply_power(syscon_->pconp());
    apply_routing();
    ++register_writes_;

    const uint32_t sp = cpu_.read_word(0x0);
    const uint32_t pc = cpu_.read_word(0x4);
    uint32_t sum = 0;
    for (uint32_t a = 0; a < 32; a += 4) sum += cpu_.read_word(a);
    if (sum != 0) {
        fault("vector words 0..7 sum to " + hex(sum, 8) + ", not 0: the boot ROM would not start this image "
              "(it stays in ISP mode); patch the checksum into word 7");
    }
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

void Board::apply_routing()
{
    // P0.2/P0.3 function 1: U0_TXD/U0_RXD.
    uart0_->set_pins(iocon_->function(0, 2) == 1, iocon_->function(0, 3) == 1);
    // P1.20/P1.23 function 3: QEI_PHA/QEI_PHB; an unrouted input reads 0.
    const bool a = iocon_->function(1, 20) == 3 && plant_.phase_a();
    const bool b = iocon_->function(1, 23) == 3 && plant_.phase_b();
    if (a != qei_a_ || b != qei_b_) {
        qei_a_ = a;
        qei_b_ = b;
        qei_->set_inputs(clock_.pclk_at(world_), a, b);
    }
}

plant::HeldInputs Board::sample_bridge(double t) const
{
    BridgeSample &cached = bridge_sample_;
    if (cached.writes == register_writes_ && t >= cached.from && t <= cached.until) {
        return {cached.inputs, cached.until};
    }

    const Cycle at = clock_.cycle_at_seconds(t);
    const PclkTick tick = clock_.pclk_at(at);
    plant::BridgeInputs in;
    // P1.18 function 2 is PWM1[1], P2.1 function 1 is PWM1[2]; an output that
    // is not routed drives nothing and the bridge's input stays low.
    in.in1 = iocon_->function(1, 18) == 2 && pwm1_->output_at(1, tick);
    in.in2 = iocon_->function(2, 1) == 1 && pwm1_->output_at(2, tick);

    // Until the cycle before the one that first sees the next change; one
    // cycle short of it, so that rounding in the conversion to seconds can
    // never stretch the interval over the change.
    const PclkTick change = pwm1_->next_output_change(tick);
    const Cycle first = change == kNever ? kNever : clock_.cycle_at_pclk(change);
    cached.writes = register_writes_;
    cached.from = t;
    cached.until = first == kNever ? std::numeric_limits<double>::infinity()
                   : first >= at + 2 ? clock_.seconds_at(first - 2)
                                     : -1.0;
    cached.inputs = in;
    return {in, std::max(t, cached.until)};
}

// ---------------------------------------------------------------- the world

void Board::sync_world(Cycle target)
{
    // The window trace takes the shaft's true speed when a window ends: the
    // bench must then stand at that moment, not wherever this step ends.
    for (Cycle w = qei_->next_window_cycle(); w > world_ && w < target; w = qei_->next_window_cycle()) {
        sync_world_once(w);
    }
    sync_world_once(target);
}

void Board::sync_world_once(Cycle target)
{
    if (target <= world_) return;
    // The bench first: it samples the PWM outputs, which the PWM model
    // answers for any time ahead of its own, and its encoder edges must reach
    // the QEI before the QEI counts up to `target`.
    phase_changes_.clear();
    plant_.advance_to(clock_.seconds_at(target), [this](double t) { return sample_bridge(t); }, phase_changes_);
    const bool routed_a = iocon_->function(1, 20) == 3;
    const bool routed_b = iocon_->function(1, 23) == 3;
    for (const plant::PhaseChange &c : phase_changes_) {
        const bool a = routed_a && c.a;
        const bool b = routed_b && c.b;
        if (a == qei_a_ && b == qei_b_) continue;
        qei_a_ = a;
        qei_b_ = b;
        qei_->set_inputs(clock_.pclk_at(clock_.cycle_at_seconds(c.t)), a, b);
    }
    pwm1_->advance_to(target);
    qei_->advance_to(target);
    timer0_->advance_to(target);
    syscon_->advance_to(target);
    sync_serial(target);
    world_ = target;

    // Outside input is taken once the UART can receive it: a person typing
    // during the first millisecond after reset is not worth losing bytes.
    if (host_ && uart0_->ready_to_receive() &&
        clock_.seconds_at(world_) - last_poll_seconds_ >= kHostPollSeconds) {
        last_poll_seconds_ = clock_.seconds_at(world_);
        host_->poll(world_);
    }
    if (options_.realtime) pace_to_wall_clock(world_);
}

void Board::sync_serial(Cycle target)
{
    // Each transmitter before the receiver that listens to it; a host that
    // answers what it received may put a new frame on the line.
    do {
        host_port_.transmit_until(target);
        uart0_->advance_to(target);
        host_port_.receive_until(target);
    } while (host_port_.next_transmit_start() <= target);
    board_tx_.forget_before(host_port_.receive_horizon());
    board_rx_.forget_before(uart0_->receive_horizon());
}

Cycle Board::next_world_event(Cycle limit, bool with_bench_edges)
{
    Cycle next = host_port_.next_event();
    for (Peripheral *p : peripherals_) next = std::min(next, p->next_event());
    if (with_bench_edges) {
        const Cycle horizon = std::min(next, limit);
        const double t =
            plant_.next_phase_change(clock_.seconds_at(horizon), [this](double s) { return sample_bridge(s); });
        if (t < std::numeric_limits<double>::infinity()) next = std::min(next, clock_.cycle_at_seconds(t));
    }
    if (next <= world_) next = world_ + 1;
    return next;
}

uint32_t Board::visible_value(const Peripheral &p, uint32_t offset, unsigned width) const
{
    return p.powered() ? p.peek(offset, width) : 0u;
}

Cycle Board::advance_until_change(const Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle limit)
{
    unsigned steps = 0;
    while (world_ < limit) {
        // A UART with nothing in flight reports something new only when the
        // far end sends; an interactive host is waited for rather than
        // letting the rest of the board race virtual time ahead.
        if (&p == uart0_.get() && !options_.realtime && uart0_->next_event() == kNever &&
            host_port_.next_event() == kNever) {
            if (host_ && host_->wait_for_input(world_)) continue;
            return stop_if_interrupted() ? world_ : kNever;
        }
        // Edges still reach the QEI at their own times when the world is
        // brought up to date; they only need to be stopped at when they
        // could change what the loop reads.
        Cycle next = next_world_event(limit, p.powered() && p.inputs_can_change(offset));
        if (next == kNever) {
            if (host_ && host_->wait_for_input(world_)) continue;
            return stop_if_interrupted() ? world_ : kNever;
        }
        sync_world(std::min(next, limit));
        if (visible_value(p, offset, width) != value) return world_;
        if (stopping_) return world_;
        // A long wait (a realtime run waiting for its S) hears Ctrl-C too.
        if (options_.interrupted && (options_.realtime || ++steps % 256 == 0) && stop_if_interrupted()) {
            return world_;
        }
    }
    return limit;
}

void Board::fast_forward_poll(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now)
{
    // Only a loop that is one block branching to itself, stores nothing and
    // keeps nothing in registers from one iteration to the next, re-reading a
    // register that changes only at events.
    if (!options_.fast_forward || block_ == nullptr || !block_->self_loop || block_->has_store ||
        block_->carries_registers) {
        return;
    }
    // An unpowered block reads 0 and changes only when PCONP does.
    if (p.powered() && !p.changes_only_at_events(offset)) return;
    const LastAccess &l = last_access_;
    if (!l.valid || l.write || l.block != block_->address || l.address != p.base() + offset || l.width != width ||
        l.value != value || l.cycle >= now) {
        return;
    }
    const Cycle period = now - l.cycle;
    const Cycle change = advance_until_change(p, offset, width, value, limit_cycle());
    if (stopping_) return;
    if (change == kNever) {
        // A debugger's halt while the firmware waits for the far end: this
        // iteration reads the register as it is, the next block halts.
        if (debug_ && debug_->halt_requested()) return;
        const std::string poll = "the firmware polls " + register_name(p.base() + offset) + " at " +
                                 describe_code(block_->address);
        const std::string garbled = &p == uart0_.get() ? uart0_->framing_report(options_.host_baud) : "";
        stop(StopReason::waiting_forever, garbled.empty() ? poll + " and nothing will change it"
                                                          : garbled + "; " + poll + " for a byte that will not come");
        return;
    }
    // The first iteration at or after the change reads the new value.
    const uint64_t iterations = (change - now + period - 1) / period;
    if (iterations > 1) {
        clock_.advance((iterations - 1) * period);
        trace_.add_repeats(iterations - 1);
        // The iterations left out fetched only lines the first ones left
        // held; a prefetch in flight went on meanwhile.
        flash_.pass(static_cast<uint32_t>(std::min<uint64_t>((iterations - 1) * period, 0xFFFFFFFFu)));
    }
    last_access_.cycle = now + (iterations - 1) * period;
}

Cycle Board::limit_cycle()
{
    // Asked on every block: recomputed only when the clock rates change.
    if (!(limit_rates_ == clock_.rates())) {
        limit_rates_ = clock_.rates();
        limit_cycle_ = clock_.cycle_at_seconds(options_.max_seconds);
    }
    return limit_cycle_;
}

void Board::pace_to_wall_clock(Cycle now)
{
    const double ahead = clock_.seconds_at(now) - wall_offset_seconds_ -
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    // In slices, so that Ctrl-C cuts a long wait short.
    constexpr double kSliceSeconds = 0.05;
    for (double left = ahead; left > 1e-3; left -= kSliceSeconds) {
        if (options_.interrupted && options_.interrupted()) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kSliceSeconds)));
    }
}

// ---------------------------------------------------------------- accesses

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
    sync_world(now);
    uint32_t value = 0;
    if (p.powered()) {
        value = p.read(offset, width);
    } else {
        warning(p.name() + " was read while unpowered (PCONP bit " + std::to_string(p.power_bit()) +
                " clear); such reads give 0 here");
    }
    const uint32_t block = block_ ? block_->address : 0;
    record({now, 0.0, block, p.base() + offset, value, static_cast<uint8_t>(width), false, 1, {}}, p, offset);
    fast_forward_poll(p, offset, width, value, now);
    const Cycle cycle = last_access_.cycle > now ? last_access_.cycle : now;
    last_access_ = {true, false, block, p.base() + offset, width, value, cycle};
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
    sync_world(now);
    if (width < 4) value &= (1u << (8 * width)) - 1u;
    ++register_writes_;
    if (p.powered()) {
        p.write(offset, width, value);
    } else {
        warning(p.name() + " was written while unpowered (PCONP bit " + std::to_string(p.power_bit()) +
                " clear); such writes are ignored here");
    }
    if (&p == iocon_.get()) apply_routing();
    if (&p == syscon_.get()) flash_.set_access_clocks(syscon_->flash_access_clocks());
    check_cycle_ = 0;
    const uint32_t block = block_ ? block_->address : 0;
    record({now, 0.0, block, p.base() + offset, value, static_cast<uint8_t>(width), true, 1, {}}, p, offset);
    last_access_ = {true, true, block, p.base() + offset, width, value, now};
}

void Board::unaligned_access(const Peripheral &p, uint32_t offset, unsigned width, bool write)
{
    stop_pc_ = block_ ? block_->address : 0;
    if (!stopping_) fault_kind_ = FaultKind::unaligned_access;
    // What an unaligned access to a peripheral register does is not defined
    // for this memory type; the firmware must not rely on it.
    fault(std::string("unaligned ") + (write ? "write" : "read") + " of " + std::to_string(width) + " bytes at " +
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
        const uint32_t first = (address - kSramBase) / kSramCodePage;
        const uint32_t last = (address + size - 1 - kSramBase) / kSramCodePage;
        for (uint32_t page = first; page <= last; ++page) sram_code_pages_ |= uint64_t(1) << page;
    }
    return *slot;
}

inline void Board::store_to_sram(uint32_t address, unsigned size, uint64_t value)
{
    // Unicorn hands an unaligned store over once whole and then byte by
    // byte: the bytes are stored, so that each passes here once. A store
    // that runs past the end of SRAM is unaligned; its bytes beyond are
    // reported as unmapped.
    const uint32_t offset = address - kSramBase;
    if ((address & (size - 1)) != 0 || offset >= kSramSize || kSramSize - offset < size) return;
    uint8_t *at = sram_.host() + offset;
    // One store of the access's width, not a copy of any length.
    switch (size) {
    case 1: *at = static_cast<uint8_t>(value); break;
    case 2: std::memcpy(at, &value, 2); break;
    case 4: std::memcpy(at, &value, 4); break;
    default: std::memcpy(at, &value, 8); break;
    }
    // The rest is rare, and kept out of the hook.
    if (debug_ != nullptr || sram_code_pages_ != 0) after_sram_store(address, size);
}

void Board::after_sram_store(uint32_t address, unsigned size)
{
    if (debug_) debug_->on_sram_store(address, size);
    if (sram_code_pages_ == 0) return;
    const uint32_t offset = address - kSramBase;
    const uint32_t first = offset / kSramCodePage;
    const uint32_t last = (offset + size - 1) / kSramCodePage;
    if ((sram_code_pages_ >> first & 1u) != 0 || (sram_code_pages_ >> last & 1u) != 0) forget_sram_code();
}

void Board::forget_sram_code()
{
    // Code in SRAM was written over: what was translated and costed from
    // it no longer holds. Rare enough to forget all of it.
    if (sram_code_pages_ == 0) return;
    sram_code_pages_ = 0;
    for (HotBlock &h : hot_blocks_) {
        if (h.address >= kSramBase) h = HotBlock{};
    }
    for (std::unique_ptr<BlockInfo> &slot : sram_blocks_) {
        if (slot.get() == block_) block_ = nullptr;
        slot.reset();
    }
    cpu_.forget_code(kSramBase, kSramBase + kSramSize);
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
    if (address == main_address_ && !main_reached_) {
        main_reached_ = true;
        check_at_main();
        if (stopping_) return;
    }
    if (b.uses_fp && !scb_->fpu_enabled()) {
        stop_pc_ = address;
        if (!stopping_) fault_kind_ = FaultKind::undefined_instruction;
        fault("UsageFault (NOCP): FP instruction in the block at " + describe_code(address) +
              " while CPACR gives no access to CP10/CP11; enable the FPU first");
        return;
    }
    // Until main and while the FPU is off every block is looked at; after
    // that only a register write (which may turn the FPU off or change the
    // clock rates) brings the next block here again.
    watching_ = !main_reached_ || !scb_->fpu_enabled();
    if (b.empty_loop) {
        stop_pc_ = address;
        stop(StopReason::idle, "endless loop at " + describe_code(address));
        return;
    }
    const Cycle now = clock_.now();
    const Cycle limit = limit_cycle();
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

bool Board::stop_if_interrupted()
{
    if (!options_.interrupted || !options_.interrupted()) return false;
    if (block_ != nullptr) stop_pc_ = block_->address;
    stop(StopReason::interrupted, "interrupted");
    return true;
}

void Board::check_at_main()
{
    std::vector<std::string> problems;
    if (!scb_->fpu_enabled()) problems.push_back("the FPU is not enabled (CPACR CP10/CP11 not full access)");
    const ClockRates &r = clock_.rates();
    if (r.cpu_hz() != 120000000ull) problems.push_back("the CPU clock is " + std::to_string(r.cpu_hz()) + " Hz, not 120 MHz");
    if (r.pclk_hz() != 60000000ull) problems.push_back("the peripheral clock is " + std::to_string(r.pclk_hz()) + " Hz, not 60 MHz");

    const Section *data = image_.find_section(".data");
    if (data != nullptr && data->size > 0) {
        std::vector<uint8_t> ram(data->size);
        read_memory(data->address, ram.data(), ram.size());
        std::vector<uint8_t> initial(data->size);
        cpu_.read_memory(data->load_address, initial.data(), initial.size());
        const auto differ = std::mismatch(ram.begin(), ram.end(), initial.begin());
        if (differ.first != ram.end()) {
            problems.push_back(".data is not initialised (first difference at " +
                               hex(data->address + static_cast<uint32_t>(differ.first - ram.begin()), 8) + ")");
        }
    }
    const Section *bss = image_.find_section(".bss");
    if (bss != nullptr && bss->size > 0) {
        std::vector<uint8_t> ram(bss->size);
        read_memory(bss->address, ram.data(), ram.size());
        const auto nonzero = std::find_if(ram.begin(), ram.end(), [](uint8_t v) { return v != 0; });
        if (nonzero != ram.end()) {
            problems.push_back(".bss is not zeroed (first non-zero byte at " +
                               hex(bss->address + static_cast<uint32_t>(nonzero - ram.begin()), 8) + ")");
        }
    }
    const uint32_t sp = cpu_.reg(UC_ARM_REG_SP);
    if (sp < stack_bottom_ || sp > stack_top_) {
        problems.push_back("SP " + hex(sp, 8) + " is outside the stack " + hex(stack_bottom_, 8) + ".." + hex(stack_top_, 8));
    }
    if (problems.empty()) return;
    std::string message = "start-up check at main failed:";
    for (const std::string &p : problems) message += " " + p + ";";
    message.pop_back();
    stop_pc_ = main_address_;
    fault(message);
}

bool Board::on_invalid_memory(uc_mem_type type, uint64_t address64, int size, int64_t value)
{
    const uint32_t address = static_cast<uint32_t>(address64);
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    stop_pc_ = pc;
    const std::string where = " (in the block at " + describe_code(block_ ? block_->address : pc) + ")";
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    if (!stopping_) fault_kind_ = FaultKind::bad_access;
    if (write && address < stack_bottom_ && stack_bottom_ - address <= 4096) {
        fault("stack overflow: write at " + hex(address, 8) + ", below the " + std::to_string(stack_size()) +
              "-byte stack at " + hex(stack_bottom_, 8) + where);
        return false;
    }
    switch (type) {
    case UC_MEM_WRITE_PROT:
        fault("write of " + hex(static_cast<uint32_t>(value), 8) + " to flash at " + hex(address, 8) +
              ": flash is read-only to the program" + where);
        break;
    case UC_MEM_FETCH_PROT:
    case UC_MEM_FETCH_UNMAPPED:
        fault("instruction fetch from " + hex(address, 8) + ", outside flash and SRAM" + where);
        break;
    default: {
        const char *block = unmodelled_block(address);
        std::string what = std::string(write ? "write" : "read") + " of " + std::to_string(size) +
                           (size == 1 ? " byte at " : " bytes at ") + hex(address, 8);
        fault(what + (block ? std::string(": the ") + block + " is not modelled" : std::string(": nothing is there")) +
              where);
    }
    }
    return false;
}

void Board::on_interrupt(uint32_t number)
{
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    stop_pc_ = pc;
    if (!stopping_) {
        fault_kind_ = number == 7                 ? FaultKind::breakpoint_instruction
                      : number == 3 || number == 4 ? FaultKind::bad_access
                      : number == 22               ? FaultKind::unaligned_access
                                                   : FaultKind::undefined_instruction;
    }
    fault(std::string("core exception: ") + exception_name(number) + " (" + std::to_string(number) + ") at " +
          describe_code(pc) + "; the simulator does not model exception entry, and this firmware takes none");
}

// ---------------------------------------------------------------- running

void Board::fault(const std::string &message)
{
    if (!stopping_ && fault_kind_ == FaultKind::none) fault_kind_ = FaultKind::other;
    stop(StopReason::fault, message);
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
        stop_pc_ = cpu_.reg(UC_ARM_REG_PC);
        if (err == UC_ERR_INSN_INVALID) {
            fault_kind_ = FaultKind::undefined_instruction;
            fault("undefined instruction (UsageFault) at " + describe_code(stop_pc_));
        } else {
            fault(std::string("the emulator stopped: ") + uc_strerror(err) + " at " + describe_code(stop_pc_));
        }
    }
    RunResult r;
    r.reason = stopping_ ? reason_ : StopReason::stop_condition;
    r.message = stopping_ ? message_ : "stopped at " + describe_code(cpu_.reg(UC_ARM_REG_PC));
    r.pc = stopping_ ? stop_pc_ : cpu_.reg(UC_ARM_REG_PC);
    r.where = describe_code(r.pc);
    r.cycles = clock_.now();
    r.seconds = clock_.seconds();
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    r.warnings = warnings_;
    return r;
}

RunResult Board::run(std::optional<uint32_t> stop_at)
{
    if (stopping_) {
        // A fault found before the start (a bad image) ends the run at once.
        wall_start_ = std::chrono::steady_clock::now();
        return finish(UC_ERR_OK);
    }
    stopping_ = false;
    wall_start_ = std::chrono::steady_clock::now();
    wall_offset_seconds_ = clock_.seconds();
    const uint32_t pc = cpu_.reg(UC_ARM_REG_PC);
    const uc_err err = stop_at ? cpu_.run_until(pc, *stop_at) : cpu_.run(pc);
    RunResult r = finish(err);
    try {
        sync_world(clock_.now());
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
    if (args.core.size() > 4 || args.fp.size() > 8) {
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
    last_access_ = {};
    wall_start_ = std::chrono::steady_clock::now();
    const uc_err err = cpu_.run_until(address, kReturnSentinel);
    CallResult result;
    result.run = finish(err);
    result.r0 = cpu_.reg(UC_ARM_REG_R0);
    result.d0 = cpu_.reg_double(0);
    if (!stopping_) cpu_.set_reg(UC_ARM_REG_PC, resume_pc);
    return result;
}

void Board::drain()
{
    // The firmware does nothing more; the world runs on until the last frame
    // has reached the host and nothing else is scheduled soon.
    const Cycle limit = limit_cycle();
    while (world_ < limit && !(uart0_->transmitter_idle() && !host_port_.sending())) {
        const Cycle next = next_world_event(limit);
        if (next == kNever) break;
        sync_world(std::min(next, limit));
    }
    // The host's receiver completes the last frame half a bit after its
    // stop bit starts; give it one more frame time.
    sync_world(clock_.cycle_at_seconds(clock_.seconds_at(world_) + 11.0 / options_.host_baud));
    if (world_ > clock_.now()) clock_.advance(world_ - clock_.now());
}

void Board::read_memory(uint32_t address, void *out, size_t n) const
{
    if (sram_.contains(address, n)) {
        sram_.read(address, out, n);
    } else {
        cpu_.read_memory(address, out, n);
    }
}

void Board::write_memory(uint32_t address, const void *in, size_t n)
{
    // Code placed from outside is timed as the image's is (its divides
    // looked at as they run); copied by the program itself it is not.
    if (n >= 4 && n % 2 == 0 && address % 2 == 0) hook_divides_in(address, in, n);
    if (sram_.contains(address, n)) {
        sram_.write(address, in, n);
        forget_sram_code();
    } else {
        cpu_.write_memory(address, in, n);
    }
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

void Board::idle_for(double seconds)
{
    const Cycle target = clock_.cycle_at_seconds(clock_.seconds() + seconds);
    sync_world(target);
    clock_.advance(target - clock_.now());
}

uint32_t Board::stack_high_water() const
{
    std::vector<uint8_t> stack(stack_top_ - stack_bottom_);
    read_memory(stack_bottom_, stack.data(), stack.size());
    const auto used = std::find_if(stack.begin(), stack.end(), [](uint8_t v) { return v != kSramPattern; });
    return static_cast<uint32_t>(stack.end() - used);
}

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
void Board::fault_from_exception(const std::exception &e)
{
    stop_pc_ = block_ ? block_->address : 0;
    // A bench that cannot go on is the run's fault, not the simulator's.
    const bool bench = dynamic_cast<const plant::RunawayError *>(&e) != nullptr;
    fault(bench ? std::string(e.what()) : std::string("simulator error: ") + e.what());
}

bool Board::sram_store_hook(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->store_to_sram(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                             static_cast<uint64_t>(value));
    } catch (const std::exception &e) {
        board->fault_from_exception(e);
    }
    return true;
}

uint64_t Board::mmio_read(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    auto *slot = static_cast<MmioSlot *>(user);
    try {
        slot->board->charge_bus(*slot);
        return slot->board->on_read(*slot->peripheral, static_cast<uint32_t>(offset), size);
    } catch (const std::exception &e) {
        slot->board->fault_from_exception(e);
        return 0;
    }
}

void Board::mmio_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    auto *slot = static_cast<MmioSlot *>(user);
    try {
        slot->board->charge_bus(*slot);
        slot->board->on_write(*slot->peripheral, static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
    } catch (const std::exception &e) {
        slot->board->fault_from_exception(e);
    }
}

void Board::block_hook(uc_engine *, uint64_t address, uint32_t size, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->on_block(static_cast<uint32_t>(address), size);
    } catch (const std::exception &e) {
        board->fault_from_exception(e);
    }
}

void Board::divide_hook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->on_divide(static_cast<uint32_t>(address));
    } catch (const std::exception &e) {
        board->fault_from_exception(e);
    }
}

bool Board::invalid_memory_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        return board->on_invalid_memory(type, address, size, value);
    } catch (const std::exception &e) {
        board->fault_from_exception(e);
        return false;
    }
}

void Board::interrupt_hook(uc_engine *, uint32_t number, void *user)
{
    auto *board = static_cast<Board *>(user);
    try {
        board->on_interrupt(number);
    } catch (const std::exception &e) {
        board->fault_from_exception(e);
    }
}

}  // namespace speedlab

#include "scheduler.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace speedlab {

namespace {

// Outside input (a pseudo-terminal) is looked at this often in virtual time.
constexpr double kHostPollSeconds = 1e-3;
// A poll that is fast-forwarded over a long wait asks for Ctrl-C after this
// many steps of the world (a call through a std::function each).
constexpr unsigned kInterruptCheckSteps = 256;
// After the firmware idled the world runs on for the 10 bit times of one
// more 8N1 frame and a bit: the host's receiver completes the last frame
// half a bit after its stop bit starts.
constexpr double kDrainBitTimes = 11.0;
// Pacing sleeps in slices, so that Ctrl-C cuts a long wait short; ahead of
// the wall clock by less than the slack it does not sleep at all.
constexpr double kPaceSliceSeconds = 0.05;
constexpr double kPaceSlackSeconds = 1e-3;

}  // namespace

Scheduler::Scheduler(World world, const BoardOptions &options, MmioTrace &trace, BlockCostCache &block_costs,
                     SchedulerClient &client)
    : clock_(world.clock), syscon_(world.syscon), timer0_(world.timer0), pwm1_(world.pwm1), qei_(world.qei),
      uart0_(world.uart0), peripherals_(world.peripherals), bench_(world.bench), host_port_(world.host_port),
      board_tx_(world.board_tx), board_rx_(world.board_rx), pins_(world.iocon), options_(options), trace_(trace),
      block_costs_(block_costs), client_(client)
{
}

void Scheduler::route_pins()
{
    uart0_.set_pins(pins_.routed(PinSignal::uart0_txd), pins_.routed(PinSignal::uart0_rxd));
    const bool a = pins_.routed(PinSignal::qei_pha) && bench_.phase_a();
    const bool b = pins_.routed(PinSignal::qei_phb) && bench_.phase_b();
    if (a != qei_a_ || b != qei_b_) {
        qei_a_ = a;
        qei_b_ = b;
        qei_.set_inputs(clock_.pclk_at(encoder_at_), a, b);
    }
}

plant::HeldInputs Scheduler::sample_bridge(double t) const
{
    BridgeSample &cached = bridge_sample_;
    if (cached.writes == register_writes_ && t >= cached.from && t <= cached.until) {
        return {cached.inputs, cached.until};
    }

    const Cycle at = clock_.cycle_at_seconds(t);
    const PclkTick tick = clock_.pclk_at(at);
    const Pwm1::Outputs outputs = pwm1_.outputs_at(tick);
    plant::BridgeInputs in;
    in.in1 = pins_.routed(PinSignal::pwm1_1) && (outputs.high >> 1 & 1u) != 0;
    in.in2 = pins_.routed(PinSignal::pwm1_2) && (outputs.high >> 2 & 1u) != 0;

    // Until the cycle before the one that first sees the next change; one
    // cycle short of it, so that rounding in the conversion to seconds can
    // never stretch the interval over the change.
    const PclkTick change = outputs.next_change;
    const Cycle first = change == kNever ? kNever : clock_.cycle_at_pclk(change);
    cached.writes = register_writes_;
    cached.from = t;
    cached.until = first == kNever   ? std::numeric_limits<double>::infinity()
                   : first >= at + 2 ? clock_.seconds_at(first - 2)
                                     : -1.0;
    cached.inputs = in;
    return {in, std::max(t, cached.until)};
}

void Scheduler::sync_world(Cycle target)
{
    sync_encoder(target);
    catch_up();
}

void Scheduler::sync_before(const Peripheral &p, Cycle now, bool blind)
{
    // An access never goes back on the time the world stands at.
    const Cycle at = std::max(now, world_);
    if (blind && encoder_can_lag()) {
        // The encoder side stays behind until something can observe it.
        world_ = at;
    } else {
        sync_encoder(at);
    }
    // The bench is all the QEI depends on. Any other block but TIMER0, PWM1
    // and UART0 (the system control, the pins) may change how every model
    // runs.
    if (&p == &timer0_) {
        timer0_.advance_to(world_);
        timer_at_ = world_;
    } else if (&p == &uart0_) {
        catch_up_serial(world_);
    } else if (&p == &pwm1_) {
        catch_up_pwm(world_);
    } else if (&p != &qei_) {
        catch_up();
    }
}

void Scheduler::catch_up()
{
    sync_encoder(world_);
    catch_up_pwm(world_);
    if (timer_at_ < world_) {
        timer0_.advance_to(world_);
        timer_at_ = world_;
    }
    syscon_.advance_to(world_);
    catch_up_serial(world_);
}

void Scheduler::catch_up_pwm(Cycle target)
{
    if (pwm_at_ >= target) return;
    pwm1_.advance_to(target);
    pwm_at_ = target;
}

void Scheduler::catch_up_serial(Cycle target)
{
    if (serial_at_ >= target) return;
    sync_serial(target);
    serial_at_ = target;
}

void Scheduler::sync_encoder(Cycle target)
{
    // The window trace takes the shaft's true speed when a window ends: the
    // bench must then stand at that moment, not wherever this step ends.
    for (Cycle w = qei_.next_window_cycle(); w > encoder_at_ && w < target; w = qei_.next_window_cycle()) {
        sync_encoder_once(w);
    }
    sync_encoder_once(target);
}

void Scheduler::sync_encoder_once(Cycle target)
{
    if (target <= encoder_at_) return;
    // The bench first: it samples the PWM outputs, which the PWM model
    // answers for any time ahead of its own, and its encoder edges must reach
    // the QEI before the QEI counts up to `target`.
    phase_changes_.clear();
    // Within the step the bench computed last and before its next change a
    // call would do nothing: the bench runs the same however often it is
    // called.
    const double seconds = clock_.seconds_at(target);
    if (!(seconds < bench_.quiet_until())) {
        bench_.advance_to(
            seconds, [this](double t) { return sample_bridge(t); }, phase_changes_);
    }
    input_changes_.clear();
    if (!phase_changes_.empty()) queue_input_changes();
    // PWM1's state is seen only by its own registers and by a window's row:
    // the bridge inputs are the outputs it will give, ahead of its time.
    if (qei_.next_window_cycle() <= target) catch_up_pwm(target);
    qei_.advance_with_inputs(input_changes_, target);
    encoder_at_ = target;
    world_ = std::max(world_, target);
    poll_host();
}

void Scheduler::queue_input_changes()
{
    const bool routed_a = pins_.routed(PinSignal::qei_pha);
    const bool routed_b = pins_.routed(PinSignal::qei_phb);
    // The levels in locals over the loop: members would be stored back at
    // every change, as the vector's stores might overwrite them.
    bool qei_a = qei_a_, qei_b = qei_b_;
    const Clock::PclkOfSeconds pclk_of_seconds(clock_);
    for (const plant::PhaseChange &c : phase_changes_) {
        const bool a = routed_a && c.a;
        const bool b = routed_b && c.b;
        if (a == qei_a && b == qei_b) continue;
        qei_a = a;
        qei_b = b;
        // Field by field: a whole struct built on the stack and copied
        // would be stored in pieces and loaded at once, which stalls.
        QeiInput &in = input_changes_.emplace_back();
        in.tick = pclk_of_seconds(c.t);
        in.a = a;
        in.b = b;
    }
    qei_a_ = qei_a;
    qei_b_ = qei_b;
}

void Scheduler::poll_host()
{
    // Outside input is taken once the UART can receive it: a person typing
    // during the first millisecond after reset is not worth losing bytes.
    if (host_ && uart0_.ready_to_receive() && host_->needs_polling() &&
        clock_.seconds_at(world_) - last_poll_seconds_ >= kHostPollSeconds) {
        last_poll_seconds_ = clock_.seconds_at(world_);
        // What the host sends or changes on its side comes after what the
        // line carried up to now.
        catch_up_serial(world_);
        host_->poll(world_);
    }
    if (options_.realtime) pace_to_wall_clock(world_);
}

bool Scheduler::events_alone_matter() const
{
    return !options_.realtime && !(host_ && uart0_.ready_to_receive() && host_->needs_polling());
}

bool Scheduler::encoder_can_lag() const { return !options_.realtime && !(host_ && host_->needs_polling()); }

void Scheduler::sync_serial(Cycle target)
{
    // Each transmitter before the receiver that listens to it; a host that
    // answers what it received may put a new frame on the line.
    do {
        host_port_.transmit_until(target);
        uart0_.advance_to(target);
        host_port_.receive_until(target);
    } while (host_port_.next_transmit_start() <= target);
    board_tx_.forget_before(host_port_.receive_horizon());
    board_rx_.forget_before(uart0_.receive_horizon());
}

Cycle Scheduler::next_world_event(Cycle limit, bool with_bench_edges)
{
    Cycle next = host_port_.next_event();
    for (Peripheral *p : peripherals_) next = std::min(next, p->next_event());
    if (with_bench_edges) {
        const Cycle horizon = std::min(next, limit);
        const double t =
            bench_.next_phase_change(clock_.seconds_at(horizon), [this](double s) { return sample_bridge(s); });
        if (t < std::numeric_limits<double>::infinity()) next = std::min(next, clock_.cycle_at_seconds(t));
    }
    if (next <= world_) next = world_ + 1;
    return next;
}

// ---------------------------------------------------------------- polling loops

void Scheduler::after_read(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now,
                           const BlockInfo *block)
{
    const uint32_t block_address = block ? block->address : 0;
    fast_forward_poll(p, offset, width, value, now, block);
    const Cycle cycle = last_access_.cycle > now ? last_access_.cycle : now;
    last_access_ = {true, false, block_address, p.base() + offset, width, value, cycle};
}

void Scheduler::after_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now,
                            const BlockInfo *block)
{
    last_access_ = {true, true, block ? block->address : 0, p.base() + offset, width, value, now};
}

bool Scheduler::wait_interrupted(unsigned steps, bool &halt)
{
    // A long wait (a realtime run waiting for its S) hears Ctrl-C and a
    // debugger's interrupt too.
    if (options_.realtime || steps % kInterruptCheckSteps == 0) {
        if (options_.interrupted && client_.stop_if_interrupted()) return true;
        if (client_.debugger_halts()) {
            halt = true;
            return true;
        }
    }
    return false;
}

bool Scheduler::advance_alone_until_change(const Peripheral &p, uint32_t offset, unsigned width, uint32_t value,
                                           Cycle limit, bool &halt, Cycle &change)
{
    const bool qei = &p == &qei_ && p.powered() && !p.inputs_can_change(offset);
    const bool uart = &p == &uart0_ && p.powered();
    if (!(qei || uart) || !events_alone_matter()) return false;
    // Nothing else changes the register: the other models catch up when
    // they are next accessed.
    unsigned steps = 0;
    while (world_ < limit) {
        // Each window's end is a step, in which a long wait hears Ctrl-C and
        // a debugger; only the events of the polled block can change it.
        const Cycle window = qei_.next_window_cycle();
        Cycle next = window, serial = kNever;
        if (uart) {
            // A UART with nothing in flight reports something new only when
            // the far end sends: that wait is the whole world's.
            if (uart0_.next_event() == kNever && host_port_.next_event() == kNever) return false;
            // The host's receiver matters only to a host that answers what
            // it receives.
            const bool answers = host_ && host_->answers_what_it_receives();
            serial =
                std::min(uart0_.next_event(), answers ? host_port_.next_event() : host_port_.next_transmit_start());
            if (serial == kNever) return false;
            if (encoder_can_lag() && uart0_.next_event() != kNever) {
                // The windows' ends change nothing the UART shows: while it
                // has a frame in flight, the line's events alone are the
                // steps, and the encoder side stays behind. A wait for the
                // far end to send goes on in windows, so that a long one
                // hears Ctrl-C and a debugger.
                const Cycle target = std::min(std::max(serial, world_ + 1), limit);
                world_ = target;
                catch_up_serial(target);
                change = world_;
                if (visible_value(p, offset, width) != value || client_.stopping()) return true;
                if (wait_interrupted(++steps, halt)) return true;
                continue;
            }
            next = std::min(serial, window);
        } else if (next == kNever) {
            return false;
        }
        if (next <= world_) next = world_ + 1;
        const Cycle target = std::min(next, limit);
        sync_encoder(target);
        // Short of the line's next event the UART reads as it did.
        if (uart && target >= std::min(serial, limit)) catch_up_serial(target);
        change = world_;
        if (visible_value(p, offset, width) != value || client_.stopping()) return true;
        if (wait_interrupted(++steps, halt)) return true;
    }
    change = limit;
    return true;
}

Cycle Scheduler::advance_until_change(const Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle limit,
                                      bool &halt)
{
    halt = false;
    Cycle change = kNever;
    if (advance_alone_until_change(p, offset, width, value, limit, halt, change)) return change;
    catch_up();
    unsigned steps = 0;
    while (world_ < limit) {
        // A UART with nothing in flight reports something new only when the
        // far end sends; an interactive host is waited for rather than
        // letting the rest of the board race virtual time ahead.
        if (&p == &uart0_ && !options_.realtime && uart0_.next_event() == kNever && host_port_.next_event() == kNever) {
            if (host_ && wait_for_host()) continue;
            return client_.stop_if_interrupted() ? world_ : kNever;
        }
        // Edges still reach the QEI at their own times when the world is
        // brought up to date; they only need to be stopped at when they
        // could change what the loop reads.
        Cycle next = next_world_event(limit, p.powered() && p.inputs_can_change(offset));
        if (next == kNever) {
            if (host_ && wait_for_host()) continue;
            return client_.stop_if_interrupted() ? world_ : kNever;
        }
        sync_world(std::min(next, limit));
        if (visible_value(p, offset, width) != value) return world_;
        if (client_.stopping()) return world_;
        if (wait_interrupted(++steps, halt)) return world_;
    }
    return limit;
}

void Scheduler::fast_forward_poll(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now,
                                  const BlockInfo *block)
{
    // Only a loop that is one block branching to itself, stores nothing and
    // keeps nothing in registers from one iteration to the next, re-reading a
    // register that changes only at events.
    if (!options_.fast_forward || block == nullptr || !block->self_loop || block->has_store ||
        block->carries_registers) {
        return;
    }
    // An unpowered block reads 0 and changes only when PCONP does.
    if (p.powered() && !p.changes_only_at_events(offset)) return;
    const LastAccess &l = last_access_;
    if (!l.valid || l.write || l.block != block->address || l.address != p.base() + offset || l.width != width ||
        l.value != value || l.cycle >= now) {
        return;
    }
    const Wait wait{&p, offset, width, value, block->address, now, now - l.cycle, 0};
    go_on_waiting(wait);
}

void Scheduler::go_on_waiting(const Wait &wait)
{
    bool halt = false;
    const Cycle change = advance_until_change(*wait.p, wait.offset, wait.width, wait.value, limit_cycle(), halt);
    if (client_.stopping()) return;
    if (halt || (change == kNever && client_.halt_requested())) {
        // A debugger's halt in the middle of the wait: the loop's iterations
        // that read before the world's time read the register as it was, and
        // the core halts before the next one. When it goes on, the wait goes
        // on first, from where it stopped (finish_halted_wait()).
        const uint64_t skipped = (world_ - wait.first_read) / wait.period;
        skip_iterations(skipped - wait.skipped, wait.period);
        last_access_.cycle = wait.first_read + skipped * wait.period;
        halted_wait_ = wait;
        halted_wait_.skipped = skipped;
        return;
    }
    if (change == kNever) {
        const std::string poll = "the firmware polls " + wait.p->name() + "." + wait.p->register_name(wait.offset) +
                                 " at " + client_.describe_code(wait.loop);
        const std::string garbled = wait.p == &uart0_ ? uart0_.framing_report(options_.host_baud) : "";
        client_.stop(StopReason::waiting_forever, garbled.empty()
                                                      ? poll + " and nothing will change it"
                                                      : garbled + "; " + poll + " for a byte that will not come");
        return;
    }
    // The first iteration at or after the change reads the new value.
    const uint64_t iterations = (change - wait.first_read + wait.period - 1) / wait.period;
    if (iterations > 1) skip_iterations(iterations - 1 - wait.skipped, wait.period);
    last_access_.cycle = wait.first_read + (iterations - 1) * wait.period;
}

void Scheduler::skip_iterations(uint64_t n, Cycle period)
{
    if (n == 0) return;
    clock_.advance(n * period);
    trace_.add_repeats(n);
    // The iterations left out fetched only lines the first ones left held; a
    // prefetch in flight went on meanwhile.
    block_costs_.pass(static_cast<uint32_t>(std::min<uint64_t>(n * period, 0xFFFFFFFFu)));
}

bool Scheduler::finish_halted_wait(uint32_t pc)
{
    if (halted_wait_.p == nullptr) return true;
    const Wait wait = halted_wait_;
    halted_wait_ = {};
    // A core sent elsewhere leaves the wait where it was.
    if (pc != wait.loop) return true;
    go_on_waiting(wait);
    return halted_wait_.p == nullptr;
}

// ---------------------------------------------------------------- idling

void Scheduler::drain()
{
    // The firmware does nothing more; the world runs on until the last frame
    // has reached the host and nothing else is scheduled soon.
    catch_up();
    const Cycle limit = limit_cycle();
    while (world_ < limit && !(uart0_.transmitter_idle() && !host_port_.sending())) {
        const Cycle next = next_world_event(limit);
        if (next == kNever) break;
        sync_world(std::min(next, limit));
    }
    sync_world(clock_.cycle_at_seconds(clock_.seconds_at(world_) + kDrainBitTimes / options_.host_baud));
    if (world_ > clock_.now()) clock_.advance(world_ - clock_.now());
}

void Scheduler::idle_for(double seconds)
{
    const Cycle target = clock_.cycle_at_seconds(clock_.seconds() + seconds);
    sync_world(target);
    clock_.advance(target - clock_.now());
}

// ---------------------------------------------------------------- the wall clock

bool Scheduler::wait_for_host()
{
    // The board does nothing while it waits: the time is the host's, not the run's.
    const auto start = std::chrono::steady_clock::now();
    const bool input = host_->wait_for_input(world_);
    waited_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return input;
}

void Scheduler::start_wall_clock()
{
    restart_wall_time();
    wall_offset_seconds_ = clock_.seconds();
}

void Scheduler::restart_wall_time()
{
    wall_start_ = std::chrono::steady_clock::now();
    waited_seconds_ = 0.0;
}

double Scheduler::elapsed_wall_seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
}

double Scheduler::wall_seconds() const { return elapsed_wall_seconds() - waited_seconds_; }

void Scheduler::pace_to_wall_clock(Cycle now)
{
    const double ahead = clock_.seconds_at(now) - wall_offset_seconds_ - elapsed_wall_seconds();
    for (double left = ahead; left > kPaceSlackSeconds; left -= kPaceSliceSeconds) {
        if (options_.interrupted && options_.interrupted()) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kPaceSliceSeconds)));
    }
}

}  // namespace speedlab

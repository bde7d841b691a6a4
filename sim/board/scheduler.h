// The board's timeline: brings the peripherals, the bench and the serial
// line up to the core's time, finds the next event of any of them, and
// fast-forwards the loops that poll a register.
//
// The bench and the QEI (the encoder side) are brought up to date at each
// register access that can observe them or change how they run, in causal
// order (the motor before the QEI that counts its edges): a velocity
// window's row is taken when the window is passed, and the bench's own
// bounds are checked as it goes. Accesses to TIMER0 and UART0, and waits on
// UART0 while it has a frame in flight, leave them behind unless a host is
// polled or the run is paced. PWM1, TIMER0 and the serial
// line (each transmitter before the receiver that listens to it) are
// brought up to date only when something can see them: an access to them or
// to anything that could change how they run, and for PWM1 a window's row;
// the models run the same however long their steps are.
//
// A loop that polls a status register and does nothing else is
// fast-forwarded: the models are stepped from one event that could change
// the register to the next until it would read differently, and the loop's
// time jumps to the first iteration that sees the change, so the firmware
// observes exactly what it would have seen iteration by iteration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board_options.h"
#include "board/pin_wiring.h"
#include "core/block_cost_cache.h"
#include "core/clock.h"
#include "core/mmio_trace.h"
#include "core/peripheral.h"
#include "link/host_port.h"
#include "lpc4078/iocon.h"
#include "lpc4078/pwm1.h"
#include "lpc4078/qei.h"
#include "lpc4078/syscon.h"
#include "lpc4078/timer0.h"
#include "lpc4078/uart0.h"
#include "plant/bench.h"
#include "plant/plant.h"
#include "wire/serial_line.h"

namespace speedlab {

// What the scheduler asks of the board it is part of.
class SchedulerClient {
public:
    virtual bool stopping() const = 0;
    virtual void stop(StopReason reason, const std::string &message) = 0;
    // Ends the run if the caller's interrupt (Ctrl-C) says so.
    virtual bool stop_if_interrupted() = 0;
    // A debugger has asked the core to halt.
    virtual bool halt_requested() const = 0;
    // Looks for a debugger's interrupt; true if the core is to halt.
    virtual bool debugger_halts() = 0;
    // "function+0x12", or the bare address.
    virtual std::string describe_code(uint32_t address) const = 0;

protected:
    ~SchedulerClient() = default;
};

// The models the scheduler keeps on one timeline.
struct World {
    Clock &clock;
    Syscon &syscon;
    const Iocon &iocon;  // for the pins' wiring
    Timer0 &timer0;
    Pwm1 &pwm1;
    Qei &qei;
    Uart0 &uart0;
    const std::vector<Peripheral *> &peripherals;  // all of the above and the rest
    plant::Bench &bench;
    HostPort &host_port;
    SerialLine &board_tx, &board_rx;
};

class Scheduler final {
public:
    // `trace` and `block_costs` learn of the polls that are fast-forwarded.
    Scheduler(World world, const BoardOptions &options, MmioTrace &trace, BlockCostCache &block_costs,
              SchedulerClient &client);
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // The far end of the serial line that takes outside input; null for none.
    void set_host(HostBehaviour *host) { host_ = host; }

    // Brings every model up to `target`.
    void sync_world(Cycle target);
    // Before the firmware accesses `p` at `now`: brings up to date what the
    // access can observe or change.
    void sync_for_access(const Peripheral &p, Cycle now) { sync_before(p, now, blind_to_encoder(p)); }
    // The same before a read at `offset` of `p`: a read of a QEI register
    // that reads back what was written to it sees nothing of the encoder
    // side either, and changes nothing it does.
    void sync_for_read(const Peripheral &p, uint32_t offset, Cycle now)
    {
        sync_before(p, now, blind_to_encoder(p) || (&p == &qei_ && Qei::reads_as_written(offset)));
    }
    // Brings the models kept behind up to the time the last access left the
    // world at, the encoder side included.
    void catch_up();
    // The time bound (BoardOptions::max_seconds) in cycles at the clock's
    // rates. Asked on every block the board checks: recomputed only when the
    // rates change.
    Cycle limit_cycle()
    {
        if (!(limit_rates_ == clock_.rates())) {
            limit_rates_ = clock_.rates();
            limit_cycle_ = clock_.cycle_at_seconds(options_.max_seconds);
        }
        return limit_cycle_;
    }
    // After IOCON changed: the UART's pins and the QEI's inputs as the pins
    // now route them.
    void route_pins();
    // A register was written: the bridge inputs are sampled afresh.
    void note_register_write() { ++register_writes_; }

    // After the firmware read `value` at `now` from the block `block`: a
    // loop that polls it is fast-forwarded to the first iteration that reads
    // something else, or the run stops if nothing will change it.
    void after_read(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now, const BlockInfo *block);
    void after_write(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now, const BlockInfo *block);
    // The next access starts no polling loop with the last one.
    void forget_last_access() { last_access_ = {}; }
    // A debugger halted the core in the middle of a wait that is
    // fast-forwarded, before an iteration of the polling loop: when the core
    // goes on from `pc`, the wait goes on first, to the iteration that reads
    // the change, as if it had never stopped. False if the core is to halt
    // again before it gets there.
    bool finish_halted_wait(uint32_t pc);

    // What a read would return now, without side effects.
    static uint32_t visible_value(const Peripheral &p, uint32_t offset, unsigned width)
    {
        return p.powered() ? p.peek(offset, width) : 0u;
    }

    // After the firmware idled: lets the serial line and the motor run until
    // nothing is in flight (the last byte has reached the host).
    void drain();
    // Lets virtual time pass with the core doing nothing.
    void idle_for(double seconds);

    // Wall time from here on is the run's, and virtual time is paced to it
    // from the clock's time on (BoardOptions::realtime).
    void start_wall_clock();
    // Wall time from here on is the run's; the pacing goes on as it was.
    void restart_wall_time();
    // The wall time the board ran since then: the time it waited for an
    // interactive host's input (a pseudo-terminal's client) left out.
    double wall_seconds() const;

private:
    struct LastAccess {
        bool valid = false;
        bool write = false;
        uint32_t block = 0;
        uint32_t address = 0;
        unsigned width = 0;
        uint32_t value = 0;
        Cycle cycle = 0;
    };
    // The bench samples the bridge inputs every microsecond; they hold
    // between PWM edges unless a register is written (clock rates, routing
    // and power change only by writes too).
    struct BridgeSample {
        uint64_t writes = ~uint64_t(0);
        double from = 0.0, until = -1.0;  // the inputs hold over [from, until]
        plant::BridgeInputs inputs;
    };

    // A polling loop's wait: the register it reads, the loop, the cycle of
    // the read that began it, the iterations' period, and how many of them
    // have been left out so far.
    struct Wait {
        Peripheral *p = nullptr;
        uint32_t offset = 0;
        unsigned width = 0;
        uint32_t value = 0;
        uint32_t loop = 0;
        Cycle first_read = 0, period = 0;
        uint64_t skipped = 0;
    };

    // The encoder side to `target`, stopping at each velocity window's end
    // on the way.
    void sync_encoder(Cycle target);
    void sync_encoder_once(Cycle target);
    // TIMER0 and UART0 neither see the bench or the QEI nor change what
    // they do.
    bool blind_to_encoder(const Peripheral &p) const { return &p == &timer0_ || &p == &uart0_; }
    // sync_for_access(), for an access that, if `blind`, can observe
    // nothing of the encoder side: that stays behind when it may.
    void sync_before(const Peripheral &p, Cycle now, bool blind);
    // phase_changes_ as the QEI's pins see them, in input_changes_: the
    // changes of level that reach them, at their PCLK ticks.
    void queue_input_changes();
    // Outside input and pacing at a time the world stands at.
    void poll_host();
    void sync_serial(Cycle target);
    void catch_up_pwm(Cycle target);
    void catch_up_serial(Cycle target);
    // True if nothing but the models' events matters to a wait: no host
    // that needs to be polled as time passes, no pacing.
    bool events_alone_matter() const;
    // True if the bench and the QEI may stay behind the rest of the world
    // until something observes them: nothing polls the host or paces the run
    // at each of their steps.
    bool encoder_can_lag() const;
    // The next event of any model; the bench's next encoder edge counts only
    // if `with_bench_edges`.
    Cycle next_world_event(Cycle limit, bool with_bench_edges = true);
    // The bridge inputs at t, and until when they hold as the registers
    // stand.
    plant::HeldInputs sample_bridge(double t) const;
    // Until the register reads otherwise, `limit`, kNever if nothing will
    // change it, or where the world stands when `halt` (a debugger's) is set.
    Cycle advance_until_change(const Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle limit,
                               bool &halt);
    // The same for a register of the QEI that only its velocity windows
    // change, or of UART0, stepping only the models that can change it; false
    // if the wait is to go on stepping every model (`change` is then unset).
    bool advance_alone_until_change(const Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle limit,
                                    bool &halt, Cycle &change);
    // Ctrl-C or a debugger's interrupt during a long wait: true to end it.
    bool wait_interrupted(unsigned steps, bool &halt);
    void fast_forward_poll(Peripheral &p, uint32_t offset, unsigned width, uint32_t value, Cycle now,
                           const BlockInfo *block);
    void go_on_waiting(const Wait &wait);
    // Leaves out `n` iterations of `period` cycles of a polling loop.
    void skip_iterations(uint64_t n, Cycle period);
    void pace_to_wall_clock(Cycle now);
    // The host's wait_for_input, its time kept apart from the run's.
    bool wait_for_host();
    double elapsed_wall_seconds() const;

    Clock &clock_;
    Syscon &syscon_;
    Timer0 &timer0_;
    Pwm1 &pwm1_;
    Qei &qei_;
    Uart0 &uart0_;
    const std::vector<Peripheral *> &peripherals_;
    plant::Bench &bench_;
    HostPort &host_port_;
    SerialLine &board_tx_, &board_rx_;
    const PinWiring pins_;
    const BoardOptions &options_;
    MmioTrace &trace_;
    BlockCostCache &block_costs_;
    SchedulerClient &client_;
    HostBehaviour *host_ = nullptr;

    Cycle world_ = 0;                                  // where the last access left the world
    Cycle encoder_at_ = 0;                             // where the bench and the QEI stand, at most world_
    Cycle pwm_at_ = 0, timer_at_ = 0, serial_at_ = 0;  // the models kept behind, at most world_
    std::vector<plant::PhaseChange> phase_changes_;
    std::vector<QeiInput> input_changes_;  // phase_changes_ as the QEI's pins see them
    bool qei_a_ = false, qei_b_ = false;   // levels at the QEI's inputs
    mutable BridgeSample bridge_sample_;
    uint64_t register_writes_ = 0;
    double last_poll_seconds_ = 0.0;
    LastAccess last_access_;
    Wait halted_wait_;  // p is null for none
    Cycle limit_cycle_ = kNever;
    ClockRates limit_rates_{0, 0, 0};
    std::chrono::steady_clock::time_point wall_start_;
    double waited_seconds_ = 0.0;  // since wall_start_, in wait_for_host
    double wall_offset_seconds_ = 0.0;
};

}  // namespace speedlab

// Quadrature encoder interface.
//
//  - Inputs: the levels of phases A and B as routed by IOCON (an unrouted
//    input reads 0). A digital filter accepts a change of a phase once it has
//    stayed for FILTERPHx PCLK cycles (0 accepts it at once).
//  - Decoding: (A,B) 00 -> 10 -> 11 -> 01 -> 00 is forward (A leads B) and
//    counts up; DIRINV complements the direction, and so the count. A step
//    in the direction opposite to STAT.DIR flips DIR and raises DIR_Int
//    (after reset DIR is 0, forward). A change of both phases at once raises
//    ERR_Int and counts nothing. CAPMODE 1 counts every accepted edge of both
//    phases, CAPMODE 0 only those of A. SIGMODE 1 (A = direction, B = clock)
//    counts B edges.
//  - Velocity: TIME counts PCLK down from LOAD to 0 and reloads on the cycle
//    after 0, so a window lasts LOAD + 1 cycles. At each reload VEL (edges
//    counted, whatever their direction) goes to CAP, VEL is cleared and
//    TIM_Int is set, with VELC_Int if CAP < VELCOMP. An edge accepted in the
//    cycle of a reload counts in the new window. CON.RESV clears VEL, sets
//    CAP to 0xFFFFFFFF and reloads TIME.
//  - Position: POS wraps from MAXPOS to 0 and from 0 to MAXPOS. No index
//    input is wired on this board.
//  - Unpowered (PCONP bit 18 clear) the block has no clock: the velocity
//    timer keeps the time it had left, input changes are neither filtered
//    nor counted, and the filter starts afresh from the levels at power-on.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/register_block.h"

namespace speedlab {

// The levels of the phase inputs from `tick` on.
struct QeiInput {
    PclkTick tick;
    bool a;
    bool b;
};

struct QeiWindow {
    PclkTick end_tick;
    uint32_t edges;  // CAP
    uint32_t dir;    // STAT
};

class Qei : public RegisterBlock {
public:
    static constexpr uint32_t kBase = 0x400BC000;
    // CON: commands, each acts once when written as 1.
    static constexpr uint32_t CON_RESP = 1u << 0, CON_RESPI = 1u << 1, CON_RESV = 1u << 2, CON_RESI = 1u << 3;
    // CONF; INXGATE (bits 19:16) is kept, no index input is wired.
    static constexpr uint32_t CONF_DIRINV = 1u << 0, CONF_SIGMODE = 1u << 1, CONF_CAPMODE = 1u << 2,
                              CONF_INVINX = 1u << 3, CONF_CRESPI = 1u << 4, CONF_INXGATE = 0xFu << 16;
    // The interrupt flags, at the same bits in INTSTAT, IE, IEC, IES, CLR and
    // SET; bits 15:0 are all there are.
    static constexpr uint32_t TIM_Int = 1u << 1;
    static constexpr uint32_t DIR_Int = 1u << 3;
    static constexpr uint32_t kAllInts = 0xFFFFu;

    enum Id : uint8_t {
        CON,
        STAT,
        CONF,
        POS,
        MAXPOS,
        CMPOS,
        INXCNT,
        INXCMP0,
        LOAD,
        TIME,
        VEL,
        CAP,
        VELCOMP,
        FILTERPHA,
        FILTERPHB,
        FILTERINX,
        WINDOW,
        INXCMP1,
        INXCMP2,
        IEC,
        IES,
        INTSTAT,
        IE,
        CLR,
        SET,
    };

    using WindowListener = std::function<void(const QeiWindow &)>;

    Qei(const Clock &clock, Diagnostics &diagnostics);

    bool changes_only_at_events(uint32_t offset) const override;
    bool inputs_can_change(uint32_t offset) const override;
    // True if a read at `offset` gives what the firmware's writes left there
    // (LOAD, MAXPOS, IE, ...; 0 for a write-only register or none),
    // whatever the inputs and the velocity timer have done since.
    // Inline, by offset: asked at every read of the block.
    static bool reads_as_written(uint32_t offset)
    {
        switch (offset) {
        case 0x004:  // STAT
        case 0x00C:  // POS
        case 0x020:  // INXCNT
        case 0x02C:  // TIME
        case 0x030:  // VEL
        case 0x034:  // CAP
        case 0xFE0:  // INTSTAT
            return false;
        default: return true;
        }
    }
    Cycle next_event() const override;
    // The cycle at which the current velocity window ends; kNever unpowered
    // or while LOAD is 0 (a window then ends every PCLK cycle, and those
    // windows are not reported).
    Cycle next_window_cycle() const;
    void advance_to(Cycle now) override;
    int power_bit() const override { return 18; }
    void set_powered(bool on) override;

    // Input levels from `tick` on (ticks in non-decreasing order, not before
    // the model's time). Inline: the encoder changes a level thousands of
    // times a second.
    void set_inputs(PclkTick tick, bool a, bool b)
    {
        if (a != raw_[0]) change_input(0, tick, a);
        if (b != raw_[1]) change_input(1, tick, b);
    }
    // set_inputs() for each change (in time order, none before the model's
    // time), then advance_to(now); an edge that nothing else is in the
    // filters with is counted without queueing it.
    void advance_with_inputs(const std::vector<QeiInput> &changes, Cycle now);
    void on_window(WindowListener listener) { on_window_ = std::move(listener); }

    uint32_t intstat() const { return intstat_; }

private:
    struct Change {
        PclkTick tick;
        bool level;
    };
    // The raw changes of one input still in its filter, oldest first: a ring
    // that grows when full, so that no change allocates once it has grown.
    class ChangeQueue {
    public:
        bool empty() const { return size_ == 0; }
        const Change &front() const { return ring_[head_]; }
        const Change &back() const { return ring_[(head_ + size_ - 1) & (ring_.size() - 1)]; }
        void push_back(const Change &c)
        {
            if (size_ == ring_.size()) grow();
            ring_[(head_ + size_) & (ring_.size() - 1)] = c;
            ++size_;
        }
        void pop_front()
        {
            head_ = (head_ + 1) & (ring_.size() - 1);
            --size_;
        }
        void pop_back() { --size_; }
        void clear() { size_ = 0; }

    private:
        void grow();

        std::vector<Change> ring_ = std::vector<Change>(4);  // a power of two long
        size_t head_ = 0, size_ = 0;
    };

    uint32_t value_of(const Slot &slot) const override;
    void on_write(const Slot &slot, uint32_t value, uint32_t previous) override;
    // FILTERPHA, FILTERPHB, FILTERINX: cycles a level must stay for.
    uint32_t filter(unsigned input) const { return stored(static_cast<uint8_t>(FILTERPHA + input)); }
    void change_input(unsigned p, PclkTick tick, bool level);
    // The tick at which the oldest change in a filter is accepted; kNever
    // for none.
    PclkTick next_acceptance() const { return next_acceptance_; }
    void find_next_acceptance();
    // The registers that decide how an edge counts, as the model keeps them
    // at hand.
    void note_settings();
    void accept(PclkTick tick);
    // Counts what the accepted levels' change from `before` means; `changed`
    // says which phases changed.
    // Inline: the counting of every edge.
    [[gnu::always_inline]] inline void count_accepted(const bool before[2], const bool changed[2]);
    // From changes[i] on, while each change is of one phase, nothing else
    // is in the filters, it is accepted by `target`, before the next change
    // comes and before the window ends: counts the run in one go, as
    // count_accepted() would count its changes one by one. Returns the
    // first change not counted (i if none was).
    size_t count_run(const QeiInput *changes, size_t i, size_t n, PclkTick target);
    void end_window(PclkTick tick);
    [[gnu::always_inline]] inline void count_step(int step);
    void run_to(PclkTick target);

    const Clock &clock_;
    WindowListener on_window_;
    PclkTick tick_ = 0;

    // Filter: raw input changes not yet accepted, per phase.
    bool raw_[2] = {false, false};
    bool accepted_[2] = {false, false};
    ChangeQueue pending_[2];
    PclkTick next_acceptance_ = kNever;

    // CONF, MAXPOS, CMPOS and FILTERPHx as last written.
    uint32_t conf_ = 0, maxpos_ = 0;
    uint32_t cmpos_[3] = {0, 0, 0};
    uint64_t filter_[2] = {0, 0};
    // The count of a step of one phase from the accepted levels (A in bit
    // 0, B in bit 1), by the phase that changes: +1, -1, or 0 for an edge
    // not counted; outside SIGMODE.
    int run_steps_[4][2] = {};

    // The read-only registers the decoder and the velocity timer change;
    // the others are the table's.
    uint32_t pos_ = 0, inxcnt_ = 0, vel_ = 0, cap_ = 0, dir_ = 0, intstat_ = 0;
    PclkTick next_window_end_ = 1;  // TIME = next_window_end_ - 1 - tick
    // next_window_end_ in cycles, at the clock's rates of `epoch`.
    struct WindowCycle {
        PclkTick tick = kNever;
        uint64_t epoch = 0;
        Cycle cycle = kNever;
    };
    mutable WindowCycle window_cycle_;
};

}  // namespace speedlab

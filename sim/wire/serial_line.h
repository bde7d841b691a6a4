// One direction of a serial line: the level a transmitter drives, as a list
// of transitions in CPU cycles, and a receiver that samples it with its own
// bit clock, as a UART does: a falling edge starts a frame, each bit is
// sampled in its middle, a low stop bit is a framing error.
//
// Transmitters put a whole frame on the line when they start it, so a
// receiver whose bit clock differs from the sender's samples what a real one
// would, garbage included.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/clock.h"

namespace speedlab {

struct FrameFormat {
    unsigned data_bits = 8;  // 5..8
    bool parity = false;
    bool even_parity = false;  // (forced parity is not modelled)
    unsigned stop_bits = 1;    // 1 or 2

    unsigned bits() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
    bool operator==(const FrameFormat &o) const
    {
        return data_bits == o.data_bits && parity == o.parity && even_parity == o.even_parity &&
               stop_bits == o.stop_bits;
    }
};

// The levels of a frame's bits, start bit first: at most 12 (start, 8 data
// bits, parity, 2 stop bits), made for every frame sent, so kept in a word.
class FrameLevels {
public:
    size_t size() const { return count_; }
    bool operator[](size_t i) const { return ((levels_ >> i) & 1u) != 0; }
    void push_back(bool level)
    {
        if (level) levels_ |= static_cast<uint16_t>(1u << count_);
        ++count_;
    }

private:
    uint16_t levels_ = 0;
    uint8_t count_ = 0;
};

FrameLevels frame_levels(uint8_t value, const FrameFormat &format);

class SerialLine {
public:
    // Appends transitions (in time order, not before the last one).
    void drive(Cycle at, bool level);
    // The level the last transition left: driving it again changes nothing.
    bool driven_level() const { return head_ == transitions_.size() ? initial_ : transitions_.back().level; }
    bool level_at(Cycle c) const;
    // First cycle >= c at which the line falls from high to low; kNever if
    // none is known.
    Cycle falling_edge_from(Cycle c) const;
    // The same for a rise from low to high.
    Cycle rising_edge_from(Cycle c) const;
    // Drops what nobody will look at again.
    void forget_before(Cycle c);
    // Counts the changes driven: what the line says from any cycle on stays
    // the same while the count does, apart from what was forgotten.
    uint64_t changes() const { return changes_; }

private:
    struct Transition {
        Cycle at;
        bool level;
    };
    // The transitions still looked at, [head_, end); the ones before head_
    // were forgotten and go when they are as many as those left.
    const Transition *first() const { return transitions_.data() + head_; }
    const Transition *last() const { return transitions_.data() + transitions_.size(); }
    template <bool Level>
    Cycle first_edge_to(Cycle c) const;

    bool initial_ = true;  // idle lines are high
    std::vector<Transition> transitions_;
    size_t head_ = 0;
    uint64_t changes_ = 0;
};

struct ReceivedByte {
    Cycle cycle;  // when the stop bit was sampled
    uint8_t value;
    bool framing_error;
    bool parity_error;
    bool break_condition;  // every bit low, stop bit included
};

// When, after a frame's start edge, a receiver samples bit position `bits`
// (0.5: middle of the start bit). A UART counts bit times in ticks of its
// peripheral clock (rounded up to whole ticks); the far end of the line in
// seconds. Asked at every step of the serial line: a direct call.
class BitClock {
public:
    static BitClock in_pclk_ticks(const Clock &clock, double ticks_per_bit) { return {clock, ticks_per_bit, true}; }
    static BitClock in_seconds(const Clock &clock, double seconds_per_bit) { return {clock, seconds_per_bit, false}; }

    // The bit positions of one frame, its start edge's time converted once.
    class Frame {
    public:
        Cycle operator()(double bits) const
        {
            if (clock_.in_ticks_) {
                return clock_.clock_->cycle_at_pclk(start_tick_ +
                                                    static_cast<PclkTick>(std::ceil(bits * clock_.per_bit_)));
            }
            return clock_.clock_->cycle_at_seconds(start_seconds_ + bits * clock_.per_bit_);
        }

    private:
        friend class BitClock;
        Frame(const BitClock &clock, Cycle start_edge) : clock_(clock)
        {
            if (clock.in_ticks_) {
                start_tick_ = clock.clock_->pclk_at(start_edge);
            } else {
                start_seconds_ = clock.clock_->seconds_at(start_edge);
            }
        }

        const BitClock &clock_;
        PclkTick start_tick_ = 0;
        double start_seconds_ = 0.0;
    };
    Frame from(Cycle start_edge) const { return {*this, start_edge}; }

    // What the conversions depend on: two bit clocks that give the same
    // key place every bit alike.
    struct Key {
        const Clock *clock = nullptr;
        double per_bit = 0.0;
        bool in_ticks = false;
        uint64_t rates_epoch = 0;
        bool operator==(const Key &o) const
        {
            return clock == o.clock && per_bit == o.per_bit && in_ticks == o.in_ticks && rates_epoch == o.rates_epoch;
        }
    };
    Key key() const { return {clock_, per_bit_, in_ticks_, clock_->rates_epoch()}; }

private:
    BitClock(const Clock &clock, double per_bit, bool in_ticks) : clock_(&clock), per_bit_(per_bit), in_ticks_(in_ticks)
    {
    }

    const Clock *clock_;
    double per_bit_;
    bool in_ticks_;
};

// Puts a frame on `line` from the start edge `frame` counts from: each
// bit at its level, then the line idle (high). Returns the cycle the frame
// ends at. A bit at the level the line already has drives nothing, and its
// time is not worked out.
Cycle drive_frame(SerialLine &line, const BitClock::Frame &frame, const FrameLevels &levels);

class SerialReceiver {
public:
    // Decodes every frame whose stop bit is sampled by `now`, handing each
    // byte to `sink` (called as sink(const ReceivedByte &)).
    template <class Sink>
    void advance_to(Cycle now, const SerialLine &line, const BitClock &clock, const FrameFormat &format, Sink &&sink)
    {
        ReceivedByte b{};
        while (next_byte(now, line, clock, format, b)) {
            sink(b);
            // After the sink: what it restarts the receiver at gives way to
            // the end of this frame.
            scan_from_ = b.cycle;
        }
    }
    // Decodes the next frame whose stop bit is sampled by `now` into `b`;
    // false if there is none. The receiver is idle from b.cycle on once the
    // byte is taken.
    bool next_byte(Cycle now, const SerialLine &line, const BitClock &clock, const FrameFormat &format,
                   ReceivedByte &b);
    // When the frame in progress (or one starting on a known edge) completes.
    Cycle next_completion(const SerialLine &line, const BitClock &clock, const FrameFormat &format) const;
    Cycle scan_from() const { return scan_from_; }
    // Ignores whatever was on the line before `c`.
    void restart_at(Cycle c) { scan_from_ = std::max(scan_from_, c); }

private:
    // What next_byte() found when it last decoded nothing: it finds nothing
    // before `until` again while the line, the bit clock, the format and
    // scan_from_ stay as they were. The receiver is polled far more often
    // than frames end.
    struct Nothing {
        Cycle scan_from = kNever;
        uint64_t line_changes = 0;
        const SerialLine *line = nullptr;
        BitClock::Key clock;
        FrameFormat format;
        Cycle until = 0;
    };
    bool nothing_before(Cycle now, const SerialLine &line, const BitClock &clock, const FrameFormat &format) const
    {
        return now < nothing_.until && scan_from_ == nothing_.scan_from && &line == nothing_.line &&
               line.changes() == nothing_.line_changes && format == nothing_.format && clock.key() == nothing_.clock;
    }
    bool nothing_until(Cycle until, const SerialLine &line, const BitClock &clock, const FrameFormat &format)
    {
        nothing_ = {scan_from_, line.changes(), &line, clock.key(), format, until};
        return false;
    }

    Cycle scan_from_ = 0;  // the receiver is idle from here on
    Nothing nothing_;
};

}  // namespace speedlab

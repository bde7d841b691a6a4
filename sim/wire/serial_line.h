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
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace speedlab {

struct FrameFormat {
    unsigned data_bits = 8;  // 5..8
    bool parity = false;
    bool even_parity = false;  // (forced parity is not modelled)
    unsigned stop_bits = 1;    // 1 or 2

    unsigned bits() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
};

// Levels of each bit of a frame, start bit first.
std::vector<bool> frame_levels(uint8_t value, const FrameFormat &format);

class SerialLine {
public:
    // Appends transitions (in time order, not before the last one).
    void drive(Cycle at, bool level);
    bool level_at(Cycle c) const;
    // First cycle >= c at which the line falls from high to low; kNever if
    // none is known.
    Cycle falling_edge_from(Cycle c) const;
    // The same for a rise from low to high.
    Cycle rising_edge_from(Cycle c) const;
    // Drops what nobody will look at again.
    void forget_before(Cycle c);

private:
    bool initial_ = true;  // idle lines are high
    std::deque<std::pair<Cycle, bool>> transitions_;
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

    Cycle operator()(Cycle start_edge, double bits) const
    {
        if (in_ticks_) {
            return clock_->cycle_at_pclk(clock_->pclk_at(start_edge) +
                                         static_cast<PclkTick>(std::ceil(bits * per_bit_)));
        }
        return clock_->cycle_at_seconds(clock_->seconds_at(start_edge) + bits * per_bit_);
    }

private:
    BitClock(const Clock &clock, double per_bit, bool in_ticks) : clock_(&clock), per_bit_(per_bit), in_ticks_(in_ticks)
    {
    }

    const Clock *clock_;
    double per_bit_;
    bool in_ticks_;
};

class SerialReceiver {
public:
    using Sink = std::function<void(const ReceivedByte &)>;

    // Decodes every frame whose stop bit is sampled by `now`.
    void advance_to(Cycle now, const SerialLine &line, const BitClock &clock, const FrameFormat &format,
                    const Sink &sink);
    // When the frame in progress (or one starting on a known edge) completes.
    Cycle next_completion(const SerialLine &line, const BitClock &clock, const FrameFormat &format) const;
    Cycle scan_from() const { return scan_from_; }
    // Ignores whatever was on the line before `c`.
    void restart_at(Cycle c) { scan_from_ = std::max(scan_from_, c); }

private:
    Cycle scan_from_ = 0;  // the receiver is idle from here on
};

}  // namespace speedlab

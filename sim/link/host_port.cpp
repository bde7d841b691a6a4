/*
 * Turns queued bytes into frames on one simulated line and decodes the other into a sink.
 * next_event() names the next cycle of interest; transmit_until() and receive_until() then do the
 * work up to a given cycle. The bit clock is rebuilt from baud_ at each call, which is how a new
 * rate takes effect.
 */
#include "host_port.h"

#include <algorithm>

namespace speedlab {

HostPort::HostPort(const Clock &clock, SerialLine &to_board, const SerialLine &from_board, double baud)
    : clock_(clock), to_board_(to_board), from_board_(from_board), baud_(baud)
{
}

BitClock HostPort::bit_clock() const { return BitClock::in_seconds(clock_, 1.0 / baud_); }

void HostPort::send(double at_seconds, uint8_t byte) { queue_.push_back({at_seconds, byte}); }

void HostPort::deliver(ReceivedByte b)
{
    // column_ counts from 0, so 1 is the second character; corrupt_line_ 0 disturbs nothing, as
    // line_ starts at 1.
    if (line_ == corrupt_line_ && column_ == 1) b.value ^= 0x40u;
    ++column_;
    if (b.value == '\n') {
        ++line_;
        column_ = 0;
    }
    if (sink_) sink_(b);
}

Cycle HostPort::next_transmit_start() const
{
    // A byte due at cycle 100 while a frame runs until 250 starts at 250.
    return queue_.empty() ? kNever : std::max(clock_.cycle_at_seconds(queue_.front().at_seconds), frame_end_);
}

Cycle HostPort::next_event() const
{
    Cycle next = next_transmit_start();
    const Cycle rx = receiver_.next_completion(from_board_, bit_clock(), FrameFormat{});
    if (rx > now_) next = std::min(next, rx);
    return next;
}

void HostPort::transmit_until(Cycle now)
{
    const BitClock clock = bit_clock();
    const FrameFormat format;
    while (!queue_.empty()) {
        const Cycle start = next_transmit_start();
        if (start > now) break;
        frame_end_ = drive_frame(to_board_, clock.from(start), frame_levels(queue_.front().byte, format));
        queue_.pop_front();
    }
}

void HostPort::receive_until(Cycle now)
{
    receiver_.advance_to(now, from_board_, bit_clock(), FrameFormat{}, [this](const ReceivedByte &b) { deliver(b); });
    now_ = std::max(now_, now);
}

}  // namespace speedlab

#include "serial_line.h"

#include <algorithm>

namespace speedlab {

FrameLevels frame_levels(uint8_t value, const FrameFormat &format)
{
    FrameLevels levels;
    levels.push_back(false);
    bool ones = false;
    for (unsigned i = 0; i < format.data_bits; ++i) {
        const bool bit = (value >> i) & 1u;
        ones ^= bit;
        levels.push_back(bit);
    }
    if (format.parity) levels.push_back(format.even_parity ? ones : !ones);
    for (unsigned i = 0; i < format.stop_bits; ++i) levels.push_back(true);
    return levels;
}

void SerialLine::drive(Cycle at, bool level)
{
    if (level == driven_level()) return;
    ++changes_;
    if (head_ != transitions_.size() && transitions_.back().at == at) {
        transitions_.pop_back();
        if (driven_level() != level) transitions_.push_back({at, level});
        return;
    }
    transitions_.push_back({at, level});
}

Cycle drive_frame(SerialLine &line, const BitClock::Frame &frame, const FrameLevels &levels)
{
    for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] != line.driven_level()) line.drive(frame(static_cast<double>(i)), levels[i]);
    }
    const Cycle end = frame(static_cast<double>(levels.size()));
    line.drive(end, true);
    return end;
}

bool SerialLine::level_at(Cycle c) const
{
    const Transition *it = std::upper_bound(first(), last(), c, [](Cycle v, const Transition &t) { return v < t.at; });
    if (it == first()) return initial_;
    return (it - 1)->level;
}

// Each receiver asks for falling edges often, so each direction is compiled
// on its own.
template <bool Level>
Cycle SerialLine::first_edge_to(Cycle c) const
{
    const Transition *it = std::lower_bound(first(), last(), c, [](const Transition &t, Cycle v) { return t.at < v; });
    for (; it != last(); ++it) {
        if (it->level == Level) return it->at;
    }
    return kNever;
}

Cycle SerialLine::falling_edge_from(Cycle c) const { return first_edge_to<false>(c); }

Cycle SerialLine::rising_edge_from(Cycle c) const { return first_edge_to<true>(c); }

void SerialLine::forget_before(Cycle c)
{
    size_t left = transitions_.size() - head_;
    while (left > 1 && transitions_[head_ + 1].at <= c) {
        initial_ = transitions_[head_].level;
        ++head_;
        --left;
    }
    // A transition at c itself stays: receivers look for edges from c on.
    if (left == 1 && transitions_[head_].at < c) {
        initial_ = transitions_[head_].level;
        ++head_;
    }
    // The forgotten ones go once they are as many as those kept.
    if (head_ != 0 && head_ >= transitions_.size() - head_) {
        transitions_.erase(transitions_.begin(), transitions_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

Cycle SerialReceiver::next_completion(const SerialLine &line, const BitClock &clock, const FrameFormat &format) const
{
    // An edge at the very moment the receiver becomes idle does not start a
    // frame only if the line was already low; falling_edge_from handles it.
    const Cycle edge = line.falling_edge_from(scan_from_);
    if (edge == kNever) return kNever;
    const BitClock::Frame frame = clock.from(edge);
    const Cycle start_check = frame(0.5);
    if (line.level_at(start_check)) return start_check;  // a glitch: done checking then
    return frame(format.bits() - format.stop_bits + 0.5);
}

bool SerialReceiver::next_byte(Cycle now, const SerialLine &line, const BitClock &clock, const FrameFormat &format,
                               ReceivedByte &b)
{
    if (nothing_before(now, line, clock, format)) return false;
    while (true) {
        // Until a frame is decoded, each step depends on `now` only through
        // the comparison that ends it.
        const Cycle edge = line.falling_edge_from(scan_from_);
        if (edge == kNever || edge > now) return nothing_until(edge, line, clock, format);
        const BitClock::Frame frame = clock.from(edge);
        const Cycle start_check = frame(0.5);
        if (start_check > now) return nothing_until(start_check, line, clock, format);
        if (line.level_at(start_check)) {
            scan_from_ = start_check;  // too short for a start bit
            continue;
        }
        const double stop_position = format.bits() - format.stop_bits + 0.5;
        const Cycle stop_sample = frame(stop_position);
        if (stop_sample > now) return nothing_until(stop_sample, line, clock, format);

        uint8_t value = 0;
        bool ones = false;
        bool all_low = true;
        for (unsigned i = 0; i < format.data_bits; ++i) {
            const bool bit = line.level_at(frame(1.5 + i));
            ones ^= bit;
            all_low = all_low && !bit;
            if (bit) value |= static_cast<uint8_t>(1u << i);
        }
        bool parity_error = false;
        if (format.parity) {
            const bool p = line.level_at(frame(1.5 + format.data_bits));
            all_low = all_low && !p;
            parity_error = p != (format.even_parity ? ones : !ones);
        }
        const bool stop = line.level_at(stop_sample);
        b = {stop_sample, value, !stop, parity_error, all_low && !stop};
        return true;
    }
}

}  // namespace speedlab

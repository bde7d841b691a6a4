#include "serial_line.h"

#include <algorithm>
#include <iterator>

namespace speedlab {

std::vector<bool> frame_levels(uint8_t value, const FrameFormat &format)
{
    std::vector<bool> levels;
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
    const bool current = transitions_.empty() ? initial_ : transitions_.back().second;
    if (level == current) return;
    if (!transitions_.empty() && transitions_.back().first == at) {
        transitions_.pop_back();
        const bool before = transitions_.empty() ? initial_ : transitions_.back().second;
        if (before != level) transitions_.emplace_back(at, level);
        return;
    }
    transitions_.emplace_back(at, level);
}

bool SerialLine::level_at(Cycle c) const
{
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), c,
                               [](Cycle v, const std::pair<Cycle, bool> &t) { return v < t.first; });
    if (it == transitions_.begin()) return initial_;
    return std::prev(it)->second;
}

namespace {

// First cycle >= c at which the line changes to Level; each receiver asks
// for falling edges often, so each direction is compiled on its own.
template <bool Level>
Cycle first_edge_to(const std::deque<std::pair<Cycle, bool>> &transitions, Cycle c)
{
    auto it = std::lower_bound(transitions.begin(), transitions.end(), c,
                               [](const std::pair<Cycle, bool> &t, Cycle v) { return t.first < v; });
    for (; it != transitions.end(); ++it) {
        if (it->second == Level) return it->first;
    }
    return kNever;
}

}  // namespace

Cycle SerialLine::falling_edge_from(Cycle c) const { return first_edge_to<false>(transitions_, c); }

Cycle SerialLine::rising_edge_from(Cycle c) const { return first_edge_to<true>(transitions_, c); }

void SerialLine::forget_before(Cycle c)
{
    while (transitions_.size() > 1 && transitions_[1].first <= c) {
        initial_ = transitions_.front().second;
        transitions_.pop_front();
    }
    // A transition at c itself stays: receivers look for edges from c on.
    if (transitions_.size() == 1 && transitions_.front().first < c) {
        initial_ = transitions_.front().second;
        transitions_.pop_front();
    }
}

Cycle SerialReceiver::next_completion(const SerialLine &line, const BitClock &clock, const FrameFormat &format) const
{
    // An edge at the very moment the receiver becomes idle does not start a
    // frame only if the line was already low; falling_edge_from handles it.
    const Cycle edge = line.falling_edge_from(scan_from_);
    if (edge == kNever) return kNever;
    const Cycle start_check = clock(edge, 0.5);
    if (line.level_at(start_check)) return start_check;  // a glitch: done checking then
    return clock(edge, format.bits() - format.stop_bits + 0.5);
}

void SerialReceiver::advance_to(Cycle now, const SerialLine &line, const BitClock &clock, const FrameFormat &format,
                                const Sink &sink)
{
    while (true) {
        const Cycle edge = line.falling_edge_from(scan_from_);
        if (edge == kNever || edge > now) return;
        const Cycle start_check = clock(edge, 0.5);
        if (start_check > now) return;
        if (line.level_at(start_check)) {
            scan_from_ = start_check;  // too short for a start bit
            continue;
        }
        const double stop_position = format.bits() - format.stop_bits + 0.5;
        const Cycle stop_sample = clock(edge, stop_position);
        if (stop_sample > now) return;

        uint8_t value = 0;
        bool ones = false;
        bool all_low = true;
        for (unsigned i = 0; i < format.data_bits; ++i) {
            const bool bit = line.level_at(clock(edge, 1.5 + i));
            ones ^= bit;
            all_low = all_low && !bit;
            if (bit) value |= static_cast<uint8_t>(1u << i);
        }
        bool parity_error = false;
        if (format.parity) {
            const bool p = line.level_at(clock(edge, 1.5 + format.data_bits));
            all_low = all_low && !p;
            parity_error = p != (format.even_parity ? ones : !ones);
        }
        const bool stop = line.level_at(stop_sample);
        sink({stop_sample, value, !stop, parity_error, all_low && !stop});
        scan_from_ = stop_sample;
    }
}

}  // namespace speedlab

// Which speed lines the board can have sent. The firmware's speed is a whole
// number of encoder edges per 0.5 ms window times one fixed step, stored as
// a float and rendered by "%f" cut to five characters, so the tool knows
// every line the board can send; and the motor's inertia bounds how far one
// sample can stand out from both of its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/exchange.h"

namespace speedlab::host {

// The firmware's conversion of a window's edge count, in double as it
// computes it; reverse is its direction bit.
double speed_for_edges(std::uint32_t edges, bool reverse);

// The five characters the board sends for that count.
std::string speed_text(std::uint32_t edges, bool reverse);

// True when some edge count renders to these five characters.
bool is_board_speed(std::string_view text);

// The speed the firmware computed for a logged value: that of the edge count
// whose line reads it, the middle one where several do (from 10 rad/s in
// reverse, 100 rad/s forward, five characters no longer tell every edge from
// the next); nothing when none does.
std::optional<double> firmware_speed_of(double logged);

struct JumpBound {
    double typical_step_edges = 0;  // the capture's own 99th percentile of sample-to-sample changes
    double limit_edges = 0;         // a sample standing out by more than this is no speed
};

// The bound for these speeds (missing ones left out).
JumpBound jump_bound(const std::vector<std::optional<double>> &speeds);

// How far each sample stands out beyond both of its neighbours (its one
// neighbour at an end), in edges; 0 where it lies between them.
std::vector<double> stand_out_edges(const std::vector<std::optional<double>> &speeds);

// A speed log of these lines, each checked as the exchange checks it.
LogRecord speed_log_of(const std::vector<std::string> &lines);

// Marks the speed log's lines that no edge count renders to and the single
// samples that jump further than the motor can: suspect, left out of the
// values, bytes kept. Returns how many it marked.
std::size_t mark_speed_deviations(LogRecord &speed);

// Every change of one digit of one line into another digit, each tried on
// its own against the checks above.
struct DigitChangeSurvey {
    std::size_t changes = 0;
    std::size_t flagged = 0;      // the changed line was marked suspect or malformed
    std::size_t clean_flags = 0;  // lines marked in the capture as it came
    double share() const { return changes == 0 ? 0.0 : static_cast<double>(flagged) / static_cast<double>(changes); }
};
DigitChangeSurvey survey_digit_changes(const std::vector<std::string> &lines);

}  // namespace speedlab::host

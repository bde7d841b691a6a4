// What the board's firmware does, as far as the host needs to know it: the
// constants it runs with and the shape of the upload. They are compiled into
// the image, never sent over the line, so the host keeps its own copy for the
// run's header; keep it in step with firmware/main.cpp.
#pragma once

#include <cstddef>

namespace speedlab::host::experiment {

constexpr double reference_rad_s = -3.0;
constexpr double kp = 0.6573;
constexpr double ki = 29.73;
constexpr double kd = 4.382e-06;
constexpr double derivative_filter_s = 6.666666666666667e-07;
constexpr double sample_time_s = 0.0005;
constexpr std::size_t capture_length = 600;   // lines per log, samples per signal
constexpr unsigned run_length_ms = 3000;      // the loop runs this long after reset
constexpr int default_baud = 9600;
// The longest wait for the board's next byte: the rest of its run after a
// reset, with room to spare.
constexpr unsigned answer_timeout_ms = 5000;

constexpr char request = 'S';                 // each one releases the next log
constexpr std::size_t line_length = 6;        // five characters and a line feed
constexpr std::size_t log_count = 2;          // speed, then reference

// Bits on the wire per byte with 8N1: start, eight data, stop.
constexpr int bits_per_byte = 10;

}  // namespace speedlab::host::experiment

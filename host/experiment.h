// What the board's firmware does, as far as the host needs to know it: the
// constants it runs with and the shape of the upload. They are compiled into
// the image, never sent over the line, so the host keeps its own copy for the
// run's header. This is the one copy the host and the tests use; the
// firmware tests hold it to what the image does (tests/firmware/constants_test.cpp),
// and image_constants.h reads from an image what the image itself names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace speedlab::host::experiment {

constexpr double reference_rad_s = -3.0;
constexpr double kp = 0.6573;
constexpr double ki = 29.73;
constexpr double kd = 4.382e-06;
constexpr double derivative_filter_s = 6.666666666666667e-07;
constexpr double sample_time_s = 0.0005;
// The control signal's limit, the bridge's supply: the firmware clamps the
// drive it writes to +/-6 V.
constexpr double drive_limit_v = 6.0;
constexpr std::size_t capture_length = 600;  // lines per log, samples per signal
constexpr unsigned run_length_ms = 3000;     // the loop runs this long after reset
constexpr int default_baud = 9600;
// The output shaft's speed a window's edge count stands for, as the firmware
// computes it: a window's 30000 peripheral clocks at 60 MHz, 2048 edges per
// motor revolution, the 112:1 gearbox, rpm to rad/s, each step in its order,
// so that every rounding is the same.
constexpr double window_speed_rad_s(std::uint32_t edges)
{
    return ((static_cast<double>(edges) * 60000000.0) * 60.0) / static_cast<double>(UINT32_C(30000) << 11) / 112.0 *
           0.10471975511965977;
}
// One edge: the resolution of every speed the board logs.
constexpr double speed_step_rad_s = window_speed_rad_s(1);
// The longest wait for the board's next byte: the rest of its run after a
// reset, with room to spare.
constexpr unsigned answer_timeout_ms = 5000;

constexpr char request = 'S';           // each one releases the next log
constexpr std::size_t line_length = 6;  // five characters and a line feed
constexpr std::size_t log_count = 2;    // speed, then reference

// Bits on the wire per byte with 8N1: start, eight data, stop.
constexpr int bits_per_byte = 10;

// The constants a run's header reports, as one value: this copy by default,
// or what an image says of itself (image_constants.h).
struct Constants {
    double reference_rad_s = experiment::reference_rad_s;
    double kp = experiment::kp;
    double ki = experiment::ki;
    double kd = experiment::kd;
    double derivative_filter_s = experiment::derivative_filter_s;
    double sample_time_s = experiment::sample_time_s;
    std::size_t capture_length = experiment::capture_length;
    unsigned run_length_ms = experiment::run_length_ms;
};

}  // namespace speedlab::host::experiment

// What the board's firmware does, as far as the host needs to know it: the
// constants it runs with and the shape of the upload. The constants are the
// build's configuration (cmake/experiment.cmake), compiled into the image and
// carried in it as text, never sent over the line: image_constants.h reads
// them from an image, and this copy, compiled from the same settings, stands
// for a board whose image the host is not given. The firmware tests hold
// both to what the image does (tests/firmware/constants_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "arith/drive.h"
#include "arith/pid.h"
#include "arith/speed.h"

namespace speedlab::host::experiment {

constexpr double reference_rad_s = SPEEDLAB_SETPOINT;
constexpr double kp = SPEEDLAB_GANANCIA_PROPORCIONAL;
constexpr double ki = SPEEDLAB_GANANCIA_INTEGRAL;
constexpr double kd = SPEEDLAB_GANANCIA_DERIVATIVA;
constexpr double derivative_filter_s = SPEEDLAB_CONSTANTE_DEL_FILTRO;
constexpr double sample_time_s = periodo_de_muestreo;  // the firmware's own law
// The control signal's limit, the bridge's supply: the firmware clamps the
// drive it writes to +/-6 V.
constexpr double drive_limit_v = escala_de_la_senal_de_control;
// Lines per log, samples per signal.
constexpr auto capture_length = static_cast<std::size_t>(SPEEDLAB_NUMERO_DE_MUESTRAS);
constexpr unsigned run_length_ms = SPEEDLAB_DURACION_DEL_ENSAYO;  // the loop runs this long after reset
constexpr int default_baud = SPEEDLAB_VELOCIDAD_DE_LA_LINEA;
// The QEI's LOAD as the firmware programs it: a 0.5 ms window at 60 MHz.
constexpr std::uint32_t window_load = ventana_de_velocidad;
// The output shaft's speed a window's edge count stands for, without its
// sign: the firmware's own conversion.
constexpr double window_speed_rad_s(std::uint32_t edges) { return calcular_velocidad_rad_s(edges, window_load); }
// One edge: the resolution of every speed the board logs.
constexpr double speed_step_rad_s = window_speed_rad_s(1);
// The longest wait for the board's next byte: the rest of its run after a
// reset, with room to spare.
constexpr unsigned answer_timeout_ms = run_length_ms + 2000;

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
    int baud = experiment::default_baud;
    // True when they are what an image's configuration says, false when
    // they are this copy.
    bool from_image = false;
};

}  // namespace speedlab::host::experiment

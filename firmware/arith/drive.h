// The motor drive's arithmetic: the control signal's clip to the supply,
// its on-time in PWM counts and the output that drives it. The board's code
// (pwm.cpp) and the host's both compile this header.
#ifndef ARITH_DRIVE_H
#define ARITH_DRIVE_H

#include <stdint.h>

#include "arith/rounding.h"

// The control signal's full scale: the supply, 6 V.
constexpr double escala_de_la_senal_de_control = 6.0;

// Beyond its full scale either way, the control signal is clipped.
inline double limitar_senal_de_control(double senal_de_control)
{
    if (senal_de_control > escala_de_la_senal_de_control) {
        senal_de_control = escala_de_la_senal_de_control;
    } else if (senal_de_control < -escala_de_la_senal_de_control) {
        senal_de_control = -escala_de_la_senal_de_control;
    }
    return senal_de_control;
}

// The on-time of a clipped control signal in counts of the 500-count period,
// at least 1 (a match value of 0: no drive). A NaN gives 1. The rounding is
// the 0.51 one, handed in as a call taking (value, 1u): on the board
// redondear (extra_math.h), whose call stays where it is; natively
// calcular_redondeo, its body.
template <typename Redondeo>
inline uint32_t calcular_tiempo_en_alto(double senal_limitada, Redondeo redondeo)
{
    const double x = (senal_limitada * 500.0) / escala_de_la_senal_de_control;
    uint32_t t_on = truncar_a_uint32(__builtin_fabs(redondeo(x, 1u)));
    if (t_on == 0u) {
        t_on = 1u;
    }
    return t_on;
}

// True when a clipped control signal takes the second output (reverse): a
// negative one. -0.0 is not below zero and takes the first, with no drive.
inline bool usar_salida_de_retroceso(double senal_limitada)
{
    return senal_limitada < 0.0;
}

#endif

// The speed measurement's arithmetic: the window the encoder interface
// counts edges in and the speed a window's count stands for. The board's
// code (qei.cpp) and the host's both compile this header.
#ifndef ARITH_SPEED_H
#define ARITH_SPEED_H

#include <stdint.h>

// The QEI's LOAD: a window of 30000 peripheral-clock cycles, 0.5 ms at 60 MHz.
constexpr uint32_t ventana_de_velocidad = 30000u;

// The output shaft's speed in rad/s for cap edges in a window of LOAD = load,
// without its sign: edges per minute / 2048 edges per motor revolution, at
// 60 MHz PCLK, the product of LOAD and 2048 taken in 32 bits; each step in
// its order, so that every rounding is the board's.
constexpr double calcular_velocidad_rad_s(uint32_t cap, uint32_t load)
{
    double rad_s = ((static_cast<double>(cap) * 60000000.0) * 60.0) /
                   static_cast<double>(static_cast<uint32_t>(load << 11));
    rad_s = rad_s / 112.0;                     // gearbox
    rad_s = rad_s * 0.10471975511965977;       // rpm to rad/s
    return rad_s;
}

#endif

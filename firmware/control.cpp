/*
 * Three first-order recurrences, each carrying its last input and output in statics that start at
 * zero; the main loop feeds the filter's output to the derivative and the raw error to the
 * integral.
 */
#include "control.h"

// The sample period appears as the literal 0.0005 s (and 4000.0 = 2 / 0.0005
// in the derivative); the arithmetic is evaluated exactly in the order
// written, with no fused multiply-add.

double accion_integral(double ganancia_integral, double error)
{
    static double buffer_e = 0.0;
    static double buffer_u = 0.0;

    const double s = error + buffer_e;
    const double k = (ganancia_integral * 0.0005) * 0.5;
    const double u_integral = (k * s) + buffer_u;

    buffer_u = u_integral;
    buffer_e = error;
    return u_integral;
}

double accion_derivada(double ganancia_derivativa, double senal_de_entrada)
{
    static double buffer_e = 0.0;
    static double buffer_u = 0.0;

    const double dx = senal_de_entrada - buffer_e;
    const double k = ganancia_derivativa * 4000.0;
    // Once the input holds steady, dx is 0 and the output only flips sign each sample, without
    // decaying.
    const double u_derivativa = (k * dx) - buffer_u;

    buffer_u = u_derivativa;
    buffer_e = senal_de_entrada;
    return u_derivativa;
}

double filtro_accion_derivada(double constante_del_filtro, double senal_de_entrada)
{
    static double buffer_e = 0.0;
    static double buffer_e_fd = 0.0;

    const double den = (constante_del_filtro * 2.0) + 0.0005;
    // With a constant of 6.67e-7, a is about 0.9947 and b 0.9973; 1 + a equals 2b, so a steady
    // input settles at gain 1.
    const double a = (0.0005 - (constante_del_filtro * 2.0)) / den;
    const double q = a * buffer_e_fd;
    const double s = senal_de_entrada + buffer_e;
    const double b = 0.0005 / ((constante_del_filtro * 2.0) + 0.0005);
    const double e_filtrada = (b * s) - q;

    buffer_e = senal_de_entrada;
    buffer_e_fd = e_filtrada;
    return e_filtrada;
}

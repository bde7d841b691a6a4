// Discrete PID actions of the speed loop, for a 0.5 ms sample period.
// Each function is one filter instance with its own history: call it exactly
// once per sample, from one place only.
#ifndef CONTROL_H
#define CONTROL_H

// Integral action by the trapezoidal rule.
double accion_integral(double ganancia_integral, double error);

// Derivative action by the bilinear transform.
double accion_derivada(double ganancia_derivativa, double senal_de_entrada);

// First-order low-pass prefilter 1 / (Tf s + 1) for the derivative's input.
double filtro_accion_derivada(double constante_del_filtro, double senal_de_entrada);

#endif

// Numeric helpers of the control law.
#ifndef EXTRA_MATH_H
#define EXTRA_MATH_H

// Rounds numero_decimal to 1 / precision with a 0.51 threshold: a fraction
// below 0.51 in magnitude (one half included) rounds toward zero, 0.51 and
// above away from zero. Assumes |precision * numero_decimal| < 2^31.
double redondear(double numero_decimal, unsigned precision);

// 1 if numero_decimal has no fractional part, else 0. Assumes |x| < 2^31.
int comprobar_numero_entero(double numero_decimal);

#endif

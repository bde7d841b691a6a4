/*
 * Out-of-line wrappers: the shared 0.51 rounding with its unsigned precision converted to double,
 * and a whole-number test by truncating and subtracting.
 */
#include "extra_math.h"

#include <stdint.h>

#include "arith/rounding.h"

double redondear(double numero_decimal, unsigned precision)
{
    return calcular_redondeo(numero_decimal, static_cast<double>(precision));
}

int comprobar_numero_entero(double numero_decimal)
{
    const int32_t entero = static_cast<int32_t>(numero_decimal);
    const double decimal = numero_decimal - static_cast<double>(entero);
    return (decimal == 0.0) ? 1 : 0;
}

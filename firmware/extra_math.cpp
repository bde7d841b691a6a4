/*
 * Splits a value into whole part and fraction through a 32-bit integer cast, to round it or to
 * test it for wholeness.
 */
#include "extra_math.h"

#include <math.h>
#include <stdint.h>

double redondear(double numero_decimal, unsigned precision)
{
    const double y = static_cast<double>(precision) * numero_decimal;
    const int32_t entero = static_cast<int32_t>(y);
    // The cast truncates toward zero, so the fraction keeps y's sign: -2.75 leaves -0.75 and
    // rounds to -3.
    const double decimal = y - static_cast<double>(entero);

    double r;
    if (y >= 0.0) {
        r = (decimal < 0.51) ? floor(y) : ceil(y);
    } else {
        // Also the path of a NaN, which comes out as a NaN.
        r = (decimal > -0.51) ? ceil(y) : floor(y);
    }
    return r / static_cast<double>(precision);
}

int comprobar_numero_entero(double numero_decimal)
{
    const int32_t entero = static_cast<int32_t>(numero_decimal);
    const double decimal = numero_decimal - static_cast<double>(entero);
    return (decimal == 0.0) ? 1 : 0;
}

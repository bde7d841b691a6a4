// The 0.51 rounding of the drive and the conversions of a double to an
// integer as the board makes them. The board's code (extra_math.cpp,
// pwm.cpp) and the host's both compile this header.
#ifndef ARITH_ROUNDING_H
#define ARITH_ROUNDING_H

#include <stdint.h>

// Toward zero, as the board's run-time library converts (the Cortex-M4F has
// no double-precision instructions): a NaN gives 0, a value beyond the range
// its nearest end. C++ leaves those two undefined, so a native build states
// them.
inline int32_t truncar_a_int32(double x)
{
#if defined(__arm__)
    return static_cast<int32_t>(x);
#else
    if (x != x) {
        return 0;
    }
    if (x >= 2147483648.0) {
        return INT32_MAX;
    }
    if (x <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(x);
#endif
}

// The same into 32 bits without sign: a NaN and anything up to -1 give 0,
// 2^32 and beyond 2^32 - 1.
inline uint32_t truncar_a_uint32(double x)
{
#if defined(__arm__)
    return static_cast<uint32_t>(x);
#else
    if (!(x > -1.0)) {
        return 0u;
    }
    if (x >= 4294967296.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(x);
#endif
}

// Rounds numero_decimal to 1 / precision with a 0.51 threshold: a fraction
// below 0.51 in magnitude (one half included) rounds toward zero, 0.51 and
// above away from zero. precision is a whole number of steps per unit (1:
// to whole numbers), handed in as a double: the board's redondear
// (extra_math.cpp) converts its unsigned argument before the call, so that
// its code is the one it has always had. Assumes
// |precision * numero_decimal| < 2^31. floor and ceil are the compiler's
// own, so that the header needs no C library: on the board they become the
// library's calls, natively the same exact operations.
inline double calcular_redondeo(double numero_decimal, double precision)
{
    const double y = precision * numero_decimal;
    const int32_t entero = truncar_a_int32(y);
    const double decimal = y - static_cast<double>(entero);

    double r;
    if (y >= 0.0) {
        r = (decimal < 0.51) ? __builtin_floor(y) : __builtin_ceil(y);
    } else {
        // Also the path of a NaN, which comes out as a NaN.
        r = (decimal > -0.51) ? __builtin_ceil(y) : __builtin_floor(y);
    }
    return r / precision;
}

#endif

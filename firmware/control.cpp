#include "control.h"

#include "arith/pid.h"

// Each action's history lives here, in its function-local statics, and is
// handed to the arithmetic in arith/pid.h.

double accion_integral(double ganancia_integral, double error)
{
    static double buffer_e = 0.0;
    static double buffer_u = 0.0;

    return calcular_accion_integral(ganancia_integral, error, buffer_e, buffer_u);
}

double accion_derivada(double ganancia_derivativa, double senal_de_entrada)
{
    static double buffer_e = 0.0;
    static double buffer_u = 0.0;

    return calcular_accion_derivada(ganancia_derivativa, senal_de_entrada, buffer_e, buffer_u);
}

double filtro_accion_derivada(double constante_del_filtro, double senal_de_entrada)
{
    static double buffer_e = 0.0;
    static double buffer_e_fd = 0.0;

    return calcular_filtro_accion_derivada(constante_del_filtro, senal_de_entrada, buffer_e, buffer_e_fd);
}

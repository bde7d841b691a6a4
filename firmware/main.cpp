// The one experiment of the board: a PID speed loop for 3 s at -3.0 rad/s,
// paced by the encoder interface's 0.5 ms windows, logging the first 600
// samples; then the motor stops and the two logs go to the host, one per
// capital S received.
#include <stdint.h>
#include <stdio.h>

#include "arith/pid.h"
#include "control.h"
#include "extra_math.h"
#include "pwm.h"
#include "qei.h"
#include "timers.h"
#include "uart0.h"

namespace {

// A test build may override the capture length to exercise the guard.
#ifndef SPEEDLAB_NUMERO_DE_MUESTRAS
#define SPEEDLAB_NUMERO_DE_MUESTRAS 600.0
#endif

constexpr double setpoint = -3.0;                   // rad/s
constexpr double ganancia_proporcional = 0.6573;
constexpr double ganancia_integral = 29.73;
constexpr double ganancia_derivativa = 4.382e-06;
constexpr double constante_del_filtro = 6.666666666666667e-07;   // s: (Kd / Kp) / 10
constexpr GananciasPID ganancias = {ganancia_proporcional, ganancia_integral, ganancia_derivativa,
                                    constante_del_filtro};
constexpr double numero_de_muestras = SPEEDLAB_NUMERO_DE_MUESTRAS;
constexpr uint32_t duracion_del_ensayo = 3000u;     // ms
constexpr uint32_t velocidad_de_la_linea = 9600u;   // baud

// The log index is 16-bit signed; this also sizes the logs.
constexpr int16_t capacidad_de_registro = static_cast<int16_t>(numero_de_muestras);

constexpr char peticion = 'S';

void esperar_peticion()
{
    while (recibir_dato_uart0() != peticion) {
    }
}

// Sends a log as text lines: the first five characters of the value's "%f"
// rendering and a line feed.
void enviar_registro(const float *registro)
{
    char cadena[7];
    for (int16_t i = 0; static_cast<double>(i) < numero_de_muestras; i = static_cast<int16_t>(i + 1)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
        // Cutting the rendering to six characters is the line format.
        snprintf(cadena, sizeof cadena, "%f", static_cast<double>(registro[i]));
#pragma GCC diagnostic pop
        cadena[5] = '\n';
        cadena[6] = '\0';
        transmitir_cadena_uart0(cadena);
    }
}

}  // namespace

int main()
{
    static float buffer[capacidad_de_registro];
    static float buffer_setpoints[capacidad_de_registro];

    if (comprobar_numero_entero(numero_de_muestras) == 0) {
        for (;;) {
        }
    }

    inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit(velocidad_de_la_linea);
    inicializar_PWM1();
    inicializar_QEI();
    programar_interrupcion_de_milisegundos_con_timer0(duracion_del_ensayo);

    int16_t i = 0;
    while (comprobar_interrupcion_del_timer0() != 1u) {
        const double velocidad = obtener_velocidad_QEI_rad_s();

        if (static_cast<double>(i) < numero_de_muestras) {
            buffer[i] = static_cast<float>(velocidad);
            buffer_setpoints[i] = static_cast<float>(setpoint);
            i = static_cast<int16_t>(i + 1);
        }

        const PasoDeControl paso = calcular_paso_de_control(ganancias, setpoint, velocidad, filtro_accion_derivada,
                                                            accion_derivada, accion_integral);
        ajustar_velocidad_PWM1(paso.u);
    }
    parar_motor();

    esperar_peticion();
    enviar_registro(buffer);
    esperar_peticion();
    enviar_registro(buffer_setpoints);

    for (;;) {
    }
}

// The one experiment of the board: a PID speed loop for the run's length at
// the reference (3 s at -3.0 rad/s by default), paced by the encoder
// interface's 0.5 ms windows, logging the first samples (600 by default);
// then the motor stops and the two logs go to the host, one per capital S
// received.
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

// The experiment's configuration comes from the build (cmake/experiment.cmake).
#if !defined(SPEEDLAB_SETPOINT) || !defined(SPEEDLAB_GANANCIA_PROPORCIONAL) || \
    !defined(SPEEDLAB_GANANCIA_INTEGRAL) || !defined(SPEEDLAB_GANANCIA_DERIVATIVA) || \
    !defined(SPEEDLAB_CONSTANTE_DEL_FILTRO) || !defined(SPEEDLAB_NUMERO_DE_MUESTRAS) || \
    !defined(SPEEDLAB_DURACION_DEL_ENSAYO) || !defined(SPEEDLAB_VELOCIDAD_DE_LA_LINEA)
#error "the experiment's configuration is given by the build: see cmake/experiment.cmake"
#endif

constexpr double setpoint = SPEEDLAB_SETPOINT;      // rad/s
constexpr double ganancia_proporcional = SPEEDLAB_GANANCIA_PROPORCIONAL;
constexpr double ganancia_integral = SPEEDLAB_GANANCIA_INTEGRAL;
constexpr double ganancia_derivativa = SPEEDLAB_GANANCIA_DERIVATIVA;
constexpr double constante_del_filtro = SPEEDLAB_CONSTANTE_DEL_FILTRO;   // s
constexpr GananciasPID ganancias = {ganancia_proporcional, ganancia_integral, ganancia_derivativa,
                                    constante_del_filtro};
constexpr double numero_de_muestras = SPEEDLAB_NUMERO_DE_MUESTRAS;
constexpr uint32_t duracion_del_ensayo = SPEEDLAB_DURACION_DEL_ENSAYO;     // ms
constexpr uint32_t velocidad_de_la_linea = SPEEDLAB_VELOCIDAD_DE_LA_LINEA;  // baud

static_assert(numero_de_muestras >= 1.0 && numero_de_muestras <= 32767.0,
              "the capture length must be 1 to 32767 samples: the log index is 16-bit");
static_assert(duracion_del_ensayo >= 1u, "the run must last at least 1 ms");
// The divisor of 60 MHz / 16 must be at least 1 and fit its two bytes.
static_assert(velocidad_de_la_linea >= 58u && velocidad_de_la_linea <= 3750000u,
              "the line's rate must be 58 to 3750000 baud");

// The same configuration as text for the host tools, one key=value line
// each, in a section of its own that the linker keeps out of the flashed
// bytes (LPC4078.ld).
#define SPEEDLAB_TEXTO(x) #x
#define SPEEDLAB_TEXTO_DE(x) SPEEDLAB_TEXTO(x)
asm(".pushsection .speedlab.config, \"\", %progbits\n"
    ".ascii \"kp=" SPEEDLAB_TEXTO_DE(SPEEDLAB_GANANCIA_PROPORCIONAL) "\\n\"\n"
    ".ascii \"ki=" SPEEDLAB_TEXTO_DE(SPEEDLAB_GANANCIA_INTEGRAL) "\\n\"\n"
    ".ascii \"kd=" SPEEDLAB_TEXTO_DE(SPEEDLAB_GANANCIA_DERIVATIVA) "\\n\"\n"
    ".ascii \"derivative_filter_s=" SPEEDLAB_TEXTO_DE(SPEEDLAB_CONSTANTE_DEL_FILTRO) "\\n\"\n"
    ".ascii \"reference_rad_s=" SPEEDLAB_TEXTO_DE(SPEEDLAB_SETPOINT) "\\n\"\n"
    ".ascii \"capture_length=" SPEEDLAB_TEXTO_DE(SPEEDLAB_NUMERO_DE_MUESTRAS) "\\n\"\n"
    ".ascii \"run_length_ms=" SPEEDLAB_TEXTO_DE(SPEEDLAB_DURACION_DEL_ENSAYO) "\\n\"\n"
    ".ascii \"baud=" SPEEDLAB_TEXTO_DE(SPEEDLAB_VELOCIDAD_DE_LA_LINEA) "\\n\"\n"
    ".popsection\n");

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

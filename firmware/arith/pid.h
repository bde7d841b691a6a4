// The arithmetic of the PID speed loop, for a 0.5 ms sample period: each
// action's step with its history handed in by reference, and one cycle of
// the law from the reference and the measured speed. The board's code
// (control.cpp, main.cpp) and the host's (the fit's replay of a capture)
// both compile this header, so the law is written once.
//
// Every operation is evaluated exactly in the order written, with no fused
// multiply-add (-ffp-contract=off on both sides): a native build gives the
// board's results bit for bit.
#ifndef ARITH_PID_H
#define ARITH_PID_H

// s: the encoder interface's window (speed.h), which paces the loop.
constexpr double periodo_de_muestreo = 0.0005;

// Integral action by the trapezoidal rule.
inline double calcular_accion_integral(double ganancia_integral, double error, double &buffer_e, double &buffer_u)
{
    const double s = error + buffer_e;
    const double k = (ganancia_integral * periodo_de_muestreo) * 0.5;
    const double u_integral = (k * s) + buffer_u;

    buffer_u = u_integral;
    buffer_e = error;
    return u_integral;
}

// Derivative action by the bilinear transform.
inline double calcular_accion_derivada(double ganancia_derivativa, double senal_de_entrada, double &buffer_e,
                                       double &buffer_u)
{
    const double dx = senal_de_entrada - buffer_e;
    const double k = ganancia_derivativa * (2.0 / periodo_de_muestreo);
    const double u_derivativa = (k * dx) - buffer_u;

    buffer_u = u_derivativa;
    buffer_e = senal_de_entrada;
    return u_derivativa;
}

// First-order low-pass prefilter 1 / (Tf s + 1) for the derivative's input,
// by the bilinear transform.
inline double calcular_filtro_accion_derivada(double constante_del_filtro, double senal_de_entrada, double &buffer_e,
                                              double &buffer_e_fd)
{
    const double den = (constante_del_filtro * 2.0) + periodo_de_muestreo;
    const double a = (periodo_de_muestreo - (constante_del_filtro * 2.0)) / den;
    const double q = a * buffer_e_fd;
    const double s = senal_de_entrada + buffer_e;
    const double b = periodo_de_muestreo / ((constante_del_filtro * 2.0) + periodo_de_muestreo);
    const double e_filtrada = (b * s) - q;

    buffer_e = senal_de_entrada;
    buffer_e_fd = e_filtrada;
    return e_filtrada;
}

struct GananciasPID {
    double proporcional;
    double integral;
    double derivativa;
    double constante_del_filtro;   // s, of the derivative's prefilter
};

// One cycle of the law, every intermediate kept.
struct PasoDeControl {
    double e;      // error
    double e_fd;   // the error through the derivative's prefilter
    double p;      // proportional action
    double d;      // derivative action
    double n;      // integral action
    double u;      // control signal
};

// One cycle of the law. The three actions are handed in as calls taking
// (gain, input), each one filter instance with its own history: on the
// board the functions of control.h, which keep theirs in their statics;
// natively, calls that step the functions above on a history of their own.
// They are called once each, in this order.
template <typename Filtro, typename Derivada, typename Integral>
inline PasoDeControl calcular_paso_de_control(const GananciasPID &ganancias, double setpoint, double velocidad,
                                              Filtro filtrar, Derivada derivar, Integral integrar)
{
    const double e = setpoint - velocidad;
    const double e_fd = filtrar(ganancias.constante_del_filtro, e);
    const double p = ganancias.proporcional * e;
    const double d = derivar(ganancias.derivativa, e_fd);
    const double n = integrar(ganancias.integral, e);
    const double u = (n + d) + p;
    return PasoDeControl{e, e_fd, p, d, n, u};
}

// The histories of the three actions, for a caller that keeps them itself
// (natively; the board's actions keep theirs in their statics of the same
// names). All zero at reset.
struct HistoriasPID {
    double filtro_buffer_e;
    double filtro_buffer_e_fd;
    double derivada_buffer_e;
    double derivada_buffer_u;
    double integral_buffer_e;
    double integral_buffer_u;
};

// One cycle of the law on histories kept by the caller.
inline PasoDeControl calcular_paso_de_control(const GananciasPID &ganancias, double setpoint, double velocidad,
                                              HistoriasPID &historias)
{
    return calcular_paso_de_control(
        ganancias, setpoint, velocidad,
        [&historias](double constante_del_filtro, double senal_de_entrada) {
            return calcular_filtro_accion_derivada(constante_del_filtro, senal_de_entrada, historias.filtro_buffer_e,
                                                   historias.filtro_buffer_e_fd);
        },
        [&historias](double ganancia_derivativa, double senal_de_entrada) {
            return calcular_accion_derivada(ganancia_derivativa, senal_de_entrada, historias.derivada_buffer_e,
                                            historias.derivada_buffer_u);
        },
        [&historias](double ganancia_integral, double error) {
            return calcular_accion_integral(ganancia_integral, error, historias.integral_buffer_e,
                                            historias.integral_buffer_u);
        });
}

#endif

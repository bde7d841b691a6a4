// Speed measurement on the quadrature encoder interface: back-to-back
// windows of 30000 peripheral-clock cycles (0.5 ms) pace the control loop.
#ifndef QEI_H
#define QEI_H

void inicializar_QEI();

// Blocks until the next window ends and returns its speed in rad/s at the
// output shaft. Windows that ended before the call are not used.
double obtener_velocidad_QEI_rad_s();

#endif

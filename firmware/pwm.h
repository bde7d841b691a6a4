// Motor drive on PWM1: output 1 (P1.18) drives a control signal of zero or
// above, output 2 (P2.1) a negative one; 2 kHz, single-edge.
#ifndef PWM_H
#define PWM_H

void inicializar_PWM1();

// senal_de_control has a full scale of +-6.0; beyond it is clipped. The new
// drive takes effect at the start of the next PWM period.
void ajustar_velocidad_PWM1(double senal_de_control);

void parar_motor();

#endif

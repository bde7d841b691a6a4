#include "pwm.h"

#include <stdint.h>

#include "LPC407x_8x_177x_8x.h"
#include "arith/drive.h"
#include "extra_math.h"

void inicializar_PWM1()
{
    LPC_SC->PCONP = LPC_SC->PCONP | SC_PCONP_PCPWM1;

    // Read-modify-write: the pins keep their other settings from reset.
    LPC_IOCON->P1_18 = LPC_IOCON->P1_18 | 2u;   // PWM1[1]
    LPC_IOCON->P2_1 = LPC_IOCON->P2_1 | 1u;     // PWM1[2]

    LPC_PWM1->TCR = 0u;
    LPC_PWM1->PC = 0u;
    LPC_PWM1->TC = 0u;
    LPC_PWM1->PR = 59u;          // 1 count per microsecond at 60 MHz

    LPC_PWM1->MR0 = 499u;        // 500 us period: 2 kHz
    LPC_PWM1->MR1 = 0u;
    LPC_PWM1->MR2 = 0u;

    LPC_PWM1->MCR = LPC_PWM1->MCR | 2u;   // reset the counter on MR0
    LPC_PWM1->PCR = 0x600u;               // outputs 1 and 2 on, single-edge
    LPC_PWM1->LER = 7u;                   // latch MR0, MR1, MR2
    LPC_PWM1->TCR = 9u;                   // counter and PWM mode on
}

void ajustar_velocidad_PWM1(double senal_de_control)
{
    senal_de_control = limitar_senal_de_control(senal_de_control);
    const uint32_t t_on = calcular_tiempo_en_alto(senal_de_control, redondear);

    if (usar_salida_de_retroceso(senal_de_control)) {
        LPC_PWM1->MR2 = t_on - 1u;
        LPC_PWM1->MR1 = 0u;
    } else {
        LPC_PWM1->MR1 = t_on - 1u;
        LPC_PWM1->MR2 = 0u;
    }
    LPC_PWM1->LER = 6u;          // both take effect together, next period
}

void parar_motor()
{
    LPC_PWM1->MR1 = 0u;
    LPC_PWM1->MR2 = 0u;
    LPC_PWM1->LER = 6u;
}

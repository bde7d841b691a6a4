#include "pwm.h"

#include <stdint.h>

#include "LPC407x_8x_177x_8x.h"
#include "arith/drive.h"
#include "extra_math.h"

void inicializar_PWM1()
{
    LPC_SC->PCONP = LPC_SC->PCONP | SC_PCONP_PCPWM1;

    // Read-modify-write: the pins keep their other settings from reset.
    LPC_IOCON->P1_18 = LPC_IOCON->P1_18 | IOCON_P1_18_FUNC_PWM1_1;
    LPC_IOCON->P2_1 = LPC_IOCON->P2_1 | IOCON_P2_1_FUNC_PWM1_2;

    LPC_PWM1->TCR = 0u;
    LPC_PWM1->PC = 0u;
    LPC_PWM1->TC = 0u;
    LPC_PWM1->PR = 59u;          // 1 count per microsecond at 60 MHz

    LPC_PWM1->MR0 = 499u;        // 500 us period: 2 kHz
    LPC_PWM1->MR1 = 0u;
    LPC_PWM1->MR2 = 0u;

    LPC_PWM1->MCR = LPC_PWM1->MCR | PWM_MCR_PWMMR0R;          // reset the counter on MR0
    LPC_PWM1->PCR = PWM_PCR_PWMENA1 | PWM_PCR_PWMENA2;        // outputs 1 and 2 on, single-edge
    LPC_PWM1->LER = PWM_LER_EN0 | PWM_LER_EN1 | PWM_LER_EN2;  // latch MR0, MR1, MR2
    LPC_PWM1->TCR = PWM_TCR_CEN | PWM_TCR_PWMEN;              // counter and PWM mode on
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
    LPC_PWM1->LER = PWM_LER_EN1 | PWM_LER_EN2;   // both take effect together, next period
}

void parar_motor()
{
    LPC_PWM1->MR1 = 0u;
    LPC_PWM1->MR2 = 0u;
    LPC_PWM1->LER = PWM_LER_EN1 | PWM_LER_EN2;
}

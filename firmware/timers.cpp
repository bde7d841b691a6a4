#include "timers.h"

#include "LPC407x_8x_177x_8x.h"

void programar_interrupcion_de_milisegundos_con_timer0(unsigned milisegundos)
{
    // Writing back what was read clears every flag that is set, MR0 included.
    LPC_TIM0->IR = LPC_TIM0->IR | TIM_IR_MR0;
    LPC_TIM0->PC = 0u;
    LPC_TIM0->PR = 59999u;              // 1 count per millisecond at 60 MHz
    LPC_TIM0->MR0 = milisegundos - 1u;
    LPC_TIM0->MCR = TIM_MCR_MR0I | TIM_MCR_MR0R | TIM_MCR_MR0S;   // on MR0: flag, reset and stop
    LPC_TIM0->TCR = TIM_TCR_CEN;
}

unsigned comprobar_interrupcion_del_timer0()
{
    const unsigned interrupcion = ((LPC_TIM0->IR & TIM_IR_MR0) != 0u) ? 1u : 0u;
    return interrupcion;
}

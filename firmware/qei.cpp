#include "qei.h"

#include <stdint.h>

#include "LPC407x_8x_177x_8x.h"
#include "arith/speed.h"

void inicializar_QEI()
{
    LPC_SC->PCONP = LPC_SC->PCONP | SC_PCONP_PCQEI;

    LPC_IOCON->P1_20 = LPC_IOCON->P1_20 | IOCON_P1_20_FUNC_QEI_PHA;
    LPC_IOCON->P1_23 = LPC_IOCON->P1_23 | IOCON_P1_23_FUNC_QEI_PHB;

    LPC_QEI->IEC = QEI_INT_ALL;  // the flags are polled, never interrupts
    LPC_QEI->CLR = QEI_INT_ALL;
    LPC_QEI->CONF = QEI_CONF_CAPMODE;   // quadrature, both edges of both phases
    LPC_QEI->LOAD = ventana_de_velocidad;   // 0.5 ms at 60 MHz
    LPC_QEI->VELCOMP = 0u;
    LPC_QEI->FILTERPHA = 3u;
    LPC_QEI->FILTERPHB = 3u;
    LPC_QEI->CON = QEI_CON_RESV;        // restart the velocity measurement
}

double obtener_velocidad_QEI_rad_s()
{
    // A window that ended before this call must not count.
    LPC_QEI->CLR = QEI_INT_TIM;
    while ((LPC_QEI->INTSTAT & QEI_INT_TIM) == 0u) {
    }

    const uint32_t QEICAP = LPC_QEI->CAP;
    const uint32_t QEILOAD = LPC_QEI->LOAD;

    double rad_s = calcular_velocidad_rad_s(QEICAP, QEILOAD);

    // Until the first change of direction every speed counts as positive.
    if ((LPC_QEI->INTSTAT & QEI_INT_DIR) != 0u && LPC_QEI->STAT == QEI_STAT_DIR) {
        rad_s = rad_s * -1.0;
    }
    return rad_s;
}

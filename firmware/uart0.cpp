#include "uart0.h"

#include <stdint.h>

#include "LPC407x_8x_177x_8x.h"

void inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit(unsigned velocidad)
{
    LPC_SC->PCONP = LPC_SC->PCONP | SC_PCONP_PCUART0;

    // Plain writes: function 1 and every other pin option off.
    LPC_IOCON->P0_2 = IOCON_P0_2_FUNC_U0_TXD;
    LPC_IOCON->P0_3 = IOCON_P0_3_FUNC_U0_RXD;

    LPC_UART0->LCR = LPC_UART0->LCR | UART_LCR_DLAB;
    // The fractional divider keeps its reset value, which adds nothing.
    const uint32_t temp = static_cast<uint32_t>(60000000.0 / static_cast<double>(velocidad * 16u));
    LPC_UART0->DLL = static_cast<uint8_t>(temp);
    LPC_UART0->DLM = static_cast<uint8_t>(temp >> 8);
    LPC_UART0->LCR = UART_LCR_WLS_8BIT;   // 8N1, divisor latch closed
    LPC_UART0->FCR = UART_FCR_FIFOEN | UART_FCR_RXFIFORES | UART_FCR_TXFIFORES;   // FIFOs on, both emptied
}

// A function of its own even where it could be inlined: it is the gate of
// every byte sent.
__attribute__((noinline)) void transmitir_dato_uart0(char dato)
{
    while ((LPC_UART0->LSR & UART_LSR_THRE) == 0u) {
    }
    LPC_UART0->THR = static_cast<uint8_t>(dato);
}

void transmitir_cadena_uart0(char *cadena)
{
    for (; *cadena != '\0'; ++cadena) {
        transmitir_dato_uart0(*cadena);
    }
}

char recibir_dato_uart0()
{
    while ((LPC_UART0->LSR & UART_LSR_RDR) == 0u) {
    }
    return static_cast<char>(LPC_UART0->RBR);
}

// Serial link on UART0, polled, 8 data bits, no parity, 1 stop bit.
#ifndef UART0_H
#define UART0_H

// The rate is the one the truncated integer divisor of 60 MHz / 16 gives:
// at or slightly above velocidad.
void inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit(unsigned velocidad);

void transmitir_dato_uart0(char dato);

// Sends every byte before the first zero byte.
void transmitir_cadena_uart0(char *cadena);

// Blocks until a byte has arrived; bytes come out oldest first.
char recibir_dato_uart0();

#endif

// One-shot millisecond run timer on TIMER0. Despite the names no interrupt is
// enabled: the match flag is polled.
#ifndef TIMERS_H
#define TIMERS_H

// Arms TIMER0 to raise its MR0 flag milisegundos (at least 1) after now.
void programar_interrupcion_de_milisegundos_con_timer0(unsigned milisegundos);

// 1 once the flag is set, else 0; the flag is left set.
unsigned comprobar_interrupcion_del_timer0();

#endif

/* Level one: the callable functions of the library. Thin wrappers over the level-0
 * services, four functions on the BIOS serial service, a break, a calibrated delay, waits
 * and a read up to a terminator. Compiles as C and C++; every function is callable from C.
 *
 * Buffers. The driver addresses a caller's buffer through a far address (DS:SI), so:
 * - the queue buffer of open_v1 must lie in PC memory (the far heap: varnel_far_alloc in
 *   <varnel/machine.h>, pc::Machine::far_alloc in C++);
 *   one that does not (or null) reaches the driver as 0:0, which it refuses with
 *   RC_BAD_BUFFER (16) after its checks of the port (2, 9, 14, 6, 15 come first); the port
 *   stays closed;
 * - the text and block buffers of wrtst_v1, wrtbk_v1, rdst_v1 and rdtrm_v1 may lie anywhere:
 *   one outside PC memory is staged through a block of the far heap for the call (wrtbk_v1
 *   copies only up to the terminator; rdtrm_v1 stores a character at a time and needs no
 *   staging); when the heap cannot give one, the call returns RC_NO_MEMORY (50) and
 *   touches nothing. A null buffer with a nonzero bound gives RC_INVALID (4). Bounds
 *   travel as the 16-bit count CX: a negative one is a count above 32767.
 * Integers are 16-bit; timeouts are 32-bit counts of BIOS ticks (about 18.2 a second). */
#ifndef VARNEL_LEVEL1_H
#define VARNEL_LEVEL1_H

#include <stdint.h>

#include <varnel/port.h>
#include <varnel/return_codes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A cancel callback: nonzero asks the wait that calls it to stop with RC_CANCELLED. */
typedef int16_t (*VARNEL_CANCEL)(void);

/* Opening, closing and queue transfer. */
extern const uint8_t open_modes[4];
int16_t open_v1(int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address, void* buffer);
int16_t close_v1(int16_t port);
int16_t wrtch_v1(int16_t port, uint8_t ch);
int16_t wrtst_v1(int16_t port, int16_t bound, const void* text, int16_t* n_written);
int16_t wrtbk_v1(int16_t port, int16_t bound, uint8_t terminator, const void* block, int16_t* n_written);
int16_t oqsiz_v1(int16_t port, int16_t* out_count);
int16_t rdch_v1(int16_t port, uint8_t* ch, int16_t* in_count, uint16_t* status);
int16_t rdst_v1(int16_t port, int16_t bound, void* buffer, int16_t* n_read, int16_t* in_count, uint16_t* status);
int16_t rdtrm_v1(int16_t port, int16_t bound, uint8_t terminator, void* buffer, int16_t* found, int16_t* n_read,
                 int16_t* in_count, uint16_t* status);
int16_t qsize_v1(int16_t port, int16_t* in_count, uint16_t* status);
int16_t iflsh_v1(int16_t port);
int16_t oflsh_v1(int16_t port);

/* Line control, options and status.
 * Option 1, the baud code: 0 = 110, 1 = 150, 2 = 300, 3 = 600, 4 = 1200, 5 = 2400,
 * 6 = 4800, 7 = 9600, 8 = 19200, 9 = 38400, 10 = 57600, 11 = 115200 bit/s (UART divisors
 * 0x417, 0x300, 0x180, 0xC0, 0x60, 0x30, 0x18, 0x0C, 6, 3, 2, 1); setop_v1 keeps parity,
 * data and stop bits. retop_v1 gives the code of the UART's divisor, or RC_BAD_DIVISOR (17)
 * with value 0 when the divisor is none of these twelve (one set by setdv_v1 or by another
 * program); options 2 to 4 keep such a divisor as it is. */
int16_t setop_v1(int16_t port, int16_t option, int16_t value);
int16_t retop_v1(int16_t port, int16_t option, int16_t* value);
/* Any rate of the UART: the divisor 1..65535 of its 1.8432 MHz clock, 115200 / divisor
 * bit/s (7 is 16457 bit/s, 1047 is 110). setdv_v1 writes it and keeps parity, data and
 * stop bits; it ends a break in progress, as option 1 does. Codes: 0; RC_BAD_VALUE (18) for
 * divisor 0, before the port is looked at; RC_BAD_PORT (2), RC_NOT_OPEN (3). retdv_v1
 * reads the divisor the UART holds now, whoever set it; *divisor is 0 when the call fails
 * (2, 3). init_v1 keeps to the BIOS's own eight rates. */
int16_t setdv_v1(int16_t port, uint16_t divisor);
int16_t retdv_v1(int16_t port, uint16_t* divisor);
/* Holds TX at space for the break time (option 10) once the last character has left. The
 * delay loop is measured first when no delay_v1 has yet (a tick or two before the break),
 * so the first break of a program is as long as the others. */
int16_t break_v1(int16_t port);
int16_t pctrl_v1(int16_t port, PORT** block);
int16_t bflag_v1(int16_t port, int16_t* busy, volatile uint16_t** flag_address);
uint16_t init_v1(int16_t port, int16_t baud, int16_t parity, int16_t stop, int16_t data, int16_t* line_status,
                 int16_t* modem_status);
uint16_t stat_v1(int16_t port, int16_t* line_status, int16_t* modem_status);
uint8_t sndch_v1(int16_t port, uint8_t ch);
uint8_t rcvch_v1(int16_t port, uint8_t* ch);

/* Timing and waiting. */
extern uint32_t loops_per_ms;
uint32_t delay_loop(uint32_t n);
uint32_t delay_v1(int32_t ms);
uint16_t wait_v1(uint16_t ticks);
int16_t drain_v1(int16_t port, int32_t timeout, VARNEL_CANCEL cancel);
int16_t iwait_v1(int16_t port, int32_t timeout, uint16_t* status, VARNEL_CANCEL cancel);

#ifdef __cplusplus
}
#endif

#endif

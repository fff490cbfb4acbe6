/* Level two: validated open with queue buffers from the far heap, the ten-field option
 * record, hardware flow control by line, and the timed terminator read. Compiles as C and
 * C++. Buffers, ports, ticks, the status word, threads and what happens without a PC
 * follow the conventions of <varnel/level1.h>: every function here returns RC_NO_PC (200)
 * and does nothing while no PC is powered on. */
#ifndef VARNEL_LEVEL2_H
#define VARNEL_LEVEL2_H

#include <stdint.h>

#include <varnel/level1.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ten options of a port (setop_v1's options 1 to 10) in natural units. The caller owns
 * the record; level two keeps no copy. */
typedef struct PORT_OPTIONS {
    int16_t baud_rate;     /* bits per second: one of baud_rates (110 .. 19200) */
    int16_t parity;        /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    int16_t data_bits;     /* 5..8 */
    int16_t stop_bits;     /* 1..2 */
    int16_t remote_flow;   /* 0..1: obey XON/XOFF from the far side (option 5) */
    int16_t local_flow;    /* 0..1: send XON/XOFF as the input queue fills (option 6) */
    int16_t bit_trimming;  /* 0..1: clear bit 7 of characters read and written (option 7) */
    int16_t bit_forcing;   /* 0..1: set bit 7 of characters written (option 8) */
    int16_t require_cts;   /* 0..1: send only while CTS is on (option 9) */
    int16_t break_length;  /* 1..255 ms (option 10) */
} PORT_OPTIONS;

/* The buffer open_v2 allocated for port k + 1 (host pointer into PC memory), or null. It
 * is freed by close_v2, or by the next open_v2 of that port; null again after power-on. */
extern void* queue_buffers[4];
/* The rates of baud codes 0 to 8: 110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200. */
extern const int16_t baud_rates[9];

/* Opens port as open_v1 does (in_size, out_size, irq and address as there), with a
 * queue buffer of in_size + out_size + 4 zero bytes that it takes from the far heap and
 * keeps in queue_buffers. Codes, checked in this order: RC_BAD_PORT (2) port not 1..4;
 * RC_INPUT_TOO_SMALL (51) in_size below 8; RC_OUTPUT_TOO_SMALL (52) out_size below 8;
 * RC_BAD_IRQ (53) irq not 0..7; RC_ALREADY_OPEN (9), nothing freed or taken;
 * RC_NO_MEMORY (50) the far heap has no such block; then the codes of open_v1 (RC_NO_UART
 * 6, RC_NO_ADDRESS 14, RC_NO_LEVEL 15, RC_BAD_BUFFER 16), after which no buffer stays
 * allocated. Each queue holds its size - 2 characters. */
int16_t open_v2(int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address);
/* Closes port as close_v1 does (waits as it does) and frees the buffer open_v2 took
 * (a port open_v1 opened has none). Codes: those of close_v1: RC_OK (0), RC_BAD_PORT
 * (2), RC_NOT_OPEN (3), RC_INVALID (4); on any but 0 the buffer stays allocated until
 * the next open_v2 or close_v2 of the port. */
int16_t close_v2(int16_t port);
/* Sets the ten options of *options, checked whole first: nothing changes unless all are
 * in range. baud_rate takes the nine rates of baud_rates only (38400 and up: setop_v1
 * option 1, codes 9 to 11, or setdv_v1). The record is only read.
 * Codes: RC_OK (0); RC_INVALID (4) options null; in field order RC_BAD_BAUD_RATE (54),
 * RC_BAD_PARITY (55), RC_BAD_DATA_BITS (56), RC_BAD_STOP_BITS (57), RC_BAD_REMOTE_FLOW
 * (58), RC_BAD_LOCAL_FLOW (59), RC_BAD_TRIMMING (60), RC_BAD_FORCING (61),
 * RC_BAD_REQUIRE_CTS (62), RC_BAD_BREAK_LENGTH (63), all before the port is looked at;
 * then RC_BAD_PORT (2), RC_NOT_OPEN (3), the port unchanged. */
int16_t setop_v2(int16_t port, const PORT_OPTIONS* options);
/* Fills *options with the port's ten options. Codes: RC_OK (0); RC_INVALID (4) options
 * null; RC_BAD_PORT (2); RC_NOT_OPEN (3); RC_BAD_DIVISOR (17) the UART runs at a rate
 * that is not one of baud_rates (38400 and up, baud codes 9 to 11 of level one, which
 * baud_rate cannot hold, or any divisor set by setdv_v1 that has no code; retdv_v1 reads
 * such a rate). On failure the record is left untouched. */
int16_t retop_v2(int16_t port, PORT_OPTIONS* options);
/* Turns hardware flow control on for port and chooses its lines: use_rts and use_dtr,
 * nonzero for yes. The chosen lines drop when the input queue is nine tenths full and
 * come back on when it has been read or flushed empty; the others are left alone (both
 * 0: flow control on, driving no line). An input queue below 30 bytes never counts as
 * full. Sets option 12 to the lines (bit 0 DTR, bit 1 RTS) and option 14 to their
 * complement. Dropping DTR hangs up a modem or a network line: RTS is the usual choice.
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t hflow_v2(int16_t port, int16_t use_rts, int16_t use_dtr);
/* rdtrm_v1 with a wait: reads one character at a time into buffer until the terminator
 * (stored and counted, *found 1), bound characters, a line error, the timeout or the
 * cancel callback. timeout: BIOS ticks from the call (about 55 ms each), unsigned (above
 * 0x7FFFFFFF it never ends in practice); 0 reads only what is queued now, without waiting
 * or calling cancel, and returns what rdtrm_v1 returns. cancel: see VARNEL_CANCEL, or
 * null. *n_read: characters stored; *status: the OR of the status words of all reads;
 * *in_count: the input queue's count at the last read. Blocks up to timeout ticks.
 * Codes: RC_OK (0) terminator found or bound reached; RC_TIMEOUT (12); RC_CANCELLED (13);
 * on an error bit (0x00F3) in *status it stops with the last read's code: RC_OK (0) or
 * RC_INPUT_EMPTY (10); RC_INVALID (4) bound 0 or below or buffer null (no output
 * touched); RC_BAD_PORT (2), RC_NOT_OPEN (3), RC_INTERNAL (255) from a read. On each of
 * them the outputs hold what was read so far. */
int16_t rdtrm_v2(int16_t port, int16_t bound, uint8_t terminator, void* buffer, uint32_t timeout,
                 VARNEL_CANCEL cancel, int16_t* found, int16_t* n_read, int16_t* in_count, uint16_t* status);

#ifdef __cplusplus
}
#endif

#endif

/* Level two: validated open with queue buffers from the far heap, the ten-field option
 * record, hardware flow control by line, and the timed terminator read. Compiles as C and
 * C++. Buffers follow the rules of level1.h. */
#ifndef VARNEL_LEVEL2_H
#define VARNEL_LEVEL2_H

#include <stdint.h>

#include <varnel/level1.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PORT_OPTIONS {
    int16_t baud_rate;     /* bits per second: one of baud_rates */
    int16_t parity;        /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    int16_t data_bits;     /* 5..8 */
    int16_t stop_bits;     /* 1..2 */
    int16_t remote_flow;   /* 0..1 */
    int16_t local_flow;    /* 0..1 */
    int16_t bit_trimming;  /* 0..1 */
    int16_t bit_forcing;   /* 0..1 */
    int16_t require_cts;   /* 0..1 */
    int16_t break_length;  /* 1..255 ms */
} PORT_OPTIONS;

/* The buffer open_v2 allocated for port k + 1 (host pointer into PC memory), or null. */
extern void* queue_buffers[4];
extern const int16_t baud_rates[9];

int16_t open_v2(int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address);
int16_t close_v2(int16_t port);
/* setop_v2 takes the nine rates of baud_rates (54 for any other). retop_v2 on a port whose
 * UART runs at a rate that is not one of them (38400 and up, baud codes 9 to 11 of level
 * one, which baud_rate cannot hold, or any divisor set by setdv_v1 that has no code) gives
 * RC_BAD_DIVISOR (17) and leaves the record untouched; retdv_v1 reads such a rate. */
int16_t setop_v2(int16_t port, const PORT_OPTIONS* options);
int16_t retop_v2(int16_t port, PORT_OPTIONS* options);
int16_t hflow_v2(int16_t port, int16_t use_rts, int16_t use_dtr);
int16_t rdtrm_v2(int16_t port, int16_t bound, uint8_t terminator, void* buffer, uint32_t timeout,
                 VARNEL_CANCEL cancel, int16_t* found, int16_t* n_read, int16_t* in_count, uint16_t* status);

#ifdef __cplusplus
}
#endif

#endif

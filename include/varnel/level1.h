/* Level one: the callable functions of the library. Thin wrappers over the level-0
 * services, four functions on the BIOS serial service, a break, a calibrated delay, waits
 * and a read up to a terminator. Compiles as C and C++; every function is callable from C.
 *
 * Conventions of every function below.
 * - Ports are numbered 1..4 (COM1..COM4). Only the low eight bits of port travel to the
 *   driver, so 257 is port 1; anything else outside 1..4 gives RC_BAD_PORT (2).
 * - Integers are 16-bit. Sizes, bounds and counts are in bytes (characters). A bound
 *   travels as the unsigned 16-bit count CX: a negative one is a count above 32767.
 * - Timeouts are 32-bit counts of BIOS ticks: the PC's clock ticks 18.2 times a second,
 *   so a tick is about 55 ms (18 ticks are about one second, 1092 a minute).
 * - Return codes are those of <varnel/return_codes.h>, given here by name and value.
 *   0 (RC_OK) is success.
 * - Output arguments (pointers) may be null where nothing is wanted; each function says
 *   what it writes into them when it fails.
 * - Without a powered-on PC (<varnel/machine.h>) every function does nothing and returns
 *   RC_NO_PC (200); those that return status words instead give 0x8000 (init_v1,
 *   stat_v1), 0x80 (sndch_v1, rcvch_v1) or 0 (delay_v1, wait_v1, delay_loop: no wait).
 *   Output arguments are then left as they were.
 * - Blocking: a function returns at once unless its comment says that it waits. Waits
 *   poll the PC and call the cancel callback, if one is given, on every pass.
 * - Threads: any thread may call any function; calls are serialized (see "Threads" in
 *   <varnel/machine.h>). A wait holds the other threads' calls back until it ends.
 *
 * Buffers. The driver addresses a caller's buffer through a far address (DS:SI), so:
 * - the queue buffer of open_v1 must lie in PC memory (the far heap: varnel_far_alloc in
 *   <varnel/machine.h>, pc::Machine::far_alloc in C++);
 *   one that does not (or null) reaches the driver as 0:0, which it refuses with
 *   RC_BAD_BUFFER (16) after its checks of the port (4, 2, 9, 14, 6, 15 come first); the
 *   port stays closed;
 * - the text and block buffers of wrtst_v1, wrtbk_v1, rdst_v1 and rdtrm_v1 may lie anywhere:
 *   one outside PC memory is staged through a block of the far heap for the call (wrtbk_v1
 *   copies only up to the terminator; rdtrm_v1 stores a character at a time and needs no
 *   staging); when the heap cannot give one, the call returns RC_NO_MEMORY (50) and
 *   touches nothing. A null buffer with a nonzero bound gives RC_INVALID (4). They remain
 *   the caller's: the library keeps no pointer to them after the call.
 *
 * Queues. A port's input and output queues are rings in the queue buffer given at open.
 * A queue of n bytes holds at most n - 2 characters. The driver's interrupt handler fills
 * the input queue and empties the output queue while the PC runs (between calls too, on
 * the real clock); the counts a function reports are snapshots.
 *
 * The status word (the uint16_t *status of rdch_v1, rdst_v1, rdtrm_v1, qsize_v1,
 * iwait_v1, rdtrm_v2): the events since the previous read of the port, which every read
 * (also a zero-length one, such as qsize_v1) hands over and clears. Bits, as S_ in
 * <varnel/port.h>:
 *   0x0001 S_LOST      a received character was refused by a full input queue
 *   0x0002 S_INTERNAL  the input queue's count and pointers disagree (RC_INTERNAL, 255)
 *   0x0010 S_PARITY    parity error
 *   0x0020 S_OVERRUN   overrun error (a character lost in the UART)
 *   0x0040 S_FRAMING   framing error
 *   0x0080 S_BREAK     a break was received
 *   0x1000 S_XOFFRCVD  XOFF received (remote flow control on)
 *   0x2000 S_XONRCVD   XON received (remote flow control on)
 *   0x4000 S_XOFFSENT  the driver sent XOFF (local flow control); cleared when it asks
 *                      for XON
 *   0x8000 S_XONSENT   the driver asked for XON, and again when it went out
 * 0x00F3 are the error bits that end the waits (iwait_v1, rdtrm_v2, the modem layer). */
#ifndef VARNEL_LEVEL1_H
#define VARNEL_LEVEL1_H

#include <stdint.h>

#include <varnel/port.h>
#include <varnel/return_codes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A cancel callback: called with no arguments on every pass of a wait, on the thread of
 * the call that was given it, while the PC goes on running; it may call the library.
 * Nonzero asks the wait to stop with RC_CANCELLED (13); 0 lets it go on. Null: none. */
typedef int16_t (*VARNEL_CANCEL)(void);

/* ---- Opening, closing and queue transfer ---- */

/* The open mode open_v1 passes for ports 1..4: all 0 (drive the modem control lines at
 * open). Constant. */
extern const uint8_t open_modes[4];

/* Opens port: binds it to the UART at address, hooks interrupt level irq, and lays the
 * input queue over the first in_size bytes of buffer and the output queue over the next
 * out_size bytes.
 *   in_size, out_size  queue sizes in bytes, each at least 2 (taken as unsigned 16-bit);
 *                      a queue holds size - 2 characters
 *   irq                the interrupt level 1..7; 0: the standard level of the address
 *                      (0x3F8: 4, 0x2F8: 3); COM3 and COM4 have none, give theirs (the
 *                      default wiring has 5 and 7)
 *   address            the UART's base I/O address; 0: the one the BIOS lists for the
 *                      port (0x3F8, 0x2F8, 0x3E8, 0x2E8)
 *   buffer             in_size + out_size bytes of PC memory (varnel_far_alloc) within
 *                      one 64 KiB segment. It stays the caller's: do not free, move or
 *                      write into it until close_v1 of the port has returned 0.
 * After open: DTR and RTS on, require CTS on (option 9), XON/XOFF, trimming, forcing and
 * hardware flow control off, the line's rate and format as the UART held them, the
 * break time (option 10) as last set (250 ms at first). Waits for the UART's transmit
 * register to empty: at most four character times or 100 ms, whichever is longer.
 * Codes, checked in this order: RC_INVALID (4) irq above 7; RC_BAD_PORT (2);
 * RC_ALREADY_OPEN (9), nothing changed; RC_NO_ADDRESS (14) address 0 and the BIOS has
 * none; RC_NO_UART (6) no UART answers at address (or it is not a multiple of 8);
 * RC_NO_LEVEL (15) irq 0 and the address has no standard level; RC_BAD_BUFFER (16) a
 * size below 2, or buffer not PC memory or crossing its segment's end. A failed open
 * leaves the port closed and the buffer untouched. */
int16_t open_v1(int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address, void* buffer);

/* Closes port: unhooks its interrupt, turns the UART's interrupts off and sets the
 * modem control lines to the closed value (option 15: DTR and RTS off unless changed).
 * Characters still in the output queue are dropped; with an empty queue it first waits
 * for the transmitter to send its last character (at most four character times or
 * 100 ms, whichever is longer). Afterwards the queue buffer is the caller's again.
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3); RC_INVALID (4) another handler
 * without a sharing header hooked the level since: the port is closed all the same. */
int16_t close_v1(int16_t port);

/* Queues the character ch for sending (bit 7 trimmed or forced as options 7 and 8 say).
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3); RC_OUTPUT_FULL (7) the output
 * queue is full and ch was not queued. */
int16_t wrtch_v1(int16_t port, uint8_t ch);

/* Queues bound bytes of text, every byte (NUL bytes too): the caller supplies bound
 * readable bytes. *n_written: the bytes queued.
 * Codes: RC_OK (0) all queued; RC_OUTPUT_FULL (7) the queue filled, *n_written tells
 * how many went in; RC_BAD_PORT (2), RC_NOT_OPEN (3), *n_written 0; RC_INVALID (4) text
 * null with a nonzero bound; RC_NO_MEMORY (50) no far heap to stage text (these two
 * leave *n_written as it was). */
int16_t wrtst_v1(int16_t port, int16_t bound, const void* text, int16_t* n_written);

/* As wrtst_v1, but stops at the first byte equal to terminator, which is neither queued
 * nor counted; without one in the first bound bytes it queues bound bytes. Codes as
 * wrtst_v1. */
int16_t wrtbk_v1(int16_t port, int16_t bound, uint8_t terminator, const void* block, int16_t* n_written);

/* *out_count: the characters waiting in the output queue (not its size); 0 for codes
 * RC_BAD_PORT (2) and RC_NOT_OPEN (3). Codes: RC_OK (0), 2, 3. */
int16_t oqsiz_v1(int16_t port, int16_t* out_count);

/* Takes one character from the input queue into *ch (bit 7 cleared with option 7);
 * *in_count: the characters left; *status: the status word (above), cleared.
 * Codes: RC_OK (0); RC_INPUT_EMPTY (10) nothing queued, *ch 0; RC_INTERNAL (255) the
 * queue's count and pointers disagree (S_INTERNAL set); RC_BAD_PORT (2), RC_NOT_OPEN (3):
 * *ch, *in_count and *status 0. */
int16_t rdch_v1(int16_t port, uint8_t* ch, int16_t* in_count, uint16_t* status);

/* Takes up to bound characters from the input queue into buffer (which must hold bound
 * bytes; no NUL is added). *n_read: the characters stored; *in_count, *status as rdch_v1.
 * bound 0 reads nothing and behaves as qsize_v1. Does not wait for more.
 * Codes: RC_OK (0) at least one character (or bound 0); RC_INPUT_EMPTY (10) the queue was
 * empty, *n_read 0; RC_INTERNAL (255); RC_BAD_PORT (2), RC_NOT_OPEN (3): all outputs 0;
 * RC_INVALID (4) null buffer with a nonzero bound; RC_NO_MEMORY (50) no far heap to stage
 * buffer (these two touch no output). */
int16_t rdst_v1(int16_t port, int16_t bound, void* buffer, int16_t* n_read, int16_t* in_count, uint16_t* status);

/* Reads one character at a time into buffer until the terminator has been read (it is
 * stored and counted, *found 1), bound characters are stored (*found 0) or the queue runs
 * dry. Does not wait (rdtrm_v2 in <varnel/level2.h> does). *n_read: characters stored;
 * *status: the OR of the status words of all the reads; *in_count: that of the last read.
 * Codes: RC_OK (0) at least one character stored; RC_INPUT_EMPTY (10) none was queued;
 * RC_INVALID (4) bound 0 or below, or buffer null (no output touched); a read's failure
 * (RC_BAD_PORT 2, RC_NOT_OPEN 3, RC_INTERNAL 255) ends it, what was stored counted. */
int16_t rdtrm_v1(int16_t port, int16_t bound, uint8_t terminator, void* buffer, int16_t* found, int16_t* n_read,
                 int16_t* in_count, uint16_t* status);

/* *in_count: the characters waiting in the input queue; *status: the status word
 * (above), cleared. Never RC_INPUT_EMPTY.
 * Codes: RC_OK (0); RC_BAD_PORT (2), RC_NOT_OPEN (3): both outputs 0. */
int16_t qsize_v1(int16_t port, int16_t* in_count, uint16_t* status);

/* Empties the input queue. A port that sent XOFF (local flow control) asks for XON, and
 * hardware flow control raises its lines again. Codes: RC_OK (0), RC_BAD_PORT (2),
 * RC_NOT_OPEN (3). */
int16_t iflsh_v1(int16_t port);

/* Drops what waits in the output queue (a character already in the UART still goes
 * out). Codes: RC_OK (0), RC_BAD_PORT (2), RC_NOT_OPEN (3). */
int16_t oflsh_v1(int16_t port);

/* ---- Line control, options and status ---- */

/* Sets option number option of port to value; only the low eight bits of each travel.
 * Options, with the values setop_v1 takes and retop_v1 gives:
 *   1  baud code: 0 = 110, 1 = 150, 2 = 300, 3 = 600, 4 = 1200, 5 = 2400, 6 = 4800,
 *      7 = 9600, 8 = 19200, 9 = 38400, 10 = 57600, 11 = 115200 bit/s (UART divisors
 *      0x417, 0x300, 0x180, 0xC0, 0x60, 0x30, 0x18, 0x0C, 6, 3, 2, 1); keeps parity,
 *      data and stop bits and ends a break in progress. retop_v1 gives the code of the
 *      UART's divisor, or RC_BAD_DIVISOR (17) with value 0 when the divisor is none of
 *      these twelve (one set by setdv_v1 or by another program); options 2 to 4 keep
 *      such a divisor as it is
 *   2  parity: 0 none, 1 odd, 2 even, 3 mark, 4 space
 *   3  data bits: 0 = 5, 1 = 6, 2 = 7, 3 = 8
 *   4  stop bits: 0 = 1, 1 = 2 (1.5 with 5 data bits)
 *   5  remote flow control: 1 obeys XON/XOFF from the far side (XOFF holds the output
 *      queue); 0 ignores them and releases output an XOFF held
 *   6  local flow control: 1 sends XOFF when the input queue is half full (again at three
 *      quarters and nine tenths) and XON once it has been read or flushed empty
 *   7  bit 7 trimming: 1 clears bit 7 of every character read, and of every character
 *      written while forcing is off
 *   8  bit 7 forcing: 1 sets bit 7 of every character written
 *   9  require CTS: 1 (the default after open) sends only while CTS is on
 *   10 break time in ms, 0..255 (any byte): break_v1's length; 250 until set, kept
 *      across close and open
 *   11 interrupt vector: nonzero makes the driver's entry reachable by that software
 *      interrupt of the PC (for PC programs; installed once), 0 restores the old vector;
 *      driver-wide, the port is not looked at
 *   12 hardware flow-control mask (bit 0 DTR, bit 1 RTS): the lines hardware flow
 *      control drives; setting 12, 13 or 14 turns it on for the port (off after open)
 *      and applies the lines at once
 *   13 their value while input can be taken (3 after open: both on)
 *   14 their value while the input queue is nine tenths full (3 after open)
 *   15 their value after close (0 after open: both off)
 *   16 (read only) the UART's modem status register as read now
 *   17 (read only) the port's gathered modem status: the lines (bit 4 CTS, 5 DSR, 6 RI,
 *      7 DCD) and the change bits gathered since they were last cleared (0 delta CTS,
 *      1 delta DSR, 2 trailing edge of RI, 3 delta DCD); this read clears the change bits
 *   18 (read only) the same, the change bits left as they are
 * For options 12 to 15 only bits 0 and 1 of value count (never RC_BAD_VALUE).
 * Codes: RC_OK (0); RC_INVALID (4) option outside 1..15; RC_BAD_VALUE (18) a value out
 * of range for options 1 to 9, found before the port is looked at (so also on a bad
 * port); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t setop_v1(int16_t port, int16_t option, int16_t value);

/* *value: option number option (1..18, table at setop_v1) of port, 0 to 255; 0 when the
 * call fails. Codes: RC_OK (0); RC_INVALID (4) option outside 1..18; RC_BAD_PORT (2);
 * RC_NOT_OPEN (3) (option 11 needs no port); RC_BAD_DIVISOR (17) option 1 on a divisor
 * without a baud code. */
int16_t retop_v1(int16_t port, int16_t option, int16_t* value);

/* Any rate of the UART: the divisor 1..65535 of its 1.8432 MHz clock, 115200 / divisor
 * bit/s (7 is 16457 bit/s, 1047 is 110). setdv_v1 writes it and keeps parity, data and
 * stop bits; it ends a break in progress, as option 1 does. Codes: 0; RC_BAD_VALUE (18) for
 * divisor 0, before the port is looked at; RC_BAD_PORT (2), RC_NOT_OPEN (3). retdv_v1
 * reads the divisor the UART holds now, whoever set it; *divisor is 0 when the call fails
 * (2, 3). init_v1 keeps to the BIOS's own eight rates. */
int16_t setdv_v1(int16_t port, uint16_t divisor);
int16_t retdv_v1(int16_t port, uint16_t* divisor);

/* Sends a break: holds TX at space for the break time (option 10, 250 ms unless set;
 * 0: none). With an empty output queue it first waits for the UART to send its last
 * character; characters still queued are not waited for and are lost if they go out
 * during the break (drain_v1 first to keep them). The delay loop is measured first when
 * no delay_v1 has yet (a tick or two before the break), so the first break of a program
 * is as long as the others. Blocks for the break time.
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t break_v1(int16_t port);

/* *block: the port's control block (PORT, <varnel/port.h>) in PC memory, also for a port
 * that is not open (code 3); null for RC_BAD_PORT (2). Valid until power-off; the
 * interrupt handler changes it while the PC runs (see "Threads" in <varnel/machine.h>).
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t pctrl_v1(int16_t port, PORT** block);

/* *busy: -1 while the driver's interrupt handler is at work on the port, else 0 (a call
 * has the PC to itself, so it sees 0); *flag_address: where that flag (PORT.busy, 0x00FF
 * while busy) lives in PC memory. Both 0 / null when the call fails.
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t bflag_v1(int16_t port, int16_t* busy, volatile uint16_t** flag_address);

/* The four BIOS serial functions (INT 14h). They work on the UART that the BIOS lists for
 * port 1..4, need no open port and have no return code: the result is the line status
 * (high byte or the uint8_t) and the modem status (low byte), as the UART gives them.
 *   line status  bit 0 data ready, 1 overrun error, 2 parity error, 3 framing error,
 *                4 break, 5 transmit register empty, 6 transmitter empty, 7 time-out
 *   modem status bit 0 delta CTS, 1 delta DSR, 2 trailing edge of RI, 3 delta DCD,
 *                4 CTS, 5 DSR, 6 RI, 7 DCD
 * The UART's interrupt enable and modem control registers are kept around each call, so
 * a port the driver has open keeps working. For a port the BIOS has no UART for (outside
 * 1..4) nothing happens and the result means nothing.
 *
 * init_v1 sets the line: baud (& 7) 0 = 110, 1 = 150, 2 = 300, 3 = 600, 4 = 1200,
 * 5 = 2400, 6 = 4800, 7 = 9600 bit/s; parity 1 odd, 2 even, any other none; stop (& 1)
 * 0 = one, 1 = two stop bits; data (& 3) 0 = 5, 1 = 6, 2 = 7, 3 = 8 data bits. Then as
 * stat_v1. *line_status, *modem_status: the two bytes of the result. */
uint16_t init_v1(int16_t port, int16_t baud, int16_t parity, int16_t stop, int16_t data, int16_t* line_status,
                 int16_t* modem_status);
/* The line status in the high byte, the modem status in the low byte (both also into
 * *line_status and *modem_status). Bit 14 (0x4000) of the result: the transmitter is
 * empty. Does not wait. */
uint16_t stat_v1(int16_t port, int16_t* line_status, int16_t* modem_status);
/* Sends ch past the driver: raises DTR and RTS, waits up to a second for DSR and CTS and
 * up to a second for the transmit register, and writes ch. Returns the line status; bit 7
 * set: ch was not sent (time-out). Blocks up to about 2 s. */
uint8_t sndch_v1(int16_t port, uint8_t ch);
/* Receives one character past the driver (for a port the driver has not opened: an open
 * one's interrupt handler takes what arrives): raises DTR, waits up to a second for DSR
 * and up to a second for a character. *ch: the character, 0 on a time-out. Returns the
 * line status's error bits (1 to 4); bit 7 set: nothing was received. Blocks up to
 * about 2 s. */
uint8_t rcvch_v1(int16_t port, uint8_t* ch);

/* ---- Timing and waiting ---- */

/* Iterations of delay_loop in one millisecond; 0 until delay_v1 has measured it (and
 * again after each power-on). */
extern uint32_t loops_per_ms;
/* The counting loop under delay_v1: runs n iterations and returns n + 1; n 0 measures,
 * counting the iterations until the next BIOS tick (waits up to two ticks), and returns
 * that count. */
uint32_t delay_loop(uint32_t n);
/* Waits ms milliseconds by the counting loop, measured against the BIOS tick on the first
 * call (which lasts one or two ticks longer) and on every delay_v1(0), which only
 * measures. ms below 0 returns at once (after the first measurement). Returns
 * loops_per_ms. Blocks ms milliseconds. */
uint32_t delay_v1(int32_t ms);
/* Waits until ticks BIOS ticks (about 55 ms each) have passed, so between ticks - 1 and
 * ticks of 55 ms; 0 returns at once. Returns the ticks that passed (low 16 bits). */
uint16_t wait_v1(uint16_t ticks);
/* Waits until the output queue of port is empty (the UART may still be sending its last
 * one or two characters: stat_v1 tells when it is done). timeout: BIOS ticks without
 * progress, counted anew each time the queue's count changes, so a queue that moves never
 * times out; it is compared unsigned (a negative one never ends). cancel: see
 * VARNEL_CANCEL, or null; called on every pass, also when the queue is empty at once.
 * Codes: RC_OK (0); RC_TIMEOUT (12) the queue stood still for more than timeout ticks
 * (CTS off, an XOFF received); RC_CANCELLED (13); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t drain_v1(int16_t port, int32_t timeout, VARNEL_CANCEL cancel);
/* Waits until at least one character is in the input queue of port, or an error bit
 * (0x00F3) shows in its status word. timeout: BIOS ticks from the call; 0 or below: no
 * limit. *status: the status word of the last pass (each pass reads and clears it).
 * cancel: see VARNEL_CANCEL, or null. Takes no character out of the queue.
 * Codes: RC_OK (0) input waiting or an error bit in *status; RC_TIMEOUT (12);
 * RC_CANCELLED (13); RC_BAD_PORT (2), RC_NOT_OPEN (3) (*status 0). */
int16_t iwait_v1(int16_t port, int32_t timeout, uint16_t* status, VARNEL_CANCEL cancel);

#ifdef __cplusplus
}
#endif

#endif

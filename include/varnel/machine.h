/* The PC that the library runs on, for C programs: power it on with its serial ports wired
 * as a configuration string says, get far-heap blocks for queue buffers, and read why a
 * call failed. Compiles as C and C++. One thread uses the library at a time.
 *
 * Configuration: words separated by blanks, each KEY=VALUE, every key at most once:
 *   machine=at|ps2      the machine profile (default at; ps2 rearms shared levels)
 *   clock=real|virtual  real (the default) follows the host's clock; virtual is for tests
 *                       of the caller's program: each library wait runs the machine in
 *                       virtual time, so a minute passes in well under a second
 *   com1= .. com4=WIRE  what is plugged into the port, the same WIRE as probax's --comN
 *                       (probax --help): loopback, null:comN, modem[:NUMBER], none, and
 *                       whatever host endpoints the build has; WIRE,irq=N wires the port's
 *                       card to interrupt level N (2..7). A port not named has nothing
 *                       plugged in, unless a null:comN cable on another port reaches it.
 *   trace=FILE          a line trace: not in this build (refused)
 * The ports are at 0x3F8, 0x2F8, 0x3E8, 0x2E8 on levels 4, 3, 5, 7 (open_v1 and open_v2
 * find COM1's and COM2's level themselves; give them COM3's and COM4's). An empty string
 * powers on a PC with four ports and nothing plugged in. Example:
 *   varnel_power_on("clock=virtual com1=modem:5550001 com3=modem:5550003");
 *
 * Return codes (<varnel/return_codes.h>):
 *   RC_OK          powered on
 *   RC_BAD_CONFIG  a word of the string is wrong (unknown key or port, a bad wire, irq or
 *                  value, a device that cannot be opened); nothing is powered on and
 *                  varnel_last_error() names the word
 *   RC_ALREADY_ON  varnel_power_on was called before and varnel_power_off not since
 *
 * Without a powered-on PC (before varnel_power_on, after varnel_power_off) every function
 * of the library does nothing and returns RC_NO_PC (200); the ones that return status
 * words instead give 0x8000 (init_v1, stat_v1), 0x80 (sndch_v1, rcvch_v1) or 0 (delay_v1,
 * wait_v1, delay_loop). rcode_hm needs no PC. */
#ifndef VARNEL_MACHINE_H
#define VARNEL_MACHINE_H

#include <stdint.h>

#include <varnel/return_codes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Powers on a PC as config says (null: as ""). 0 on success, else a return code above. */
int varnel_power_on(const char* config);

/* Closes the ports left open, unplugs the wires and powers the PC off. A PC may be powered
 * on again afterwards. Does nothing when none is on. */
void varnel_power_off(void);

/* A zero-filled block of the PC's far heap, bytes long (open_v1's queue buffer); null
 * when the heap is spent, bytes is 0, or no PC is on. Power-off frees every block. */
void* varnel_far_alloc(uint16_t bytes);

/* Why the last failing call of this header (or a library call without a PC) failed; ""
 * after a varnel_power_on that succeeded. The same buffer every time: the next failure
 * overwrites it. */
const char* varnel_last_error(void);

#ifdef __cplusplus
}
#endif

#endif

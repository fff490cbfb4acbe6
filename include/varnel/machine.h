/* The PC that the library runs on, for C programs: power it on with its serial ports wired
 * as a configuration string says, get far-heap blocks for queue buffers, and read why a
 * call failed. Compiles as C and C++.
 *
 * The PC between calls. With clock=real the PC runs as a DOS PC does while its program
 * computes or sleeps: between library calls a thread of the library runs it, so the
 * UARTs, the timer, the driver's interrupt handlers and the host endpoints go on (input
 * fills the queues, output drains, modem lines are followed) whatever the program does.
 * With clock=virtual nothing runs between calls: machine time moves only inside them, and
 * every run is the same.
 *
 * Threads. Every function of the library may be called from any thread. Each call enters
 * the PC under one lock and leaves it when it returns, so calls from several threads are
 * serialized (a long wait of one thread, say dial_hm, holds the others back until it ends).
 * A cancel callback runs on the thread of the call that was given it; the PC goes on
 * running while it does, and it may call the library. varnel_power_on and varnel_power_off
 * wait for a call of another thread to end. Pointers the library hands out (a PORT block,
 * a MODEM record, far-heap blocks) point into the PC's memory, which the interrupt handlers
 * change while the PC runs: read them from a call's thread inside a cancel callback or
 * through the library's functions, as a DOS program would with interrupts on.
 *
 * Configuration: words separated by blanks, each KEY=VALUE, every key at most once; a part
 * of a word in double quotes keeps its blanks (\" and \\ inside for a quote and a
 * backslash), as in com1="exec:socat - TCP:localhost:23":
 *   machine=at|ps2      the machine profile (default at; ps2 rearms shared levels)
 *   clock=real|virtual  real (the default) follows the host's clock; virtual is for tests
 *                       of the caller's program: each library wait runs the machine in
 *                       virtual time, so a minute passes in well under a second
 *   com1= .. com4=WIRE  what is plugged into the port, the same WIRE as probax's --comN:
 *     loopback            a loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD)
 *     null:comN           a null-modem cable to COMn (its other end goes into COMn)
 *     modem[:NUMBER]      a virtual Hayes modem on phone line NUMBER (default 555000n
 *                         for COMn; digits, '-', '.', '(', ')' and blanks); the modems
 *                         of one PC dial each other's numbers; it also calls hosts
 *                         (ATD HOST:PORT, or ATD HOST for port 23, as telnet) and the
 *                         hosts the phone book gives for other numbers. Settings after
 *                         it, in any order:
 *       modem,raw           its network calls (made and answered) are raw TCP
 *       modem,telnet        they speak telnet (the default)
 *       modem,listen=[ADDR:]PORT  each TCP connection to ADDR:PORT (127.0.0.1 unless
 *                           given; PORT 0: one the system picks) rings the modem; ATA
 *                           or S0=n answers; a caller while it is busy is turned away
 *                         e.g. com1=modem:5550001,listen=2323,raw
 *     pty[:LINK]          a pseudo-terminal (LINK: a symlink to its slave, removed at
 *                         power-off); CTS, DSR and DCD on while a program has it open
 *     tty:PATH            a serial device through termios (rate, format, DTR, RTS and
 *                         breaks go out; CTS, DSR, RI, DCD and line errors come back)
 *     tcp:HOST:PORT       a TCP connection, made when DTR comes on, closed when it
 *                         drops; CTS, DSR and DCD on while connected
 *     listen:[ADDR:]PORT  the same, waiting for one peer at a time on ADDR:PORT
 *                         (127.0.0.1 unless given; PORT 0: one the system picks);
 *                         another peer is turned away
 *     telnet:HOST:PORT    tcp speaking telnet (binary, IAC escaped)
 *     rfc2217:HOST:PORT   a remote serial port on a port server (RFC 2217): rate,
 *                         format, DTR, RTS and breaks go there, its lines come back
 *     unix:PATH           a Unix-domain stream socket, connected while DTR is on
 *     exec:COMMAND        a program (run by /bin/sh) on the far end, started when DTR comes
 *                         on, ended when it drops; its exit drops CTS, DSR and DCD
 *     replay:TRACEFILE    the far side as a trace recorded it (below)
 *     none                nothing
 *                       WIRE,irq=N wires the port's card to interrupt level N (2..7), e.g.
 *                       com3=loopback,irq=4. A port not named has nothing plugged in,
 *                       unless a null:comN cable on another port reaches it. A tty, unix
 *                       socket or pty link can serve one port only, and two modems need
 *                       two numbers.
 *   trace=FILE          writes a line trace of every port to FILE (truncated): each
 *                       character, break and modem-line change in machine time, one line
 *                       per event (probax --trace writes the same)
 *   phonebook=FILE      the modems' phone book: one 'NUMBER HOST[:PORT] [telnet|raw]' a
 *                       line (port 23 unless given), numbers compared by their digits; a
 *                       regular file (or a character device, read up to 64 MiB; a FIFO is
 *                       refused) of lines of at most 8192 bytes
 * Keys are lower case; wire words and the values of clock and machine may be in any case. The same wiring language is probax's
 * command line (--com1 WIRE ..., --machine, --trace, --phonebook) and varnel-wiring(7).
 *
 * The ports are at 0x3F8, 0x2F8, 0x3E8, 0x2E8 on levels 4, 3, 5, 7 (open_v1 and open_v2
 * find COM1's and COM2's level themselves; give them COM3's and COM4's). An empty string
 * powers on a PC with four ports and nothing plugged in. Example:
 *   varnel_power_on("clock=virtual com1=modem:5550001 com3=modem:5550003");
 *
 * replay:TRACEFILE plays the far side of the port as a trace recorded it (the port's own
 * events in TRACEFILE, or the only port's), in virtual time or real: each answer, line
 * change, error and break comes as long after the PC's event before it as it did in the
 * recording. What the PC sends (characters with their rate and format, breaks, DTR and
 * RTS) is compared with the recording; at the first difference the far side goes quiet,
 * varnel_last_error() says "COMn replay: diverged at TIME: expected ..., got ..." (the
 * recording's file:line included) and a trace of this run gets the same as a "replay"
 * event. Powering off while the recording still expects something of the PC is a
 * difference too, so a program under test reads varnel_last_error() after
 * varnel_power_off: "" means it did all the recording did.
 *
 * Return codes (<varnel/return_codes.h>):
 *   RC_OK          powered on
 *   RC_BAD_CONFIG  a word of the string is wrong (unknown key or port, a bad wire, irq or
 *                  value, a device or trace file that cannot be opened, a replay file
 *                  missing or malformed, named by file:line); nothing is powered on and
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
#include <varnel/version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Powers on a PC as config says (null: as ""): opens every wire's endpoint (a pty, a
 * device, a listening socket; connections are made later, when DTR comes on) and, with
 * clock=real, starts the thread that runs the PC between calls. Returns once it is up.
 * Codes: RC_OK (0); RC_BAD_CONFIG (201), RC_ALREADY_ON (202), as above;
 * varnel_last_error() says why. */
int varnel_power_on(const char* config);

/* Closes the ports left open, unplugs the wires (connections closed, exec programs
 * ended, pty links removed) and powers the PC off; every pointer into PC memory (far-heap
 * blocks, PORT blocks, MODEM records, queue_buffers) is then invalid. Waits for a call of
 * another thread to end first. A PC may be powered on again afterwards. Does nothing
 * when none is on. A program that returns from main or calls exit() with a PC on powers
 * it off then. */
void varnel_power_off(void);

/* A zero-filled block of the PC's far heap, bytes long (open_v1's queue buffer), at the
 * start of a segment of its own; null when the heap (512 KiB, shared with the library's
 * own blocks: open_v2's buffers, MODEM records, staged buffers) is spent, bytes is 0, or
 * no PC is on. Blocks are not freed one by one: power-off frees every block. */
void* varnel_far_alloc(uint16_t bytes);

/* Why this thread's last call of the library failed: the function, what it was about and
 * the return code's text (varnel_strerror) and number, as in "open_v1: COM1: port already
 * open (RC 9)", or "rcvch_v1: COM2: nothing was received (time-out) (status 0x80)" for a
 * status word with its failure bit. A call that succeeds clears it, as do varnel_power_on
 * and varnel_power_off (varnel_strerror and rcode_hm, which need no PC, leave it as it is).
 * After it, joined by "; ", what the PC has to tell the whole program: a replay's first
 * difference, a trace that could not be written (kept until the next varnel_power_on).
 * "" when there is nothing to say. The text is whole, however long. The pointer is valid
 * until this thread calls varnel_last_error again (another thread's calls do not change
 * what it points to). */
const char* varnel_last_error(void);

/* A file descriptor for the program's own event loop (poll, epoll, select, libuv...): it
 * becomes readable when something happened on the PC that a program may wait for: the
 * driver's interrupt handler took input into a queue, sent output, or saw a modem line
 * change, or a call that waited for the line or the clock (delay_v1, drain_v1, dial_hm...)
 * ended. Read it (8 bytes) to make it unreadable again, then ask the library about
 * everything you wait for (qsize_v1, oqsiz_v1, stat_v1 ...): it becomes readable again at
 * the next such event after your next call of the library. Works on both clocks (on the
 * virtual clock events happen only inside calls). The library owns it: do not close it.
 * The same descriptor for the whole process; -1 while no PC is on. */
int varnel_event_fd(void);

#ifdef __cplusplus
}
#endif

#endif

/* terminal: joins this terminal to a COM port of the virtual PC. What you type goes out of
 * the port, what comes in is shown; XON/XOFF flow control both ways; Ctrl-] quits.
 *
 *   terminal [PORT [CONFIG]]      e.g.  terminal 1 "com1=loopback"
 *
 * PORT is 1..4 (default 1); CONFIG is the varnel_power_on string (default "com1=loopback").
 * The line runs at 9600 bit/s, 8 data bits, no parity, 1 stop bit. */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <varnel/level1.h>
#include <varnel/machine.h>

#define QUIT_KEY 0x1D /* Ctrl-] */
#define QUEUE 2048

static struct termios saved;
static int raw = 0;

static void restore_terminal(void) {
    if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    raw = 0;
}

/* Every key reaches the port as it is typed: no echo, no line editing, no signals. */
static void raw_terminal(void) {
    struct termios t;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    t = saved;
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0) {
        raw = 1;
        atexit(restore_terminal);
    }
}

/* The cancel callback of the wait below: a key (or the end of input) stops it. */
static int16_t key_waiting(void) {
    struct pollfd p;
    p.fd = STDIN_FILENO;
    p.events = POLLIN;
    p.revents = 0;
    return (int16_t)(poll(&p, 1, 0) > 0);
}

static int fail(const char* what, int rc) {
    restore_terminal();
    fprintf(stderr, "terminal: %s: %s%s%s\n", what, varnel_strerror(rc), *varnel_last_error() ? "; " : "",
            varnel_last_error());
    varnel_power_off();
    return 1;
}

int main(int argc, char** argv) {
    /* COM1 and COM2 have standard levels the driver knows; COM3 and COM4 are wired to 5, 7. */
    static const int16_t levels[4] = {0, 0, 5, 7};
    int16_t port = (int16_t)(argc > 1 ? atoi(argv[1]) : 1);
    const char* config = argc > 2 ? argv[2] : "com1=loopback";
    void* buffer;
    int rc;

    if (port < 1 || port > 4) {
        fprintf(stderr, "usage: terminal [PORT [CONFIG]]   (PORT 1..4)\n");
        return 2;
    }
    rc = varnel_power_on(config);
    if (rc != RC_OK) {
        fprintf(stderr, "terminal: %s\n", varnel_last_error());
        return 2;
    }
    buffer = varnel_far_alloc(2 * QUEUE);
    if (!buffer) return fail("no queue buffer", RC_NO_MEMORY);
    rc = open_v1(port, QUEUE, QUEUE, levels[port - 1], 0, buffer);
    if (rc != RC_OK) return fail("open_v1", rc);
    setop_v1(port, 1, 7); /* 9600 bit/s */
    setop_v1(port, 2, 0); /* no parity */
    setop_v1(port, 3, 3); /* 8 data bits */
    setop_v1(port, 4, 0); /* 1 stop bit */
    setop_v1(port, 5, 1); /* stop sending on a received XOFF until XON */
    setop_v1(port, 6, 1); /* send XOFF when the input queue fills, XON when it empties */

    raw_terminal();
    fprintf(stderr, "terminal: COM%d connected; Ctrl-] quits\r\n", port);

    for (;;) {
        char in[256];
        int16_t n = 0, count = 0;
        uint16_t status = 0;

        while (rdst_v1(port, (int16_t)sizeof in, in, &n, &count, &status) == RC_OK && n > 0)
            if (write(STDOUT_FILENO, in, (size_t)n) < 0) break;

        if (key_waiting()) {
            char keys[256];
            ssize_t got = read(STDIN_FILENO, keys, sizeof keys);
            ssize_t i;
            if (got <= 0) break; /* end of input */
            for (i = 0; i < got; ++i) {
                if ((unsigned char)keys[i] == QUIT_KEY) goto quit;
                /* A full queue: wait (at most a second) until it moves, then try again. */
                if (wrtch_v1(port, (uint8_t)keys[i]) == RC_OUTPUT_FULL) {
                    drain_v1(port, 18, NULL);
                    wrtch_v1(port, (uint8_t)keys[i]);
                }
            }
        } else {
            /* Sleeps in the library until input arrives, a key is pressed, or 2 ticks pass. */
            iwait_v1(port, 2, &status, key_waiting);
        }
    }
quit:
    restore_terminal();
    fprintf(stderr, "\nterminal: bye\n");
    close_v1(port);
    varnel_power_off();
    return 0;
}

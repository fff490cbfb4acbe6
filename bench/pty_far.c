/* The far side of a benchmark's serial line: a program on a pty's slave (ours or one of
 * socat's), as a device at 115200 8N1 would be. From START to STOP (CLOCK_MONOTONIC
 * seconds, the same clock in every process) it writes a counting pattern at the line's
 * rate, in PIECE-byte pieces (default 16, what a UART's FIFO hands the host at a time),
 * and until END it reads and checks the pattern that comes back: every byte one more than
 * the last. A piece the pty does not take now is written when it does, so a line that
 * holds the far side back is not counted as lost.
 *
 *   pty_far PATH START STOP END [RATE [PIECE]]      (RATE in characters a second, 11520)
 *
 * Prints one line at the end: sent got got_in_window bad (bytes written, bytes read, of
 * them read before STOP, bytes out of the pattern's order). Exits 1 if PATH cannot be
 * opened. */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: pty_far PATH START STOP END [RATE [PIECE]]\n");
        return 2;
    }
    const double start = atof(argv[2]), stop = atof(argv[3]), end = atof(argv[4]);
    const double rate = argc > 5 ? atof(argv[5]) : 11520.0;
    int piece = argc > 6 ? atoi(argv[6]) : 16;
    if (piece < 1 || piece > 4096) piece = 16;
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "pty_far: cannot open %s\n", argv[1]);
        return 1;
    }
    bench_raw(fd);
    struct bench_checker in = {0, 0, 0};
    uint64_t sent = 0, in_window = 0;
    uint8_t next = 0, out[4096], buf[4096];
    const double every = piece / rate;
    bench_sleep_until(start);
    for (;;) {
        const double t = bench_now();
        if (t >= end) break;
        const int writing = t < stop;
        /* Pieces due by now: the pattern from START at RATE. */
        if (writing) {
            const uint64_t due = ((uint64_t)((t - start) / every) + 1) * (uint64_t)piece;
            while (sent < due) {
                int k;
                for (k = 0; k < piece; ++k)
                    out[k] = (uint8_t)(next + k);
                ssize_t w = write(fd, out, (size_t)piece);
                if (w <= 0) break; /* full: again when it takes more */
                sent += (uint64_t)w;
                next = (uint8_t)(next + w);
            }
        }
        /* Until the next piece is due (or END), wait for input; a held-back writer
         * waits for room as well. */
        const int held = writing && sent < ((uint64_t)((bench_now() - start) / every) + 1) * (uint64_t)piece;
        double next_at = writing && !held ? start + (double)(sent / (uint64_t)piece) * every : end;
        if (held && next_at > bench_now() + 0.05) next_at = bench_now() + 0.05;
        if (next_at > end) next_at = end;
        double left = next_at - bench_now();
        struct pollfd p = {fd, (short)(POLLIN | (held ? POLLOUT : 0)), 0};
        int r;
        if (held || left > 0.002) {
            r = poll(&p, 1, (int)(left * 1000));
        } else {
            r = poll(&p, 1, 0);
            if (r == 0 && left > 0) bench_sleep_until(next_at);
        }
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                bench_check(&in, buf, (size_t)n);
                if (bench_now() < stop) in_window = in.got;
            }
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            /* Nobody on the master yet or any more: do not spin. */
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, NULL);
        }
    }
    close(fd);
    printf("%llu %llu %llu %llu\n", (unsigned long long)sent, (unsigned long long)in.got, (unsigned long long)in_window,
           (unsigned long long)in.bad);
    return 0;
}

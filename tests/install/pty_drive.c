/* Runs a program (the terminal example) with a pty as its terminal and talks to it as a
 * person would: waits for its banner, checks it put the terminal in raw mode, types a line
 * and expects it back through the loopback plug, then types Ctrl-] and expects a clean
 * exit. Every wait is bounded; the child is ended by its PID on any failure.
 *   pty_drive PROGRAM ARGS... */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int master = -1;
static pid_t child = -1;
static char seen[8192];
static size_t seen_len = 0;

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int fail(const char* what) {
    fprintf(stderr, "pty_drive: %s; the program wrote: '%.*s'\n", what, (int)seen_len, seen);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
    }
    return 1;
}

/* Reads from the program until `text` has appeared after offset `from`, for at most ms. */
static int expect(const char* text, size_t from, long ms) {
    long end = now_ms() + ms;
    for (;;) {
        if (seen_len > from && memmem(seen + from, seen_len - from, text, strlen(text))) return 1;
        long left = end - now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) continue;
        ssize_t n = read(master, seen + seen_len, sizeof seen - 1 - seen_len);
        if (n <= 0) return 0;
        seen_len += (size_t)n;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    child = forkpty(&master, NULL, NULL, NULL);
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    if (!expect("connected", 0, 10000)) return fail("no banner within 10 s");
    struct termios t;
    if (tcgetattr(master, &t) != 0) return fail("tcgetattr");
    if (t.c_lflag & (ICANON | ECHO | ISIG)) return fail("the terminal is not in raw mode");

    size_t mark = seen_len;
    const char line[] = "hello, loopback\r";
    if (write(master, line, sizeof line - 1) != (ssize_t)(sizeof line - 1)) return fail("write");
    if (!expect(line, mark, 10000)) return fail("the line did not come back within 10 s");

    if (write(master, "\x1d", 1) != 1) return fail("write");
    if (!expect("bye", mark, 10000)) return fail("Ctrl-] did not end it within 10 s");
    for (long end = now_ms() + 10000; now_ms() < end;) {
        int status = 0;
        pid_t w = waitpid(child, &status, WNOHANG);
        if (w == child) {
            child = -1;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("exit status not 0");
            printf("pty_drive: banner, raw mode, line echoed through the port, Ctrl-] quit\n");
            return 0;
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char sink[256];
            if (read(master, sink, sizeof sink) <= 0) { /* the pty closed: wait for the exit */
                waitpid(child, &status, 0);
                child = -1;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("exit status not 0");
                printf("pty_drive: banner, raw mode, line echoed through the port, Ctrl-] quit\n");
                return 0;
            }
        }
    }
    return fail("no exit within 10 s of Ctrl-]");
}

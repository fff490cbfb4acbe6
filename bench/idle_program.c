/* CPU time of an idle C program with a powered-on PC on the real clock: COM1 on a pty that
 * nobody has open (or that a child of ours holds open and keeps silent), the port open,
 * and the program asleep outside the library, so only the library's own thread runs the
 * PC. Prints the process's user + system time over the window as a share of one core;
 * the goal is at most 2 %.
 *
 * poll: the program instead polls qsize_v1 in a loop of its own for the window, as a DOS
 * program waiting for input would (nothing comes).
 *
 *   idle_program [SECONDS] [free|held|poll]        (default 10 s, free) */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <varnel/level1.h>
#include <varnel/machine.h>

static double cpu_s(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
           ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

static double wall_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void nap(double s) {
    struct timespec t;
    t.tv_sec = (time_t)s;
    t.tv_nsec = (long)((s - (double)t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0) {
    }
}

int main(int argc, char** argv) {
    double window = argc > 1 ? atof(argv[1]) : 10;
    int held = argc > 2 && strcmp(argv[2], "held") == 0;
    int poll_loop = argc > 2 && strcmp(argv[2], "poll") == 0;
    long calls = 0;
    char link[64], config[128];
    pid_t child = -1;
    double c0, w0, c1, w1;
    snprintf(link, sizeof link, "/tmp/varnel-idle-%ld.pty", (long)getpid());
    snprintf(config, sizeof config, "com1=pty:%s", link);
    if (varnel_power_on(config) != RC_OK) {
        fprintf(stderr, "idle_program: %s\n", varnel_last_error());
        return 1;
    }
    if (open_v1(1, 1024, 1024, 0, 0, varnel_far_alloc(2048)) != RC_OK) {
        fprintf(stderr, "idle_program: open_v1 failed\n");
        return 1;
    }
    if (held) {
        child = fork();
        if (child == 0) {
            int fd = open(link, O_RDWR | O_NOCTTY);
            (void)fd;
            pause();
            _exit(0);
        }
    }
    nap(2); /* settle */
    c0 = cpu_s();
    w0 = wall_s();
    if (poll_loop) {
        while (wall_s() - w0 < window) {
            int16_t in = 0;
            uint16_t status = 0;
            qsize_v1(1, &in, &status);
            ++calls;
        }
    } else {
        nap(window);
    }
    c1 = cpu_s();
    w1 = wall_s();
    printf("idle C program (%s): %.3f s CPU in %.1f s wall = %.2f %% of one core", poll_loop ? "polling qsize_v1" : held ? "pty held" : "pty free",
           c1 - c0, w1 - w0, 100 * (c1 - c0) / (w1 - w0));
    if (poll_loop) printf(", %ld calls", calls);
    printf("\n");
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, NULL, 0);
    }
    close_v1(1);
    varnel_power_off();
    return 0;
}

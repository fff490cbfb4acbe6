/* Pieces the C benchmarks share: the clock, CPU times of this and other processes, a raw
 * 115200 pty, and the counting pattern's checker. Header only, C99 with _DEFAULT_SOURCE
 * (cfmakeraw). */
#ifndef VARNEL_BENCH_UTIL_H
#define VARNEL_BENCH_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static inline double bench_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static inline void bench_sleep_until(double t) {
    double left;
    while ((left = t - bench_now()) > 0) {
        struct timespec ts;
        ts.tv_sec = (time_t)left;
        ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
        nanosleep(&ts, NULL);
    }
}

/* User + system time of a process (all its threads), from /proc; -1 if it is gone. */
static inline double bench_proc_cpu(pid_t pid) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    const char* p = strrchr(text, ')');
    if (!p) return -1;
    /* Fields after the name: state is field 3; utime and stime are 14 and 15. */
    unsigned long long ut = 0, st = 0;
    int field = 2;
    for (++p; *p && field < 15; ++p)
        if (*p == ' ') {
            ++field;
            if (field == 14) ut = strtoull(p + 1, NULL, 10);
            if (field == 15) st = strtoull(p + 1, NULL, 10);
        }
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

/* The whole machine's busy time (every core, every process and the kernel) in seconds,
 * from /proc/stat: all but idle and iowait. */
static inline double bench_machine_busy(void) {
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return -1;
    unsigned long long v[10] = {0};
    int got = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                     &v[5], &v[6], &v[7], &v[8], &v[9]);
    fclose(f);
    if (got < 4) return -1;
    /* guest and guest_nice are inside user and nice already. */
    unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    return (double)busy / (double)sysconf(_SC_CLK_TCK);
}

static inline void bench_raw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
}

/* A counting pattern: every byte one more than the last. */
struct bench_checker {
    uint64_t got, bad;
    uint8_t expect;
};

static inline void bench_check(struct bench_checker* c, const uint8_t* p, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) {
        if (p[i] != c->expect) ++c->bad;
        c->expect = (uint8_t)(p[i] + 1);
    }
    c->got += n;
}

#endif

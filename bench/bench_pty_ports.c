/* Serial ports on ptys at 115200 8N1 full duplex, driven by C programs through the public
 * API (varnel_power_on, open_v1, setop_v1, wrtst_v1, rdst_v1, wait_v1), each port against
 * a far program on its pty's slave (pty_far: the line's rate in 16-byte pieces, every byte
 * checked), on the real clock for SECONDS (default 60, or VARNEL_BENCH_SECONDS).
 *
 *   bench_pty_ports four [SECONDS]
 *     One PC (one process) with COM1-COM4 each on a pty; at the same time four socat
 *     processes each relay between two ptys with a far program on each end. Prints each
 *     port's and each relay's characters per second each way (the line carries at most
 *     11,520), what was lost, and the CPU time per megabyte of our process and of the four
 *     socats.
 *   bench_pty_ports sixteen [SECONDS [PCS]]
 *     PCS PCs (default 16), each a process of its own with COM1 on a pty; then as many
 *     socat relays. For each: the rates, what was lost, the relays' CPU per megabyte and
 *     the whole machine's (every process, far programs included, and the kernel).
 *
 * A PC program tops its output queues up and reads its input queues once a tick, asleep
 * in wait_v1 between (the interrupt handlers fill and empty the queues meanwhile). CPU
 * times are read from /proc at the window's start and end; a megabyte is 10^6 characters
 * carried, counting both directions. Expects pty_far beside it and socat on PATH. Exits 3
 * when a line lost anything (the goal is 0), 1 when a run could not be set up. */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varnel/level1.h>
#include <varnel/machine.h>

#include "bench_util.h"

#define LINE_LIMIT 11520.0 /* 115200 bit/s, ten bits a character */
#define QUEUE 4096
#define MAX_PCS 32
#define DRAIN_S 3.0 /* after the window: time for what the queues and ptys hold */

static char g_far[PATH_MAX]; /* the pty_far program */
static char g_dir[64];       /* this run's private directory of pty links */

/* One direction of one line, as its receiver counted it. */
struct flow {
    uint64_t sent, got, in_window, bad;
};

/* What a PC program sends back: per port, what it sent (gone out of its queue) and what
 * it read, and the driver's loss count. */
struct pc_report {
    int ok;
    int ports;
    struct flow out[4];   /* sent is what the PC's port sent; got and bad are the far's */
    struct flow in[4];    /* what the PC read */
    double window_end[4]; /* when in[].in_window was counted: a read once a tick */
    unsigned driver_lost[4];
    char error[160];
};

struct times {
    double start, stop, end;
};

/* Every child started, so that a run that fails ends them (by PID) before it returns. */
static pid_t g_children[8 * MAX_PCS];
static int g_nchildren;

static pid_t started(pid_t pid) {
    if (pid > 0 && g_nchildren < (int)(sizeof g_children / sizeof g_children[0])) g_children[g_nchildren++] = pid;
    return pid;
}

static void reap(pid_t pid) {
    int i;
    waitpid(pid, NULL, 0);
    for (i = 0; i < g_nchildren; ++i)
        if (g_children[i] == pid) g_children[i] = 0;
}

static void end_children(void) {
    int i;
    for (i = 0; i < g_nchildren; ++i)
        if (g_children[i] > 0) {
            kill(g_children[i], SIGTERM);
            waitpid(g_children[i], NULL, 0);
            g_children[i] = 0;
        }
}

static int write_full(int fd, const void* p, size_t n) {
    const char* c = (const char*)p;
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w > 0)
            c += w, n -= (size_t)w;
        else if (w < 0 && errno != EINTR)
            return 0;
    }
    return 1;
}

static int read_full(int fd, void* p, size_t n) {
    char* c = (char*)p;
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r > 0)
            c += r, n -= (size_t)r;
        else if (r == 0 || errno != EINTR)
            return 0;
    }
    return 1;
}

/* ---- the PC program (a child process; the parent never powers a PC on) ---- */

static const int16_t kIrq[4] = {4, 3, 5, 7};
static const uint16_t kBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

static void pc_program(int ports, int index, int ready_fd, int go_fd) {
    struct pc_report rep;
    memset(&rep, 0, sizeof rep);
    rep.ports = ports;
    char config[512] = "";
    size_t used = 0;
    int p;
    for (p = 0; p < ports; ++p)
        used += (size_t)snprintf(config + used, sizeof config - used, "%scom%d=pty:%s/pc%d-com%d", p ? " " : "", p + 1,
                                 g_dir, index, p + 1);
    if (varnel_power_on(config) != RC_OK) {
        snprintf(rep.error, sizeof rep.error, "varnel_power_on: %s", varnel_last_error());
        write_full(ready_fd, &rep, sizeof rep);
        _exit(1);
    }
    for (p = 0; p < ports; ++p) {
        int16_t port = (int16_t)(p + 1), rc;
        if ((rc = open_v1(port, QUEUE, QUEUE, kIrq[p], kBase[p], varnel_far_alloc(2 * QUEUE))) != RC_OK ||
            (rc = setop_v1(port, 1, 11)) != RC_OK) { /* 115200; 8N1 is open_v1's format */
            snprintf(rep.error, sizeof rep.error, "COM%d: open_v1/setop_v1 returned %d", p + 1, rc);
            write_full(ready_fd, &rep, sizeof rep);
            _exit(1);
        }
    }
    rep.ok = 1;
    write_full(ready_fd, &rep.ok, sizeof rep.ok);
    struct times t;
    if (!read_full(go_fd, &t, sizeof t)) _exit(1);

    struct bench_checker in[4];
    uint64_t accepted[4] = {0};
    uint8_t next[4] = {0}, buf[512];
    memset(in, 0, sizeof in);
    double now;
    while ((now = bench_now()) < t.end) {
        wait_v1(1);
        now = bench_now();
        for (p = 0; p < ports; ++p) {
            const int16_t port = (int16_t)(p + 1);
            while (now >= t.start && now < t.stop) {
                int16_t queued = 0, w = 0, i;
                oqsiz_v1(port, &queued);
                int16_t room = (int16_t)(QUEUE - 1 - queued);
                if (room > (int16_t)sizeof buf) room = (int16_t)sizeof buf;
                if (room < 64) break;
                for (i = 0; i < room; ++i)
                    buf[i] = (uint8_t)(next[p] + i);
                wrtst_v1(port, room, buf, &w);
                if (w <= 0) break;
                accepted[p] += (uint64_t)w;
                next[p] = (uint8_t)(next[p] + w);
            }
            for (;;) {
                int16_t n = 0, count = 0;
                uint16_t st = 0;
                if (rdst_v1(port, (int16_t)sizeof buf, buf, &n, &count, &st) != RC_OK || n <= 0) break;
                bench_check(&in[p], buf, (size_t)n);
            }
            if (now < t.stop) rep.in[p].in_window = in[p].got, rep.window_end[p] = bench_now();
        }
    }
    for (p = 0; p < ports; ++p) {
        int16_t left = 0;
        PORT* block = NULL;
        oqsiz_v1((int16_t)(p + 1), &left);
        rep.out[p].sent = accepted[p] - (uint64_t)left;
        rep.in[p].got = in[p].got;
        rep.in[p].bad = in[p].bad;
        if (pctrl_v1((int16_t)(p + 1), &block) == RC_OK && block) rep.driver_lost[p] = block->lost_count;
        close_v1((int16_t)(p + 1));
    }
    varnel_power_off();
    write_full(ready_fd, &rep, sizeof rep);
    _exit(0);
}

struct pc_proc {
    pid_t pid;
    int ready, go;
    struct pc_report rep;
};

static int start_pc(struct pc_proc* pc, int ports, int index) {
    int r[2], g[2];
    if (pipe(r) || pipe(g)) return 0;
    fflush(stdout);
    pc->pid = started(fork());
    if (pc->pid == 0) {
        close(r[0]);
        close(g[1]);
        pc_program(ports, index, r[1], g[0]);
    }
    close(r[1]);
    close(g[0]);
    pc->ready = r[0];
    pc->go = g[1];
    int ok = 0;
    if (!read_full(pc->ready, &ok, sizeof ok) || ok != 1) {
        struct pc_report rep;
        memcpy(&rep, &ok, sizeof ok);
        if (read_full(pc->ready, (char*)&rep + sizeof ok, sizeof rep - sizeof ok))
            fprintf(stderr, "bench_pty_ports: PC %d: %s\n", index, rep.error);
        else
            fprintf(stderr, "bench_pty_ports: PC %d did not start\n", index);
        return 0;
    }
    return 1;
}

/* ---- far programs and socat ---- */

struct far_proc {
    pid_t pid;
    int out;
    struct flow f;
};

static int start_far(struct far_proc* far, const char* path, const struct times* t) {
    int o[2];
    char a[32], b[32], c[32];
    if (pipe(o)) return 0;
    snprintf(a, sizeof a, "%.6f", t->start);
    snprintf(b, sizeof b, "%.6f", t->stop);
    snprintf(c, sizeof c, "%.6f", t->end);
    fflush(stdout);
    far->pid = started(fork());
    if (far->pid == 0) {
        dup2(o[1], 1);
        close(o[0]);
        close(o[1]);
        execl(g_far, g_far, path, a, b, c, (char*)NULL);
        _exit(127);
    }
    close(o[1]);
    far->out = o[0];
    return far->pid > 0;
}

static void finish_far(struct far_proc* far) {
    char line[160];
    size_t n = 0;
    ssize_t r;
    while (n < sizeof line - 1 && (r = read(far->out, line + n, sizeof line - 1 - n)) > 0)
        n += (size_t)r;
    line[n] = 0;
    close(far->out);
    reap(far->pid);
    unsigned long long s = 0, g = 0, w = 0, b = 0;
    if (sscanf(line, "%llu %llu %llu %llu", &s, &g, &w, &b) != 4)
        fprintf(stderr, "bench_pty_ports: a far program failed\n");
    far->f.sent = s, far->f.got = g, far->f.in_window = w, far->f.bad = b;
}

static int exists(const char* path) {
    return access(path, F_OK) == 0;
}

static pid_t start_socat(const char* a, const char* b) {
    char x[128], y[128];
    snprintf(x, sizeof x, "pty,raw,echo=0,link=%s", a);
    snprintf(y, sizeof y, "pty,raw,echo=0,link=%s", b);
    fflush(stdout);
    pid_t pid = started(fork());
    if (pid == 0) {
        execlp("socat", "socat", x, y, (char*)NULL);
        _exit(127);
    }
    return pid;
}

static int wait_for(const char* path) {
    int i;
    for (i = 0; i < 500 && !exists(path); ++i)
        usleep(10000);
    return exists(path);
}

/* CPU seconds of a set of processes, now. */
static double cpu_of(const pid_t* pids, int n) {
    double sum = 0;
    int i;
    for (i = 0; i < n; ++i) {
        double c = bench_proc_cpu(pids[i]);
        if (c > 0) sum += c;
    }
    return sum;
}

static void print_load(const char* when) {
    char text[128] = "";
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(text, sizeof text, f)) text[0] = 0;
        fclose(f);
    }
    text[strcspn(text, "\n")] = 0;
    printf("load average %s: %s\n", when, text);
}

/* One line: a receiver's count against its sender's. */
static uint64_t lost_of(uint64_t sent, const struct flow* rx, unsigned driver) {
    return (sent > rx->got ? sent - rx->got : 0) + rx->bad + driver;
}

/* ---- the runs ---- */

struct relay {
    pid_t socat;
    struct far_proc a, b;
    char la[96], lb[96];
};

/* Starts n socat relays and waits for their ptys. */
static int start_relays(struct relay* r, int n) {
    int i;
    for (i = 0; i < n; ++i) {
        snprintf(r[i].la, sizeof r[i].la, "%s/relay%d-a", g_dir, i);
        snprintf(r[i].lb, sizeof r[i].lb, "%s/relay%d-b", g_dir, i);
        r[i].socat = start_socat(r[i].la, r[i].lb);
    }
    for (i = 0; i < n; ++i)
        if (!wait_for(r[i].la) || !wait_for(r[i].lb)) {
            fprintf(stderr, "bench_pty_ports: socat did not make its ptys\n");
            return 0;
        }
    return 1;
}

struct tally {
    double cpu, mb, min_rate, max_rate;
    uint64_t lost;
};

static void rate_into(struct tally* t, double rate) {
    if (t->min_rate == 0 || rate < t->min_rate) t->min_rate = rate;
    if (rate > t->max_rate) t->max_rate = rate;
}

static void end_relays(struct relay* r, int n, const struct times* t, int verbose, struct tally* tal) {
    const double window = t->stop - t->start;
    int i;
    for (i = 0; i < n; ++i) {
        finish_far(&r[i].a);
        finish_far(&r[i].b);
        kill(r[i].socat, SIGTERM);
        reap(r[i].socat);
        const uint64_t lost = lost_of(r[i].a.f.sent, &r[i].b.f, 0) + lost_of(r[i].b.f.sent, &r[i].a.f, 0);
        const double ab = (double)r[i].b.f.in_window / window, ba = (double)r[i].a.f.in_window / window;
        if (verbose) printf("  relay %d  a->b %8.1f  b->a %8.1f  lost %llu\n", i + 1, ab, ba, (unsigned long long)lost);
        rate_into(tal, ab);
        rate_into(tal, ba);
        tal->lost += lost;
        tal->mb += (double)(r[i].a.f.in_window + r[i].b.f.in_window) / 1e6;
    }
}

static int run_four(double seconds) {
    struct pc_proc pc;
    struct relay relays[4];
    struct far_proc far[4];
    char link[4][96];
    int p;
    if (!start_pc(&pc, 4, 0)) return 1;
    if (!start_relays(relays, 4)) return 1;
    for (p = 0; p < 4; ++p)
        snprintf(link[p], sizeof link[p], "%s/pc0-com%d", g_dir, p + 1);

    struct times t;
    t.start = bench_now() + 0.5;
    t.stop = t.start + seconds;
    t.end = t.stop + DRAIN_S;
    pid_t fars[12];
    for (p = 0; p < 4; ++p) {
        if (!start_far(&far[p], link[p], &t) || !start_far(&relays[p].a, relays[p].la, &t) ||
            !start_far(&relays[p].b, relays[p].lb, &t))
            return 1;
        fars[3 * p] = far[p].pid, fars[3 * p + 1] = relays[p].a.pid, fars[3 * p + 2] = relays[p].b.pid;
    }
    if (!write_full(pc.go, &t, sizeof t)) return 1;
    pid_t socats[4] = {relays[0].socat, relays[1].socat, relays[2].socat, relays[3].socat};

    print_load("before");
    bench_sleep_until(t.start);
    const double pc0 = bench_proc_cpu(pc.pid), socat0 = cpu_of(socats, 4), far0 = cpu_of(fars, 12);
    const double busy0 = bench_machine_busy();
    bench_sleep_until(t.stop);
    const double pc1 = bench_proc_cpu(pc.pid), socat1 = cpu_of(socats, 4), far1 = cpu_of(fars, 12);
    const double busy1 = bench_machine_busy();

    if (!read_full(pc.ready, &pc.rep, sizeof pc.rep)) {
        fprintf(stderr, "bench_pty_ports: the PC program sent no report\n");
        return 1;
    }
    reap(pc.pid);
    for (p = 0; p < 4; ++p)
        finish_far(&far[p]);

    const double window = t.stop - t.start;
    printf(
        "COM1-COM4 of one PC on ptys, 115200 8N1 full duplex, %.0f s (line "
        "limit %.0f chars/s each way)\n",
        window, LINE_LIMIT);
    struct tally ours = {0, 0, 0, 0, 0};
    for (p = 0; p < 4; ++p) {
        const uint64_t lost_in = lost_of(far[p].f.sent, &pc.rep.in[p], pc.rep.driver_lost[p]);
        const uint64_t lost_out = lost_of(pc.rep.out[p].sent, &far[p].f, 0);
        const double in = (double)pc.rep.in[p].in_window / (pc.rep.window_end[p] - t.start),
                     out = (double)far[p].f.in_window / window;
        printf(
            "  COM%d     far->PC %8.1f  PC->far %8.1f  lost %llu (far->PC %llu, "
            "driver %u; PC->far %llu)\n",
            p + 1, in, out, (unsigned long long)(lost_in + lost_out), (unsigned long long)lost_in,
            pc.rep.driver_lost[p], (unsigned long long)lost_out);
        rate_into(&ours, in);
        rate_into(&ours, out);
        ours.lost += lost_in + lost_out;
        ours.mb += (double)(pc.rep.in[p].in_window + far[p].f.in_window) / 1e6;
    }
    printf(
        "socat relaying pty to pty, four processes, the same far programs on "
        "both ends:\n");
    struct tally soc = {0, 0, 0, 0, 0};
    end_relays(relays, 4, &t, 1, &soc);
    ours.cpu = pc1 - pc0;
    soc.cpu = socat1 - socat0;
    printf("  ours : lost %llu, CPU %.2f s for %.3f MB = %.3f s/MB\n", (unsigned long long)ours.lost, ours.cpu, ours.mb,
           ours.cpu / ours.mb);
    printf("  socat: lost %llu, CPU %.2f s for %.3f MB = %.3f s/MB\n", (unsigned long long)soc.lost, soc.cpu, soc.mb,
           soc.cpu / soc.mb);
    printf("  CPU per MB, ours / socat: %.2f\n", (ours.cpu / ours.mb) / (soc.cpu / soc.mb));
    printf("  far programs (12): CPU %.2f s; whole machine busy %.2f s of %.0f core-seconds (other programs' load "
           "included)\n",
        far1 - far0, busy1 - busy0, window * (double)sysconf(_SC_NPROCESSORS_ONLN));
    print_load("after");
    return ours.lost || soc.lost ? 3 : 0;
}

static int run_sixteen(double seconds, int n) {
    static struct pc_proc pcs[MAX_PCS];
    static struct far_proc far[MAX_PCS];
    static struct relay relays[MAX_PCS];
    pid_t pids[MAX_PCS], fars[2 * MAX_PCS];
    int i;
    const double cores = (double)sysconf(_SC_NPROCESSORS_ONLN);
    print_load("before");
    printf(
        "%d PCs, each a process of its own with COM1 on a pty, 115200 8N1 "
        "full duplex, %.0f s\n",
        n, seconds);
    for (i = 0; i < n; ++i) {
        if (!start_pc(&pcs[i], 1, i)) return 1;
        pids[i] = pcs[i].pid;
    }
    struct times t;
    t.start = bench_now() + 0.5;
    t.stop = t.start + seconds;
    t.end = t.stop + DRAIN_S;
    for (i = 0; i < n; ++i) {
        char link[96];
        snprintf(link, sizeof link, "%s/pc%d-com1", g_dir, i);
        if (!start_far(&far[i], link, &t)) return 1;
        fars[i] = far[i].pid;
    }
    for (i = 0; i < n; ++i)
        if (!write_full(pcs[i].go, &t, sizeof t)) return 1;
    bench_sleep_until(t.start);
    double pc0 = cpu_of(pids, n), far0 = cpu_of(fars, n), busy0 = bench_machine_busy();
    bench_sleep_until(t.stop);
    double pc1 = cpu_of(pids, n), far1 = cpu_of(fars, n), busy1 = bench_machine_busy();
    struct tally ours = {0, 0, 0, 0, 0};
    for (i = 0; i < n; ++i) {
        if (!read_full(pcs[i].ready, &pcs[i].rep, sizeof pcs[i].rep)) {
            fprintf(stderr, "bench_pty_ports: PC %d sent no report\n", i);
            return 1;
        }
        reap(pcs[i].pid);
        finish_far(&far[i]);
        const struct pc_report* r = &pcs[i].rep;
        ours.lost += lost_of(far[i].f.sent, &r->in[0], r->driver_lost[0]) + lost_of(r->out[0].sent, &far[i].f, 0);
        rate_into(&ours, (double)r->in[0].in_window / (r->window_end[0] - t.start));
        rate_into(&ours, (double)far[i].f.in_window / seconds);
        ours.mb += (double)(r->in[0].in_window + far[i].f.in_window) / 1e6;
    }
    ours.cpu = pc1 - pc0;
    const double ours_busy = busy1 - busy0, ours_far = far1 - far0;
    printf("  ours : chars/s each way %.1f-%.1f, lost %llu, %.3f MB\n", ours.min_rate, ours.max_rate,
           (unsigned long long)ours.lost, ours.mb);
    printf("         CPU: the %d PCs %.2f s = %.3f s/MB; with their %d far programs (%.2f s) %.3f s/MB\n", n, ours.cpu,
           ours.cpu / ours.mb, n, ours_far, (ours.cpu + ours_far) / ours.mb);
    printf("         whole machine busy %.2f s of %.0f core-seconds = %.3f s/MB (other programs' load included)\n",
           ours_busy, seconds * cores, ours_busy / ours.mb);
    fflush(stdout);

    /* The same number of lines through socat relays, far programs on both ends. */
    if (!start_relays(relays, n)) return 1;
    t.start = bench_now() + 0.5;
    t.stop = t.start + seconds;
    t.end = t.stop + DRAIN_S;
    for (i = 0; i < n; ++i) {
        if (!start_far(&relays[i].a, relays[i].la, &t) || !start_far(&relays[i].b, relays[i].lb, &t)) return 1;
        pids[i] = relays[i].socat;
        fars[2 * i] = relays[i].a.pid, fars[2 * i + 1] = relays[i].b.pid;
    }
    bench_sleep_until(t.start);
    pc0 = cpu_of(pids, n), far0 = cpu_of(fars, 2 * n), busy0 = bench_machine_busy();
    bench_sleep_until(t.stop);
    pc1 = cpu_of(pids, n), far1 = cpu_of(fars, 2 * n), busy1 = bench_machine_busy();
    struct tally soc = {0, 0, 0, 0, 0};
    end_relays(relays, n, &t, 0, &soc);
    soc.cpu = pc1 - pc0;
    const double soc_far = far1 - far0, soc_busy = busy1 - busy0;
    printf("  socat: chars/s each way %.1f-%.1f, lost %llu, %.3f MB\n", soc.min_rate, soc.max_rate,
           (unsigned long long)soc.lost, soc.mb);
    printf("         CPU: the %d socats %.2f s = %.3f s/MB; with their %d far programs (%.2f s) %.3f s/MB\n", n,
           soc.cpu, soc.cpu / soc.mb, 2 * n, soc_far, (soc.cpu + soc_far) / soc.mb);
    printf("         whole machine busy %.2f s of %.0f core-seconds = %.3f s/MB (other programs' load included)\n",
           soc_busy, seconds * cores, soc_busy / soc.mb);
    printf("  CPU per MB, ours / socat: %.2f the relays alone; %.2f the whole machine less the far programs\n",
           (ours.cpu / ours.mb) / (soc.cpu / soc.mb), ((ours_busy - ours_far) / ours.mb) / ((soc_busy - soc_far) / soc.mb));
    print_load("after");
    return ours.lost || soc.lost ? 3 : 0;
}

/* Removes the links this run made (the ptys behind them went with their processes). */
static void remove_dir(void) {
    char path[160];
    int i, j;
    for (i = 0; i < MAX_PCS; ++i) {
        for (j = 1; j <= 4; ++j) {
            snprintf(path, sizeof path, "%s/pc%d-com%d", g_dir, i, j);
            unlink(path);
        }
        snprintf(path, sizeof path, "%s/relay%d-a", g_dir, i);
        unlink(path);
        snprintf(path, sizeof path, "%s/relay%d-b", g_dir, i);
        unlink(path);
    }
    rmdir(g_dir);
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const char* env = getenv("VARNEL_BENCH_SECONDS");
    double seconds = argc > 2 ? atof(argv[2]) : env ? atof(env) : 60.0;
    int pcs = argc > 3 ? atoi(argv[3]) : 16;
    if ((strcmp(mode, "four") != 0 && strcmp(mode, "sixteen") != 0) || seconds <= 0 || pcs < 1 || pcs > MAX_PCS) {
        fprintf(stderr,
                "usage: bench_pty_ports four [SECONDS]\n"
                "       bench_pty_ports sixteen [SECONDS [PCS (1-%d, default 16)]]\n"
                "SECONDS defaults to VARNEL_BENCH_SECONDS, else 60\n",
                MAX_PCS);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    snprintf(g_far, sizeof g_far, "%s/pty_far", dirname(self));
    if (access(g_far, X_OK) != 0) {
        fprintf(stderr, "bench_pty_ports: %s is missing (build the pty_far target)\n", g_far);
        return 1;
    }
    snprintf(g_dir, sizeof g_dir, "/tmp/varnel-ports-XXXXXX");
    if (!mkdtemp(g_dir)) return 1;
    int rc = strcmp(mode, "four") == 0 ? run_four(seconds) : run_sixteen(seconds, pcs);
    end_children();
    remove_dir();
    return rc;
}

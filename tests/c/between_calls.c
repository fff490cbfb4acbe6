/* A C program written as a user of the library would write it, from its headers alone: on
 * the real clock the PC goes on while the program is outside the library (sleeping,
 * computing, in its own poll loop, on two threads).
 *
 *   between_calls MODE DIR      MODE: write-sleep-close | sleep-read | threads | event-fd | exit-on
 *
 * DIR is a scratch directory (the pty's link is made there). Exit status 0 when the mode's
 * checks hold; otherwise 1 with the reason on stderr. Every wait is bounded. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <varnel/level1.h>
#include <varnel/machine.h>

#define BAUD_9600 7
#define BAUD_19200 8
#define MSR_CTS 0x10
#define MSR_DSR 0x20

static char link_path[512];
static pid_t far_pid = -1;
static int from_far = -1; /* the far program's report: what it read */
static int to_far = -1;   /* a byte tells it to go on, or to close the slave */

static int failed(const char* what) {
    fprintf(stderr, "between_calls: %s (%s)\n", what, varnel_last_error());
    if (far_pid > 0) kill(far_pid, SIGKILL);
    return 1;
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_s(double s) {
    struct timespec t;
    t.tv_sec = (time_t)s;
    t.tv_nsec = (long)((s - (double)t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* ---- the far program: holds the pty's slave, as a terminal program would ---- */

static int wait_readable(int fd, int ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, ms) > 0;
}

/* Reads up to n bytes from fd until `quiet_ms` pass with nothing or `limit_ms` in all. */
static size_t read_for(int fd, unsigned char* buf, size_t n, int quiet_ms, int limit_ms) {
    size_t got = 0;
    double end = now_s() + limit_ms / 1000.0;
    while (got < n && now_s() < end) {
        if (!wait_readable(fd, quiet_ms)) break;
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) break;
        got += (size_t)k;
    }
    return got;
}

static void far_program(const char* mode, int report, int go) {
    unsigned char buf[4096];
    double end = now_s() + 10;
    int fd = -1;
    struct termios t;
    char c;
    while (fd < 0 && now_s() < end) {
        fd = open(link_path, O_RDWR | O_NOCTTY);
        if (fd < 0) sleep_s(0.01); /* the link appears once the PC is on */
    }
    if (fd < 0) _exit(3);
    tcgetattr(fd, &t); /* raw: every byte as it is */
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB)) | CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    if (strcmp(mode, "write-sleep-close") == 0) {
        size_t got = read_for(fd, buf, sizeof buf, 1500, 8000);
        if (write(report, buf, got) < 0) _exit(4);
    } else if (strcmp(mode, "sleep-read") == 0) {
        size_t i;
        if (read(go, &c, 1) != 1) _exit(4); /* the program has opened its port */
        for (i = 0; i < 1000; ++i) buf[i] = (unsigned char)('!' + i % 90);
        if (write(fd, buf, 1000) != 1000) _exit(4);
        if (read(go, &c, 1) != 1) _exit(4); /* it has checked */
    } else if (strcmp(mode, "event-fd") == 0) {
        if (read(go, &c, 1) != 1) _exit(4);
        if (write(fd, "x", 1) != 1) _exit(4);
        if (read(go, &c, 1) != 1) _exit(4); /* now read what it sends, then close */
        size_t got = read_for(fd, buf, sizeof buf, 1000, 5000);
        if (write(report, buf, got) < 0) _exit(4);
        if (read(go, &c, 1) != 1) _exit(4);
        close(fd);
        if (read(go, &c, 1) != 1) _exit(4);
    }
    _exit(0);
}

static int start_far(const char* mode) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 0;
    far_pid = fork();
    if (far_pid < 0) return 0;
    if (far_pid == 0) {
        close(up[0]);
        close(down[1]);
        far_program(mode, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    from_far = up[0];
    to_far = down[1];
    return 1;
}

static void tell_far(void) {
    if (write(to_far, "g", 1) != 1) perror("between_calls: the far program");
}

static int end_far(void) {
    int status = 0;
    double end = now_s() + 10;
    while (now_s() < end) {
        pid_t r = waitpid(far_pid, &status, WNOHANG);
        if (r == far_pid) {
            far_pid = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        sleep_s(0.01);
    }
    kill(far_pid, SIGKILL);
    waitpid(far_pid, &status, 0);
    far_pid = -1;
    return 0;
}

/* Until the far program holds the slave (CTS and DSR on), at most 10 s. */
static int wait_for_far(int16_t port) {
    double end = now_s() + 10;
    while (now_s() < end) {
        int16_t line, modem;
        stat_v1(port, &line, &modem);
        if ((modem & (MSR_CTS | MSR_DSR)) == (MSR_CTS | MSR_DSR)) return 1;
        sleep_s(0.01);
    }
    return 0;
}

static int open_port(int16_t port, int16_t queue, int16_t baud) {
    void* buf = varnel_far_alloc((uint16_t)(2 * queue));
    if (!buf || open_v1(port, queue, queue, 0, 0, buf) != RC_OK) return 0;
    return setop_v1(port, 1, baud) == RC_OK;
}

static int power_on_pty(const char* mode, const char* dir) {
    char config[700];
    snprintf(link_path, sizeof link_path, "%s/%s.pty", dir, mode);
    unlink(link_path);
    if (!start_far(mode)) return 0;
    snprintf(config, sizeof config, "com1=pty:%s", link_path);
    return varnel_power_on(config) == RC_OK;
}

/* wrtst_v1, a sleep of 2 s, close_v1: the far side has every character. */
static int write_sleep_close(const char* dir) {
    char text[101];
    unsigned char got[4096];
    int16_t n = 0;
    int i;
    ssize_t k;
    size_t total = 0;
    for (i = 0; i < 100; ++i) text[i] = (char)('A' + i % 26);
    text[100] = 0;
    if (!power_on_pty("write-sleep-close", dir)) return failed("power on");
    if (!open_port(1, 512, BAUD_9600)) return failed("open COM1");
    if (!wait_for_far(1)) return failed("the far program never opened the pty");
    if (wrtst_v1(1, 100, text, &n) != RC_OK || n != 100) return failed("wrtst_v1");
    sleep_s(2.0); /* 100 characters at 9600 bit/s take 0.1 s */
    close_v1(1);
    varnel_power_off();
    while (total < sizeof got && (k = read(from_far, got + total, sizeof got - total)) > 0) total += (size_t)k;
    if (!end_far()) return failed("the far program failed");
    if (total != 100 || memcmp(got, text, 100) != 0) {
        fprintf(stderr, "between_calls: the far side got %zu of 100 characters\n", total);
        return 1;
    }
    return 0;
}

/* 1000 bytes written by the far side while the program sleeps 3 s are in the queue after. */
static int sleep_read(const char* dir) {
    unsigned char got[1000];
    int16_t n = 0, in = 0;
    uint16_t status = 0;
    int i;
    if (!power_on_pty("sleep-read", dir)) return failed("power on");
    if (!open_port(1, 2048, BAUD_9600)) return failed("open COM1");
    if (!wait_for_far(1)) return failed("the far program never opened the pty");
    tell_far();
    sleep_s(3.0); /* 1000 characters at 9600 bit/s take 1.04 s */
    if (qsize_v1(1, &in, &status) != RC_OK) return failed("qsize_v1");
    if (in != 1000) {
        fprintf(stderr, "between_calls: %d of 1000 characters in the queue after the sleep\n", in);
        return 1;
    }
    if (rdst_v1(1, 1000, got, &n, &in, &status) != RC_OK || n != 1000) return failed("rdst_v1");
    for (i = 0; i < 1000; ++i)
        if (got[i] != (unsigned char)('!' + i % 90)) return failed("characters out of order");
    if (status & (S_LOST | S_PARITY | S_OVERRUN | S_FRAMING)) return failed("a status error came with them");
    tell_far();
    close_v1(1);
    varnel_power_off();
    return end_far() ? 0 : failed("the far program failed");
}

/* ---- two threads, two ports ---- */

struct worker {
    int16_t port;
    double until;
    long rounds;
    long bad;
    uint32_t sum; /* of every character read back */
};

/* Writes a block, reads it back through the loopback plug, checks it; until `until`. */
static void* echo_rounds(void* arg) {
    struct worker* w = (struct worker*)arg;
    unsigned char out[48], in[64];
    while (now_s() < w->until) {
        int16_t n = 0, got = 0, left = 0;
        uint16_t status = 0;
        double give_up = now_s() + 2;
        int i;
        for (i = 0; i < 48; ++i) out[i] = (unsigned char)(w->port * 50 + (w->rounds + i) % 50);
        if (wrtst_v1(w->port, 48, out, &n) != RC_OK || n != 48) ++w->bad;
        while (got < 48 && now_s() < give_up) {
            int16_t k = 0;
            if (iwait_v1(w->port, 2, &status, NULL) != RC_OK) continue;
            rdst_v1(w->port, (int16_t)(64 - got), in + got, &k, &left, &status);
            if (status & (S_LOST | S_PARITY | S_OVERRUN | S_FRAMING)) ++w->bad;
            got = (int16_t)(got + k);
        }
        if (got != 48 || memcmp(in, out, 48) != 0) ++w->bad;
        for (i = 0; i < got; ++i) w->sum += in[i];
        ++w->rounds;
    }
    return NULL;
}

static int threads(void) {
    struct worker alone[2], both[2];
    pthread_t t[2];
    int i;
    if (varnel_power_on("com1=loopback com2=loopback") != RC_OK) return failed("power on");
    for (i = 0; i < 2; ++i)
        if (!open_port((int16_t)(i + 1), 256, BAUD_19200)) return failed("open");
    /* One thread, the two ports in turn, 1 s each. */
    for (i = 0; i < 2; ++i) {
        memset(&alone[i], 0, sizeof alone[i]);
        alone[i].port = (int16_t)(i + 1);
        alone[i].until = now_s() + 1;
        echo_rounds(&alone[i]);
    }
    /* Two threads at once, 5 s. */
    for (i = 0; i < 2; ++i) {
        memset(&both[i], 0, sizeof both[i]);
        both[i].port = (int16_t)(i + 1);
        both[i].until = now_s() + 5;
        if (pthread_create(&t[i], NULL, echo_rounds, &both[i]) != 0) return failed("pthread_create");
    }
    for (i = 0; i < 2; ++i) pthread_join(t[i], NULL);
    for (i = 0; i < 2; ++i) {
        PORT* block = NULL;
        if (alone[i].bad || both[i].bad || alone[i].rounds == 0 || both[i].rounds == 0) {
            fprintf(stderr, "between_calls: COM%d: %ld of %ld rounds bad alone, %ld of %ld on two threads\n", i + 1,
                    alone[i].bad, alone[i].rounds, both[i].bad, both[i].rounds);
            return 1;
        }
        /* Each round echoes the same 48 characters whoever else runs: ~5x the rounds of 1 s. */
        if (both[i].rounds < 2 * alone[i].rounds) {
            fprintf(stderr, "between_calls: COM%d: %ld rounds in 5 s on two threads, %ld in 1 s alone\n", i + 1,
                    both[i].rounds, alone[i].rounds);
            return 1;
        }
        if (pctrl_v1((int16_t)(i + 1), &block) != RC_OK || block->lost_count != 0)
            return failed("characters were lost");
    }
    varnel_power_off();
    return 0;
}

/* ---- the program's own poll loop ---- */

/* Until the event fd is readable (then it is read), at most 3 s. */
static int woken(int fd) {
    uint64_t count;
    if (!wait_readable(fd, 3000)) return 0;
    return read(fd, &count, sizeof count) == (ssize_t)sizeof count;
}

static int event_fd(const char* dir) {
    int fd, wakes = 0;
    int16_t in = 0, out = 0, n = 0, line = 0, modem = 0;
    uint16_t status = 0;
    unsigned char got[4096];
    char text[200];
    ssize_t k;
    if (varnel_event_fd() != -1) return failed("an event fd with no PC");
    if (!power_on_pty("event-fd", dir)) return failed("power on");
    fd = varnel_event_fd();
    if (fd < 0) return failed("varnel_event_fd");
    if (!open_port(1, 512, BAUD_9600)) return failed("open COM1");
    if (!wait_for_far(1)) return failed("the far program never opened the pty");
    /* Input. */
    while (wait_readable(fd, 0)) woken(fd);
    qsize_v1(1, &in, &status);
    tell_far();
    while (in == 0 && woken(fd)) qsize_v1(1, &in, &status);
    if (in != 1) return failed("no wake-up for input");
    /* Drain: 200 characters, about 0.2 s; the loop wakes until the queue is empty. */
    memset(text, 'd', sizeof text);
    tell_far();
    if (wrtst_v1(1, 200, text, &n) != RC_OK || n != 200) return failed("wrtst_v1");
    oqsiz_v1(1, &out);
    while (out > 0 && woken(fd)) {
        ++wakes;
        oqsiz_v1(1, &out);
    }
    if (out != 0) return failed("no wake-up for the drained output queue");
    k = read(from_far, got, sizeof got);
    if (k != 200) {
        fprintf(stderr, "between_calls: the far side got %zd of 200\n", k);
        return 1;
    }
    /* A modem line: the far program closes the slave, DSR drops. */
    stat_v1(1, &line, &modem);
    if (!(modem & MSR_DSR)) return failed("DSR is off before the close");
    while (wait_readable(fd, 0)) woken(fd);
    tell_far();
    while ((modem & MSR_DSR) && woken(fd)) stat_v1(1, &line, &modem);
    if (modem & MSR_DSR) return failed("no wake-up for the modem line");
    tell_far();
    close_v1(1);
    varnel_power_off();
    if (varnel_event_fd() != -1) return failed("an event fd after power-off");
    return end_far() ? 0 : failed("the far program failed");
}

/* Ends with the PC on and a port open: the library powers off as the program exits (the
 * pty's link goes), and the exit status is the program's. */
static int exit_on(const char* dir) {
    snprintf(link_path, sizeof link_path, "%s/exit-on.pty", dir);
    unlink(link_path);
    char config[700];
    snprintf(config, sizeof config, "com1=pty:%s com2=loopback", link_path);
    if (varnel_power_on(config) != RC_OK) return failed("power on");
    if (!open_port(2, 256, BAUD_19200) || wrtst_v1(2, 5, "bye!\n", NULL) != RC_OK) return failed("COM2");
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: between_calls write-sleep-close|sleep-read|threads|event-fd|exit-on DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    alarm(60); /* whatever happens, no test hangs */
    if (strcmp(argv[1], "write-sleep-close") == 0) return write_sleep_close(argv[2]);
    if (strcmp(argv[1], "sleep-read") == 0) return sleep_read(argv[2]);
    if (strcmp(argv[1], "threads") == 0) return threads();
    if (strcmp(argv[1], "event-fd") == 0) return event_fd(argv[2]);
    if (strcmp(argv[1], "exit-on") == 0) return exit_on(argv[2]);
    fprintf(stderr, "between_calls: unknown mode %s\n", argv[1]);
    return 2;
}

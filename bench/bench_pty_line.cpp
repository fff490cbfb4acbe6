// A COM port on a pty at 115200 bit/s 8N1, on the real clock, against socat relaying the
// same bytes between two ptys.
//
// 1. Full duplex for SECONDS (default 20): a program on the pty's slave (a child process)
//    writes a counting pattern as fast as the line takes it and checks what it reads; the
//    PC (this process) does the same with rdst_v1 and wrtst_v1 through the driver's
//    interrupt-driven queues. At the same time socat relays between two ptys, and a feeder
//    process writes the same pattern into each end at the line's rate, 16 bytes at a time
//    (as our endpoint hands the host a stream), and checks what comes out of the other.
//    Prints characters per second each way, characters lost, and the CPU time (user +
//    system) of our process and of socat per megabyte moved. Run twice: with no flow
//    control, then with RTS/CTS (the driver's RTS at nine tenths of its input queue, its
//    output only while CTS is on).
// 2. Round trip of one character: the slave program writes one character, the PC reads it
//    with rdch_v1 in a loop and writes it back with wrtch_v1, the slave reads it again.
//    Then the same trips through a pty that a plain program echoes, the host's own part.
//    Prints the percentiles of both, and what ours takes over the host's beyond the two
//    character times of the line.
//
//   build/bench_pty_line [SECONDS] [ROUND_TRIPS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "driver/port.h"
#include "endpoint/pty.h"
#include "level1/level1.h"
#include "level2/level2.h"
#include "pc/machine.h"

namespace {

constexpr int kBps = 115200;
constexpr double kLineLimit = kBps / 10.0;  // 8N1: ten bits a character

double self_cpu_s() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Checks a counting pattern (bench_util.h): counts what arrived and what is missing (gaps
// in the count).
struct Checker : bench_checker {
    Checker() : bench_checker{} {}
    void take(const uint8_t* p, size_t n) { bench_check(this, p, n); }
};

// What a far-side process reports at the end.
struct FarReport {
    uint64_t sent = 0, got = 0, bad = 0;
    uint64_t got_in_window = 0;
};

bool write_full(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w > 0) c += w, n -= size_t(w);
        else if (w < 0 && errno != EINTR) return false;
    }
    return true;
}


// The program on our pty's slave: writes the pattern as fast as the line takes it from
// `start_at` to `stop_at`, reads and checks until `end_at`.
FarReport far_on_pty(const std::string& slave, double start_at, double stop_at, double end_at) {
    FarReport r;
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return r;
    bench_raw(fd);
    bench_sleep_until(start_at);
    Checker in;
    uint8_t next = 0;
    uint8_t out[512], buf[4096];
    while (bench_now() < end_at) {
        bool writing = bench_now() < stop_at;
        pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                in.take(buf, size_t(n));
                if (bench_now() < stop_at) r.got_in_window = in.got;
            }
        }
        if (writing && (p.revents & POLLOUT)) {
            for (auto& b : out) b = next++;
            ssize_t w = write(fd, out, sizeof out);
            if (w > 0) {
                r.sent += uint64_t(w);
                next = uint8_t(next - (sizeof out - size_t(w)));
            } else {
                next = uint8_t(next - sizeof out);
            }
        }
    }
    r.got = in.got;
    r.bad = in.bad;
    close(fd);
    return r;
}

// The feeder of socat's two ptys: into each, the pattern at the line's rate in 16-byte
// pieces; out of each, the other's pattern checked.
void feed_socat(const std::string& a, const std::string& b, double start_at, double stop_at, double end_at,
                FarReport rep[2]) {
    int fd[2] = {open(a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)};
    if (fd[0] < 0 || fd[1] < 0) return;
    bench_raw(fd[0]);
    bench_raw(fd[1]);
    bench_sleep_until(start_at);
    Checker in[2];
    uint8_t next[2] = {0, 0};
    constexpr int kPiece = 16;
    const double every = kPiece / kLineLimit;
    double due = bench_now();
    uint8_t buf[4096];
    while (bench_now() < end_at) {
        double t = bench_now();
        if (t < stop_at && t >= due) {
            for (int k = 0; k < 2; ++k) {
                uint8_t piece[kPiece];
                for (auto& c : piece) c = next[k]++;
                if (write_full(fd[k], piece, kPiece)) rep[k].sent += kPiece;
            }
            due += every;
        }
        pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        double wait = (t < stop_at ? due : end_at) - bench_now();
        int ms_wait = wait > 0 ? int(wait * 1000) : 0;
        if (poll(p, 2, ms_wait) > 0) {
            for (int k = 0; k < 2; ++k)
                if (p[k].revents & POLLIN) {
                    ssize_t n = read(fd[k], buf, sizeof buf);
                    if (n > 0) {
                        in[k].take(buf, size_t(n));
                        if (bench_now() < stop_at) rep[k].got_in_window = in[k].got;
                    }
                }
        } else if (ms_wait == 0 && t < stop_at) {
            // Less than a millisecond to the next piece: wait for it exactly.
            double left = due - bench_now();
            if (left > 0) {
                timespec ts{0, long(left * 1e9)};
                nanosleep(&ts, nullptr);
            }
        }
    }
    for (int k = 0; k < 2; ++k) {
        rep[k].got = in[k].got;
        rep[k].bad = in[k].bad;
        close(fd[k]);
    }
}

// Runs `body` in a child process that writes its result into a pipe.
template <class T, class F>
pid_t spawn(int& rd, F body) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        T result = body();
        write_full(p[1], &result, sizeof result);
        _exit(0);
    }
    close(p[1]);
    rd = p[0];
    return pid;
}

template <class T>
bool collect(pid_t pid, int rd, T& out) {
    size_t done = 0;
    char* c = reinterpret_cast<char*>(&out);
    while (done < sizeof out) {
        ssize_t n = read(rd, c + done, sizeof out - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(rd);
    waitpid(pid, nullptr, 0);
    return done == sizeof out;
}

void open_port() {
    if (open_v2(1, 4096, 4096, 4, 0x3F8) != RC_OK) {
        std::fprintf(stderr, "bench_pty_line: open_v2 failed\n");
        std::exit(1);
    }
    PORT_OPTIONS o{};
    retop_v2(1, &o);
    o.baud_rate = 9600;
    o.parity = 0;
    o.data_bits = 8;
    o.stop_bits = 1;
    o.remote_flow = 0;
    o.local_flow = 0;
    setop_v2(1, &o);
}

void set_115200(pc::Machine& m) {
    uint8_t lcr = m.in(0x3FB);
    m.out(0x3FB, uint8_t(lcr | 0x80));
    m.out(0x3F8, 1);
    m.out(0x3F9, 0);
    m.out(0x3FB, lcr);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    signal(SIGPIPE, SIG_IGN);

    pc::Config cfg;
    cfg.clock = pc::ClockMode::Real;
    pc::Machine m(cfg);
    endpoint::Pty pty(m, "");
    m.attach(1, &pty);
    m.sti();
    open_port();
    set_115200(m);

    const std::string slave = pty.slave_path();
    // Phase 1 with the flow control asked for: none, or RTS/CTS (the driver drops RTS at
    // nine tenths of its input queue and sends only while CTS is on).
    auto duplex = [&](const char* label, bool rtscts) -> bool {
        if (rtscts) hflow_v2(1, 1, 0);
        setop_v1(1, 9, rtscts ? 1 : 0);
        iflsh_v1(1);
        PORT* port = nullptr;
        pctrl_v1(1, &port);
        const unsigned lost0 = port ? port->lost_count : 0u;
        const size_t pty_lost0 = pty.lost();
        // socat between two ptys, linked in a private directory.
        char dir[] = "/tmp/varnel-bench-XXXXXX";
        if (!mkdtemp(dir)) return false;
        const std::string la = std::string(dir) + "/a", lb = std::string(dir) + "/b";
        pid_t socat = fork();
        if (socat == 0) {
            std::string x = "pty,raw,echo=0,link=" + la, y = "pty,raw,echo=0,link=" + lb;
            execlp("socat", "socat", x.c_str(), y.c_str(), (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && (access(la.c_str(), F_OK) != 0 || access(lb.c_str(), F_OK) != 0); ++i) usleep(10000);
        if (access(la.c_str(), F_OK) != 0 || access(lb.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "bench_pty_line: socat did not make its ptys\n");
            kill(socat, SIGTERM);
            waitpid(socat, nullptr, 0);
            return false;
        }

        // ---- 1. full duplex ----
        // After the window, time for what the kernel and the queues still hold to arrive.
        const double start = bench_now() + 0.2, stop = start + seconds, end = stop + 3.0;
        int far_rd = -1, feed_rd = -1;
        pid_t far = spawn<FarReport>(far_rd, [&] { return far_on_pty(slave, start, stop, end); });
        struct Two {
            FarReport r[2];
        };
        pid_t feeder = spawn<Two>(feed_rd, [&] {
            Two t;
            feed_socat(la, lb, start, stop, end, t.r);
            return t;
        });

        Checker pc_in;
        uint64_t pc_sent = 0, pc_in_window = 0;
        uint8_t next = 0;
        static uint8_t rbuf[512];
        static uint8_t wbuf[512];
        double cpu0 = -1, socat0 = -1, cpu1 = 0, socat1 = 0;
        uint64_t sleeps0 = 0, sleeps1 = 0;
        // The PC program works a tick at a time: it waits one tick (wait_v1, asleep in the
        // machine's idle wait while the interrupts fill and empty the queues), then reads what
        // came and tops up what goes.
        while (bench_now() < end) {
            wait_v1(1);
            double t = bench_now();
            if (cpu0 < 0 && t >= start) cpu0 = self_cpu_s(), socat0 = bench_proc_cpu(socat), sleeps0 = m.host_sleeps();
            while (cpu0 >= 0 && t < stop) {
                int16_t queued = 0;
                oqsiz_v1(1, &queued);
                int16_t room = int16_t(std::min<int>(int(sizeof wbuf), 4095 - queued));
                if (room < 64) break;
                for (int i = 0; i < room; ++i) wbuf[i] = uint8_t(next + i);
                int16_t w = 0;
                wrtst_v1(1, room, wbuf, &w);
                pc_sent += uint64_t(w);
                next = uint8_t(next + w);
            }
            if (cpu1 == 0 && t >= stop)
                cpu1 = self_cpu_s(), socat1 = bench_proc_cpu(socat), pc_in_window = pc_in.got, sleeps1 = m.host_sleeps();
            for (;;) {
                int16_t n = 0, count = 0;
                uint16_t st = 0;
                if (rdst_v1(1, sizeof rbuf, rbuf, &n, &count, &st) != RC_OK || n <= 0) break;
                pc_in.take(rbuf, size_t(n));
            }
        }
        const unsigned port_lost = (port ? port->lost_count : 0u) - lost0;
        const size_t pty_lost = pty.lost() - pty_lost0;
        FarReport fr;
        Two feed;
        collect(far, far_rd, fr);
        collect(feeder, feed_rd, feed);

        const double window = stop - start;
        const uint64_t pc_lost = (fr.sent - pc_in.got) + pc_in.bad + port_lost + pty_lost;
        const uint64_t far_lost = (pc_sent - fr.got) + fr.bad;
        const double our_mb = double(pc_in_window + fr.got_in_window) / 1e6;
        const double our_cpu = cpu1 - cpu0;
        const uint64_t socat_lost = (feed.r[0].sent - feed.r[1].got) + (feed.r[1].sent - feed.r[0].got) + feed.r[0].bad + feed.r[1].bad;
        const double socat_mb = double(feed.r[0].got_in_window + feed.r[1].got_in_window) / 1e6;
        const double socat_cpu = socat1 - socat0;
        std::printf("115200 8N1 full duplex through a pty, %s, %.0f s (line limit %.0f chars/s each way)\n", label, window, kLineLimit);
        std::printf("  ours : far->PC %8.1f chars/s, PC->far %8.1f chars/s, lost %llu, CPU %.3f s for %.3f MB = %.3f s/MB\n",
                    double(pc_in_window) / window, double(fr.got_in_window) / window,
                    (unsigned long long)(pc_lost + far_lost), our_cpu, our_mb, our_cpu / our_mb);
        std::printf("  socat: a->b    %8.1f chars/s, b->a    %8.1f chars/s, lost %llu, CPU %.3f s for %.3f MB = %.3f s/MB\n",
                    double(feed.r[1].got_in_window) / window, double(feed.r[0].got_in_window) / window,
                    (unsigned long long)socat_lost, socat_cpu, socat_mb, socat_cpu / socat_mb);
        std::printf("  (ours lost: far->PC %llu short + %llu out of order, driver %u, endpoint %zu; PC->far %llu short + %llu)\n",
                    (unsigned long long)(fr.sent - pc_in.got), (unsigned long long)pc_in.bad, port_lost,
                    pty_lost, (unsigned long long)(pc_sent - fr.got), (unsigned long long)fr.bad);
        std::printf("  CPU per MB, ours / socat: %.2f (our process slept %.0f times a second)\n",
                    (our_cpu / our_mb) / (socat_cpu / socat_mb), double(sleeps1 - sleeps0) / window);
        kill(socat, SIGTERM);
        waitpid(socat, nullptr, 0);
        rmdir(dir);
        return true;
    };
    if (!duplex("no flow control", false) || !duplex("RTS/CTS", true)) return 1;

    // ---- 2. round trip of one character ----
    iflsh_v1(1);
    struct Trips {
        int n = 0;
        double us[4000];
    };
    const int want = std::min(trips, 4000);
    int trip_rd = -1;
    // The program on the slave: a character, its echo, a pause, so each trip starts from
    // an idle line.
    auto trips_on = [&](const std::string& path) {
        Trips r;
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return r;
        bench_raw(fd);
        usleep(200000);  // the far side sees this one arrive
        tcflush(fd, TCIFLUSH);
        unsigned seed = 1;
        for (int i = 0; i < want; ++i) {
            uint8_t c = uint8_t('A' + i % 26), back = 0;
            double t0 = bench_now();
            if (write(fd, &c, 1) != 1) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0 || read(fd, &back, 1) != 1 || back != c) break;
            r.us[r.n++] = (bench_now() - t0) * 1e6;
            seed = seed * 1103515245u + 12345u;
            usleep(500 + (seed >> 16) % 1500);
        }
        close(fd);
        return r;
    };
    pid_t tripper = spawn<Trips>(trip_rd, [&] { return trips_on(slave); });
    // The PC echoes until the slave program is done (it writes its results and ends).
    const double trip_end = bench_now() + 60;
    pollfd done{trip_rd, POLLIN, 0};

    for (uint32_t i = 0;; ++i) {
        // A look at whether it is done now and then (the look is a system call).
        if (i % 4096 == 0 && (bench_now() >= trip_end || poll(&done, 1, 0) != 0)) break;
        uint8_t c;
        int16_t count;
        uint16_t st;
        if (rdch_v1(1, &c, &count, &st) == RC_OK) wrtch_v1(1, c);
    }
    Trips* tr = new Trips;
    collect(tripper, trip_rd, *tr);
    // The host's own part, beside it: the same trips through a pty whose master a plain
    // program echoes (two wake-ups and four system calls, no line). What a line costs is
    // what ours takes over that.
    Trips* host = new Trips;
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        if (name) {
            const std::string path = name;
            pid_t echo = fork();
            if (echo == 0) {
                uint8_t c;
                for (;;) {
                    pollfd p{master, POLLIN, 0};
                    if (poll(&p, 1, -1) > 0 && read(master, &c, 1) == 1 && write(master, &c, 1) != 1) _exit(1);
                }
            }
            int host_rd = -1;
            pid_t p = spawn<Trips>(host_rd, [&] { return trips_on(path); });
            collect(p, host_rd, *host);
            kill(echo, SIGKILL);
            waitpid(echo, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    auto sorted = [](const Trips& t) {
        std::vector<double> v(t.us, t.us + t.n);
        std::sort(v.begin(), v.end());
        return v;
    };
    auto at = [](const std::vector<double>& v, int q) { return v[std::min(v.size() - 1, v.size() * size_t(q) / 100)]; };
    const std::vector<double> v = sorted(*tr), h = sorted(*host);
    const double char_us = 1e6 / kLineLimit;
    for (auto [label, w] : {std::pair<const char*, const std::vector<double>*>{"ours", &v}, {"host", &h}}) {
        if (w->empty()) continue;
        std::printf("  round trip percentiles, %s (us):", label);
        for (int q : {10, 50, 90, 95, 98, 99}) std::printf(" p%d %.0f", q, at(*w, q));
        std::printf(" max %.0f\n", w->back());
    }
    if (!v.empty()) {
        std::printf("round trip of one character at 115200 (%d trips): median %.0f us, p99 %.0f us "
                    "(two character times %.0f us; goal p99 <= %.0f us)\n",
                    tr->n, at(v, 50), at(v, 99), 2 * char_us, 2 * char_us + 200);
        if (!h.empty())
            std::printf("  the host's own pty echo (no line): median %.0f us, p99 %.0f us; ours over it "
                        "less two character times: median %.0f us, p99 %.0f us\n",
                        at(h, 50), at(h, 99), at(v, 50) - at(h, 50) - 2 * char_us,
                        at(v, 99) - at(h, 99) - 2 * char_us);
    } else {
        std::printf("round trip: no trip completed\n");
    }
    delete host;
    delete tr;
    close_v1(1);
    m.attach(1, nullptr);
    return 0;
}

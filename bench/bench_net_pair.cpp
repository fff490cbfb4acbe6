// Two PCs calling each other over TCP on 127.0.0.1, each in a process of its own (the
// library runs one machine per process): one on listen:, one on tcp:, COM1 at 115200 8N1
// opened by the driver, each program writing a counting stream and checking the other's,
// for SECONDS of real time (default 20). Then socat relays the same bytes the same way
// (two socat processes joined over TCP, each fed and read at the line's rate through a
// pipe). For each: characters per second each way (a 115200 8N1 line carries at most
// 11,520), characters lost or out of order, and CPU (user + system of the two processes,
// from wait4) per megabyte carried.
//
//   bench_net_pair [SECONDS [DIVISOR]]     (DIVISOR 1: 115200 bit/s, 2: 57600, ...)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "endpoint/net.h"
#include "level1/level1.h"
#include "pc/machine.h"

namespace {

using wire::kMilli;
using wire::kSecond;
using wire::Time;

int g_divisor = 1;          // 115200 bit/s
int g_rate = 11520;        // characters per second at 115200 / divisor, 8N1

struct Side {
    uint64_t sent = 0;       // characters handed on and gone (the driver's queue drained)
    uint64_t received = 0;   // characters that came in
    uint64_t in_window = 0;  // of them, in the timed window
    uint64_t out_of_order = 0;
    double window_s = 0;
    bool ok = false;
};

struct Run {
    Side a, b;
    double cpu_s = 0;
};

double rusage_s(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Checks a counting stream (byte i is i mod 256): a byte that is not the next one counts.
struct Checker {
    uint8_t next = 0;
    uint64_t bad = 0;
    void take(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (uint8_t(p[i]) != next) ++bad;
            next = uint8_t(p[i] + 1);
        }
    }
};

// ---- the PCs ----

Side pc_side(endpoint::NetKind kind, uint16_t port, int port_pipe, double seconds) {
    Side s;
    pc::Config cfg;
    cfg.clock = pc::ClockMode::Real;
    pc::Machine m(cfg);
    endpoint::NetPlug plug(m, kind, "127.0.0.1", port);
    std::string error;
    if (!plug.open(error)) {
        std::fprintf(stderr, "bench_net_pair: %s\n", error.c_str());
        return s;
    }
    if (port_pipe >= 0) {
        uint16_t p = plug.local_port();
        if (::write(port_pipe, &p, sizeof p) != sizeof p) return s;
    }
    m.attach(1, &plug);
    m.sti();
    m.cli();  // the divisor, 8N1
    m.out(0x3FB, 0x83);
    m.out(0x3F8, uint8_t(g_divisor));
    m.out(0x3F9, 0);
    m.out(0x3FB, 0x03);
    m.sti();
    constexpr int16_t kQueue = 4096;
    if (open_v1(1, kQueue, kQueue, 4, 0x3F8, m.host(m.far_alloc(2 * kQueue), 2 * kQueue)) != RC_OK) return s;

    auto dcd = [&] {
        int16_t line = 0, modem = 0;
        stat_v1(1, &line, &modem);
        return (modem & 0x80) != 0;
    };
    const Time up_by = m.host_now() + 10 * kSecond;
    while (!dcd() && m.host_now() < up_by) m.run_for(kMilli);
    if (!dcd()) return s;

    Checker check;
    uint64_t accepted = 0;
    uint8_t next_out = 0;
    auto pump = [&](bool writing) {
        int16_t queued = 0;
        oqsiz_v1(1, &queued);
        if (writing && queued < kQueue - 512) {
            char buf[512];
            for (char& c : buf) c = char(next_out++);
            int16_t n = 0;
            wrtst_v1(1, int16_t(sizeof buf), buf, &n);
            next_out = uint8_t(next_out - (sizeof buf - size_t(std::max<int16_t>(n, 0))));
            accepted += uint64_t(std::max<int16_t>(n, 0));
        }
        char in[1024];
        int16_t n = 0, left = 0;
        uint16_t status = 0;
        if (rdst_v1(1, int16_t(sizeof in), in, &n, &left, &status) == RC_OK && n > 0) {
            check.take(in, size_t(n));
            s.received += uint64_t(n);
        }
        return queued;
    };
    const Time t0 = m.host_now(), t1 = t0 + Time(seconds * double(kSecond));
    while (m.host_now() < t1) {
        pump(true);
        m.run_for(kMilli);
    }
    s.in_window = s.received;
    s.window_s = double(m.host_now() - t0) / double(kSecond);
    // The queues drain: what is still on its way arrives.
    const Time t2 = m.host_now() + 2 * kSecond;
    int16_t left = 0;
    while (m.host_now() < t2) {
        left = pump(false);
        m.run_for(kMilli);
    }
    s.sent = accepted - uint64_t(left);
    s.out_of_order = check.bad;
    s.ok = true;
    close_v1(1);
    m.attach(1, nullptr);
    return s;
}

// A child per PC; each sends its Side back through a pipe.
Run run_pcs(double seconds) {
    Run r;
    int port_pipe[2], res_a[2], res_b[2];
    if (::pipe(port_pipe) || ::pipe(res_a) || ::pipe(res_b)) return r;
    pid_t a = ::fork();
    if (a == 0) {
        Side s = pc_side(endpoint::NetKind::Listen, 0, port_pipe[1], seconds);
        ssize_t w = ::write(res_a[1], &s, sizeof s);
        _exit(w == sizeof s ? 0 : 1);
    }
    uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return r;
    pid_t b = ::fork();
    if (b == 0) {
        Side s = pc_side(endpoint::NetKind::Tcp, port, -1, seconds);
        ssize_t w = ::write(res_b[1], &s, sizeof s);
        _exit(w == sizeof s ? 0 : 1);
    }
    if (::read(res_a[0], &r.a, sizeof r.a) != sizeof r.a) r.a.ok = false;
    if (::read(res_b[0], &r.b, sizeof r.b) != sizeof r.b) r.b.ok = false;
    for (pid_t p : {a, b}) {
        int st = 0;
        rusage u{};
        ::wait4(p, &st, 0, &u);
        r.cpu_s += rusage_s(u);
    }
    return r;
}

// ---- socat ----

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// socat with its STDIO on one end of a socket pair; the other end is returned.
pid_t start_socat(const std::string& address, int& fd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) return -1;
    pid_t p = ::fork();
    if (p == 0) {
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::execlp("socat", "socat", "-b", "4096", "STDIO", address.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(sv[1]);
    fd = sv[0];
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return p;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The same streams through two socats, fed at the line's rate from here.
Run run_socat(double seconds) {
    Run r;
    const uint16_t port = free_port();
    int fa = -1, fb = -1;
    pid_t a = start_socat("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", fa);
    ::usleep(200000);  // the listener is up
    pid_t b = start_socat("TCP:127.0.0.1:" + std::to_string(port) + ",retry=50,interval=0.1", fb);
    if (a < 0 || b < 0) return r;
    struct Feed {
        int fd;
        Side* side;
        Checker check;
        uint64_t due = 0;
        uint8_t next = 0;
    } feeds[2] = {{fa, &r.a, {}}, {fb, &r.b, {}}};
    const double t0 = now_s(), t1 = t0 + seconds, t2 = t1 + 2;
    for (double t = now_s(); t < t2; t = now_s()) {
        for (Feed& f : feeds) {
            if (t < t1) {
                // At the line's rate: what is due by now.
                const uint64_t due = uint64_t((t - t0) * g_rate);
                while (f.side->sent < due) {
                    char buf[512];
                    size_t k = size_t(std::min<uint64_t>(sizeof buf, due - f.side->sent));
                    for (size_t i = 0; i < k; ++i) buf[i] = char(uint8_t(f.next + i));
                    ssize_t n = ::send(f.fd, buf, k, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    f.next = uint8_t(f.next + n);
                    f.side->sent += uint64_t(n);
                }
            }
            char in[8192];
            ssize_t n;
            while ((n = ::recv(f.fd, in, sizeof in, 0)) > 0) {
                f.check.take(in, size_t(n));
                f.side->received += uint64_t(n);
                if (now_s() < t1) f.side->in_window += uint64_t(n);
            }
        }
        ::usleep(1000);
    }
    for (Feed& f : feeds) {
        f.side->window_s = seconds;
        f.side->out_of_order = f.check.bad;
        f.side->ok = true;
        ::close(f.fd);
    }
    for (pid_t p : {a, b}) {
        int st = 0;
        rusage u{};
        ::kill(p, SIGTERM);
        ::wait4(p, &st, 0, &u);
        r.cpu_s += rusage_s(u);
    }
    return r;
}

void print(const char* name, const Run& r) {
    if (!r.a.ok || !r.b.ok) {
        std::printf("%-8s failed to run\n", name);
        return;
    }
    // b received what a sent, and a what b sent.
    const double ab = double(r.b.in_window) / r.b.window_s, ba = double(r.a.in_window) / r.a.window_s;
    const long long lost_ab = (long long)r.a.sent - (long long)r.b.received;
    const long long lost_ba = (long long)r.b.sent - (long long)r.a.received;
    const double mb = double(r.a.received + r.b.received) / 1e6;
    std::printf("%-8s %9.1f %9.1f %8lld %8lld %8llu %8llu %9.3f %9.3f\n", name, ab, ba, lost_ab, lost_ba,
                (unsigned long long)r.b.out_of_order, (unsigned long long)r.a.out_of_order, r.cpu_s,
                mb > 0 ? r.cpu_s / mb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (argc > 2) g_divisor = std::atoi(argv[2]);
    if (seconds <= 0 || g_divisor < 1 || g_divisor > 255) {
        std::fprintf(stderr, "usage: bench_net_pair [SECONDS [DIVISOR]]\n");
        return 2;
    }
    g_rate = 11520 / g_divisor;
    std::printf("%g s each, %d bit/s 8N1 (at most %d chars/s each way)\n", seconds, 115200 / g_divisor, g_rate);
    std::printf("%-8s %9s %9s %8s %8s %8s %8s %9s %9s\n", "", "A->B c/s", "B->A c/s", "lost AB", "lost BA",
                "order AB", "order BA", "CPU s", "CPU s/MB");
    print("varnel", run_pcs(seconds));
    std::fflush(stdout);
    print("socat", run_socat(seconds));
    return 0;
}

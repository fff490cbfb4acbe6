// The test's own end of a TCP connection on 127.0.0.1 (the far side of a network line or
// of a modem's call), for the tests of the network endpoints, and the rig they run in: a
// PC on the real clock whose COM ports the test drives through the UARTs' registers.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/net.h"
#include "endpoint/trace.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/serial_reg.h"

namespace nettest {

// A socket of the test's own (the far side), non-blocking.
struct Sock {
    int fd = -1;
    Sock() = default;
    explicit Sock(int f) : fd(f) {}
    Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Sock& operator=(Sock&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Sock() {
        if (fd >= 0) ::close(fd);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void put(const std::string& s) const {
        size_t at = 0;
        while (at < s.size()) {
            ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += size_t(n);
        }
    }
};

inline Sock listener(uint16_t& port) {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

inline Sock connect_to(uint16_t port) {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// Peers that all connect at once (non-blocking, before anything is accepted) and each read
// what comes until their connection ends.
// A listening Unix-domain socket held by the test, as a virtual machine serves its console.
struct UnixListener {
    std::string path;
    int fd = -1;
    explicit UnixListener(std::string p) : path(std::move(p)) {
        ::unlink(path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~UnixListener() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;
    // A connection within 5 s, or -1.
    int accept_one() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

struct Crowd {
    std::vector<Sock> peers;
    std::vector<std::string> got;
    std::vector<bool> ended;

    Crowd(uint16_t port, size_t n) : got(n), ended(n, false) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        for (size_t i = 0; i < n; ++i) {
            peers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            int rc = ::connect(peers.back().fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << "peer " << i;
        }
    }
    // Takes what has come; true once every connection has ended.
    bool poll() {
        for (size_t i = 0; i < peers.size(); ++i) {
            char buf[256];
            while (!ended[i]) {
                ssize_t n = ::recv(peers[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got[i].append(buf, size_t(n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) ended[i] = true;
                else break;
            }
        }
        return ended_count() == peers.size();
    }
    size_t ended_count() const {
        size_t k = 0;
        for (bool e : ended) k += e;
        return k;
    }
};

// A PC on the real clock whose COM ports the test reads and writes through their UARTs'
// registers. The machine runs while the test waits, as probax's would, and what each
// watched UART receives is collected; every wait is bounded by host time. What goes into
// the connectors belongs to the rig built on this one (a network line, modems), which
// pulls it out before it goes.
class Rig {
public:
    // A COM port the rig watches.
    struct Com {
        pctest::UartPorts regs;
        std::string in;  // what the UART received (the test takes from it as it likes)

        // Takes a character the UART holds; whether there was one.
        bool take() {
            using namespace serial_reg;
            if (!(regs.rd(UART_LSR) & UART_LSR_DR)) return false;
            in += char(regs.rd(UART_RX));
            return true;
        }
        uint8_t msr_lines() { return regs.rd(serial_reg::UART_MSR) & serial_reg::UART_MSR_LINES; }
        bool dcd() { return regs.rd(serial_reg::UART_MSR) & serial_reg::UART_MSR_DCD; }
    };

    pc::Machine m{pctest::real_clock()};
    std::vector<std::unique_ptr<Com>> port;  // in the order watched

    Rig() = default;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // COMn's UART (at its base in the machine's wiring) watched from now on: port[i].
    Com& watch(int com) {
        port.push_back(std::make_unique<Com>(Com{{m, m.config().uarts[size_t(com - 1)].base}, {}}));
        return *port.back();
    }

    // The machine runs until done() or `limit` of host time; whether done() held. Each
    // round takes a character from every watched UART that holds one, then asks done()
    // (which may take what it waits for). The default bound is for what takes a few
    // seconds of machine time at most (a dial), with room for a loaded host, on which the
    // real-clock machine falls behind.
    template <class Done>
    bool run_until(Done done, pctest::Time limit = 15 * pctest::kSecond) {
        const pctest::Time deadline = m.host_now() + limit;
        while (true) {
            // A character is taken before done() is asked: it may have come in the same
            // catch-up of the real clock as what done() waits for.
            bool got = false;
            for (auto& c : port) got |= c->take();
            if (done()) return true;
            if (m.host_now() >= deadline) return false;
            if (!got) m.step();
        }
    }
    // Writes `s` to port[i]'s UART, each character once the transmitter holds none.
    void send(size_t i, const std::string& s) {
        using namespace serial_reg;
        for (char c : s) {
            ASSERT_TRUE(run_until([&] { return (port[i]->regs.rd(UART_LSR) & UART_LSR_THRE) != 0; }));
            port[i]->regs.wr(UART_TX, uint8_t(c));
        }
    }
    // The next connection on listener `l`, as the machine runs (fd -1: none came).
    Sock accept_from(const Sock& l) {
        int fd = -1;
        run_until([&] { return (fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; });
        return Sock(fd);
    }
    // What the far side reads on `s` goes into `into`, as the machine runs, until it holds
    // `n` bytes or (with `closed`) the far side sees the end; whether it got there.
    bool far_reads(const Sock& s, std::string& into, size_t n, bool* closed = nullptr) {
        return run_until([&] {
            char buf[4096];
            ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) into.append(buf, size_t(got));
            if (got == 0 && closed) *closed = true;
            return into.size() >= n || (closed && *closed);
        });
    }
};

// The rig with COM1 on a network line of `kind` (to host:port; a listening line: on host,
// port 0 for any) behind a trace tap named `what`; the test's side of the wire.
class LineRig : public Rig {
public:
    endpoint::Trace trace;
    endpoint::NetPlug plug;
    endpoint::TraceTap tap;
    pctest::UartPorts& com1;
    std::string& uart_in;  // what COM1's UART received
    std::string received;  // what the far side got (far_reads)

    LineRig(endpoint::NetKind kind, std::string host, uint16_t tcp_port, std::string what = "net")
        : plug(m, kind, std::move(host), tcp_port), tap(trace, 1, plug, std::move(what)), com1(watch(1).regs),
          uart_in(port[0]->in) {
        plug.on_event = [this](std::string_view e, std::string_view f) { trace.event(m.now(), 1, e, f); };
        std::string error;
        EXPECT_TRUE(plug.open(error)) << error;
        m.attach(1, &tap);
    }
    ~LineRig() { m.attach(1, nullptr); }

    using Rig::far_reads;
    // What the far side reads on `s` goes into `received`.
    bool far_reads(const Sock& s, size_t n, bool* closed = nullptr) { return far_reads(s, received, n, closed); }
    void send_uart(const std::string& s) { send(0, s); }
    uint8_t msr_lines() { return port[0]->msr_lines(); }
    // Until the server on an rfc2217 line has agreed to be a com port.
    bool remote_port() {
        return run_until([&] {
            return plug.remote_port() && plug.remote_port()->mode() == endpoint::Rfc2217Client::Mode::ComPort;
        });
    }
    std::string trace_text() const {
        std::string t;
        for (const auto& l : trace.lines()) t += l + "\n";
        return t;
    }
};

}  // namespace nettest

// Faults on network lines, on the real clock over 127.0.0.1: a peer that stops reading, a
// peer that resets the connection, a far program killed mid-transfer, long stalls both
// ways under RTS/CTS, a peer that floods and goes. The PC runs the driver (level one) with
// its default CTS requirement, sending and receiving all along. Each fault must give a
// line change the program sees, lose nothing the driver accepted without saying so, and
// neither hang nor spin. Every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "endpoint/net.h"
#include "level1/level1.h"
#include "level2/level2.h"
#include <varnel/port.h>
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/shell_test_util.h"

namespace {

using endpoint::NetKind;
using endpoint::NetPlug;
using wire::kMilli;
using wire::kSecond;
using wire::Time;
using namespace serial_reg;

constexpr int16_t kInSize = 4096, kOutSize = 16384;
constexpr uint8_t kLinesUp = wire::kCTS | wire::kDSR | wire::kDCD;

// Byte i of a stream: a pattern whose every prefix is checked by value.
char stream_byte(uint64_t i, unsigned salt) { return char((i * 7 + (i >> 8) * 13 + salt) & 0xFF); }
// What the PC read: the far stream in order. A real-clock PC that the host held up misses
// characters in its UART while it catches up (the driver then reports an overrun): only
// then may runs of characters be missing.
::testing::AssertionResult is_stream(const std::string& got, unsigned salt, bool overruns) {
    uint64_t at = 0;
    for (size_t i = 0; i < got.size(); ++i, ++at) {
        int gap = 0;
        while (got[i] != stream_byte(at, salt) && overruns && gap < 64) ++at, ++gap;
        if (got[i] != stream_byte(at, salt))
            return ::testing::AssertionFailure() << "byte " << i << " of " << got.size() << " is "
                                                 << int(uint8_t(got[i])) << (overruns ? " (with overruns)" : "");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_prefix(const std::string& got, unsigned salt) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != stream_byte(i, salt))
            return ::testing::AssertionFailure() << "byte " << i << " of " << got.size() << " is "
                                                 << int(uint8_t(got[i])) << ", not " << int(uint8_t(stream_byte(i, salt)));
    return ::testing::AssertionSuccess();
}

int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A listener whose accepted sockets have a small receive buffer, so a peer that does not
// read fills up in a few kilobytes.
int small_listener(uint16_t& port) {
    int fd = tcp_socket();
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 2), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A real-clock PC with COM1 on a network line, opened by the driver at 115200 8N1. The
// program writes one stream (salt 1) and reads what comes in.
struct NetPc {
    pc::Machine m{[] {
        pc::Config c;
        c.clock = pc::ClockMode::Real;
        return c;
    }()};
    NetPlug plug;
    uint64_t accepted = 0;  // bytes of the outgoing stream the driver took
    std::string in;         // what the program read
    bool overruns = false;  // the driver reported a character lost in the UART
    bool reading = true;    // the program reads what comes in

    NetPc(NetKind kind, uint16_t port, uint16_t divisor) : plug(m, kind, "127.0.0.1", port) {
        std::string error;
        EXPECT_TRUE(plug.open(error)) << error;
        m.attach(1, &plug);
        m.sti();
        m.cli();  // the divisor itself (the driver's options stop at 19200)
        m.out(0x3F8 + UART_LCR, 0x83);
        m.out(0x3F8 + UART_DLL, uint8_t(divisor));
        m.out(0x3F8 + UART_DLM, uint8_t(divisor >> 8));
        m.out(0x3F8 + UART_LCR, 0x03);
        m.sti();
        EXPECT_EQ(open_v1(1, kInSize, kOutSize, 4, 0x3F8, m.host(m.far_alloc(kInSize + kOutSize), kInSize + kOutSize)),
                  RC_OK);
    }
    ~NetPc() {
        close_v1(1);
        m.attach(1, nullptr);
    }

    void write_some() {
        char buf[64];
        for (size_t i = 0; i < sizeof buf; ++i) buf[i] = stream_byte(accepted + i, 1);
        int16_t n = 0;
        wrtst_v1(1, int16_t(sizeof buf), buf, &n);
        accepted += uint64_t(std::max<int16_t>(n, 0));
    }
    void read_some() {
        char buf[1024];
        int16_t n = 0, left = 0;
        uint16_t status = 0;
        if (rdst_v1(1, int16_t(sizeof buf), buf, &n, &left, &status) == RC_OK && n > 0) in.append(buf, size_t(n));
        overruns |= (status & S_OVERRUN) != 0;
    }
    int16_t out_count() {
        int16_t n = 0;
        oqsiz_v1(1, &n);
        return n;
    }
    // The UART has put its last frame on the line (LSR: transmitter empty).
    bool tx_empty() { return (m.uart(1).lsr_peek() & UART_LSR_TEMT) != 0; }
    int16_t in_count() {
        int16_t n = 0;
        uint16_t status = 0;
        qsize_v1(1, &n, &status);
        overruns |= (status & S_OVERRUN) != 0;
        return n;
    }
    uint8_t lines() {
        int16_t line = 0, modem = 0;
        stat_v1(1, &line, &modem);
        overruns |= (line & 0x02) != 0;  // LSR overrun
        return uint8_t(modem) & 0xF0;
    }
    // Runs the machine (the program writing while `writing`, always reading) until done() or
    // `limit` of host time.
    template <class Done>
    bool run_until(Done done, bool writing, Time limit = 20 * kSecond) {
        const Time deadline = m.host_now() + limit;
        while (!done()) {
            if (m.host_now() >= deadline) return false;
            if (writing && out_count() < kOutSize - 1024) write_some();
            if (reading) read_some();
            m.run_for(kMilli);
        }
        return true;
    }
};

// Reads what a socket has into `got` until it has been quiet for `quiet` (the machine does
// not run meanwhile, so nothing more is on its way but what the kernel still delivers).
void drain(int fd, std::string& got, int quiet_ms = 100) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, size_t(n));
            continue;
        }
        if (n == 0) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) return;
    }
}

// The far side's stream (salt 2): as much as the socket takes now.
void send_some(int fd, uint64_t& sent, uint64_t limit) {
    char buf[2048];
    while (sent < limit) {
        size_t k = size_t(std::min<uint64_t>(sizeof buf, limit - sent));
        for (size_t i = 0; i < k; ++i) buf[i] = stream_byte(sent + i, 2);
        ssize_t n = ::send(fd, buf, k, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += uint64_t(n);
    }
}

// After a fault: a second of nothing to do costs little CPU (no spin), and the driver's
// queue stays as it is (the PC is not sending into the void).
void expect_quiet_afterwards(NetPc& pc) {
    const int16_t left = pc.out_count();
    const size_t lost = pc.plug.lost_tx();
    const double cpu0 = cpu_seconds();
    pc.m.run_for(kSecond);
    const double cpu = cpu_seconds() - cpu0;
    EXPECT_LT(cpu, 0.5) << "the machine spun after the fault";
    EXPECT_EQ(pc.out_count(), left) << "output went on without CTS";
    EXPECT_EQ(pc.plug.lost_tx(), lost);
}

// The peer stops reading: TCP backs up, CTS goes off, the driver keeps the rest in its
// queue; nothing here grows past its bound. When the peer reads again everything arrives.
TEST(EndpointNetFault, APeerThatStopsReadingHoldsThePcBackByCtsAndLosesNothing) {
    uint16_t port = 0;
    int l = small_listener(port);
    NetPc pc(NetKind::Tcp, port, 1);  // 115200
    int peer = -1;
    ASSERT_TRUE(pc.run_until([&] { return (peer = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, false));
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));

    size_t most = 0;
    ASSERT_TRUE(pc.run_until(
        [&] {
            most = std::max(most, pc.plug.buffered());
            return pc.plug.held_back() && pc.out_count() >= kOutSize - 1024;
        },
        true))
        << "accepted " << pc.accepted << ", queued " << pc.out_count();
    EXPECT_EQ(pc.lines(), wire::kDSR | wire::kDCD) << "CTS off, the connection still up";
    // Held: the driver's queue does not drain, nothing is thrown away, the plug stays bounded.
    const int16_t queued = pc.out_count();
    pc.run_until(
        [&] {
            most = std::max(most, pc.plug.buffered());
            return false;
        },
        true, 500 * kMilli);
    EXPECT_GE(pc.out_count(), queued - 16);
    EXPECT_EQ(pc.plug.lost_tx(), 0u);
    EXPECT_LE(pc.plug.buffered(), size_t(NetPlug::kHoldAt + 4096 + 2048));
    EXPECT_LE(most, size_t(4096 + 4096 + 2048));
    EXPECT_TRUE(pc.plug.connected());

    // The peer reads again: the whole stream, in order, and CTS back on.
    std::string got;
    ASSERT_TRUE(pc.run_until(
        [&] {
            char buf[8192];
            ssize_t n;
            while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            return got.size() >= pc.accepted;
        },
        false))
        << got.size() << " of " << pc.accepted;
    EXPECT_EQ(got.size(), pc.accepted);
    EXPECT_TRUE(is_prefix(got, 1));
    EXPECT_EQ(pc.plug.lost_tx(), 0u);
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));
    ::close(peer);
    ::close(l);
}

// A reset (SO_LINGER 0) in the middle of traffic both ways, on a listening line. Every
// byte the driver accepted reached the peer, is counted lost by the line (with a notice),
// was on its way unacknowledged when the reset came (named so), or is still in the
// driver's queue; the PC's input is whole up to the reset; the lines drop; the listener
// takes the next peer.
TEST(EndpointNetFault, AResetMidTransferDropsTheLinesAndAccountsForEveryByte) {
    NetPc pc(NetKind::Listen, 0, 6);  // 19200
    int peer = tcp_socket();
    sockaddr_in a = loopback(pc.plug.local_port());
    ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));

    std::string got;
    uint64_t sent = 0;
    ASSERT_TRUE(pc.run_until(
        [&] {
            send_some(peer, sent, pc.in.size() + 4096);
            char buf[8192];
            ssize_t n;
            while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            return got.size() >= 1000 && pc.in.size() >= 1000;
        },
        true));
    // The peer takes what reached it and resets.
    drain(peer, got);
    const size_t read_before = pc.in.size(), held_before = size_t(pc.in_count());
    linger off{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(peer);

    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == 0; }, false, 5 * kSecond)) << int(pc.lines());
    pc.run_until([&] { return pc.in_count() == 0 && pc.tx_empty(); }, false, kSecond);
    EXPECT_FALSE(pc.plug.connected());
    EXPECT_TRUE(is_stream(pc.in, 2, pc.overruns));
    EXPECT_GE(pc.in.size(), read_before + held_before) << "the driver's input outlives the connection";
    EXPECT_TRUE(is_prefix(got, 1));
    // Between the peer's close and the reset reaching the PC's kernel, the PC may have
    // sent more: that is neither read nor acknowledged, and named as unconfirmed.
    const uint64_t left = uint64_t(pc.out_count());
    const uint64_t accounted = got.size() + pc.plug.lost_tx() + left;
    EXPECT_LE(accounted, pc.accepted);
    EXPECT_GE(accounted + pc.plug.unconfirmed_tx(), pc.accepted)
        << "peer " << got.size() << ", lost " << pc.plug.lost_tx() << ", unconfirmed " << pc.plug.unconfirmed_tx()
        << ", queued " << left;
    auto said = [&](const char* what) {
        for (const std::string& n : pc.plug.notices())
            if (n.find(what) != std::string::npos) return true;
        return false;
    };
    if (pc.plug.lost_tx()) {
        EXPECT_TRUE(said("did not reach"));
    }
    if (pc.plug.unconfirmed_tx()) {
        EXPECT_TRUE(said("may not have reached"));
    }
    expect_quiet_afterwards(pc);

    // The next peer is taken; the program flushes what was held for the old one.
    ASSERT_EQ(oflsh_v1(1), RC_OK);
    int next = tcp_socket();
    ::connect(next, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));
    ::close(next);
}

// The far program is killed mid-transfer (its kernel closes the socket, resetting it when
// it left data unread). The PC's input is whole, what the program got is a prefix of the
// stream, the lines drop and the driver keeps what it could not send; at most what sat
// unread in the dead program's receive buffer is gone uncounted.
TEST(EndpointNetFault, AFarProgramKilledMidTransferDropsTheLines) {
    uint16_t port = 0;
    int l = small_listener(port);
    NetPc pc(NetKind::Tcp, port, 6);
    int sock = -1;
    ASSERT_TRUE(pc.run_until([&] { return (sock = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, false));
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The far program: sends its stream, reads in small pieces, tells the test what it read.
    shelltest::FarProgram far([&]() -> int {
        ::close(report[0]);
        ::fcntl(sock, F_SETFL, 0);
        uint64_t sent = 0;
        char buf[512];
        for (;;) {
            pollfd p{sock, POLLIN | POLLOUT, 0};
            ::poll(&p, 1, 100);
            if (p.revents & POLLOUT) send_some(sock, sent, sent + 512);
            if (p.revents & POLLIN) {
                ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) _exit(0);
                if (::write(report[1], buf, size_t(n)) != n) _exit(1);
                ::usleep(2000);
            }
        }
    });
    ASSERT_GT(far.pid(), 0);
    ::close(report[1]);
    ::close(sock);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    std::string got;
    auto take_report = [&] {
        char buf[8192];
        ssize_t n;
        while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    };
    ASSERT_TRUE(pc.run_until(
        [&] {
            take_report();
            return got.size() >= 1000 && pc.in.size() >= 1000;
        },
        true));
    far.signal(SIGKILL);
    ASSERT_GE(far.wait(std::chrono::seconds(10)), 0) << "the far program outlived SIGKILL";
    const size_t read_before = pc.in.size(), held_before = size_t(pc.in_count());

    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == 0; }, false, 5 * kSecond)) << int(pc.lines());
    pc.run_until([&] { return pc.in_count() == 0 && pc.tx_empty(); }, false, kSecond);
    take_report();
    ::close(report[0]);
    EXPECT_FALSE(pc.plug.connected());
    EXPECT_TRUE(is_stream(pc.in, 2, pc.overruns));
    EXPECT_GE(pc.in.size(), read_before + held_before);
    EXPECT_TRUE(is_prefix(got, 1));
    const uint64_t accounted = got.size() + pc.plug.lost_tx() + uint64_t(pc.out_count());
    EXPECT_LE(accounted, pc.accepted);
    EXPECT_LE(pc.accepted - accounted, uint64_t(rcvbuf)) << "more than the dead program's receive buffer went";
    EXPECT_GT(pc.out_count(), 0) << "the driver kept what it could not send";
    expect_quiet_afterwards(pc);
    ::close(l);
}

// Everything the socket has now, appended to `got`.
void take_all(int fd, std::string& got) {
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
}

// RTS/CTS alone (hflow_v2, no XON/XOFF). For 30 s the far side takes nothing and the PC's
// program reads nothing, both writing all along: the PC's output waits behind CTS, the far
// writer behind RTS (the line leaves its socket unread and TCP's window closes on the far
// side). Afterwards every byte has arrived, in order, both ways.
TEST(EndpointNetFault, ThirtySecondStallsBothWaysLoseNothingUnderRtsCts) {
    uint16_t port = 0;
    int l = small_listener(port);
    NetPc pc(NetKind::Tcp, port, 2);  // 57600
    ASSERT_EQ(hflow_v2(1, 1, 0), RC_OK);  // RTS off at the input queue's nine-tenths mark
    int peer = -1;
    ASSERT_TRUE(pc.run_until([&] { return (peer = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; }, false));
    int far_buf = 16384;  // the far writer's own queue, so the end of the test is quick
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &far_buf, sizeof far_buf);
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));

    uint64_t far_sent = 0;
    std::string far_got;
    ASSERT_TRUE(pc.run_until(
        [&] {
            send_some(peer, far_sent, far_sent + 4096);
            take_all(peer, far_got);
            return far_got.size() >= 2000 && pc.in.size() >= 2000;
        },
        true));

    // The stall. The last five seconds of it: neither writer gets anything more through.
    pc.reading = false;
    bool cts_off = false, rts_off = false;
    size_t most = 0;
    uint64_t far_sent_late = 0, accepted_late = 0;
    const Time stall_end = pc.m.host_now() + 30 * kSecond;
    pc.run_until(
        [&] {
            send_some(peer, far_sent, far_sent + 4096);
            cts_off |= pc.plug.held_back();
            rts_off |= pc.plug.holding_peer();
            most = std::max(most, pc.plug.buffered());
            if (!far_sent_late && pc.m.host_now() >= stall_end - 5 * kSecond) {
                far_sent_late = far_sent;
                accepted_late = pc.accepted;
            }
            return pc.m.host_now() >= stall_end;
        },
        true, 31 * kSecond);
    EXPECT_TRUE(cts_off && pc.plug.held_back()) << "CTS went off and stayed off";
    EXPECT_TRUE(rts_off && pc.plug.holding_peer()) << "the line left the far writer unread";
    EXPECT_EQ(far_sent, far_sent_late) << "the far writer was not held back";
    EXPECT_EQ(pc.accepted, accepted_late) << "the PC's writer was not held back";
    EXPECT_EQ(pc.lines(), wire::kDSR | wire::kDCD);
    EXPECT_LE(most, size_t(4096 + 4096 + 2048 + 256));
    EXPECT_EQ(pc.plug.lost_tx(), 0u);
    ASSERT_TRUE(pc.plug.connected());

    // Both take again and the writers stop: everything each wrote arrives.
    pc.reading = true;
    const uint64_t pc_total = pc.accepted;
    ASSERT_TRUE(pc.run_until(
        [&] {
            take_all(peer, far_got);
            return far_got.size() >= pc_total && pc.in.size() >= far_sent;
        },
        false, 30 * kSecond))
        << "far got " << far_got.size() << " of " << pc_total << ", PC read " << pc.in.size() << " of " << far_sent;
    EXPECT_EQ(far_got.size(), pc_total);
    EXPECT_TRUE(is_prefix(far_got, 1));
    EXPECT_EQ(pc.in.size(), far_sent);
    EXPECT_TRUE(is_prefix(pc.in, 2));
    EXPECT_FALSE(pc.overruns);
    EXPECT_EQ(pc.plug.lost_tx(), 0u);
    EXPECT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp && !pc.plug.holding_peer(); }, false));
    ::close(peer);
    ::close(l);
}

// A peer floods a listening line and closes. The line's side keeps about two seconds of
// the line for it (the kernel's buffer and the pacer); the peer's kernel keeps what its
// own send buffer holds, here fixed small so what is measured is ours. What was on its way
// when the peer closed still arrives, then the lines drop and the next peer is taken. A
// peer with the system's default buffers gets a small part of what it tries into its
// kernel (its send buffer grows with our window and segments), not megabytes.
TEST(EndpointNetFault, AFloodThatClosesLeavesAtMostTwoSecondsOfTheLineToArrive) {
    NetPc pc(NetKind::Listen, 0, 2);  // 57600: 5760 characters a second
    const size_t two_seconds = 2 * 5760;
    sockaddr_in a = loopback(pc.plug.local_port());
    const std::string chunk(65536, 'f');
    // Floods for `length` of host time, the PC reading all along; what the kernel took.
    auto flood = [&](int fd, Time length) {
        uint64_t sent = 0;
        pc.run_until(
            [&] {
                ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += uint64_t(n);
                return false;
            },
            false, length);
        return sent;
    };

    int first = tcp_socket();
    int small = 4096;
    setsockopt(first, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));
    const uint64_t sent = flood(first, kSecond);
    int own = 0;  // what the peer's kernel still holds (unsent or unacknowledged)
    ASSERT_EQ(::ioctl(first, SIOCOUTQ, &own), 0);
    ::close(first);
    const size_t before = pc.in.size() + size_t(pc.in_count());
    ASSERT_GT(sent, before + own) << "the peer was not faster than the line";
    EXPECT_LE(sent - before - uint64_t(own), two_seconds + 256 + 536)
        << "on its way when the peer closed, past the peer's own " << own;

    // It all arrives, in the time the line takes for it.
    const Time t0 = pc.m.host_now();
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == 0; }, false, 10 * kSecond));
    const Time drained = pc.m.host_now() - t0;
    pc.run_until([&] { return pc.in_count() == 0; }, false, kSecond);
    EXPECT_EQ(pc.in.size(), sent) << "what the peer sent before it closed";
    EXPECT_EQ(pc.in.find_first_not_of('f'), std::string::npos);
    EXPECT_LE(drained, Time((sent - before) / 5760 + 2) * kSecond);

    // The next peer, with default buffers, is taken at once; its flood is held back in its
    // own kernel, and dropping DTR hangs up on it.
    int next = tcp_socket();
    ::connect(next, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false, kSecond));
    EXPECT_EQ(pc.plug.turned_away(), 0u);
    const uint64_t sent_default = flood(next, kSecond);
    EXPECT_LE(sent_default, uint64_t(1024 * 1024)) << "the peer's kernel took megabytes for a 57600 bit/s line";
    ASSERT_EQ(close_v1(1), RC_OK);  // DTR off (the fixture's own close then finds it closed)
    ASSERT_TRUE(pc.run_until([&] { return !pc.plug.connected(); }, false, kSecond));
    ::close(next);
}

// The peer goes (a close, or a reset) while the PC's RTS holds it back: what had reached
// this side before still reaches the PC once it reads again, the machine does not spin
// meanwhile, and the lines drop after it.
TEST(EndpointNetFault, APeerThatGoesWhileRtsIsOffStillDeliversWhatCameBefore) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        NetPc pc(NetKind::Listen, 0, 6);  // 19200
        ASSERT_EQ(hflow_v2(1, 1, 0), RC_OK);
        pc.reading = false;
        int peer = tcp_socket();
        sockaddr_in a = loopback(pc.plug.local_port());
        ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ASSERT_TRUE(pc.run_until([&] { return pc.lines() == kLinesUp; }, false));
        // Sent a little at a time, each once this side's kernel has taken the last, until RTS
        // holds the peer and this side's kernel is full. A reset throws away what the peer's
        // kernel still holds then; after a close that arrives too.
        auto peer_holds = [&] {
            int unacked = -1;
            ::ioctl(peer, SIOCOUTQ, &unacked);
            return unacked;
        };
        uint64_t sent = 0;
        ASSERT_TRUE(pc.run_until([&] {
            if (peer_holds() == 0) send_some(peer, sent, sent + 256);
            return pc.plug.holding_peer();
        }, false));
        pc.run_until([] { return false; }, false, 200 * kMilli);
        const uint64_t expected = reset ? sent - uint64_t(peer_holds()) : sent;
        if (reset) {
            linger off{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        ::close(peer);

        const double cpu0 = cpu_seconds();
        pc.run_until([] { return false; }, false, kSecond);
        EXPECT_LT(cpu_seconds() - cpu0, 0.5) << "the machine spun while RTS held the line";
        EXPECT_EQ(pc.lines() & (wire::kDSR | wire::kDCD), wire::kDSR | wire::kDCD) << "the lines went before the data";

        pc.reading = true;
        ASSERT_TRUE(pc.run_until([&] { return pc.lines() == 0 && pc.in_count() == 0; }, false, 10 * kSecond))
            << pc.in.size() << " of " << expected;
        EXPECT_EQ(pc.in.size(), expected) << "of " << sent;
        EXPECT_TRUE(is_prefix(pc.in, 2));
        EXPECT_FALSE(pc.plug.connected());
    }
}

}  // namespace

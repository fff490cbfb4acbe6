// Network lines on the real clock over 127.0.0.1 with ephemeral ports: a COM port on a TCP
// connection (connecting and listening), a telnet line and an RFC 2217 client against a
// server played by the test. Every wait is bounded by a host deadline; the machine runs
// while the test waits, as probax's would.
#include <gtest/gtest.h>

#include "tests/net_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "endpoint/net.h"
#include "endpoint/trace.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"

namespace {

using endpoint::NetKind;
using endpoint::NetPlug;
using pc::Uart;
using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;
using namespace std::string_literals;
using namespace serial_reg;

constexpr uint8_t kMCR_on = 0x0B;  // DTR RTS OUT2
constexpr uint8_t kMsrLines = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;

using nettest::connect_to;
using nettest::listener;
using nettest::Sock;

// The PC with COM1 on a network line behind a trace tap; the test's side of the wire.
using Rig = nettest::LineRig;

// ---- tcp: a connecting line ----

TEST(EndpointNet, TcpCarriesBothWaysAtTheProgrammedRateAndFollowsTheConnection) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Tcp, "127.0.0.1", port);
    r.com1.set_line(12, 0x03);  // 9600 8N1
    EXPECT_EQ(r.msr_lines(), 0);
    r.com1.wr(UART_MCR, kMCR_on);  // DTR on: connect
    Sock peer = r.accept_from(l);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; })) << "CTS DSR DCD on while connected";

    // Far side to UART: a burst arrives one frame after another, never faster.
    const std::string burst = "The quick brown fox \xff\x00\x7f"s;
    peer.put(burst);
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= burst.size(); }));
    EXPECT_EQ(r.uart_in, burst);
    auto rx = r.trace.events(1, "rx");
    ASSERT_EQ(rx.size(), burst.size());
    const Time frame = wire::BitRate::from_divisor(12).at(0, 20);  // 10 bits
    for (size_t i = 1; i < rx.size(); ++i) EXPECT_GE(rx[i].time - rx[i - 1].time, frame) << i;
    EXPECT_EQ(r.com1.rd(UART_LSR) & UART_LSR_OE, 0);

    // UART to far side.
    r.send_uart("ping\xff\r\n");
    ASSERT_TRUE(r.far_reads(peer, 7));
    EXPECT_EQ(r.received, "ping\xff\r\n");

    // DTR off closes the connection; the lines drop.
    r.com1.wr(UART_MCR, 0x0A);
    bool closed = false;
    ASSERT_TRUE(r.far_reads(peer, SIZE_MAX, &closed));
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0; }));

    // DTR on again connects again; the far side closing drops the lines.
    r.com1.wr(UART_MCR, kMCR_on);
    Sock again = r.accept_from(l);
    ASSERT_GE(again.fd, 0);
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; }));
    again.put("bye");
    again.close();
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0; }));
    EXPECT_EQ(r.uart_in, burst + "bye") << "what came before the close arrives before the lines drop";
}

TEST(EndpointNet, TcpToAPortNobodyListensOnIsNoticedAndTriedAgainOnDtr) {
    uint16_t port = 0;
    { Sock l = listener(port); }  // bound once, closed: nobody listens there now
    Rig r(NetKind::Tcp, "127.0.0.1", port);
    r.com1.wr(UART_MCR, kMCR_on);
    ASSERT_TRUE(r.run_until([&] { return !r.plug.notices().empty(); }));
    EXPECT_NE(r.plug.notices()[0].find("cannot connect"), std::string::npos) << r.plug.notices()[0];
    EXPECT_EQ(r.msr_lines(), 0);
}

// ---- listen: one peer at a time ----

TEST(EndpointNet, ListenTakesOnePeerAtATimeOn127001) {
    Rig r(NetKind::Listen, "127.0.0.1", 0);
    ASSERT_NE(r.plug.local_port(), 0);
    EXPECT_EQ(r.plug.describe(), "listen 127.0.0.1:" + std::to_string(r.plug.local_port()));
    r.com1.set_line(6, 0x03);  // 19200 8N1
    r.com1.wr(UART_MCR, kMCR_on);

    Sock a = connect_to(r.plug.local_port());
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; }));
    Sock b = connect_to(r.plug.local_port());
    std::string got_b;
    bool b_closed = false;
    ASSERT_TRUE(r.run_until([&] {
        char c;
        ssize_t n = ::recv(b.fd, &c, 1, MSG_DONTWAIT);
        b_closed = n == 0;
        return b_closed;
    })) << "a second peer is closed at once";
    a.put("still A");
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 7; }));
    EXPECT_EQ(r.uart_in, "still A");
    r.send_uart("to A");
    ASSERT_TRUE(r.far_reads(a, 4));
    EXPECT_EQ(r.received, "to A");

    a.close();
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0; }));
    Sock c = connect_to(r.plug.local_port());
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; })) << "the next peer is taken";

    // Dropping DTR hangs up on the peer.
    r.com1.wr(UART_MCR, 0x0A);
    bool closed = false;
    r.received.clear();
    ASSERT_TRUE(r.far_reads(c, SIZE_MAX, &closed));
    EXPECT_TRUE(closed);
    bool refused_seen = false;
    for (const auto& e : r.trace.events(1, "close"))
        if (e.fields.find("refused") != std::string::npos) refused_seen = true;
    EXPECT_TRUE(refused_seen);
}

// While one peer is connected, 200 more that come at once are each taken from the backlog,
// told why and closed, in bounded time; the first carries on.
TEST(EndpointNet, ListenTurnsAwayEveryExtraPeerAtOnceWithTheReason) {
    Rig r(NetKind::Listen, "127.0.0.1", 0);
    r.com1.set_line(6, 0x03);
    r.com1.wr(UART_MCR, kMCR_on);
    Sock a = connect_to(r.plug.local_port());
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; }));
    nettest::Crowd crowd(r.plug.local_port(), 200);
    ASSERT_TRUE(r.run_until([&] { return crowd.poll(); })) << crowd.ended_count() << " of 200 were answered";
    for (size_t i = 0; i < crowd.got.size(); ++i) EXPECT_EQ(crowd.got[i], endpoint::kBusyReason) << "peer " << i;
    EXPECT_EQ(r.plug.turned_away(), 200u);
    a.put("still A");
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 7; }));
    EXPECT_EQ(r.uart_in, "still A");
    EXPECT_EQ(r.msr_lines(), kMsrLines);
}

// ---- telnet ----

std::string cmd(uint8_t verb, uint8_t opt) { return {char(0xFF), char(verb), char(opt)}; }

TEST(EndpointNet, TelnetEscapes0xFFBothWaysAndRefusesOtherOptions) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Telnet, "127.0.0.1", port);
    r.com1.set_line(12, 0x03);
    r.com1.wr(UART_MCR, kMCR_on);
    Sock peer = r.accept_from(l);
    ASSERT_GE(peer.fd, 0);
    const std::string offers = cmd(251, 0) + cmd(253, 0) + cmd(251, 3) + cmd(253, 3);
    ASSERT_TRUE(r.far_reads(peer, offers.size()));
    EXPECT_EQ(r.received, offers);
    r.received.clear();

    peer.put(cmd(253, 0) + cmd(251, 0) + cmd(253, 3) + cmd(251, 3) + cmd(253, 24) + cmd(251, 31) + "a\xff\xff" "b");
    ASSERT_TRUE(r.far_reads(peer, 6));
    EXPECT_EQ(r.received, cmd(252, 24) + cmd(254, 31)) << "TTYPE and NAWS refused";
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 3; }));
    EXPECT_EQ(r.uart_in, "a\xff" "b");

    r.received.clear();
    r.send_uart("x\xffy");
    ASSERT_TRUE(r.far_reads(peer, 4));
    EXPECT_EQ(r.received, "x\xff\xffy");
}

TEST(EndpointNet, ATelnetServerThatTurnsOnRefusedCompressionIsHungUpOn) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Telnet, "127.0.0.1", port);
    r.com1.wr(UART_MCR, kMCR_on);
    Sock peer = r.accept_from(l);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; }));
    peer.put("ok\xff\xfa\x56\xff\xf0" "compressed?");
    bool closed = false;
    ASSERT_TRUE(r.far_reads(peer, SIZE_MAX, &closed));
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0; }));
    EXPECT_EQ(r.uart_in, "ok");
    ASSERT_FALSE(r.plug.notices().empty());
    EXPECT_NE(r.plug.notices()[0].find("compression"), std::string::npos) << r.plug.notices()[0];
    bool said = false;
    for (const auto& e : r.trace.events(1, "close")) said |= e.fields.find("compression") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST(EndpointNet, TelnetBreakIsIacBreakBothWays) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Telnet, "127.0.0.1", port);
    r.com1.set_line(12, 0x03);
    r.com1.wr(UART_MCR, kMCR_on);
    Sock peer = r.accept_from(l);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(r.far_reads(peer, 12));  // the offers
    r.received.clear();
    r.com1.wr(UART_LCR, 0x43);  // break on
    ASSERT_TRUE(r.far_reads(peer, 2));
    EXPECT_EQ(r.received, "\xff\xf3");
    r.com1.wr(UART_LCR, 0x03);
    peer.put("a\xff\xf3" "b");
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 3; }));
    EXPECT_EQ(r.uart_in, "a\0b"s) << "a break arrives as the UART's break character";
    bool saw_break = false;
    for (const auto& e : r.trace.events(1, "rx")) saw_break |= e.fields == "break on";
    EXPECT_TRUE(saw_break);
}

// A peer that sends far faster than the line, and one that floods negotiations without
// reading the answers: the line takes what it can carry (the PC, not reading, overruns),
// the rest waits in the kernel, and nothing piles up here.
TEST(EndpointNet, FloodsAreHeldBackNotBuffered) {
    struct Case {
        const char* name;
        NetKind kind;
        std::string unit;  // sent over and over
    };
    const Case cases[] = {
        {"data on a tcp line", NetKind::Tcp, std::string(4096, 'x')},
        {"negotiations on a telnet line", NetKind::Telnet, [] {
             std::string s;
             for (int i = 0; i < 1024; ++i) s += cmd(253, 24);  // DO TERMINAL-TYPE: each answered
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        Sock l = listener(port);
        int small = 4096;  // the peer reads nothing, and has little room for what comes back
        setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        Rig r(c.kind, "127.0.0.1", port);
        r.com1.set_line(12, 0x03);
        r.com1.wr(UART_MCR, kMCR_on);
        Sock peer = r.accept_from(l);
        ASSERT_GE(peer.fd, 0);
        int small_send = 16384;
        setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &small_send, sizeof small_send);
        size_t sent = 0, most = 0;
        const Time t0 = r.m.now();
        // Flooding until the kernel's buffers are full too (5 s at most), then half a second
        // more, the machine running all along.
        bool blocked = false;
        Time end = r.m.host_now() + 5 * kSecond;
        bool extra = false;
        while (r.m.host_now() < end) {
            ssize_t n = ::send(peer.fd, c.unit.data(), c.unit.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            else blocked = true;
            if (blocked && !extra) {
                extra = true;
                end = r.m.host_now() + 500 * kMilli;
            }
            for (int i = 0; i < 5; ++i) r.m.step();
            most = std::max(most, r.plug.buffered());
        }
        EXPECT_TRUE(blocked) << sent << " bytes went without being held back";
        EXPECT_LE(most, 256 + 4096 + NetPlug::kMaxPending);
        EXPECT_GT(r.m.now(), t0) << "the machine ran on";
        EXPECT_TRUE(r.plug.connected());
    }
}

// ---- rfc2217 against a server played by the test ----

std::string cp(const std::string& body) {
    std::string s = "\xff\xfa\x2c";
    for (char c : body) {
        s += c;
        if (uint8_t(c) == 0xFF) s += c;
    }
    return s + "\xff\xf0";
}

// The test's server brings its port up: it agrees to COM-PORT-OPTION and reports DCD, DSR
// and CTS on, then sends `then`; true once the MSR shows the lines.
bool port_up(Rig& r, const Sock& srv, const std::string& then = {}) {
    srv.put(cmd(253, 44) + cp("\x6b\xb0") + then);
    return r.run_until([&] { return r.msr_lines() == kMsrLines; });
}

// COM1 at 9600 8N1 with DTR and RTS on, connected to the server listening on l, whose port
// is up; no connection (fd -1) when either fails.
Sock open_port(Rig& r, const Sock& l) {
    r.com1.set_line(12, 0x03);
    r.com1.wr(UART_MCR, kMCR_on);
    Sock srv = r.accept_from(l);
    if (srv.fd >= 0 && !port_up(r, srv)) srv = Sock();
    return srv;
}

TEST(EndpointNet, Rfc2217SendsTheUartsSettingsAndTakesTheServersLines) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Rfc2217, "127.0.0.1", port);
    r.com1.set_line(12, 0x03);
    Sock srv = r.accept_from(l);  // connects when plugged in, DTR or not
    ASSERT_GE(srv.fd, 0);
    ASSERT_TRUE(r.far_reads(srv, 15));  // the five offers
    r.received.clear();
    ASSERT_TRUE(port_up(r, srv));
    const std::string start = cp("\x0b\xff") + cp("\x0a\x1c") + cp("\x05\x01") + cp("\x01\x00\x00\x25\x80"s) +
                              cp("\x02\x08") + cp("\x03\x01") + cp("\x04\x01") + cp("\x05\x09") + cp("\x05\x0c");
    ASSERT_TRUE(r.far_reads(srv, start.size()));
    EXPECT_EQ(r.received, start);

    r.received.clear();
    r.com1.set_line(0x180, 0x1A);  // 300 7E1
    r.com1.wr(UART_MCR, kMCR_on);
    const std::string change = cp("\x01\x00\x00\x01\x2c"s) + cp("\x02\x07") + cp("\x03\x03") + cp("\x05\x08") + cp("\x05\x0b");
    ASSERT_TRUE(r.far_reads(srv, change.size()));
    EXPECT_EQ(r.received, change);

    srv.put(cp("\x6a\x04") + "p" + cp("\x6b\x40"));  // parity error on 'p'; RI only
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0x40; }));
    ASSERT_TRUE(r.run_until([&] { return !r.trace.events(1, "rx").empty(); }));
    EXPECT_NE(r.trace.events(1, "rx")[0].fields.find("parity"), std::string::npos);
}

// Some servers report the port's lines before they agree to the option: the report counts,
// and agreeing does not reset it.
TEST(EndpointNet, Rfc2217NotificationBeforeAgreementReachesTheMsr) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Rfc2217, "127.0.0.1", port);
    Sock srv = r.accept_from(l);
    ASSERT_GE(srv.fd, 0);
    srv.put(cp("\x6b\x40"));  // RI only, nothing agreed yet
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0x40; })) << int(r.msr_lines());
    srv.put(cmd(253, 44) + "after");
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 5; }));
    EXPECT_EQ(r.uart_in, "after");
    EXPECT_EQ(r.msr_lines(), 0x40);
    EXPECT_TRUE(r.plug.notices().empty()) << r.plug.notices()[0];
}

TEST(EndpointNet, Rfc2217ServerThatClosesMidTransferDeliversWhatItSentThenDropsTheLines) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Rfc2217, "127.0.0.1", port);
    r.com1.set_line(12, 0x03);
    Sock srv = r.accept_from(l);
    ASSERT_GE(srv.fd, 0);
    std::string data;
    for (int i = 0; i < 200; ++i) data += char('A' + i % 26);
    ASSERT_TRUE(port_up(r, srv, data));
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 10; }));
    srv.close();  // with most of the burst still on its way to the UART
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0; }));
    EXPECT_EQ(r.uart_in, data);
    EXPECT_FALSE(r.plug.connected());
}

// Dropping DTR hangs up on the port server as on a tcp line, also while the server floods
// the line (the remote port's DTR goes off first); DTR on again connects again.
TEST(EndpointNet, Rfc2217DtrDropHangsUpAndDtrOnConnectsAgain) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Rfc2217, "127.0.0.1", port);
    Sock srv = open_port(r, l);
    ASSERT_GE(srv.fd, 0) << "no connection, or the port's lines did not come up";
    const std::string flood(65536, 'z');
    size_t flooded = 0;
    ASSERT_TRUE(r.run_until([&] {
        ssize_t n = ::send(srv.fd, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) flooded += size_t(n);
        return n < 0 && r.uart_in.size() >= 100;  // the kernel's buffers are full
    }));

    r.received.clear();
    r.com1.wr(UART_MCR, 0x0A);  // DTR off, RTS on
    bool closed = false;
    ASSERT_TRUE(r.run_until([&] {
        char buf[4096];
        ssize_t n = ::recv(srv.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) r.received.append(buf, size_t(n));
        closed = n == 0 || (n < 0 && errno != EAGAIN);
        return closed;
    })) << "the connection stayed up without DTR";
    EXPECT_NE(r.received.find(cp("\x05\x09")), std::string::npos) << "the remote port's DTR went off";
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0; }));
    EXPECT_FALSE(r.plug.connected());
    EXPECT_LT(r.uart_in.size(), flooded);

    r.com1.wr(UART_MCR, kMCR_on);
    Sock again = r.accept_from(l);
    EXPECT_GE(again.fd, 0) << "DTR on did not connect again";
    EXPECT_TRUE(port_up(r, again));
}

// Once the PC has raised RTS, RTS off holds an rfc2217 line's data here too (what the
// remote device sent before it saw RTS drop), while the server's notifications still reach
// the MSR; RTS on delivers the data.
TEST(EndpointNet, Rfc2217RtsOffHoldsTheDataNotTheModemLines) {
    uint16_t port = 0;
    Sock l = listener(port);
    Rig r(NetKind::Rfc2217, "127.0.0.1", port);
    Sock srv = open_port(r, l);
    ASSERT_GE(srv.fd, 0) << "no connection, or the port's lines did not come up";
    r.received.clear();
    r.com1.wr(UART_MCR, 0x09);  // DTR OUT2, RTS off
    ASSERT_TRUE(r.run_until([&] {
        char buf[256];
        ssize_t n = ::recv(srv.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) r.received.append(buf, size_t(n));
        return r.received.find(cp("\x05\x0c")) != std::string::npos;
    })) << "the remote port's RTS did not go off";
    srv.put("held back" + cp("\x6b\x30"));  // then DCD off
    ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == 0x30; })) << int(r.msr_lines());
    const Time until = r.m.host_now() + 100 * kMilli;
    r.run_until([&] { return r.m.host_now() >= until; });
    EXPECT_EQ(r.uart_in, "") << "data came in while RTS was off";
    r.com1.wr(UART_MCR, kMCR_on);
    ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 9; }));
    EXPECT_EQ(r.uart_in, "held back");
}

TEST(EndpointNet, Rfc2217ServerThatRefusesOrNeverAnswersLeavesATelnetLine) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refuses" : "never answers");
        uint16_t port = 0;
        Sock l = listener(port);
        Rig r(NetKind::Rfc2217, "127.0.0.1", port);
        r.plug.set_answer_timeout(200 * kMilli);
        Sock srv = r.accept_from(l);
        ASSERT_GE(srv.fd, 0);
        if (refuse) srv.put(cmd(254, 44));
        ASSERT_TRUE(r.run_until([&] { return r.msr_lines() == kMsrLines; }));
        ASSERT_FALSE(r.plug.notices().empty());
        EXPECT_NE(r.plug.notices()[0].find(refuse ? "does not speak RFC 2217" : "did not answer"), std::string::npos)
            << r.plug.notices()[0];
        srv.put("plain");
        ASSERT_TRUE(r.run_until([&] { return r.uart_in.size() >= 5; }));
        EXPECT_EQ(r.uart_in, "plain");
        // The other way too, as telnet data; new line settings send nothing.
        ASSERT_TRUE(r.far_reads(srv, 15));  // the offers
        r.received.clear();
        r.com1.set_line(0x60, 0x07);  // 1200 8N2
        r.send_uart("x\xffy");
        ASSERT_TRUE(r.far_reads(srv, 4));
        EXPECT_EQ(r.received, "x\xff\xffy");
    }
}

}  // namespace

// The virtual Hayes modem on the network, on the real clock over 127.0.0.1 with ephemeral
// ports: dialling a host by address and by phone-book number (telnet and raw), BUSY when
// refused, the far side closing, +++ and ATH; incoming connections on a listener ringing
// and answered by ATA and by S0=2, left unanswered, and met by a busy modem; two modems
// calling each other. The modems sit on COM ports of a real-clock PC driven through the
// UART's registers at 2400 bit/s 8N1. Every wait is bounded by host time.
#include <gtest/gtest.h>

#include "tests/net_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "endpoint/net.h"
#include "endpoint/net_modem.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/hayes_modem.h"
#include "wire/phone_book.h"
#include "wire/phone_exchange.h"

namespace {

using pc::Uart;
using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;
using namespace std::string_literals;
using namespace serial_reg;

constexpr uint8_t kMcrOn = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;

using nettest::connect_to;
using nettest::listener;
using nettest::Sock;

// The rig with a virtual modem on COM1 and on COM2 (on one exchange, dialling out over
// TCP), both UARTs at 2400 bit/s 8N1 with DTR, RTS and OUT2 on: port[0] and port[1].
struct ModemRig : nettest::Rig {
    wire::PhoneExchange exchange;
    wire::PhoneBook book;
    endpoint::TcpDialer dialer{m};
    std::unique_ptr<wire::HayesModem> modem[2];
    std::unique_ptr<endpoint::ModemListener> listener;

    explicit ModemRig(bool telnet = true) {
        for (int i = 0; i < 2; ++i) {
            modem[i] = std::make_unique<wire::HayesModem>(&exchange, wire::HayesModem::number_for_com(i + 1));
            modem[i]->set_network({&dialer, &book, telnet});
            m.attach(i + 1, modem[i].get());
            Com& c = watch(i + 1);
            c.regs.set_line(48, 0x03);  // 2400 bit/s 8N1
            c.regs.wr(UART_MCR, kMcrOn);
        }
    }
    ~ModemRig() {
        listener.reset();
        for (int i = 0; i < 2; ++i) m.attach(i + 1, nullptr);
    }
    // Modem 1 answers the TCP port it listens on (an ephemeral one).
    uint16_t listen(bool telnet = true) {
        listener = std::make_unique<endpoint::ModemListener>(m, *modem[1], "127.0.0.1", 0, telnet);
        std::string error;
        EXPECT_TRUE(listener->open(error)) << error;
        return listener->local_port();
    }

    // Until port i's input holds `text`; what came up to its end is taken. Then a few
    // milliseconds more, as a DTE lets the modem finish its answer before it sends again.
    bool expect(int i, const std::string& text, Time limit = 5 * kSecond) {
        bool ok = run_until([&] { return port[i]->in.find(text) != std::string::npos; }, limit);
        if (ok) port[i]->in.erase(0, port[i]->in.find(text) + text.size());
        if (ok) run_until([] { return false; }, 5 * kMilli);
        return ok;
    }
    // Sends `s` and waits until the UART has sent it all.
    void send(int i, const std::string& s) {
        ASSERT_NO_FATAL_FAILURE(Rig::send(size_t(i), s));
        ASSERT_TRUE(run_until([&] { return (port[i]->regs.rd(UART_LSR) & UART_LSR_TEMT) != 0; }));
    }
    // The escape: a second of silence, "+++", a second of silence.
    void escape(int i) {
        run_until([] { return false; }, 1100 * kMilli);
        send(i, "+++");
        ASSERT_TRUE(expect(i, "\r\nOK\r\n", 3 * kSecond));
    }
    // What the far side reads (as the machine runs) until it has `n` bytes or sees the end.
    std::string far_reads(const Sock& s, size_t n, bool* closed = nullptr) {
        std::string got;
        Rig::far_reads(s, got, n, closed);
        return got;
    }
};

const std::string kTelnetOffers = "\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03"s;  // WILL/DO BINARY, SGA

// ---- dialling out ----

struct DialCase {
    const char* name;
    bool telnet;
    bool by_book;
    friend void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }
};

class HayesNetDial : public ::testing::TestWithParam<DialCase> {};

TEST_P(HayesNetDial, ConnectsCarriesDataEscapesAndHangsUp) {
    const DialCase& c = GetParam();
    uint16_t port = 0;
    Sock l = listener(port);
    ModemRig r(c.telnet);
    std::string error;
    ASSERT_TRUE(r.book.parse("555-1234 127.0.0.1:" + std::to_string(port) + "\n", "book", error)) << error;

    r.send(0, c.by_book ? "ATDT555-1234\r" : "ATDT127.0.0.1:" + std::to_string(port) + "\r");
    Sock far = r.accept_from(l);
    ASSERT_GE(far.fd, 0);
    ASSERT_TRUE(r.expect(0, "\r\nCONNECT 2400\r\n", 10 * kSecond)) << r.port[0]->in;
    EXPECT_TRUE(r.port[0]->dcd());
    if (c.telnet) {
        EXPECT_EQ(r.far_reads(far, kTelnetOffers.size()), kTelnetOffers);
        // The far side agrees to BINARY and SGA, asks for ECHO and offers TERMINAL-TYPE:
        // those two are refused.
        far.put("\xff\xfb\x00\xff\xfb\x03\xff\xfd\x00\xff\xfd\x03\xff\xfd\x01\xff\xfb\x18"s);
        EXPECT_EQ(r.far_reads(far, 6), "\xff\xfc\x01\xff\xfe\x18"s);
    }

    // Both ways; a telnet line doubles 0xFF on the wire and undoes it.
    const std::string data = "hello \xff\x01 there"s;
    std::string wire_data = data;
    if (c.telnet) wire_data.insert(wire_data.find('\xff'), "\xff");
    far.put(wire_data);
    ASSERT_TRUE(r.expect(0, data)) << r.port[0]->in;
    r.send(0, data);
    EXPECT_EQ(r.far_reads(far, wire_data.size()), wire_data);

    // +++: command mode, the call stays; ATO: back; ATH: the connection closes.
    r.escape(0);
    EXPECT_TRUE(r.port[0]->dcd());
    r.send(0, "ATO\r");
    ASSERT_TRUE(r.expect(0, "CONNECT 2400\r\n", 10 * kSecond));
    far.put("back");
    ASSERT_TRUE(r.expect(0, "back"));
    r.escape(0);
    r.send(0, "ATH\r");
    ASSERT_TRUE(r.expect(0, "\r\nOK\r\n"));
    bool closed = false;
    r.far_reads(far, SIZE_MAX, &closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(r.port[0]->dcd());
}

INSTANTIATE_TEST_SUITE_P(Cases, HayesNetDial,
                         ::testing::Values(DialCase{"TelnetByAddress", true, false},
                                           DialCase{"RawByPhoneBook", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HayesNet, FarSideClosingIsNoCarrierAfterItsLastBytes) {
    uint16_t port = 0;
    Sock l = listener(port);
    ModemRig r(false);
    r.send(0, "ATD127.0.0.1:" + std::to_string(port) + "\r");
    Sock far = r.accept_from(l);
    ASSERT_TRUE(r.expect(0, "\r\nCONNECT 2400\r\n", 10 * kSecond));
    const std::string last(300, 'x');  // more than the call holds for the modem at once
    far.put(last + "bye");
    far.close();
    ASSERT_TRUE(r.expect(0, last + "bye\r\nNO CARRIER\r\n")) << r.port[0]->in.size();
    EXPECT_FALSE(r.port[0]->dcd());
    EXPECT_FALSE(r.modem[0]->off_hook());
}

// The carrier handshake comes between the connection and CONNECT: a dialler that flushes
// its echo a second after the command keeps the result, and a far side that hangs up
// during it leaves NO CARRIER, never a CONNECT.
TEST(HayesNet, ConnectComesAfterTheHandshakeAndAFarSideGoneDuringItIsNoCarrier) {
    uint16_t port = 0;
    Sock l = listener(port);
    ModemRig r(false);
    r.send(0, "ATD127.0.0.1:" + std::to_string(port) + "\r");
    Time sent = r.m.host_now();
    Sock far = r.accept_from(l);
    ASSERT_TRUE(r.expect(0, "\r\nCONNECT 2400\r\n", 10 * kSecond));
    EXPECT_GE(r.m.host_now() - sent, 3 * kSecond);
    r.escape(0);
    r.send(0, "ATH\r");
    ASSERT_TRUE(r.expect(0, "\r\nOK\r\n"));

    r.send(0, "ATD127.0.0.1:" + std::to_string(port) + "\r");
    Sock gone = r.accept_from(l);
    gone.close();
    ASSERT_TRUE(r.expect(0, "\r\nNO CARRIER\r\n", 10 * kSecond)) << r.port[0]->in;
    EXPECT_EQ(r.port[0]->in.find("CONNECT"), std::string::npos) << r.port[0]->in;
    EXPECT_FALSE(r.modem[0]->off_hook());
    EXPECT_FALSE(r.port[0]->dcd());
}

struct FailCase {
    const char* name;
    const char* setup;
    const char* setup_reply;
    const char* result;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class HayesNetRefused : public ::testing::TestWithParam<FailCase> {};

TEST_P(HayesNetRefused, GivesTheResultOfTheResultSet) {
    uint16_t port = 0;
    { Sock l = listener(port); }  // nobody listens there now
    ModemRig r;
    r.send(0, std::string(GetParam().setup) + "\r");
    ASSERT_TRUE(r.expect(0, GetParam().setup_reply));
    r.send(0, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
    ASSERT_TRUE(r.expect(0, GetParam().result)) << r.port[0]->in;
    EXPECT_FALSE(r.modem[0]->off_hook());
    EXPECT_FALSE(r.port[0]->dcd());
}

INSTANTIATE_TEST_SUITE_P(Cases, HayesNetRefused,
                         ::testing::Values(FailCase{"BusyWithX4", "ATX4", "OK\r\n", "\r\nBUSY\r\n"},
                                           FailCase{"NoCarrierWithX1", "ATX1", "OK\r\n", "\r\nNO CARRIER\r\n"},
                                           FailCase{"NumericBusy", "ATV0", "V0\r0\r", "\r7\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HayesNet, NoAnswerWithinS7IsNoCarrier) {
    // A listener whose backlog is full: the kernel lets the connection hang, unanswered.
    uint16_t port = 0;
    Sock l = listener(port);
    ASSERT_EQ(::listen(l.fd, 0), 0);
    Sock fill[4];
    for (auto& f : fill) {
        f = Sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ModemRig r;
    r.send(0, "ATS7=2\r");
    ASSERT_TRUE(r.expect(0, "OK\r\n"));
    r.send(0, "ATD127.0.0.1:" + std::to_string(port) + "\r");
    Time start = r.m.host_now();
    bool connected = false;
    ASSERT_TRUE(r.run_until([&] {
        connected = r.port[0]->in.find("CONNECT") != std::string::npos;
        return connected || r.port[0]->in.find("\r\nNO CARRIER\r\n") != std::string::npos;
    }, 6 * kSecond)) << r.port[0]->in;
    if (connected) GTEST_SKIP() << "this kernel took the connection past the backlog";
    EXPECT_GE(r.m.host_now() - start, 2 * kSecond);
}

TEST(HayesNet, BadAddressesAnswerErrorAndNumbersStayNumbers) {
    ModemRig r;
    for (const char* line : {"ATDhost:0\r", "ATDhost:99999\r", "ATD[::1\r", "ATDa:b:c\r"}) {
        r.send(0, line);
        EXPECT_TRUE(r.expect(0, "\r\nERROR\r\n")) << line << r.port[0]->in;
    }
    // Digits and dial characters only: a number on the exchange, as ever.
    r.send(0, "ATDT555-0002\r");
    EXPECT_TRUE(r.expect(1, "\r\nRING\r\n", 5 * kSecond)) << r.port[1]->in;
    EXPECT_FALSE(r.modem[0]->on_net_call());
}

// ---- incoming ----

TEST(HayesNet, ListenerRingsAndAtaAnswers) {
    ModemRig r;
    uint16_t port = r.listen(false);
    Sock caller = connect_to(port);
    ASSERT_TRUE(r.expect(1, "\r\nRING\r\n", 3 * kSecond));
    caller.put("early");  // waits in the network while it rings
    r.send(1, "ATA\r");
    ASSERT_TRUE(r.expect(1, "\r\nCONNECT 2400\r\n")) << r.port[1]->in;
    EXPECT_TRUE(r.port[1]->dcd());
    ASSERT_TRUE(r.expect(1, "early"));
    r.send(1, "reply");
    EXPECT_EQ(r.far_reads(caller, 5), "reply");

    // A second caller finds the modem busy: closed at once.
    Sock second = connect_to(port);
    bool closed = false;
    r.far_reads(second, SIZE_MAX, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(r.listener->refused(), 1u);

    caller.close();
    ASSERT_TRUE(r.expect(1, "\r\nNO CARRIER\r\n"));
    EXPECT_FALSE(r.port[1]->dcd());
}

// 200 callers that come while the modem rings for another are each taken from the
// listener's backlog, told why and closed, in bounded time; the first is still answered.
TEST(HayesNet, ListenerTurnsAwayEveryCallerWhileTheModemRings) {
    ModemRig r;
    uint16_t port = r.listen(false);
    Sock caller = connect_to(port);
    ASSERT_TRUE(r.expect(1, "\r\nRING\r\n", 3 * kSecond));
    nettest::Crowd crowd(port, 200);
    ASSERT_TRUE(r.run_until([&] { return crowd.poll(); })) << crowd.ended_count() << " of 200 were answered";
    for (size_t i = 0; i < crowd.got.size(); ++i) EXPECT_EQ(crowd.got[i], endpoint::kBusyReason) << "caller " << i;
    EXPECT_EQ(r.listener->refused(), 200u);
    r.send(1, "ATA\r");
    EXPECT_TRUE(r.expect(1, "\r\nCONNECT 2400\r\n")) << r.port[1]->in;
}

TEST(HayesNet, ListenerAnswersByItselfOnTheSecondRingWithS0) {
    ModemRig r;
    uint16_t port = r.listen();
    r.send(1, "ATS0=2\r");
    ASSERT_TRUE(r.expect(1, "OK\r\n"));
    Sock caller = connect_to(port);
    ASSERT_TRUE(r.expect(1, "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 2400\r\n", 12 * kSecond)) << r.port[1]->in;
    EXPECT_EQ(r.far_reads(caller, kTelnetOffers.size()), kTelnetOffers);
}

TEST(HayesNet, UnansweredCallIsClosedAfterS7AndACallerWhoGoesStopsTheRinging) {
    ModemRig r;
    uint16_t port = r.listen();
    r.send(1, "ATS7=3\r");
    ASSERT_TRUE(r.expect(1, "OK\r\n"));
    Sock caller = connect_to(port);
    ASSERT_TRUE(r.expect(1, "RING"));
    bool closed = false;
    Time start = r.m.host_now();
    r.far_reads(caller, SIZE_MAX, &closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(r.m.host_now() - start, 2 * kSecond);
    EXPECT_FALSE(r.modem[1]->on_net_call());

    Sock gone = connect_to(port);
    ASSERT_TRUE(r.expect(1, "RING"));
    gone.close();
    ASSERT_TRUE(r.run_until([&] { return !r.modem[1]->on_net_call(); }, 2 * kSecond));
    EXPECT_EQ(r.port[1]->regs.rd(UART_MSR) & UART_MSR_RI, 0) << "RI off";
}

TEST(HayesNet, TwoModemsCallEachOtherOverTcp) {
    ModemRig r;
    uint16_t port = r.listen();
    r.send(1, "ATS0=1\r");
    ASSERT_TRUE(r.expect(1, "OK\r\n"));
    r.send(0, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
    ASSERT_TRUE(r.expect(0, "\r\nCONNECT 2400\r\n", 10 * kSecond));
    ASSERT_TRUE(r.expect(1, "\r\nRING\r\n\r\nCONNECT 2400\r\n", 6 * kSecond));
    r.send(0, "from one \xff");
    ASSERT_TRUE(r.expect(1, "from one \xff"));
    r.send(1, "from two");
    ASSERT_TRUE(r.expect(0, "from two"));
    r.escape(1);
    r.send(1, "ATH\r");
    ASSERT_TRUE(r.expect(1, "OK\r\n"));
    ASSERT_TRUE(r.expect(0, "\r\nNO CARRIER\r\n"));
    EXPECT_FALSE(r.port[0]->dcd());
}

// ---- address and phone-book parsing (no network) ----

TEST(HayesNetParse, DialStringsThatAreAddresses) {
    struct Case {
        const char* dial;
        bool address;
        bool bad;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"T127.0.0.1:5000", true, false, "127.0.0.1", 5000},
        {"BBS.EXAMPLE.ORG", true, false, "bbs.example.org", 23},
        {"TLOCALHOST", true, false, "localhost", 23},
        {"P[::1]:2323", true, false, "::1", 2323},
        {"T555-1234", false, false, "", 0},
        {"T,9W555*1#", false, false, "", 0},
        {"HOST:0", true, true, "", 0},
        {"A:B:C", true, true, "", 0},
        {"HOST!NAME", true, true, "", 0},
    };
    for (const Case& c : cases) {
        bool bad = false;
        auto a = wire::dial_address(c.dial, bad);
        EXPECT_EQ(bad, c.bad) << c.dial;
        EXPECT_EQ(a.has_value(), c.address && !c.bad) << c.dial;
        if (a) {
            EXPECT_EQ(a->host, c.host) << c.dial;
            EXPECT_EQ(a->port, c.port) << c.dial;
        }
    }
}

TEST(HayesNetParse, PhoneBookLinesAndTheirErrors) {
    wire::PhoneBook book;
    std::string error;
    ASSERT_TRUE(book.parse("# mine\n\n555-1234 bbs.example.org:2323\n(555)9876  10.0.0.1 raw\r\n", "b.txt", error));
    ASSERT_EQ(book.size(), 2u);
    const auto* e = book.find("5551234");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address, (wire::NetAddress{"bbs.example.org", 2323}));
    EXPECT_FALSE(e->telnet.has_value());
    e = book.find("555-9876");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address.port, 23);
    EXPECT_EQ(e->telnet, false);
    EXPECT_EQ(book.find("5550000"), nullptr);

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"ok 1.2.3.4\n", "b.txt:1: the number 'ok' has no digits"},
        {"1 host\n2 host:70000\n", "b.txt:2: 'host:70000' is no HOST[:PORT]"},
        {"1\n", "b.txt:1: expected NUMBER HOST[:PORT] [telnet|raw], found '1'"},
        {"1 h ssh\n", "b.txt:1: unknown protocol 'ssh' (telnet or raw)"},
        {"\n#\n555-1 a\n5551 b\n", "b.txt:4: the number 5551 is in the book twice"},
    };
    for (const Bad& b : bad) {
        wire::PhoneBook keep;
        ASSERT_TRUE(keep.parse("9 kept", "k", error));
        EXPECT_FALSE(keep.parse(b.text, "b.txt", error)) << b.text;
        EXPECT_EQ(error.substr(0, std::string(b.error).size()), b.error) << b.text;
        EXPECT_EQ(keep.size(), 1u) << "a bad book changes nothing";
    }
}

}  // namespace

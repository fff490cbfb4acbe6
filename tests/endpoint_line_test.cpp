// The host endpoints' parts that need no host: the line trace (through a tap in front of a
// test peer, virtual time), the pacing of host bytes into a UART and of UART bytes out, the
// UART's rate/format announcement, the divisor/LCR to termios mapping, and the PARMRK
// decoder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "endpoint/pacer.h"
#include "endpoint/trace.h"
#include "endpoint/tty_settings.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/test_peer.h"

namespace {

using endpoint::HostChar;
using endpoint::Trace;
using pctest::kMicro;
using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;
using pc::Uart;
using namespace serial_reg;

// The third number counts stop bits in half bits, so 2 is one stop bit; the termios table below
// has 3 and 4 for one and a half and two.
constexpr wire::FrameFormat k8N1{8, wire::Parity::None, 2};

// ---- the trace through a tap ----

TEST(EndpointTrace, EveryEventCrossingTheTapIsOneStableLine) {
    // The tap keeps working with both the trace and the peer, so both are declared before it and
    // outlive it.
    Trace trace;
    wire::TestPeer peer{wire::BitRate::from_divisor(12), {7, wire::Parity::Even, 2}};
    endpoint::TraceTap tap(trace, 2, peer, "test-peer");
    pc::Machine m;
    pctest::UartPorts com2{m, 0x2F8};
    m.attach(2, &tap);
    // Divisor 12 gives 115200 / 12 = 9600 bit/s, the same rate and format the peer was built with,
    // so the characters it injects next carry no "@" note in the trace.
    com2.set_line(0x0C, 0x1A);  // 9600 7E1
    com2.wr(UART_MCR, 0x0B);   // DTR RTS OUT2
    peer.set_lines(wire::kCTS | wire::kDSR | wire::kDCD);
    com2.wr(UART_TX, 'A');
    Time t0 = m.now();
    // The 'A' just written lasts 10 bits, about 1.04 ms at 9600, so it is over before this first
    // injected character at 2 ms and the order of the trace lines is fixed.
    peer.inject(t0 + 2 * kMilli, 0x0D);
    peer.inject(t0 + 4 * kMilli, 'q', /*bad_parity=*/true);
    peer.inject(t0 + 6 * kMilli, 0x13, false, /*bad_stop=*/true);
    peer.inject_break(t0 + 8 * kMilli, 5 * kMilli);
    // A condition that stays false makes this run its full 20 ms, past the end of the injected
    // break at 13 ms.
    pctest::run_until_true(m, [] { return false; }, 20 * kMilli);
    // 0x5A is 0x1A with the break bit 0x40 added, so the format stays as it was and the trace
    // shows a break rather than a new line event.
    com2.wr(UART_LCR, 0x5A);  // break on
    com2.wr(UART_LCR, 0x1A);
    com2.set_line(0x0C, 0x1A);  // same setting again: no line event
    com2.set_line(0x01, 0x03);  // 115200 8N1
    // The peer now sends at 2400 while the port listens at 115200; the trace must then give the
    // character's own rate and format, as in "FF @2400 8N1".
    peer.set_format(wire::BitRate::from_bps(2400), k8N1);
    peer.inject(m.now(), 0xFF);
    pctest::run_until_true(m, [] { return false; }, 10 * kMilli);
    // Unplugging has to come before the events are collected, or the last expected line, "unplug",
    // would be absent.
    m.attach(2, nullptr);

    std::string text;
    for (const auto& e : trace.events(2)) text += e.event + "|" + e.fields + "\n";
    // Plugging in reports the port's present state before anything changes: divisor 48 (115200 /
    // 48 = 2400), and "-" for no line raised in either direction.
    EXPECT_EQ(text,
              "plug|test-peer\n"
              "line|2400 8N1 div 48\n"
              "out|-\n"
              "in|-\n"
              "line|9600 7E1 div 12\n"
              "out|DTR RTS OUT2\n"
              "in|CTS DSR DCD\n"
              "tx|41 'A'\n"
              "rx|0D CR\n"
              "rx|71 'q' parity\n"
              "rx|13 XOFF framing\n"
              "rx|break on\n"
              "rx|break off\n"
              "tx|break on\n"
              "tx|break off\n"
              "line|115200 8N1 div 1\n"
              "rx|FF @2400 8N1\n"
              "unplug|test-peer\n");

    // Times: whole lines parse back, in order, and the injected characters carry their
    // start times to the nanosecond.
    auto rx = trace.events(2, "rx");
    ASSERT_GE(rx.size(), 3u);
    EXPECT_EQ(rx[0].time, t0 + 2 * kMilli);
    EXPECT_EQ(rx[1].time, t0 + 4 * kMilli);
    // Times may be equal, since several events can fall at one instant, but they may never go
    // back.
    Time last = 0;
    for (const std::string& l : trace.lines()) {
        Trace::Parsed p;
        ASSERT_TRUE(Trace::parse(l, p)) << l;
        EXPECT_GE(p.time, last) << l;
        EXPECT_EQ(Trace::time_text(p.time).size(), 14u);
        last = p.time;
    }
    // The prefix has a fixed width: 14 characters of time, a space, "COM2" and a space make 20, so
    // columns line up.
    EXPECT_EQ(trace.lines()[0].substr(0, 20), "   0.000000000 COM2 ");
}

// A byte of 0x80 or above gets an empty text, which is why the trace above has a bare "FF" where
// 0x41 has "41 'A'".
TEST(EndpointTrace, ShowNamesControlsAndLeavesHighBytesBare) {
    EXPECT_EQ(Trace::show(0x00), "NUL");
    EXPECT_EQ(Trace::show(0x11), "XON");
    EXPECT_EQ(Trace::show(0x13), "XOFF");
    EXPECT_EQ(Trace::show(0x1B), "ESC");
    EXPECT_EQ(Trace::show(0x7F), "DEL");
    EXPECT_EQ(Trace::show(' '), "' '");
    EXPECT_EQ(Trace::show(0x80), "");
    EXPECT_EQ(Trace::time_text(12 * kSecond + 104166), "  12.000104166");
}

// ---- pacing ----

// A plug that hands its connector to an InPacer / OutQueue.
struct PacedPlug final : wire::Plug {
    // Room for eight characters towards the UART, and below it four bytes from the UART; the tests
    // fill the one exactly and overflow the other by two.
    endpoint::InPacer in{8};
    endpoint::OutQueue out{4};
    // Null while unplugged; transmitted() uses its clock, so it relies on being called between
    // plugging and unplugging.
    wire::Connector* conn = nullptr;
    // Called with null on unplugging: the output queue is detached then, while the pacer is handed
    // the connector or the null alike.
    void plugged_into(wire::Connector* c) override {
        conn = c;
        if (!c) out.detach();
        in.attach(c);
    }
    void transmitted(const wire::Frame& f) override { out.sent(conn->clock(), f); }
    void break_changed(bool) override {}
    void outputs_changed(uint8_t) override {}
};

// The tests leave the tap attached at their end. The machine is declared after the tap and so is
// destroyed first, while the tap, plug and trace it reaches still exist.
class EndpointPacing : public ::testing::Test {
protected:
    Trace trace;
    PacedPlug plug;
    endpoint::TraceTap tap{trace, 1, plug, "paced"};
    pc::Machine m;
    pctest::UartPorts com1{m, 0x3F8};
    void SetUp() override { m.attach(1, &tap); }
};

TEST_F(EndpointPacing, HostBytesEnterBackToBackAtThePortsRateAndFormat) {
    com1.set_line(384, 0x1B);  // 300 bit/s 8E1: 11 bits, 36.67 ms a character
    for (char c : std::string("HELLO")) plug.in.push({uint8_t(c), 0});
    plug.in.push({0, endpoint::kMarkBreak});
    plug.in.push({'x', endpoint::kMarkParity});
    plug.in.push({'y', endpoint::kMarkFraming});
    // Five letters, a break and two marked characters are eight entries, the pacer's whole
    // capacity.
    EXPECT_EQ(plug.in.room(), 0u);
    int room_calls = 0;
    // Set only after the queue is full; the count checked below shows that one call covers the
    // whole draining, not one for each character that leaves.
    plug.in.on_room = [&] { ++room_calls; };
    std::string got;
    std::vector<uint8_t> lsr;
    pctest::run_until_true(m, [&] {
        // Reading LSR clears its error bits, so the status is read once per turn and kept with the
        // byte it belongs to. The mask 0x1E keeps overrun, parity, framing and break.
        uint8_t s = com1.rd(UART_LSR);
        if (s & UART_LSR_DR) {
            got += char(com1.rd(UART_RX));
            lsr.push_back(s & 0x1E);
        }
        return got.size() == 8;
    }, 2 * kSecond);
    // The break reaches the program as a zero byte, appended as a char because a literal would end
    // at it.
    EXPECT_EQ(got, std::string("HELLO") + '\0' + "xy");
    ASSERT_EQ(lsr.size(), 8u);
    EXPECT_EQ(lsr[4], 0);
    EXPECT_EQ(lsr[5] & UART_LSR_BI, UART_LSR_BI);
    EXPECT_EQ(lsr[6], UART_LSR_PE);
    EXPECT_EQ(lsr[7], UART_LSR_FE);
    EXPECT_EQ(room_calls, 1);
    auto rx = trace.events(1, "rx");
    // Seven characters give one line each and the break gives two, on and off: nine.
    ASSERT_EQ(rx.size(), 9u);
    // A frame made to start at time 0 has its length as its end: 11 bits at 300 bit/s, about 36.67
    // ms. The loop then checks that each start follows the last by just that, up to the start of
    // the break.
    Time frame = wire::Frame::make(0, wire::BitRate::from_divisor(384), {8, wire::Parity::Even, 2}, 0).end;
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(rx[i].time - rx[i - 1].time, frame) << i;
    EXPECT_EQ(rx[5].fields, "break on");
    EXPECT_EQ(rx[6].fields, "break off");
    EXPECT_EQ(rx[7].fields, "78 'x' parity");
    EXPECT_EQ(rx[8].fields, "79 'y' framing");
}

TEST_F(EndpointPacing, AHostFasterThanThePcReadsGivesTheUartsOverrun) {
    com1.set_line(1, 0x03);
    for (int i = 0; i < 3; ++i) plug.in.push({uint8_t('a' + i), 0});
    // Nothing reads the port while the three characters arrive, so 'b' replaces 'a' and 'c'
    // replaces 'b'. What remains is 'c', with data ready and overrun both set.
    pctest::run_until_true(m, [&] { return plug.in.idle(); }, kSecond);
    uint8_t s = com1.rd(UART_LSR);
    EXPECT_EQ(s & (UART_LSR_DR | UART_LSR_OE), UART_LSR_DR | UART_LSR_OE);
    EXPECT_EQ(com1.rd(UART_RX), 'c');
}

TEST_F(EndpointPacing, HeldInputWaitsAndResumesInOrder) {
    com1.set_line(12, 0x03);
    plug.in.push({'1', 0});
    plug.in.push({'2', 0});
    std::string got;
    // Returns false so that it can serve as a condition that reads what arrives but never ends the
    // run early.
    auto drain = [&] {
        if (com1.rd(UART_LSR) & UART_LSR_DR) got += char(com1.rd(UART_RX));
        return false;
    };
    pctest::run_until_true(m, [&] { drain(); return got.size() == 1; }, kSecond);
    plug.in.hold(true);
    // 20 ms is about 19 frames at 9600 8N1, so a '2' that had not been held back would have
    // arrived by now.
    pctest::run_until_true(m, drain, 20 * kMilli);
    EXPECT_EQ(got, "1");  // the second frame was not started while held
    plug.in.hold(false);
    pctest::run_until_true(m, [&] { drain(); return got.size() == 2; }, kSecond);
    EXPECT_EQ(got, "12");
}

// Whoever waits for the host's input to have reached the UART (a pty whose last program
// closed) is told exactly when the last frame or break has ended, however its wait began;
// nobody else makes the pacer plan an event for that end.
TEST_F(EndpointPacing, IdleIsToldWhenTheLastFrameHasEndedToWhoeverAsks) {
    com1.set_line(12, 0x03);
    const wire::BitRate rate = wire::BitRate::from_divisor(12);
    const Time frame = wire::Frame::make(0, rate, k8N1, 0).end;
    struct Case {
        const char* name;
        std::vector<HostChar> chars;
        Time ask_after;                    // from the first frame's start
        std::function<Time(Time)> idle_at;  // of that start
    };
    auto after = [](Time d) { return [d](Time t0) { return t0 + d; }; };
    // A break holds the line at space for a frame and a bit, then at mark for a bit.
    auto after_break = [&](Time t0) {
        // The 'x' takes 10 bits, the break 10 + 1 at space and 1 at mark: 22 bits, about 2.29 ms
        // at 9600. The argument 2 is one bit, in half bits.
        return rate.at(rate.at(wire::Frame::make(t0 + frame, rate, k8N1, 0).end, 2), 2);
    };
    const std::vector<Case> cases = {
        {"three characters, asked before the first", {{'a', 0}, {'b', 0}, {'c', 0}}, 0, after(3 * frame)},
        {"asked during the last frame", {{'a', 0}, {'b', 0}}, frame + 10 * kMicro, after(2 * frame)},
        {"asked long after", {{'a', 0}}, 5 * frame, after(5 * frame)},
        {"a break", {{'x', 0}, {0, endpoint::kMarkBreak}}, 0, after_break},
    };
    int told = 0;
    Time told_at = 0;
    plug.in.on_idle = [&] { ++told, told_at = m.now(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        told = 0;
        m.run_for(kMilli);
        const Time t0 = m.now();
        for (const HostChar& ch : c.chars) plug.in.push(ch);
        m.run_until(t0 + c.ask_after);
        // No call comes unasked, even in the third case, where the input ended four frames ago.
        EXPECT_EQ(told, 0);
        plug.in.want_idle();
        const Time idle_at = c.idle_at(t0);
        // Where the input ended before the question, the expected time is the present one and
        // there is no earlier moment to check.
        if (idle_at > m.now()) {
            m.run_until(idle_at - kMicro);
            EXPECT_FALSE(plug.in.idle());
            EXPECT_EQ(told, 0);
        }
        // One microsecond past the end lets the event at that instant run; the time recorded by
        // the callback must still be exact.
        m.run_until(idle_at + kMicro);
        EXPECT_TRUE(plug.in.idle());
        EXPECT_EQ(told, 1);
        EXPECT_EQ(told_at, idle_at);
        // Not asked again: more input comes and goes untold.
        plug.in.push({'z', 0});
        // Three frames are ample for the one-frame 'z' to end, so an unchanged count shows that
        // each request is answered once.
        m.run_for(3 * frame);
        EXPECT_EQ(told, 1);
        while (com1.rd(UART_LSR) & UART_LSR_DR) com1.rd(UART_RX);
    }
}

TEST_F(EndpointPacing, UartBytesAreReadyWhenTheirFrameEndsAndOverflowIsCounted) {
    com1.set_line(12, 0x03);
    size_t dropped = 0;
    plug.out.on_ready = [&](size_t d) { dropped += d; };
    Time frame = wire::Frame::make(0, wire::BitRate::from_divisor(12), k8N1, 0).end;
    com1.wr(UART_TX, 'A');
    Time start = m.now();
    pctest::run_until_true(m, [&] { return !plug.out.ready().empty(); }, kSecond);
    EXPECT_GE(m.now() - start, frame - 10 * kMicro);
    EXPECT_EQ(plug.out.ready().front(), 'A');
    for (char c : std::string("BCDEF")) {
        // Waiting for an empty holding register before each write keeps bytes from being lost in
        // the UART, so the two lost are the queue's doing.
        pctest::run_until_true(m, [&] { return (com1.rd(UART_LSR) & UART_LSR_THRE) != 0; }, kSecond);
        com1.wr(UART_TX, uint8_t(c));
    }
    // THRE would say only that 'F' had left the holding register; TEMT waits until its frame is
    // sent as well.
    pctest::run_until_true(m, [&] { return (com1.rd(UART_LSR) & UART_LSR_TEMT) != 0; }, kSecond);
    std::string ready(plug.out.ready().begin(), plug.out.ready().end());
    // With four places and nothing consumed, the oldest bytes stay and the late 'E' and 'F' are
    // dropped.
    EXPECT_EQ(ready, "ABCD");
    EXPECT_EQ(plug.out.lost(), 2u);
    EXPECT_EQ(dropped, 2u);
    plug.out.consumed(3);
    EXPECT_EQ(plug.out.ready().size(), 1u);
}

// ---- termios mapping ----

TEST(EndpointTtySettings, DivisorAndFormatBecomeTermios) {
    struct Case {
        uint16_t divisor;
        wire::FrameFormat f;
        tcflag_t speed;
        uint32_t bps;
        tcflag_t cflag;  // CSIZE CSTOPB PARENB PARODD CMSPAR
    };
    // Rates are 115200 / divisor, rounded: 1047 gives 110.03 and so B110. 5 and 7 give 23040 and
    // 16457, which have no constant of their own and go through BOTHER with the number in
    // c_ospeed. The 2 for divisor 0 fits a count of 65536, 1.76 rounded.
    const Case cases[] = {
        {2304, {8, wire::Parity::None, 2}, B50, 50, CS8},
        {1047, {7, wire::Parity::Even, 2}, B110, 110, CS7 | PARENB},
        {384, {8, wire::Parity::Odd, 4}, B300, 300, CS8 | CSTOPB | PARENB | PARODD},
        {12, {6, wire::Parity::Mark, 2}, B9600, 9600, CS6 | PARENB | PARODD | CMSPAR},
        {1, {5, wire::Parity::Space, 3}, B115200, 115200, CS5 | CSTOPB | PARENB | CMSPAR},
        {5, {8, wire::Parity::None, 2}, BOTHER, 23040, CS8},
        {7, {8, wire::Parity::None, 2}, BOTHER, 16457, CS8},
        {0, {8, wire::Parity::None, 2}, BOTHER, 2, CS8},
    };
    struct termios2 base {};
    // The base is filled with flags a terminal in use may have, so the checks show that they are
    // cleared and not merely absent.
    base.c_iflag = ICRNL | IXON | ISTRIP;
    base.c_lflag = ECHO | ICANON | ISIG;
    base.c_oflag = OPOST;
    base.c_cflag = CLOCAL | CRTSCTS | B38400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        struct termios2 t = endpoint::device_settings(base, wire::BitRate::from_divisor(c.divisor), c.f);
        EXPECT_EQ(t.c_cflag & CBAUD, c.speed);
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.cflag);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CRTSCTS), 0u);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_EQ(t.c_ospeed, c.bps);
        // Compared whole, so no translation or XON/XOFF handling survives; PARMRK is what makes
        // the device mark errors with the escapes decoded in the next test.
        EXPECT_EQ(t.c_iflag, tcflag_t(INPCK | PARMRK));
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(endpoint::settings_bps(t), c.bps);
        // CSTOPB is one flag for two lengths, so the way back depends on the character size: 3
        // half bits with CS5, 4 with CS8.
        EXPECT_EQ(endpoint::settings_format(t), c.f);
    }
}

// ---- PARMRK ----

TEST(EndpointParmrk, EscapesDecodeToMarkedCharactersAcrossReads) {
    // FF FF is a plain FF, FF 00 00 a break, and FF 00 before another byte marks that byte as bad,
    // even when it is FF itself. The 14 bytes thus make seven characters.
    const std::vector<uint8_t> input = {'a', 0xFF, 0xFF, 'b', 0xFF, 0x00, 'c', 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 'd'};
    const std::vector<HostChar> want = {{'a', 0}, {0xFF, 0}, {'b', 0}, {'c', endpoint::kMarkParity},
                                        {0, endpoint::kMarkBreak}, {0xFF, endpoint::kMarkParity}, {'d', 0}};
    // Every way of cutting the input in two reads gives the same characters.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        endpoint::ParmrkDecoder d;
        // The escape does not tell a parity error from a framing error, so the decoder has to know
        // whether the line uses parity.
        d.set_parity(true);
        std::vector<HostChar> got;
        // With a cut of 6 this read ends in FF 00, and the decoder must carry that half escape
        // over to the 'c' that opens the next.
        d.feed(input.data(), cut, got);
        d.feed(input.data() + cut, input.size() - cut, got);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].byte, want[i].byte) << i;
            EXPECT_EQ(got[i].marks, want[i].marks) << i;
        }
        // The input ends on a whole character, so nothing may be left pending.
        EXPECT_FALSE(d.mid_escape());
    }
    // Without parity the same error is a framing error.
    endpoint::ParmrkDecoder d;
    std::vector<HostChar> got;
    const uint8_t one[] = {0xFF, 0x00, 'z'};
    d.feed(one, 3, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].marks, endpoint::kMarkFraming);
}

}  // namespace

// Line control, options and status at level one: option values through the driver, the
// PORT record and busy-flag addresses, the BIOS serial functions with the modem control
// register kept around them, and the break.
#include "tests/level_test_util.h"

namespace leveltest {
namespace {

class Level1Line : public LevelTest {};

TEST_F(Level1Line, OptionsSetAndReturned) {
    ASSERT_EQ(open(1), RC_OK);
    struct Row {
        const char* what;
        int16_t port, option, value;
        int16_t set_rc;    // setop_v1
        int16_t read_rc;   // retop_v1 of the same option afterwards (port 1)
        int16_t read;      // its value
    };
    const Row rows[] = {
        {"baud code 4", 1, 1, 4, RC_OK, RC_OK, 4},
        {"baud code 12 is out of range", 1, 1, 12, RC_BAD_VALUE, RC_OK, 4},
        {"out of range before bad port", 9, 1, 20, RC_BAD_VALUE, RC_OK, 4},
        {"space parity", 1, 2, 4, RC_OK, RC_OK, 4},
        {"two stop bits", 1, 4, 1, RC_OK, RC_OK, 1},
        {"hfc mask keeps two bits", 1, 12, 7, RC_OK, RC_OK, 3},
        {"break time 255", 1, 10, 255, RC_OK, RC_OK, 255},
        {"option 16 cannot be set", 1, 16, 0, RC_INVALID, RC_OK, wire::kCTS | wire::kDSR | wire::kDCD},
        {"option 0", 1, 0, 0, RC_INVALID, RC_INVALID, 0},
        {"closed port", 2, 7, 1, RC_NOT_OPEN, RC_OK, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(setop_v1(r.port, r.option, r.value), r.set_rc);
        int16_t v = -1;
        EXPECT_EQ(retop_v1(1, r.option, &v), r.read_rc);
        EXPECT_EQ(v, r.read);
    }
    int16_t v = -1;
    EXPECT_EQ(retop_v1(9, 11, &v), RC_OK);  // option 11 is the driver's, no port check
    EXPECT_EQ(v, 0);
    EXPECT_EQ(retop_v1(2, 1, &v), RC_NOT_OPEN);
    EXPECT_EQ(v, 0);
    // The line settings landed in the UART: 1200 bit/s, space parity, 8 bits, 2 stop bits.
    EXPECT_EQ(uart(1).divisor(), 0x0060);
    EXPECT_EQ(uart(1).lcr(), 0x3F);
}

TEST_F(Level1Line, RecordAndBusyFlagAddresses) {
    PORT* block = reinterpret_cast<PORT*>(uintptr_t(8));
    EXPECT_EQ(pctrl_v1(2, &block), RC_NOT_OPEN);  // never opened: the address all the same
    EXPECT_EQ(block, varnel::driver::port_record(2));
    EXPECT_EQ(block->port_no, 2);
    EXPECT_EQ(pctrl_v1(7, &block), RC_BAD_PORT);
    EXPECT_EQ(block, nullptr);

    ASSERT_EQ(open(2), RC_OK);
    EXPECT_EQ(pctrl_v1(2, &block), RC_OK);
    EXPECT_EQ(block->uart_base, 0x2F8);
    int16_t busy = -1;
    volatile uint16_t* flag = nullptr;
    EXPECT_EQ(bflag_v1(2, &busy, &flag), RC_OK);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(flag, &rec(2).busy);
    EXPECT_EQ(bflag_v1(3, &busy, &flag), RC_NOT_OPEN);
    EXPECT_EQ(flag, nullptr);
}

TEST_F(Level1Line, InitParameterByte) {
    struct Row {
        int16_t baud, parity, stop, data;
        uint8_t byte;
    };
    const Row rows[] = {
        {7, 2, 0, 3, 0xFB},  // 9600 even 1 stop 8 bits
        {7, 3, 0, 3, 0xE3},  // mark: no parity bits
        {7, 4, 0, 3, 0xE3},  // space: likewise
        {0, 1, 1, 0, 0x0C},  // 110 odd 2 stop 5 bits
        {9, 2, 3, 6, 0x3E},  // only the low bits of baud, stop and data count
    };
    Level0Spy& s = spy();
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.byte));
        s.calls.clear();
        int16_t line = -1, modem = -1;
        uint16_t ax = init_v1(1, r.baud, r.parity, r.stop, r.data, &line, &modem);
        ASSERT_EQ(s.calls.size(), 1u);
        EXPECT_EQ(s.calls[0].passed.cx, r.byte);
        EXPECT_EQ(ax, s.calls[0].returned.ax);
        EXPECT_EQ(line, ax >> 8);
        EXPECT_EQ(modem, ax & 0xFF);
        EXPECT_EQ(line & 0x60, 0x60);  // the transmitter is idle
    }
    // The BIOS programmed the UART: 9600 bit/s, even parity, one stop bit, 8 bits.
    init_v1(1, 7, 2, 0, 3, nullptr, nullptr);
    EXPECT_EQ(uart(1).divisor(), 0x000C);
    EXPECT_EQ(uart(1).lcr(), 0x1B);
}

TEST_F(Level1Line, BiosFunctionsSendAndReceive) {
    init_v1(2, 5, 0, 0, 3, nullptr, nullptr);  // 2400 8N1, as the peer
    uint8_t lsr = sndch_v1(2, 'S');
    EXPECT_EQ(lsr & 0x80, 0);
    run_for(20 * kMilli);
    EXPECT_EQ(peer(2).decoded_text(), "S");

    feed(2, "R");
    uint8_t ch = 0;
    lsr = rcvch_v1(2, &ch);
    EXPECT_EQ(lsr & 0x80, 0);
    EXPECT_EQ(ch, 'R');
    int16_t line = -1, modem = -1;
    stat_v1(2, &line, &modem);
    EXPECT_EQ(line & 0x01, 0);  // nothing more received
    EXPECT_EQ(modem & 0xB0, 0xB0);  // CTS, DSR, DCD
    lsr = rcvch_v1(2, &ch);  // nothing comes: time-out
    EXPECT_EQ(lsr & 0x80, 0x80);
}

// The ROM's send and receive rewrite the modem control register of the port's UART (DTR,
// RTS, OUT2 off); level one puts back what that register held before the call, on every
// port, and touches no other UART's. An open port goes on receiving and sending through
// the driver afterwards (OUT2 still gates its interrupts); a closed port's lines are as
// before.
TEST_F(Level1Line, BiosFunctionsKeepTheModemControlRegisterOfThePortsOwnUart) {
    struct Function {
        const char* name;
        std::function<void(int16_t port)> call;
        bool rom_writes_mcr;
    };
    const Function functions[] = {
        {"init_v1", [](int16_t p) { init_v1(p, 5, 0, 0, 3, nullptr, nullptr); }, false},
        {"stat_v1", [](int16_t p) { stat_v1(p, nullptr, nullptr); }, false},
        {"sndch_v1", [](int16_t p) { sndch_v1(p, 'x'); }, true},
        {"rcvch_v1", [](int16_t p) { uint8_t c; rcvch_v1(p, &c); }, true},
    };
    auto mcrs = [&] {
        std::vector<uint8_t> v;
        for (int com = 1; com <= 4; ++com) v.push_back(uart(com).mcr());
        return v;
    };
    for (int16_t port = 1; port <= 4; ++port) {
        for (const Function& f : functions) {
            SCOPED_TRACE(std::string(f.name) + " on port " + std::to_string(port));
            ASSERT_NO_FATAL_FAILURE(power_on());
            for (const pc::UartWiring& w : m().config().uarts) m().out(uint16_t(w.base + UART_MCR), UART_MCR_RTS);
            // COM3 and COM4 have no default level: the wiring says where they are.
            const pc::UartWiring& w = m().config().uarts[size_t(port - 1)];
            ASSERT_EQ(open_v1(port, 100, 100, w.irq, w.base, buf(port)), RC_OK);
            const std::vector<uint8_t> before = mcrs();
            ASSERT_EQ(before[port - 1], UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);

            Time t0 = now();
            f.call(port);
            EXPECT_EQ(mcrs(), before);
            EXPECT_EQ(peer(port).output_change(wire::kOUT2, false, t0).has_value(), f.rom_writes_mcr);
            run_for(20 * kMilli);
            iflsh_v1(port);
            peer(port).clear_history();

            // The open port still receives and sends (more than the UART holds, so the
            // interrupt handler has to move it).
            feed(port, "abc");
            char in[8] = {};
            int16_t got = 0, count = 0;
            uint16_t st = 0;
            EXPECT_EQ(rdst_v1(port, 3, in, &got, &count, &st), RC_OK);
            EXPECT_EQ(std::string(in, size_t(got)), "abc");
            for (char c : std::string("xyz")) EXPECT_EQ(wrtch_v1(port, uint8_t(c)), RC_OK);
            run_for(50 * kMilli);
            EXPECT_EQ(peer(port).decoded_text(), "xyz");

            // A closed port: the call leaves its lines (and every other register) as they were.
            const int16_t closed = int16_t(port % 4 + 1);
            const std::vector<uint8_t> before_closed = mcrs();
            t0 = now();
            f.call(closed);
            EXPECT_EQ(mcrs(), before_closed);
            EXPECT_EQ(uart(closed).mcr() & (UART_MCR_DTR | UART_MCR_RTS), UART_MCR_RTS);
            EXPECT_EQ(peer(closed).output_change(wire::kDTR, true, t0).has_value(), f.rom_writes_mcr);
        }
    }
}

// init_v1 on an open port while a character comes in: the ROM selects the divisor latch,
// and the driver's handler must not run then (it would read the latch as the character,
// data ready would never clear, and its loop never end). The call is made at every
// microsecond of one character's frame, so the character lands in every step of the call.
TEST_F(Level1Line, InitOnAnOpenPortReturnsWheneverACharacterArrives) {
    const wire::BitRate rate = wire::BitRate::from_divisor(0x0C);  // 9600 bit/s, the ROM's fastest
    const Time frame = rate.at(0, 20);
    for (Time k = 0; k <= frame + 60 * kMicro; k += kMicro) {
        SCOPED_TRACE("call " + std::to_string(k / kMicro) + " us into the frame");
        ASSERT_NO_FATAL_FAILURE(power_on());
        peer(1).set_format(rate, {8, wire::Parity::None, 2});
        ASSERT_EQ(open(1), RC_OK);
        ASSERT_EQ(setop_v1(1, 1, 7), RC_OK);
        const Time start = now() + 100 * kMicro;
        peer(1).inject(start, 'A');
        m().run_until(start + k);
        // A handler that never ends runs inside the interrupt, where no stop request
        // reaches: the watchdog throws out of it (the machine is not used again).
        struct StillRunning {};
        const uint64_t watchdog = m().schedule(now() + 100 * kMilli, [] { throw StillRunning{}; });
        try {
            init_v1(1, 7, 0, 0, 3, nullptr, nullptr);
        } catch (const StillRunning&) {
            FAIL() << "init_v1 still running 100 ms later";
        }
        m().cancel(watchdog);
        EXPECT_EQ(uart(1).divisor(), 0x0C);
        EXPECT_EQ(uart(1).lcr(), 0x03);
    }
}

struct BreakRow {
    int16_t break_ms;  // -1: the default
    double expect_ms;
};

TEST_F(Level1Line, BreakHoldsTheLineForTheBreakTime) {
    const BreakRow rows[] = {{-1, 250}, {100, 100}, {1, 1}, {0, 0}};
    ASSERT_EQ(open(1), RC_OK);
    delay_v1(0);  // calibrated beforehand: the first delay of a program also calibrates
    for (const BreakRow& r : rows) {
        SCOPED_TRACE(r.break_ms);
        if (r.break_ms >= 0) {
            ASSERT_EQ(setop_v1(1, 10, r.break_ms), RC_OK);
        }
        peer(1).clear_history();
        EXPECT_EQ(break_v1(1), RC_OK);
        std::vector<Time> on, off;
        for (const wire::PeerEvent& e : peer(1).events())
            if (e.kind == wire::PeerEvent::Break) (e.on ? on : off).push_back(e.time);
        if (r.break_ms == 0) {
            // Set and cleared at once: too short for the line to show, or a blip.
            ASSERT_LE(on.size(), 1u);
            ASSERT_EQ(off.size(), on.size());
            if (!on.empty()) {
                EXPECT_LT(ms(off[0] - on[0]), 0.1);
            }
            continue;
        }
        ASSERT_EQ(on.size(), 1u);
        ASSERT_EQ(off.size(), 1u);
        EXPECT_NEAR(ms(off[0] - on[0]), r.expect_ms, r.expect_ms * 0.02 + 0.01);
        EXPECT_EQ(uart(1).lcr() & UART_LCR_SBC, 0);
    }
}

TEST_F(Level1Line, BreakWaitsForTheLastCharacterToLeave) {
    ASSERT_EQ(open(1), RC_OK);
    delay_v1(0);
    EXPECT_EQ(wrtch_v1(1, 'A'), RC_OK);  // straight into the UART: the queue is empty
    EXPECT_EQ(break_v1(1), RC_OK);
    ASSERT_EQ(peer(1).sent().size(), 1u);
    Time frame_end = peer(1).sent()[0].end;
    auto events = peer(1).events();
    auto on = std::find_if(events.begin(), events.end(),
                           [](const wire::PeerEvent& e) { return e.kind == wire::PeerEvent::Break && e.on; });
    ASSERT_NE(on, events.end());
    EXPECT_GE(on->time, frame_end);
    EXPECT_LT(on->time, frame_end + kMilli);
}

TEST_F(Level1Line, BreakOnAClosedPortLeavesTheLineControlRegister) {
    // Someone else holds COM1 in break with DLAB off: a break_v1 that touched the register
    // would end it.
    m().out(0x3F8 + UART_LCR, 0x43);
    Time t0 = now();
    EXPECT_EQ(break_v1(1), RC_NOT_OPEN);
    EXPECT_EQ(break_v1(0), RC_BAD_PORT);
    EXPECT_EQ(uart(1).lcr(), 0x43);
    EXPECT_LT(now() - t0, kMilli);
}

}  // namespace
}  // namespace leveltest

// Rates above 19200 bit/s: baud codes 9-11 of option 1 and any divisor through setdv_v1 and
// retdv_v1, as the UART's divisor latch holds them and as a peer at that rate receives and
// sends; what the codes and level two's record make of a divisor without a code; and the
// first break of a program, which must not include the delay's calibration.
#include "tests/level_test_util.h"

namespace leveltest {
namespace {

class Level1Rates : public LevelTest {
public:
    // The peer on COM1 at `divisor`'s rate; "Hi" written and "ok" fed back through the
    // driver's queues at that rate.
    void round_trip(uint16_t divisor) {
        const wire::BitRate rate = wire::BitRate::from_divisor(divisor);
        peer(1).set_format(rate, {});
        peer(1).clear_history();
        int16_t n = 0;
        ASSERT_EQ(wrtst_v1(1, 2, "Hi", &n), RC_OK);
        run_for(30 * kMilli);
        EXPECT_EQ(peer(1).decoded_text(), "Hi");
        ASSERT_EQ(peer(1).sent().size(), 2u);
        const wire::Frame& f = peer(1).sent()[0];
        EXPECT_TRUE(f.rate.same_as(rate)) << f.rate.bps() << " bit/s";
        EXPECT_EQ(f.end - f.start, rate.at(0, 20)) << "ten bits at the rate";
        feed(1, "ok");
        char got[8] = {};
        int16_t count = 0;
        uint16_t status = 0;
        ASSERT_EQ(rdst_v1(1, 8, got, &n, &count, &status), RC_OK);
        EXPECT_EQ(std::string(got, size_t(n)), "ok");
        EXPECT_EQ(status & (S_OVERRUN | S_FRAMING | S_PARITY), 0);
    }
};

TEST_F(Level1Rates, CodesAboveNineteenTwoHundredProgramTheLatchAndTheLine) {
    struct Row {
        int16_t code;
        uint16_t divisor;
        uint32_t bps;
    };
    const Row rows[] = {{9, 3, 38400}, {10, 2, 57600}, {11, 1, 115200}, {8, 6, 19200}, {0, 0x417, 110}};
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 2, 2), RC_OK);  // even parity: the rate must keep it
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bps);
        ASSERT_EQ(setop_v1(1, 1, r.code), RC_OK);
        EXPECT_EQ(uart(1).divisor(), r.divisor);
        EXPECT_EQ(uart(1).lcr(), 0x1B) << "8E1 kept, latch deselected";
        int16_t code = -1;
        EXPECT_EQ(retop_v1(1, 1, &code), RC_OK);
        EXPECT_EQ(code, r.code);
        uint16_t divisor = 0;
        EXPECT_EQ(retdv_v1(1, &divisor), RC_OK);
        EXPECT_EQ(divisor, r.divisor);
        EXPECT_EQ(wire::BitRate::from_divisor(divisor).bps(), r.bps);
    }
    ASSERT_EQ(setop_v1(1, 2, 0), RC_OK);
    for (int16_t code : {9, 10, 11}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(setop_v1(1, 1, code), RC_OK);
        round_trip(uint16_t(code == 9 ? 3 : code == 10 ? 2 : 1));
    }
    // One past the last code is refused before the port is looked at, and changes nothing.
    EXPECT_EQ(setop_v1(1, 1, 12), RC_BAD_VALUE);
    EXPECT_EQ(setop_v1(9, 1, 12), RC_BAD_VALUE);
    EXPECT_EQ(uart(1).divisor(), 1);
}

TEST_F(Level1Rates, AnyDivisorIsSetReadBackAndCarried) {
    struct Row {
        uint16_t divisor;
        int16_t code;  // retop_v1 option 1 afterwards; -1: none (17)
    };
    const Row rows[] = {{1, 11}, {7, -1}, {0x0C, 7}, {0x40, -1}, {0xFFFF, -1}, {3, 9}};
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 3, 2), RC_OK);  // 7 data bits
    ASSERT_EQ(setop_v1(1, 4, 1), RC_OK);  // 2 stop bits
    for (const Row& r : rows) {
        SCOPED_TRACE(r.divisor);
        ASSERT_EQ(setdv_v1(1, r.divisor), RC_OK);
        EXPECT_EQ(uart(1).divisor(), r.divisor);
        EXPECT_EQ(uart(1).lcr(), 0x06) << "format kept";
        uint16_t divisor = 0;
        EXPECT_EQ(retdv_v1(1, &divisor), RC_OK);
        EXPECT_EQ(divisor, r.divisor);
        int16_t code = 99;
        EXPECT_EQ(retop_v1(1, 1, &code), r.code < 0 ? RC_BAD_DIVISOR : RC_OK);
        EXPECT_EQ(code, r.code < 0 ? 0 : r.code);
    }
    // The line options keep a divisor without a code.
    ASSERT_EQ(setdv_v1(1, 7), RC_OK);
    ASSERT_EQ(setop_v1(1, 3, 3), RC_OK);
    ASSERT_EQ(setop_v1(1, 4, 0), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 7);
    EXPECT_EQ(uart(1).lcr(), 0x03);
    round_trip(7);
}

TEST_F(Level1Rates, DivisorRefusalsChangeNothing) {
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 1, 7), RC_OK);
    struct Row {
        const char* what;
        int16_t port;
        uint16_t divisor;
        int16_t rc;
    };
    const Row rows[] = {
        {"divisor 0", 1, 0, RC_BAD_VALUE},
        {"divisor 0 before the port", 9, 0, RC_BAD_VALUE},
        {"bad port", 0, 1, RC_BAD_PORT},
        {"bad port 5", 5, 1, RC_BAD_PORT},
        {"closed port", 2, 1, RC_NOT_OPEN},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(setdv_v1(r.port, r.divisor), r.rc);
        EXPECT_EQ(uart(1).divisor(), 0x0C);
        EXPECT_EQ(uart(2).divisor(), 0x30);
    }
    for (int16_t port : {0, 2, 9}) {
        uint16_t divisor = 0xEEEE;
        EXPECT_EQ(retdv_v1(port, &divisor), port == 2 ? RC_NOT_OPEN : RC_BAD_PORT);
        EXPECT_EQ(divisor, 0) << port;
    }
    EXPECT_EQ(retdv_v1(1, nullptr), RC_OK);
}

// A program with the divisor latch left selected (DLAB on) is no reason to read the
// divisor wrong or to leave the latch selected.
TEST_F(Level1Rates, DivisorWithTheLatchLeftSelected) {
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 1, 10), RC_OK);
    m().out(0x3F8 + UART_LCR, uint8_t(m().in(0x3F8 + UART_LCR) | UART_LCR_DLAB));
    uint16_t divisor = 0;
    EXPECT_EQ(retdv_v1(1, &divisor), RC_OK);
    EXPECT_EQ(divisor, 2);
    EXPECT_EQ(uart(1).lcr(), 0x03);
    m().out(0x3F8 + UART_LCR, uint8_t(m().in(0x3F8 + UART_LCR) | UART_LCR_DLAB));
    ASSERT_EQ(setdv_v1(1, 5), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 5);
    EXPECT_EQ(uart(1).lcr(), 0x03);
}

// Level two's record holds its rate in 16 bits: a port set faster reads as one without a
// code, with the record left as it was; the nine rates still go both ways.
TEST_F(Level1Rates, LevelTwoRecordOfAFasterPort) {
    ASSERT_EQ(open(1), RC_OK);
    PORT_OPTIONS o{9600, 2, 8, 1, 0, 0, 0, 0, 1, 250};
    ASSERT_EQ(setop_v2(1, &o), RC_OK);
    for (int16_t code : {9, 10, 11}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(setop_v1(1, 1, code), RC_OK);
        PORT_OPTIONS got;
        std::memset(&got, 0x5A, sizeof got);
        EXPECT_EQ(retop_v2(1, &got), RC_BAD_DIVISOR);
        for (size_t i = 0; i < sizeof got; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&got)[i], 0x5A);
    }
    ASSERT_EQ(setop_v1(1, 1, 8), RC_OK);
    PORT_OPTIONS got{};
    EXPECT_EQ(retop_v2(1, &got), RC_OK);
    EXPECT_EQ(got.baud_rate, 19200);
    EXPECT_EQ(got.parity, 2);
}

// The first break of a program lasts the break time, as later ones do: the delay measures
// its loop before the line goes to space.
TEST_F(Level1Rates, FirstBreakOfAProgramLastsTheBreakTime) {
    ASSERT_EQ(loops_per_ms, 0u) << "a fresh PC has not calibrated";
    ASSERT_EQ(open(1), RC_OK);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        peer(1).clear_history();
        EXPECT_EQ(break_v1(1), RC_OK);
        std::vector<Time> on, off;
        for (const wire::PeerEvent& e : peer(1).events())
            if (e.kind == wire::PeerEvent::Break) (e.on ? on : off).push_back(e.time);
        ASSERT_EQ(on.size(), 1u);
        ASSERT_EQ(off.size(), 1u);
        EXPECT_NEAR(ms(off[0] - on[0]), 250, 5);
    }
    EXPECT_NE(loops_per_ms, 0u);
}

}  // namespace
}  // namespace leveltest

// Port options 1 to 18 (set and returned), the control sub-functions, and option 11's
// software-interrupt entry.
#include "tests/driver_test_util.h"

namespace drvtest {
namespace {

using varnel::driver::globals;
using varnel::driver::int_entry_address;
using varnel::driver::port_far;

class DriverOptions : public DriverTest {};
class DriverControl : public DriverTest {};
class DriverSoftwareInterrupt : public DriverTest {};

// Indexed by baud code. The rate is 115200 divided by the divisor: code 0 is 1047, about 110
// bit/s, code 5 is 48 for 2400, and code 8 is 6 for 19200.
constexpr uint16_t kDivisor[9] = {0x0417, 0x0300, 0x0180, 0x00C0, 0x0060, 0x0030, 0x0018, 0x000C, 0x0006};

// Sets COM1's divisor behind the driver's back, as another program would.
void uart_set_divisor(pc::Machine& m, uint16_t base, uint16_t divisor) {
    uint8_t lcr = m.in(uint16_t(base + UART_LCR));
    m.out(uint16_t(base + UART_LCR), uint8_t(lcr | UART_LCR_DLAB));
    m.out(uint16_t(base + UART_DLL), uint8_t(divisor));
    m.out(uint16_t(base + UART_DLM), uint8_t(divisor >> 8));
    m.out(uint16_t(base + UART_LCR), lcr);
}

TEST_F(DriverOptions, BaudCodeWritesItsDivisorAndKeepsTheLineBits) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 2, 2), RC_OK);  // even
    ASSERT_EQ(setop(1, 3, 2), RC_OK);  // 7 bits
    ASSERT_EQ(setop(1, 4, 1), RC_OK);  // two stop bits
    // 0x18 for even parity, 0x04 for two stop bits and 0x02 for 7 data bits. The loop expects this
    // same value after each baud change, with bit 7 off again.
    ASSERT_EQ(uart(1).lcr(), 0x1E);
    for (uint8_t code = 0; code <= 8; ++code) {
        SCOPED_TRACE(int(code));
        ASSERT_EQ(setop(1, 1, code), RC_OK);
        EXPECT_EQ(uart(1).divisor(), kDivisor[code]);
        EXPECT_EQ(uart(1).lcr(), 0x1E);
        EXPECT_EQ(retval(1, 1), code);
    }
    // The line carries what was set: 7E2 at 19200.
    peer(1).set_format(wire::BitRate::from_divisor(6), {7, wire::Parity::Even, 4});
    ASSERT_EQ(putc(1, 'G'), RC_OK);
    // A 7E2 character is 11 bits, about 0.57 ms at 19200 bit/s, so 2 ms is ample.
    run_for(2 * kMilli);
    ASSERT_EQ(peer(1).sent().size(), 1u);
    EXPECT_TRUE(peer(1).sent()[0].rate.same_as(wire::BitRate::from_divisor(6)));
    EXPECT_EQ(peer(1).sent()[0].format, (wire::FrameFormat{7, wire::Parity::Even, 4}));
    EXPECT_EQ(peer(1).decoded_text(), "G");
}

TEST_F(DriverOptions, ParityDataAndStopBitsKeepTheBaudRate) {
    struct Case {
        uint8_t option, value, lcr_bits, mask;
    };
    // The mask marks the option's field in the line control register: 0x38 for parity, 0x03 for
    // data bits, 0x04 for stop bits. Data bits value 3 means 8 bits.
    const Case cases[] = {
        {2, 0, 0x00, 0x38}, {2, 1, 0x08, 0x38}, {2, 2, 0x18, 0x38}, {2, 3, 0x28, 0x38}, {2, 4, 0x38, 0x38},
        {3, 0, 0x00, 0x03}, {3, 1, 0x01, 0x03}, {3, 2, 0x02, 0x03}, {3, 3, 0x03, 0x03},
        {4, 0, 0x00, 0x04}, {4, 1, 0x04, 0x04},
    };
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    // Code 8 gives divisor 6, which differs from the one open sets, so a line option that put the
    // default back would be noticed.
    ASSERT_EQ(setop(1, 1, 8), RC_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE("option " + std::to_string(c.option) + " = " + std::to_string(c.value));
        uint8_t before = uart(1).lcr();
        ASSERT_EQ(setop(1, c.option, c.value), RC_OK);
        EXPECT_EQ(uart(1).lcr() & c.mask, c.lcr_bits);
        EXPECT_EQ(uart(1).lcr() & ~c.mask, before & ~c.mask) << "other line bits kept";
        EXPECT_EQ(uart(1).divisor(), 0x0006);
        EXPECT_EQ(retval(1, c.option), c.value);
    }
}

TEST_F(DriverOptions, FlagOptionsSetAndClearTheirBitAlone) {
    struct Case {
        uint8_t option;
        uint16_t flag;
    };
    const Case cases[] = {{5, F_RFLOW}, {6, F_LFLOW}, {7, F_TRIM}, {8, F_FORCE}, {9, F_NEEDCTS}};
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.option));
        // Both directions are needed whatever open left: F_NEEDCTS is already on, so for option 9
        // the first 1 changes nothing and only the 0 and the second 1 move the bit.
        for (uint8_t v : {1, 0, 1}) {
            uint16_t others = rec(1).flags & ~c.flag;
            ASSERT_EQ(setop(1, c.option, v), RC_OK);
            EXPECT_EQ(rec(1).flags & c.flag, v ? c.flag : 0);
            EXPECT_EQ(rec(1).flags & ~c.flag, others);
            EXPECT_EQ(retval(1, c.option), v);
        }
    }
}

TEST_F(DriverOptions, BreakDurationTakesAnyByte) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    // The value is a plain count of milliseconds, so both ends of the byte are accepted, 0
    // included.
    for (uint8_t v : {0, 100, 255}) {
        ASSERT_EQ(setop(1, 10, v), RC_OK);
        EXPECT_EQ(rec(1).break_ms, v);
        EXPECT_EQ(retval(1, 10), v);
    }
}

TEST_F(DriverOptions, HardwareFlowValuesTakeBitsZeroAndOneOnly) {
    struct Case {
        uint8_t option;
        size_t field;  // offset in PORT
        bool enables;
    };
    // Options 12 to 14 also switch hardware flow control on; option 15 only stores a value for
    // close to use.
    const Case cases[] = {
        {12, offsetof(PORT, hfc_mask), true},
        {13, offsetof(PORT, hfc_ready), true},
        {14, offsetof(PORT, hfc_unready), true},
        {15, offsetof(PORT, hfc_closed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.option));
        // hfc_state stays enabled once an option has set it, so without a fresh start option 15
        // would seem to enable it too.
        power_on();
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        uint8_t& field = reinterpret_cast<uint8_t*>(&rec(1))[c.field];
        // Open puts OUT2 in the mask, ready and unready values but not in the closed one, so the
        // expected bit is read from the field rather than assumed.
        uint8_t out2 = field & 0x08;
        // Bits 2 to 7 are set in 0xFD and 0xFC to show that they are dropped: with OUT2 present
        // 0xFD is stored as 0x09, and 0xFC as 0x08.
        for (uint8_t v : {0xFD, 0x02, 0xFC, 0x03}) {
            SCOPED_TRACE(int(v));
            ASSERT_EQ(setop(1, c.option, v), RC_OK) << "bits 2-7 never give 18";
            EXPECT_EQ(field, out2 | (v & 3)) << "OUT2 keeps what open gave it";
            EXPECT_EQ(retval(1, c.option), v & 3);
        }
        EXPECT_EQ(rec(1).hfc_state, c.enables ? HS_ENABLED : 0);
    }
}

TEST_F(DriverOptions, ValuesOutOfRangeGive18AndChangeNothing) {
    struct Case {
        uint8_t option, value;
    };
    const Case cases[] = {{1, 12}, {1, 255}, {2, 5}, {3, 4}, {4, 2}, {5, 2},
                          {6, 2}, {7, 2},   {8, 0x81}, {9, 2}};
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 1, 7), RC_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE("option " + std::to_string(c.option) + " = " + std::to_string(c.value));
        auto port = rec_bytes(1);
        UartState u = uart_state(1);
        EXPECT_EQ(setop(1, c.option, c.value), RC_BAD_VALUE);
        EXPECT_EQ(rec_bytes(1), port);
        EXPECT_TRUE(uart_state(1) == u);
    }
}

// Owner's decision: a divisor without a baud code is written back unchanged by options 2-4.
TEST_F(DriverOptions, DivisorWithoutABaudCodeReads17AndIsKeptByTheLineOptions) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    uart_set_divisor(m(), 0x3F8, 0x0040);  // 1800 bit/s
    EXPECT_EQ(retop(1, 1), std::make_pair(uint8_t(RC_BAD_DIVISOR), uint8_t(0xEE))) << "BH not set";
    ASSERT_EQ(setop(1, 2, 2), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 0x0040);
    EXPECT_EQ(uart(1).lcr() & 0x38, 0x18);
    ASSERT_EQ(setop(1, 3, 2), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 0x0040);
    EXPECT_EQ(uart(1).lcr() & UART_LCR_FORMAT, 0x1A);
    ASSERT_EQ(setop(1, 4, 1), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 0x0040);
    EXPECT_EQ(uart(1).lcr() & UART_LCR_FORMAT, 0x1E);
    EXPECT_EQ(retval(1, 2), 2);
    ASSERT_EQ(setop(1, 1, 7), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 0x000C);
    EXPECT_EQ(retval(1, 1), 7);
}

TEST_F(DriverOptions, LineSettingsLeaveTheDivisorLatchClosedAndEndABreak) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    m().out(0x3F8 + UART_LCR, 0x83);  // another program left the divisor latch open
    EXPECT_EQ(retval(1, 1), 5);
    EXPECT_EQ(uart(1).lcr() & UART_LCR_DLAB, 0);
    EXPECT_EQ(retval(1, 3), 3);
    m().out(0x3F8 + UART_LCR, 0x43);  // break on
    run_for(kMilli);
    ASSERT_TRUE(peer(1).dte_break());
    ASSERT_EQ(setop(1, 2, 0), RC_OK);
    EXPECT_FALSE(peer(1).dte_break()) << "a line setting ends a break";
    EXPECT_EQ(uart(1).lcr(), 0x03);
    // Received characters go on arriving through the settings.
    feed(1, "ok");
    EXPECT_EQ(read(1, 10).data, "ok");
}

// A line option set again to its present value, over and over while a back-to-back stream
// arrives at 19200 bit/s 8N1: the format never changes for a moment (as writing 0x80 to
// reach the divisor latch would give 5 data bits), so no character is cut short.
struct PresentValueCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    uint8_t option, value;
};

class DriverOptionsPresent : public DriverTest, public ::testing::WithParamInterface<PresentValueCase> {};

TEST_P(DriverOptionsPresent, ResettingDuringAStreamDamagesNothing) {
    const PresentValueCase& c = GetParam();
    peer(1).set_format(wire::BitRate::from_divisor(6), {});
    // The input queue is larger than the whole stream, so a lost character cannot be blamed on a
    // full queue.
    ASSERT_EQ(open(1, 1000, 50), RC_OK);
    ASSERT_EQ(setop(1, 1, 8), RC_OK);
    std::string stream;
    // i * 7 % 0x5F runs through 0 to 94, giving 0x20 to 0x7E; i = 14 gives 98 % 95 = 3, the
    // character 0x23. Neighbouring characters differ, so a dropped or doubled one shifts the rest
    // and is seen.
    for (int i = 0; i < 600; ++i) stream += char(0x20 + i * 7 % 0x5F);  // printable, never XON or XOFF
    Time end = peer(1).inject_run(m().now(), stream);
    std::string got;
    uint16_t status = 0;
    int resets = 0;
    // Every 37 us: 8.4 re-sets a character, at every phase of its frame.
    for (Time t = m().now(); m().now() < end; t += 37 * kMicro) {
        m().run_until(t);
        ASSERT_EQ(setop(1, c.option, c.value), RC_OK);
        ++resets;
        // Reading now and then mixes reads with the settings; the status words are ORed so that an
        // error seen by an early read is not forgotten.
        if (resets % 50 == 0) {
            ReadResult r = read(1, 1000);
            got += r.data;
            status |= r.status;
        }
    }
    // The last character ends at `end`; the extra millisecond lets the interrupt routine store it
    // before the final read.
    m().run_until(end + kMilli);
    ReadResult r = read(1, 1000);
    got += r.data;
    status |= r.status;
    // The stream lasts about 312 ms, so 2000 calls mean one at least every 156 us on average,
    // several within each character of 521 us. With fewer, the test would prove little.
    EXPECT_GT(resets, 2000);
    EXPECT_EQ(status & (S_FRAMING | S_PARITY | S_OVERRUN | S_BREAK | S_LOST), 0) << std::hex << status;
    EXPECT_EQ(rec(1).lost_count, 0);
    size_t damaged = 0;
    // Compares only the common length, because the sizes are checked separately and either string
    // may be the shorter.
    for (size_t i = 0; i < std::min(got.size(), stream.size()); ++i) damaged += got[i] != stream[i];
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_EQ(damaged, 0u) << "of " << stream.size() << " characters";
    EXPECT_EQ(uart(1).lcr(), 0x03);
    EXPECT_EQ(uart(1).divisor(), 6);
}

// These are the values in force during the stream: 8N1 from open and baud code 8 set by the test.
// Any other value would change the line and damage characters by right.
INSTANTIATE_TEST_SUITE_P(DriverOptions, DriverOptionsPresent,
                         ::testing::Values(PresentValueCase{"baud_19200", 1, 8}, PresentValueCase{"no_parity", 2, 0},
                                           PresentValueCase{"eight_data_bits", 3, 3},
                                           PresentValueCase{"one_stop_bit", 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverOptions, HardwareFlowOptionsApplyTheLinesAtOnce) {
    const uint8_t all = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(peer(1).dte_outputs(), all);
    ASSERT_EQ(setop(1, 13, 0), RC_OK);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_OUT2) << "DTR and RTS drop, OUT2 stays";
    ASSERT_EQ(setop(1, 13, 3), RC_OK);
    EXPECT_EQ(peer(1).dte_outputs(), all);
    ASSERT_EQ(setop(1, 12, 1), RC_OK);  // DTR alone from now on
    ASSERT_EQ(setop(1, 13, 0), RC_OK);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_RTS | UART_MCR_OUT2);
    ASSERT_EQ(setop(1, 15, 0), RC_OK);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_RTS | UART_MCR_OUT2) << "the closed value waits for close";

    // With the queue nearly full, option 14 applies the unready value.
    power_on();
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, letters(46));
    ASSERT_EQ(rec(1).hfc_state, HS_UNREADY);
    ASSERT_EQ(peer(1).dte_outputs(), all) << "hardware flow control is not on yet";
    ASSERT_EQ(setop(1, 14, 1), RC_OK);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_DTR | UART_MCR_OUT2);
    ASSERT_EQ(setop(1, 13, 2), RC_OK);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_DTR | UART_MCR_OUT2) << "still nearly full";
    read(1, 100);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_RTS | UART_MCR_OUT2) << "the ready value at drain";
}

TEST_F(DriverOptions, ClosedValueIsAppliedAtClose) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 15, 3), RC_OK);
    EXPECT_EQ(rec(1).hfc_state, 0);
    ASSERT_EQ(close(1), RC_OK);
    EXPECT_EQ(uart(1).mcr(), UART_MCR_DTR | UART_MCR_RTS) << "OUT2 off, DTR and RTS kept on";
}

TEST_F(DriverOptions, OpenResetsTheFlowValuesButKeepsTheBreakDuration) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 10, 100), RC_OK);
    ASSERT_EQ(setop(1, 12, 1), RC_OK);
    ASSERT_EQ(setop(1, 13, 0), RC_OK);
    ASSERT_EQ(setop(1, 14, 2), RC_OK);
    ASSERT_EQ(setop(1, 15, 3), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    ASSERT_EQ(close(1), RC_OK);
    EXPECT_EQ(rec(1).flags, 0);
    EXPECT_EQ(rec(1).status, 0);
    EXPECT_EQ(rec(1).uart_base, 0x3F8) << "close leaves the other fields";
    EXPECT_EQ(rec(1).in_size, 50);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    EXPECT_EQ(rec(1).break_ms, 100);
    EXPECT_EQ(rec(1).hfc_mask, 0x0B);
    EXPECT_EQ(rec(1).hfc_closed, 0x00);
    EXPECT_EQ(rec(1).hfc_unready, 0x0B);
    EXPECT_EQ(rec(1).hfc_ready, 0x0B);
    EXPECT_EQ(rec(1).hfc_state, 0);
    EXPECT_EQ(rec(1).flags, F_OPEN | F_NEEDCTS | F_DCD);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
}

TEST_F(DriverOptions, ModemStatusOptionsGatherAndClearTheChangeBits) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    EXPECT_EQ(retval(1, 17), kPeerReady) << "open left no change bits";
    peer(1).set_line(wire::kDSR, false);
    run_for(kMilli);
    // The modem-status interrupt has read the register: its own change bits are gone.
    EXPECT_EQ(retval(1, 16), wire::kCTS | wire::kDCD);
    // 0x02 is the change bit for DSR. The driver gathers change bits as its interrupt routine
    // reads them: option 18 returns them and keeps them, 17 returns and clears them, and 16 gives
    // the register as it is now. The order of the calls here depends on that.
    EXPECT_EQ(retval(1, 18), wire::kCTS | wire::kDCD | 0x02);
    EXPECT_EQ(retval(1, 18), wire::kCTS | wire::kDCD | 0x02) << "18 keeps them";
    EXPECT_EQ(retval(1, 17), wire::kCTS | wire::kDCD | 0x02);
    EXPECT_EQ(retval(1, 17), wire::kCTS | wire::kDCD) << "17 cleared them";

    peer(1).set_line(wire::kRI, true);
    run_for(kMilli);
    EXPECT_EQ(retval(1, 18), wire::kCTS | wire::kDCD | wire::kRI) << "RI rising is no change";
    peer(1).set_line(wire::kRI, false);
    run_for(kMilli);
    EXPECT_EQ(retval(1, 17), wire::kCTS | wire::kDCD | 0x04) << "trailing edge of RI";

    EXPECT_EQ(rec(1).flags & F_DCD, F_DCD);
    // F_DCD follows the carrier line through the modem-status interrupt; here it goes off and,
    // below, comes back.
    peer(1).set_line(wire::kDCD, false);
    run_for(kMilli);
    EXPECT_EQ(rec(1).flags & F_DCD, 0);
    EXPECT_EQ(retval(1, 17), wire::kCTS | 0x08);
    peer(1).set_line(wire::kDCD, true);
    peer(1).set_line(wire::kCTS, false);
    run_for(kMilli);
    EXPECT_EQ(rec(1).flags & F_DCD, F_DCD);
    // 0x09 is the change bits of DCD, 0x08, and CTS, 0x01, gathered together. DSR has been off
    // since the start of the test and CTS is now off too, so DCD is the only level left.
    EXPECT_EQ(retval(1, 17), wire::kDCD | 0x09);
}

TEST_F(DriverOptions, TrimmingAndForcingBitSeven) {
    struct Case {
        uint8_t trim, force;
        std::string out, in;  // what leaves for "\x41\xC1"; what a read gives for "\xC1\x41"
    };
    // Trimming clears bit 7 in both directions, while forcing sets it on output only. With both
    // on, output is trimmed first and then forced, so 0x41 and 0xC1 both leave as 0xC1.
    const Case cases[] = {
        {0, 0, "\x41\xC1", "\xC1\x41"},
        {1, 0, "\x41\x41", "\x41\x41"},
        {0, 1, "\xC1\xC1", "\xC1\x41"},
        {1, 1, "\xC1\xC1", "\x41\x41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("trim " + std::to_string(c.trim) + " force " + std::to_string(c.force));
        power_on();
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        ASSERT_EQ(setop(1, 7, c.trim), RC_OK);
        ASSERT_EQ(setop(1, 8, c.force), RC_OK);
        // One character goes through the single write and one through the block write, and the
        // reads below are split the same way, so both paths are covered.
        ASSERT_EQ(putc(1, 0x41), RC_OK);
        ASSERT_EQ(write(1, "\xC1").cx, 1);
        drain(1, 1);
        EXPECT_EQ(peer(1).sent_text(), c.out);
        feed(1, "\xC1\x41");
        // On a fresh queue the first character lands at index 1, not 0. Bit 7 is still set there,
        // so trimming happens when the character is read and not when it arrives.
        EXPECT_EQ(host(buf(1))[1], 0xC1) << "stored as received";
        std::string got = getc(1).data + read(1, 10).data;
        EXPECT_EQ(got, c.in);
    }
}

TEST_F(DriverOptions, OptionNumbersOutOfRangeGive4) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    for (uint8_t opt : {0, 16, 17, 18, 19, 0xFF}) EXPECT_EQ(setop(1, opt, 0), RC_INVALID) << int(opt);
    for (uint8_t opt : {0, 19, 0xFF}) EXPECT_EQ(retop(1, opt).first, RC_INVALID) << int(opt);
    for (uint8_t sub : {0, 6, 0xFF}) EXPECT_EQ(al(ctrl(1, sub)), RC_INVALID) << int(sub);
}

// ---------------------------------------------------------------------------------------
// Control

TEST_F(DriverControl, BreakLastsBreakMsOnTheLine) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 10, 20), RC_OK);
    Time before = m().now();
    // The ISR goes on taking characters during the break.
    peer(1).inject_run(before + 2 * kMilli, "abc");
    ASSERT_EQ(al(ctrl(1, 1)), RC_OK);
    Time on = -1, off = -1;
    for (const wire::PeerEvent& e : peer(1).events())
        if (e.kind == wire::PeerEvent::Break) (e.on ? on : off) = e.time;
    ASSERT_GE(on, before);
    ASSERT_GT(off, on);
    EXPECT_GE(off - on, 20 * kMilli);
    EXPECT_LT(off - on, 22 * kMilli);
    EXPECT_GE(m().now(), off) << "the call returns when the break is over";
    EXPECT_FALSE(peer(1).dte_break());
    EXPECT_EQ(uart(1).lcr() & UART_LCR_SBC, 0);
    EXPECT_EQ(rec(1).in_count, 3);
}

TEST_F(DriverControl, BreakStartsAtOnceEvenWhileACharacterLeaves) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 10, 5), RC_OK);
    // The character needs about 4.2 ms at 2400 bit/s, so it is still on the line when the break is
    // asked for.
    ASSERT_EQ(putc(1, 'x'), RC_OK);
    ASSERT_EQ(al(ctrl(1, 1)), RC_OK);
    ASSERT_EQ(peer(1).sent().size(), 1u);
    Time on = -1;
    for (const wire::PeerEvent& e : peer(1).events())
        if (e.kind == wire::PeerEvent::Break && e.on) on = e.time;
    ASSERT_GE(on, 0);
    // The break began before the character's end, so the driver did not wait for the transmitter
    // to empty.
    EXPECT_LT(on, peer(1).sent()[0].end);
}

TEST_F(DriverControl, BreakOfZeroMillisecondsEndsAtOnce) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 10, 0), RC_OK);
    Time before = m().now();
    ASSERT_EQ(al(ctrl(1, 1)), RC_OK);
    EXPECT_LT(m().now() - before, 200 * kMicro);
    EXPECT_FALSE(peer(1).dte_break());
}

TEST_F(DriverControl, OutputFlushDropsTheQueueButNotWhatTheUartHolds) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(write(1, "abcdefghij").cx, 10);
    m().cli();  // nothing leaves the queue between the count and the flush
    size_t taken = 10 - rec(1).out_count;
    // If everything had already left the queue, the flush would have nothing to drop and the test
    // would pass for no reason.
    ASSERT_GT(rec(1).out_count, 0);
    ASSERT_EQ(al(ctrl(1, 3)), RC_OK);
    m().sti();
    EXPECT_EQ(rec(1).out_count, 0);
    // An empty queue has head and tail equal as well as a count of 0; later writes rely on both
    // agreeing.
    EXPECT_EQ(rec(1).out_tail, rec(1).out_head);
    drain(1, 1);
    std::string line = peer(1).sent_text();
    EXPECT_EQ(line, std::string("abcdefghij").substr(0, taken)) << "what the UART held still goes out";
    // A new character must still get out, which shows that the flush did not leave the transmitter
    // stalled.
    ASSERT_EQ(putc(1, 'z'), RC_OK);
    drain(1, 1);
    EXPECT_EQ(peer(1).sent_text(), line + "z");
}

TEST_F(DriverControl, InputFlushEmptiesTheQueue) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, "abc");
    rec(1).status = S_PARITY;
    ASSERT_EQ(al(ctrl(1, 2)), RC_OK);
    EXPECT_EQ(rec(1).in_count, 0);
    EXPECT_EQ(rec(1).in_tail, rec(1).in_head);
    EXPECT_EQ(rec(1).status, S_PARITY) << "the status word is for reads";
    EXPECT_EQ(getc(1).code, RC_INPUT_EMPTY);
    feed(1, "de");
    EXPECT_EQ(read(1, 10).data, "de");
    // An XON sent by the flush would have reached the peer by now.
    run_for(2 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "") << "no XOFF was sent, so no XON";
}

TEST_F(DriverControl, BusyFlagIsSetWhileTheIsrRuns) {
    pc::Config cfg;
    cfg.io_cost = 100 * kMicro;  // a slow bus: the ISR takes a good part of each character
    power_on(cfg);
    ASSERT_EQ(open(1, 600, 50), RC_OK);
    // Sub-function 4 returns the far address of the port's busy word in ES:BX and its present
    // value in DX, so a caller can poll the word without calling again.
    LEVEL0_REGS r = ctrl(1, 4);
    ASSERT_EQ(al(r), RC_OK);
    FarPtr busy(r.es, r.bx);
    EXPECT_EQ(busy, port_far(1) + int(offsetof(PORT, busy)));
    EXPECT_EQ(r.dx, 0);
    // The timer (a higher level) interrupts the ISR: its user hook looks at the flag.
    int seen_busy = 0, seen_idle = 0;
    FarPtr hook = m().native_routine([&](pc::Regs&) {
        uint16_t v = m().peek16(busy);
        // The word is read whole: only 0 and 0x00FF are allowed, so the high byte must stay 0.
        EXPECT_TRUE(v == 0 || v == 0x00FF) << v;
        (v ? seen_busy : seen_idle)++;
        return pc::Exit::iret();
    });
    // The BIOS timer interrupt calls vector 0x1C about 18 times a second.
    m().vector_write(0x1C, hook);
    // At 2400 bit/s, 400 characters take about 1.7 s, some 30 timer ticks, enough for the hook to
    // catch the routine both running and idle.
    feed(1, letters(400));
    EXPECT_GT(seen_busy, 0);
    EXPECT_GT(seen_idle, 0);
    EXPECT_EQ(m().peek16(busy), 0);
    EXPECT_EQ(ctrl(1, 4).dx, 0);
}

// ---------------------------------------------------------------------------------------
// Option 11: the software-interrupt entry

TEST_F(DriverSoftwareInterrupt, InstallsTheEntryOnTheVectorGiven) {
    init_driver();
    FarPtr old = m().vector_read(0x60);
    ASSERT_EQ(setop(9, 11, 0x60), RC_OK) << "no port validation";
    EXPECT_EQ(m().vector_read(0x60), int_entry_address());
    const uint8_t head[10] = {0xEB, 0x08, 0x10, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(host(int_entry_address(), 10), host(int_entry_address(), 10) + 10),
              std::vector<uint8_t>(head, head + 10));
    EXPECT_EQ(globals()->api_hooked & 0x0002, 0x0002);
    EXPECT_EQ(uint16_t(globals()->api_vector), 0x60);  // a copy: the fields are packed
    EXPECT_EQ(uint16_t(globals()->api_old_vector_seg), old.seg);
    EXPECT_EQ(uint16_t(globals()->api_old_vector_off), old.off);
    EXPECT_EQ(retop(0, 11), std::make_pair(uint8_t(RC_OK), uint8_t(0x60)));
}

TEST_F(DriverSoftwareInterrupt, ReturnsZeroBeforeAnythingWasInstalled) {
    EXPECT_EQ(retop(1, 11), std::make_pair(uint8_t(RC_OK), uint8_t(0)));
    EXPECT_EQ(setop(1, 11, 0), RC_OK) << "removing nothing";
    // Value 0 means remove, not vector 0, so the divide-error vector must still have what the BIOS
    // put there.
    EXPECT_EQ(m().vector_read(0), pc::Bios::kDummyIret);
}

TEST_F(DriverSoftwareInterrupt, ASecondVectorChangesNothingAndRemovalRestores) {
    init_driver();
    FarPtr old60 = m().vector_read(0x60), old61 = m().vector_read(0x61);
    ASSERT_EQ(setop(1, 11, 0x60), RC_OK);
    // Reports success but installs nothing: the first vector keeps the entry until it is removed
    // with value 0.
    EXPECT_EQ(setop(1, 11, 0x61), RC_OK);
    EXPECT_EQ(m().vector_read(0x61), old61);
    EXPECT_EQ(m().vector_read(0x60), int_entry_address());
    EXPECT_EQ(retval(1, 11), 0x60);

    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(close(1), RC_OK);
    EXPECT_EQ(m().vector_read(0x60), int_entry_address()) << "close leaves it installed";

    ASSERT_EQ(setop(3, 11, 0), RC_OK);
    EXPECT_EQ(m().vector_read(0x60), old60);
    EXPECT_EQ(globals()->api_hooked & 0x0002, 0);
    EXPECT_EQ(retval(1, 11), 0x60) << "the number last used";
    // The second removal finds the installed bit clear and must leave the vector as it is.
    ASSERT_EQ(setop(3, 11, 0), RC_OK);
    EXPECT_EQ(m().vector_read(0x60), old60);

    ASSERT_EQ(setop(1, 11, 0x61), RC_OK) << "moved to another vector";
    EXPECT_EQ(m().vector_read(0x61), int_entry_address());
    EXPECT_EQ(retval(1, 11), 0x61);
}

// The same calls through the software interrupt and through level0_call give the same
// registers, the same records and the same line.
TEST_F(DriverSoftwareInterrupt, GivesTheSameServicesAsAFarCall) {
    struct Outcome {
        std::vector<std::string> regs;
        std::vector<uint8_t> record;
        std::string line;
    };
    auto run = [&](bool by_interrupt) {
        power_on();
        // Done in both runs, so that the way of calling is the only difference between them.
        setop(1, 11, 0x60);
        Outcome o;
        auto go = [&](LEVEL0_REGS r) {
            if (by_interrupt) {
                pc::Regs x;
                x.ax = r.ax, x.bx = r.bx, x.cx = r.cx, x.dx = r.dx;
                x.si = r.si, x.di = r.di, x.ds = r.ds, x.es = r.es;
                m().int86(0x60, x);
                // Filled by position, so this order has to match the members of LEVEL0_REGS.
                r = {x.ax, x.bx, x.cx, x.dx, x.si, x.di, x.ds, x.es};
                // Returning from the interrupt must bring back the caller's flags, with interrupts
                // enabled as before.
                EXPECT_TRUE(m().interrupts_enabled());
            } else {
                r = call(r);
            }
            o.regs.push_back(regs_text(r));
        };
        LEVEL0_REGS r = make_regs(L0_OPEN, 2);
        r.bx = 60, r.cx = 40, r.ds = buf(2).seg, r.si = buf(2).off;
        go(r);
        r = make_regs(L0_WRITE, 2);
        r.bx = 0x0151;
        go(r);
        std::memcpy(host(scratch_, 4), "xyz", 3);
        r = make_regs(L0_WRITE, 2);
        r.cx = 3, r.ds = scratch_.seg, r.si = scratch_.off;
        go(r);
        feed(2, "hello;world");
        r = make_regs(L0_READ, 2);
        // BH = 2 reads up to a terminator, here 0x3B, the semicolon, or at most CX characters.
        // "hello" is stored at scratch_ + 0x100, clear of the text that was written.
        r.bx = 0x023B, r.cx = 20, r.ds = scratch_.seg, r.si = scratch_.off + 0x100;
        go(r);
        r = make_regs(L0_READ, 2);
        r.bx = 0x0100;
        go(r);
        // BX and CX are both 0 here, the read that asks for the size instead of taking characters.
        go(make_regs(L0_READ, 2));
        r = make_regs(L0_SETOP, 2);
        r.bx = 0x0801;
        go(r);
        r = make_regs(L0_RETOP, 2);
        r.bx = 0x0001;
        go(r);
        r = make_regs(L0_RETOP, 2);
        r.bx = 0x000A;
        go(r);
        r = make_regs(L0_CTRL, 2);
        r.bx = 4;
        go(r);
        r = make_regs(L0_CTRL, 2);
        r.bx = 5;
        go(r);
        // A close of a port that is not open and an unknown function code check that refusals also
        // come back the same by either way.
        go(make_regs(L0_CLOSE, 3));
        go(make_regs(12, 2));
        drain(2, 2);
        // Taken before the close, which clears the flags and the status.
        o.record = rec_bytes(2);
        o.line = peer(2).sent_text();
        go(make_regs(L0_CLOSE, 2));
        return o;
    };
    Outcome direct = run(false);
    Outcome by_int = run(true);
    EXPECT_EQ(by_int.regs, direct.regs);
    EXPECT_EQ(by_int.record, direct.record);
    EXPECT_EQ(by_int.line, direct.line);
    // Equal outcomes could also be equally wrong, so the text is checked against what was written:
    // 0x51 is Q, then the block.
    EXPECT_EQ(direct.line, "Qxyz");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host(scratch_ + 0x100, 5)), 5), "hello");
}

TEST_F(DriverSoftwareInterrupt, BiosCodesThroughTheInterruptGive4) {
    ASSERT_EQ(setop(1, 11, 0x60), RC_OK);
    for (uint16_t ax : {0x0107, 0x0108}) {
        pc::Regs x;
        x.ax = ax;
        x.cx = 0x0141;
        x.dx = 1;
        m().int86(0x60, x);
        EXPECT_EQ(x.al(), RC_INVALID);
    }
    // Time for a character to reach the peer, had either call sent one.
    run_for(10 * kMilli);
    EXPECT_EQ(peer(1).sent_text(), "");
}

}  // namespace
}  // namespace drvtest

// The 8250/16450 UART of the virtual PC, seen through its I/O ports with a test peer on
// the line: interrupt identification and its clearing rules, line and modem status,
// frame timing, loopback, OUT2, the divisor latch, break, and addresses with no UART.
#include <gtest/gtest.h>

#include <string>

#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/test_peer.h"

namespace {

using pc::Uart;
using pctest::kMicro;
using pctest::kMilli;
using pctest::kSecond;
using pctest::run_until_true;
using pctest::Time;
using namespace serial_reg;

// The third field counts stop time in half bits: 2 is one stop bit, 3 one and a half, 4 two. The
// frame table further down uses all three values.
constexpr wire::FrameFormat k8N1{8, wire::Parity::None, 2};
constexpr wire::FrameFormat k8E1{8, wire::Parity::Even, 2};
// Divisor 12 gives 1 843 200 / 16 / 12 = 9600 bit/s.
const wire::BitRate k9600 = wire::BitRate::from_divisor(0x0C);

// Puts a test peer on the first UART of a fresh machine. Tests drive the chip through its ports
// and check it from both ends: registers and the PIC's line on one side, the frames, lines and
// breaks the peer recorded on the other.
class PcUart : public ::testing::Test {
protected:
    wire::TestPeer peer{k9600, k8E1};  // outlives the machine
    pc::Machine m;
    // com1 and uart both refer into m, so they have to be declared after it. com1 goes over the
    // I/O bus and so lets machine time move; uart looks at the chip directly, for state such as
    // the divisor or the ungated interrupt output.
    pctest::UartPorts com1{m, 0x3F8};
    Uart& uart = m.uart(1);

    void SetUp() override { m.attach(1, &peer); }

    // 9600 bit/s, 8 data bits, even parity, one stop bit: the peer's own setting.
    void line_9600_8e1() { com1.set_line(0x0C, 0x1B); }

    // The peer sends one character now; the machine runs until it has left the line.
    void receive(uint8_t byte, bool bad_parity = false, bool bad_stop = false) {
        // The peer sends in its own format, 8E1 at 9600, so a test calls line_9600_8e1() first;
        // with another line setting the character would not arrive as intended. Running to the
        // frame's end time makes the result visible in LSR and RBR on return.
        wire::Frame f = peer.inject(m.now(), byte, bad_parity, bad_stop);
        m.run_until(f.end);
    }
};

// ---------------------------------------------------------------- power-on state

TEST(PcUartPowerOn, EveryUartStartsAt2400Bits8N1WithAnEmptyTransmitter) {
    // A machine with nothing plugged in, so the modem inputs read as 0.
    pc::Machine m;
    for (uint16_t base : {0x3F8, 0x2F8, 0x3E8, 0x2E8}) {
        SCOPED_TRACE(base);
        pctest::UartPorts u{m, base};
        EXPECT_EQ(u.rd(UART_LCR), 0x03);
        EXPECT_EQ(u.rd(UART_IER), 0x00);
        EXPECT_EQ(u.rd(UART_IIR), 0x01);
        EXPECT_EQ(u.rd(UART_MCR), 0x00);
        // 0x60 is THRE (0x20) plus TEMT (0x40): holding register and shift register are both
        // empty, and no data or error is flagged.
        EXPECT_EQ(u.rd(UART_LSR), 0x60);
        EXPECT_EQ(u.rd(UART_MSR), 0x00);
        // 0x83 is 8N1 with DLAB set, which turns offsets 0 and 1 into the divisor latch. The
        // expected 0x30 is 48, and 115200 / 48 = 2400 bit/s.
        u.wr(UART_LCR, 0x83);
        EXPECT_EQ(u.rd(UART_DLL), 0x30);
        EXPECT_EQ(u.rd(UART_DLM), 0x00);
        u.wr(UART_LCR, 0x03);
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(m.uart_at(base), nullptr);
        EXPECT_EQ(m.uart_at(base)->rate().bps(), 2400u);
    }
}

TEST_F(PcUart, DivisorLatchSharesOffsetsZeroAndOne) {
    // A recognisable IER value goes in first, so that a divisor write leaking into IER at the same
    // offset would show when DLAB is cleared again.
    com1.wr(UART_IER, 0x05);
    com1.wr(UART_LCR, 0x83);
    com1.wr(UART_DLL, 0x17);  // 0x0417: 110 bit/s
    com1.wr(UART_DLM, 0x04);
    EXPECT_EQ(com1.rd(UART_DLL), 0x17);
    EXPECT_EQ(com1.rd(UART_DLM), 0x04);
    EXPECT_EQ(uart.divisor(), 0x0417);
    // 0x0417 is 1047, and 115200 / 1047 is about 110.03, reported as the whole number 110.
    EXPECT_EQ(uart.rate().bps(), 110u);
    EXPECT_TRUE(peer.sent().empty()) << "a divisor write is no character";
    com1.wr(UART_LCR, 0x03);
    EXPECT_EQ(com1.rd(UART_IER), 0x05) << "IER is back at offset 1 with DLAB clear";
    // 0x01 differs from the 0x04 held in the high divisor byte, so a write that reached the wrong
    // register would be noticed below.
    com1.wr(UART_IER, 0x01);
    com1.wr(UART_LCR, 0x83);
    EXPECT_EQ(com1.rd(UART_DLM), 0x04) << "an IER write leaves the divisor alone";
}

TEST_F(PcUart, ScratchHoldsItsByteAndFifoControlIsIgnored) {
    com1.wr(UART_SCR, 0xA5);
    EXPECT_EQ(com1.rd(UART_SCR), 0xA5);
    com1.wr(UART_IER, 0xFF);
    EXPECT_EQ(com1.rd(UART_IER), 0x0F) << "IER has four bits";
    // The enables must be off again before IIR is read below: with THR-empty enabled and the
    // transmitter idle, IIR would show 0x02 instead of 0x01.
    com1.wr(UART_IER, 0x00);
    com1.wr(UART_MCR, 0xE0);
    EXPECT_EQ(com1.rd(UART_MCR), 0x00) << "MCR has five bits";
    // FCR is write-only at the offset where IIR is read, so the effect of this write can be looked
    // for in the IIR value.
    com1.wr(UART_FCR, 0xC7);  // a 16550 would enable its FIFOs
    EXPECT_EQ(com1.rd(UART_IIR), 0x01) << "a 16450 keeps IIR bits 6-7 at 0";
}

// ---------------------------------------------------------------- interrupt identification

enum Cause : uint8_t { kLineStatus = 1, kRxData = 2, kThrEmpty = 4, kModem = 8 };

// One arrangement and the IIR value it must show. causes is a mask of the Cause bits above, whose
// order is not that of IER: in ier, bit 0 is received data, bit 1 THR empty, bit 2 line status and
// bit 3 modem status.
struct IirCase {
    const char* name;
    uint8_t causes;
    uint8_t ier;
    uint8_t iir;
};

// Builds a chosen set of pending causes from real events on the line, then switches the enables to
// the value under test. The causes are latched while only THR-empty is enabled, so the final IER
// write decides which of them are shown.
class PcUartIir : public PcUart, public ::testing::WithParamInterface<IirCase> {
protected:
    // Makes exactly `causes` pending, then enables `ier`.
    void arrange(uint8_t causes, uint8_t ier) {
        line_9600_8e1();
        com1.wr(UART_MCR, 0x08);  // OUT2: the card passes the interrupt to the PIC
        com1.wr(UART_IER, 0x02);  // THR is empty: the cause is raised
        // Reading IIR while it shows THR-empty clears that cause. Bit 1 of IER stays on from here
        // to the final write in the cases that need it gone, so there is no off-to-on change that
        // would raise it again.
        if (!(causes & kThrEmpty)) {
            ASSERT_EQ(com1.rd(UART_IIR), 0x02);  // shown, so cleared
        }
        // A line status cause needs a character to carry it, here one with a parity error; without
        // kLineStatus the same character arrives intact.
        if (causes & (kLineStatus | kRxData)) receive('Q', causes & kLineStatus);
        // Reading the character takes away data ready but leaves the parity error pending, which
        // gives line status without received data.
        if ((causes & kLineStatus) && !(causes & kRxData)) com1.rd(UART_RX);
        if (causes & kModem) peer.set_line(wire::kCTS, true);
        com1.wr(UART_IER, ier);
    }
};

TEST_P(PcUartIir, ShowsTheHighestEnabledCause) {
    const IirCase& c = GetParam();
    arrange(c.causes, c.ier);
    // The line is checked before IIR is read, because that read can itself clear a THR-empty
    // cause. An IIR of 0x01 means that nothing is pending.
    EXPECT_EQ(m.pic().line(4), c.iir != 0x01) << "the interrupt line is high while a cause is shown";
    EXPECT_EQ(com1.rd(UART_IIR), c.iir);
}

constexpr uint8_t kAll = kLineStatus | kRxData | kThrEmpty | kModem;
// Example: all causes with IER 0x0B leave out bit 2, line status, so the next in rank, received
// data, is shown as 0x04. With 0x0A that is masked too and THR-empty (0x02) comes up. The lambda
// turns the name field into the test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    PcUart, PcUartIir,
    ::testing::Values(IirCase{"nothing_pending", 0, 0x0F, 0x01},
                      IirCase{"all_pending_line_status_first", kAll, 0x0F, 0x06},
                      IirCase{"received_data_over_thr_empty_and_modem", kRxData | kThrEmpty | kModem, 0x0F, 0x04},
                      IirCase{"thr_empty_over_modem", kThrEmpty | kModem, 0x0F, 0x02},
                      IirCase{"modem_status_alone", kModem, 0x0F, 0x00},
                      IirCase{"error_without_data_still_line_status", kLineStatus, 0x0F, 0x06},
                      IirCase{"line_status_not_enabled", kAll, 0x0B, 0x04},
                      IirCase{"only_thr_and_modem_enabled", kAll, 0x0A, 0x02},
                      IirCase{"only_modem_enabled", kAll, 0x08, 0x00},
                      IirCase{"thr_empty_pending_but_not_enabled", kThrEmpty | kModem, 0x0D, 0x00},
                      IirCase{"all_pending_none_enabled", kAll, 0x00, 0x01}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcUart, CausesClearInPriorityOrderByTheirOwnReads) {
    line_9600_8e1();
    com1.wr(UART_MCR, 0x08);
    receive('Q', /*bad_parity=*/true);
    peer.set_line(wire::kCTS, true);
    // Enabling THR-empty while THR is empty raises that cause, so all four are now pending at
    // once.
    com1.wr(UART_IER, 0x0F);
    EXPECT_EQ(com1.rd(UART_IIR), 0x06);
    EXPECT_EQ(com1.rd(UART_IIR), 0x06) << "reading IIR clears no line status";
    // This read also clears the line status cause, which lets received data show next.
    EXPECT_EQ(com1.rd(UART_LSR), 0x65);  // data ready, parity error, THR and shifter empty
    EXPECT_EQ(com1.rd(UART_IIR), 0x04);
    EXPECT_EQ(com1.rd(UART_IIR), 0x04) << "THR empty stays pending while a higher cause is shown";
    EXPECT_EQ(com1.rd(UART_RX), 'Q');
    EXPECT_EQ(com1.rd(UART_IIR), 0x02);
    EXPECT_EQ(com1.rd(UART_IIR), 0x00) << "THR empty was shown, hence cleared";
    EXPECT_TRUE(m.pic().line(4));
    // 0x11 is CTS on (0x10) plus its change bit (0x01). The read clears the change bit and with it
    // the last cause, so the interrupt line drops.
    EXPECT_EQ(com1.rd(UART_MSR), 0x11);
    EXPECT_EQ(com1.rd(UART_IIR), 0x01);
    EXPECT_FALSE(m.pic().line(4));
}

TEST_F(PcUart, ThrEmptyCauseIsClearedByWritingThrAndRaisedWhenThrEmpties) {
    com1.set_line(0x0C, 0x03);
    com1.wr(UART_IER, 0x02);
    EXPECT_EQ(com1.rd(UART_IIR), 0x02);
    EXPECT_EQ(com1.rd(UART_IIR), 0x01);

    com1.wr(UART_TX, 'A');  // idle transmitter: straight into the shift register
    EXPECT_EQ(com1.rd(UART_LSR), 0x20) << "THR empty, shift register busy";
    EXPECT_EQ(com1.rd(UART_IIR), 0x02) << "THR emptied again";
    // A still occupies the shift register, so B has to wait in THR: neither THRE nor TEMT is set,
    // and LSR reads 0x00.
    com1.wr(UART_TX, 'B');
    EXPECT_EQ(com1.rd(UART_LSR), 0x00);
    EXPECT_EQ(com1.rd(UART_IIR), 0x01) << "writing THR cleared the cause";

    ASSERT_EQ(peer.sent().size(), 1u);
    // A frame is recorded as soon as it starts, with its end time already known. It is copied here
    // because B joins the list later.
    const wire::Frame a = peer.sent()[0];
    // Each poll is a port access and so an instruction boundary, which moves machine time on. The
    // 10 microseconds allowed below cover the delay between THR emptying and the poll that sees
    // it.
    ASSERT_TRUE(run_until_true(m, [&] { return com1.rd(UART_LSR) & UART_LSR_THRE; }, kSecond));
    EXPECT_GE(m.now(), a.end);
    EXPECT_LT(m.now(), a.end + 10 * kMicro);
    EXPECT_EQ(com1.rd(UART_IIR), 0x02) << "B moved into the shift register when A ended";
    ASSERT_EQ(peer.sent().size(), 2u);
    EXPECT_EQ(peer.sent()[1].start, a.end) << "back to back";
    EXPECT_EQ(peer.sent_text(), "AB");

    // Turning the enable on again while THR is empty raises the cause again.
    EXPECT_EQ(com1.rd(UART_IIR), 0x01);
    com1.wr(UART_IER, 0x00);
    com1.wr(UART_IER, 0x02);
    EXPECT_EQ(com1.rd(UART_IIR), 0x02);
}

// ---------------------------------------------------------------- frame timing

struct FrameCase {
    // One line setting and the frame it must produce. Frame bits count start, data, parity and
    // stop: 7E1 at divisor 64 has 1 + 7 + 1 + 1 = 10 bits, so 10 x 64 x 16 / 1 843 200 s = 5555.6
    // microseconds.
    const char* name;
    uint16_t divisor;
    uint8_t lcr;
    double frame_us;  // frame bits x divisor x 16 / 1 843 200 s
    uint32_t bps;
    wire::FrameFormat format;
};

class PcUartFrame : public PcUart, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(PcUartFrame, ThrEmptyAtOnceShifterEmptyAfterOneFrame) {
    const FrameCase& c = GetParam();
    com1.set_line(c.divisor, c.lcr);
    EXPECT_EQ(uart.rate().bps(), c.bps);
    com1.wr(UART_TX, 0x55);
    EXPECT_EQ(com1.rd(UART_LSR) & 0x60, 0x20) << "THRE before TEMT";
    ASSERT_EQ(peer.sent().size(), 1u);
    const wire::Frame f = peer.sent()[0];
    // Times are in nanoseconds, hence the factor 1000; the tolerance of 1 takes up rounding of
    // fractional frame lengths.
    EXPECT_NEAR(double(f.end - f.start), c.frame_us * 1000, 1.0);
    EXPECT_EQ(f.rate.bps(), c.bps);
    EXPECT_EQ(f.format, c.format);
    // Bits above the character length are not sent: with 5 or 6 data bits 0x55 goes out as 0x15.
    EXPECT_EQ(f.data, 0x55 & ((1 << c.format.data_bits) - 1));

    ASSERT_TRUE(run_until_true(m, [&] { return com1.rd(UART_LSR) & UART_LSR_TEMT; }, kSecond));
    Time took = m.now() - f.start;
    EXPECT_GE(double(took), c.frame_us * 1000 - 1);
    EXPECT_LT(double(took), c.frame_us * 1000 + 10 * kMicro);
}

// LCR bits 0-1 give the data length from 5 to 8, bit 2 the longer stop, bit 3 parity, bit 4 even
// and bit 5 fixed parity. So 0x2D is 6 data bits, two stop bits and mark parity, while bit 2 with
// 5 data bits (0x04) means one and a half stop bits.
INSTANTIATE_TEST_SUITE_P(
    PcUart, PcUartFrame,
    ::testing::Values(FrameCase{"b9600_8N1", 0x000C, 0x03, 1041.6667, 9600, k8N1},
                      FrameCase{"b110_8N1", 0x0417, 0x03, 90885.417, 110, k8N1},
                      FrameCase{"b110_8N2", 0x0417, 0x07, 99973.958, 110, {8, wire::Parity::None, 4}},
                      FrameCase{"b1800_7E1", 0x0040, 0x1A, 5555.5556, 1800, {7, wire::Parity::Even, 2}},
                      FrameCase{"b2400_5N1_5", 0x0030, 0x04, 3125.0, 2400, {5, wire::Parity::None, 3}},
                      FrameCase{"b115200_8O1", 0x0001, 0x0B, 95.486111, 115200, {8, wire::Parity::Odd, 2}},
                      FrameCase{"b9600_6M2", 0x000C, 0x2D, 1041.6667, 9600, {6, wire::Parity::Mark, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- line status

enum class Arrival { Good, BadParity, BadStop, Break, TwoChars };

struct LsrCase {
    const char* name;
    Arrival arrival;
    uint8_t lsr;  // first read
    uint8_t rbr;
};

class PcUartLsr : public PcUart, public ::testing::WithParamInterface<LsrCase> {};

TEST_P(PcUartLsr, ErrorBitsAreClearedByReadingLsr) {
    const LsrCase& c = GetParam();
    line_9600_8e1();
    switch (c.arrival) {
    case Arrival::Good: receive('g'); break;
    case Arrival::BadParity: receive('p', true); break;
    case Arrival::BadStop: receive('s', false, true); break;
    // At 9600 8E1 a frame lasts about 1.15 ms, so the break spans several frame times and still
    // has to arrive as a single NUL.
    case Arrival::Break: m.run_until(peer.inject_break(m.now(), 5 * kMilli) + 5 * kMilli); break;
    // Nothing reads RBR between the two characters, so Y overwrites X and the overrun bit is set.
    case Arrival::TwoChars: m.run_until(peer.inject_run(m.now(), "XY")); break;
    }
    EXPECT_EQ(com1.rd(UART_LSR), c.lsr);
    EXPECT_EQ(com1.rd(UART_LSR), 0x61) << "errors gone, data still ready";
    EXPECT_EQ(com1.rd(UART_RX), c.rbr);
    EXPECT_EQ(com1.rd(UART_LSR), 0x60);
    // Time for about four more frames, in which a repeated character would turn up.
    m.run_for(5 * kMilli);
    EXPECT_EQ(com1.rd(UART_LSR), 0x60) << "one character per arrival";
}

// Each value is 0x61 (data ready, THRE, TEMT) plus the errors: overrun 0x02, parity 0x04, framing
// 0x08, break 0x10. The break case is 0x61 + 0x08 + 0x10 = 0x79.
INSTANTIATE_TEST_SUITE_P(
    PcUart, PcUartLsr,
    ::testing::Values(LsrCase{"good", Arrival::Good, 0x61, 'g'},
                      LsrCase{"parity_error", Arrival::BadParity, 0x65, 'p'},
                      LsrCase{"framing_error", Arrival::BadStop, 0x69, 's'},
                      LsrCase{"break_is_nul_with_bi_and_fe", Arrival::Break, 0x79, 0x00},
                      LsrCase{"overrun_keeps_the_newer", Arrival::TwoChars, 0x63, 'Y'}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- modem status

TEST_F(PcUart, ModemStatusChangeBitsAndTrailingEdgeOfRi) {
    using namespace wire;
    com1.wr(UART_MCR, 0x08);
    com1.wr(UART_IER, 0x08);
    struct Step {
        uint8_t lines;
        uint8_t msr;
    };
    // The high half of MSR is the present level of CTS, DSR, RI and DCD, the low half what changed
    // since the last read. In the last step CTS, DSR and DCD drop together: 0x01 + 0x02 + 0x08 =
    // 0x0B. The steps build on each other, so their order matters.
    const Step steps[] = {
        {kCTS, 0x11},
        {kCTS | kDSR, 0x32},
        {kCTS | kDSR | kRI, 0x70},  // leading edge of RI: no change bit
        {kCTS | kDSR, 0x34},        // trailing edge
        {kCTS | kDSR | kDCD, 0xB8},
        {kCTS | kDSR | kDCD, 0xB0},  // no change at all
        {0, 0x0B},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.lines));
        peer.set_lines(s.lines);
        // An interrupt is due exactly when a low bit is expected; a step with levels alone must
        // leave the line low.
        bool change = s.msr & 0x0F;
        EXPECT_EQ(m.pic().line(4), change);
        EXPECT_EQ(com1.rd(UART_IIR), change ? 0x00 : 0x01);
        EXPECT_EQ(com1.rd(UART_MSR), s.msr);
        EXPECT_EQ(com1.rd(UART_MSR), s.msr & 0xF0) << "reading MSR cleared the change bits";
        EXPECT_EQ(com1.rd(UART_IIR), 0x01);
    }
}

// ---------------------------------------------------------------- loopback

TEST_F(PcUart, LoopbackReadsTheOutputsAsInputsAndCutsTheLine) {
    using namespace wire;
    // All four peer lines are on, so any of them still getting through in loopback would spoil the
    // rows below that expect 0.
    peer.set_lines(kCTS | kDSR | kRI | kDCD);
    com1.wr(UART_MCR, 0x0B);
    EXPECT_EQ(peer.dte_outputs(), 0x0B);
    EXPECT_EQ(com1.rd(UART_MSR) & UART_MSR_LINES, 0xF0);
    struct Wiring {
        uint8_t mcr;
        uint8_t msr_lines;
    };
    // The first two are crossed: MCR bit 0 (DTR) comes back as DSR, bit 1 (RTS) as CTS. OUT1 comes
    // back as RI and OUT2 as DCD.
    const Wiring table[] = {{0x00, 0x00}, {0x01, kDSR}, {0x02, kCTS}, {0x04, kRI}, {0x08, kDCD}, {0x0F, 0xF0}};
    for (const Wiring& w : table) {
        SCOPED_TRACE(int(w.mcr));
        com1.wr(UART_MCR, uint8_t(0x10 | w.mcr));
        EXPECT_EQ(com1.rd(UART_MSR) & UART_MSR_LINES, w.msr_lines);
        EXPECT_EQ(peer.dte_outputs(), 0x00) << "the line outputs go inactive";
    }
    com1.wr(UART_MCR, 0x03);
    EXPECT_EQ(com1.rd(UART_MSR) & UART_MSR_LINES, 0xF0) << "the peer's lines again";
    EXPECT_EQ(peer.dte_outputs(), 0x03);
}

TEST_F(PcUart, LoopbackTransmitterFeedsItsOwnReceiver) {
    line_9600_8e1();
    com1.wr(UART_MCR, 0x13);
    // P is on the line while L is being looped back. If it got in, LSR would show an overrun or
    // RBR would hold the wrong character.
    peer.inject(m.now(), 'P');  // the RX pin is cut off
    com1.wr(UART_TX, 'L');
    m.run_for(3 * kMilli);
    EXPECT_EQ(com1.rd(UART_LSR), 0x61);
    EXPECT_EQ(com1.rd(UART_RX), 'L');
    EXPECT_TRUE(peer.sent().empty()) << "nothing reaches the wire";

    // A break set in loopback arrives at the own receiver, not at the peer.
    com1.wr(UART_LCR, 0x5B);
    m.run_for(3 * kMilli);
    com1.wr(UART_LCR, 0x1B);
    EXPECT_FALSE(peer.dte_break());
    EXPECT_EQ(com1.rd(UART_LSR), 0x79);
    EXPECT_EQ(com1.rd(UART_RX), 0x00);
}

TEST_F(PcUart, LoopbackRaisesModemStatusInterrupts) {
    com1.wr(UART_MCR, 0x10);
    // Discards change bits left from switching to loopback, so that the interrupt below can come
    // from OUT2 alone.
    com1.rd(UART_MSR);
    com1.wr(UART_IER, 0x08);
    com1.wr(UART_MCR, 0x18);  // OUT2 reads as DCD and gates the interrupt
    EXPECT_TRUE(m.pic().line(4));
    EXPECT_EQ(com1.rd(UART_IIR), 0x00);
    // 0x88 is DCD on (0x80) with its change bit (0x08). Reading it clears the cause, so the RI
    // steps that follow start with none pending.
    EXPECT_EQ(com1.rd(UART_MSR), 0x88);
    com1.wr(UART_MCR, 0x1C);  // OUT1 on: RI rises, no change bit
    EXPECT_EQ(com1.rd(UART_IIR), 0x01);
    com1.wr(UART_MCR, 0x18);  // RI falls
    EXPECT_EQ(com1.rd(UART_IIR), 0x00);
    EXPECT_EQ(com1.rd(UART_MSR), 0x84);
}

// ---------------------------------------------------------------- OUT2, break

TEST_F(PcUart, Out2GatesTheInterruptLine) {
    int calls = 0;
    // Vector 0x0C is level 4. The handler reads IIR until bit 0 says nothing is pending, which
    // also clears the THR-empty cause, and then sends the end-of-interrupt to the PIC. It is
    // hooked before the level is unmasked and interrupts are enabled.
    pctest::hook(m, 0x0C, [&](pc::Regs&) {
        ++calls;
        while (!(com1.rd(UART_IIR) & 1)) {
        }
        m.out(0x20, 0x20);
    });
    pctest::unmask(m, 4);
    m.sti();
    com1.wr(UART_MCR, 0x03);
    com1.wr(UART_IER, 0x02);
    // The chip itself asks for an interrupt; the gate behind it keeps the PIC's line low.
    EXPECT_TRUE(uart.interrupt_output());
    EXPECT_FALSE(m.pic().line(4));
    m.run_for(10 * kMilli);
    EXPECT_EQ(calls, 0) << "with OUT2 off the UART never interrupts";
    // The cause is still pending from before, so switching OUT2 on is enough to deliver it,
    // without a new event in the UART.
    com1.wr(UART_MCR, 0x0B);
    m.step();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(m.pic().line(4));
    EXPECT_TRUE(m.faults().empty());
}

TEST_F(PcUart, BreakReachesThePeerForAsLongAsLcrBit6IsSet) {
    line_9600_8e1();
    com1.wr(UART_LCR, 0x5B);
    // Taken right after the write, because the peer's break event must carry exactly this machine
    // time.
    Time on = m.now();
    EXPECT_TRUE(peer.dte_break());
    m.run_for(20 * kMilli);
    EXPECT_TRUE(peer.dte_break());
    com1.wr(UART_LCR, 0x1B);
    Time off = m.now();
    EXPECT_FALSE(peer.dte_break());
    // Lets the peer's receiver finish before its results are read.
    m.run_for(2 * kMilli);

    std::vector<std::pair<Time, bool>> breaks;
    for (const wire::PeerEvent& e : peer.events())
        if (e.kind == wire::PeerEvent::Break) breaks.emplace_back(e.time, e.on);
    ASSERT_EQ(breaks.size(), 2u);
    EXPECT_EQ(breaks[0], std::make_pair(on, true));
    EXPECT_EQ(breaks[1], std::make_pair(off, false));
    // 20 ms is more than 17 frame times, yet an unbroken break counts as one character.
    ASSERT_EQ(peer.decoded().size(), 1u);
    EXPECT_TRUE(peer.decoded()[0].brk) << "the peer's receiver saw a break";
}

// Which level a card drives is a machine setting; cards on one level share it, and the
// level is the OR of their interrupt outputs.
TEST(PcUartWiring, LevelsAreMachineSettingsAndSharedLevelsAreOred) {
    pc::Config cfg;
    // The uarts array counts from 0, so entry 3 is COM4, whereas m.uart() takes 1 for COM1. The
    // pair is base address and interrupt level.
    cfg.uarts[3] = {0x2E8, 5};  // COM4 on level 5
    pc::Machine m(cfg);
    pctest::UartPorts com1{m, 0x3F8}, com3{m, 0x3E8}, com4{m, 0x2E8};
    // The list holds copies of the three port objects, but each copy refers to the same machine,
    // so the writes reach the real UARTs.
    for (const auto& u : {com1, com3, com4}) u.wr(UART_MCR, 0x08);
    com4.wr(UART_IER, 0x02);
    EXPECT_TRUE(m.pic().line(5));
    EXPECT_FALSE(m.pic().line(3));
    com1.wr(UART_IER, 0x02);
    com3.wr(UART_IER, 0x02);
    EXPECT_TRUE(m.pic().line(4));
    // This read clears COM1's cause alone; the shared level falls once COM3's has been read as
    // well.
    EXPECT_EQ(com1.rd(UART_IIR), 0x02);
    EXPECT_TRUE(m.pic().line(4)) << "COM3 still holds level 4 high";
    EXPECT_EQ(com3.rd(UART_IIR), 0x02);
    EXPECT_FALSE(m.pic().line(4));
}

// ---------------------------------------------------------------- no UART

TEST(PcUartAbsent, AnAddressWithoutUartReadsFF) {
    pc::Config cfg;
    // A base of 0 leaves the card out of the machine.
    cfg.uarts[2].base = 0;  // no COM3 card
    pc::Machine m(cfg);
    EXPECT_EQ(m.uart_at(0x3E8), nullptr);
    // The BIOS keeps a table of port addresses from 0x400, two bytes each, so COM3 is the third
    // word, at 0x404.
    EXPECT_EQ(m.peek16(0x404), 0) << "the BIOS lists no COM3";
    EXPECT_EQ((m.peek16(0x410) >> 9) & 7, 3) << "three serial ports in the equipment word";
    for (uint16_t port = 0x3E8; port < 0x3F0; ++port) {
        SCOPED_TRACE(port);
        // The write comes first to show that nothing at the address keeps the value: the read
        // gives 0xFF, not 0x00.
        m.out(port, 0x00);
        EXPECT_EQ(m.in(port), 0xFF);
    }
    EXPECT_EQ(m.in(0x3F8 + UART_LSR), 0x60) << "COM1 is still there";
}

}  // namespace

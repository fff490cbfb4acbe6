// The ROM BIOS of the virtual PC: the timer and its tick count with the midnight rollover,
// INT 1Ah, INT 14h against a test peer (with its time-outs), INT 15h AH=C0h on both
// machine profiles and AH=86h, and the handler of interrupt levels nobody hooked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/machine_interface.h"
#include "pc/bios.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/test_peer.h"

namespace {

using pc::Regs;
using pctest::kMicro;
using pctest::kMilli;
using pctest::kSecond;
using pctest::run_until_true;
using pctest::Time;
using namespace serial_reg;

// ---------------------------------------------------------------- timer, INT 1Ah

TEST(PcBiosTimer, EighteenOrNineteenTicksASecond) {
    pc::Machine m;
    // The PC starts with interrupts off, so a whole second of machine time must leave the count at
    // 0. The sti() on the second machine below is what lets the timer interrupt in.
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    m.run_for(kSecond);
    EXPECT_EQ(m.ticks(), 0u) << "no tick is counted with interrupts off";

    pc::Machine fresh;
    fresh.sti();
    uint32_t prev = 0;
    // The timer gives 1 193 182 / 65 536 = 18.2065 ticks a second, so the count at whole seconds
    // runs 18, 36, 54, 72, 91: differences of 18 with a 19 whenever the fraction carries over, as
    // at second 5 (91.03).
    for (int s = 1; s <= 60; ++s) {
        fresh.run_until(s * kSecond);
        uint32_t t = fresh.ticks();
        EXPECT_TRUE(t - prev == 18 || t - prev == 19) << "second " << s << ": " << t - prev;
        prev = t;
    }
    EXPECT_EQ(prev, 1092u);  // 60 s x 1 193 182 / 65 536 = 1092.4
    // One day of ticks is 0x1800B0.
    EXPECT_NEAR(double(fresh.bios().tick_time(pc::kTicksPerDay)) / kSecond, 86400.0, 1.0);
    EXPECT_TRUE(fresh.faults().empty());
}

TEST(PcBiosTimer, EveryTickCallsInt1ChAfterCountingAndBeforeTheEoi) {
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    std::vector<uint32_t> seen;
    // The hook looks at the machine from inside INT 1Ch, the one moment at which the order of
    // counting, calling and ending the interrupt can be seen.
    pctest::hook(m, 0x1C, [&](Regs&) {
        seen.push_back(m.peek32(pc::bda::kTicks));
        // Bit 0 of the in-service register stays set until the EOI, so finding it here shows that
        // the BIOS sends the EOI after INT 1Ch returns.
        EXPECT_EQ(m.pic().isr(), 0x01) << "level 0 still in service";
    });
    m.sti();
    m.run_for(kSecond);
    // The first value is 1, not 0: the count was raised before the call. One second holds 18 whole
    // ticks, and a missed or doubled call would break the sequence.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(m.pic().isr(), 0);
}

TEST(PcBiosTimer, MidnightRollsTheCountOverAndInt1AhClearsTheFlag) {
    pc::Config cfg;
    // Two ticks short of midnight: 0x1800B0 - 2 = 0x1800AE. The rollover then comes on the second
    // tick instead of after a day of machine time.
    cfg.start_ticks = pc::kTicksPerDay - 2;
    pc::Machine m(cfg);
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    varnel::BiosTicks before = varnel::bios_ticks();
    EXPECT_EQ(before.ticks, 0x1800AEu);
    EXPECT_EQ(before.midnight, 0);

    m.sti();
    std::vector<uint32_t> seen{m.ticks()};
    // The predicate notes a count when it differs from the last one noted, and ends the run at the
    // fourth. Three ticks take about 165 ms, well within the limit of a second.
    ASSERT_TRUE(run_until_true(m, [&] {
        uint32_t t = m.ticks();
        if (t != seen.back()) seen.push_back(t);
        return seen.size() == 4;
    }, kSecond));
    // The count goes from 0x1800AF straight to 0. The value 0x1800B0 must never show, because it
    // already stands for tick 0 of the next day.
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x1800AE, 0x1800AF, 0, 1}));
    EXPECT_EQ(m.peek8(pc::bda::kMidnight), 1);

    Regs r;
    r.ax = 0x0000;
    // AH=0 reads the clock: CX holds the high word of the count, DX the low word, and AL the
    // midnight flag, which is cleared by the read. Midnight is therefore reported to one reader,
    // and the read after this one must get 0.
    m.int86(0x1A, r);
    EXPECT_EQ(r.al(), 1) << "midnight passed";
    EXPECT_EQ(uint32_t(r.cx) << 16 | r.dx, 1u);
    EXPECT_EQ(m.peek8(pc::bda::kMidnight), 0) << "reading it cleared the flag";
    varnel::BiosTicks again = varnel::bios_ticks();
    EXPECT_EQ(again.midnight, 0);
    EXPECT_EQ(again.ticks, 1u);
}

// ---------------------------------------------------------------- INT 14h

class PcBiosSerial : public ::testing::Test {
protected:
    // Divisor 0x0C is 115 200 / 12 = 9600 bit/s, the rate the send and receive tests set with INT
    // 14h. The peer is declared before the machine so that it is destroyed after it, as the
    // machine is given its address in SetUp.
    wire::TestPeer peer{wire::BitRate::from_divisor(0x0C)};
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it

    void SetUp() override { m.attach(1, &peer); }
    // DX counts ports from 0, so the default of 0 is COM1, where the peer is attached.
    uint16_t int14(uint8_t ah, uint8_t al, uint16_t dx = 0) { return varnel::bios_serial(ah, al, dx); }
};

// One parameter byte of INT 14h AH=0 and what the UART must hold afterwards. Bits 7-5 choose the
// rate, bits 4-3 the parity, bit 2 the stop bits and bits 1-0 the word length. The low five bits
// have the layout of the line control register, so lcr is param & 0x1F: 0xFB gives 0x1B, which is
// 8E1.
struct InitCase {
    uint8_t param;
    uint16_t divisor;
    uint8_t lcr;
    uint32_t bps;
    const char* format;
};

class PcBiosSerialInit : public PcBiosSerial, public ::testing::WithParamInterface<InitCase> {};

TEST_P(PcBiosSerialInit, ParameterByteSetsDivisorAndLineControl) {
    const InitCase& c = GetParam();
    // Interrupts are enabled in the UART first, so that the 0 expected in IER below can come from
    // the BIOS call and not from the power-on state.
    m.out(0x3F8 + UART_IER, UART_IER_ALL);
    uint16_t ax = int14(0, c.param);
    pc::Uart& u = m.uart(1);
    EXPECT_EQ(u.divisor(), c.divisor);
    EXPECT_EQ(u.lcr(), c.lcr);
    EXPECT_EQ(u.rate().bps(), c.bps);
    EXPECT_EQ(wire::format_name(u.format()), c.format);
    EXPECT_EQ(u.ier(), 0) << "the BIOS works without interrupts";
    // 0x60 is THR empty plus transmitter empty, the idle state. AL is 0 because this test never
    // raises the peer's lines.
    EXPECT_EQ(ax >> 8, 0x60) << "AH: line status";
    EXPECT_EQ(ax & 0xFF, 0x00) << "AL: modem status";
}

// The divisor is 115 200 / bps rounded down: 110 bit/s gives 1047.27, so 0x0417. With 5-bit words
// the stop bit flag means 1.5 stop bits, hence 5N1.5 for 0xE4.
INSTANTIATE_TEST_SUITE_P(PcBios, PcBiosSerialInit,
                         ::testing::Values(InitCase{0x00, 0x0417, 0x00, 110, "5N1"},
                                           InitCase{0x23, 0x0300, 0x03, 150, "8N1"},
                                           InitCase{0x43, 0x0180, 0x03, 300, "8N1"},
                                           InitCase{0x4A, 0x0180, 0x0A, 300, "7O1"},
                                           InitCase{0x63, 0x00C0, 0x03, 600, "8N1"},
                                           InitCase{0x97, 0x0060, 0x17, 1200, "8N2"},  // parity 10: none
                                           InitCase{0xA3, 0x0030, 0x03, 2400, "8N1"},
                                           InitCase{0xC3, 0x0018, 0x03, 4800, "8N1"},
                                           InitCase{0xE3, 0x000C, 0x03, 9600, "8N1"},
                                           InitCase{0xFB, 0x000C, 0x1B, 9600, "8E1"},
                                           InitCase{0xE4, 0x000C, 0x04, 9600, "5N1.5"}));

TEST_F(PcBiosSerial, SendReceiveAndStatus) {
    using namespace wire;
    // CTS and DSR must both be on, or the sends below would wait and time out.
    peer.set_lines(kCTS | kDSR | kDCD);
    int14(0, 0xE3);  // 9600 8N1

    uint16_t ax = int14(1, 'H');
    // Bit 15 is AH's time-out bit. The mask leaves out the line status bits in the rest of AH,
    // which depend on how far the transmitter has got.
    EXPECT_EQ(ax & 0x80FF, 'H') << "no time-out, AL kept";
    EXPECT_EQ(peer.sent_text(), "H");
    EXPECT_EQ(peer.dte_outputs(), kDTR | kRTS);
    // Two more: the second fills THR at once, the third waits until THR empties.
    int14(1, 'e');
    int14(1, 'y');
    // H and e have gone to the wire, while y sits in THR. The call for y could return only when H
    // ended and e moved from THR to the shift register, so the clock stands just past the end of
    // H.
    ASSERT_EQ(peer.sent().size(), 2u);
    EXPECT_GE(m.now(), peer.sent()[0].end);
    EXPECT_LT(m.now(), peer.sent()[0].end + kMilli);
    m.run_for(5 * kMilli);
    EXPECT_EQ(peer.sent_text(), "Hey");
    // y was waiting in THR when e ended, so the two frames follow each other without a gap.
    EXPECT_EQ(peer.sent()[2].start, peer.sent()[1].end);

    Time asked = m.now();
    // The character is set 100 ms ahead, so the receive call finds nothing at first and has to
    // wait for it.
    Frame f = peer.inject(asked + 100 * kMilli, 'i');
    ax = int14(2, 0);
    EXPECT_EQ(ax & 0xFF, 'i');
    EXPECT_EQ(ax >> 8, 0) << "no error, no time-out";
    // The sends had left DTR and RTS on, so this also shows that the receive call drops RTS.
    EXPECT_EQ(peer.dte_outputs(), kDTR) << "receiving raises DTR only";
    EXPECT_GE(m.now(), f.start + f.rate.at(0, 19)) << "waited for the character";
    EXPECT_LT(m.now(), f.end + kMilli);

    ax = int14(3, 0);
    EXPECT_EQ(ax >> 8, 0x60);
    // 0xB0 is DCD (0x80), DSR (0x20) and CTS (0x10). The mask drops the low four bits, which tell
    // of changes in the lines and not of their state.
    EXPECT_EQ(ax & 0xF0, 0xB0);
    EXPECT_EQ(peer.decoded_text(), "Hey");
    EXPECT_TRUE(m.faults().empty());
}

TEST_F(PcBiosSerial, ReceiveReportsTheCharactersLineErrors) {
    peer.set_lines(wire::kCTS | wire::kDSR);
    // The peer must use the port's rate and even parity, or a character would carry errors beyond
    // the one injected on purpose.
    peer.set_format(wire::BitRate::from_divisor(0x0C), {8, wire::Parity::Even, 2});
    int14(0, 0xFB);  // 9600 8E1
    peer.inject(m.now() + kMilli, 'e', /*bad_parity=*/true);
    uint16_t ax = int14(2, 0);
    EXPECT_EQ(ax & 0xFF, 'e');
    // AH is exactly 0x04, so the data ready bit of the line status is not passed on with the
    // error.
    EXPECT_EQ(ax >> 8, 0x04) << "parity error in AH, no time-out";
    peer.inject(m.now() + kMilli, 'f', false, /*bad_stop=*/true);
    ax = int14(2, 0);
    EXPECT_EQ(ax & 0xFF, 'f');
    // The parity error of the character before is gone: each call reports the errors of its own
    // character.
    EXPECT_EQ(ax >> 8, 0x08) << "framing error in AH";
}

struct TimeoutCase {
    const char* name;
    uint8_t function;
    uint8_t lines;
    bool char_waiting;
    uint8_t timeout_seconds;  // the BIOS data area's time-out of COM1
};

class PcBiosSerialTimeout : public PcBiosSerial, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PcBiosSerialTimeout, SetsBit7WhenTheLinesOrTheDataNeverCome) {
    const TimeoutCase& c = GetParam();
    peer.set_lines(c.lines);
    m.poke8(pc::bda::kComTimeout, c.timeout_seconds);
    int14(0, 0xE3);
    // The character is already in the receiver when the call starts, so a time-out in this case is
    // due to the missing DSR and not to missing data.
    if (c.char_waiting) m.run_until(peer.inject(m.now(), 'w').end);
    Time t0 = m.now();
    uint16_t ax = int14(c.function, 'x');
    Time took = m.now() - t0;
    // Bit 7 of AH is bit 15 of AX.
    EXPECT_EQ(ax & 0x8000, 0x8000);
    EXPECT_GE(took, Time(c.timeout_seconds) * kSecond);
    // The upper bound has room for two waits in a row plus a second: 1 to 3 s for a time-out of 1,
    // and 3 to 7 s for a time-out of 3.
    EXPECT_LT(took, Time(2 * c.timeout_seconds + 1) * kSecond);
    EXPECT_TRUE(peer.sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    PcBios, PcBiosSerialTimeout,
    ::testing::Values(TimeoutCase{"send_with_cts_and_dsr_off", 1, 0, false, 1},
                      TimeoutCase{"send_with_dsr_only", 1, wire::kDSR, false, 1},
                      TimeoutCase{"send_with_cts_only", 1, wire::kCTS, false, 1},
                      TimeoutCase{"receive_with_nothing_sent", 2, wire::kCTS | wire::kDSR, false, 1},
                      TimeoutCase{"receive_without_dsr", 2, wire::kCTS, true, 1},
                      TimeoutCase{"receive_longer_timeout", 2, wire::kDSR, false, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcBiosSerialPorts, PortsWithoutUartAreLeftAlone) {
    pc::Config cfg;
    // Index 2 is COM3, and a base of 0 means no UART there. DX=2 below names this port; 4 and
    // 0xFFFF lie beyond the four ports that the BIOS knows.
    cfg.uarts[2].base = 0;
    pc::Machine m(cfg);
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    for (uint16_t dx : {2, 4, 0xFFFF}) {
        SCOPED_TRACE(dx);
        for (uint8_t ah : {0, 1, 2, 3, 0x7F}) {
            Regs r;
            r.ax = uint16_t(ah << 8 | 0x41);
            r.dx = dx;
            m.int86(0x14, r);
        }
    }
    // The bound covers all fifteen calls together, so not even one may run into a time-out of a
    // second.
    EXPECT_LT(m.now(), kSecond) << "nothing waited for a time-out";
    EXPECT_TRUE(m.faults().empty());
}

// ---------------------------------------------------------------- INT 15h

struct ProfileCase {
    const char* name;
    pc::Profile profile;
    bool micro_channel;
};

class PcBiosConfig : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(PcBiosConfig, SystemConfigurationTable) {
    const ProfileCase& c = GetParam();
    pc::Config cfg;
    cfg.profile = c.profile;
    pc::Machine m(cfg);
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    Regs r;
    r.ax = 0xC000;
    // Carry is set before the call, so finding it clear afterwards shows that the BIOS cleared it.
    r.flags = Regs::CF;
    m.int86(0x15, r);
    ASSERT_FALSE(r.cf());
    EXPECT_EQ(r.ah(), 0);
    // ES:BX points to the table: a length word, the model byte at offset 2 and the first feature
    // byte at offset 5, whose bit 0x02 means Micro Channel.
    uint32_t table = pc::FarPtr(r.es, r.bx).linear();
    EXPECT_GE(m.peek16(table), 8) << "table length";
    EXPECT_EQ(m.peek8(table + 2), 0xFC);
    EXPECT_EQ(bool(m.peek8(table + 5) & 0x02), c.micro_channel);
    EXPECT_EQ(m.peek8(pc::FarPtr(0xFFFF, 0x000E)), 0xFC) << "model byte";

    // The driver's own reading of the same data has to agree with what was read directly above.
    varnel::MachineConfig mc = varnel::machine_config();
    EXPECT_EQ(mc.model_byte, 0xFC);
    EXPECT_TRUE(mc.config_ok);
    EXPECT_EQ(mc.config_model, 0xFC);
    EXPECT_EQ(bool(mc.config_feature1 & 0x02), c.micro_channel);
    // Vectors 0x0B and 0x0C belong to interrupt levels 3 and 4 (8 + level), the usual levels of
    // COM2 and COM1.
    if (c.micro_channel) {
        // The word at F000:FF01 names the ROM's handler of unhooked levels.
        EXPECT_EQ(m.vector_read(0x0B), pc::FarPtr(0xF000, mc.rom_ff01));
        EXPECT_EQ(m.vector_read(0x0C), pc::FarPtr(0xF000, mc.rom_ff01));
    }

    r = Regs{};
    r.ax = 0x9900;
    m.int86(0x15, r);
    EXPECT_TRUE(r.cf()) << "unknown function";
    EXPECT_EQ(r.ah(), 0x86);
}

INSTANTIATE_TEST_SUITE_P(PcBios, PcBiosConfig,
                         ::testing::Values(ProfileCase{"at", pc::Profile::AT, false},
                                           ProfileCase{"ps2", pc::Profile::PS2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PcBiosWait, Int15h86hWaitsThatLongWithInterruptsOn) {
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    ASSERT_FALSE(m.interrupts_enabled());
    Regs r;
    r.ax = 0x8600;
    r.cx = 0x001E;  // 2 000 000 us
    r.dx = 0x8480;
    r.flags = Regs::CF;
    Time t0 = m.now();
    m.int86(0x15, r);
    EXPECT_FALSE(r.cf());
    EXPECT_GE(m.now() - t0, 2 * kSecond);
    EXPECT_LT(m.now() - t0, 2 * kSecond + kMilli);
    // Two seconds hold 2 x 18.2 = 36.4 ticks. The caller had interrupts off, so these can be
    // counted only if the BIOS turns them on while it waits.
    EXPECT_EQ(m.peek32(pc::bda::kTicks), 36u) << "the timer ran during the wait";
    EXPECT_FALSE(m.interrupts_enabled()) << "the caller's flag is back";

    t0 = m.now();
    varnel::delay_ms(250);
    EXPECT_GE(m.now() - t0, 250 * kMilli);
    EXPECT_LT(m.now() - t0, 251 * kMilli);
    t0 = m.now();
    varnel::delay_ms(0);
    EXPECT_LT(m.now() - t0, 10 * kMicro);
}

// ---------------------------------------------------------------- unhooked levels

class PcBiosDefaultIrq : public ::testing::TestWithParam<int> {};

TEST_P(PcBiosDefaultIrq, MasksAndEndsALevelNobodyHooked) {
    int level = GetParam();
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    // Unmasks all eight levels, so that the bit found in the mask afterwards was set by the
    // handler.
    m.out(0x21, 0x00);
    m.sti();
    // THR is empty from the start, so enabling its interrupt raises the request at once. OUT2 is
    // set first, as it gates the UART's interrupt onto the bus.
    if (level == 3) {  // COM2 itself, THR empty, with OUT2
        m.out(0x2F8 + UART_MCR, UART_MCR_OUT2);
        m.out(0x2F8 + UART_IER, UART_IER_THRI);
    } else {
        m.pic().set_line(level, 20, true);
    }
    m.step();
    // For level 5 the mask reads 0x20. Bit 0 stays clear, which is why the timer can go on
    // counting below.
    EXPECT_EQ(m.in(0x21), 1 << level) << "only that level is masked";
    EXPECT_EQ(m.pic().isr(), 0) << "and it was ended";
    // The BIOS also leaves the level's bit in its data area, where a program can see that an
    // unexpected interrupt came.
    EXPECT_EQ(m.peek8(pc::bda::kIntrFlag), 1 << level);
    uint32_t t = m.ticks();
    m.run_for(kSecond);
    EXPECT_GE(m.ticks() - t, 18u) << "the other levels go on";
    EXPECT_TRUE(m.faults().empty());
}

// Level 0 is left out because the BIOS has a handler of its own for it, the timer's.
INSTANTIATE_TEST_SUITE_P(PcBios, PcBiosDefaultIrq, ::testing::Values(2, 3, 4, 5, 6, 7));

}  // namespace

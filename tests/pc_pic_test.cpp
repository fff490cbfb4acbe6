// The 8259A of the virtual PC as the CPU and the handlers meet it: masking, priority and
// nesting, end of interrupt, edge triggering (including the silence of a UART whose
// handler leaves a cause pending), and the rearm ports of machines that have them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/test_peer.h"

namespace {

using pc::Uart;
using pctest::kMilli;
using pctest::kSecond;
using pctest::read_isr;
using pctest::run_until_true;
using namespace serial_reg;

constexpr int kSource = 20;  // an interrupt source of the tests' own on a PIC input

class PcPic : public ::testing::Test {
public:
    pc::Machine m;
    std::vector<std::string> log;

    void SetUp() override { m.out(0x21, 0xFF); }  // everything masked, the timer too

    void raise(int level) { m.pic().set_line(level, kSource, true); }
    void lower(int level) { m.pic().set_line(level, kSource, false); }

    // A handler on `level` that logs its entry and exit around body.
    void on_level(int level, std::function<void()> body) {
        pctest::hook(m, uint8_t(0x08 + level), [this, level, body = std::move(body)](pc::Regs&) {
            log.push_back("in " + std::to_string(level));
            body();
            log.push_back("out " + std::to_string(level));
        });
    }
    // The usual handler: the device stops asking, then the EOI.
    void plain_handler(int level) {
        on_level(level, [this, level] {
            lower(level);
            m.out(0x20, 0x20);
        });
    }
    std::string joined() const {
        std::string s;
        for (const auto& e : log) s += (s.empty() ? "" : ", ") + e;
        return s;
    }
};

TEST_F(PcPic, AMaskedRequestWaitsAndFiresWhenUnmasked) {
    plain_handler(5);
    m.sti();
    raise(5);
    for (int i = 0; i < 20; ++i) m.step();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(m.in(0x20) & 0x20, 0x20) << "latched in IRR";
    m.out(0x21, 0xDF);
    m.step();
    EXPECT_EQ(joined(), "in 5, out 5");
    m.step();
    EXPECT_EQ(log.size(), 2u) << "taken once";
    EXPECT_EQ(m.pic().irr(), 0);
    EXPECT_EQ(m.pic().isr(), 0);
}

TEST_F(PcPic, PendingRequestsAreTakenInPriorityOrder) {
    for (int l : {1, 3, 5, 6}) plain_handler(l);
    m.out(0x21, 0x01);
    for (int l : {6, 3, 5, 1}) raise(l);
    EXPECT_TRUE(log.empty()) << "interrupt flag off";
    m.sti();
    m.step();
    EXPECT_EQ(joined(), "in 1, out 1, in 3, out 3, in 5, out 5, in 6, out 6");
}

// IRQ 0 (the BIOS timer) inside an IRQ 4 handler: only if the handler enables interrupts.
struct NestCase {
    const char* name;
    bool handler_enables;
    const char* order;
    int depth_seen_by_timer;
};

class PcPicNest : public PcPic, public ::testing::WithParamInterface<NestCase> {};

TEST_P(PcPicNest, TimerInsideAComHandler) {
    const NestCase& c = GetParam();
    int timer_depth = 0;
    pc::FarPtr bios_timer = m.vector_read(0x08);
    pc::FarPtr spy = m.native_routine([&](pc::Regs&) {
        log.push_back("tick");
        timer_depth = m.interrupt_depth();
        return pc::Exit::jump(bios_timer);  // chain to the ROM's INT 08h
    });
    m.vector_write(0x08, spy);
    on_level(4, [&] {
        if (c.handler_enables) m.sti();
        uint32_t t0 = m.peek32(0x46C);
        // Busy for longer than a tick period.
        for (int i = 0; i < 60000; ++i) m.step();
        log.push_back(m.peek32(0x46C) != t0 ? "counted" : "not counted");
        m.cli();
        lower(4);
        m.out(0x20, 0x20);
    });
    m.out(0x21, 0xEE);  // levels 0 and 4
    m.sti();
    raise(4);
    run_until_true(m, [&] { return log.size() >= 4; }, kSecond);
    EXPECT_EQ(joined(), c.order);
    EXPECT_EQ(timer_depth, c.depth_seen_by_timer);
    EXPECT_TRUE(m.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    PcPic, PcPicNest,
    ::testing::Values(NestCase{"handler_enables_interrupts", true, "in 4, tick, counted, out 4", 2},
                      NestCase{"handler_keeps_them_off", false, "in 4, not counted, out 4, tick", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcPic, ALowerLevelWaitsForTheEoiEvenWithInterruptsOn) {
    on_level(2, [&] {
        m.sti();
        raise(5);
        for (int i = 0; i < 10; ++i) m.step();
        log.push_back("eoi 2");
        lower(2);
        m.out(0x20, 0x20);  // level 5 is taken at the next boundary
        m.step();
        m.cli();
    });
    plain_handler(5);
    m.out(0x21, 0x00);
    m.sti();
    raise(2);
    m.step();
    EXPECT_EQ(joined(), "in 2, eoi 2, in 5, out 5, out 2");
}

// Non-specific and specific EOI on a given in-service register.
struct EoiCase {
    const char* name;
    std::vector<int> in_service;  // acknowledged in this order
    uint8_t command;
    uint8_t isr_after;
};

class PcPicEoi : public PcPic, public ::testing::WithParamInterface<EoiCase> {};

TEST_P(PcPicEoi, ClearsTheRightInServiceBit) {
    const EoiCase& c = GetParam();
    m.out(0x21, 0x00);
    uint8_t expect_isr = 0;
    for (int l : c.in_service) {
        raise(l);
        EXPECT_EQ(m.pic().acknowledge(), 0x08 + l);
        expect_isr |= uint8_t(1 << l);
    }
    EXPECT_EQ(read_isr(m), expect_isr);
    m.out(0x20, c.command);
    EXPECT_EQ(read_isr(m), c.isr_after);
}

INSTANTIATE_TEST_SUITE_P(
    PcPic, PcPicEoi,
    ::testing::Values(EoiCase{"non_specific_one_level", {4}, 0x20, 0x00},
                      EoiCase{"non_specific_clears_the_highest", {5, 2}, 0x20, 0x20},
                      EoiCase{"non_specific_nested_three", {6, 3, 0}, 0x20, 0x48},
                      EoiCase{"specific_lower_level", {5, 2}, 0x65, 0x04},
                      EoiCase{"specific_higher_level", {5, 2}, 0x62, 0x20},
                      EoiCase{"nothing_in_service", {}, 0x20, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// Edge triggering: what a handler does to its line before the EOI decides whether it runs again.
struct EdgeCase {
    const char* name;
    enum { HoldHigh, NewEdgeBeforeEoi, NewEdgeAfterEoi } first_call;
    int calls;
};

class PcPicEdge : public PcPic, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(PcPicEdge, ANewEdgeInServiceIsDeliveredAfterTheEoi) {
    const EdgeCase& c = GetParam();
    int calls = 0;
    on_level(3, [&] {
        if (++calls > 1) {
            lower(3);
            m.out(0x20, 0x20);
            return;
        }
        switch (c.first_call) {
        case EdgeCase::HoldHigh: m.out(0x20, 0x20); break;
        case EdgeCase::NewEdgeBeforeEoi:
            lower(3);
            raise(3);
            m.sti();
            m.step();
            m.cli();
            EXPECT_EQ(calls, 1) << "level 3 is in service";
            m.out(0x20, 0x20);
            break;
        case EdgeCase::NewEdgeAfterEoi:
            lower(3);
            m.out(0x20, 0x20);
            raise(3);
            break;
        }
    });
    m.out(0x21, 0xF7);
    m.sti();
    raise(3);
    for (int i = 0; i < 10; ++i) m.step();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(m.pic().isr(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    PcPic, PcPicEdge,
    ::testing::Values(EdgeCase{"line_held_high_raises_nothing_more", EdgeCase::HoldHigh, 1},
                      EdgeCase{"new_edge_before_eoi", EdgeCase::NewEdgeBeforeEoi, 2},
                      EdgeCase{"new_edge_after_eoi", EdgeCase::NewEdgeAfterEoi, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- spurious level 7

// A request that goes away between raising INT and the acknowledge: the CPU still
// acknowledges, and the 8259A answers with level 7's vector and sets no in-service bit. A
// request that never raised INT (masked, or below a level in service) goes away unseen.
class PcPicSpurious;
struct SpuriousCase {
    const char* name;
    uint8_t imr;
    void (*scenario)(PcPicSpurious& t);
    const char* log;
};

class PcPicSpurious : public PcPic, public ::testing::WithParamInterface<SpuriousCase> {
public:
    // Interrupts off while `level` rises and falls, then on again.
    void blip(int level) {
        m.cli();
        raise(level);
        m.step();
        lower(level);
        m.sti();
        m.step();
    }
};

TEST_P(PcPicSpurious, ARequestGoneBeforeTheAcknowledge) {
    const SpuriousCase& c = GetParam();
    for (int l : {2, 5, 6, 7}) {
        on_level(l, [this, l] {
            log.push_back("isr " + std::to_string(read_isr(m)));
            if (l == 7) return;  // a spurious level 7 is ended by nobody
            m.sti();
            if (l == 5) blip(2);  // level 2 outranks 5
            if (l == 2) blip(5);  // level 5 does not outrank 2
            m.cli();
            lower(l);
            m.out(0x20, 0x20);
        });
    }
    m.out(0x21, c.imr);
    m.sti();
    c.scenario(*this);
    for (int i = 0; i < 10; ++i) m.step();
    EXPECT_EQ(joined(), c.log);
    EXPECT_EQ(m.pic().isr(), 0);
    EXPECT_EQ(m.pic().irr(), 0);
    EXPECT_TRUE(m.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    PcPic, PcPicSpurious,
    ::testing::Values(
        SpuriousCase{"gone_with_interrupts_off_gives_level_7", 0x00,
                     [](PcPicSpurious& t) { t.blip(6); }, "in 7, isr 0, out 7"},
        SpuriousCase{"gone_while_masked_gives_nothing", 0x40,
                     [](PcPicSpurious& t) {
                         t.blip(6);
                         t.m.out(0x21, 0x00);
                     },
                     ""},
        SpuriousCase{"another_request_still_there_is_taken", 0x00,
                     [](PcPicSpurious& t) {
                         t.m.cli();
                         t.raise(6);
                         t.raise(5);
                         t.m.step();
                         t.lower(5);
                         t.m.sti();
                         t.m.step();
                     },
                     "in 6, isr 64, out 6"},
        SpuriousCase{"gone_above_a_level_in_service_leaves_it_in_service", 0x00,
                     [](PcPicSpurious& t) {
                         t.raise(5);
                         t.m.step();
                     },
                     "in 5, isr 32, in 7, isr 32, out 7, out 5"},
        SpuriousCase{"gone_below_a_level_in_service_gives_nothing", 0x00,
                     [](PcPicSpurious& t) {
                         t.raise(2);
                         t.m.step();
                     },
                     "in 2, isr 4, out 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a UART goes silent

// COM1 with received data and THR empty both pending when its handler first runs. A handler
// that serves one cause per interrupt leaves the other pending: the interrupt line never
// falls, so no new edge ever reaches the PIC. A handler that loops on IIR hears everything.
struct SilenceCase {
    const char* name;
    pc::Profile profile;
    bool loop_on_iir;
    bool rearm;  // the foreground writes the rearm port of level 4 once, later
    const char* received;
};

class PcPicSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(PcPicSilence, HandlerLeavingACausePending) {
    const SilenceCase& c = GetParam();
    wire::TestPeer peer{wire::BitRate::from_divisor(0x0C)};
    pc::Config cfg;
    cfg.profile = c.profile;
    pc::Machine m(cfg);
    m.attach(1, &peer);
    pctest::UartPorts com1{m, 0x3F8};
    std::string received;
    int calls = 0;
    pctest::hook(m, 0x0C, [&](pc::Regs&) {
        ++calls;
        for (;;) {
            uint8_t iir = com1.rd(UART_IIR);
            if (iir & 1) break;
            if (iir == 0x04) received += char(com1.rd(UART_RX));
            if (!c.loop_on_iir) break;
        }
        m.out(0x20, 0x20);
    });
    com1.set_line(0x0C, 0x03);
    com1.wr(UART_MCR, 0x0B);
    pctest::unmask(m, 4);
    m.run_until(peer.inject(m.now(), 'A').end);
    com1.wr(UART_IER, 0x03);  // received data and THR empty
    m.sti();
    m.step();
    ASSERT_EQ(calls, 1);
    m.run_until(peer.inject_run(m.now(), "BCD") + kMilli);
    if (c.rearm) {
        m.out(uint16_t(0x2F0 + 4), 0x20);
        EXPECT_EQ(m.in(uint16_t(0x2F0 + 4)), 0xFF);
        m.run_for(kMilli);
    }
    EXPECT_EQ(received, c.received);
    bool silent = !c.loop_on_iir;
    EXPECT_EQ(bool(m.uart(1).lsr_peek() & UART_LSR_OE), silent) << "characters lost while silent";
    EXPECT_EQ(m.pic().line(4), silent) << "the line stays high";
    EXPECT_TRUE(m.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    PcPic, PcPicSilence,
    ::testing::Values(SilenceCase{"one_cause_per_interrupt_goes_silent", pc::Profile::AT, false, false, "A"},
                      SilenceCase{"looping_on_iir_hears_everything", pc::Profile::AT, true, false, "ABCD"},
                      SilenceCase{"rearm_port_is_unmapped_on_at", pc::Profile::AT, false, true, "A"},
                      SilenceCase{"rearm_gives_a_fresh_edge_on_ps2", pc::Profile::PS2, false, true, "AD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcPicRearm, RearmOfALowLevelGivesNothing) {
    pc::Config cfg;
    cfg.profile = pc::Profile::PS2;
    pc::Machine m(cfg);
    m.out(0x21, 0xDF);  // level 5 unmasked, interrupts off: the test acknowledges itself
    m.out(0x2F5, 0x20);
    EXPECT_EQ(m.pic().irr() & 0x20, 0);
    m.pic().set_line(5, kSource, true);
    EXPECT_EQ(m.pic().acknowledge(), 0x0D);
    m.out(0x20, 0x20);
    EXPECT_EQ(m.pic().irr() & 0x20, 0) << "acknowledged; the line is still high";
    m.out(0x2F5, 0x20);
    EXPECT_EQ(m.pic().irr() & 0x20, 0x20) << "rearmed";
}

}  // namespace

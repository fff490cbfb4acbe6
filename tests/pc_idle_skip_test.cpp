// The idle skip: the machine jumps to its next device event only while the foreground waits
// (the same reads giving the same values, no writes); a foreground at work pays the fixed
// cost of each of its boundaries, so timing races show as on a real PC. Checked on bare
// machine loops, on a block write through the driver and on a long modem wait.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "level1/level1.h"
#include "modem/modem.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/level_test_util.h"
#include "tests/modem_test_util.h"

namespace {

using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;

pc::Config unit_costs() {
    pc::Config cfg;
    cfg.io_cost = 1 * kMicro;
    cfg.op_cost = 1 * kMicro;
    return cfg;
}

struct LoopCase {
    const char* name;
    std::function<void(pc::Machine&, pc::FarPtr service)> iteration;
    bool waits;
};

// The foreground repeats one iteration with interrupts off and nothing due for 10 s. A wait
// reaches the 10 s in a few boundaries; work spends exactly its boundaries' cost.
TEST(PcIdleSkip, OnlyAForegroundThatWaitsSkipsAhead) {
    const LoopCase cases[] = {
        {"bare boundaries", [](pc::Machine& m, pc::FarPtr) { m.step(); }, true},
        {"the same port read", [](pc::Machine& m, pc::FarPtr) { m.in(0x3FD); }, true},
        {"a service giving the same answer",
         [](pc::Machine& m, pc::FarPtr s) {
             pc::Regs r;
             r.ax = 0;
             m.far_call(s, r);
         },
         true},
        {"port writes", [](pc::Machine& m, pc::FarPtr) { m.out(0x3FF, 0x55); }, false},
        {"a read that changes",
         [](pc::Machine& m, pc::FarPtr) {
             static uint8_t v = 0;
             m.poke8(0xF0, ++v);  // what a program's own computing leaves in memory
             m.vector_read(0x3C);  // vector 3Ch lies at 0000:00F0
         },
         false},
        {"a service giving a new answer each time",
         [](pc::Machine& m, pc::FarPtr s) {
             pc::Regs r;
             r.ax = 1;
             m.far_call(s, r);
         },
         false},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        pc::Machine m(unit_costs());
        uint16_t counter = 0;
        // ax 0: always 7; ax 1: a counter.
        pc::FarPtr service = m.native_routine([&](pc::Regs& r) {
            r.ax = r.ax ? ++counter : 7;
            return pc::Exit::retf();
        });
        m.cli();
        m.schedule(10 * kSecond, [] {});
        const Time t0 = m.now();
        const uint64_t b0 = m.boundaries();
        int i = 0;
        while (m.now() < 10 * kSecond && i < 20000) {
            c.iteration(m, service);
            ++i;
        }
        const uint64_t spent = m.boundaries() - b0;
        if (c.waits) {
            EXPECT_GE(m.now(), 10 * kSecond) << "a wait skips to the next event";
            EXPECT_LT(spent, 20000u);
        } else {
            EXPECT_EQ(i, 20000) << "work never skips";
            // Every boundary costs 1 us, the timer's events (every 54.9 ms) take none.
            EXPECT_EQ(m.now() - t0, Time(spent) * kMicro);
        }
    }
}

// One software service that works through many boundaries (no writes, the same status each
// time, as the driver queues a block behind a busy transmitter) takes their time, and the
// ROM's own waits inside a service still skip.
TEST(PcIdleSkip, AServiceAtWorkPaysItsBoundariesAndTheRomWaitsStillSkip) {
    pc::Machine m(unit_costs());
    m.schedule(10 * kSecond, [] {});
    pc::FarPtr worker = m.native_routine([&](pc::Regs& r) {
        for (int i = 0; i < 500; ++i) {
            m.cli();
            m.in(0x3FD);
            m.sti();
        }
        r.ax = 0;
        return pc::Exit::retf();
    });
    Time t0 = m.now();
    uint64_t b0 = m.boundaries();
    pc::Regs r;
    m.far_call(worker, r);
    EXPECT_EQ(m.now() - t0, Time(m.boundaries() - b0) * kMicro);
    EXPECT_LT(m.now() - t0, 2 * kMilli);

    // INT 16h waiting for a key typed at 5 s.
    m.schedule(5 * kSecond, [&] { pc::Keyboard(m).push_char('k'); });
    b0 = m.boundaries();
    pc::Regs k;
    k.ax = 0x0000;
    m.int86(0x16, k);
    EXPECT_EQ(k.al(), 'k');
    EXPECT_GE(m.now(), 5 * kSecond);
    EXPECT_LT(m.boundaries() - b0, 20000u) << "the keyboard wait skipped";
}

// ---- through the driver: a block write behind a busy transmitter ----

class IdleSkipLevel : public leveltest::LevelTest {};

TEST_F(IdleSkipLevel, ABlockWriteTakesTheTimeOfItsBoundaries) {
    power_on(unit_costs());
    ASSERT_EQ(open(1), RC_OK);
    run_for(10 * kMilli);
    for (int len : {8, 40}) {
        SCOPED_TRACE(len);
        std::string text(size_t(len), 'a');
        int16_t n = -1;
        const Time t0 = now();
        const uint64_t b0 = m().boundaries();
        ASSERT_EQ(wrtst_v1(1, int16_t(len), text.c_str(), &n), RC_OK);
        EXPECT_EQ(n, len);
        const Time took = now() - t0;
        const Time spent = Time(m().boundaries() - b0) * kMicro;
        // The boundaries, and the acknowledge of the transmitter interrupt or two that
        // strike meanwhile; far from a character time (4.2 ms at 2400 bit/s).
        EXPECT_GE(took, spent);
        EXPECT_LE(took, spent + 4 * kMicro);
        run_for(500 * kMilli);
        EXPECT_EQ(peer(1).decoded_text().substr(peer(1).decoded_text().size() - size_t(len)), text);
    }
}

// ---- a long wait still skips ----

using IdleSkipModem = modemtest::ModemTest;

TEST_F(IdleSkipModem, ASixtyFourSecondResultWaitSkipsFromTickToTick) {
    const Time t0 = m().now();
    const uint64_t b0 = m().boundaries();
    peer().inject_run(t0 + 64 * kSecond, modemtest::verbose("RING"));
    int16_t code = 99;
    ASSERT_EQ(cwait_hm(modem_, 70, &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_RING);
    EXPECT_GE(m().now() - t0, 64 * kSecond);
    // 1165 ticks: after each the polling loop runs a few hundred boundaries (its calls of
    // the driver at work among them) before it skips to the next; then reading the answer
    // takes its counted delays (about 1.2 million watched reads, never skipped). 64 s of
    // boundaries would be over 30 million.
    EXPECT_LT(m().boundaries() - b0, 2000000u);
}

}  // namespace

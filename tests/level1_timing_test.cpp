// Timing and waiting at level one, in virtual time: the calibrated delay (also where the
// iteration count passes 32 bits), the tick wait across midnight, and the waits for an
// empty output queue and for input with their timeouts and cancel callback.
#include "tests/level_test_util.h"

namespace leveltest {
namespace {

class Level1Timing : public LevelTest {
public:
    // What one iteration of the counting loop costs: one watched read.
    double expected_loops_per_ms() const {
        return double(kTick) / double(m_->config().op_cost) / 55.0;
    }
    // Machine time that f takes.
    template <class F>
    Time timed(F f) {
        Time t0 = now();
        f();
        return now() - t0;
    }
};

TEST_F(Level1Timing, CalibrationIsTheSameOnEveryRun) {
    uint32_t first = delay_v1(0);
    power_on();
    EXPECT_EQ(loops_per_ms, 0u);  // a new PC starts uncalibrated
    uint32_t second = delay_v1(0);
    EXPECT_EQ(first, second);
    EXPECT_NEAR(double(first), expected_loops_per_ms(), expected_loops_per_ms() * 0.02);
}

TEST_F(Level1Timing, FirstDelayCalibratesAndZeroRecalibrates) {
    Time first = timed([] { delay_v1(10); });
    EXPECT_NE(loops_per_ms, 0u);
    EXPECT_GE(first, 10 * kMilli + kTick);  // one to two ticks of calibration on top
    EXPECT_LE(first, 10 * kMilli + 2 * kTick + kMilli);

    uint32_t calibrated = loops_per_ms;
    Time second = timed([] { delay_v1(10); });
    EXPECT_NEAR(ms(second), 10.0, 0.2);
    EXPECT_EQ(loops_per_ms, calibrated);

    loops_per_ms = 7;
    uint32_t v = 0;
    Time zero = timed([&] { v = delay_v1(0); });
    EXPECT_EQ(v, loops_per_ms);
    EXPECT_NEAR(double(v), double(calibrated), double(calibrated) * 0.01);
    EXPECT_GE(zero, kTick);
    EXPECT_LE(zero, 2 * kTick + kMilli);
}

TEST_F(Level1Timing, DelayLastsAsAsked) {
    delay_v1(0);
    for (int32_t ms_asked : {1000, 250, 3}) {
        SCOPED_TRACE(ms_asked);
        uint32_t v = 0;
        Time t = timed([&] { v = delay_v1(ms_asked); });
        EXPECT_EQ(v, loops_per_ms);
        EXPECT_NEAR(ms(t), double(ms_asked), ms_asked * 0.02);
    }
    EXPECT_LT(timed([] { delay_v1(-5); }), kMilli);  // a negative delay waits nothing
}

TEST_F(Level1Timing, CountingLoopRunsExactlyN) {
    // With n given the loop watches a value that never changes: n iterations, each one
    // watched read of the machine's operation cost.
    Time t = timed([] { EXPECT_EQ(delay_loop(5000), 5001u); });
    EXPECT_NEAR(double(t), 5000.0 * double(m().config().op_cost), 0.01 * 5000.0 * double(m().config().op_cost));
}

// ms x loops_per_ms passes 2^32 on a fast machine for a delay of a few seconds, and on
// any machine for a long enough one; the delay still lasts as long as asked (a 32-bit
// product would make it a short one). It is all counted by the loop, so it lasts as long
// with the timer interrupt masked, when the tick count stands still.
TEST_F(Level1Timing, DelayWhoseCountPasses32BitsIsNotCutShort) {
    struct Row {
        const char* machine;
        Time op_cost;
        int32_t asked;
        uint32_t start_ticks;
        bool timer_masked;
    };
    const Row rows[] = {
        {"fast: five nanoseconds a boundary", 5, 22000, 0, false},
        {"usual, across midnight", pc::Config{}.op_cost, 5000000, pc::kTicksPerDay - 1000, false},  // 83 minutes
        {"usual, timer masked", pc::Config{}.op_cost, 4400000, 0, true},  // 73 minutes
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.machine);
        pc::Config cfg;
        cfg.op_cost = r.op_cost;
        cfg.start_ticks = r.start_ticks;
        power_on(cfg);
        uint32_t lpm = delay_v1(0);
        ASSERT_GT(uint64_t(r.asked) * lpm, uint64_t(1) << 32);
        if (r.timer_masked) m().out(0x21, uint8_t(m().in(0x21) | 0x01));
        const uint32_t ticks_before = m().peek32(pc::bda::kTicks);
        // A delay that waited for ticks would never end: stop it at a tenth too long.
        uint64_t watchdog = m().schedule(now() + Time(r.asked) * kMilli * 11 / 10, [this] { m().request_stop(); });
        uint32_t v = 0;
        Time t = 0;
        try {
            t = timed([&] { v = delay_v1(r.asked); });
        } catch (const pc::MachineStop&) {
            m().clear_stop();
            ADD_FAILURE() << "the delay was still going at a tenth longer than asked";
            continue;
        }
        m().cancel(watchdog);
        EXPECT_EQ(v, lpm);
        EXPECT_NEAR(ms(t), double(r.asked), r.asked * 0.02);
        // Exactly the iterations asked x loops_per_ms, each one watched read; the timer's
        // interrupts add their few boundaries a tick.
        const double counted = double(r.asked) * lpm * double(r.op_cost);
        EXPECT_GE(double(t), counted);
        EXPECT_LE(double(t), counted * 1.001);
        if (r.timer_masked) {
            EXPECT_EQ(m().peek32(pc::bda::kTicks), ticks_before);
            EXPECT_NEAR(double(t), counted, double(r.op_cost) * 100);
        }
        if (r.start_ticks) {
            EXPECT_LT(m().peek32(pc::bda::kTicks), r.start_ticks);  // midnight passed
        }
    }
}

// Below one iteration a millisecond, loops_per_ms is 0 and every call calibrates again;
// the delay is then one iteration a millisecond, each longer than that.
TEST_F(Level1Timing, TooSlowToCountStillWaitsAtLeastAsLong) {
    pc::Config cfg;
    cfg.op_cost = 1500 * kMicro;
    power_on(cfg);
    EXPECT_EQ(delay_v1(0), 0u);
    Time t = timed([] { EXPECT_EQ(delay_v1(200), 0u); });
    EXPECT_GE(t, 200 * kMilli);
}

TEST_F(Level1Timing, TickWait) {
    EXPECT_EQ(wait_v1(0), 0);
    uint32_t start = m().peek32(pc::bda::kTicks);
    Time t = 0;
    uint16_t got = 0;
    t = [&] {
        Time t0 = now();
        got = wait_v1(18);
        return now() - t0;
    }();
    EXPECT_EQ(got, 18);
    EXPECT_EQ(m().peek32(pc::bda::kTicks) - start, 18u);
    EXPECT_GT(t, 17 * kTick);
    EXPECT_LE(t, 18 * kTick + kMilli);
}

TEST_F(Level1Timing, TickWaitAcrossMidnight) {
    pc::Config cfg;
    cfg.start_ticks = pc::kTicksPerDay - 5;
    power_on(cfg);
    EXPECT_EQ(wait_v1(18), 18);
    EXPECT_EQ(m().peek32(pc::bda::kTicks), 13u);
}

TEST_F(Level1Timing, DrainOfAnEmptyQueueReturnsAtOnce) {
    ASSERT_EQ(open(1), RC_OK);
    CancelProbe::reset();
    EXPECT_EQ(drain_v1(1, 18, &CancelProbe::fn), RC_OK);
    EXPECT_EQ(CancelProbe::calls, 1);
    EXPECT_EQ(drain_v1(2, 18, nullptr), RC_NOT_OPEN);
    EXPECT_EQ(drain_v1(5, 18, nullptr), RC_BAD_PORT);
}

TEST_F(Level1Timing, DrainWaitsForTheQueueToEmpty) {
    ASSERT_EQ(open(1), RC_OK);
    int16_t n = 0;
    ASSERT_EQ(wrtst_v1(1, 20, "twenty characters...", &n), RC_OK);
    Time t = timed([] { EXPECT_EQ(drain_v1(1, 2, nullptr), RC_OK); });
    int16_t count = -1;
    EXPECT_EQ(oqsiz_v1(1, &count), RC_OK);
    EXPECT_EQ(count, 0);
    EXPECT_GT(t, 10 * peer(1).char_time());  // most of the characters were still to go
}

TEST_F(Level1Timing, DrainTimesOutAtTheFirstTickOfAStuckQueue) {
    ASSERT_EQ(open(1), RC_OK);
    peer(1).set_line(wire::kCTS, false);
    run_for(kMilli);
    ASSERT_EQ(wrtch_v1(1, 'x'), RC_OK);
    Time t = timed([] { EXPECT_EQ(drain_v1(1, 0, nullptr), RC_TIMEOUT); });
    EXPECT_LE(t, kTick + kMilli);
}

// The timeout counts from the last change of the queue count: a queue that moves for
// seconds and then stops times out one timeout after it stopped.
TEST_F(Level1Timing, DrainTimesOutOnlyAfterTheCountStoodStill) {
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 1, 0), RC_OK);  // 110 bit/s: about 91 ms a character
    peer(1).set_format(wire::BitRate::from_divisor(0x0417), {});
    int16_t n = 0;
    ASSERT_EQ(wrtst_v1(1, 60, std::string(60, 'm').c_str(), &n), RC_OK);
    Time start = now();
    peer(1).set_line_at(start + 3 * kSecond, wire::kCTS, false);
    Level0Spy& s = spy();
    EXPECT_EQ(drain_v1(1, 18, nullptr), RC_TIMEOUT);
    // When the count last changed, as the calls saw it.
    Time last_change = 0;
    for (size_t i = 1; i < s.calls.size(); ++i)
        if (s.calls[i].returned.bx != s.calls[i - 1].returned.bx) last_change = s.calls[i].at;
    EXPECT_GT(last_change, start + 2 * kSecond);
    EXPECT_GT(now() - last_change, 18 * kTick);
    EXPECT_LE(now() - last_change, 20 * kTick);
    EXPECT_GT(now() - start, 3 * kSecond);  // much longer than the timeout
    EXPECT_GT(s.calls.back().returned.bx, 0);
}

TEST_F(Level1Timing, DrainCancelled) {
    ASSERT_EQ(open(1), RC_OK);
    peer(1).set_line(wire::kCTS, false);
    run_for(kMilli);
    ASSERT_EQ(wrtch_v1(1, 'x'), RC_OK);
    CancelProbe::reset(3);
    EXPECT_EQ(drain_v1(1, 100, &CancelProbe::fn), RC_CANCELLED);
    EXPECT_EQ(CancelProbe::calls, 3);
}

TEST_F(Level1Timing, InputWaitReturnsOnInputAfterOnePassPerCancelCall) {
    ASSERT_EQ(open(1), RC_OK);
    feed(1, "q");
    Level0Spy& s = spy();
    CancelProbe::reset();
    uint16_t status = 0xEEEE;
    EXPECT_EQ(iwait_v1(1, 18, &status, &CancelProbe::fn), RC_OK);  // already queued
    EXPECT_EQ(CancelProbe::calls, 1);
    EXPECT_EQ(s.count(L0_READ), 1u);
    EXPECT_EQ(status, 0);

    ASSERT_EQ(iflsh_v1(1), RC_OK);
    s.calls.clear();
    CancelProbe::reset();
    peer(1).inject(now() + 300 * kMilli, 'r');
    Time t = timed([&] { EXPECT_EQ(iwait_v1(1, 18, &status, &CancelProbe::fn), RC_OK); });
    EXPECT_GT(t, 300 * kMilli);
    EXPECT_LT(t, 300 * kMilli + 2 * peer(1).char_time());
    EXPECT_GT(CancelProbe::calls, 1);
    EXPECT_EQ(size_t(CancelProbe::calls), s.count(L0_READ));
    EXPECT_EQ(s.calls.back().returned.bx, 1);
}

TEST_F(Level1Timing, InputWaitTimesOutOrIsCancelled) {
    ASSERT_EQ(open(1), RC_OK);
    Level0Spy& s = spy();
    CancelProbe::reset();
    uint16_t status = 0xEEEE;
    Time t = timed([&] { EXPECT_EQ(iwait_v1(1, 18, &status, &CancelProbe::fn), RC_TIMEOUT); });
    EXPECT_GT(t, 17 * kTick);
    EXPECT_LE(t, 18 * kTick + kMilli);
    // The last pass asked the callback and then found the time up.
    EXPECT_EQ(size_t(CancelProbe::calls), s.count(L0_READ) + 1);

    CancelProbe::reset(5);
    s.calls.clear();
    EXPECT_EQ(iwait_v1(1, 18, &status, &CancelProbe::fn), RC_CANCELLED);
    EXPECT_EQ(CancelProbe::calls, 5);
    EXPECT_EQ(s.count(L0_READ), 4u);

    EXPECT_EQ(iwait_v1(2, 18, &status, nullptr), RC_NOT_OPEN);
    EXPECT_EQ(status, 0);
}

TEST_F(Level1Timing, InputWaitWithoutTimeoutWaitsForInput) {
    ASSERT_EQ(open(1), RC_OK);
    for (int32_t timeout : {0, -1}) {
        SCOPED_TRACE(timeout);
        ASSERT_EQ(iflsh_v1(1), RC_OK);
        peer(1).inject(now() + 5 * kSecond, 'w');
        uint16_t status = 0xEEEE;
        Time t = timed([&] { EXPECT_EQ(iwait_v1(1, timeout, &status, nullptr), RC_OK); });
        EXPECT_GT(t, 5 * kSecond);
    }
}

TEST_F(Level1Timing, InputWaitEndsOnALineError) {
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 2, 2), RC_OK);  // even parity on both sides
    peer(1).set_format(peer(1).rate(), wire::FrameFormat{8, wire::Parity::Even, 2});
    peer(1).inject(now() + 100 * kMilli, 'p', true);
    uint16_t status = 0;
    EXPECT_EQ(iwait_v1(1, 36, &status, nullptr), RC_OK);
    EXPECT_EQ(status & S_PARITY, S_PARITY);

    // An error without input: an overrun counted while the queue was flushed away.
    ASSERT_EQ(iflsh_v1(1), RC_OK);
    uint16_t st;
    int16_t n;
    qsize_v1(1, &n, &st);
    m().out(0x3F8 + UART_IER, 0x00);  // receive interrupts off: the UART overruns
    peer(1).inject_run(now(), "ab");
    run_for(20 * kMilli);
    m().out(0x3F8 + UART_IER, UART_IER_ALL);
    run_for(kMilli);
    ASSERT_EQ(iflsh_v1(1), RC_OK);
    EXPECT_EQ(iwait_v1(1, 36, &status, nullptr), RC_OK);
    EXPECT_EQ(status & S_OVERRUN, S_OVERRUN);
}

}  // namespace
}  // namespace leveltest

// Level two: hardware flow control by line, seen on the test peer, and the terminator
// read with a timeout counted from the call, line errors and the cancel callback.
#include <cstring>

#include "tests/level_test_util.h"

namespace leveltest {
namespace {

class Level2Flow : public LevelTest {};

TEST_F(Level2Flow, ChosenLinesBecomeMaskAndUnreadyValue) {
    struct Row {
        int16_t rts, dtr;
        int16_t mask, unready;
    };
    const Row rows[] = {{1, 0, 2, 1}, {1, 1, 3, 0}, {0, 0, 0, 3}, {0, 1, 1, 2}, {-5, 7, 3, 0}};
    ASSERT_EQ(open(1), RC_OK);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rts) + "," + std::to_string(r.dtr));
        EXPECT_EQ(hflow_v2(1, r.rts, r.dtr), RC_OK);
        int16_t v = -1;
        EXPECT_EQ(retop_v1(1, 12, &v), RC_OK);
        EXPECT_EQ(v, r.mask);
        EXPECT_EQ(retop_v1(1, 14, &v), RC_OK);
        EXPECT_EQ(v, r.unready);
        EXPECT_EQ(retop_v1(1, 13, &v), RC_OK);
        EXPECT_EQ(v, 3);  // the ready value stays: both lines on
        EXPECT_TRUE(rec(1).hfc_state & HS_ENABLED);
    }
    EXPECT_EQ(hflow_v2(2, 1, 1), RC_NOT_OPEN);
    EXPECT_EQ(hflow_v2(0, 1, 1), RC_BAD_PORT);
}

TEST_F(Level2Flow, ChosenLinesDropAtNineTenthsAndRiseWhenDrained) {
    struct Row {
        int16_t rts, dtr;
        uint8_t dropped;  // modem control bits that fall
    };
    const Row rows[] = {{1, 0, UART_MCR_RTS}, {0, 1, UART_MCR_DTR}, {1, 1, UART_MCR_RTS | UART_MCR_DTR}, {0, 0, 0}};
    constexpr uint8_t kAll = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rts) + "," + std::to_string(r.dtr));
        power_on();
        ASSERT_EQ(open_v2(1, 50, 50, 0, 0), RC_OK);  // the nine-tenths mark is 45
        ASSERT_EQ(hflow_v2(1, r.rts, r.dtr), RC_OK);
        EXPECT_EQ(uart(1).mcr(), kAll);
        std::string text(45, 'h');
        feed(1, text);
        EXPECT_EQ(uart(1).mcr(), kAll);  // 45 stored: not yet
        Time before = now();
        feed(1, "!");
        EXPECT_EQ(uart(1).mcr(), kAll & ~r.dropped);
        wire::TestPeer& p = peer(1);
        EXPECT_EQ(p.output_change(wire::kRTS, false, before).has_value(), bool(r.dropped & UART_MCR_RTS));
        EXPECT_EQ(p.output_change(wire::kDTR, false, before).has_value(), bool(r.dropped & UART_MCR_DTR));

        char out[64];
        int16_t n = 0, count = 0;
        uint16_t status = 0;
        EXPECT_EQ(rdst_v1(1, 40, out, &n, &count, &status), RC_OK);
        EXPECT_EQ(uart(1).mcr(), kAll & ~r.dropped);  // room again only when empty
        Time drained = now();
        EXPECT_EQ(rdst_v1(1, 40, out, &n, &count, &status), RC_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(uart(1).mcr(), kAll);
        EXPECT_EQ(p.output_change(wire::kRTS, true, drained).has_value(), bool(r.dropped & UART_MCR_RTS));
        EXPECT_EQ(p.output_change(wire::kDTR, true, drained).has_value(), bool(r.dropped & UART_MCR_DTR));
    }
}

// ---------------------------------------------------------------- terminator read

class Level2Read : public LevelTest {
public:
    struct Result {
        int16_t rc = -1, found = -7, n = -7, count = -7;
        uint16_t status = 0xEEEE;
        std::string text;
        Time took = 0;
    };
    // rdtrm_v2 on port 1 into a buffer that the cancel probe can watch.
    Result read(int16_t bound, uint8_t terminator, uint32_t timeout, bool with_cancel = true) {
        Result r;
        std::memset(buffer_, '#', sizeof buffer_);
        n_read_ = &r.n;
        Time t0 = now();
        r.rc = rdtrm_v2(1, bound, terminator, buffer_, timeout, with_cancel ? &CancelProbe::fn : nullptr, &r.found,
                        &r.n, &r.count, &r.status);
        r.took = now() - t0;
        n_read_ = nullptr;
        r.text.assign(buffer_, size_t(r.n > 0 ? r.n : 0));
        return r;
    }
    static inline int16_t* n_read_ = nullptr;  // while a read runs
    char buffer_[64];
};

TEST_F(Level2Read, TimeoutZeroReadsWhatIsThereWithoutCancel) {
    ASSERT_EQ(open(1), RC_OK);
    CancelProbe::reset(1);
    Result r = read(10, '\r', 0);
    EXPECT_EQ(r.rc, RC_INPUT_EMPTY);
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(r.found, 0);
    feed(1, "ab\rc");
    r = read(10, '\r', 0);
    EXPECT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.text, "ab\r");
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(CancelProbe::calls, 0);
    EXPECT_LT(r.took, kMilli);
}

TEST_F(Level2Read, LineArrivingLaterIsReadUpToTheTerminator) {
    ASSERT_EQ(open(1), RC_OK);
    CancelProbe::reset();
    Time end = peer(1).inject_run(now() + 500 * kMilli, "abc\rdef");
    Result r = read(20, '\r', 36);
    EXPECT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.text, "abc\r");
    EXPECT_EQ(r.found, 1);
    EXPECT_GT(r.took, 500 * kMilli + 3 * peer(1).char_time());
    EXPECT_LT(now(), end);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Level2Read, TimesOutCountingFromTheCall) {
    ASSERT_EQ(open(1), RC_OK);
    // Nothing arrives: 12 after 18 ticks, one cancel call per read.
    CancelProbe::reset();
    Level0Spy& s = spy();
    Result r = read(20, '\r', 18);
    EXPECT_EQ(r.rc, RC_TIMEOUT);
    EXPECT_EQ(r.n, 0);
    EXPECT_GT(r.took, 17 * kTick);
    EXPECT_LE(r.took, 18 * kTick + kMilli);
    EXPECT_EQ(size_t(CancelProbe::calls), s.count(L0_READ));

    // Characters keep arriving, never the terminator: still 12 at the timeout.
    for (int i = 0; i < 30; ++i) peer(1).inject(now() + (i + 1) * 200 * kMilli, 'x');
    r = read(60, '\r', 36);
    EXPECT_EQ(r.rc, RC_TIMEOUT);
    EXPECT_GT(r.took, 35 * kTick);
    EXPECT_LE(r.took, 36 * kTick + kMilli);
    EXPECT_EQ(r.n, int16_t(r.took / (200 * kMilli)));
    EXPECT_EQ(r.text, std::string(size_t(r.n), 'x'));
}

// The terminator is read in the pass in which the time runs out (the cancel callback
// lets the clock run past the timeout right after it was stored): 12, with the
// terminator stored and found; a nonzero callback in that pass gives 13 likewise.
TEST_F(Level2Read, TerminatorInTheLastPass) {
    ASSERT_EQ(open(1), RC_OK);
    for (bool cancel_then : {false, true}) {
        SCOPED_TRACE(cancel_then ? "cancelled" : "timed out");
        feed(1, "ok\r");
        CancelProbe::reset();
        CancelProbe::on_call = [&] {
            if (*n_read_ == 3) {
                run_for(6 * kTick);
                if (cancel_then) CancelProbe::stop_at = CancelProbe::calls;
            }
        };
        Result r = read(20, '\r', 5);
        EXPECT_EQ(r.rc, cancel_then ? RC_CANCELLED : RC_TIMEOUT);
        EXPECT_EQ(r.text, "ok\r");
        EXPECT_EQ(r.n, 3);
        EXPECT_EQ(r.found, 1);
    }
}

TEST_F(Level2Read, ParityErrorEndsTheReadAtOnce) {
    ASSERT_EQ(open(1), RC_OK);
    ASSERT_EQ(setop_v1(1, 2, 2), RC_OK);  // even parity on both sides
    peer(1).set_format(peer(1).rate(), wire::FrameFormat{8, wire::Parity::Even, 2});
    Time t0 = now();
    peer(1).inject(t0 + 100 * kMilli, 'a');
    peer(1).inject(t0 + 200 * kMilli, 'b');
    wire::Frame bad = peer(1).inject(t0 + 300 * kMilli, 'c', true);
    peer(1).inject(t0 + 400 * kMilli, 'd');
    peer(1).inject(t0 + 500 * kMilli, '\r');
    CancelProbe::reset();
    Result r = read(20, '\r', 36);
    EXPECT_EQ(r.rc, RC_OK);
    EXPECT_EQ(r.text, "abc");  // the character that came with the error is read
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.status & S_PARITY, S_PARITY);
    EXPECT_LT(now(), bad.end + 5 * kMilli);
    run_for(kSecond);
    int16_t count = 0;
    uint16_t status = 0;
    EXPECT_EQ(qsize_v1(1, &count, &status), RC_OK);
    EXPECT_EQ(count, 2);  // d and CR still queued
}

TEST_F(Level2Read, CancelKeepsWhatWasRead) {
    ASSERT_EQ(open(1), RC_OK);
    feed(1, "abcdef");
    CancelProbe::reset();
    CancelProbe::on_call = [] {
        if (*n_read_ == 2) CancelProbe::stop_at = CancelProbe::calls;
    };
    Result r = read(20, '\r', 36);
    EXPECT_EQ(r.rc, RC_CANCELLED);
    EXPECT_EQ(r.text, "ab");
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(CancelProbe::calls, 2);
}

TEST_F(Level2Read, BoundAndPortRefused) {
    Result r = read(0, '\r', 18);
    EXPECT_EQ(r.rc, RC_INVALID);
    EXPECT_EQ(r.n, -7);
    EXPECT_EQ(r.found, -7);
    EXPECT_EQ(r.status, 0xEEEE);
    r = read(-1, '\r', 0);
    EXPECT_EQ(r.rc, RC_INVALID);
    CancelProbe::reset();
    r = read(5, '\r', 18);
    EXPECT_EQ(r.rc, RC_NOT_OPEN);
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(CancelProbe::calls, 1);  // the one pass asked it, then the code ended the loop
}

}  // namespace
}  // namespace leveltest

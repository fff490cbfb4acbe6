// The machine's one wait on the host: watched fds and the wake-up end an idle real-clock
// sleep and run their handlers at an instruction boundary; a busy foreground still sees fd
// input within a millisecond of machine time; the virtual clock looks at every idle skip.
// Real-clock waits are bounded by a host deadline; nothing sleeps in place of an assertion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <varnel/port.h>

#include "level1/level1.h"
#include "level2/level2.h"
#include "pc/machine.h"
#include "tests/pc_test_util.h"
#include "wire/test_peer.h"

namespace {

using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;
using namespace serial_reg;

struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        rd = fds[0];
        wr = fds[1];
    }
    ~Pipe() {
        ::close(rd);
        ::close(wr);
    }
    void put(char c) const { ASSERT_EQ(::write(wr, &c, 1), 1); }
    int drain() const {
        char buf[64];
        int n = 0;
        ssize_t got;
        while ((got = ::read(rd, buf, sizeof buf)) > 0) n += int(got);
        return n;
    }
};

using pctest::real_clock;

// Idle foreground boundaries until done() or the host deadline (5 s).
template <class Done>
bool idle_until(pc::Machine& m, Done done) {
    Time deadline = m.host_now() + 5 * kSecond;
    while (!done() && m.host_now() < deadline) m.step();
    return done();
}

// Where a handler ran: at a foreground boundary, not inside another handler.
struct Seen {
    int calls = 0;
    short revents = 0;
    int depth = -1;
    Time at = -1;
};

TEST(PcHostWait, APipeWrittenLaterWakesAnIdleRealClockMachine) {
    pc::Machine m(real_clock());
    Pipe p;
    Seen seen;
    std::atomic<bool> ran{false};
    m.watch_fd(p.rd, POLLIN, [&](short revents) {
        ++seen.calls;
        seen.revents = revents;
        seen.depth = m.interrupt_depth();
        seen.at = m.now();
        EXPECT_EQ(p.drain(), 1);
        ran = true;
    });
    // Nothing is due for a minute: only the pipe can end the sleep.
    uint64_t far = m.schedule(60 * kSecond, [] {});
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the machine is asleep by then
        p.put('x');
    });
    uint64_t before = m.boundaries();
    bool done = idle_until(m, [&] { return ran.load(); });
    writer.join();
    ASSERT_TRUE(done) << "the handler never ran";
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.revents, POLLIN);
    EXPECT_EQ(seen.depth, 0);
    EXPECT_LT(seen.at, 5 * kSecond);
    // Asleep, not polling: a few idle checks of 48 boundaries, not millions of boundaries.
    EXPECT_LT(m.boundaries() - before, 5000u);
    m.cancel(far);
}

TEST(PcHostWait, AHandlerCanUnwatchItselfAndOthers) {
    pc::Machine m(real_clock());
    Pipe a, b, c;
    int a_calls = 0, b_calls = 0, c_calls = 0;
    uint64_t a_id = 0, b_id = 0;
    // a and b are ready together; whichever runs first unwatches both; neither fd is drained,
    // so a handler left watching would run again at every look.
    auto unwatch_both = [&] {
        m.unwatch_fd(a_id);
        m.unwatch_fd(b_id);
    };
    a_id = m.watch_fd(a.rd, POLLIN, [&](short) {
        ++a_calls;
        unwatch_both();
    });
    b_id = m.watch_fd(b.rd, POLLIN, [&](short) {
        ++b_calls;
        unwatch_both();
    });
    m.watch_fd(c.rd, POLLIN, [&](short) { c_calls += c.drain(); });
    a.put('a');
    b.put('b');
    uint64_t far = m.schedule(60 * kSecond, [] {});
    ASSERT_TRUE(idle_until(m, [&] { return a_calls + b_calls > 0; }));
    // The others go on being watched: c still wakes the machine.
    c.put('1');
    ASSERT_TRUE(idle_until(m, [&] { return c_calls == 1; }));
    c.put('2');
    ASSERT_TRUE(idle_until(m, [&] { return c_calls == 2; }));
    EXPECT_EQ(a_calls + b_calls, 1);
    m.cancel(far);
}

TEST(PcHostWait, WakeHostFromAnotherThreadRunsTheWakeHandlers) {
    pc::Machine m(real_clock());
    std::atomic<int> wakes{0};
    uint64_t first = m.add_wake_handler([&] { ++wakes; });
    int second_calls = 0;
    m.add_wake_handler([&] { ++second_calls; });
    uint64_t far = m.schedule(60 * kSecond, [] {});
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int i = 0; i < 3; ++i) m.wake_host();  // three rings before a look: one wake
    });
    ASSERT_TRUE(idle_until(m, [&] { return wakes.load() > 0; }));
    waker.join();
    EXPECT_LT(m.now(), 5 * kSecond);
    m.remove_wake_handler(first);
    m.wake_host();
    ASSERT_TRUE(idle_until(m, [&] { return second_calls >= 2; }));
    EXPECT_EQ(wakes.load(), 1) << "three calls before one look are one wake";
    EXPECT_EQ(second_calls, 2);
    m.cancel(far);
}

// A foreground that never idles: every boundary changes a device.
void busy_boundary(pc::Machine& m) {
    m.note_activity();
    m.step();
}

TEST(PcHostWait, ABusyForegroundSeesFdInputWithinAMillisecond) {
    for (pc::ClockMode mode : {pc::ClockMode::Virtual, pc::ClockMode::Real}) {
        const bool real = mode == pc::ClockMode::Real;
        SCOPED_TRACE(real ? "real clock" : "virtual clock");
        pc::Config cfg;
        cfg.clock = mode;
        pc::Machine m(cfg);
        Pipe p;
        Time first = -1;
        int looks = 0;
        // Never drained: the fd is ready at every look, so each look calls the handler.
        m.watch_fd(p.rd, POLLIN, [&](short) {
            if (first < 0) first = m.now();
            ++looks;
        });
        for (int i = 0; i < 2000; ++i) busy_boundary(m);
        EXPECT_EQ(looks, 0);
        const Time written = m.now(), host_written = m.host_now();
        p.put('k');
        const Time deadline = host_written + 5 * kSecond;
        while (m.now() < written + 20 * kMilli && m.host_now() < deadline) busy_boundary(m);
        ASSERT_GE(first, 0) << "input never seen while busy";
        if (!real) {
            // Deterministic: a look every millisecond of machine time, no more.
            EXPECT_LE(first - written, pc::Machine::kHostCheck);
            EXPECT_GE(looks, 20);
            EXPECT_LE(looks, 21);
        } else {
            // On the real clock the looks are spaced in host time (a loaded host may lag).
            const Time host_ms = (m.host_now() - host_written) / kMilli;
            EXPECT_LE(looks, host_ms + 1);
        }
    }
}

TEST(PcHostWait, TheVirtualClockLooksAtEveryIdleSkipAndNeverSleeps) {
    pc::Machine m;
    Pipe p;
    Time seen_at = -1;
    m.watch_fd(p.rd, POLLIN, [&](short) {
        p.drain();
        seen_at = m.now();
        m.schedule(m.now() + 10 * kMilli, [] {});  // what the input starts
    });
    m.schedule(64 * kSecond, [] {});
    p.put('x');
    // The first idle skip looks first and finds the input instead of jumping a minute.
    while (seen_at < 0 && m.now() < 64 * kSecond) m.step();
    ASSERT_GE(seen_at, 0);
    EXPECT_LT(seen_at, kMilli);
    // Nothing more comes: the skip goes on to the minute without blocking on the pipe.
    auto t0 = std::chrono::steady_clock::now();
    m.run_until(64 * kSecond);
    EXPECT_EQ(m.now(), 64 * kSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A real-clock machine the host holds up (here: sleeps of 15 ms in a 115200 bit/s stream)
// catches up a little at a time, and the driver's handler takes every character that came
// due meanwhile: nothing is overrun.
TEST(PcHostWait, AMachineHeldUpByTheHostTakesEveryCharacterAt115200) {
    pc::Machine m(real_clock());
    wire::TestPeer peer(wire::BitRate::from_divisor(1));
    peer.set_lines(wire::kCTS | wire::kDSR | wire::kDCD);
    m.attach(1, &peer);
    m.sti();
    m.out(0x3F8 + UART_LCR, 0x83);  // divisor 1, 8N1
    m.out(0x3F8 + UART_DLL, 1);
    m.out(0x3F8 + UART_DLM, 0);
    m.out(0x3F8 + UART_LCR, 0x03);
    ASSERT_EQ(open_v1(1, 4096, 64, 4, 0x3F8, m.host(m.far_alloc(4096 + 64), 4096 + 64)), RC_OK);
    std::string sent;
    for (int i = 0; i < 3000; ++i) sent += char(i * 7 + i / 256);
    peer.inject_run(m.now(), sent);  // about 260 ms of line
    std::string got;
    uint16_t errors = 0;
    const Time deadline = m.host_now() + 10 * kSecond;
    while (got.size() < sent.size() && m.host_now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the host holds the machine up
        m.run_for(5 * kMilli);
        char buf[1024];
        int16_t n = 0, left = 0;
        uint16_t status = 0;
        if (rdst_v1(1, int16_t(sizeof buf), buf, &n, &left, &status) == RC_OK && n > 0) got.append(buf, size_t(n));
        errors |= status & (S_OVERRUN | S_LOST);
    }
    EXPECT_EQ(errors, 0) << "characters lost while the machine caught up";
    EXPECT_EQ(got, sent);
    close_v1(1);
    m.attach(1, nullptr);
}

// The host holds the process up (here: 50 ms in which the machine does not run) while
// characters at 115200 bit/s fall due. Catching up, the machine still runs the driver's
// interrupt handler between every two of them, as a PC would: no overrun, nothing lost.
TEST(PcRealClock, AHeldUpHostCatchesUpWithoutOverrunningTheUart) {
    wire::TestPeer peer(wire::BitRate::from_divisor(1));
    pc::Machine m(real_clock());
    m.attach(1, &peer);
    m.sti();
    ASSERT_EQ(open_v2(1, 4096, 256, 4, 0x3F8), RC_OK);
    pctest::UartPorts{m, 0x3F8}.set_line(1, 0x03);
    std::string sent;
    for (int i = 0; i < 1500; ++i) sent += char('!' + i % 90);
    const Time last_end = peer.inject_run(m.now(), sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string got;
    uint16_t status = 0;
    const Time deadline = m.host_now() + 10 * kSecond;
    while ((got.size() < sent.size() || m.now() < last_end) && m.now() < last_end + kMilli &&
           m.host_now() < deadline) {
        static char buf[256];
        int16_t n = 0, count = 0;
        uint16_t st = 0;
        if (rdst_v1(1, sizeof buf, buf, &n, &count, &st) == RC_OK && n > 0) got.append(buf, size_t(n));
        status |= st;
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " arrived";
    EXPECT_EQ(status & (S_OVERRUN | S_LOST), 0);
    close_v1(1);
    m.attach(1, nullptr);
}

// A line streaming both ways at 115200 on the real clock: the machine's sleeps serve many
// events each (the events run a little late on the host's clock, in their order), and the
// driver still takes every character, in order, with no overrun, both ways.
TEST(PcRealClock, AFullDuplexStreamIsWholeBothWaysWithFewerSleepsThanCharacters) {
    wire::TestPeer peer(wire::BitRate::from_divisor(1));
    peer.set_lines(wire::kCTS | wire::kDSR | wire::kDCD);
    pc::Machine m(real_clock());
    m.attach(1, &peer);
    m.sti();
    ASSERT_EQ(open_v2(1, 4096, 4096, 4, 0x3F8), RC_OK);
    pctest::UartPorts{m, 0x3F8}.set_line(1, 0x03);
    std::string in, out;
    for (int i = 0; i < 2000; ++i) in += char(i * 7 + i / 256), out += char(i * 13 + 5);
    peer.inject_run(m.now() + kMilli, in);  // some 175 ms of line
    int16_t written = 0;
    ASSERT_EQ(wrtst_v1(1, int16_t(out.size()), out.data(), &written), RC_OK);
    ASSERT_EQ(size_t(written), out.size());
    const uint64_t sleeps_before = m.host_sleeps();
    std::string got;
    uint16_t status = 0;
    const Time deadline = m.host_now() + 10 * kSecond;
    while ((got.size() < in.size() || peer.sent_text().size() < out.size()) && m.host_now() < deadline) {
        char buf[256];
        int16_t n = 0, left = 0;
        uint16_t st = 0;
        if (rdst_v1(1, int16_t(sizeof buf), buf, &n, &left, &st) == RC_OK && n > 0) got.append(buf, size_t(n));
        status |= st;
    }
    EXPECT_TRUE(got == in) << got.size() << " of " << in.size() << " arrived";
    EXPECT_TRUE(peer.sent_text() == out) << peer.sent_text().size() << " of " << out.size() << " sent";
    EXPECT_EQ(status & (S_OVERRUN | S_LOST), 0);
    EXPECT_LT(m.host_sleeps() - sleeps_before, in.size());
    close_v1(1);
    m.attach(1, nullptr);
}

// A real-clock machine asks the kernel to end its sleeps on time (the thread's timer slack),
// and the thread has its own value back once the last such machine on it is gone.
TEST(PcHostWait, TheThreadsTimerSlackIsItsOwnAgainWhenTheMachinesGo) {
    const unsigned long mine = 123456;
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, mine, 0, 0, 0), 0);
    auto slack = [] { return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); };
    // Nothing is due, so a run sleeps, unless the machine is behind a slow host (a sanitizer
    // build under load): then it catches up, and the next run sleeps.
    auto sleep_once = [](pc::Machine& m) {
        const uint64_t slept = m.host_sleeps();
        for (int i = 0; i < 50 && m.host_sleeps() == slept; ++i) m.run_for(3 * kMilli);
        ASSERT_GT(m.host_sleeps(), slept) << "the machine never slept";
    };
    {
        auto first = std::make_unique<pc::Machine>(real_clock());
        EXPECT_EQ(slack(), int(mine));  // untouched until it sleeps
        sleep_once(*first);
        EXPECT_EQ(slack(), 1000);
        auto second = std::make_unique<pc::Machine>(real_clock());
        sleep_once(*second);
        first.reset();
        EXPECT_EQ(slack(), 1000);  // the second still sleeps on this thread
        sleep_once(*second);
    }
    EXPECT_EQ(slack(), int(mine));
    pc::Machine virtual_clock;
    virtual_clock.run_for(kSecond);
    EXPECT_EQ(slack(), int(mine));  // the virtual clock never sleeps
    prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0);
}

}  // namespace

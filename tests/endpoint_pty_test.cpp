// COM ports on host endpoints, on the real clock: a pty with a program on its slave (a child
// process of this test), and the tty endpoint driving a pty slave as its device. Every wait
// is bounded by a deadline; every child is ended by its PID.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/port.h"
#include "endpoint/pty.h"
#include "endpoint/trace.h"
#include "endpoint/tty.h"
#include "endpoint/tty_settings.h"
#include "level1/level1.h"
#include "level2/level2.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "tests/shell_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using endpoint::Trace;
using wire::kMilli;
using wire::kSecond;
using wire::Time;
using namespace serial_reg;

// Raw, with the input flags asked for (IXON: the far program honours XOFF from the PC;
// IXOFF: it asks the PC to wait when it falls behind reading).
void make_raw(int fd, tcflag_t iflag = 0) {
    struct termios2 t;
    ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
    t.c_iflag = iflag;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
}

// A child process running `body`; ended and reaped by its PID when the test is done.
using Child = shelltest::FarProgram;

// Bytes with neither XON nor XOFF in them (the flow control eats those).
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        uint8_t b = uint8_t(x >> 16);
        if (b == 0x11 || b == 0x13) b = uint8_t(b + 1);
        s[i] = char(b);
    }
    return s;
}

bool read_all(int fd, std::string& out, size_t n, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    char buf[4096];
    while (out.size() < n && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r > 0) out.append(buf, size_t(r));
        else if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return out.size() == n;
}

bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w > 0) done += size_t(w);
        else if (w < 0 && errno != EINTR && errno != EAGAIN) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class EndpointPty : public ::testing::Test {
protected:
    Trace trace;
    std::unique_ptr<pc::Machine> m;
    std::unique_ptr<endpoint::Pty> pty;
    std::unique_ptr<endpoint::TraceTap> tap;

    void SetUp() override {
        m = std::make_unique<pc::Machine>(pctest::real_clock());
        pty = std::make_unique<endpoint::Pty>(*m, "", endpoint::TraceTo{&trace, 1});
        tap = std::make_unique<endpoint::TraceTap>(trace, 1, *pty, "pty");
        m->attach(1, tap.get());
    }
    void TearDown() override {
        if (m) {
            close_v1(1);
            m->attach(1, nullptr);
        }
        tap.reset();
        pty.reset();
        m.reset();
    }

    // The PC runs until cond() holds or `limit` of real time has passed.
    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (cond()) return true;
            m->step();
        }
        return cond();
    }
    void run_for(std::chrono::milliseconds d) {
        run_until([] { return false; }, d);
    }

    // COM1 open through level two at `bps` (a rate of the option record, or a faster one set
    // on the divisor directly), 8N1, with the flow control asked for.
    void open_com1(int bps, int remote_flow = 0, int local_flow = 0, int16_t queue = 2048) {
        m->sti();  // as a DOS program runs
        ASSERT_EQ(open_v2(1, queue, queue, 4, 0x3F8), RC_OK);
        PORT_OPTIONS o{};
        ASSERT_EQ(retop_v2(1, &o), RC_OK);
        const bool direct = bps > 19200;
        o.baud_rate = int16_t(direct ? 9600 : bps);
        o.parity = 0;
        o.data_bits = 8;
        o.stop_bits = 1;
        o.remote_flow = int16_t(remote_flow);
        o.local_flow = int16_t(local_flow);
        ASSERT_EQ(setop_v2(1, &o), RC_OK);
        if (direct) {
            uint8_t lcr = m->in(0x3F8 + UART_LCR);
            m->out(0x3F8 + UART_LCR, uint8_t(lcr | UART_LCR_DLAB));
            m->out(0x3F8 + UART_DLL, uint8_t(115200 / bps));
            m->out(0x3F8 + UART_DLM, 0);
            m->out(0x3F8 + UART_LCR, lcr);
        }
    }
};

TEST_F(EndpointPty, DataBothWaysAtTheProgrammedFrameTime) {
    open_com1(1200);
    const std::string slave = pty->slave_path();
    const std::string to_pc = "0123456789ABCDEF";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child far([&] {
        close(fds[0]);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 10;
        make_raw(fd);
        if (!write_all(fd, to_pc)) return 11;
        std::string got;
        if (!read_all(fd, got, 5, std::chrono::milliseconds(5000))) return 12;
        write_all(fds[1], got);
        return 0;
    });
    close(fds[1]);
    std::string got;
    ASSERT_TRUE(run_until([&] {
        uint8_t c;
        int16_t n;
        uint16_t st;
        while (rdch_v1(1, &c, &n, &st) == RC_OK) got += char(c);
        return got.size() >= to_pc.size();
    }, std::chrono::milliseconds(5000))) << got;
    EXPECT_EQ(got, to_pc);
    int16_t written = 0;
    ASSERT_EQ(wrtst_v1(1, 5, "hello", &written), RC_OK);
    Child* child = &far;
    int status = -1;
    run_until([&] { return (status = child->wait(std::chrono::milliseconds(0))) != -1; }, std::chrono::milliseconds(5000));
    EXPECT_EQ(status, 0);
    std::string back;
    char buf[16];
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r > 0) back.assign(buf, size_t(r));
    close(fds[0]);
    EXPECT_EQ(back, "hello");

    // The characters entered the UART back to back, one 1200 bit/s 8N1 frame apart.
    auto rx = trace.events(1, "rx");
    ASSERT_EQ(rx.size(), to_pc.size());
    Time frame = wire::Frame::make(0, wire::BitRate::from_divisor(96), {8, wire::Parity::None, 2}, 0).end;
    for (size_t i = 1; i < rx.size(); ++i) EXPECT_EQ(rx[i].time - rx[i - 1].time, frame) << i;
    // What the PC sent left on the pty: five tx lines, and nothing lost.
    EXPECT_EQ(trace.events(1, "tx").size(), 5u);
    EXPECT_TRUE(trace.events(1, "lost").empty());
}

TEST_F(EndpointPty, ModemLinesFollowTheProgramsOnTheSlave) {
    open_com1(300);
    auto lines = [&] { return m->uart(1).inputs() & UART_MSR_LINES; };
    const uint8_t on = wire::kCTS | wire::kDSR | wire::kDCD;
    EXPECT_EQ(lines(), 0);
    const std::string slave = pty->slave_path();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The far program writes ten characters at 300 bit/s and closes at once: they all reach
    // the PC before its lines drop. Then it opens the slave again and waits to be told to go.
    Child far([&] {
        close(pipe_fds[1]);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 10;
        make_raw(fd);
        write_all(fd, "abcdefghij");
        close(fd);
        char c;
        if (read(pipe_fds[0], &c, 1) != 1) return 11;
        fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 12;
        if (read(pipe_fds[0], &c, 1) != 1) return 13;
        close(fd);
        return 0;
    });
    close(pipe_fds[0]);
    ASSERT_TRUE(run_until([&] { return lines() == on; }, std::chrono::milliseconds(10000))) << [&] { std::string s; for (auto& l : trace.lines()) s += l + "\n"; return s; }();
    ASSERT_TRUE(run_until([&] { return lines() == 0; }, std::chrono::milliseconds(10000)));
    std::string got;
    uint8_t c;
    int16_t n;
    uint16_t st;
    int16_t rc;
    while ((rc = rdch_v1(1, &c, &n, &st)) == RC_OK) got += char(c);
    EXPECT_EQ(got, "abcdefghij") << rc << " " << n << " " << st;
    // The driver saw the drop: the MSR deltas for CTS, DSR and DCD.
    int16_t line_status = 0, modem_status = 0;
    stat_v1(1, &line_status, &modem_status);
    EXPECT_EQ(modem_status & 0xB0, 0);
    ASSERT_EQ(write(pipe_fds[1], "1", 1), 1);
    ASSERT_TRUE(run_until([&] { return lines() == on; }, std::chrono::milliseconds(10000)));
    ASSERT_EQ(write(pipe_fds[1], "2", 1), 1);
    ASSERT_TRUE(run_until([&] { return lines() == 0; }, std::chrono::milliseconds(10000)));
    close(pipe_fds[1]);
    Child* child = &far;
    EXPECT_EQ(child->wait(std::chrono::milliseconds(10000)), 0);

    // In the trace: every character before the drop, and the lines going and coming.
    std::vector<std::string> seq;
    for (const auto& e : trace.events(1))
        if (e.event == "in" || e.event == "rx" || e.event == "open" || e.event == "close")
            seq.push_back(e.event + " " + e.fields);
    std::vector<std::string> want = {"open pty " + slave, "in -", "open far side", "in CTS DSR DCD"};
    for (char ch : std::string("abcdefghij")) {
        char b[16];
        std::snprintf(b, sizeof b, "rx %02X '%c'", ch, ch);
        want.push_back(b);
    }
    for (const char* s : {"close far side", "in -", "open far side", "in CTS DSR DCD", "close far side", "in -"})
        want.push_back(s);
    EXPECT_EQ(seq, want);
}

// Both readers stall: the PC's for 300 ms after every 16 KiB (its driver sends XOFF, the far
// program's output is held), the far program's for 600 ms (at the line's pace more than its
// kernel buffer arrives meanwhile: the endpoint sends XOFF for it, the PC's output backs up
// into the driver's queue). Nothing is lost or reordered either way.
TEST_F(EndpointPty, SixtyFourKibEachWayWithXonXoffAndStallingReaders) {
    constexpr size_t kBytes = 64 * 1024, kStallEvery = 16 * 1024;
    constexpr int16_t kQueue = 1024;
    open_com1(115200, /*remote_flow=*/1, /*local_flow=*/1, kQueue);
    const std::string slave = pty->slave_path();
    const std::string to_pc = pattern(kBytes, 1), to_far = pattern(kBytes, 2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child far([&] {
        close(fds[0]);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 10;
        make_raw(fd, IXON | IXOFF);
        std::thread writer([&] { write_all(fd, to_pc); });
        std::string got;
        bool ok = true;
        while (ok && got.size() < kBytes) {
            ok = read_all(fd, got, std::min(kBytes, got.size() + kStallEvery), std::chrono::milliseconds(20000));
            if (ok && got.size() < kBytes) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        writer.join();
        write_all(fds[1], got);
        return ok ? 0 : 11;
    });
    close(fds[1]);
    std::string got;
    size_t sent = 0, next_stall = kStallEvery;
    Child* child = &far;
    int status = -1;
    static char rbuf[64];
    PORT* port = nullptr;
    pctrl_v1(1, &port);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(run_until([&] {
        if (got.size() >= next_stall && got.size() < kBytes) {
            next_stall += kStallEvery;
            run_for(std::chrono::milliseconds(300));
        }
        int16_t n = 0, count = 0;
        uint16_t st = 0;
        if (rdst_v1(1, sizeof rbuf, rbuf, &n, &count, &st) == RC_OK && n > 0) got.append(rbuf, size_t(n));
        if (sent < kBytes) {
            int16_t queued = 0;
            oqsiz_v1(1, &queued);
            int16_t room = int16_t(std::min<int>(64, kQueue - 1 - queued));
            if (room > 0) {
                int16_t w = 0;
                wrtst_v1(1, int16_t(std::min<size_t>(size_t(room), kBytes - sent)), to_far.data() + sent, &w);
                sent += size_t(w);
            }
        }
        if (status == -1) status = child->wait(std::chrono::milliseconds(0));
        return (status != -1 && got.size() >= kBytes) || port->lost_count != 0;
    }, std::chrono::milliseconds(60000))) << "PC got " << got.size() << ", sent " << sent << ", far status " << status;
    EXPECT_EQ(status, 0);
    std::string from_far;
    read_all(fds[0], from_far, kBytes, std::chrono::milliseconds(5000));
    close(fds[0]);
    EXPECT_TRUE(got == to_pc) << "PC received " << got.size() << " bytes, first difference at "
                              << std::mismatch(got.begin(), got.end(), to_pc.begin()).first - got.begin();
    EXPECT_TRUE(from_far == to_far) << "far received " << from_far.size() << " bytes, first difference at "
                                    << std::mismatch(from_far.begin(), from_far.end(), to_far.begin()).first - from_far.begin();
    EXPECT_EQ(port->lost_count, 0);
    EXPECT_EQ(pty->lost(), 0u);
    EXPECT_FALSE(pty->holding_pc());
    // Both sides were held off with XOFF and let go with XON.
    int tx_xoff = 0, tx_xon = 0, rx_xoff = 0, rx_xon = 0;
    for (const auto& e : trace.events(1)) {
        tx_xoff += e.event == "tx" && e.fields == "13 XOFF";
        tx_xon += e.event == "tx" && e.fields == "11 XON";
        rx_xoff += e.event == "rx" && e.fields == "13 XOFF";
        rx_xon += e.event == "rx" && e.fields == "11 XON";
    }
    EXPECT_GT(tx_xoff, 0);
    EXPECT_EQ(tx_xon, tx_xoff);
    // The far program's stall fills its buffer only when the PC keeps the line's pace in
    // host time (not so in a sanitizer build); the XOFF itself is shown by
    // AFarProgramThatStopsReadingHoldsThePcsOutputInTheDriver.
    EXPECT_EQ(rx_xon, rx_xoff);
}

// RTS/CTS alone (no XON/XOFF anywhere), and each reader stops for 30 s mid-transfer: the
// PC's (its driver drops RTS at nine tenths of its queue: the endpoint stops the far side's
// bytes, its own buffer and then the kernel's fill, the far program's writes block) and the
// far program's (the master takes no more: what the UART sends waits in the endpoint, CTS
// goes off, the driver keeps the rest). Every byte arrives, in order, both ways.
TEST_F(EndpointPty, RtsCtsAloneHoldsBothWaysThroughThirtySecondStalls) {
    constexpr size_t kBytes = 64 * 1024, kStallAt = 8 * 1024;
    constexpr auto kStall = std::chrono::seconds(30);
    constexpr int16_t kQueue = 4096;
    open_com1(115200, 0, 0, kQueue);
    ASSERT_EQ(hflow_v2(1, 1, 0), RC_OK);  // RTS drops when the input queue is nearly full
    ASSERT_EQ(setop_v1(1, 9, 1), RC_OK);  // and output waits for CTS
    const std::string slave = pty->slave_path();
    const std::string to_pc = pattern(kBytes, 7), to_far = pattern(kBytes, 8);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child far([&] {
        close(fds[0]);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);  // blocking: its writes wait when held
        if (fd < 0) return 10;
        make_raw(fd);
        std::thread writer([&] { write_all(fd, to_pc); });
        std::string got;
        bool ok = read_all(fd, got, kStallAt, std::chrono::milliseconds(20000));
        if (ok) std::this_thread::sleep_for(kStall);
        ok = ok && read_all(fd, got, kBytes, std::chrono::milliseconds(60000));
        writer.join();
        write_all(fds[1], got);
        return ok ? 0 : 11;
    });
    close(fds[1]);
    PORT* port = nullptr;
    pctrl_v1(1, &port);
    ASSERT_NE(port, nullptr);
    std::string got;
    size_t sent = 0;
    int status = -1;
    bool cts_went_off = false, rts_went_off = false;
    Clock::time_point stall_end{};
    Child* child = &far;
    ASSERT_TRUE(run_until([&] {
        if (got.size() >= kStallAt && stall_end == Clock::time_point{}) stall_end = Clock::now() + kStall;
        if (got.size() < kStallAt || Clock::now() >= stall_end) {
            static char rbuf[256];
            int16_t n = 0, count = 0;
            uint16_t st = 0;
            if (rdst_v1(1, sizeof rbuf, rbuf, &n, &count, &st) == RC_OK && n > 0) got.append(rbuf, size_t(n));
        }
        if (sent < kBytes) {
            int16_t queued = 0;
            oqsiz_v1(1, &queued);
            int16_t room = int16_t(std::min<size_t>(size_t(kQueue - 1 - queued), kBytes - sent));
            if (room > 0) {
                int16_t w = 0;
                wrtst_v1(1, room, to_far.data() + sent, &w);
                sent += size_t(w);
            }
        }
        if (pty->holders() > 0 && !(m->uart(1).inputs() & wire::kCTS)) cts_went_off = true;
        if (!(m->uart(1).outputs() & wire::kRTS)) rts_went_off = true;
        if (status == -1) status = child->wait(std::chrono::milliseconds(0));
        return (status != -1 && got.size() >= kBytes) || port->lost_count != 0;
    }, std::chrono::milliseconds(120000))) << "PC got " << got.size() << ", sent " << sent << ", far status " << status;
    EXPECT_EQ(status, 0);
    std::string from_far;
    read_all(fds[0], from_far, kBytes, std::chrono::milliseconds(5000));
    close(fds[0]);
    EXPECT_TRUE(got == to_pc) << "PC received " << got.size() << " bytes, first difference at "
                              << std::mismatch(got.begin(), got.end(), to_pc.begin()).first - got.begin();
    EXPECT_TRUE(from_far == to_far) << "far received " << from_far.size() << " bytes, first difference at "
                                    << std::mismatch(from_far.begin(), from_far.end(), to_far.begin()).first - from_far.begin();
    EXPECT_EQ(port->lost_count, 0);
    EXPECT_EQ(pty->lost(), 0u);
    EXPECT_EQ(pty->dropped(), 0u);
    EXPECT_TRUE(cts_went_off) << "the far side's stall never dropped CTS";
    EXPECT_TRUE(rts_went_off) << "the PC's stall never dropped RTS";
    EXPECT_FALSE(pty->out_full());
    EXPECT_TRUE(trace.events(1, "lost").empty());
}

// A port with nothing attached keeps nothing: what the PC sends while no program has the
// slave open is gone, unless the driver waits for CTS (off then): then it waits there and
// the next program gets it. Either way the next program reads only what came after.
TEST_F(EndpointPty, WhatThePcSendsToAClosedSlaveIsNotKeptForTheNextProgram) {
    struct Case {
        int require_cts;
        std::string first_read;
    };
    const Case cases[] = {{0, "fresh"}, {1, "sent-while-closedfresh"}};
    open_com1(9600, 0, 0, 1024);
    const std::string slave = pty->slave_path();
    for (const Case& c : cases) {
        SCOPED_TRACE("require_cts " + std::to_string(c.require_cts));
        ASSERT_EQ(setop_v1(1, 9, int16_t(c.require_cts)), RC_OK);
        int16_t w = 0;
        ASSERT_EQ(wrtst_v1(1, 17, "sent-while-closed", &w), RC_OK);
        // Long enough for all of it to leave the UART when nothing holds it (17 ms at 9600).
        run_for(std::chrono::milliseconds(100));
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        make_raw(fd);
        ASSERT_TRUE(run_until([&] { return (m->uart(1).inputs() & wire::kCTS) != 0; }, std::chrono::milliseconds(5000)));
        ASSERT_EQ(wrtst_v1(1, 5, "fresh", &w), RC_OK);
        std::string got;
        ASSERT_TRUE(run_until([&] {
            char b[64];
            ssize_t r = read(fd, b, sizeof b);
            if (r > 0) got.append(b, size_t(r));
            return got.size() >= c.first_read.size();
        }, std::chrono::milliseconds(5000))) << got;
        EXPECT_EQ(got, c.first_read);
        close(fd);
        ASSERT_TRUE(run_until([&] { return (m->uart(1).inputs() & 0xF0) == 0; }, std::chrono::milliseconds(5000)));
    }
    EXPECT_EQ(pty->dropped(), 17u);
    EXPECT_EQ(pty->lost(), 0u);
}

// A program that sets the speed 0 on the slave (how a terminal program drops DTR, here as
// raw as minicom makes it) hangs up: DSR, DCD and CTS drop; the speed's return raises them.
// A program whose terminal is cooked keeps its echo: the endpoint leaves it as it is.
TEST_F(EndpointPty, SpeedZeroOnTheSlaveIsItsDtrOff) {
    open_com1(9600);
    const uint8_t on = wire::kCTS | wire::kDSR | wire::kDCD;
    auto lines = [&] { return uint8_t(m->uart(1).inputs() & 0xF0); };
    int fd = open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    make_raw(fd);  // c_lflag 0
    ASSERT_TRUE(run_until([&] { return lines() == on; }, std::chrono::milliseconds(5000)));
    auto set_speed = [&](tcflag_t code, speed_t bps) {
        struct termios2 t;
        ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | (CBAUD << IBSHIFT))) | code;
        t.c_ospeed = t.c_ispeed = bps;
        ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        set_speed(B0, 0);
        ASSERT_TRUE(run_until([&] { return lines() == 0; }, std::chrono::milliseconds(5000)));
        EXPECT_TRUE(pty->speed_zero());
        run_for(std::chrono::milliseconds(50));
        EXPECT_EQ(lines(), 0) << "the lines came back while the speed was 0";
        set_speed(B9600, 9600);
        ASSERT_TRUE(run_until([&] { return lines() == on; }, std::chrono::milliseconds(5000)));
    }
    int16_t line_status = 0, modem_status = 0;
    stat_v1(1, &line_status, &modem_status);
    EXPECT_EQ(modem_status & 0xB0, on);
    auto dtr = trace.events(1, "dtr");
    ASSERT_EQ(dtr.size(), 4u);
    EXPECT_EQ(dtr[0].fields.rfind("off", 0), 0u) << dtr[0].fields;
    EXPECT_EQ(dtr[1].fields.rfind("on", 0), 0u) << dtr[1].fields;

    // Cooked: echo on. What the PC sends is echoed back by the kernel, as on a serial port.
    struct termios2 t;
    ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
    t.c_lflag = ECHO;
    ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
    run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
    EXPECT_EQ(t.c_lflag, tcflag_t(ECHO)) << "the endpoint changed a cooked program's settings";
    int16_t w = 0;
    ASSERT_EQ(wrtst_v1(1, 4, "echo", &w), RC_OK);
    std::string back;
    EXPECT_TRUE(run_until([&] {
        uint8_t c;
        int16_t n;
        uint16_t st;
        while (rdch_v1(1, &c, &n, &st) == RC_OK) back += char(c);
        return back.size() >= 4;
    }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(back, "echo");
    close(fd);
}

// What a program writes is taken from the master as soon as it is there, however much the
// pacer still has to deliver: a program that writes and flushes its terminal a moment later
// (as file-transfer receivers do after their last reply) has lost nothing.
TEST_F(EndpointPty, TheMasterIsDrainedBeforeTheProgramFlushes) {
    open_com1(9600, 0, 0, 4096);
    const std::string to_pc = pattern(3000, 9);  // 3.1 s at 9600: far more than the pacer had
    int fd = open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    make_raw(fd);
    ASSERT_TRUE(run_until([&] { return pty->holders() > 0; }, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(write_all(fd, to_pc));
    run_for(std::chrono::milliseconds(200));
    ASSERT_EQ(ioctl(fd, TCFLSH, TCOFLUSH), 0);
    close(fd);
    std::string got;
    ASSERT_TRUE(run_until([&] {
        static char buf[256];
        int16_t n = 0, count = 0;
        uint16_t st = 0;
        while (rdst_v1(1, sizeof buf, buf, &n, &count, &st) == RC_OK && n > 0) got.append(buf, size_t(n));
        return (m->uart(1).inputs() & 0xF0) == 0;
    }, std::chrono::milliseconds(10000))) << "PC got " << got.size();
    EXPECT_TRUE(got == to_pc) << "PC got " << got.size() << " of " << to_pc.size();
}

// ---- faults on the far side ----

// The far program is killed while both directions are busy: what it wrote before it died
// reaches the PC, then CTS, DSR and DCD drop; what it left unread goes with it, what the
// driver still holds (CTS is off) reaches the next program, nothing stale before it; the
// idle machine sleeps (no spin on the dead side).
TEST_F(EndpointPty, TheFarProgramDiesMidTransfer) {
    open_com1(115200, 0, 0, 4096);
    const std::string slave = pty->slave_path();
    const std::string to_pc = pattern(3000, 3), to_far = pattern(3000, 4);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    auto far = std::make_unique<Child>([&] {
        close(ready[0]);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 10;
        make_raw(fd);
        if (!write_all(fd, to_pc)) return 11;
        std::string got;
        read_all(fd, got, 500, std::chrono::milliseconds(5000));
        write_all(ready[1], "x");  // written everything, read some: kill me now
        pause();
        return 0;
    });
    close(ready[1]);
    int16_t w = 0;
    ASSERT_EQ(wrtst_v1(1, int16_t(to_far.size()), to_far.data(), &w), RC_OK);
    ASSERT_EQ(w, int16_t(to_far.size()));
    std::string got;
    auto take = [&] {
        static char buf[256];
        int16_t n = 0, count = 0;
        uint16_t st = 0;
        while (rdst_v1(1, sizeof buf, buf, &n, &count, &st) == RC_OK && n > 0) got.append(buf, size_t(n));
    };
    pollfd signal_fd{ready[0], POLLIN, 0};
    ASSERT_TRUE(run_until([&] {
        take();
        return poll(&signal_fd, 1, 0) == 1;
    }, std::chrono::milliseconds(10000)));
    close(ready[0]);
    far.reset();  // SIGKILL, reaped
    ASSERT_TRUE(run_until([&] {
        take();
        return (m->uart(1).inputs() & UART_MSR_LINES) == 0;
    }, std::chrono::milliseconds(10000))) << "lines still up; PC has " << got.size();
    take();
    EXPECT_TRUE(got == to_pc) << "PC got " << got.size() << " of " << to_pc.size() << " before the lines dropped";
    int16_t line_status = 0, modem_status = 0;
    stat_v1(1, &line_status, &modem_status);
    EXPECT_EQ(modem_status & 0xB0, 0);
    // Idle with the far side gone: the machine sleeps in its wait. What the PC writes now
    // waits in the driver (CTS is off).
    ASSERT_EQ(wrtst_v1(1, 5, "later", &w), RC_OK);
    run_for(std::chrono::milliseconds(50));
    const uint64_t before = m->boundaries();
    run_for(std::chrono::milliseconds(200));
    EXPECT_LT(m->boundaries() - before, 20000u) << "the machine spins with the far side gone";
    int16_t held = 0;
    oqsiz_v1(1, &held);
    ASSERT_GE(held, 5);
    const std::string want = to_far.substr(to_far.size() - size_t(held - 5)) + "later";
    // The next program on the slave gets nothing stale (what the dead one left unread went
    // with it): only what the driver held back, in order.
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    make_raw(fd);
    std::string rest;
    auto read_rest = [&] {
        char b[4096];
        ssize_t r;
        while ((r = read(fd, b, sizeof b)) > 0) rest.append(b, size_t(r));
        return rest.size() >= want.size();
    };
    EXPECT_TRUE(run_until(read_rest, std::chrono::milliseconds(5000)));
    run_for(std::chrono::milliseconds(100));
    read_rest();
    close(fd);
    EXPECT_TRUE(rest == want) << "the next program read " << rest.size() << " bytes, the driver held " << held;
    EXPECT_EQ(pty->lost(), 0u);
    auto closes = trace.events(1, "close");
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back().fields, "far side");
}

// The far program (IXON and IXOFF, as picocom -f x) stops reading: the endpoint sends XOFF
// for it, the PC's output backs up into the driver's queue and stays there; the endpoint
// holds no more than a bounded few. When it reads again, XON, and everything arrives whole.
TEST_F(EndpointPty, AFarProgramThatStopsReadingHoldsThePcsOutputInTheDriver) {
    constexpr int16_t kQueue = 4096;
    open_com1(115200, /*remote_flow=*/1, 0, kQueue);
    const std::string slave = pty->slave_path();
    const std::string to_far = pattern(12000, 5);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Child far([&] {
        close(go[1]);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 10;
        make_raw(fd, IXON | IXOFF);
        char c;
        if (read(go[0], &c, 1) != 1) return 11;  // reads nothing until told
        std::string got;
        if (!read_all(fd, got, to_far.size(), std::chrono::milliseconds(20000))) return 12;
        return got == to_far ? 0 : 13;
    });
    close(go[0]);
    ASSERT_TRUE(run_until([&] { return pty->holders() > 0; }, std::chrono::milliseconds(5000)));
    size_t sent = 0;
    auto top_up = [&] {
        int16_t queued = 0;
        oqsiz_v1(1, &queued);
        int16_t room = int16_t(std::min<size_t>(size_t(kQueue - 1 - queued), to_far.size() - sent));
        if (room > 0) {
            int16_t w = 0;
            wrtst_v1(1, room, to_far.data() + sent, &w);
            sent += size_t(w);
        }
    };
    // The far side's buffer fills (about 4 KiB), then the PC is held: its queue stops draining.
    ASSERT_TRUE(run_until([&] {
        top_up();
        return pty->holding_pc();
    }, std::chrono::milliseconds(10000)));
    int16_t held_at = 0;
    run_for(std::chrono::milliseconds(100));
    top_up();
    oqsiz_v1(1, &held_at);
    run_for(std::chrono::milliseconds(300));  // 3456 character times at 115200
    int16_t later = 0;
    oqsiz_v1(1, &later);
    EXPECT_GT(held_at, 0);
    EXPECT_EQ(later, held_at) << "the driver went on sending while the far side was full";
    PORT* port = nullptr;
    pctrl_v1(1, &port);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->status & S_XOFFRCVD);
    EXPECT_LE(pty->out_waiting(), 16u);
    // It reads again: XON, the rest follows.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = -1;
    Child* child = &far;
    ASSERT_TRUE(run_until([&] {
        top_up();
        return (status = child->wait(std::chrono::milliseconds(0))) != -1;
    }, std::chrono::milliseconds(20000))) << "sent " << sent;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sent, to_far.size());
    EXPECT_FALSE(pty->holding_pc());
    EXPECT_EQ(pty->lost(), 0u);
    EXPECT_EQ(trace.events(1, "rx").size(), 2u);  // XOFF, then XON: the far side sent nothing else
}

// ---- the tty endpoint on a pty slave as its device ----

TEST(EndpointTty, TheDriversLineSettingsReachTheDevice) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        uint32_t bps;
        tcflag_t cflag;
    };
    const Case cases[] = {
        {2304, 0x03, 50, CS8},
        {384, 0x0A, 300, CS7 | PARENB | PARODD},
        {96, 0x1B, 1200, CS8 | PARENB},
        {12, 0x2B, 9600, CS8 | PARENB | PARODD | CMSPAR},
        {3, 0x3A, 38400, CS7 | PARENB | CMSPAR},
        {1, 0x07, 115200, CS8 | CSTOPB},
        {1, 0x04, 115200, CS5 | CSTOPB},
        {2, 0x01, 57600, CS6},
        {5, 0x03, 23040, CS8},
    };
    {
        pc::Machine m(pctest::real_clock());
        Trace trace;
        endpoint::Tty tty(m, slave, {&trace, 2});
        m.attach(2, &tty);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.divisor);
            m.out(0x2F8 + UART_LCR, uint8_t(c.lcr | UART_LCR_DLAB));
            m.out(0x2F8 + UART_DLL, uint8_t(c.divisor));
            m.out(0x2F8 + UART_DLM, uint8_t(c.divisor >> 8));
            m.out(0x2F8 + UART_LCR, c.lcr);
            struct termios2 t;
            ASSERT_EQ(ioctl(master, TCGETS2, &t), 0);  // a pty master reads its slave's settings
            EXPECT_EQ(endpoint::settings_bps(t), c.bps);
            // A pty keeps the rate, stop bits and parity kind, but always says CS8 and no
            // PARENB: those two are read from what the endpoint gave it.
            EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR), c.cflag & (CSTOPB | PARODD | CMSPAR));
            EXPECT_EQ(tty.applied().c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.cflag);
            EXPECT_EQ(tty.applied().c_cflag & CBAUD, t.c_cflag & CBAUD);
            EXPECT_EQ(t.c_cflag & CBAUD, c.bps == 23040 ? tcflag_t(BOTHER) : endpoint::speed_code(c.bps));
            EXPECT_EQ(t.c_iflag & (INPCK | PARMRK | IXON | IXOFF | ICRNL), tcflag_t(INPCK | PARMRK));
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        }
        // Data both ways through the device, with marked input decoded.
        m.out(0x2F8 + UART_LCR, 0x83);
        m.out(0x2F8 + UART_DLL, 12);
        m.out(0x2F8 + UART_DLM, 0);
        m.out(0x2F8 + UART_LCR, 0x03);
        ASSERT_EQ(write(master, "ok\xff", 3), 3);
        std::string got;
        auto end = Clock::now() + std::chrono::seconds(3);
        while (got.size() < 3 && Clock::now() < end) {
            if (m.in(0x2F8 + UART_LSR) & UART_LSR_DR) got += char(m.in(0x2F8 + UART_RX));
            m.step();
        }
        EXPECT_EQ(got, "ok\xff");  // a pty passes FF through unmarked: no escape to undo
        m.out(0x2F8, 'Z');
        std::string back;
        ASSERT_TRUE([&] {
            auto e = Clock::now() + std::chrono::seconds(3);
            char b;
            while (Clock::now() < e) {
                m.step();
                if (read(master, &b, 1) == 1) {
                    back += b;
                    return true;
                }
            }
            return false;
        }());
        EXPECT_EQ(back, "Z");
        EXPECT_EQ(tty.gone_reason(), "");
        m.attach(2, nullptr);
    }
    close(master);
}

// The device goes away under the endpoint (the pty master closed: the slave gives EIO and
// hangs up): every input line drops, "gone" with the reason in the trace, the fd leaves the
// wait (the idle machine sleeps), and the PC may go on writing into nothing.
TEST(EndpointTty, ADeviceThatGoesAwayDropsTheLinesOnce) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    pc::Machine m(pctest::real_clock());
    Trace trace;
    endpoint::Tty tty(m, slave, {&trace, 2});
    m.attach(2, &tty);
    m.sti();
    ASSERT_EQ(open_v2(2, 1024, 1024, 3, 0x2F8), RC_OK);
    const uint8_t on = wire::kCTS | wire::kDSR | wire::kDCD;
    EXPECT_EQ(m.uart(2).inputs() & UART_MSR_LINES, on);  // a pty as the device has no modem lines
    ASSERT_EQ(write(master, "ab", 2), 2);
    std::string got;
    auto run = [&](const std::function<bool()>& cond, int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end && !cond()) {
            uint8_t c;
            int16_t n;
            uint16_t st;
            if (rdch_v1(2, &c, &n, &st) == RC_OK) got += char(c);
            m.step();
        }
        return cond();
    };
    ASSERT_TRUE(run([&] { return got.size() == 2; }, 5000));
    EXPECT_EQ(got, "ab");
    close(master);
    ASSERT_TRUE(run([&] { return !tty.gone_reason().empty(); }, 5000));
    EXPECT_EQ(m.uart(2).inputs() & UART_MSR_LINES, 0);
    int16_t line_status = 0, modem_status = 0;
    stat_v1(2, &line_status, &modem_status);
    EXPECT_EQ(modem_status & 0xB0, 0);
    // Writing on goes nowhere and hurts nothing; the machine idles.
    int16_t w = 0;
    EXPECT_EQ(wrtst_v1(2, 5, "after", &w), RC_OK);
    run([] { return false; }, 100);
    const uint64_t before = m.boundaries();
    run([] { return false; }, 200);
    EXPECT_LT(m.boundaries() - before, 20000u) << "the machine spins on the gone device";
    auto gone = trace.events(2, "gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].fields, tty.gone_reason());
    close_v1(2);
    m.attach(2, nullptr);
}

TEST(EndpointTty, BadPathsAreRefusedWithTheReason) {
    pc::Machine m;
    try {
        endpoint::Tty t(m, "/nonexistent/ttyX");
        FAIL() << "opened a path that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tty:/nonexistent/ttyX: No such file or directory");
    }
    try {
        endpoint::Tty t(m, "/dev/null");
        FAIL() << "opened /dev/null as a serial device";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tty:/dev/null: not a terminal device");
    }
    char dir[] = "/tmp/varnel-pty-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/port";
    ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
    try {
        endpoint::Pty p(m, link);
        FAIL() << "took over an existing file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    }
    char target[64] = {};
    EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/etc/hostname");  // left as it was
    unlink(link.c_str());
    // A link of ours is made, points at the slave, and goes with the pty.
    {
        endpoint::Pty p(m, link);
        char t2[64] = {};
        ASSERT_GT(readlink(link.c_str(), t2, sizeof t2 - 1), 0);
        EXPECT_EQ(p.slave_path(), t2);
    }
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    rmdir(dir);
}

}  // namespace

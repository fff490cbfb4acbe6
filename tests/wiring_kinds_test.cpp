// The unix: and exec: wires on the real clock, through the C configuration string and
// level one as a program uses them: data both ways, DTR making and ending the far end, the
// far end going away, and a far end that never reads held back by CTS with nothing lost.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <varnel/level1.h>
#include <varnel/machine.h>

#include "tests/net_test_util.h"
#include "endpoint/switched_line.h"
#include "wiring/rig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int16_t kBaud115200 = 11;
constexpr int16_t kMsrLines = 0x10 | 0x20 | 0x80;  // CTS, DSR, DCD

class Kinds : public ::testing::Test {
protected:
    void TearDown() override { varnel_power_off(); }

    static void open_port() {
        ASSERT_EQ(open_v1(1, 4096, 4096, 0, 0, varnel_far_alloc(8192)), RC_OK);
        ASSERT_EQ(setop_v1(1, 1, kBaud115200), RC_OK);
    }
    static int16_t lines() {
        int16_t line = 0, modem = 0;
        stat_v1(1, &line, &modem);
        return int16_t(modem & kMsrLines);
    }
    // Until the modem lines are `want`, at most 5 s.
    static bool lines_become(int16_t want) {
        for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
            if (lines() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // What the port receives until it holds `n` characters or 5 s have passed.
    static std::string read_port(size_t n) {
        std::string got;
        for (auto end = Clock::now() + std::chrono::seconds(5); got.size() < n && Clock::now() < end;) {
            char buf[256];
            int16_t k = 0, left = 0;
            uint16_t status = 0;
            rdst_v1(1, int16_t(sizeof buf), buf, &k, &left, &status);
            got.append(buf, size_t(k));
            if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }
    static void write_port(const std::string& s) {
        int16_t n = 0;
        ASSERT_EQ(wrtst_v1(1, int16_t(s.size()), s.data(), &n), RC_OK);
        ASSERT_EQ(n, int16_t(s.size()));
    }
};

using Listener = nettest::UnixListener;

std::string read_peer(int fd, size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        char buf[256];
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, size_t(k));
    }
    return got;
}

// Whether the peer sees the connection close within 5 s.
bool peer_sees_close(int fd) {
    for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char c;
            if (::read(fd, &c, 1) == 0) return true;
        }
    }
    return false;
}

TEST_F(Kinds, UnixSocketConnectsWithDtrCarriesDataAndFollowsBothEnds) {
    Listener l(::testing::TempDir() + "kinds_unix.sock");
    ASSERT_EQ(varnel_power_on(("com1=unix:" + l.path).c_str()), RC_OK) << varnel_last_error();
    EXPECT_EQ(lines(), 0) << "nothing is connected before DTR";
    open_port();  // DTR and RTS on
    int peer = l.accept_one();
    ASSERT_GE(peer, 0) << "no connection when DTR came on";
    EXPECT_TRUE(lines_become(kMsrLines));
    write_port("hello");
    EXPECT_EQ(read_peer(peer, 5), "hello");
    ASSERT_EQ(::write(peer, "world", 5), 5);
    EXPECT_EQ(read_port(5), "world");
    // DTR drops (the port closes): the connection ends; DTR again: a new one.
    ASSERT_EQ(close_v1(1), RC_OK);
    EXPECT_TRUE(peer_sees_close(peer));
    ::close(peer);
    open_port();
    peer = l.accept_one();
    ASSERT_GE(peer, 0) << "no new connection when DTR came back";
    EXPECT_TRUE(lines_become(kMsrLines));
    // The far end closes: CTS, DSR and DCD drop.
    ::close(peer);
    EXPECT_TRUE(lines_become(0));
}

TEST_F(Kinds, UnixSocketWithNobodyListeningLeavesTheLinesDown) {
    const std::string path = ::testing::TempDir() + "kinds_nobody.sock";
    ::unlink(path.c_str());
    ASSERT_EQ(varnel_power_on(("trace=/dev/null com1=unix:" + path).c_str()), RC_OK) << varnel_last_error();
    open_port();
    delay_v1(50);
    EXPECT_EQ(lines(), 0);
}

TEST_F(Kinds, ExecOfCatEchoesWhatThePcSends) {
    ASSERT_EQ(varnel_power_on("com1=exec:cat"), RC_OK) << varnel_last_error();
    open_port();
    EXPECT_TRUE(lines_become(kMsrLines));
    std::string text;
    for (int i = 0; i < 2000; ++i) text += char('A' + i % 26);
    write_port(text);
    EXPECT_EQ(read_port(text.size()), text);
}

// Its exit is the line going away: what it wrote first still arrives.
TEST_F(Kinds, ExecOfAProgramThatExitsDropsTheLinesAfterItsOutput) {
    ASSERT_EQ(varnel_power_on("com1=\"exec:printf 'bye\\n'\""), RC_OK) << varnel_last_error();
    open_port();
    EXPECT_EQ(read_port(4), "bye\n");
    EXPECT_TRUE(lines_become(0));
}

// A program that never reads: the socket and the endpoint fill, CTS goes off, and the
// driver keeps the rest in its queue; nothing is lost anywhere.
TEST(KindsRig, ExecOfAProgramThatNeverReadsHoldsThePcBackWithNothingLost) {
    wiring::Wiring w = wiring::bare_wiring();
    w.ports[0].wire = {wiring::WireKind::Exec, 0, {}, "exec sleep 30"};
    wiring::Rig rig(w, pc::ClockMode::Real);
    rig.machine().sti();
    ASSERT_EQ(open_v1(1, 4096, 4096, 0, 0, rig.machine().host(rig.machine().far_alloc(8192), 8192)), RC_OK);
    ASSERT_EQ(setop_v1(1, 1, kBaud115200), RC_OK);
    auto* line = rig.plug_as<endpoint::SwitchedLine>(1);
    ASSERT_NE(line, nullptr);
    std::string block(1000, 'x');
    size_t sent = 0;
    bool cts_off = false;
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && !cts_off;) {
        int16_t n = 0;
        wrtst_v1(1, int16_t(block.size()), block.data(), &n);
        sent += size_t(n);
        delay_v1(5);
        int16_t l = 0, modem = 0;
        stat_v1(1, &l, &modem);
        cts_off = line->connected() && !(modem & 0x10);
    }
    EXPECT_TRUE(cts_off) << sent << " characters sent and CTS still on";
    delay_v1(200);  // CTS off: the driver holds the rest
    int16_t queued = 0;
    oqsiz_v1(1, &queued);
    EXPECT_GT(queued, 0) << "the driver holds what the program did not take";
    EXPECT_EQ(line->lost(), 0u);
    EXPECT_EQ(line->dropped(), 0u);
    PORT* block_of = nullptr;
    ASSERT_EQ(pctrl_v1(1, &block_of), RC_OK);
    EXPECT_EQ(block_of->lost_count, 0);
    close_v1(1);
    auto t0 = Clock::now();
    rig.close();  // ends the program
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace

// Rates above 19200 bit/s on host endpoints, on the real clock: a pty carries data both ways
// at baud codes 9, 10 and 11 and at divisors set by setdv_v1, each character one frame of
// that rate after the last; and a pty slave given as tty: gets the rate as its device speed,
// as a C program powering on "com1=tty:PATH" sees it. Every wait is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <varnel/machine.h>

#include "endpoint/pty.h"
#include "endpoint/trace.h"
#include "level1/level1.h"
#include "pc/machine.h"
#include "tests/pc_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using wire::Time;

// A raw, non-blocking descriptor of a pty slave; closed with the object.
struct Slave {
    int fd = -1;
    explicit Slave(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return;
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Slave() {
        if (fd >= 0) ::close(fd);
    }
};

class EndpointRates : public ::testing::Test {
protected:
    endpoint::Trace trace;
    std::unique_ptr<pc::Machine> m = std::make_unique<pc::Machine>(pctest::real_clock());
    std::unique_ptr<endpoint::Pty> pty = std::make_unique<endpoint::Pty>(*m, "", endpoint::TraceTo{&trace, 1});
    std::unique_ptr<endpoint::TraceTap> tap = std::make_unique<endpoint::TraceTap>(trace, 1, *pty, "pty");

    void SetUp() override { m->attach(1, tap.get()); }
    void TearDown() override {
        close_v1(1);
        m->attach(1, nullptr);
    }
    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (cond()) return true;
            m->step();
        }
        return cond();
    }
};

TEST_F(EndpointRates, PtyCarriesTheFastCodesAndAnyDivisor) {
    m->sti();
    pc::FarPtr buf = m->far_alloc(1024);
    ASSERT_EQ(open_v1(1, 512, 512, 4, 0x3F8, m->host(buf, 1024)), RC_OK);
    Slave far(pty->slave_path());
    ASSERT_GE(far.fd, 0);
    struct Case {
        const char* name;
        int16_t code;      // option 1, or -1: the divisor through setdv_v1
        uint16_t divisor;  // what the latch then holds
        const char* line;  // the trace's line event
    };
    const Case cases[] = {
        {"code 9", 9, 3, "38400 8N1 div 3"},
        {"code 10", 10, 2, "57600 8N1 div 2"},
        {"code 11", 11, 1, "115200 8N1 div 1"},
        {"divisor 1", -1, 1, "115200 8N1 div 1"},
        {"divisor 5", -1, 5, "23040 8N1 div 5"},
    };
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setop_v1(1, 1, 7), RC_OK);  // from 9600 each time, so the line changes
        ASSERT_EQ(c.code >= 0 ? setop_v1(1, 1, c.code) : setdv_v1(1, c.divisor), RC_OK);
        uint16_t divisor = 0;
        ASSERT_EQ(retdv_v1(1, &divisor), RC_OK);
        EXPECT_EQ(divisor, c.divisor);
        auto lines = trace.events(1, "line");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().fields, c.line);
        const size_t rx_before = trace.events(1, "rx").size();

        // The far program to the PC.
        ASSERT_EQ(::write(far.fd, text.data(), text.size()), ssize_t(text.size()));
        std::string got;
        ASSERT_TRUE(run_until([&] {
            uint8_t ch;
            int16_t n;
            uint16_t st;
            while (rdch_v1(1, &ch, &n, &st) == RC_OK) got += char(ch);
            return got.size() >= text.size();
        }, std::chrono::milliseconds(3000))) << got;
        EXPECT_EQ(got, text);
        auto rx = trace.events(1, "rx");
        ASSERT_EQ(rx.size() - rx_before, text.size());
        const Time frame = wire::Frame::make(0, wire::BitRate::from_divisor(c.divisor), {}, 0).end;
        for (size_t i = rx_before + 1; i < rx.size(); ++i) EXPECT_EQ(rx[i].time - rx[i - 1].time, frame) << i;

        // The PC to the far program.
        int16_t written = 0;
        ASSERT_EQ(wrtst_v1(1, int16_t(text.size()), text.data(), &written), RC_OK);
        std::string back;
        ASSERT_TRUE(run_until([&] {
            char b[128];
            ssize_t r = ::read(far.fd, b, sizeof b);
            if (r > 0) back.append(b, size_t(r));
            return back.size() >= text.size();
        }, std::chrono::milliseconds(3000))) << back;
        EXPECT_EQ(back, text);
    }
    EXPECT_TRUE(trace.events(1, "lost").empty());
}

// The speed of a tty: device as termios on the slave reads it, polled for a bounded time
// (the endpoint sets the device as the divisor is completed).
speed_t device_speed(const std::string& slave, speed_t want) {
    const auto end = Clock::now() + std::chrono::seconds(2);
    speed_t s = 0;
    do {
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 0;
        termios t{};
        if (tcgetattr(fd, &t) == 0) s = cfgetospeed(&t);
        ::close(fd);
    } while (s != want && Clock::now() < end);
    return s;
}

TEST(EndpointRatesTty, ThePcsRateBecomesTheDeviceSpeed) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    ASSERT_EQ(varnel_power_on(("clock=real com1=tty:" + slave).c_str()), RC_OK) << varnel_last_error();
    ASSERT_EQ(open_v1(1, 100, 100, 0, 0, varnel_far_alloc(200)), RC_OK);
    struct Case {
        int16_t code;  // option 1, or -1: setdv_v1 with the divisor
        uint16_t divisor;
        speed_t speed;
    };
    const Case cases[] = {{9, 3, B38400}, {10, 2, B57600}, {11, 1, B115200},
                          {7, 12, B9600}, {-1, 1, B115200}, {-1, 6, B19200}, {-1, 2, B57600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code * 1000 + c.divisor);
        ASSERT_EQ(c.code >= 0 ? setop_v1(1, 1, c.code) : setdv_v1(1, c.divisor), RC_OK);
        EXPECT_EQ(device_speed(slave, c.speed), c.speed);
    }
    EXPECT_EQ(close_v1(1), RC_OK);
    varnel_power_off();
    ::close(master);
}

}  // namespace

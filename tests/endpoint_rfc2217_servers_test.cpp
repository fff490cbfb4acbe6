// The rfc2217 line against port servers not written here, each serving a pty slave that the
// test holds the master of: ser2net, and a server made of pyserial's PortManager
// (tests/rfc2217_pty_server.py). Both are started by the test and ended by their PID. The
// rate and frame the PC programs must reach the pty (read back with tcgetattr), data must
// cross both ways, and (pyserial) the server's modem lines must reach the MSR.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "endpoint/net.h"
#include "endpoint/trace.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/net_test_util.h"
#include "tests/pc_test_util.h"
#include "tests/shell_test_util.h"

namespace {

using endpoint::NetKind;
using endpoint::NetPlug;
using endpoint::Rfc2217Client;
using pc::Uart;
using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;
using namespace serial_reg;

constexpr const char* kSer2net = "/usr/sbin/ser2net";
constexpr const char* kPython = "/usr/bin/python3";

std::string source_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

bool python_has_serial() {
    return access(kPython, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") == 0;
}

// A pty whose master the test holds.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { ::close(master); }
    speed_t speed() const {
        termios t = settings();
        return cfgetospeed(&t);
    }
    termios settings() const {
        termios t{};
        tcgetattr(master, &t);
        return t;
    }
};

// A server the test started, its stdin and stdout on pipes of the test's; ended by its PID.
using shelltest::FarProgram;
const FarProgram::Stdio kPipes{.pipes = true};

// A port on 127.0.0.1 that was free a moment ago (for a server that cannot report its own).
uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Polls `ready()` every 5 ms for at most `seconds` of host time.
template <class Ready>
bool wait_host(Ready ready, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(5000);
    }
    return true;
}

bool port_accepts(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The PC with COM1 on an rfc2217 line to the server (LineRig of kind Rfc2217).
using nettest::LineRig;

// What the pty's master reads, while the machine runs, until `n` bytes came.
std::string master_reads(LineRig& r, const Pty& pty, size_t n) {
    std::string got;
    r.run_until([&] {
        char buf[256];
        ssize_t k = ::read(pty.master, buf, sizeof buf);
        if (k > 0) got.append(buf, size_t(k));
        return got.size() >= n;
    });
    return got;
}

// A Linux pty keeps CS8 and no parity whatever is set on it, so of the frame only the rate
// and the stop bits can be read back there; the data size and parity are checked in the
// server's answers.
struct Setting {
    uint16_t divisor;
    uint8_t lcr;
    speed_t speed;
    bool cstopb;
    uint8_t datasize, parity;  // as RFC 2217 numbers them
};
const Setting kSettings[] = {
    {48, 0x1E, B2400, true, 7, 3},    // 2400 7E2
    {6, 0x0B, B19200, false, 8, 2},   // 19200 8O1
    {12, 0x03, B9600, false, 8, 1},   // 9600 8N1
};

bool reached(const Pty& pty, const LineRig& r, const Setting& s) {
    termios t = pty.settings();
    const Rfc2217Client* c = r.plug.remote_port();
    return cfgetospeed(&t) == s.speed && bool(t.c_cflag & CSTOPB) == s.cstopb && c &&
           c->reported().datasize == s.datasize && c->reported().parity == s.parity;
}

void check_settings_and_data(LineRig& r, Pty& pty) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.divisor);
        r.com1.set_line(s.divisor, s.lcr);
        EXPECT_TRUE(r.run_until([&] { return reached(pty, r, s); }))
            << "the pty's termios never followed the UART: speed " << pty.speed()
            << " cflag " << std::oct << pty.settings().c_cflag << std::dec << "\n" << r.trace_text();
    }
    r.com1.wr(UART_MCR, 0x0B);
    const std::string out = "hello \xff there";
    r.send_uart(out);
    EXPECT_EQ(master_reads(r, pty, out.size()), out);
    const std::string back = "from the \xff pty";
    ASSERT_EQ(::write(pty.master, back.data(), back.size()), ssize_t(back.size()));
    EXPECT_TRUE(r.run_until([&] { return r.uart_in.size() >= back.size(); }));
    EXPECT_EQ(r.uart_in, back);
}

TEST(EndpointRfc2217Servers, Ser2netServingAPty) {
    if (access(kSer2net, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed";
    Pty pty;
    const uint16_t port = free_port();
    const std::string pidfile = "/tmp/varnel_ser2net_" + std::to_string(getpid()) + ".pid";
    FarProgram ser2net({kSer2net, "-n", "-u", "-P", pidfile, "-Y", "connection: &c1",
                        "-Y", "  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port),
                        "-Y", "  connector: serialdev," + pty.slave + ",9600n81,local"},
                       kPipes);
    ASSERT_TRUE(wait_host([&] { return port_accepts(port); }, 5)) << "ser2net does not listen on " << port;
    {
        LineRig r(NetKind::Rfc2217, "127.0.0.1", port, "rfc2217");
        ASSERT_TRUE(r.remote_port()) << (r.plug.notices().empty() ? "" : r.plug.notices()[0]);
        check_settings_and_data(r, pty);
    }
    std::remove(pidfile.c_str());
}

TEST(EndpointRfc2217Servers, PyserialPortManagerServingAPty) {
    if (!python_has_serial()) GTEST_SKIP() << "python3-serial is not installed";
    Pty pty;
    FarProgram server({kPython, source_dir() + "/rfc2217_pty_server.py", pty.slave}, kPipes);
    std::string first;
    ASSERT_TRUE(wait_host([&] {
        char buf[64];
        ssize_t k = ::read(server.out(), buf, sizeof buf);
        if (k > 0) first.append(buf, size_t(k));
        return first.find('\n') != std::string::npos;
    }, 10)) << "the server printed no port";
    const uint16_t port = uint16_t(std::stoi(first));
    LineRig r(NetKind::Rfc2217, "127.0.0.1", port, "rfc2217");
    ASSERT_TRUE(r.remote_port()) << (r.plug.notices().empty() ? "" : r.plug.notices()[0]);
    check_settings_and_data(r, pty);

    // The server's modem lines reach the MSR, and go again.
    server.say("cts dsr cd\n");
    EXPECT_TRUE(r.run_until([&] { return (r.com1.rd(UART_MSR) & UART_MSR_LINES) == 0xB0; }));
    server.say("ri\n");
    EXPECT_TRUE(r.run_until([&] { return (r.com1.rd(UART_MSR) & UART_MSR_LINES) == 0x40; }));
}

}  // namespace

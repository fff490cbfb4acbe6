// varnel-modem: its command line, the joint between a terminal's endpoint and the modem (in
// virtual time), and the real program driven by programs not written here: mgetty's own
// modem initialisation and an incoming call it answers, minicom's init string. The exchange
// is read back from the modem's line trace (tx: the terminal's characters, rx: the modem's).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/trace.h"
#include "tests/net_test_util.h"
#include "tests/shell_test_util.h"
#include "vmodem/args.h"
#include "wire/dte_joint.h"
#include "wire/hayes_modem.h"
#include "wire/manual_clock.h"
#include "wire/phone_exchange.h"
#include "wire/test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- command line

TEST(VModemArgs, GoodAndBadCommandLines) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;  // empty: accepted
        vmodem::Options want{};
    };
    vmodem::Options listen_any;
    listen_any.listen_addr = "0.0.0.0";
    listen_any.listen_port = 2323;
    vmodem::Options local;
    local.listen_addr = "127.0.0.1";
    local.listen_port = 0;
    local.raw = true;
    local.bps = 1200;
    vmodem::Options six;
    six.listen_addr = "::1";
    six.listen_port = 23;
    vmodem::Options files;
    files.link = "/tmp/m0";
    files.phonebook = "book";
    files.trace = "t";
    vmodem::Options dev;
    dev.tty = "/dev/ttyUSB0";
    dev.bps = 300;
    vmodem::Options sock;
    sock.tcp_addr = "127.0.0.1";
    sock.tcp_port = 7000;
    vmodem::Options vm;
    vm.unix_path = "/run/vm.sock";
    vmodem::Options script;
    script.exec = "chat -v '' AT OK";
    const std::vector<Case> cases = {
        {{}, "", {}},
        {{"--listen", "0.0.0.0:2323"}, "", listen_any},
        {{"--listen=0", "--raw", "--speed", "1200"}, "", local},
        {{"--listen", "[::1]:23"}, "", six},
        {{"--link=/tmp/m0", "--phonebook", "book", "--trace", "t"}, "", files},
        {{"--tty", "/dev/ttyUSB0", "--speed=300"}, "", dev},
        {{"--tcp", "7000"}, "", sock},
        {{"--unix", "/run/vm.sock"}, "", vm},
        {{"--exec=chat -v '' AT OK"}, "", script},
        {{"--tcp", "7000", "--tty", "/dev/ttyS0"}, "--tty and --tcp: the terminal side is one of them"},
        {{"--tcp", "7000", "--link", "x"}, "--link names a link to the pty; with --tcp there is none"},
        {{"--speed", "9600"}, "--speed: '9600': the modem talks at 300, 1200 or 2400 bit/s"},
        {{"--listen", "host:99999"}, "--listen: 'host:99999': give PORT or ADDR:PORT (PORT 0 to 65535)"},
        {{"--listen", ":23"}, "--listen: ':23': give PORT or ADDR:PORT (PORT 0 to 65535)"},
        {{"--listen"}, "--listen needs a value"},
        {{"--trace="}, "--trace needs a value"},
        {{"--raw=yes"}, "--raw takes no value"},
        {{"--raw", "--raw"}, "--raw is given twice"},
        {{"--link", "a", "--link=b"}, "--link is given twice"},
        {{"--link", "a", "--tty", "/dev/ttyS0"}, "--link names a link to the pty; with --tty there is none"},
        {{"--com1", "modem"}, "unknown option '--com1'"},
        {{"--unix", "/run/vm.sock", "--exec", "cat"}, "--unix and --exec: the terminal side is one of them"},
        {{"--exec", "cat", "--link", "x"}, "--link names a link to the pty; with --exec there is none"},
        {{"--unix="}, "--unix needs a value"},
        {{"dial"}, "unexpected argument 'dial'"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (auto a : c.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        vmodem::ParseResult r = vmodem::parse_args(c.args);
        if (!c.error.empty()) {
            EXPECT_FALSE(r.options);
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        ASSERT_TRUE(r.options) << r.error;
        const vmodem::Options& o = *r.options;
        EXPECT_EQ(o.link, c.want.link);
        EXPECT_EQ(o.tty, c.want.tty);
        EXPECT_EQ(o.tcp_addr, c.want.tcp_addr);
        EXPECT_EQ(o.tcp_port, c.want.tcp_port);
        EXPECT_EQ(o.bps, c.want.bps);
        EXPECT_EQ(o.listen_addr, c.want.listen_addr);
        EXPECT_EQ(o.listen_port, c.want.listen_port);
        EXPECT_EQ(o.raw, c.want.raw);
        EXPECT_EQ(o.phonebook, c.want.phonebook);
        EXPECT_EQ(o.trace, c.want.trace);
    }
    vmodem::ParseResult h = vmodem::parse_args(std::vector<std::string_view>{"--speed", "1", "--help"});
    ASSERT_TRUE(h.options);
    EXPECT_TRUE(h.options->help);
    // --version wins over a bad rate, --help over --version.
    vmodem::ParseResult v = vmodem::parse_args(std::vector<std::string_view>{"--speed", "1", "--version"});
    ASSERT_TRUE(v.options) << v.error;
    EXPECT_TRUE(v.options->version);
    EXPECT_FALSE(v.options->help);
    vmodem::ParseResult hv = vmodem::parse_args(std::vector<std::string_view>{"--version", "--help"});
    ASSERT_TRUE(hv.options);
    EXPECT_TRUE(hv.options->help);
}

// ---------------------------------------------------------------- the joint

// A terminal's endpoint (the test peer: what it injects is what the terminal typed, its
// input lines are what the endpoint reports) joined to a modem, at 2400 bit/s 8N1.
struct JointRig {
    wire::ManualClock clock;
    wire::PhoneExchange exchange;
    wire::HayesModem modem{&exchange, "5550001"};
    wire::TestPeer terminal{wire::BitRate::from_bps(2400)};
    wire::DteJoint joint{clock, wire::BitRate::from_bps(2400)};

    JointRig() { joint.join(terminal, modem); }
    ~JointRig() { joint.part(); }

    // Types `text` and lets the modem answer; returns what the terminal received meanwhile.
    std::string type(const std::string& text, wire::Time settle = 300 * wire::kMilli) {
        terminal.decoded();
        size_t before = terminal.decoded_text().size();
        wire::Time end = terminal.inject_run(clock.now(), text);
        clock.advance_to(end + settle);
        return terminal.decoded_text().substr(before);
    }
};

TEST(DteJoint, CommandsCrossBothWaysAndTheEndpointsLinesAreTheTerminalsDtrAndRts) {
    JointRig r;
    // Nobody on the endpoint yet: no DTR, and the modem ignores nothing but sees no terminal.
    EXPECT_EQ(r.joint.dte_outputs(), 0);
    EXPECT_EQ(r.terminal.dte_outputs(), wire::kDTR | wire::kRTS) << "the endpoint sees DTR and RTS on";

    r.terminal.set_lines(wire::kCTS | wire::kDSR | wire::kDCD);  // a program opened the pty
    EXPECT_EQ(r.joint.dte_outputs(), wire::kDTR | wire::kRTS);
    EXPECT_EQ(r.type("AT\r"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(r.type("ATS0=2V0\r"), "ATS0=2V0\r0\r");
    EXPECT_EQ(r.modem.s_register(0), 2);
    // The modem's own lines stay with the joint: CTS and DSR on (&R0, &S0), DCD per &C1.
    EXPECT_EQ(r.joint.dce_lines() & (wire::kCTS | wire::kDSR | wire::kDCD), wire::kCTS | wire::kDSR);

    // Off hook, then the program closes the pty: DTR drops and (&D2) the modem hangs up.
    r.type("ATH1\r");
    EXPECT_TRUE(r.modem.off_hook());
    r.terminal.set_lines(0);
    EXPECT_EQ(r.joint.dte_outputs(), 0);
    r.clock.advance(200 * wire::kMilli);
    EXPECT_FALSE(r.modem.off_hook()) << "a dropped DTR hangs up";

    // Parted, neither side hears the other any more.
    r.terminal.set_lines(wire::kDSR);
    r.joint.part();
    EXPECT_EQ(r.terminal.connector(), nullptr);
    EXPECT_EQ(r.joint.dte_outputs(), 0);
}

// Two recording plugs joined: frames, breaks and lines pass as they were sent.
TEST(DteJoint, FramesAndBreaksPassUnchangedBothWays) {
    wire::ManualClock clock;
    const wire::BitRate rate = wire::BitRate::from_bps(1200);
    wire::TestPeer terminal{rate}, modem{rate};
    wire::DteJoint joint{clock, rate};
    joint.join(terminal, modem);
    EXPECT_EQ(modem.connector()->rate().bps(), 1200u);
    terminal.set_lines(wire::kDSR);
    EXPECT_EQ(modem.dte_outputs(), wire::kDTR) << "DSR alone: DTR without RTS";
    terminal.set_lines(wire::kCTS | wire::kDCD);
    EXPECT_EQ(modem.dte_outputs(), wire::kDTR | wire::kRTS);

    wire::Time t = terminal.inject_run(0, "hi");
    t = terminal.inject_break(t, 50 * wire::kMilli);
    wire::Time u = modem.inject_run(0, "ok");
    modem.set_lines(wire::kCTS | wire::kDCD);
    clock.advance_to(std::max(t, u) + 20 * wire::kMilli);
    EXPECT_EQ(modem.sent_text(), "hi");
    EXPECT_EQ(modem.decoded_text(), std::string("hi\0", 3)) << "the break as the far receiver sees it";
    EXPECT_TRUE(modem.output_change(wire::kDTR, true).has_value());
    bool on = false, off = false;
    for (const wire::PeerEvent& e : modem.events())
        if (e.kind == wire::PeerEvent::Break) (e.on ? on : off) = true;
    EXPECT_TRUE(on && off) << modem.trace();
    EXPECT_EQ(terminal.sent_text(), "ok");
    EXPECT_EQ(joint.dce_lines(), wire::kCTS | wire::kDCD) << "the modem's lines are kept by the joint";
    joint.part();
    EXPECT_EQ(modem.connector(), nullptr);
}

// ---------------------------------------------------------------- the program

std::string build_dir() {
    const char* dir = std::getenv("VARNEL_BUILD_DIR");
#ifdef VARNEL_DEFAULT_BUILD_DIR
    if (!dir) dir = VARNEL_DEFAULT_BUILD_DIR;
#endif
    return dir ? dir : "";
}

std::string program() {
    std::string p = build_dir() + "/varnel-modem";
    return access(p.c_str(), X_OK) == 0 ? p : std::string();
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A program started with argv, its stdout and stderr into a file; ended by its PID.
using shelltest::FarProgram;

// Polls `pred` every 50 ms for at most `limit`.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The value after `key ` on a line of the program's output ("pty /dev/pts/3").
std::string field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// One command line from the terminal and what the modem sent after it, up to the next
// character from the terminal.
struct Exchange {
    std::string command;  // without the carriage return
    std::string answer;   // echo included
};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

// The command line in what was typed up to a carriage return: from its last "AT" on (online
// data typed before an escape is no part of it).
std::string command_in(const std::string& typed) {
    size_t at = upper(typed).rfind("AT");
    return at == std::string::npos ? typed : typed.substr(at);
}

// The command lines and answers of a trace (a ring goes with the answer before it).
std::vector<Exchange> exchanges(const std::string& trace) {
    std::vector<Exchange> v;
    std::string typing;
    bool answering = false;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        endpoint::Trace::Parsed p;
        if (!endpoint::Trace::parse(line, p) || (p.event != "tx" && p.event != "rx")) continue;
        if (p.fields.rfind("break", 0) == 0) continue;
        char c = char(std::stoi(p.fields.substr(0, 2), nullptr, 16));
        if (p.event == "tx") {
            answering = false;
            if (c == '\r' && typing.empty()) {
                answering = false;  // a bare carriage return is no command line
            } else if (c == '\r') {
                v.push_back({command_in(typing), {}});
                typing.clear();
                answering = true;
            } else if (c != '\n') {
                typing += c;
            }
        } else if (answering) {
            v.back().answer += c;
        }
    }
    return v;
}

// The last result code of an answer in words (V1), or empty.
std::string final_result(const std::string& answer) {
    static const char* const results[] = {"OK", "ERROR", "CONNECT", "NO CARRIER", "BUSY", "NO DIALTONE", "NO ANSWER"};
    std::string best;
    std::istringstream in(answer);
    std::string line;
    while (std::getline(in, line, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const std::string r : results)
            if (line == r || (r == "CONNECT" && line.rfind("CONNECT", 0) == 0)) best = line;
    }
    return best;
}

// What a Hayes 2400 modem answers: a connection for ATA/ATD, ERROR for extended commands
// it does not have (AT+...), OK for the rest of what these programs send.
std::string hayes_answer(const std::string& command) {
    std::string c = upper(command);
    if (c == "ATA" || c.rfind("ATD", 0) == 0) return "CONNECT 2400";
    if (c.rfind("AT+", 0) == 0) return "ERROR";
    return "OK";
}

// Every command line in the trace has its result and nothing has crossed for `quiet`.
bool settles(const std::string& trace, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::string last;
    auto since = Clock::now();
    return eventually([&] {
        std::string now = slurp(trace);
        if (now != last) {
            last = now;
            since = Clock::now();
            return false;
        }
        std::vector<Exchange> v = exchanges(now);
        if (v.empty() || Clock::now() - since < quiet) return false;
        for (const Exchange& e : v)
            if (final_result(e.answer).empty()) return false;
        return true;
    }, limit);
}

int connect_to(const std::string& where) {
    size_t colon = where.rfind(':');
    if (colon == std::string::npos) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(where.substr(colon + 1))));
    inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/varnel-vmodem-XXXXXX";
        path_ = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(VModemProgram, HelpAndBadArgumentsExitCodes) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    TempDir dir;
    {
        FarProgram help({p, "--help"}, {.output = dir.path() + "/help"});
        EXPECT_EQ(help.wait(10s), 0);
        std::string out = slurp(dir.path() + "/help");
        EXPECT_NE(out.find("usage: varnel-modem"), std::string::npos) << out;
        EXPECT_NE(out.find("--listen [ADDR:]PORT"), std::string::npos) << out;
    }
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Bad> bad = {
        {{"--speed", "9600"}, "varnel-modem: --speed: '9600': the modem talks at 300, 1200 or 2400 bit/s"},
        {{"--tty", dir.path() + "/none"}, "varnel-modem: tty:" + dir.path() + "/none"},
        {{"--phonebook", dir.path() + "/none"}, "varnel-modem: --phonebook " + dir.path() + "/none: cannot read"},
        {{"--listen", "203.0.113.1:1"}, "varnel-modem: --listen "},
        {{"--unix", dir.path() + "/none"}, "varnel-modem: --unix " + dir.path() + "/none: No such file"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[0] + " " + b.args[1]);
        std::vector<std::string> argv{p};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        FarProgram proc(argv, {.output = dir.path() + "/bad"});
        EXPECT_EQ(proc.wait(10s), 2);
        std::string out = slurp(dir.path() + "/bad");
        EXPECT_EQ(out.rfind(b.message, 0), 0u) << out;
    }
}

// The trace file: a FIFO nobody reads is refused at once (not waited on in open), a path
// that cannot be made is named with one prefix, a setup that fails leaves an earlier trace
// as it was; a full disk is said once on stderr after the run, which then exits 1.
TEST(VModemProgram, TraceFileProblemsAreSaidAndExitNonZero) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo", earlier = dir.path() + "/earlier.trace";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(earlier) << "an earlier trace\n";
    struct Bad {
        std::vector<std::string> args;
        std::string message;  // the start of what it says
    };
    const std::vector<Bad> bad = {
        {{"--trace", fifo},
         "varnel-modem: --trace " + fifo +
             ": a FIFO: the trace is written to a regular file (or a character device such as /dev/null)\n"},
        {{"--trace", "/nonexistent/dir/t.trace"},
         "varnel-modem: --trace /nonexistent/dir/t.trace: No such file or directory\n"},
        {{"--trace", earlier, "--tty", dir.path() + "/none"}, "varnel-modem: tty:" + dir.path() + "/none"},
        {{"--trace", earlier, "--phonebook", "/dev/zero"},
         "varnel-modem: --phonebook /dev/zero:1: the line is longer than 8192 bytes: '\\x00\\x00"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[1] + (b.args.size() > 2 ? " " + b.args[2] : ""));
        std::vector<std::string> argv{p};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        FarProgram proc(argv, {.output = dir.path() + "/bad"});
        EXPECT_EQ(proc.wait(10s), 2);
        std::string out = slurp(dir.path() + "/bad");
        EXPECT_EQ(out.substr(0, b.message.size()), b.message);
        EXPECT_LT(out.size(), 300u) << out;
    }
    EXPECT_EQ(slurp(earlier), "an earlier trace\n");

    FarProgram modem({p, "--link", dir.path() + "/modem", "--trace", "/dev/full"},
                     {.output = dir.path() + "/full.out"});
    std::string out;
    ASSERT_TRUE(eventually([&] { return !field(out = slurp(dir.path() + "/full.out"), "pty").empty(); }, 20s)) << out;
    EXPECT_EQ(modem.stop(), 1);
    out = slurp(dir.path() + "/full.out");
    const std::string said = "varnel-modem: --trace /dev/full: cannot write: No space left on device (the trace ends early)\n";
    size_t at = out.find(said);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said once\n" << out;
}

// mgetty, in the foreground on the modem's pty, runs its own initialisation; then a TCP
// connection to the modem's listener rings, mgetty answers with ATA and sends its login
// prompt over the connection.
TEST(VModemProgram, MgettyInitialisesTheModemAndAnswersACallFromTheNetwork) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    if (access("/usr/sbin/mgetty", X_OK) != 0) GTEST_SKIP() << "mgetty is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "mgetty needs root";
    TempDir dir;
    const std::string trace = dir.path() + "/trace";
    FarProgram modem({p, "--raw", "--listen", "0", "--trace", trace}, {.output = dir.path() + "/modem.out"});
    std::string out;
    ASSERT_TRUE(eventually([&] { return !field(out = slurp(dir.path() + "/modem.out"), "listen").empty(); }, 20s)) << out;
    const std::string pty = field(out, "pty"), listen = field(out, "listen");
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << out;

    // -x 0: no log file; -D: a data modem; -n 1: answer at the first ring.
    FarProgram getty({"/usr/sbin/mgetty", "-x", "0", "-s", "2400", "-D", "-n", "1", pty.substr(5)},
                     {.output = dir.path() + "/mgetty.out"});
    // Its initialisation is over when every command it sent has its result and the line
    // has been quiet for a while (it then waits for a ring).
    ASSERT_TRUE(settles(trace, 1500ms, 40s)) << slurp(trace) << slurp(dir.path() + "/mgetty.out");
    std::vector<Exchange> init = exchanges(slurp(trace));
    ASSERT_FALSE(init.empty());
    bool reset_seen = false;
    for (const Exchange& e : init) {
        SCOPED_TRACE("mgetty sent \"" + e.command + "\"");
        EXPECT_EQ(upper(e.command).rfind("AT", 0), 0u);
        EXPECT_EQ(final_result(e.answer), hayes_answer(e.command)) << e.answer;
        if (upper(e.command).find("H0") != std::string::npos) reset_seen = true;
    }
    EXPECT_TRUE(reset_seen) << "mgetty's reset (ATQ0V1H0) was not seen";

    // A call from the network.
    int fd = connect_to(listen);
    ASSERT_GE(fd, 0) << listen;
    std::string got;
    ASSERT_TRUE(eventually([&] {
        pollfd pf{fd, POLLIN, 0};
        char buf[512];
        while (poll(&pf, 1, 0) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got.find("login:") != std::string::npos;
    }, 30s)) << got << "\n" << slurp(trace);
    close(fd);

    EXPECT_GE(getty.stop(), 0);
    EXPECT_EQ(modem.stop(), 0) << "a signal ends varnel-modem with status 0";
    std::vector<Exchange> all = exchanges(slurp(trace));
    ASSERT_GT(all.size(), init.size());
    // The ring came after the last answer of the initialisation, before mgetty's ATA.
    EXPECT_NE(all[init.size() - 1].answer.find("\r\nRING\r\n"), std::string::npos) << all[init.size() - 1].answer;
    const Exchange& answer = all[init.size()];
    EXPECT_EQ(upper(answer.command), "ATA");
    EXPECT_EQ(final_result(answer.answer), "CONNECT 2400") << answer.answer;
}

// minicom in a terminal (a private tmux server) on the modem's pty, with the init and reset
// strings its modem setup offers as defaults: the init answered, then a call typed in
// minicom to a TCP port of the test: CONNECT, text both ways, +++ and ATH (the far side
// sees the connection end), and the reset string when minicom exits.
// Waits until the screen shows `text` more often than `before` times.
bool more(const shelltest::Pane& t, const std::string& text, size_t before, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return t.count(text) > before; }, limit);
}

TEST(VModemProgram, MinicomInitialisesTheModemDialsAHostAndResetsItOnExit) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    if (std::system("command -v minicom >/dev/null 2>&1 && command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "minicom and tmux are needed";
    TempDir dir;
    {
        // Its lock file goes to the test's own directory.
        std::ofstream rc(dir.path() + "/.minirc.dfl");
        rc << "pu lock             " << dir.path() << "\n"
           << "pu minit            ~^M~AT S7=45 S0=0 L1 V1 X4 &c1 E1 Q0^M\n"
              "pu mreset           ~^M~ATZ^M~\n";
    }
    // The far host: a TCP port of the test's own.
    uint16_t host_port = 0;
    const nettest::Sock far_host = nettest::listener(host_port);
    const std::string host = "127.0.0.1:" + std::to_string(host_port);

    const std::string trace = dir.path() + "/trace";
    FarProgram modem({p, "--raw", "--link", dir.path() + "/modem", "--trace", trace},
                     {.output = dir.path() + "/modem.out"});
    std::string out;
    ASSERT_TRUE(eventually([&] { return !field(out = slurp(dir.path() + "/modem.out"), "link").empty(); }, 20s)) << out;
    shelltest::Pane t("vmodem", 100, 30, 100,
                      "env HOME=" + dir.path() + " TERM=xterm LANG=C minicom -D " + dir.path() +
                          "/modem -b 2400; echo MINICOM-STATUS=$?; sleep 120");
    ASSERT_TRUE(settles(trace, 1500ms, 40s)) << slurp(trace) << t.screen();
    std::vector<Exchange> init = exchanges(slurp(trace));
    ASSERT_EQ(init.size(), 1u) << slurp(trace);
    EXPECT_EQ(init[0].command, "AT S7=45 S0=0 L1 V1 X4 &c1 E1 Q0");
    EXPECT_EQ(final_result(init[0].answer), "OK") << init[0].answer;

    // A call to the far host, typed in minicom.
    t.type("ATD" + host);
    t.key("Enter");
    int far = -1;
    ASSERT_TRUE(eventually([&] {
        pollfd pf{far_host.fd, POLLIN, 0};
        if (poll(&pf, 1, 0) > 0) far = accept4(far_host.fd, nullptr, nullptr, SOCK_CLOEXEC);
        return far >= 0;
    }, 20s));
    ASSERT_TRUE(more(t, "CONNECT 2400", 0)) << t.screen();
    const std::string hello = "hello from the far host";
    ASSERT_EQ(send(far, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    EXPECT_TRUE(more(t, hello, 0)) << t.screen();
    t.type("typed in minicom");
    std::string got;
    EXPECT_TRUE(eventually([&] {
        char buf[256];
        pollfd pf{far, POLLIN, 0};
        while (poll(&pf, 1, 0) > 0) {
            ssize_t n = read(far, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got.find("typed in minicom") != std::string::npos;
    }, 20s)) << got;

    // The escape after a second of silence (the guard time), then ATH: the far side sees the end.
    size_t oks = t.count("OK");
    std::this_thread::sleep_for(1200ms);
    t.type("+++");
    ASSERT_TRUE(more(t, "OK", oks)) << t.screen();
    oks = t.count("OK");
    t.type("ATH");
    t.key("Enter");
    ASSERT_TRUE(more(t, "OK", oks)) << t.screen();
    EXPECT_TRUE(eventually([&] {
        char buf[256];
        pollfd pf{far, POLLIN, 0};
        return poll(&pf, 1, 0) > 0 && read(far, buf, sizeof buf) == 0;
    }, 10s)) << "the far side still has the connection";
    close(far);

    // minicom leaves with its reset string (C-a x, then Yes).
    t.key("C-a");
    t.type("x");
    ASSERT_TRUE(eventually([&] { return t.screen().find("Leave") != std::string::npos; }, 10s)) << t.screen();
    t.key("Enter");
    ASSERT_TRUE(settles(trace, 1500ms, 20s)) << slurp(trace);
    EXPECT_EQ(modem.stop(), 0);
    std::vector<Exchange> all = exchanges(slurp(trace));
    ASSERT_GE(all.size(), 4u) << slurp(trace);
    EXPECT_EQ(all[1].command, "ATD" + host);
    for (const Exchange& e : all) {
        SCOPED_TRACE("minicom sent \"" + e.command + "\"");
        EXPECT_EQ(final_result(e.answer), hayes_answer(e.command)) << e.answer;
    }
    EXPECT_EQ(all.back().command, "ATZ");
}

// A call from minicom (in a terminal, a private tmux server) ends when the port's speed goes
// to 0 while minicom holds it (`stty 0`, as cu and mgetty drop DTR on a port whose driver has
// no modem lines): &D2 hangs up, NO CARRIER on minicom's screen, the far host sees the close.
// The speed's return is DTR on again: the modem answers the next command. Then minicom's own
// hang-up (C-a h) set up as a pty needs it (DTR drop off: minicom's DTR drop is an ioctl a
// pty refuses), with its hang-up string: the next call ends too.
TEST(VModemProgram, MinicomsCallsEndOnSpeedZeroAndOnItsHangUp) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    if (std::system("command -v minicom >/dev/null 2>&1 && command -v tmux >/dev/null 2>&1 && "
                    "command -v stty >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "minicom, tmux and stty are needed";
    TempDir dir;
    {
        std::ofstream rc(dir.path() + "/.minirc.dfl");
        rc << "pu lock             " << dir.path() << "\n"
           << "pu minit            \n"
              "pu mreset           \n"
              "pu mdropdtr         No\n";
    }
    uint16_t host_port = 0;
    const nettest::Sock far_host = nettest::listener(host_port);
    const std::string host = "127.0.0.1:" + std::to_string(host_port);
    const std::string trace = dir.path() + "/trace", link = dir.path() + "/modem";
    FarProgram modem({p, "--raw", "--link", link, "--trace", trace}, {.output = dir.path() + "/modem.out"});
    std::string out;
    ASSERT_TRUE(eventually([&] { return !field(out = slurp(dir.path() + "/modem.out"), "link").empty(); }, 20s)) << out;
    shelltest::Pane t("vmodem-b0", 100, 30, 100,
                      "env HOME=" + dir.path() + " TERM=xterm LANG=C minicom -D " + link + " -b 2400; sleep 120");
    ASSERT_TRUE(eventually([&] { return t.screen().find("Press CTRL-A Z") != std::string::npos; }, 20s)) << t.screen();
    t.type("ATD" + host);
    t.key("Enter");
    int far = -1;
    ASSERT_TRUE(eventually([&] {
        pollfd pf{far_host.fd, POLLIN, 0};
        if (poll(&pf, 1, 0) > 0) far = accept4(far_host.fd, nullptr, nullptr, SOCK_CLOEXEC);
        return far >= 0;
    }, 20s));
    ASSERT_TRUE(more(t, "CONNECT 2400", 0)) << t.screen();

    // stty reports "unable to perform all requested operations" for speed 0 on any pty (the
    // settings it reads back differ from what it asked), yet the speed is 0: its status is
    // not the test's.
    (void)std::system(("stty -F " + shelltest::quote(link) + " 0 2>/dev/null").c_str());
    EXPECT_TRUE(more(t, "NO CARRIER", 0)) << t.screen();
    EXPECT_TRUE(eventually([&] {
        char buf[256];
        pollfd pf{far, POLLIN, 0};
        return poll(&pf, 1, 0) > 0 && read(far, buf, sizeof buf) <= 0;
    }, 10s)) << "the far side still has the connection";
    close(far);
    (void)std::system(("stty -F " + shelltest::quote(link) + " 2400 2>/dev/null").c_str());
    const size_t oks = t.count("OK");
    t.type("AT");
    t.key("Enter");
    EXPECT_TRUE(more(t, "OK", oks)) << t.screen();
    EXPECT_TRUE(settles(trace, 500ms, 20s)) << slurp(trace);
    const std::string tr = slurp(trace);
    EXPECT_NE(tr.find("dtr    off"), std::string::npos) << tr;
    EXPECT_NE(tr.find("dtr    on"), std::string::npos) << tr;
    // Nothing but the dial and the AT crossed: the call ended on DTR alone.
    std::vector<Exchange> first = exchanges(tr);
    ASSERT_EQ(first.size(), 2u) << tr;
    EXPECT_EQ(first[0].command, "ATD" + host);
    EXPECT_EQ(first[1].command, "AT");

    const size_t connects = t.count("CONNECT 2400");
    t.type("ATD" + host);
    t.key("Enter");
    far = -1;
    ASSERT_TRUE(eventually([&] {
        pollfd pf{far_host.fd, POLLIN, 0};
        if (poll(&pf, 1, 0) > 0) far = accept4(far_host.fd, nullptr, nullptr, SOCK_CLOEXEC);
        return far >= 0;
    }, 20s));
    ASSERT_TRUE(more(t, "CONNECT 2400", connects)) << t.screen();
    t.key("C-a");
    t.type("h");
    ASSERT_TRUE(eventually([&] { return t.screen().find("Hang-up line?") != std::string::npos; }, 10s)) << t.screen();
    t.key("Enter");  // Yes
    EXPECT_TRUE(eventually([&] {
        char buf[256];
        pollfd pf{far, POLLIN, 0};
        return poll(&pf, 1, 0) > 0 && read(far, buf, sizeof buf) <= 0;
    }, 20s)) << "the far side still has the second call";
    close(far);
    EXPECT_TRUE(settles(trace, 1500ms, 20s)) << slurp(trace);
    std::vector<Exchange> all = exchanges(slurp(trace));
    ASSERT_EQ(all.size(), 4u) << slurp(trace);
    EXPECT_NE(upper(all[3].command).find("ATH"), std::string::npos) << all[3].command;
    EXPECT_EQ(final_result(all[3].answer), "OK") << all[3].answer;
    EXPECT_EQ(modem.stop(), 0);
}

// Reads what has come on `fd` into `got` until it holds `text`, for at most `limit`.
bool read_until(int fd, std::string& got, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return eventually([&] {
        char buf[512];
        pollfd pf{fd, POLLIN, 0};
        while (poll(&pf, 1, 0) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got.find(text) != std::string::npos;
    }, limit);
}

// The serial side on a TCP port, as an emulator plugs its serial port into a socket: AT
// commands from the client, a call to a host of the test, and the host closing is NO
// CARRIER to the client.
TEST(VModemProgram, SerialSideOnATcpPortDialsAndHearsTheFarSideClose) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    TempDir dir;
    uint16_t host_port = 0;
    const nettest::Sock far_host = nettest::listener(host_port);
    const std::string host = "127.0.0.1:" + std::to_string(host_port);

    FarProgram modem({p, "--tcp", "0", "--raw"}, {.output = dir.path() + "/modem.out"});
    std::string out;
    ASSERT_TRUE(eventually([&] { return !field(out = slurp(dir.path() + "/modem.out"), "tcp").empty(); }, 20s)) << out;
    int term = connect_to(field(out, "tcp"));
    ASSERT_GE(term, 0) << out;
    std::string got;
    // The client's arrival is the modem's DTR; its first command may come at once.
    const std::string at = "AT\r";
    ASSERT_EQ(write(term, at.data(), at.size()), ssize_t(at.size()));
    ASSERT_TRUE(read_until(term, got, "AT\r\r\nOK\r\n")) << got;
    const std::string dial = "ATD" + host + "\r";
    ASSERT_EQ(write(term, dial.data(), dial.size()), ssize_t(dial.size()));
    int far = -1;
    ASSERT_TRUE(eventually([&] {
        pollfd pf{far_host.fd, POLLIN, 0};
        if (poll(&pf, 1, 0) > 0) far = accept4(far_host.fd, nullptr, nullptr, SOCK_CLOEXEC);
        return far >= 0;
    }, 20s));
    ASSERT_TRUE(read_until(term, got, "\r\nCONNECT 2400\r\n")) << got;
    const std::string bye = "bye from the host";
    ASSERT_EQ(send(far, bye.data(), bye.size(), MSG_NOSIGNAL), ssize_t(bye.size()));
    close(far);
    EXPECT_TRUE(read_until(term, got, "CONNECT 2400\r\n" + bye + "\r\nNO CARRIER\r\n")) << got;
    close(term);
    EXPECT_EQ(modem.stop(), 0);
}

// The terminal side on a Unix socket (a virtual machine's serial console) and on a program
// (a dialer script): commands cross, and the far side's close or exit ends the run.
TEST(VModemProgram, SerialSideOnAUnixSocketOrAProgramRunsUntilItGoes) {
    const std::string p = program();
    if (p.empty()) GTEST_SKIP() << "varnel-modem is not built";
    TempDir dir;
    {
        nettest::UnixListener vm(dir.path() + "/vm.sock");
        FarProgram modem({p, "--unix", vm.path}, {.output = dir.path() + "/unix.out"});
        int term = vm.accept_one();
        ASSERT_GE(term, 0);
        std::string got;
        const std::string at = "AT\r";
        ASSERT_EQ(write(term, at.data(), at.size()), ssize_t(at.size()));
        EXPECT_TRUE(read_until(term, got, "AT\r\r\nOK\r\n")) << got;
        close(term);
        EXPECT_EQ(modem.wait(10s), 0);
        const std::string out = slurp(dir.path() + "/unix.out");
        EXPECT_NE(out.find("unix " + vm.path + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("varnel-modem: unix " + vm.path + " closed"), std::string::npos) << out;
    }
    {
        const std::string answer = dir.path() + "/answer";
        FarProgram modem({p, "--exec", "printf 'ATI\\r'; dd bs=1 count=17 of=" + answer + " 2>/dev/null"},
                         {.output = dir.path() + "/exec.out"});
        EXPECT_EQ(modem.wait(10s), 0);
        EXPECT_EQ(slurp(answer), "ATI\r\r\n240\r\n\r\nOK\r\n");
        const std::string out = slurp(dir.path() + "/exec.out");
        EXPECT_NE(out.find(" ended"), std::string::npos) << out;
    }
}

}  // namespace

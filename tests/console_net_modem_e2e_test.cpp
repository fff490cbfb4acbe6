// End to end over the network: two probax processes, each in a terminal of its own (a
// private tmux server each), with a virtual modem on COM1. The first answers calls on a
// TCP port of 127.0.0.1 (`--com1 modem,listen=PORT`) and is set to answer by itself
// (S0=1); the second dials 127.0.0.1:PORT from the modem menu (function 49), after adding
// '.' and ':' to the record's dial characters, as a user of PROBAX would. Both report
// CONNECT, text crosses both ways with the port functions, and the caller's hang-up is NO
// CARRIER on the other side. Every wait polls the pane a bounded number of times.
#include <gtest/gtest.h>

#include "tests/shell_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using shelltest::probax_path;
using shelltest::quote;
using shelltest::run;

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kTries = 150;  // polls per ordinary wait: 15 s

// A port of 127.0.0.1 that nothing listens on now (the system's pick).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

using shelltest::Pane;  // a terminal of its own for each probax

// One PROBAX function: its number, then each answer once its prompt shows, then a wait for
// `done`. The screen keeps the last function's lines until the next one starts, so a
// prompt counts only below the heading of this function ("Function : N"), and each answer
// only once it is echoed after its prompt.
struct Ask {
    std::string prompt, answer;
};

bool shows_after(const std::string& screen, const std::string& mark, const std::string& text) {
    size_t at = screen.rfind(mark);
    return at != std::string::npos && screen.find(text, at + mark.size()) != std::string::npos;
}

void call(const Pane& pane, const std::string& fn, const std::vector<Ask>& asks, const std::string& done,
          int tries = kTries) {
    const std::string heading = "Function : " + fn + "\n";
    pane.type(fn);
    pane.key("Enter");
    for (size_t i = 0; i < asks.size(); ++i) {
        const Ask& a = asks[i];
        ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return shows_after(s, heading, a.prompt + " :"); }))
            << pane.name() << ": function " << fn << " waiting for \"" << a.prompt << "\"\n" << pane.screen();
        pane.type(a.answer);
        pane.key("Enter");
        const std::string echoed = a.prompt + " : " + a.answer + "\n";
        ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return shows_after(s, heading, echoed); }))
            << pane.name() << ": function " << fn << " waiting for \"" << echoed << "\"\n" << pane.screen();
    }
    EXPECT_TRUE(pane.wait_text(done, tries)) << pane.name() << ": function " << fn << " waiting for \"" << done
                                             << "\"\n" << pane.screen();
}

// The key at the press-any-key wait, and back at the function prompt with a blank result line.
void any_key(const Pane& pane) {
    ASSERT_TRUE(pane.wait_text("Press any key to continue")) << pane.name() << "\n" << pane.screen();
    pane.type("x");
    EXPECT_TRUE(pane.wait_for([](const std::string& s) {
        return s.find("Press any key") == std::string::npos &&
               s.find("Return Code :       Function :") != std::string::npos;
    })) << pane.name() << "\n" << pane.screen();
}

// COM1 opened, the modem menu, and modem record 0 (on port 1) made.
void com1_modem(const Pane& pane) {
    call(pane, "1",
         {{"Port Number", "1"}, {"Input Queue Size", "50"}, {"Output Queue Size", "50"}, {"Interrupt Level", "4"},
          {"Port Address", "0x3F8"}},
         "Return Code : 0 Function : open_v1");
    any_key(pane);
    pane.type("103");
    pane.key("Enter");
    ASSERT_TRUE(pane.wait_text(" Modem Control Functions")) << pane.screen();
    call(pane, "41", {{"Enter index of modem (0-3)", "0"}}, "Return Code : 0 Function : struc_hm");
    any_key(pane);
}

// What the modem has said since the last look (function 46), as PROBAX shows it.
std::string responses(const Pane& pane) {
    call(pane, "46", {{"Number of Characters", "42"}}, "Function : resp_hm");
    std::string s = pane.screen();
    any_key(pane);
    return s;
}

// Function 51 until the state shows, for some 10 seconds at most.
bool dcd_becomes(const Pane& pane, const std::string& state) {
    for (int i = 0; i < 40; ++i) {
        call(pane, "51", {}, "Function : isdcd_hm");
        bool seen = pane.has("State of DCD = " + state);
        any_key(pane);
        if (seen) return true;
        std::this_thread::sleep_for(2 * kPoll);
    }
    return false;
}

// From the modem menu: a string written on COM1 (function 4), read there (function 7).
void write_text(const Pane& pane, const std::string& text) {
    call(pane, "4", {{"Port Number", "1"}, {"Upper bound", std::to_string(text.size())}, {"String", text}},
         "Return Code : 0 Function : wrtst_v1");
    any_key(pane);
}

// Reads until `text` has come (what came before it is kept on the screen's line).
bool read_text(const Pane& pane, const std::string& text) {
    std::string got;
    for (int i = 0; i < 20; ++i) {
        call(pane, "7", {{"Port Number", "1"}, {"Upper bound", "20"}}, "Function : rdst_v1");
        std::string s = pane.screen();
        const std::string mark = "String read      : ";
        if (size_t at = s.find(mark); at != std::string::npos) got += s.substr(at + mark.size(), s.find('\n', at) - at - mark.size());
        any_key(pane);
        if (got.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(2 * kPoll);
    }
    ADD_FAILURE() << pane.name() << " read \"" << got << "\"";
    return false;
}

TEST(ConsoleNetModemE2e, TwoProbaxCallEachOtherOverTcpAndHangUp) {
    const std::string probax = probax_path();
    if (probax.empty()) GTEST_SKIP() << "no probax binary: VARNEL_BUILD_DIR is unset or probax is not built";
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string where = "127.0.0.1:" + std::to_string(port);

    Pane callee("callee", 100, 30, kTries), caller("caller", 100, 30, kTries);
    ASSERT_TRUE(callee.ok() && caller.ok()) << callee.screen() << caller.screen();
    callee.type("clear; " + quote(probax) + " --com1 modem,listen=" + std::to_string(port) + "; echo STATUS=$?");
    callee.key("Enter");
    caller.type("clear; " + quote(probax) + " --com1 modem; echo STATUS=$?");
    caller.key("Enter");
    ASSERT_TRUE(callee.wait_text("Function :")) << callee.screen();
    ASSERT_TRUE(caller.wait_text("Function :")) << caller.screen();
    com1_modem(callee);
    com1_modem(caller);

    // The callee answers at the first ring.
    call(callee, "45", {{"Modem command", "S0=1"}}, "Return Code : 0 Function : cmd_hm");
    any_key(callee);
    EXPECT_NE(responses(callee).find("Response : <CR><LF>OK<CR><LF>"), std::string::npos);

    // The caller's record keeps '.' and ':' in a number, then dials the host.
    call(caller, "44", {{"Field to change (0 = exit)", "22"}, {"Valid dial characters", "TPR,;*#()-.:"}},
         "Return Code : 0 Function : altermd");
    EXPECT_TRUE(caller.has(" 22-Dial chars  = TPR,;*#()-.:")) << caller.screen();
    any_key(caller);
    call(caller, "49", {{"Number to dial", where}}, "Function : dial_hm", 3 * kTries);
    std::string s = caller.screen();
    EXPECT_NE(s.find("Response : <CR><LF>CONNECT 2400<CR><LF>"), std::string::npos) << s;
    EXPECT_NE(s.find("Return Code : 0 Function : dial_hm"), std::string::npos) << s;
    any_key(caller);

    // The callee rang and answered.
    EXPECT_TRUE(dcd_becomes(callee, "4")) << callee.screen();
    s = responses(callee);
    EXPECT_NE(s.find("<CR><LF>RING<CR><LF>"), std::string::npos) << s;
    EXPECT_NE(s.find("<CR><LF>CONNECT 2400<CR><LF>"), std::string::npos) << s;

    // Text both ways.
    write_text(caller, "hello");
    EXPECT_TRUE(read_text(callee, "hello")) << callee.screen();
    write_text(callee, "world");
    EXPECT_TRUE(read_text(caller, "world")) << caller.screen();

    // The caller hangs up: the callee loses its carrier and says NO CARRIER.
    call(caller, "50", {}, "Function : hngup_hm");
    EXPECT_TRUE(caller.has("Return Code : 0 Function : hngup_hm")) << caller.screen();
    any_key(caller);
    EXPECT_TRUE(dcd_becomes(callee, "0")) << callee.screen();
    s = responses(callee);
    EXPECT_NE(s.find("<CR><LF>NO CARRIER<CR><LF>"), std::string::npos) << s;

    for (const Pane* p : {&caller, &callee}) {
        p->type("0");
        p->key("Enter");
    }
    EXPECT_TRUE(caller.wait_text("STATUS=0")) << caller.screen();
    EXPECT_TRUE(callee.wait_text("STATUS=0")) << callee.screen();
}

}  // namespace

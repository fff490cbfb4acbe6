// End-to-end: a modem call made through PROBAX in real time. The real probax binary runs in
// a terminal of its own (a private tmux server) on its default wiring with a second modem:
// `probax --com3 modem` puts virtual Hayes modems on COM1 (5550001) and COM3 (5550003),
// on one phone exchange. Every wait polls the pane a bounded number of times.
//
// The console has one foreground: while COM1's record waits for the result of its dial,
// nothing runs for COM3 but its modem. So COM3's modem is set to answer by itself
// (S0=1) before COM1 dials, and COM3's side of the call is read afterwards.
#include <gtest/gtest.h>

#include "tests/shell_test_util.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using shelltest::probax_path;
using shelltest::quote;
using shelltest::run;

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kTries = 100;  // polls per ordinary wait: 10 s

using shelltest::Pane;  // a terminal of its own for each probax

// One entry at a PROBAX prompt, then a wait for what it brings.
void enter(const Pane& pane, const std::string& text, const std::string& then, int tries = kTries) {
    pane.type(text);
    pane.key("Enter");
    EXPECT_TRUE(pane.wait_text(then, tries)) << "after \"" << text << "\" waiting for \"" << then << "\"\n"
                                             << pane.screen();
}

// The key at the press-any-key wait, and back at the function prompt with a blank result line.
void any_key(const Pane& pane) {
    ASSERT_TRUE(pane.wait_text("Press any key to continue")) << pane.screen();
    pane.type("x");
    EXPECT_TRUE(pane.wait_for([](const std::string& s) {
        return s.find("Press any key") == std::string::npos &&
               s.find("Return Code :       Function :") != std::string::npos;
    })) << pane.screen();
}

void open_port(const Pane& pane, const char* port, const char* level, const char* address) {
    enter(pane, "1", "Port Number :");
    enter(pane, port, "Input Queue Size :");
    enter(pane, "50", "Output Queue Size :");
    enter(pane, "50", "Interrupt Level :");
    enter(pane, level, "Port Address :");
    enter(pane, address, "Return Code : 0 Function : open_v1");
    any_key(pane);
}

// Function 41 on `index`, then (for COM3) the record's port through the editor.
void modem_on(const Pane& pane, const char* index, const char* port) {
    enter(pane, "41", "Enter index of modem (0-3) :");
    enter(pane, index, "Return Code : 0 Function : struc_hm");
    any_key(pane);
    if (std::string(port) == "1") return;
    enter(pane, "44", "Field to change (0 = exit) :");
    enter(pane, "1", "Port number :");
    enter(pane, port, "Return Code : 0 Function : altermd");
    EXPECT_TRUE(pane.has("  1-Port no.    =     " + std::string(port))) << pane.screen();
    any_key(pane);
}

// Function 51 until the state shows, for some 8 seconds at most: the driver's DCD follows
// the modem's line (a modem reports a lost far carrier after 1.4 s).
bool dcd_becomes(const Pane& pane, const std::string& state) {
    for (int i = 0; i < 40; ++i) {
        enter(pane, "51", "Function : isdcd_hm");
        bool seen = pane.has("State of DCD = " + state);
        any_key(pane);
        if (seen) return true;
        std::this_thread::sleep_for(2 * kPoll);
    }
    return false;
}

TEST(ConsoleModemE2e, HelpShowsTheModemOnCom1) {
    const std::string probax = probax_path();
    if (probax.empty()) GTEST_SKIP() << "no probax binary: VARNEL_BUILD_DIR is unset or probax is not built";
    std::string out = run(quote(probax) + " --help");
    EXPECT_NE(out.find("COM1  0x03F8   4      virtual Hayes modem, number 5550001"), std::string::npos) << out;
    EXPECT_NE(out.find("modem[:NUMBER]"), std::string::npos) << out;
}

TEST(ConsoleModemE2e, Com1DialsTheAutoAnsweringModemOnCom3AndHangsUp) {
    const std::string probax = probax_path();
    if (probax.empty()) GTEST_SKIP() << "no probax binary: VARNEL_BUILD_DIR is unset or probax is not built";
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed: the terminal tests of probax need it";
    Pane pane("modem-e2e", 100, 30, kTries);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    pane.type("clear; " + quote(probax) + " --com3 modem; echo STATUS=$?");
    pane.key("Enter");
    ASSERT_TRUE(pane.wait_text("Function :")) << pane.screen();

    open_port(pane, "1", "4", "0x3F8");
    open_port(pane, "3", "5", "0x3E8");
    enter(pane, "103", " Modem Control Functions");

    // COM3's record (index 0): its modem answers after one ring.
    modem_on(pane, "0", "3");
    enter(pane, "45", "Modem command :");
    enter(pane, "S0=1", "Return Code : 0 Function : cmd_hm");
    EXPECT_TRUE(pane.has("         Characters written : 9")) << pane.screen();
    any_key(pane);
    enter(pane, "46", "Number of Characters :");
    enter(pane, "42", "Function : resp_hm");
    EXPECT_TRUE(pane.has("                   Response : <CR><LF>OK<CR><LF>")) << pane.screen();
    any_key(pane);

    // COM1's record (index 1) dials: dial tone, seven digits, a ring, the answer and the
    // handshake take some 8 seconds on the line.
    modem_on(pane, "1", "1");
    enter(pane, "49", "Number to dial :");
    enter(pane, "555-0003", "Function : dial_hm", 4 * kTries);
    std::string s = pane.screen();
    EXPECT_NE(s.find("                   Response : <CR><LF>CONNECT 2400<CR><LF>"), std::string::npos) << s;
    EXPECT_NE(s.find("                       Code : 10"), std::string::npos) << s;
    EXPECT_NE(s.find("Return Code : 0 Function : dial_hm"), std::string::npos) << s;
    any_key(pane);
    enter(pane, "51", "Function : isdcd_hm");
    EXPECT_TRUE(pane.has("               State of DCD = 4")) << pane.screen();
    any_key(pane);

    // COM3's side: its modem reported the ring and the connection, and has carrier.
    modem_on(pane, "0", "3");
    enter(pane, "46", "Number of Characters :");
    enter(pane, "42", "Function : resp_hm");
    EXPECT_TRUE(pane.has("                   Response : <CR><LF>RING<CR><LF><CR><LF>CONNECT 2400<CR><LF>"))
        << pane.screen();
    any_key(pane);
    EXPECT_TRUE(dcd_becomes(pane, "4")) << pane.screen();

    // COM1 hangs up; COM3's modem loses the carrier.
    modem_on(pane, "1", "1");
    enter(pane, "50", "Function : hngup_hm");
    EXPECT_TRUE(pane.has("Return Code : 0 Function : hngup_hm")) << pane.screen();
    any_key(pane);
    enter(pane, "51", "Function : isdcd_hm");
    EXPECT_TRUE(pane.has("               State of DCD = 0")) << pane.screen();
    any_key(pane);
    modem_on(pane, "0", "3");
    EXPECT_TRUE(dcd_becomes(pane, "0")) << pane.screen();
    enter(pane, "46", "Number of Characters :");
    enter(pane, "42", "Function : resp_hm");
    EXPECT_TRUE(pane.has("                   Response : <CR><LF>NO CARRIER<CR><LF>")) << pane.screen();
    any_key(pane);

    enter(pane, "0", "STATUS=");
    EXPECT_TRUE(pane.wait_text("STATUS=0")) << pane.screen();
    EXPECT_TRUE(pane.has(" COM1 was left open; it has been closed.")) << pane.screen();
}

}  // namespace

// End-to-end: the real probax binary in a terminal of its own (a private tmux server),
// driven with send-keys and read with capture-pane. This is the one place where real time
// cannot be avoided: every wait polls the pane a bounded number of times.
#include <gtest/gtest.h>

#include "tests/shell_test_util.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using shelltest::probax_path;
using shelltest::quote;
using shelltest::run;

constexpr int kTries = 100;  // polls of the pane per wait
constexpr auto kPoll = std::chrono::milliseconds(100);

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

#define NEED_PROBAX()                                                                                     \
    const std::string probax = probax_path();                                                             \
    if (probax.empty())                                                                                   \
        GTEST_SKIP() << "no probax binary: VARNEL_BUILD_DIR is unset (run under ctest) or probax is not " \
                        "built (VARNEL_HOST=OFF)"

#define NEED_TMUX() \
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed: the terminal tests of probax need it"

// A shell in a terminal of its own, with a folder of its own for the files of the test.
class Pane : public shelltest::Pane {
public:
    Pane(int cols, int rows) : shelltest::Pane("e2e", cols, rows, kTries), dir_("/tmp/" + socket()) {
        std::system(("mkdir -p " + quote(dir_)).c_str());
    }
    ~Pane() {
        tmux("kill-server");  // nothing in it writes there any more
        std::system(("rm -rf " + quote(dir_)).c_str());
    }

    const std::string& dir() const { return dir_; }

    // probax's exit status, echoed by the shell after it.
    int wait_status() const {
        std::smatch m;
        std::regex re("STATUS=([0-9]+)");
        std::string s;
        bool found = wait_for([&](const std::string& scr) {
            s = scr;
            return std::regex_search(s, m, re);
        });
        return found ? std::stoi(m[1]) : -1;
    }
    // The shell's terminal modes after probax: canonical input and echo again.
    bool terminal_restored() const {
        type_line("stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | "
                  "sed 's/^/MODE:/'");
        bool got = wait_for([](const std::string& s) {
            return s.find("MODE:icanon") != std::string::npos || s.find("MODE:-icanon") != std::string::npos;
        });
        if (!got) return false;
        // Give the second line its moment, then judge.
        wait_for([](const std::string& s) {
            return s.find("MODE:echo") != std::string::npos || s.find("MODE:-echo") != std::string::npos;
        });
        std::string s = screen();
        return s.find("MODE:icanon") != std::string::npos && s.find("MODE:echo") != std::string::npos &&
               s.find("MODE:-icanon") == std::string::npos && s.find("MODE:-echo") == std::string::npos;
    }

private:
    std::string dir_;
};

const char kBanner[] = "PROBAX -- Test of VARNEL Functions";
// Starts probax in the pane and waits for its function prompt.
void start(const Pane& pane, const std::string& probax, const std::string& args = {}) {
    pane.type_line("clear; sh -c 'echo $$ > " + pane.dir() + "/pid; exec \"$0\" \"$@\"' " + quote(probax) +
                   (args.empty() ? "" : " " + args) + "; echo STATUS=$?");
    EXPECT_TRUE(pane.wait_text("Function :")) << pane.screen();
}

pid_t probax_pid(const Pane& pane) {
    std::ifstream f(pane.dir() + "/pid");
    pid_t pid = 0;
    f >> pid;
    return pid;
}

// One entry at a PROBAX prompt, and a wait for what it brings.
void enter(const Pane& pane, const std::string& text, const std::string& then) {
    pane.type(text);
    pane.key("Enter");
    EXPECT_TRUE(pane.wait_text(then)) << "after \"" << text << "\" waiting for \"" << then << "\"\n" << pane.screen();
}

// The press-any-key wait at the end of a command, and back at the function prompt.
void any_key(const Pane& pane) {
    EXPECT_TRUE(pane.wait_text("Press any key to continue")) << pane.screen();
    pane.type("x");
    // The next cycle has drawn its menu: the result line is blank again.
    EXPECT_TRUE(pane.wait_for([](const std::string& s) {
        return s.find("Press any key") == std::string::npos &&
               s.find("Return Code :       Function :") != std::string::npos;
    })) << pane.screen();
}

// ---------------------------------------------------------------- without a terminal

TEST(HostE2e, HelpShowsTheWiringAndExitsZero) {
    NEED_PROBAX();
    std::string out = run(quote(probax) + " --help; echo STATUS=$?");
    EXPECT_NE(out.find("usage: probax"), std::string::npos) << out;
    EXPECT_NE(out.find("null:comN"), std::string::npos) << out;
    EXPECT_NE(out.find("COM3  0x03E8   5      null-modem cable to COM4"), std::string::npos) << out;
    EXPECT_NE(out.find("COM4  0x02E8   7      null-modem cable to COM3"), std::string::npos) << out;
    EXPECT_NE(out.find("STATUS=0"), std::string::npos) << out;
}

TEST(HostE2e, BadArgumentsGiveAMessageOnStderrAndStatusTwo) {
    NEED_PROBAX();
    struct Case {
        std::string args, message;
    };
    for (const Case& c : std::vector<Case>{{"--com9 loopback", "unknown option '--com9'"},
                                           {"--com1 wet-string", "unknown wire 'wet-string'"},
                                           {"--com3 loopback,irq=12", "from 2 to 7"},
                                           {"--machine pdp11", "unknown profile 'pdp11'"},
                                           {"--com2", "--com2 needs a WIRE"}}) {
        // stderr only, through the pipe; stdout stays empty.
        std::string out = run(quote(probax) + " " + c.args + " 2>&1 >" + "/dev/null; echo STATUS=$?");
        EXPECT_NE(out.find("probax: "), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find("STATUS=2"), std::string::npos) << c.args << ": " << out;
        std::string stdout_only = run(quote(probax) + " " + c.args + " 2>/dev/null");
        EXPECT_EQ(stdout_only, "") << c.args;
    }
}

TEST(HostE2e, WithoutATerminalItSaysSo) {
    NEED_PROBAX();
    std::string out = run(quote(probax) + " </dev/null 2>&1; echo STATUS=$?");  // output into a pipe
    EXPECT_NE(out.find("probax: needs a terminal"), std::string::npos) << out;
    EXPECT_NE(out.find("STATUS=1"), std::string::npos) << out;
}

// ---------------------------------------------------------------- in a terminal

TEST(HostE2e, BannerMenusAndKeys) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    start(pane, probax);
    std::string s = pane.screen();
    EXPECT_NE(s.find(kBanner), std::string::npos) << s;
    EXPECT_NE(s.find(" Level One Functions"), std::string::npos) << s;
    EXPECT_NE(s.find("  0 - Exit                1 - open_v1              2 - close_v1"), std::string::npos) << s;
    EXPECT_NE(s.find(" 100 - Inspect I/O buffer    102 - Level 2 Menu    103 - Modem Control Menu"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("Return Code :       Function :"), std::string::npos) << s;

    // Backspace takes the X back, so the line holds a number.
    pane.type("X");
    pane.key("BSpace");
    enter(pane, "102", " Level Two Functions");
    EXPECT_NE(pane.screen().find(" 31 - open_v2            32 - close_v2           33 - setop_v2"),
              std::string::npos)
        << pane.screen();
    // Escape cancels the line typed so far: "99" is gone, 103 counts.
    pane.type("99");
    pane.key("Escape");
    enter(pane, "103", " Modem Control Functions");
    // Extended keys: F3 copies the last line (the template) and Right one character of it.
    pane.key("F3");
    EXPECT_TRUE(pane.wait_text("Function : 103")) << pane.screen();
    pane.key("BSpace");
    enter(pane, "2", " Level Two Functions");
    pane.key("Right");
    pane.key("Right");
    EXPECT_TRUE(pane.wait_text("Function : 10")) << pane.screen();
    enter(pane, "3", " Modem Control Functions");
    // Left erases the last character as Backspace does.
    pane.type("7");
    pane.key("Left");
    enter(pane, "101", " Level One Functions");
    // An unknown number: its message gives way to the press-any-key prompt, no result line.
    enter(pane, "99", "Press any key to continue ...");
    EXPECT_NE(pane.screen().find("Return Code :       Function :"), std::string::npos) << pane.screen();
    any_key(pane);
    enter(pane, "0", "STATUS=");
    EXPECT_EQ(pane.wait_status(), 0) << pane.screen();
}

TEST(HostE2e, LoopbackSessionOnCom2ThenExitClosesCom1) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    start(pane, probax);

    // open_v1 on COM1 (the modem) and COM2 (the loopback plug).
    enter(pane, "1", "Port Number :");
    enter(pane, "1", "Input Queue Size :");
    enter(pane, "50", "Output Queue Size :");
    enter(pane, "50", "Interrupt Level :");
    enter(pane, "4", "Port Address :");
    enter(pane, "0x3F8", "Return Code : 0 Function : open_v1");
    any_key(pane);
    enter(pane, "1", "Port Number :");
    enter(pane, "2", "Input Queue Size :");
    enter(pane, "50", "Output Queue Size :");
    enter(pane, "50", "Interrupt Level :");
    enter(pane, "3", "Port Address :");
    enter(pane, "0x2F8", "Return Code : 0 Function : open_v1");
    any_key(pane);
    // wrtst_v1 "hello" out on COM2, rdst_v1 reads it back in.
    enter(pane, "4", "Port Number :");
    enter(pane, "2", "Upper bound :");
    enter(pane, "5", "String :");
    enter(pane, "hello", "Return Code : 0 Function : wrtst_v1");
    any_key(pane);
    // The five characters take their time round the plug (2 ms each at 2400 bit/s): ask
    // qsize_v1 until they are all in.
    bool all_in = false;
    for (int i = 0; i < 20 && !all_in; ++i) {
        enter(pane, "9", "Port Number :");
        enter(pane, "2", "Function : qsize_v1");
        all_in = pane.screen().find(" Input queue size :   5") != std::string::npos;
        any_key(pane);
    }
    EXPECT_TRUE(all_in) << pane.screen();
    enter(pane, "7", "Port Number :");
    enter(pane, "2", "Upper bound :");
    enter(pane, "5", "Return Code : 0 Function : rdst_v1");
    EXPECT_NE(pane.screen().find(" String read      : hello"), std::string::npos) << pane.screen();
    any_key(pane);
    // close_v1 on COM2; COM1 is left open.
    enter(pane, "2", "Port Number :");
    enter(pane, "2", "Return Code : 0 Function : close_v1");
    any_key(pane);
    enter(pane, "0", "STATUS=");
    EXPECT_EQ(pane.wait_status(), 0) << pane.screen();
    std::string s = pane.screen();
    EXPECT_NE(s.find(" COM1 was left open; it has been closed."), std::string::npos) << s;
    EXPECT_EQ(s.find("COM2 was left open"), std::string::npos) << s;
    EXPECT_EQ(s.find(kBanner), std::string::npos) << "the final screen, not the menu, stays\n" << s;
}

// Colours and the bell, read in a second window of the session: tmux keeps a window's
// bell flag while another window is the active one.
TEST(HostE2e, AttributesBecomeColoursAndBelRingsTheBell) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    pane.window("probax", "env LANG=C.UTF-8 " + quote(probax));
    auto screen = [&] { return pane.tmux("capture-pane -e -p -t s:probax"); };
    auto bell = [&] { return pane.tmux("display -p -t s:probax '#{window_bell_flag}'"); };
    auto has = [&](const std::string& text) {
        for (int i = 0; i < kTries; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    };
    ASSERT_TRUE(has("Function :")) << screen();
    EXPECT_EQ(bell(), "0\n") << "no bell while the screen is drawn";

    // SGR codes as tmux reports them: black on light grey (30, 47) for 0x70, bright red
    // (91) for 0x0C.
    std::string s = screen();
    std::regex work("\x1b\\[30m\x1b\\[47m +Function :");
    EXPECT_TRUE(std::regex_search(s, work)) << s;
    pane.Tmux::type("probax", "99");
    pane.Tmux::key("probax", "Enter");
    // "Unknown function request." in light red, taken over by the press-any-key text.
    ASSERT_TRUE(has("\x1b[91mPress any key to continue")) << screen();
    bool rang = false;
    for (int i = 0; i < kTries && !rang; ++i) {
        rang = bell() == "1\n";
        if (!rang) std::this_thread::sleep_for(kPoll);
    }
    EXPECT_TRUE(rang) << "the BEL reached the terminal";
}

// A trace that cannot be written (a full disk): the session runs, and after it probax
// says so once on stderr and exits 1 where it would have exited 0.
TEST(HostE2e, ATraceWriteErrorIsSaidAfterExitWithStatusOne) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    start(pane, probax, "--trace /dev/full");
    enter(pane, "0", "STATUS=");
    EXPECT_EQ(pane.wait_status(), 1) << pane.screen();
    const std::string said = "probax: --trace /dev/full: cannot write: No space left on device (the trace ends early)";
    EXPECT_TRUE(pane.wait_text(said)) << pane.screen();
    EXPECT_EQ(pane.count(said), 1u) << pane.screen();
}

TEST(HostE2e, CtrlCEndsAtOnceWith130AndRestoresTheTerminal) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    start(pane, probax);
    // At the press-any-key wait of a command, with COM2 open.
    enter(pane, "1", "Port Number :");
    enter(pane, "2", "Input Queue Size :");
    enter(pane, "50", "Output Queue Size :");
    enter(pane, "50", "Interrupt Level :");
    enter(pane, "3", "Port Address :");
    enter(pane, "0x2F8", "Return Code : 0 Function : open_v1");
    pane.key("C-c");
    EXPECT_EQ(pane.wait_status(), 130) << pane.screen();
    EXPECT_TRUE(pane.terminal_restored()) << pane.screen();
}

TEST(HostE2e, SigtermRestoresTheTerminal) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    start(pane, probax);
    pid_t pid = probax_pid(pane);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(pane.wait_status(), 128 + SIGTERM) << pane.screen();
    EXPECT_TRUE(pane.terminal_restored()) << pane.screen();
}

// Pastes far longer than the PC's keyboard buffer (15 keys) arrive whole: an open_v1 on
// COM2 in one paste of 18 keys, then a wrtst_v1 of 40 characters in one paste of 47, which
// rdst_v1 reads back round the loopback plug.
TEST(HostE2e, APasteLongerThanTheKeyboardBufferArrivesWhole) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(100, 30);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    start(pane, probax);
    const std::string forty = "The quick brown fox jumps over 012345678";
    ASSERT_EQ(forty.size(), 40u);
    pane.type("1\r2\r50\r50\r3\r0x2F8\r");
    EXPECT_TRUE(pane.wait_text("Return Code : 0 Function : open_v1")) << pane.screen();
    any_key(pane);
    pane.type("4\r2\r40\r" + forty + "\r");
    EXPECT_TRUE(pane.wait_text("Return Code : 0 Function : wrtst_v1")) << pane.screen();
    any_key(pane);
    bool all_in = false;
    for (int i = 0; i < 20 && !all_in; ++i) {
        enter(pane, "9", "Port Number :");
        enter(pane, "2", "Function : qsize_v1");
        all_in = pane.screen().find(" Input queue size :  40") != std::string::npos;
        any_key(pane);
    }
    EXPECT_TRUE(all_in) << pane.screen();
    enter(pane, "7", "Port Number :");
    enter(pane, "2", "Upper bound :");
    enter(pane, "40", "Return Code : 0 Function : rdst_v1");
    EXPECT_NE(pane.screen().find(" String read      : " + forty), std::string::npos) << pane.screen();
    any_key(pane);
    pane.key("C-c");
    EXPECT_EQ(pane.wait_status(), 130) << pane.screen();
}

TEST(HostE2e, SmallTerminalIsToldAndTheScreenComesBackWhenEnlarged) {
    NEED_PROBAX();
    NEED_TMUX();
    Pane pane(60, 20);
    ASSERT_TRUE(pane.ok()) << pane.screen();
    pane.type_line("clear; " + quote(probax) + "; echo STATUS=$?");
    EXPECT_TRUE(pane.wait_text("at least 80 columns and 25 rows")) << pane.screen();
    EXPECT_NE(pane.screen().find("this one has 60 columns and 20 rows"), std::string::npos) << pane.screen();
    pane.tmux("resize-window -t s -x 100 -y 30");
    EXPECT_TRUE(pane.wait_text(kBanner)) << pane.screen();
    EXPECT_EQ(pane.screen().find("at least 80 columns"), std::string::npos) << pane.screen();
    pane.key("C-c");
    EXPECT_EQ(pane.wait_status(), 130) << pane.screen();
}

}  // namespace

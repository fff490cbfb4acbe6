// End to end with a terminal program not written here: probax with COM2 on a pty behind a
// link, picocom on the link, both in windows of a private tmux server. PROBAX opens COM2,
// writes with wrtst_v1, reads what is typed in picocom with rdst_v1, and sees DCD drop
// with stat_v1 when picocom exits. Bad endpoint arguments end probax with status 2 before
// its screen starts. Every wait polls a bounded number of times.
#include <gtest/gtest.h>

#include "tests/shell_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using shelltest::probax_path;
using shelltest::quote;
using shelltest::run;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// probax and picocom in windows of a private tmux server, with a folder for the test's files.
class Tmux : public shelltest::Tmux {
public:
    Tmux() : shelltest::Tmux("ep"), dir_("/tmp/" + socket()) { std::system(("mkdir -p " + quote(dir_)).c_str()); }
    ~Tmux() {
        tmux("kill-server");  // ends probax and picocom with their windows
        std::system(("rm -rf " + quote(dir_)).c_str());
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Answers to a PROBAX function: each value, then the next prompt (or result) appears.
void answer(const Tmux& t, const std::vector<std::pair<std::string, std::string>>& steps) {
    for (const auto& [text, then] : steps) {
        t.type("p", text);
        t.key("p", "Enter");
        EXPECT_TRUE(t.wait_text("p", then)) << "after '" << text << "' waiting for '" << then << "'\n" << t.screen("p");
    }
}

void next_menu(const Tmux& t) {
    t.type("p", "x");
    EXPECT_TRUE(t.wait_for("p", [](const std::string& s) {
        return s.find("Press any key") == std::string::npos && s.find("Function :") != std::string::npos;
    })) << t.screen("p");
}

// The word stat_v1 returns (modem status in its low byte: DCD is 0x80).
int stat_word(const Tmux& t) {
    answer(t, {{"21", "Port Number"}, {"2", "Function : stat_v1"}});
    std::smatch m;
    std::string s = t.screen("p");
    if (!std::regex_search(s, m, std::regex("Return Code : ([0-9A-F]{4}) Function : stat_v1"))) return -1;
    int w = std::stoi(m[1], nullptr, 16);
    next_menu(t);
    return w;
}

TEST(EndpointE2e, PicocomOnAPtyTalksToProbax) {
    const std::string probax = probax_path();
    if (probax.empty()) GTEST_SKIP() << "no probax binary";
    if (!have("tmux") || !have("picocom")) GTEST_SKIP() << "tmux and picocom are needed";
    Tmux t;
    const std::string link = t.dir() + "/com2", trace = t.dir() + "/trace";
    t.window("p", "env LANG=C.UTF-8 " + quote(probax) + " --com2 pty:" + link + " --trace " + trace);
    ASSERT_TRUE(t.wait_text("p", "Function :")) << t.screen("p");
    t.window("c", "picocom --quiet --baud 9600 --flow n " + link);
    ASSERT_TRUE(t.wait_for("c", [](const std::string&) { return true; }));
    // COM2 opened at 0x2F8, level 3.
    answer(t, {{"1", "Port Number"}, {"2", "Input Queue Size"}, {"50", "Output Queue Size"}, {"50", "Interrupt Level"},
               {"3", "Port Address"}, {"760", "Function : open_v1"}});
    EXPECT_NE(t.screen("p").find("Return Code : 0 Function : open_v1"), std::string::npos) << t.screen("p");
    next_menu(t);
    // picocom holds the slave open: DCD is on.
    int on = stat_word(t);
    EXPECT_TRUE(on >= 0 && (on & 0x80)) << std::hex << on;
    answer(t, {{"4", "Port Number"}, {"2", "Upper bound"}, {"5", "String"}, {"hello", "Function : wrtst_v1"}});
    next_menu(t);
    EXPECT_TRUE(t.wait_text("c", "hello")) << t.screen("c");
    t.type("c", "world");
    // The read below shows what came: the five characters, once qsize_v1 counts them all
    // (a loaded host may be slow to carry picocom's typing).
    bool all_in = false;
    for (int i = 0; i < 50 && !all_in; ++i) {
        answer(t, {{"9", "Port Number"}, {"2", "Function : qsize_v1"}});
        all_in = t.screen("p").find("Input queue size :   5") != std::string::npos;
        next_menu(t);
    }
    EXPECT_TRUE(all_in) << t.screen("p");
    answer(t, {{"7", "Port Number"}, {"2", "Upper bound"}});
    t.type("p", "20");
    t.key("p", "Enter");
    EXPECT_TRUE(t.wait_text("p", "String read      : world")) << t.screen("p");
    next_menu(t);
    // picocom exits (C-a C-x): the last holder of the slave is gone and DCD drops.
    t.key("c", "C-a");
    t.key("c", "C-x");
    bool dropped = false;
    for (int i = 0; i < 20 && !dropped; ++i) {
        int w = stat_word(t);
        dropped = w >= 0 && !(w & 0x80);
    }
    EXPECT_TRUE(dropped);
    // Ctrl-C ends probax; its trace is complete once the port is unplugged, and the link goes.
    t.key("p", "C-c");
    std::string tr;
    for (int i = 0; i < 100 && tr.find("COM2 unplug") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream f(trace);
        std::stringstream ss;
        ss << f.rdbuf();
        tr = ss.str();
    }
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link outlived probax";
    for (const char* want : {"COM2 open   far side", "COM2 tx     68 'h'", "COM2 rx     77 'w'", "COM2 close  far side"})
        EXPECT_NE(tr.find(want), std::string::npos) << want << "\n" << tr.substr(0, 3000);
}

TEST(EndpointE2e, BadEndpointsEndProbaxWithStatusTwoBeforeTheScreen) {
    const std::string probax = probax_path();
    if (probax.empty()) GTEST_SKIP() << "no probax binary";
    char dir[] = "/tmp/varnel-bad-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string taken = std::string(dir) + "/taken";
    std::ofstream(taken) << "a file of someone else's\n";
    struct Case {
        std::string args, message;
    };
    for (const Case& c : std::vector<Case>{
             {"--com2 tty:/nonexistent/ttyUSB9", "--com2 tty:/nonexistent/ttyUSB9: No such file or directory"},
             {"--com1 tty:/dev/null", "--com1 tty:/dev/null: not a terminal device"},
             {"--com3 pty:" + taken, "already exists"},
             {"--com2 tty:", "needs the device's PATH"},
             {"--com1 replay:/nonexistent/s.trace", "--com1 replay:/nonexistent/s.trace: No such file or directory"},
             {"--com4 replay:" + taken, "--com4 replay:" + taken + ":1: not a varnel line trace"},
             {"--trace " + taken + " --com1 replay:" + taken, "it is the --trace file too"}}) {
        // Run on a terminal of its own would show the screen; here stdout is a pipe, and
        // nothing but the message may come out.
        std::string out = run(quote(probax) + " " + c.args + " 2>&1; echo STATUS=$?");
        EXPECT_NE(out.find("probax: "), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find("STATUS=2"), std::string::npos) << c.args << ": " << out;
        EXPECT_EQ(out.find("\x1b"), std::string::npos) << c.args << ": the terminal was touched";
    }
    std::ifstream f(taken);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "a file of someone else's");
    std::system(("rm -rf " + quote(dir)).c_str());
}

// Files that probax must not wait on or read without end: each refused at once, with a
// short message and status 2, and an earlier trace left as it was when a later part of the
// setup fails. `timeout` bounds each run (a probax that waited would end with 124).
TEST(EndpointE2e, BadFilesEndProbaxAtOnceAndLeaveAnEarlierTraceAlone) {
    const std::string probax = probax_path();
    if (probax.empty()) GTEST_SKIP() << "no probax binary";
    char dir[] = "/tmp/varnel-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", earlier = std::string(dir) + "/earlier.trace";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(earlier) << "an earlier trace\n";
    struct Case {
        std::string args, message;
    };
    for (const Case& c : std::vector<Case>{
             {"--trace " + fifo, "probax: --trace " + fifo + ": a FIFO: the trace is written to a regular file"},
             {"--com1 replay:" + fifo, "probax: --com1 replay:" + fifo + ": a FIFO, not a file"},
             {"--phonebook " + fifo, "probax: --phonebook " + fifo + ": cannot read: a FIFO, not a file"},
             {"--com2 replay:/dev/zero", "probax: --com2 replay:/dev/zero:1: the line is longer than 8192 bytes: '\\x00"},
             {"--phonebook /dev/zero", "probax: --phonebook /dev/zero:1: the line is longer than 8192 bytes: '\\x00"},
             {"--trace " + earlier + " --com2 tty:/nonexistent/ttyUSB9", "probax: --com2 tty:/nonexistent/ttyUSB9: "},
             {"--trace " + earlier + " --com2 loopback --com4 pty:" + earlier, "probax: --com4 pty:" + earlier}}) {
        std::string out = run("timeout 20 " + quote(probax) + " " + c.args + " 2>&1; echo STATUS=$?");
        EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.args << ": " << out;
        EXPECT_NE(out.find("STATUS=2"), std::string::npos) << c.args << ": " << out;
        EXPECT_LT(out.size(), 300u) << c.args << ": " << out;
    }
    std::ifstream f(earlier);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "an earlier trace\n");
    std::system(("rm -rf " + quote(dir)).c_str());
}

}  // namespace

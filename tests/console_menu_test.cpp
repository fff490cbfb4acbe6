// PROBAX's dialogue: the three menus, function numbers, the result line with its bell, unknown
// requests, the exit and start-up.
#include <gtest/gtest.h>

#include "console_test_util.h"
#include "level1/level1.h"

namespace {

using contest::kLevelOneMenu;
using contest::kLevelTwoMenu;
using contest::kModemMenu;
using contest::patch;
using contest::screen;

TEST(ConsoleMenu, MenusSwitchAndNumbersMayBeHexadecimal) {
    contest::ProbaxSession s;
    s.start();
    EXPECT_EQ(s.screen(), kLevelOneMenu);
    s.type("102\r");
    EXPECT_EQ(s.screen(), kLevelTwoMenu);
    // The level already shown is drawn again: no result line, no wait in between.
    int waits = s.waits();
    // Exactly one further wait is expected, the one for the next function number. A result line
    // would add a second for its key press.
    s.type("102\r");
    EXPECT_EQ(s.screen(), kLevelTwoMenu);
    EXPECT_EQ(s.waits(), waits + 1);
    s.type("103\r");
    EXPECT_EQ(s.screen(), kModemMenu);
    s.type("0x65\r");  // 101
    EXPECT_EQ(s.screen(), kLevelOneMenu);
    // Numbers follow the C prefixes: 0x65 is 6 * 16 + 5 = 101, and 0146 is 64 + 4 * 8 + 6 = 102.
    s.type("0146\r");  // octal 102
    EXPECT_EQ(s.screen(), kLevelTwoMenu);
}

TEST(ConsoleMenu, ExitClearsTheScreenAndReturnsZero) {
    contest::ProbaxSession s;
    s.start();
    s.type("0\r");
    // The exit code means something only once the program has ended, so the test stops here if it
    // has not.
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.exit_code(), 0);
    // The whole picture is spelled out instead of patching a menu, since exit must leave no menu
    // text or colours: all 25 rows are blank in attribute 07.
    EXPECT_EQ(s.screen(), screen(R"(
 0|
 1|
 2|
 3|
 4|
 5|
 6|
 7|
 8|
 9|
10|
11|
12|
13|
14|
15|
16|
17|
18|
19|
20|
21|
22|
23|
24|
attr 0-24:07
cursor 0,0 lines 6-7 bells 0
)"));
    // The console's memory went back to the heap.
    EXPECT_EQ(s.m().heap_used_blocks(), 0u);
}

TEST(ConsoleMenu, UnknownRequestsRingAndKeepTheMenu) {
    // 30 and 37 lie just outside the level-two range 31 to 36, and 104 just past the menu numbers
    // 101 to 103. 0xFFFF is the 16-bit pattern of -1, and 32767 is the largest signed 16-bit
    // value.
    const char* const entries[] = {"-1", "26", "30", "37", "40", "55", "99", "104", "0xFFFF", "32767"};
    contest::ProbaxSession s;
    s.start();
    s.type("102\r");
    for (const char* e : entries) {
        s.type(std::string(e) + "\r");
        // The entry is echoed as typed, so row 1 has to be built from the text and not from its
        // numeric value.
        std::string row1 = std::string(" 1|                   Function : ") + e;
        // Return code and function name stay empty because no library function was called. The
        // attribute runs of row 24 cover 2 + 25 + 13 + 40 = 80 columns, the 25 being the words of
        // the key prompt.
        EXPECT_EQ(s.screen(), patch(kLevelTwoMenu, row1 + R"(
24|  Press any key to continue ...          Return Code :       Function :
attr 0-8:70 9-23:07 24:07*2,0C*25,07*13,70*40
cursor 24,31 lines 6-7 bells 1
)")) << e;
        // Any key brings back the untouched menu, so each entry in the loop starts from the same
        // screen.
        s.type(" ");
        EXPECT_EQ(s.screen(), kLevelTwoMenu) << e;
    }
}

TEST(ConsoleMenu, AFunctionNumberLineWithoutANumberIsAskedAgain) {
    contest::ProbaxSession s;
    s.start();
    // Text that is not a number gets no result line and no key wait. The prompt simply reappears
    // one row lower.
    s.type("abc\r");
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : abc
 2|                 Function :
cursor 2,28 lines 6-7 bells 1
)"));
    // An empty line is treated the same way, moving the prompt on to row 3.
    s.type("\r");
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : abc
 2|                 Function :
 3|                 Function :
cursor 3,28 lines 6-7 bells 1
)"));
    // A valid number is still accepted at the third prompt, and drawing the new menu removes the
    // rejected lines.
    s.type("103\r");
    EXPECT_EQ(s.screen(), kModemMenu);
}

TEST(ConsoleMenu, ResultLineRingsForANonzeroCodeOnly) {
    contest::ProbaxSession s;
    s.start();
    s.run({"15", "2"});  // iflsh_v1 on a port that is not open: 3
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 15
 2| Port Number : 2
24|  Press any key to continue ...          Return Code : 3 Function : iflsh_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    EXPECT_EQ(s.screen(), kLevelOneMenu);
    s.run({"1", "2", "10", "10", "3", "0x2F8"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 1
 2|       Port Number : 2
 3|  Input Queue Size : 10
 4| Output Queue Size : 10
 5|   Interrupt Level : 3
 6|      Port Address : 0x2F8
24|  Press any key to continue ...          Return Code : 0 Function : open_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // The same request as at the start now gives 0 without a bell; the only difference is that
    // port 2 has been opened.
    s.run({"15", "2"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 15
 2| Port Number : 2
24|  Press any key to continue ...          Return Code : 0 Function : iflsh_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

TEST(ConsoleMenu, ExitClosesEveryPortLeftOpen) {
    contest::ProbaxSession s;
    s.start();
    // Ports 1, 3 and 4 are opened and 2 is skipped, so the exit messages must follow the open
    // ports in ascending order and leave out COM2.
    s.run({"1", "1", "10", "10", "4", "0x3F8"});
    s.type("x");
    s.run({"1", "3", "10", "10", "5", "0x3E8"});
    s.type("x");
    s.run({"1", "4", "10", "10", "7", "0x2E8"});
    s.type("x");
    s.type("0\r");
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_EQ(s.screen(), screen(R"(
 0| COM1 was left open; it has been closed.
 1| COM3 was left open; it has been closed.
 2| COM4 was left open; it has been closed.
 3|
 4|
 5|
 6|
 7|
 8|
 9|
10|
11|
12|
13|
14|
15|
16|
17|
18|
19|
20|
21|
22|
23|
24|
attr 0-24:07
cursor 3,0 lines 6-7 bells 0
)"));
    // Asks the library directly after the console has ended: RC_NOT_OPEN for all four ports shows
    // that the closing really happened and was not just announced.
    for (int port = 1; port <= 4; ++port) EXPECT_EQ(close_v1(int16_t(port)), RC_NOT_OPEN) << port;
    EXPECT_EQ(s.m().heap_used_blocks(), 0u);
}

TEST(ConsoleMenu, WithoutMemoryForItsBuffersTheConsoleEndsWithStatusOne) {
    contest::ProbaxSession s;
    // The limit has to be in place before start, because the console obtains its buffers while
    // starting up.
    s.m().heap_limit(3 * 128);  // three port buffers at most
    s.start();
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.exit_code(), 1);
    // The message alone is on screen: the console gives up before drawing a menu or asking for a
    // function.
    EXPECT_EQ(s.screen(), screen(R"(
 0| PROBAX: not enough memory for its buffers.
 1|
 2|
 3|
 4|
 5|
 6|
 7|
 8|
 9|
10|
11|
12|
13|
14|
15|
16|
17|
18|
19|
20|
21|
22|
23|
24|
attr 0-24:07
cursor 1,0 lines 6-7 bells 0
)"));
    // Blocks obtained before the shortage was noticed must be given back as well.
    EXPECT_EQ(s.m().heap_used_blocks(), 0u);
}

}  // namespace

// PROBAX's handlers of the level-two functions 31-36.
#include <gtest/gtest.h>

#include <string>

#include "console_test_util.h"
#include "level1/level1.h"

namespace {

using contest::kLevelTwoMenu;
using contest::patch;
using wire::kMilli;

// Base picture for functions that wipe the menu to make room, such as the option table or the text
// of a successful timed read. Functions that leave the menu standing are compared against
// kLevelTwoMenu instead.
const std::string kBlank = contest::without_menu(kLevelTwoMenu);

// Each test gets a fresh session, so ports opened or options set in one test cannot leak into the
// next.
class ConsoleLevelTwo : public testing::Test {
protected:
    contest::ProbaxSession s;

    // Entry 102 selects the level-two menu, so every test begins at its function prompt.
    void SetUp() override {
        s.start();
        s.type("102\r");
    }
    // Runs even when an ASSERT ends the test body early, so faults are reported for failed tests
    // too.
    void TearDown() override { EXPECT_TRUE(s.m().faults().empty()); }

    // Opens a port with both queues at 100 and dismisses the result line, leaving the menu ready
    // for the next request. A failed ASSERT returns from this helper alone: the calling test
    // carries on, and its later checks may then fail as well.
    void open_v2(const char* port, const char* level, const char* address) {
        s.run({"31", port, "100", "100", level, address});
        ASSERT_NE(s.screen().find("Return Code : 0 Function : open_v2"), std::string::npos) << s.screen();
        s.type("x");
    }
};

TEST_F(ConsoleLevelTwo, OpenAndCloseWithTheLibrarysOwnQueues) {
    s.run({"31", "4", "100", "100", "7", "0x2E8"});  // no size check in the console
    EXPECT_EQ(s.screen(), patch(kLevelTwoMenu, R"(
 1|                   Function : 31
 2|       Port Number : 4
 3|  Input Queue Size : 100
 4| Output Queue Size : 100
 5|   Interrupt Level : 7
 6|      Port Address : 0x2E8
24|  Press any key to continue ...          Return Code : 0 Function : open_v2
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"32", "4"});
    EXPECT_EQ(s.screen(), patch(kLevelTwoMenu, R"(
 1|                   Function : 32
 2| Port Number : 4
24|  Press any key to continue ...          Return Code : 0 Function : close_v2
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // Closing the same port twice separates the two outcomes: the first close gives 0 and no bell,
    // the second finds the port not open and gives 3 with one bell.
    s.run({"32", "4"});
    EXPECT_EQ(s.screen(), patch(kLevelTwoMenu, R"(
 1|                   Function : 32
 2| Port Number : 4
24|  Press any key to continue ...          Return Code : 3 Function : close_v2
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // Port 9 is refused as a number, code 2, unlike an existing port that is merely not open, code
    // 3.
    s.run({"31", "9", "100", "100", "7", "0x2E8"});
    EXPECT_NE(s.screen().find("Return Code : 2 Function : open_v2"), std::string::npos) << s.screen();
}

TEST_F(ConsoleLevelTwo, OptionRecordShownAndSet) {
    open_v2("2", "3", "0x2F8");
    s.run({"34", "2"});
    // Holds just the table rows, without request, result or cursor, so it can serve as the base
    // for both function 34 and function 33. The values are those a port has right after open_v2.
    const std::string shown = R"(
10| Option
11|  1  Baud Rate    : 2400
12|  2  Parity       : None
13|  3  Data bits    : 8
14|  4  Stop bits    : 1
15|  5  Remote Flow  : Off
16|  6  Local Flow   : Off
17|  7  Bit trimming : Off
18|  8  Bit forcing  : Off
19|  9  Require CTS  : On
20| 10  Break Length : 250
)";
    // The inner patch lays the table over the blank screen and the outer one adds the rows of this
    // request.
    EXPECT_EQ(s.screen(), patch(patch(kBlank, shown), R"(
 1|                   Function : 34
 2| Port Number : 2
24|  Press any key to continue ...          Return Code : 0 Function : retop_v2
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // Nine of the ten option values are given, so the dialogue halts at the break length prompt.
    // The old values can then be seen on the left beside the new answers, while the result line
    // still has no code or function name.
    s.run({"33", "2", "2400", "2", "7", "2", "0", "1", "1", "0", "0"});
    EXPECT_EQ(s.screen(), patch(patch(kBlank, shown), R"(
 1|                   Function : 33
 2| Port Number : 2
11|  1  Baud Rate    : 2400    Baud rate (110..19200) : 2400
12|  2  Parity       : None    Parity (0,1,2,3,4 = none,odd,even,mark,space) : 2
13|  3  Data bits    : 8       Data bits (5 .. 8) : 7
14|  4  Stop bits    : 1       Stop bits (1 or 2) : 2
15|  5  Remote Flow  : Off     Remote flow control (0 = off, 1 = on) : 0
16|  6  Local Flow   : Off     Local flow control (0 = off, 1 = on) : 1
17|  7  Bit trimming : Off     Bit 7 trimming (0 = off, 1 = on) : 1
18|  8  Bit forcing  : Off     Bit 7 forcing (0 = off, 1 = on) : 0
19|  9  Require CTS  : On      Require CTS (0 = off, 1 = on) : 0
20| 10  Break Length : 250     Break signal duration (ms) :
24|                                         Return Code :       Function :
cursor 20,57 lines 6-7 bells 0
)"));
    // The tenth answer completes the record, and only now does setop_v2 report a result.
    s.type("100\r");
    EXPECT_NE(s.screen().find("Return Code : 0 Function : setop_v2"), std::string::npos) << s.screen();
    s.type("x");
    // Reading the record back shows that the port took the values. Parity was entered as 2 and
    // comes back as Even, the third name in none, odd, even, mark, space counted from 0.
    s.run({"34", "2"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 34
 2| Port Number : 2
10| Option
11|  1  Baud Rate    : 2400
12|  2  Parity       : Even
13|  3  Data bits    : 7
14|  4  Stop bits    : 2
15|  5  Remote Flow  : Off
16|  6  Local Flow   : On
17|  7  Bit trimming : On
18|  8  Bit forcing  : Off
19|  9  Require CTS  : Off
20| 10  Break Length : 100
24|  Press any key to continue ...          Return Code : 0 Function : retop_v2
cursor 24,32 lines 6-7 bells 0
)"));
}

TEST_F(ConsoleLevelTwo, SetOptionsOfAPortThatIsNotOpenStillAsksAllTen) {
    // With no record to show, the left-hand columns stay empty, yet all ten answers are taken
    // before code 3 appears.
    s.run({"33", "3", "9600", "0", "8", "1", "0", "0", "0", "0", "0", "10"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 33
 2| Port Number : 3
10| Option
11|                            Baud rate (110..19200) : 9600
12|                            Parity (0,1,2,3,4 = none,odd,even,mark,space) : 0
13|                            Data bits (5 .. 8) : 8
14|                            Stop bits (1 or 2) : 1
15|                            Remote flow control (0 = off, 1 = on) : 0
16|                            Local flow control (0 = off, 1 = on) : 0
17|                            Bit 7 trimming (0 = off, 1 = on) : 0
18|                            Bit 7 forcing (0 = off, 1 = on) : 0
19|                            Require CTS (0 = off, 1 = on) : 0
20|                            Break signal duration (ms) : 10
24|  Press any key to continue ...          Return Code : 3 Function : setop_v2
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // For the same closed port the heading is drawn but no option rows follow, since there are no
    // values to list.
    s.run({"34", "3"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 34
 2| Port Number : 3
10| Option
24|  Press any key to continue ...          Return Code : 3 Function : retop_v2
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelTwo, HardwareFlowControlLines) {
    open_v2("2", "3", "0x2F8");
    // Either letter case is accepted, and the answer is echoed as typed.
    s.run({"35", "2", "y", "N"});
    EXPECT_EQ(s.screen(), patch(kLevelTwoMenu, R"(
 1|                   Function : 35
 2|    Port Number : 2
 3| Use RTS (Y/N)? : y
 4| Use DTR (Y/N)? : N
24|  Press any key to continue ...          Return Code : 0 Function : hflow_v2
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // Empty answers to both Y/N questions do not hold up the call, which goes on to reject port 9
    // with code 2.
    s.run({"35", "9", "", ""});
    EXPECT_NE(s.screen().find("Return Code : 2 Function : hflow_v2"), std::string::npos) << s.screen();
}

TEST_F(ConsoleLevelTwo, TimedTerminatorRead) {
    open_v2("2", "3", "0x2F8");
    // Nothing has been sent yet, so the five ticks run out and code 12 comes back. The menu stays
    // on screen because there is no text to show.
    s.run({"36", "2", "20", "#", "5"});
    EXPECT_EQ(s.screen(), patch(kLevelTwoMenu, R"(
 1|                   Function : 36
 2|      Port Number : 2
 3|      Upper bound : 20
 4|       Terminator : #
 5| Timeout in ticks : 5
 6| Press any key to cancel wait...
24|  Press any key to continue ...          Return Code : 12 Function : rdtrm_v2
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // What port 2 sends arrives in its own input queue in this setup, so the reads below consume
    // these seven characters.
    ASSERT_EQ(wrtst_v1(2, 7, "ab#cd#x", nullptr), RC_OK);
    // At 2400 baud with 8 data bits, no parity and 1 stop bit, a character takes 10 bits, about
    // 4.2 ms. Seven need about 29 ms, so all have arrived before the read starts.
    s.idle(50 * kMilli);
    // The read stops at the first # and counts it: ab# makes 3 characters, leaving the 4 of cd#x
    // in the queue.
    s.run({"36", "2", "20", "#", "18"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 36
 2|      Port Number : 2
 3|      Upper bound : 20
 4|       Terminator : #
 5| Timeout in ticks : 18
 6| Press any key to cancel wait... Terminal character was found.
 7|  Characters read :   3   Input queue size :   4
 8|       Block read : ab#
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 0 Function : rdtrm_v2
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // The queue starts with cd#x, so two characters are taken before the # is reached, leaving #x
    // behind.
    s.run({"36", "2", "2", "#", "18"});  // the bound ends the read
    EXPECT_NE(s.screen().find(" 8|       Block read : cd\n"), std::string::npos) << s.screen();
    s.type("x");
    // Flushes the leftover #x. Otherwise the next read would find its terminator at once and never
    // wait.
    s.run({"15", "2"});
    s.type("x");
    s.run({"36", "2", "10", "#"});  // a key ends the wait
    // The key press must be scheduled before the timeout is entered, because that last answer
    // starts the wait. It comes 200 ms later, well before 1000 ticks are up, so the result is 13
    // for a key and not 12 for a timeout.
    s.m().schedule(s.m().now() + 200 * kMilli, [this] { s.keyboard().push_char(' '); });
    s.type("1000\r");
    EXPECT_NE(s.screen().find("Return Code : 13 Function : rdtrm_v2"), std::string::npos) << s.screen();
}

TEST_F(ConsoleLevelTwo, ReadBoundsStayWithinTheTextBuffer) {
    // Queues of 1000 are needed to hold 300 characters, so the helper with its fixed 100 is not
    // used.
    s.run({"31", "2", "1000", "1000", "3", "0x2F8"});
    ASSERT_NE(s.screen().find("Return Code : 0 Function : open_v2"), std::string::npos) << s.screen();
    s.type("x");
    std::string data;
    for (int i = 0; i < 300; ++i) data += char('a' + i % 26);
    int16_t written = 0;
    ASSERT_EQ(wrtst_v1(2, 300, data.data(), &written), RC_OK);
    // The split into 256 and 44 below holds only if all 300 characters were accepted.
    ASSERT_EQ(written, 300);
    // 300 characters of 10 bits at 2400 baud take 1.25 s, so two seconds let the whole block
    // arrive.
    s.idle(2 * wire::kSecond);
    s.type("101\r");
    // The request for 300 is cut to 256, which leaves 300 - 256 = 44 characters queued.
    s.run({"7", "2", "300"});
    EXPECT_NE(s.screen().find(" 4| Characters read  :  256\n"), std::string::npos) << s.screen();
    s.type("x");
    // Even a bound of 65535 returns no more than is waiting, here the remaining 44.
    s.run({"7", "2", "-1"});  // 65535 as the driver counts
    EXPECT_NE(s.screen().find(" 4| Characters read  :   44\n"), std::string::npos) << s.screen();
}

}  // namespace

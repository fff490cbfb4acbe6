// PROBAX's handlers of the level-one functions 1-25: prompts, outputs and the result line,
// on the launcher's wiring (COM2 looped back, COM3 and COM4 on a null-modem cable).
#include <gtest/gtest.h>

#include <string>

#include "console/format.h"
#include "console_test_util.h"
#include "level1/level1.h"
#include "pc/keyboard.h"

namespace {

using contest::kLevelOneMenu;
using contest::patch;
using wire::kMilli;

// Base screen for handlers whose expected output no longer holds the menu, such as the reads and
// the option display. Handlers that leave the menu standing are compared with kLevelOneMenu
// instead, so the choice of base is itself part of each check.
const std::string kBlank = contest::without_menu(kLevelOneMenu);

// googletest builds a new fixture for each test, so every test starts with its own session and no
// port opened by an earlier one. Within a test the state carries over: queues, options and open
// ports last from one run to the next.
class ConsoleLevelOne : public testing::Test {
protected:
    contest::ProbaxSession s;

    void SetUp() override { s.start(); }
    // Runs after a test body even when a fatal assertion ended it early, so faults recorded by the
    // machine are reported in that case too.
    void TearDown() override { EXPECT_TRUE(s.m().faults().empty()); }

    // Function 1 with 50-byte queues, then the key after the result line.
    void open(const char* port, const char* level, const char* address) {
        // The answers follow the order of the prompts: function number, port, input queue size,
        // output queue size, interrupt level, address. 50 is the largest queue size the handler
        // takes.
        s.run({"1", port, "50", "50", level, address});
        // A failed ASSERT leaves this helper only. The calling test goes on, and the key below is
        // then not typed, so later mismatches in that test may just follow from this one.
        ASSERT_NE(s.screen().find("Return Code : 0 Function : open_v1"), std::string::npos) << s.screen();
        // The handler waits for a key after the result line. Without it the next run would have
        // its first character taken as that key.
        s.type("x");
    }
    void open_com2() { open("2", "3", "0x2F8"); }
    // The port's queue buffer as the driver sees it.
    std::string queue_bytes(int port, int n) {
        // Reads the raw storage from the start of the input queue, whatever has been read out of
        // it already. The port must be open for the RC_OK check to hold. That check is an EXPECT
        // because ASSERT needs a function returning void.
        PORT* p = nullptr;
        EXPECT_EQ(pctrl_v1(int16_t(port), &p), RC_OK);
        std::string out;
        for (int i = 0; i < n; ++i) out += char(s.m().peek8(pc::FarPtr(p->buf_seg, uint16_t(p->in_start + i))));
        return out;
    }
};

// Tries both sides of the limit: 51 is refused, 50 accepted. The refusal applies to either queue,
// the input size in the first run and the output size in the second.
TEST_F(ConsoleLevelOne, OpenRefusesQueuesAboveFiftyBytes) {
    s.run({"1", "1", "51", "10", "4", "0x3F8"});
    // The expected text lists just the rows that differ from the base screen, each under its row
    // number, and the last line gives the cursor, its shape and the bell count. Spacing counts, so
    // a changed column or field width in a handler fails here.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 1
 2|       Port Number : 1
 3|  Input Queue Size : 51
 4| Output Queue Size : 10
 5|   Interrupt Level : 4
 6|      Port Address : 0x3F8
 7| Queue sizes must be less than 51.
24|  Press any key to continue ...          Return Code : -1 Function : open_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // A signed comparison would find -1 below 51 and let it through, which is what this run guards
    // against.
    s.run({"1", "1", "10", "-1", "4", "0x3F8"});  // 65535 taken unsigned
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 1
 2|       Port Number : 1
 3|  Input Queue Size : 10
 4| Output Queue Size : -1
 5|   Interrupt Level : 4
 6|      Port Address : 0x3F8
 7| Queue sizes must be less than 51.
24|  Press any key to continue ...          Return Code : -1 Function : open_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // The result line names open_v1 for a refusal too, so the screen cannot tell whether the port
    // was opened. Asking the library directly settles it.
    EXPECT_EQ(close_v1(1), RC_NOT_OPEN);  // nothing was opened

    // The same port now opens, so the two refusals left nothing behind. The bell count is 0 again:
    // it does not add up over the runs.
    s.run({"1", "1", "50", "50", "4", "0x3F8"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 1
 2|       Port Number : 1
 3|  Input Queue Size : 50
 4| Output Queue Size : 50
 5|   Interrupt Level : 4
 6|      Port Address : 0x3F8
24|  Press any key to continue ...          Return Code : 0 Function : open_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

// A port number outside 1-4 has no port buffer: open_v1 gets a null buffer and answers
// that the port number is bad.
TEST_F(ConsoleLevelOne, OpenOfAPortWithoutAPortBuffer) {
    // Both sizes are within the limit, so the size check passes and the answer 2 comes from the
    // port number.
    s.run({"1", "0", "50", "50", "4", "0x3F8"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 1
 2|       Port Number : 0
 3|  Input Queue Size : 50
 4| Output Queue Size : 50
 5|   Interrupt Level : 4
 6|      Port Address : 0x3F8
24|  Press any key to continue ...          Return Code : 2 Function : open_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

// The order under test is result line, key, clearing. The buffer is therefore looked at three
// times: before the close, while the result is on the screen, and after the key.
TEST_F(ConsoleLevelOne, CloseShowsTheResultThenClearsThePortBuffer) {
    open_com2();
    // Sent out of COM2 and looped back, these characters put something other than zeros into the
    // input queue, which the later comparison needs.
    s.run({"4", "2", "10", "AB"});
    s.type("x");
    // Characters travel in simulated time, so the session must idle before they can be found in
    // the input queue.
    s.idle(20 * kMilli);
    const std::string before = queue_bytes(2, 20);
    // If the queue were still all zeros, the cleared buffer at the end could not be told from an
    // untouched one.
    EXPECT_NE(before, std::string(20, '\0'));
    PORT* p = nullptr;
    ASSERT_EQ(pctrl_v1(2, &p), RC_OK);
    // The address is kept now because the port is no longer open after function 2, while the
    // memory still has to be inspected then.
    const pc::FarPtr buffer(p->buf_seg, p->in_start);

    s.run({"2", "2"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 2
 2| Port Number : 2
24|  Press any key to continue ...          Return Code : 0 Function : close_v1
cursor 24,32 lines 6-7 bells 0
)"));
    // Reads memory afresh at each call, so the same lambda serves before and after the clearing.
    // The 116 bytes are more than the 100 that the two 50-byte queues ask for.
    auto bytes = [&] {
        std::string out;
        for (int i = 0; i < 116; ++i) out += char(s.m().peek8(buffer + i));
        return out;
    };
    EXPECT_EQ(bytes().substr(0, 20), before);  // still there while the result is shown
    // This key ends the display of the result, and the handler clears the buffer after it. The
    // check above must stay before this line and the one below after it.
    s.type("x");
    EXPECT_EQ(bytes(), std::string(116, '\0'));

    // Closing again finds the port not open: code 3, and this time the bell.
    s.run({"2", "2"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 2
 2| Port Number : 2
24|  Press any key to continue ...          Return Code : 3 Function : close_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelOne, WriteAStringAndReadItBackThroughTheLoopback) {
    open_com2();
    // The bound cuts the string: 11 characters are typed, 5 are written, and just "Hello" goes
    // round the loop. The code is still 0, so a shortened write is told by the counts alone.
    s.run({"4", "2", "5", "Hello world"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 4
 2| Port Number : 2
 3| Upper bound : 5
 4|      String : Hello world
 5| Number of characters in string :  11
 6|   Number of characters written :   5
24|  Press any key to continue ...          Return Code : 0 Function : wrtst_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.idle(50 * kMilli);
    s.run({"7", "2", "300"});  // a bound above the text buffer is lowered to 256
    // The read gets the 5 characters that arrived and leaves the queue at 0. The bound is echoed
    // as typed, 300, although a lower one is used.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 7
 2| Port Number : 2
 3| Upper bound : 300
 4| Characters read  :    5
 5| Port Status Word : 0x0000
 6| String read      : Hello
 7| Input queue size :    0
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 0 Function : rdst_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

TEST_F(ConsoleLevelOne, BlockAndTerminatorReads) {
    open_com2();
    // The terminator ends the block and is not sent itself: of the 7 characters in "one;two", the
    // 3 before the semicolon are written.
    s.run({"5", "2", "20", ";", "one;two"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 5
 2| Port Number : 2
 3| Upper bound : 20
 4|  Terminator : ;
 5|       Block : one;two
 6| Number of characters in block :   7
 7| Number of characters written  :   3
24|  Press any key to continue ...          Return Code : 0 Function : wrtbk_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"4", "2", "4", "two;"});
    s.type("x");
    s.idle(50 * kMilli);
    // The queue now holds "one" followed by "two;". Had the first write sent its semicolon, this
    // read would stop after 4 characters with "one;". Getting 7 shows that it did not, and that
    // the read keeps the terminator in its result.
    s.run({"8", "2", "20", ";"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 8
 2| Port Number : 2
 3| Upper bound : 20
 4|  Terminator : ;
 5| Characters read  :    7
 6| Terminal character was found.
 7| Block read       : onetwo;
 8| Input queue size :    0
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 0 Function : rdtrm_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"4", "2", "3", "xyz"});
    s.type("x");
    s.idle(50 * kMilli);
    // Here the bound ends the read before any terminator: 2 of the 3 characters are taken, "z"
    // stays queued, and the code is still 0. The message on row 6 is what tells this case from the
    // one above.
    s.run({"8", "2", "2", "!"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 8
 2| Port Number : 2
 3| Upper bound : 2
 4|  Terminator : !
 5| Characters read  :    2
 6| Terminal character was not found.
 7| Block read       : xy
 8| Input queue size :    1
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 0 Function : rdtrm_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

// COM3 is never opened here, so both reads answer 3. The menu is still the base of the expected
// screens: with this code the handlers neither clear it nor print counts, text or a status word.
TEST_F(ConsoleLevelOne, ReadsThatFailPrintNothingButTheResult) {
    s.run({"7", "3", "10"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 7
 2| Port Number : 3
 3| Upper bound : 10
24|  Press any key to continue ...          Return Code : 3 Function : rdst_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    s.run({"8", "3", "10", "x"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 8
 2| Port Number : 3
 3| Upper bound : 10
 4|  Terminator : x
24|  Press any key to continue ...          Return Code : 3 Function : rdtrm_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelOne, CharacterWriteAndReadIncludingTheEmptyLine) {
    open_com2();
    s.run({"3", "2", ""});  // an empty line sends the character 0
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 3
 2| Port Number : 2
 3|   Character :
24|  Press any key to continue ...          Return Code : 0 Function : wrtch_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // With the character 0 sent before it, the queue should hold two entries, 0 and then Z. Had
    // the whole word been sent, the first read below would leave 5 in the queue instead of 1.
    s.run({"3", "2", "Zebra"});  // the first character only
    s.type("x");
    s.idle(50 * kMilli);
    s.run({"6", "2"});
    // The character 0 shows as a backquote on row 4. It counts as a character read, with code 0,
    // and is not confused with an empty queue.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 6
 2|      Port Number : 2
 3| Port Status Word : 0x0000
 4| Character read   : `
 5| Input queue size :    1
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 0 Function : rdch_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"6", "2"});
    // The newline in the searched text ties the match to the end of the row, so nothing may follow
    // the Z.
    EXPECT_NE(s.screen().find(" 4| Character read   : Z\n"), std::string::npos) << s.screen();
    s.type("x");
    s.run({"6", "2"});  // the queue is empty now
    // Unlike functions 7 and 8 on a closed port, this failing read still prints its rows: the
    // status word, a message in place of the character, and the queue size.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 6
 2|      Port Number : 2
 3| Port Status Word : 0x0000
 4| No character could be read.
 5| Input queue size :    0
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 10 Function : rdch_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelOne, QueueSizesAreShownWhateverTheCode) {
    // Port 5 does not exist, yet the size and the status word are printed as zeros beside the code
    // 2. A reader of this screen must look at the code before believing the 0.
    s.run({"9", "5"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 9
 2|      Port Number : 5
 3| Input queue size :   0
 4| Port Status Word : 0x0000
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 2 Function : qsize_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // COM3 needs CTS to send, and COM4 (closed) does not raise it: the output stays.
    open("3", "5", "0x3E8");
    s.run({"4", "3", "8", "abcdefgh"});
    s.type("x");
    // No idle is needed before this run: the characters cannot leave while CTS is down, so the
    // count is 8 however much time passes.
    s.run({"10", "3"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 10
 2|       Port Number : 3
 3| Output queue size :    8
24|  Press any key to continue ...          Return Code : 0 Function : oqsiz_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    open_com2();
    s.run({"4", "2", "8", "abcdefgh"});
    s.type("x");
    // Gives the eight characters time to leave the output queue and come back, since function 9
    // counts the ones that have arrived.
    s.idle(100 * kMilli);
    s.run({"9", "2"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 9
 2|      Port Number : 2
 3| Input queue size :   8
 4| Port Status Word : 0x0000
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 0 Function : qsize_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

// Goes through the three ways a drain can end: code 0 when the queue empties, 12 when the ticks
// run out, 13 when a key is pressed. The last two need output that cannot leave, hence the blocked
// COM3.
TEST_F(ConsoleLevelOne, DrainWaitsTimesOutAndIsCancelledByAKey) {
    open_com2();
    s.run({"11", "2", "18"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 11
 2|      Port Number : 2
 3| Timeout in ticks : 18
 4| Waiting for output queue to drain--press any key to cancel...
 5| Output queue is now empty
24|  Press any key to continue ...          Return Code : 0 Function : drain_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // COM3 sends only while COM4 raises RTS, and COM4 is closed: the output stays queued.
    open("3", "5", "0x3E8");
    s.run({"12", "3", "9", "1"});  // require CTS
    s.type("x");
    // One character is enough to keep the output queue from emptying, and it stays there for both
    // of the waits that follow.
    s.run({"3", "3", "x"});
    s.type("x");
    s.run({"11", "3", "2"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 11
 2|      Port Number : 3
 3| Timeout in ticks : 2
 4| Waiting for output queue to drain--press any key to cancel...
24|  Press any key to continue ...          Return Code : 12 Function : drain_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // Answers the port prompt and stops at the timeout prompt. The key must be scheduled before
    // the wait begins, because typing the timeout below runs the whole wait.
    s.run({"11", "3"});
    // A key pressed half a second into a wait of a minute ends it.
    s.m().schedule(s.m().now() + 500 * kMilli, [this] { s.keyboard().push_extended(pc::scan::kF5); });
    // At the PC's 18.2 ticks a second, 1092 ticks are 60 seconds. The key falls due after half a
    // second, so the code is 13 and not the 12 of a timeout.
    s.type("1092\r");
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 11
 2|      Port Number : 3
 3| Timeout in ticks : 1092
 4| Waiting for output queue to drain--press any key to cancel...
24|  Press any key to continue ...          Return Code : 13 Function : drain_v1
cursor 24,32 lines 6-7 bells 1
)"));
    // F5 is an extended key. The handler must take it from the keyboard completely, or what is
    // left would answer the prompt to continue.
    EXPECT_FALSE(s.keyboard().key_waiting());
}

TEST_F(ConsoleLevelOne, SetAndReturnOptions) {
    open_com2();
    // Leaves out the value on purpose, so that the first screen is caught while the prompt for it
    // is open.
    s.run({"12", "2", "1"});
    // The option table as function 12 draws it, kept apart because several screens below reuse it.
    // Later patches replace single rows, such as row 11 once the baud code has changed.
    const std::string options = R"(
10| Option                                Option
11| 1  Baud Rate          (0-11) : 5       11  Interrupt vector          : 00
12| 2  Parity              (0-4) : 0       12  Local        h.f.c. mask  : 03
13| 3  Data bits           (0-3) : 3       13  Open/ready   h.f.c. value : 03
14| 4  Stop bits           (0-2) : 0       14  Open/unready h.f.c. value : 03
15| 5  Remote Control Flow (0-1) : 0       15  Closed       h.f.c. value : 00
16| 6  Local Control Flow  (0-1) : 0
17| 7  Bit 7 trimming      (0-1) : 0
18| 8  Bit 7 forcing       (0-1) : 0
19| 9  Require CTS         (0-1) : 1
20|10  Break Time (ms)     (0-1) : 250
)";
    // The inner patch lays the table on the blank screen and the outer one adds the dialogue. Row
    // 24 has no code or function name yet, since the library's answer is still to come.
    EXPECT_EQ(s.screen(), patch(patch(kBlank, options), R"(
 1|                   Function : 12
 2| Port Number : 2
 3|      Option : 1
 4| Baud rate code (0 = 110..11 = 115200) :
24|                                         Return Code :       Function :
cursor 4,41 lines 6-7 bells 0
)"));
    s.type("7\r");
    // The table still shows baud code 5 although 7 was just set: it is drawn before the change and
    // not refreshed. The new value is seen at the next display, in function 13.
    EXPECT_EQ(s.screen(), patch(patch(kBlank, options), R"(
 1|                   Function : 12
 2| Port Number : 2
 3|      Option : 1
 4| Baud rate code (0 = 110..11 = 115200) : 7
24|  Press any key to continue ...          Return Code : 0 Function : setop_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");

    s.run({"13", "2", "n"});
    // Function 13 differs from function 12 in naming options 16 to 18 on the right of rows 16 to
    // 18. Row 11 now shows the baud code 7 set above.
    const std::string with_names = patch(patch(kBlank, options), R"(
11| 1  Baud Rate          (0-11) : 7       11  Interrupt vector          : 00
16| 6  Local Control Flow  (0-1) : 0       16  Modem status register
17| 7  Bit 7 trimming      (0-1) : 0       17  Simulated MSR
18| 8  Bit 7 forcing       (0-1) : 0       18  Simulated MSR (reset)
)");
    EXPECT_EQ(s.screen(), patch(with_names, R"(
 1|                   Function : 13
 2|       Port Number : 2
 3| Return MSR (Y/N)? : n
24|  Press any key to continue ...          Return Code : 0 Function : retop_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // 15 and 19 lie just outside the range, and each makes the prompt come again on the next row.
    // 16 is accepted and reads the modem status: 0xB0 is 0x80 for carrier detect, 0x20 for DSR and
    // 0x10 for CTS, the lines that the plug loops back.
    s.run({"13", "2", "y", "15", "19", "16"});
    EXPECT_EQ(s.screen(), patch(with_names, R"(
 1|                   Function : 13
 2|       Port Number : 2
 3| Return MSR (Y/N)? : y
 4|  Option (16 - 18) : 15
 5|  Option (16 - 18) : 19
 6|  Option (16 - 18) : 16
 7|  Modem Status Reg : 0xB0
24|  Press any key to continue ...          Return Code : 0 Function : retop_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"12", "2", "20"});  // any option number goes to the library, with the value 0
    // Option 20 brings no prompt for a value and is refused with code 4. Rows may be given in any
    // order: row 11 comes first here and is still put in its place.
    EXPECT_EQ(s.screen(), patch(patch(kBlank, options), R"(
11| 1  Baud Rate          (0-11) : 7       11  Interrupt vector          : 00
 1|                   Function : 12
 2| Port Number : 2
 3|      Option : 20
24|  Press any key to continue ...          Return Code : 4 Function : setop_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelOne, OptionsOfAPortThatIsNotOpen) {
    s.run({"13", "1"});  // the display gives the code: no question
    // The table stops after its first heading word, because reading the first option already
    // fails.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 13
 2|       Port Number : 1
10| Option
24|  Press any key to continue ...          Return Code : 3 Function : retop_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // The same broken display does not stop function 12: it still asks for the value and calls the
    // library, and the code 3 shown is that of setop_v1.
    s.run({"12", "1", "2", "1"});  // setop_v1 is asked all the same
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 12
 2| Port Number : 1
 3|      Option : 2
 4| Parity (0,1,2,3,4 = none,odd,even,mark,space) : 1
10| Option
24|  Press any key to continue ...          Return Code : 3 Function : setop_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelOne, InputWaitShowsTheStatusWordWhateverTheCode) {
    open_com2();
    // Nothing has been sent, so the wait runs through its 3 ticks and ends with code 12. The
    // status word appears on row 10 even so.
    s.run({"14", "2", "3"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 14
 2|      Port Number : 2
 3| Timeout in ticks : 3
 4| Press any key to cancel wait...
10|     Port Status Word = 0x0000
24|  Press any key to continue ...          Return Code : 12 Function : iwait_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    s.run({"3", "2", "q"});
    s.type("x");
    // There is no idle after the write: the character may still be on its way, and the wait itself
    // lets it arrive. That makes the code 0 instead of 12.
    s.run({"14", "2", "18"});
    EXPECT_NE(s.screen().find("Return Code : 0 Function : iwait_v1"), std::string::npos) << s.screen();
}

TEST_F(ConsoleLevelOne, BiosSendAndReceiveShowTheLineStatusWithoutTheBell) {
    // The port is not opened first, as these functions go through the BIOS. The code is a line
    // status and not an error number: 96 is 0x60, holding register empty (0x20) plus shift
    // register empty (0x40). That is why a code other than 0 rings no bell here.
    s.run({"18", "2", "Q"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 18
 2| Port Number : 2
 3|   Character : Q
 4| Data Ready    - 0
 5| Overrun Error - 0      Parity Error   - 0
 6| Framing Error - 0      Break Detected - 0
 7| Holding Empty - 1      Shift Empty    - 1
 8| Character successfully transmitted.
24|  Press any key to continue ...          Return Code : 96 Function : sndch_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // Receives the Q that the plug looped back from the send above, so the two runs must stay in
    // this order.
    s.run({"19", "2"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 19
 2| Port Number : 2
 3| Data Ready    - 0
 4| Overrun Error - 0      Parity Error   - 0
 5| Framing Error - 0      Break Detected - 0
 6| Holding Empty - 0      Shift Empty    - 0
 7| Character read = Q
24|  Press any key to continue ...          Return Code : 0 Function : rcvch_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // COM3's DSR and CTS come from COM4, which is closed: the BIOS gives up.
    s.run({"18", "3", "Q"});
    // 224 is 0xE0: the 0x60 of an idle transmitter plus 0x80 for the time-out. The table has no
    // row for the time-out, so it shows in the code and in the message on row 8.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 18
 2| Port Number : 3
 3|   Character : Q
 4| Data Ready    - 0
 5| Overrun Error - 0      Parity Error   - 0
 6| Framing Error - 0      Break Detected - 0
 7| Holding Empty - 1      Shift Empty    - 1
 8| Character could not be transmitted.
24|  Press any key to continue ...          Return Code : 224 Function : sndch_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"19", "3"});
    // 128 is the time-out bit alone, so every bit in the table is 0, just as after the good
    // receive. The last row and the code make the difference.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 19
 2| Port Number : 3
 3| Data Ready    - 0
 4| Overrun Error - 0      Parity Error   - 0
 5| Framing Error - 0      Break Detected - 0
 6| Holding Empty - 0      Shift Empty    - 0
 7| Character could not be read.
24|  Press any key to continue ...          Return Code : 128 Function : rcvch_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

TEST_F(ConsoleLevelOne, StatusTablesOfTheBiosFunctions) {
    s.run({"22", "2", "7", "0", "0", "3"});
    // The code is printed in hexadecimal here, with the line status in the high byte and the modem
    // status in the low one: 6000 is 0x60 and 0x00, the same values as in the two headings.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 22
 2| Port Number : 2
 3|   Baud Rate : 7
 4|      Parity : 0
 5|   Stop Bits : 0
 6|   Data bits : 3
10| LINE STATUS (0x60)              MODEM STATUS (0x00)
11| ------------------              ------------------------
12| Data Ready     - 0              Delta Clear to Send  - 0
13| Overrun Error  - 0              Delta Data Set Ready - 0
14| Parity Error   - 0              Trailing Edge Ring   - 0
15| Framing Error  - 0              Delta Receive Line   - 0
16| Break Detected - 0              Clear to Send        - 0
17| Holding Empty  - 1              Data Set Ready       - 0
18| Shift Empty    - 1              Ring Indicator       - 0
19| Time Out       - 0              Receive Line Detect  - 0
24|  Press any key to continue ...          Return Code : 6000 Function : init_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    open_com2();  // raises DTR and RTS: the plug loops them to DSR, DCD and CTS
    s.run({"21", "2"});
    // 60B0 splits into 0x60 and 0xB0. The low byte sets the rows for CTS (0x10), DSR (0x20) and
    // receive line detect (0x80), which were 0 before the port was opened.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 21
 2| Port Number : 2
10| LINE STATUS (0x60)              MODEM STATUS (0xB0)
11| ------------------              ------------------------
12| Data Ready     - 0              Delta Clear to Send  - 0
13| Overrun Error  - 0              Delta Data Set Ready - 0
14| Parity Error   - 0              Trailing Edge Ring   - 0
15| Framing Error  - 0              Delta Receive Line   - 0
16| Break Detected - 0              Clear to Send        - 1
17| Holding Empty  - 1              Data Set Ready       - 1
18| Shift Empty    - 1              Ring Indicator       - 0
19| Time Out       - 0              Receive Line Detect  - 1
24|  Press any key to continue ...          Return Code : 60B0 Function : stat_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

TEST_F(ConsoleLevelOne, DelayAndTickWait) {
    s.run({"20", "10"});
    // The figure comes from the library's own variable, since it depends on the calibration and
    // cannot be written as a fixed number.
    std::string calibration = probax::format_text(" 4| On this machine delay_v1 takes %ld iterations per ms.\n", loops_per_ms);
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 20
 2| Milliseconds to sleep : 10
 3| Sleeping ...........
)" + calibration + R"(
24|  Press any key to continue ...          Return Code : 0 Function : delay_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"23", "5"});
    // The code 5 equals the period asked for. It is not an error, so no bell is expected.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 23
 2| Period : 5
 3| Sleeping ...........
24|  Press any key to continue ...          Return Code : 5 Function : wait_v1
cursor 24,32 lines 6-7 bells 0
)"));
}

TEST_F(ConsoleLevelOne, PortBlockAddressAndBusyFlag) {
    PORT* block = nullptr;
    // The library answers that the port is not open but still fills in the pointer, and the test
    // relies on that to learn the address before the port is opened.
    ASSERT_EQ(pctrl_v1(1, &block), RC_NOT_OPEN);
    // Turns the program's pointer into the segment and offset that the handler prints.
    const pc::FarPtr at = *s.m().far_of(block);
    s.run({"24", "1"});  // not open: the address all the same, no bell
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, probax::format_text(R"(
 1|                   Function : 24
 2| Port Number : 1
 3| Port structure address = %04X:%04X
24|  Press any key to continue ...          Return Code : 3 Function : pctrl_v1
cursor 24,32 lines 6-7 bells 0
)", at.seg, at.off)));
    s.type("x");
    s.run({"24", "5"});
    // For a port that does not exist there is no address row at all, and the bell rings, unlike
    // the code 3 above.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 24
 2| Port Number : 5
24|  Press any key to continue ...          Return Code : 2 Function : pctrl_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    s.run({"25", "5"});
    // Function 25 prints its rows even for a bad port, with zeros for both flag and address. The
    // row on the state of the ISR is left out, so the flag stands on row 3.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 25
 2|         Port Number : 5
 3|         Busy flag = 0000
 4| Busy flag address = 0000:0000
24|  Press any key to continue ...          Return Code : 2 Function : bflag_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    open("1", "4", "0x3F8");
    s.run({"25", "1"});
    // The flag is expected 10 bytes into the port block. The address taken before the open is
    // still used, so this also checks that opening the port does not move the block.
    const pc::FarPtr flag = at + 10;
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, probax::format_text(R"(
 1|                   Function : 25
 2|         Port Number : 1
 3|   Level Zero ISR is idle
 4|         Busy flag = 0000
 5| Busy flag address = %Fp
24|  Press any key to continue ...          Return Code : 0 Function : bflag_v1
cursor 24,32 lines 6-7 bells 0
)", flag)));
}

TEST_F(ConsoleLevelOne, WritesToAPortThatIsNotOpen) {
    s.run({"3", "4", "a"});
    EXPECT_NE(s.screen().find("24|  Press any key to continue ...          Return Code : 3 Function : wrtch_v1"),
              std::string::npos)
        << s.screen();
    s.type("x");
    s.run({"4", "4", "3", "abc"});
    // The two counts have different sources: 3 is the length of the typed string, while 0 is what
    // was written, as the port is not open.
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 4
 2| Port Number : 4
 3| Upper bound : 3
 4|      String : abc
 5| Number of characters in string :   3
 6|   Number of characters written :   0
24|  Press any key to continue ...          Return Code : 3 Function : wrtst_v1
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    s.run({"5", "4", "3", "", "abc"});
    EXPECT_EQ(s.screen(), patch(kLevelOneMenu, R"(
 1|                   Function : 5
 2| Port Number : 4
 3| Upper bound : 3
 4|  Terminator :
 5|       Block : abc
 6| Number of characters in block :   3
 7| Number of characters written  :   0
24|  Press any key to continue ...          Return Code : 3 Function : wrtbk_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleLevelOne, FlushesAndBreak) {
    open_com2();
    // The number serves twice, as the key sequence and in the heading of the expected screen. A
    // further function fits this table if its one prompt is the port and it prints nothing but the
    // result.
    const struct {
        const char* number;
        const char* name;
    } cases[] = {{"15", "iflsh_v1"}, {"16", "oflsh_v1"}, {"17", "break_v1"}};
    for (const auto& c : cases) {
        s.run({c.number, "2"});
        EXPECT_EQ(s.screen(), patch(kLevelOneMenu, std::string(" 1|                   Function : ") + c.number + R"(
 2| Port Number : 2
24|  Press any key to continue ...          Return Code : 0 Function : )" + c.name + R"(
cursor 24,32 lines 6-7 bells 0
)")) << c.name;
        s.type("x");
        // COM4 is not opened in this test, so each function must also pass on the code 3. Just the
        // result line is checked for it.
        s.run({c.number, "4"});
        EXPECT_NE(s.screen().find(std::string("Return Code : 3 Function : ") + c.name), std::string::npos);
        s.type("x");
    }
}

}  // namespace

// Functions 12 and 13 with the baud codes above 19200 (9-11): set through the prompt, in the
// UART, shown back; one past them refused; a divisor without a code ends the display.
TEST_F(ConsoleLevelOne, BaudCodesAboveNineteenTwoHundred) {
    open_com2();
    // Pairs a baud code with the UART divisor it must give. The divisor is 115200 divided by the
    // rate: 3 for 38400, 2 for 57600 and 1 for 115200.
    struct Row {
        const char* code;
        uint16_t divisor;
    };
    for (const Row& r : {Row{"9", 3}, Row{"10", 2}, Row{"11", 1}}) {
        // Adds the baud code to failure messages, which would otherwise look alike for the three
        // passes of the loop.
        SCOPED_TRACE(r.code);
        s.run({"12", "2", "1", r.code});
        ASSERT_NE(s.screen().find("Return Code : 0 Function : setop_v1"), std::string::npos) << s.screen();
        uint16_t divisor = 0;
        // Reads the divisor back through the library, so a code that is merely stored and shown
        // would not pass.
        EXPECT_EQ(retdv_v1(2, &divisor), RC_OK);
        EXPECT_EQ(divisor, r.divisor);
        s.type("x");
        s.run({"13", "2", "n"});
        const std::string shown = std::string(" 1  Baud Rate          (0-11) : ") + r.code;
        // Skips the 3 characters of the row number and compares the start of the row with two
        // blanks added. The blanks make sure the code ends there: for 9, a shown 91 would fail.
        EXPECT_EQ(s.screen().substr(s.screen().find("11|") + 3, shown.size() + 2), shown + "  ") << s.screen();
        EXPECT_NE(s.screen().find("Return Code : 0 Function : retop_v1"), std::string::npos) << s.screen();
        s.type("x");
    }
    s.run({"13", "2", "n"});
    // Code 11 from the last pass is still set. Its second digit takes one of the filling blanks,
    // so the right half of the row keeps its column.
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 13
 2|       Port Number : 2
 3| Return MSR (Y/N)? : n
10| Option                                Option
11| 1  Baud Rate          (0-11) : 11      11  Interrupt vector          : 00
12| 2  Parity              (0-4) : 0       12  Local        h.f.c. mask  : 03
13| 3  Data bits           (0-3) : 3       13  Open/ready   h.f.c. value : 03
14| 4  Stop bits           (0-2) : 0       14  Open/unready h.f.c. value : 03
15| 5  Remote Control Flow (0-1) : 0       15  Closed       h.f.c. value : 00
16| 6  Local Control Flow  (0-1) : 0       16  Modem status register
17| 7  Bit 7 trimming      (0-1) : 0       17  Simulated MSR
18| 8  Bit 7 forcing       (0-1) : 0       18  Simulated MSR (reset)
19| 9  Require CTS         (0-1) : 1
20|10  Break Time (ms)     (0-1) : 250
24|  Press any key to continue ...          Return Code : 0 Function : retop_v1
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // 12 is one past the last code. The handler passes it on and shows the library's code 18, and
    // the divisor read below is still the 1 set by code 11.
    s.run({"12", "2", "1", "12"});
    EXPECT_NE(s.screen().find(" 4| Baud rate code (0 = 110..11 = 115200) : 12\n"), std::string::npos) << s.screen();
    EXPECT_NE(s.screen().find("Return Code : 18 Function : setop_v1"), std::string::npos) << s.screen();
    uint16_t divisor = 0;
    EXPECT_EQ(retdv_v1(2, &divisor), RC_OK);
    EXPECT_EQ(divisor, 1);
    s.type("x");
    // 16457 bit/s has no code: the display stops at option 1 with its code.
    ASSERT_EQ(setdv_v1(2, 7), RC_OK);
    // Just the port is answered, because the display fails and the question about the MSR does not
    // come. The divisor 7 gives 115200 / 7, about 16457, which matches none of the codes.
    s.run({"13", "2"});
    EXPECT_EQ(s.screen(), patch(kBlank, R"(
 1|                   Function : 13
 2|       Port Number : 2
10| Option
24|  Press any key to continue ...          Return Code : 17 Function : retop_v1
cursor 24,32 lines 6-7 bells 1
)"));
}

// PROBAX's diagnostic displays: the queue display (function 100), the status-word messages,
// the option display and the option prompts.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "console/console.h"
#include "console_test_util.h"
#include "level1/level1.h"
#include "pc/keyboard.h"
#include "wire/test_peer.h"

namespace {

using contest::kLevelOneMenu;
using contest::patch;
using contest::screen;
using wire::kMilli;

// The screen of function 100 before it writes: rows 0-23 light grey on black.
const std::string kInspect = screen(R"(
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
24|  Press any key to continue ...          Return Code :       Function :
attr 0-23:07 24:07*40,70*40
cursor 24,32 lines 6-7 bells 0
)");

// Runs the whole PROBAX program and compares complete screens. Each test starts a new session and
// ends by requiring that the machine recorded no faults, even when the test itself failed early.
class ConsoleInspect : public testing::Test {
protected:
    contest::ProbaxSession s;
    void SetUp() override { s.start(); }
    void TearDown() override { EXPECT_TRUE(s.m().faults().empty()); }

    // Opens a port through function 1 of the menu, giving the answers as the text a user would
    // type. The final key dismisses the result screen, so that the next run starts from the menu.
    // A failed ASSERT leaves this helper only; the calling test goes on.
    void open(const char* port, const char* in, const char* out, const char* level, const char* address) {
        s.run({"1", port, in, out, level, address});
        ASSERT_NE(s.screen().find("Return Code : 0 Function : open_v1"), std::string::npos) << s.screen();
        s.type("x");
    }
};

TEST_F(ConsoleInspect, AllPortsWhenNoneIsOpen) {
    // Port 0 asks for all ports, and the last answer picks the form: "y" for ASCII, "n" for
    // hexadecimal.
    s.run({"100", "0", "n"});
    EXPECT_EQ(s.screen(), patch(kInspect, R"(
24|  Press any key to continue ...          Return Code : 3 Function : display
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    EXPECT_EQ(s.screen(), kLevelOneMenu);
}

TEST_F(ConsoleInspect, AllPortsWithOnlyComTwoOpenAndFreshQueues) {
    open("2", "10", "5", "3", "0x2F8");
    s.run({"100", "0", "n"});
    EXPECT_EQ(s.screen(), patch(kInspect, R"(
 1| Port 2 input queue:  head: 0  tail: 0
 2| 00 00 00 00 00 00 00 00 00 00
 3| Port 2 output queue: head: 0  tail: 0
 4| 00 00 00 00 00
24|  Press any key to continue ...          Return Code : 0 Function : display
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    s.run({"100", "4", "y"});  // one port that is not open: nothing shown
    EXPECT_EQ(s.screen(), patch(kInspect, R"(
24|  Press any key to continue ...          Return Code : 3 Function : display
cursor 24,32 lines 6-7 bells 1
)"));
    s.type("x");
    // Port 9 is outside 1..4 and gives 2, where the valid but closed port 4 gave 3.
    s.run({"100", "9", "y"});
    EXPECT_NE(s.screen().find("Return Code : 2 Function : display"), std::string::npos);
}

TEST_F(ConsoleInspect, FiftyByteQueueInAsciiAndHexadecimal) {
    // Fifty bytes of input queue need two display rows, while the ten of the output queue fit on
    // one and still hold the six bytes written below.
    open("2", "50", "10", "3", "0x2F8");
    // The loopback brings every byte written back into the input queue.
    const char bytes[] = "A\x7F\r B~";
    for (const char* p = bytes; *p; ++p) ASSERT_EQ(wrtch_v1(2, uint8_t(*p)), RC_OK);
    // The bytes travel at line speed on the machine's clock, so time must pass before they are
    // back in the input queue.
    s.idle(100 * kMilli);
    PORT* block = nullptr;
    ASSERT_EQ(pctrl_v1(2, &block), RC_OK);
    ASSERT_EQ(block->in_count, 6);
    // The block holds offsets within the buffer's segment. Subtracting the start of the queue
    // gives the position from 0 that the display prints.
    const int head = block->in_head - block->in_start, tail = block->in_tail - block->in_start;
    const int out_head = block->out_head - block->out_start;
    // Equal head and tail mean that everything has been sent, which is why out_head serves for
    // both numbers in out_heads.
    ASSERT_EQ(block->out_tail - block->out_start, out_head);

    // Where each byte went: the input queue from the slot after its head.
    auto entry = [](uint8_t b, bool ascii) {
        // Each form takes three columns, so the rows line up: 0x41 gives " A " in ASCII and " 41"
        // in hexadecimal. 0x7F lies just past 126, the last printable code, and stays " 7F" in
        // both.
        return ascii && b >= 32 && b <= 126 ? probax::format_text(" %c ", b) : probax::format_text(" %02hX", b);
    };
    std::string rows_hex, rows_ascii;
    // Walks all 50 slots and not just the six in use, because the display shows the queue's memory
    // as it stands.
    for (int i = 0; i < 50; ++i) {
        uint8_t b = s.m().peek8(pc::FarPtr(block->buf_seg, uint16_t(block->in_start + i)));
        // 25 entries of three columns make 75, which fits a row of 80; slot 25 starts the second
        // row.
        if (i == 25) {
            rows_hex += "\n 2|";
            rows_ascii += "\n 2|";
        }
        rows_hex += entry(b, false);
        rows_ascii += entry(b, true);
    }
    std::string out_rows_hex, out_rows_ascii;
    for (int j = 0; j < 10; ++j) {
        uint8_t b = s.m().peek8(pc::FarPtr(block->buf_seg, uint16_t(block->out_start + j)));
        out_rows_hex += entry(b, false);
        out_rows_ascii += entry(b, true);
    }
    // The bytes as written stand in order in both queues.
    EXPECT_NE(rows_hex.find(" 41 7F 0D 20 42 7E"), std::string::npos) << rows_hex;
    EXPECT_NE(rows_ascii.find(" A  7F 0D    B  ~ "), std::string::npos) << rows_ascii;
    // These searches keep the later comparison from passing on rows that lack the bytes. In the
    // ASCII row the carriage return shows as 0D and the blank as three spaces.
    EXPECT_NE(out_rows_ascii.find(" A  7F 0D    B  ~ "), std::string::npos) << out_rows_ascii;

    // The screen dump drops blanks at the end of a row, but the built rows may end in some, as " ~
    // " does, so they are cut here line by line.
    auto trimmed = [](std::string rows) {
        std::string out;
        size_t start = 0;
        while (start <= rows.size()) {
            size_t end = rows.find('\n', start);
            if (end == std::string::npos) end = rows.size();
            std::string line = rows.substr(start, end - start);
            // For a line of blanks only, find_last_not_of gives npos; adding 1 wraps it to 0 and
            // the whole line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            out += line + "\n";
            start = end + 1;
        }
        return out;
    };
    // A port shown alone starts on row 0: header, two rows of input bytes, then the output header
    // on row 3 and its bytes on row 4.
    const std::string heads = probax::format_text(" 0| Port 2 input queue:  head: %d  tail: %d\n", head, tail);
    const std::string out_heads = probax::format_text(" 3| Port 2 output queue: head: %d  tail: %d\n", out_head, out_head);

    s.run({"100", "2", "y"});
    EXPECT_EQ(s.screen(), patch(kInspect, heads + trimmed(" 1|" + rows_ascii) + out_heads +
                                               trimmed(" 4|" + out_rows_ascii) + R"(
24|  Press any key to continue ...          Return Code : 0 Function : display
cursor 24,32 lines 6-7 bells 0
)"));
    s.type("x");
    // The same heads and bytes are expected a second time, so displaying a queue must not take
    // anything out of it.
    s.run({"100", "2", "n"});
    EXPECT_EQ(s.screen(), patch(kInspect, heads + trimmed(" 1|" + rows_hex) + out_heads +
                                               trimmed(" 4|" + out_rows_hex) + R"(
24|  Press any key to continue ...          Return Code : 0 Function : display
cursor 24,32 lines 6-7 bells 0
)"));
}

// Line errors reach the status-word display through a read.
TEST(ConsoleStatusWord, LineErrorsShowAfterARead) {
    wire::TestPeer peer;  // outlives the session's machine
    contest::ProbaxSession s;
    s.m().attach(1, &peer);
    // Raises the peer's lines before PROBAX starts, so they are already on when the port is
    // opened.
    peer.set_lines(wire::kCTS | wire::kDSR | wire::kDCD);
    s.start();
    s.run({"1", "1", "50", "50", "4", "0x3F8"});
    ASSERT_NE(s.screen().find("Return Code : 0 Function : open_v1"), std::string::npos) << s.screen();
    s.type("x");
    wire::Frame f = peer.inject(s.m().now(), 'A', false, true);  // no stop bit: framing error
    // The break begins 10 ms after the damaged frame ends and lasts 20 ms, which keeps the two
    // errors apart on the line.
    wire::Time end = peer.inject_break(f.end + 10 * kMilli, 20 * kMilli);
    // Waits until 20 ms past the end of the break, so that both errors have arrived before the
    // read.
    s.idle(end - s.m().now() + 20 * kMilli);
    s.run({"9", "1"});
    const std::string screen = s.screen();
    PORT* block = nullptr;
    ASSERT_EQ(pctrl_v1(1, &block), RC_OK);
    const size_t at = screen.find(" 4| Port Status Word : 0x");
    ASSERT_NE(at, std::string::npos) << screen;
    // The label searched for is 25 characters long, so the four hexadecimal digits begin right
    // after it.
    const std::string word = screen.substr(at + 25, 4);
    const unsigned status = std::stoul(word, nullptr, 16);
    EXPECT_TRUE(status & S_FRAMING) << word;
    EXPECT_TRUE(status & S_BREAK) << word;
    // The message display on row 10 must repeat the word that row 4 shows, with row 11 left blank
    // before the messages.
    EXPECT_NE(screen.find("10|     Port Status Word = 0x" + word + "\n11|\n12|"), std::string::npos) << screen;
    EXPECT_NE(screen.find("|     Framing error detected\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("|     Break signal detected\n"), std::string::npos) << screen;
    s.type("x");
    s.run({"9", "1"});  // the read handed the word over and cleared it
    EXPECT_NE(s.screen().find("10|     Port Status Word = 0x0000\n"), std::string::npos) << s.screen();
}

// The displays and prompts on their own, on a fresh PC with nothing typed in advance but
// what a test gives.
class ConsoleDisplays : public testing::Test {
protected:
    // Must stay the first member: on_pc and kbd are built from it, and members are constructed in
    // order of declaration and destroyed in reverse.
    pc::Machine m{contest::probax_config()};
    probax::OnPc on_pc{m};
    pc::Keyboard kbd{m};
    probax::Console c;
    // Keys wait here until the program asks for one; the hook then moves as many as the keyboard
    // accepts and leaves the rest for the next wait.
    std::deque<char> pending;

    void SetUp() override {
        m.sti();
        kbd.set_wait_hook([this] {
            // Without this a display that asks for an unexpected key would wait forever; the
            // exception makes the test fail instead.
            if (pending.empty()) throw std::runtime_error("a display waits for a key nobody typed");
            while (!pending.empty() && kbd.push_char(uint8_t(pending.front()))) pending.pop_front();
        });
    }
    void type(std::string_view keys) { pending.insert(pending.end(), keys.begin(), keys.end()); }
    std::string dump() { return contest::screen_dump(m, kbd.bells()); }
    // Rows from..to as the dump shows them.
    std::string rows(int from, int to) {
        std::string d = dump(), out;
        for (int r = from; r <= to; ++r) {
            std::string tag = probax::format_text("%2d|", r);
            size_t at = d.find(tag);
            // Copies from the row's tag through its line feed. A row missing from the dump makes
            // substr throw.
            out += d.substr(at, d.find('\n', at) - at + 1);
        }
        return out;
    }
};

TEST_F(ConsoleDisplays, StatusWordMessages) {
    // Messages fill rows 12 to 14 in the order of the bits. 0x0013 is 0x0001, 0x0002 and 0x0010:
    // lost characters take row 12, and the parity text follows the coding error on row 13, leaving
    // row 14 empty.
    const struct {
        uint16_t status;
        const char* rows;  // rows 10-14
    } cases[] = {
        {0x0000, "10|     Port Status Word = 0x0000\n11|\n12|\n13|\n14|\n"},
        {0x0003, "10|     Port Status Word = 0x0003\n11|\n12|     Input characters lost\n"
                 "13|     Internal VARNEL coding error\n14|\n"},
        {0x0013, "10|     Port Status Word = 0x0013\n11|\n12|     Input characters lost\n"
                 "13|     Internal VARNEL coding error     Parity error detected\n14|\n"},
        {0x00F0, "10|     Port Status Word = 0x00F0\n11|\n12|     Parity error detected\n"
                 "13|     Overrun error detected\n14|     Framing error detected\n"},
        {0x0F0C, "10|     Port Status Word = 0x0F0C\n11|\n12|\n13|\n14|\n"},  // bits without a message
        {0xF000, "10|     Port Status Word = 0xF000\n11|\n12|     Remote system has sent an XOFF\n"
                 "13|     Remote system has sent an XON\n14|     XOFF sent to remote system\n"},
    };
    for (const auto& t : cases) {
        // Colours the whole screen 0x1E first, so that cells the display leaves alone can be told
        // from those it clears.
        probax::scroll_window(0, 0, 24, 79, 0, 0x1E);  // the display clears rows 9-23 only
        probax::show_status_word(t.status);
        EXPECT_EQ(rows(9, 14), std::string(" 9|\n") + t.rows) << std::hex << t.status;
        // A text cell is a character byte followed by its attribute. Row 9 starts 9 * 80 * 2 =
        // 1440 bytes in, and its attribute must be 0x07, while row 24 must keep 0x1E.
        EXPECT_EQ(m.peek8(0xB8000 + (9 * 80) * 2 + 1), 0x07);
        EXPECT_EQ(m.peek8(0xB8000 + (24 * 80) * 2 + 1), 0x1E);
    }
    // The bits 0x0080 and 0x8000 are the fourth of their groups, so with 0x00F0 and 0xF000 their
    // messages fall below row 14. Here they come first and can be seen.
    probax::show_status_word(0x8080);
    EXPECT_EQ(rows(12, 14), "12|     Break signal detected\n13|     XON sent to remote system\n14|\n");
}

TEST_F(ConsoleDisplays, OptionDisplayOfAPortThatIsNotOpen) {
    // Both failures still print the heading, but no option rows below it.
    EXPECT_EQ(probax::show_options(c, 1, true, false), RC_NOT_OPEN);
    EXPECT_EQ(rows(10, 11), "10| Option\n11|\n");
    EXPECT_EQ(probax::show_options(c, 7, false, false), RC_BAD_PORT);
    EXPECT_EQ(rows(10, 11), "10| Option\n11|\n");
    EXPECT_EQ(dump().substr(dump().find("cursor")), "cursor 11,0 lines 6-7 bells 0\n");  // shown again
}

TEST_F(ConsoleDisplays, OptionPromptsDescribeCodesOrValues) {
    const struct {
        int16_t option;
        // For options 1, 3 and 4 this switches between a prompt for the code and one for the plain
        // value.
        bool code_form;
        const char* prompt;
    } cases[] = {
        {1, true, " Baud rate code (0 = 110..11 = 115200) : "},
        {1, false, " Baud rate (110..19200) : "},
        {3, true, " Data bits (0 = 5, 1 = 6, 2 = 7, 3 = 8) : "},
        {3, false, " Data bits (5 .. 8) : "},
        {4, true, " Stop bits (0 = 1, 1 = 2) : "},
        {4, false, " Stop bits (1 or 2) : "},
        {10, true, " Break signal duration (ms) : "},
        {11, false, " Interrupt vector : "},
        {12, true, " Local hardware flow control mask (0..3) : "},
        {13, true, " Open/ready hardware flow control value (0..3) : "},
        {14, false, " Open/unready hardware flow control value (0..3) : "},
        {15, true, " Closed hardware flow control value (0..3) : "},
    };
    for (const auto& t : cases) {
        probax::clear_screen();
        probax::set_cursor(4, 0);
        // Typed ahead of the call, because the hook throws if the prompt finds nothing pending.
        type("0x1C\r");
        // 0x1C is 28, outside most of the ranges the prompts name, yet it comes back unchanged:
        // the prompt reads the number and does not check it.
        EXPECT_EQ(probax::ask_option_value(t.option, t.code_form), 0x1C);
        EXPECT_EQ(rows(4, 4), " 4|" + std::string(t.prompt) + "0x1C\n") << t.option;
    }
    // Outside 1-15: nothing printed, nothing asked.
    probax::clear_screen();
    // No keys are pending, so a prompt here would throw as well as spoil the blank rows.
    EXPECT_EQ(probax::ask_option_value(16, true), 0);
    EXPECT_EQ(probax::ask_option_value(0, false), 0);
    EXPECT_EQ(probax::ask_option_value(-3, false), 0);
    EXPECT_EQ(rows(0, 1), " 0|\n 1|\n");
}

}  // namespace

// PROBAX's screen and keyboard helpers on the virtual PC's INT 10h, INT 16h and INT 21h.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "console/console.h"
#include "console_test_util.h"
#include "pc/bios.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace {

using contest::screen;

class ConsoleScreen : public testing::Test {
protected:
    pc::Machine m{contest::probax_config()};
    probax::OnPc on_pc{m};
    pc::Screen scr{m};
    pc::Keyboard kbd{m};

    std::deque<char> pending;

    void SetUp() override {
        // Every key a helper reads must have been typed beforehand; what the BIOS buffer
        // could not take goes in as it empties.
        kbd.set_wait_hook([this] {
            if (pending.empty()) throw std::runtime_error("the helper waits for a key nobody typed");
            feed();
        });
    }
    void TearDown() override { EXPECT_TRUE(m.faults().empty()); }

    void feed() {
        while (!pending.empty() && kbd.push_char(uint8_t(pending.front()))) pending.pop_front();
    }
    void type(std::string_view keys) {
        pending.insert(pending.end(), keys.begin(), keys.end());
        feed();
    }
    std::string dump() { return contest::screen_dump(m, kbd.bells()); }
    std::string row(int r) {
        std::string s = scr.row_text(r);
        return s.erase(s.find_last_not_of(' ') + 1);
    }
};

TEST_F(ConsoleScreen, AskNumberReadsDecimalHexadecimalAndOctal) {
    const struct {
        const char* entry;
        int16_t value;
    } cases[] = {
        {"0x3F8", 1016},  {"010", 8},        {"12abc", 12},  {"  7", 7},       {"-5", -5},
        {"70000", 4464},  {"0x8000", -32768}, {"65535", -1},  {"-0x10", -16},   {"+3", 3},
        {"0X1f", 31},     {"08", 0},          {"0x", 0},      {"0xg", 0},       {"0", 0},
        {"-32768", -32768}, {"0177777", -1},  {"99999999999", int16_t(uint16_t(99999999999ull & 0xFFFFFFFF))},
    };
    for (const auto& c : cases) {
        probax::set_cursor(2, 0);
        type(std::string(c.entry) + "\r");
        EXPECT_EQ(probax::ask_number(" N"), c.value) << c.entry;
        EXPECT_EQ(kbd.bells(), 0u) << c.entry;
    }
}

TEST_F(ConsoleScreen, AskNumberRingsAndAsksAgainUntilALineHoldsANumber) {
    probax::set_cursor(2, 0);
    type("abc\r\r   \r-\rx1\r42\r");
    EXPECT_EQ(probax::ask_number("       Port Number"), 42);
    EXPECT_EQ(dump(), screen(R"(
 0|
 1|
 2|       Port Number : abc
 3|       Port Number :
 4|       Port Number :
 5|       Port Number : -
 6|       Port Number : x1
 7|       Port Number : 42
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
cursor 8,0 lines 6-7 bells 5
)"));
}

TEST_F(ConsoleScreen, AskNumberTakesAtMostTwentyNineCharacters) {
    // 31 digits typed: the last two are refused with the bell.
    type(std::string(26, '0') + "12345\r");
    EXPECT_EQ(probax::ask_number(""), int16_t(0123));  // 26 zeros and 123: octal
    EXPECT_EQ(kbd.bells(), 2u);
    EXPECT_EQ(row(0), " : " + std::string(26, '0') + "123");
}

TEST_F(ConsoleScreen, AskTextCopiesTheLineWithItsTerminator) {
    char dest[80];
    std::memset(dest, 'x', sizeof dest);
    type("hello world\r");
    EXPECT_EQ(probax::ask_text("      String", dest), 11);
    EXPECT_STREQ(dest, "hello world");
    EXPECT_EQ(row(0), "      String : hello world");
    EXPECT_EQ(scr.cursor_row(), 1);
    EXPECT_EQ(scr.cursor_col(), 0);

    type("\r");
    EXPECT_EQ(probax::ask_text(" Empty", dest), 0);
    EXPECT_STREQ(dest, "");

    // 79 characters at most; with a smaller destination, what fits it.
    type(std::string(81, 'a') + "\r");
    EXPECT_EQ(probax::ask_text("", dest), 79);
    EXPECT_EQ(std::string(dest), std::string(79, 'a'));
    EXPECT_EQ(kbd.bells(), 2u);
    type("ABCDEFGHIJ\r");
    char small[8];
    EXPECT_EQ(probax::ask_text(" Reset string", small, sizeof small), 7);
    EXPECT_STREQ(small, "ABCDEFG");
    EXPECT_EQ(kbd.bells(), 5u);
}

TEST_F(ConsoleScreen, YesNoAnswersAndCharacterArguments) {
    char buf[80];
    const struct {
        const char* answer;
        bool yes;
    } cases[] = {{"yes", true}, {"Y", true}, {"y", true}, {"n", false}, {"", false}, {" Y", false}, {"N", false}};
    for (const auto& c : cases) {
        type(std::string(c.answer) + "\r");
        EXPECT_EQ(probax::ask_yes_no(" ASCII (Y/N)?", buf), c.yes) << '"' << c.answer << '"';
    }
    type("xyz\r");
    EXPECT_EQ(probax::ask_char("   Character", buf), 'x');
    type("\r");
    EXPECT_EQ(probax::ask_char("   Character", buf), 0);
}

TEST_F(ConsoleScreen, CursorShapeScalesToTheCellHeightAndHides) {
    m.poke8(pc::bda::kVideoControl, 0x61);
    probax::set_cursor_shape(0, 12, 13);
    EXPECT_EQ(scr.cursor_type(), 0x0607);  // 8-line cells in mode 3
    EXPECT_EQ(m.peek8(pc::bda::kVideoControl), 0x60);  // cursor emulation bit cleared on an EGA/VGA
    probax::set_cursor_shape(1, 0, 0);
    EXPECT_EQ(scr.cursor_type(), 0x2000);
    EXPECT_FALSE(scr.cursor_visible());
    probax::set_cursor_shape(0, 5, 7);
    EXPECT_EQ(scr.cursor_type(), 0x0507);  // 7 and below stay

    m.poke8(pc::bda::kVideoMode, 7);  // monochrome: 14-line cells
    probax::set_cursor_shape(0, 12, 13);
    EXPECT_EQ(scr.cursor_type(), 0x0C0D);
}

TEST_F(ConsoleScreen, PutTextAtColoursCellsAndLeavesTheCursorShown) {
    probax::set_cursor(5, 7);
    probax::set_cursor_shape(1, 6, 7);  // hidden before
    probax::put_text_at(24, 40, 0, 7, " Return");
    probax::put_text_at(24, 2, 12, 0, "Unknown");
    probax::put_text_at(3, 0, 0x1F, 0xF0, "x");  // only the low nibbles count
    EXPECT_EQ(dump(), screen(R"(
 0|
 1|
 2|
 3|x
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
24|  Unknown                                Return
attr 0-2:07 3:0F*1,07*79 4-23:07 24:07*2,0C*7,07*31,70*7,07*33
cursor 5,7 lines 6-7 bells 0
)"));
}

TEST_F(ConsoleScreen, BlankCellsRepeatCharAndWindowsKeepWhatTheyShould) {
    probax::scroll_window(0, 0, 8, 79, 0, 0x70);
    probax::set_cursor(1, 0);
    probax::print_text("abcdefgh\nnext row");
    probax::blank_cells(1, 2, 3);   // attributes stay
    probax::set_cursor(2, 5);
    probax::repeat_char('*', 0);    // nothing
    probax::repeat_char('=', 4);
    probax::scroll_window(6, 10, 7, 19, 0, 0x0C);
    EXPECT_EQ(dump(), screen(R"(
 0|
 1|ab   fgh
 2|next ====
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
attr 0-5:70 6-7:70*10,0C*10,70*60 8:70 9-24:07
cursor 2,5 lines 6-7 bells 0
)"));
    probax::clear_screen();
    EXPECT_EQ(scr.text(), std::string(25, '\n'));
    EXPECT_EQ(scr.row_attrs(0), std::string(80, '\x07'));
}

TEST_F(ConsoleScreen, WaitKeyWritesAtTheMessageAreaAndReturnsTheCursor) {
    probax::set_cursor(3, 4);
    type("q");
    probax::wait_key("Press any key to continue ... ");
    EXPECT_EQ(row(24), "  Press any key to continue ...");
    EXPECT_EQ(scr.cursor_row(), 3);
    EXPECT_EQ(scr.cursor_col(), 4);
    EXPECT_FALSE(kbd.key_waiting());

    kbd.push_extended(pc::scan::kF1);
    probax::Key k = probax::read_key();
    EXPECT_EQ(k.ch, 0);
    EXPECT_EQ(k.scan, pc::scan::kF1);
}

TEST_F(ConsoleScreen, KeyCancelConsumesOneKeyAndNeverWaits) {
    EXPECT_EQ(probax::key_cancel(), 0);
    kbd.push_extended(pc::scan::kUp);
    kbd.push_char('z');
    EXPECT_EQ(probax::key_cancel(), 1);  // both codes of the arrow
    EXPECT_EQ(kbd.buffered(), 1);
    EXPECT_EQ(probax::key_cancel(), 1);
    EXPECT_EQ(probax::key_cancel(), 0);
    EXPECT_EQ(scr.text(), std::string(25, '\n'));  // no echo
}

TEST_F(ConsoleScreen, PutVisibleShowsLineEndsAndOutputKindsDiffer) {
    probax::put_visible("AT\r\nOK\r\n");
    probax::put_visible("");
    probax::console_out("one\ttwo");  // direct output: no tab expansion
    probax::set_cursor(3, 0);
    probax::print_text("a\tb");       // standard output expands tabs
    probax::bell();
    EXPECT_EQ(dump(), screen(R"(
 0|AT<CR><LF>OK<CR><LF>
 1|
 2|one`two
 3|a       b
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
cursor 3,9 lines 6-7 bells 1
)"));
}

TEST_F(ConsoleScreen, FarAddressOfPcMemoryOnly) {
    pc::FarPtr block = m.far_alloc(16);
    EXPECT_EQ(probax::far_address(m.host(block, 16)).linear(), block.linear());
    int host_object = 0;
    EXPECT_TRUE(probax::far_address(&host_object).is_null());
    EXPECT_TRUE(probax::far_address(nullptr).is_null());
}

}  // namespace

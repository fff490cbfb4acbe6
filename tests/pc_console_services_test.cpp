// The console's screen and keyboard services: INT 10h on the colour text screen, INT 16h on
// the BIOS keyboard buffer, and the DOS console functions of INT 21h.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pc/bios.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace {

using pc::Regs;
namespace scan = pc::scan;

// One keystroke as the BIOS buffer holds it. A read through INT 16h returns the scan code in AH
// and the character in AL, so {0x61, 0x1E} comes back as 0x1E61. An ascii of 0 marks an extended
// key, such as an arrow or a function key.
struct Key {
    uint8_t ascii, scan;
};
// The scan code comes from the library's own table, so a test that builds its keys here cannot
// notice a wrong entry in it. ScanCodesOfCharacters checks that table against literal values.
Key ch(char c) { return {uint8_t(c), pc::scan_code_for(uint8_t(c))}; }
Key ext(uint8_t sc) { return {0, sc}; }
// A '\r' in the text becomes the Enter key, so "0x3F8\r" gives six keys.
std::vector<Key> keys(std::string_view text) {
    std::vector<Key> v;
    for (char c : text) v.push_back(ch(c));
    return v;
}
// Lets a case join typed text with keys that have no character. The right-hand list has to be
// spelled std::vector<Key>{...}, because a bare braced list cannot be an operand of +.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for the tests below. The machine has to be declared before the screen and the keyboard:
// both are constructed from it, and members are destroyed in reverse order, so it also outlives
// them. The aliases further down only give the same fixture other suite names.
class Console : public testing::Test {
protected:
    pc::Machine m;
    pc::Screen screen{m};
    pc::Keyboard kbd{m};

    // A program that waits for a key where the test gave none fails the test instead of
    // waiting for ever; tests that let keys come later allow waits.
    Console() {
        kbd.set_wait_hook([] { throw std::runtime_error("the program waits for a key the test did not give"); });
    }
    // With no hook, a waiting call can end only through an event on the machine's clock, so the
    // key must be scheduled before the call that waits for it.
    void allow_waits() { kbd.set_wait_hook(nullptr); }

    // Runs after each test, so faults on the fixture's machine fail a test that never looks at
    // them. Machines that a test builds for itself are not covered.
    void TearDown() override { EXPECT_TRUE(m.faults().empty()); }

    // Loads the four general registers, raises interrupt n and returns the registers as the
    // service left them. DS is not set here, so tests of functions that take a pointer in DS:DX
    // fill in a Regs of their own.
    Regs call(uint8_t n, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        Regs r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        m.int86(n, r);
        return r;
    }
    Regs video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) { return call(0x10, ax, bx, cx, dx); }
    // Moves the cursor of page 0 (BH is 0) with the row in DH and the column in DL: row 10, column
    // 20 is 0x0A14.
    void locate(int row, int col) { video(0x0200, 0, 0, uint16_t(row << 8 | col)); }
    void tty(std::string_view s) {
        // The cast to uint8_t matters where char is signed: a character from 80h up would
        // otherwise be sign-extended, and its high bits would overwrite the function number in AH.
        for (char c : s) video(uint16_t(0x0E00 | uint8_t(c)));
    }
    // Writes 80 copies with AH=09h, which sets character and attribute but does not move the
    // cursor. The cursor is therefore left at column 0 of this row, and tests call locate() again
    // afterwards.
    void fill_row(int row, char c, uint8_t attr) {
        locate(row, 0);
        video(uint16_t(0x0900 | uint8_t(c)), attr, 80);
    }
    std::string row(int r) {
        std::string s = screen.row_text(r);
        // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
        // string is erased and the result is "". Tests that care about trailing blanks use
        // row_text() itself.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    // Keys handed over one at a time, each when the program starts waiting for one.
    void feed(std::vector<Key> ks) {
        script_.assign(ks.begin(), ks.end());
        // Replaces whichever hook was set before. Each wait hands over exactly one key, so the
        // program never sees typed-ahead input, and a wait after the last key throws instead of
        // hanging.
        kbd.set_wait_hook([this] {
            if (script_.empty()) throw std::runtime_error("the program waits for more keys than the test has");
            kbd.push_key(script_.front().ascii, script_.front().scan);
            script_.pop_front();
        });
    }
    // Anything but 0 after the call means that the program returned before it had asked for the
    // whole script.
    size_t keys_left() const { return script_.size(); }

private:
    std::deque<Key> script_;
};

// ------------------------------------------------------------------ video

using PcVideo = Console;

TEST_F(PcVideo, PowerOnStateAndModeQueries) {
    EXPECT_EQ(m.peek8(pc::bda::kVideoMode), 3);
    EXPECT_EQ(m.peek16(pc::bda::kColumns), 80);
    EXPECT_EQ(m.peek8(pc::bda::kActivePage), 0);
    EXPECT_EQ(m.peek8(pc::bda::kVideoControl), 0x60);
    EXPECT_EQ(m.peek16(pc::bda::kEquipment) & 0x30, 0x20);  // 80x25 colour
    EXPECT_EQ(screen.cursor_type(), 0x0607);
    EXPECT_EQ(screen.cursor_shape(), (pc::CursorShape{6, 7, true}));
    for (int r = 0; r < 25; ++r) {
        EXPECT_EQ(screen.row_text(r), std::string(80, ' '));
        EXPECT_EQ(screen.row_attrs(r), std::string(80, '\x07'));
    }

    Regs mode = video(0x0F00, 0x5500);
    // AH is the column count, 50h = 80, and AL is the mode.
    EXPECT_EQ(mode.ax, 0x5003);  // 80 columns, mode 3
    EXPECT_EQ(mode.bh(), 0);

    // The EGA information call as the console makes it, and the test it applies.
    Regs ega = video(0x1200, 0xFF10, 0x00FF);
    EXPECT_EQ(ega.bh(), 0);
    EXPECT_EQ(ega.bl(), 3);
    // CL went in as FFh, so a value below 12 also proves that the call wrote the register. BH went
    // in as FFh for the same reason.
    EXPECT_LT(ega.cl(), 12);
    // Another subfunction leaves the registers alone.
    Regs other = video(0x1200, 0xFF20, 0x00FF);
    EXPECT_EQ(other.bx, 0xFF20);
    EXPECT_EQ(other.cx, 0x00FF);
}

TEST_F(PcVideo, TeletypeControlCharacters) {
    // One string sent through AH=0Eh on a blank screen, with the first two rows, the cursor and
    // the number of bells expected after it.
    struct Case {
        const char* name;
        std::string out;
        std::string row0, row1;
        int cur_row, cur_col;
        uint64_t bells;
    };
    // Fills a row exactly. The cursor wraps as soon as column 79 is written, not when the next
    // character arrives, so 80 characters leave it at row 1, column 0, and a "Z" after them lands
    // there.
    const std::string full(80, 'x');
    const Case cases[] = {
        {"carriage return", "AB\rC", "CB", "", 0, 1, 0},
        {"line feed keeps the column", "AB\nC", "AB", "  C", 1, 3, 0},
        {"backspace moves without erasing", "ABC\b\bX", "AXC", "", 0, 2, 0},
        {"backspace stops at column 0", "\b\bA", "A", "", 0, 1, 0},
        {"bell has no glyph", "A\aB\a", "AB", "", 0, 2, 2},
        {"wrap after column 79", full + "Z", full, "Z", 1, 1, 0},
        {"exactly 80 leaves the cursor on the next row", full, full, "", 1, 0, 0},
        {"CR LF", "one\r\ntwo", "one", "two", 1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine for each case, so that the rows start blank and the cursor and the bell count
        // start at 0. The fixture's row() reads another screen, hence the local trimmed() below.
        pc::Machine fresh;
        pc::Screen s(fresh);
        pc::Keyboard k(fresh);
        for (char x : c.out) {
            Regs r;
            r.ax = uint16_t(0x0E00 | uint8_t(x));
            fresh.int86(0x10, r);
            EXPECT_EQ(r.ax, uint16_t(0x0E00 | uint8_t(x)));  // registers kept
        }
        auto trimmed = [&](int row) {
            std::string t = s.row_text(row);
            return t.erase(t.find_last_not_of(' ') + 1);
        };
        EXPECT_EQ(trimmed(0), c.row0);
        EXPECT_EQ(trimmed(1), c.row1);
        EXPECT_EQ(s.cursor_row(), c.cur_row);
        EXPECT_EQ(s.cursor_col(), c.cur_col);
        EXPECT_EQ(k.bells(), c.bells);
    }
}

TEST_F(PcVideo, TeletypeKeepsCellAttributes) {
    // Teletype output takes no attribute in text mode. Both letters must therefore show the 0x70
    // already in the cells, and the cell after them stays as it was.
    fill_row(3, ' ', 0x70);
    locate(3, 10);
    tty("Hi");
    EXPECT_EQ(screen.cell(3, 10), (pc::Cell{'H', 0x70}));
    EXPECT_EQ(screen.cell(3, 11), (pc::Cell{'i', 0x70}));
    EXPECT_EQ(screen.cell(3, 12), (pc::Cell{' ', 0x70}));
}

TEST_F(PcVideo, TeletypeScrollsWithAttributeUnderCursor) {
    struct Case {
        const char* name;
        int col;          // cursor column on the last row before output
        std::string out;
        int fill_col;     // the cell whose attribute the new row takes
        int cur_col;
        std::string last_row;
    };
    const Case cases[] = {
        {"line feed on the last row", 5, "\n", 5, 5, ""},
        {"wrap on the last row", 79, "W", 0, 0, ""},
        {"text after the scroll", 2, "\nab", 2, 4, "  ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows are lettered 'A' to 'Y', which makes a scroll by one line visible: row 0 must then
        // hold 'B' and row 23 the 'Y' of the last row.
        for (int r = 0; r < 25; ++r) fill_row(r, char('A' + r), 0x07);
        // Mark the row under the cursor with two attributes so we see which one is taken.
        locate(24, 0);
        video(0x0A00 | 'Y', 0, 80);
        // Only this one cell gets 0x1E, so finding 0x1E across the new row shows where the
        // attribute was read.
        locate(24, c.fill_col);
        video(0x0900 | 'Y', 0x1E, 1);
        // Writing at column 79 first wraps the cursor to column 0 and then scrolls, so the
        // attribute comes from column 0. If it were read at column 79, the new row would show
        // 0x4F.
        if (c.fill_col == 0) {  // and a decoy under the column the cursor wraps from
            locate(24, 79);
            video(0x0900 | 'Y', 0x4F, 1);
        }
        locate(24, c.col);
        tty(c.out);

        EXPECT_EQ(row(0), std::string(80, 'B'));
        // Only the first columns are compared, because in the wrap case the 'W' was written at
        // column 79 and has moved up with this row.
        EXPECT_EQ(screen.row_text(23).substr(0, 3), "YYY");
        EXPECT_EQ(row(24), c.last_row);
        // Columns 40 and 79 lie away from the marked cell and the new text, so they show that the
        // whole row took the attribute.
        EXPECT_EQ(screen.cell(24, 40).attr, 0x1E);
        EXPECT_EQ(screen.cell(24, 79).attr, 0x1E);
        EXPECT_EQ(screen.cursor_row(), 24);
        EXPECT_EQ(screen.cursor_col(), c.cur_col);
    }
}

TEST_F(PcVideo, CursorPositionTypeAndPages) {
    locate(10, 20);
    EXPECT_EQ(m.peek8(pc::bda::kCursorPos), 20);      // column first
    EXPECT_EQ(m.peek8(pc::bda::kCursorPos + 1), 10);  // then row
    EXPECT_EQ(screen.cursor_row(), 10);
    EXPECT_EQ(screen.cursor_col(), 20);

    // Page 2's cursor is its own; page 0 is the one shown.
    video(0x0200, 0x0200, 0, 0x0305);
    // The BIOS data area keeps one word per page, so page 2's cursor is 4 bytes past page 0's.
    EXPECT_EQ(m.peek16(pc::bda::kCursorPos + 4), 0x0305);
    Regs p0 = video(0x0300, 0x0000);
    EXPECT_EQ(p0.dx, 0x0A14);
    EXPECT_EQ(p0.cx, 0x0607);
    EXPECT_EQ(video(0x0300, 0x0200).dx, 0x0305);

    // The type word has the start line in its high byte and the end line in its low byte. Bit 5 of
    // the high byte hides the cursor without being part of the line number: 0x2607 is start 6, end
    // 7, not visible.
    struct Case {
        uint16_t type;
        pc::CursorShape shape;
    };
    const Case types[] = {
        {0x2000, {0, 0, false}},  // hidden, as the console hides it
        {0x0607, {6, 7, true}},   // underline
        {0x000D, {0, 13, true}},  // block
        {0x2607, {6, 7, false}},
    };
    for (const Case& t : types) {
        SCOPED_TRACE(t.type);
        video(0x0100, 0, t.type);
        EXPECT_EQ(m.peek8(pc::bda::kCursorType), uint8_t(t.type));           // end line
        EXPECT_EQ(m.peek8(pc::bda::kCursorType + 1), uint8_t(t.type >> 8));  // start line
        EXPECT_EQ(screen.cursor_shape(), t.shape);
        EXPECT_EQ(video(0x0300).cx, t.type);
    }
    // Setting the type does not move the cursor.
    EXPECT_EQ(video(0x0300).dx, 0x0A14);
}

TEST_F(PcVideo, ScrollWindows) {
    // AH is 06h for up or 07h for down, and AL is the number of lines. BH is the attribute of the
    // cleared cells, CX the top left corner and DX the bottom right one, row in the high byte:
    // 0x0102 to 0x0406 is rows 1-4, columns 2-6. Both corners belong to the window.
    struct Case {
        const char* name;
        uint16_t ax, bx, cx, dx;
        // Expected rows 0..5, columns 0..9, as letters ('.' for a blank), and the fill.
        std::vector<std::string> rows;
        uint8_t fill;
    };
    // Rows start as "AAAAAAAAAA", "BBBBBBBBBB", ... ; the window is rows 1-4, columns 2-6.
    const Case cases[] = {
        {"up one", 0x0601, 0x1F00, 0x0102, 0x0406,
         {"AAAAAAAAAA", "BBCCCCCBBB", "CCDDDDDCCC", "DDEEEEEDDD", "EE.....EEE", "FFFFFFFFFF"}, 0x1F},
        {"up two", 0x0602, 0x2000, 0x0102, 0x0406,
         {"AAAAAAAAAA", "BBDDDDDBBB", "CCEEEEECCC", "DD.....DDD", "EE.....EEE", "FFFFFFFFFF"}, 0x20},
        {"zero lines clears", 0x0600, 0x7000, 0x0102, 0x0406,
         {"AAAAAAAAAA", "BB.....BBB", "CC.....CCC", "DD.....DDD", "EE.....EEE", "FFFFFFFFFF"}, 0x70},
        {"more lines than the window clears it", 0x0609, 0x0700, 0x0102, 0x0406,
         {"AAAAAAAAAA", "BB.....BBB", "CC.....CCC", "DD.....DDD", "EE.....EEE", "FFFFFFFFFF"}, 0x07},
        {"down one", 0x0701, 0x4E00, 0x0102, 0x0406,
         {"AAAAAAAAAA", "BB.....BBB", "CCBBBBBCCC", "DDCCCCCDDD", "EEDDDDDEEE", "FFFFFFFFFF"}, 0x4E},
        {"one cell", 0x0601, 0x1100, 0x0303, 0x0303,
         {"AAAAAAAAAA", "BBBBBBBBBB", "CCCCCCCCCC", "DDD.DDDDDD", "EEEEEEEEEE", "FFFFFFFFFF"}, 0x11},
        {"upside-down window does nothing", 0x0600, 0x1100, 0x0402, 0x0106,
         {"AAAAAAAAAA", "BBBBBBBBBB", "CCCCCCCCCC", "DDDDDDDDDD", "EEEEEEEEEE", "FFFFFFFFFF"}, 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int r = 0; r < 25; ++r) fill_row(r, char('A' + r), 0x07);
        locate(12, 34);
        video(c.ax, c.bx, c.cx, c.dx);
        // The corner compared is larger than the window, so a scroll that touched a neighbouring
        // row or column shows up as a wrong letter.
        for (int r = 0; r < 6; ++r) {
            std::string got;
            for (int col = 0; col < 10; ++col) {
                pc::Cell cell = screen.cell(r, col);
                got += cell.ch == ' ' ? '.' : char(cell.ch);
                // Cleared cells must carry the fill attribute, and cells that still hold a letter
                // must keep 0x07. The upside-down case has no blanks, so its fill value is never
                // compared.
                if (cell.ch == ' ') EXPECT_EQ(cell.attr, c.fill) << "row " << r << " col " << col;
                else EXPECT_EQ(cell.attr, 0x07) << "row " << r << " col " << col;
            }
            EXPECT_EQ(got, c.rows[r]) << "row " << r;
        }
        EXPECT_EQ(row(10), std::string(80, 'K'));
        EXPECT_EQ(screen.cursor_row(), 12);  // scrolling leaves the cursor alone
        EXPECT_EQ(screen.cursor_col(), 34);
    }
}

TEST_F(PcVideo, ScrollClipsToTheScreen) {
    for (int r = 0; r < 25; ++r) fill_row(r, char('A' + r), 0x07);
    video(0x0601, 0x3000, 0x1700, 0x4F63);  // rows 23-79, columns 0-99: rows 23-24 only
    EXPECT_EQ(row(22), std::string(80, 'W'));
    // The 'Y' row, row 24, moves up over the 'X' row, and the 'W' row just above the window stays.
    EXPECT_EQ(row(23), std::string(80, 'Y'));
    EXPECT_EQ(row(24), "");
    EXPECT_EQ(screen.row_attrs(24), std::string(80, '\x30'));
    EXPECT_TRUE(m.faults().empty());
}

TEST_F(PcVideo, CharacterWritesWithAndWithoutAttribute) {
    fill_row(2, '.', 0x70);
    fill_row(3, '.', 0x70);
    locate(2, 77);
    // Five cells from column 77 are columns 77-79 of row 2 and columns 0-1 of row 3. CX must come
    // back as the count that was passed in.
    Regs w = video(0x0900 | 'X', 0x004E, 5);  // runs on into the next row
    EXPECT_EQ(w.cx, 5);
    EXPECT_EQ(screen.row_text(2).substr(76), ".XXX");
    EXPECT_EQ(screen.row_text(3).substr(0, 3), "XX.");
    EXPECT_EQ(screen.cell(2, 77).attr, 0x4E);
    EXPECT_EQ(screen.cell(3, 1).attr, 0x4E);
    EXPECT_EQ(screen.cell(3, 2).attr, 0x70);
    EXPECT_EQ(screen.cursor_row(), 2);  // no cursor move
    EXPECT_EQ(screen.cursor_col(), 77);

    locate(3, 1);
    video(0x0A00 | 'y', 0x00FF, 3);  // BL is ignored: the cells keep their attributes
    // Cell (3, 1) still has the 0x4E of the run above, while (3, 3) has the 0x70 of fill_row(), so
    // one write is seen to keep two different attributes.
    EXPECT_EQ(screen.cell(3, 1), (pc::Cell{'y', 0x4E}));
    EXPECT_EQ(screen.cell(3, 3), (pc::Cell{'y', 0x70}));
    EXPECT_EQ(screen.cell(3, 4), (pc::Cell{'.', 0x70}));

    // Count 0 writes nothing.
    locate(5, 5);
    video(0x0900 | 'Q', 0x0011, 0);
    video(0x0A00 | 'Q', 0, 0);
    EXPECT_EQ(screen.cell(5, 5), (pc::Cell{' ', 0x07}));

    // Read back through AH=08h.
    locate(3, 1);
    // AH returns the attribute and AL the character under the cursor.
    EXPECT_EQ(video(0x0800).ax, 0x4E00 | 'y');

    // Another page's cursor writes into that page's memory, not the screen shown.
    video(0x0200, 0x0100, 0, 0x0000);
    // BH=1 selects the page and BL=17h is the attribute. Pages lie 0x1000 bytes apart, and each
    // cell is a word with the character in its low byte, hence 0x1700 | 'P' at the start of page
    // 1.
    video(0x0900 | 'P', 0x0117, 1);
    EXPECT_EQ(m.peek16(0xB8000 + 0x1000), 0x1700 | 'P');
    EXPECT_EQ(screen.cell(0, 0), (pc::Cell{' ', 0x07}));
}

// ------------------------------------------------------------------ keyboard

using PcKeyboard = Console;

TEST_F(PcKeyboard, ReadWaitsForAKeyPressedLater) {
    const pc::Time t0 = m.now();
    const pc::Time press = t0 + 250 * wire::kMilli;
    allow_waits();
    // The key is pressed by an event on the machine's clock, so it can arrive only if the waiting
    // read lets time go on.
    m.schedule(press, [&] { kbd.push_key('a', 0x1E); });
    Regs r = call(0x16, 0x0000);
    EXPECT_EQ(r.ax, 0x1E61);
    EXPECT_GE(m.now(), press);
    // The read has to return within a millisecond of the press; a wait that moved the clock in
    // steps as long as a timer tick could overshoot this.
    EXPECT_LT(m.now(), press + wire::kMilli);
    EXPECT_EQ(kbd.key_waits(), 1u);
    EXPECT_FALSE(kbd.key_waiting());
    // The clock ticked on while the program waited (interrupts were enabled).
    EXPECT_GE(m.peek32(pc::bda::kTicks), 4u);
}

TEST_F(PcKeyboard, KeyAvailableLeavesTheKeyInTheBuffer) {
    Regs none = call(0x16, 0x0100);
    EXPECT_TRUE(none.flags & Regs::ZF);

    ASSERT_TRUE(kbd.push_key('q', 0x10));
    ASSERT_TRUE(kbd.push_extended(scan::kUp));
    // Looks twice, since a call that removed the key would return the arrow, 0x4800, the second
    // time.
    for (int i = 0; i < 2; ++i) {
        Regs peek = call(0x16, 0x0100);
        EXPECT_FALSE(peek.flags & Regs::ZF);
        EXPECT_EQ(peek.ax, 0x1071);
    }
    EXPECT_EQ(kbd.buffered(), 2);
    EXPECT_EQ(call(0x16, 0x0000).ax, 0x1071);
    Regs peek = call(0x16, 0x0100);
    EXPECT_FALSE(peek.flags & Regs::ZF);
    EXPECT_EQ(peek.ax, 0x4800);  // extended: code 0, scan code high
    EXPECT_EQ(call(0x16, 0x0000).ax, 0x4800);
    EXPECT_TRUE(call(0x16, 0x0100).flags & Regs::ZF);
    // Neither looking for a key nor reading one that is already there counts as a wait.
    EXPECT_EQ(kbd.key_waits(), 0u);
}

TEST_F(PcKeyboard, ExtendedAndGreyKeys) {
    // The key as pushed and the AX that both AH=01h and AH=00h must return. A low byte of E0h
    // becomes 0 when there is a scan code, so {E0h, kLeft} reads as 0x4B00; with scan code 0 it is
    // a typed character and stays 0x00E0.
    struct Case {
        uint8_t ascii, scan;
        uint16_t ax;
    };
    const Case cases[] = {
        {0x00, scan::kF1, 0x3B00}, {0x00, scan::kDown, 0x5000}, {0xE0, scan::kLeft, 0x4B00},  // grey arrow
        {0xE0, 0x00, 0x00E0},  // the character E0h typed on the keypad stays a character
        {0x0D, scan::kEnter, 0x1C0D}, {0x1B, scan::kEscape, 0x011B},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(kbd.push_key(c.ascii, c.scan));
        EXPECT_EQ(call(0x16, 0x0100).ax, c.ax);
        EXPECT_EQ(call(0x16, 0x0000).ax, c.ax);
    }
}

// The ring has 16 words, and one is always left free so that head equal to tail can only mean
// empty. That is why the sixteenth key is refused.
TEST_F(PcKeyboard, BufferHoldsFifteenAndWrapsAround) {
    for (int round = 0; round < 3; ++round) {  // head and tail go round the ring
        SCOPED_TRACE(round);
        for (int i = 0; i < 15; ++i) EXPECT_TRUE(kbd.push_key(uint8_t('a' + i), uint8_t(i + 1)));
        EXPECT_FALSE(kbd.push_key('!', 0x02));  // full: refused, nothing overwritten
        EXPECT_EQ(kbd.buffered(), 15);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(call(0x16, 0).ax, uint16_t((i + 1) << 8 | ('a' + i)));
        // Seven reads have freed seven places, and 8 + 7 fills the ring again. The reads below
        // must return the eight old keys before the seven new ones, in order across the wrap.
        for (int i = 0; i < 7; ++i) EXPECT_TRUE(kbd.push_key(uint8_t('A' + i), 0x30));
        EXPECT_FALSE(kbd.push_key('!', 0x02));
        for (int i = 7; i < 15; ++i) EXPECT_EQ(call(0x16, 0).ax, uint16_t((i + 1) << 8 | ('a' + i)));
        for (int i = 0; i < 7; ++i) EXPECT_EQ(call(0x16, 0).ax, uint16_t(0x3000 | ('A' + i)));
        EXPECT_FALSE(kbd.key_waiting());
        // The pointers stay inside 0040:001E..003D.
        uint16_t head = m.peek16(pc::bda::kKbdHead), tail = m.peek16(pc::bda::kKbdTail);
        EXPECT_EQ(head, tail);
        EXPECT_GE(head, 0x1E);
        EXPECT_LT(head, 0x3E);
        // Leave the ring at a different place for the next round.
        kbd.push_key('z', 0x2C);
        call(0x16, 0);
    }
}

TEST_F(PcKeyboard, WaitHookSuppliesKeysWhereTheProgramWaits) {
    std::vector<std::string> seen;
    // The hook runs inside the waiting call. It notes what the screen shows at that moment, then
    // supplies the key; seen has already grown, so size 1 means the first question.
    kbd.set_wait_hook([&] {
        seen.push_back(pc::Screen(m).row_text(0).substr(0, 6));
        kbd.push_char(seen.size() == 1 ? 'Y' : 'n');
    });
    tty("ask 1?");
    EXPECT_EQ(call(0x16, 0).ax, 0x1559);  // 'Y' with the scan code of its key
    kbd.push_char('x');                   // no wait, no hook
    EXPECT_EQ(call(0x16, 0).ax, 0x2D78);
    // The CR brings the cursor back to column 0, so the second question overwrites the first and
    // the hook again finds it at the start of row 0.
    tty("\rask 2?");
    EXPECT_EQ(call(0x16, 0).ax, 0x316E);
    EXPECT_EQ(seen, (std::vector<std::string>{"ask 1?", "ask 2?"}));
    EXPECT_EQ(kbd.key_waits(), 2u);
}

TEST_F(PcKeyboard, ScanCodesOfCharacters) {
    // Characters typed with Shift or Ctrl have the scan code of the key itself: '!' is on the '1'
    // key, and '\x01' is Ctrl+A on the 'a' key.
    struct Case {
        char c;
        uint8_t scan;
    };
    const Case cases[] = {{'a', 0x1E}, {'A', 0x1E}, {'z', 0x2C}, {'1', 0x02}, {'0', 0x0B}, {'!', 0x02},
                          {')', 0x0B}, {' ', 0x39}, {'\r', 0x1C}, {'\b', 0x0E}, {'\x1b', 0x01},
                          {'\t', 0x0F}, {'-', 0x0C}, {'?', 0x35}, {'\x01', 0x1E}, {'~', 0x29}};
    for (const Case& c : cases) EXPECT_EQ(pc::scan_code_for(uint8_t(c.c)), c.scan) << int(c.c);
    EXPECT_EQ(kbd.push_text("0123456789abcdefgh"), 15u);  // stops where the buffer is full
}

TEST_F(PcKeyboard, StateStartsAfreshAtPowerOn) {
    tty("\a");
    kbd.push_char('k');
    EXPECT_EQ(kbd.bells(), 1u);
    // Built while the first machine still has a key in its buffer and a bell counted, so state
    // shared between machines would show in k2.
    pc::Machine again;
    pc::Keyboard k2(again);
    EXPECT_EQ(k2.bells(), 0u);
    EXPECT_FALSE(k2.key_waiting());
    EXPECT_EQ(kbd.bells(), 1u);  // the first machine keeps its own
}

// ------------------------------------------------------------------ DOS

using PcDos = Console;

TEST_F(PcDos, CharacterOutput) {
    // Function 02h expands tabs to stops every 8 columns. In "a\tb\tc" the 'b' lands in column 8
    // and the 'c' in column 16, leaving the cursor at 17; a tab typed at a stop goes on to the
    // next one. Function 06h writes the tab as a character cell, yet still rings the bell.
    struct Case {
        const char* name;
        uint8_t fn;
        std::string out;
        std::string row0, row1;
        int col;
        uint64_t bells;
    };
    const Case cases[] = {
        {"02h teletype controls", 0x02, "ab\b\bc\r\nd\a", "cb", "d", 1, 1},
        {"02h tab to the next stop", 0x02, "a\tb\tc", "a       b       c", "", 17, 0},
        {"02h tab at a stop", 0x02, "12345678\tx", "12345678        x", "", 17, 0},
        {"06h writes as it is", 0x06, "a\tb\a", "a\tb", "", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::Machine fresh;
        pc::Screen s(fresh);
        pc::Keyboard k(fresh);
        for (char x : c.out) {
            Regs r;
            r.ax = uint16_t(c.fn << 8);
            r.dx = uint8_t(x);
            fresh.int86(0x21, r);
            EXPECT_EQ(r.al(), uint8_t(x));
        }
        std::string r0 = s.row_text(0), r1 = s.row_text(1);
        EXPECT_EQ(r0.erase(r0.find_last_not_of(' ') + 1), c.row0);
        EXPECT_EQ(r1.erase(r1.find_last_not_of(' ') + 1), c.row1);
        EXPECT_EQ(s.cursor_col(), c.col);
        EXPECT_EQ(k.bells(), c.bells);
    }
}

TEST_F(PcDos, DirectInputDoesNotWait) {
    const pc::Time t0 = m.now();
    // DL=FFh turns function 06h from output into input. ZF set on return means that no key was
    // there.
    Regs none = call(0x21, 0x0600, 0, 0, 0x00FF);
    EXPECT_TRUE(none.flags & Regs::ZF);
    EXPECT_EQ(none.al(), 0);
    EXPECT_LT(m.now() - t0, wire::kMilli);
    EXPECT_EQ(kbd.key_waits(), 0u);

    kbd.push_char('m');
    kbd.push_extended(scan::kF10);
    const uint8_t want[] = {'m', 0x00, scan::kF10};  // the scan code from DOS, the BIOS buffer empty
    for (uint8_t w : want) {
        // An extended key takes two calls, first 0 and then its scan code, so two keys pushed give
        // three bytes.
        Regs r = call(0x21, 0x0600, 0, 0, 0x00FF);
        EXPECT_FALSE(r.flags & Regs::ZF);
        EXPECT_EQ(r.al(), w);
    }
    EXPECT_TRUE(call(0x21, 0x0600, 0, 0, 0x00FF).flags & Regs::ZF);
    EXPECT_EQ(screen.row_text(0), std::string(80, ' '));  // no echo
}

TEST_F(PcDos, ReadWithoutEchoAndKeyWaiting) {
    EXPECT_EQ(call(0x21, 0x0B00).al(), 0x00);
    kbd.push_char('a');
    kbd.push_extended(scan::kUp);
    EXPECT_EQ(call(0x21, 0x0B00).al(), 0xFF);
    EXPECT_EQ(call(0x21, 0x0800).al(), 'a');
    EXPECT_EQ(call(0x21, 0x0800).al(), 0x00);
    // The second code of the arrow counts as waiting though the BIOS buffer is empty.
    EXPECT_EQ(kbd.buffered(), 0);
    EXPECT_EQ(call(0x21, 0x0B00).al(), 0xFF);
    EXPECT_EQ(call(0x21, 0x0800).al(), scan::kUp);
    EXPECT_EQ(call(0x21, 0x0B00).al(), 0x00);

    // 08h waits for a key that comes later; nothing is echoed.
    allow_waits();
    // F5 arrives only after two seconds of machine time; the first read has to wait for it and
    // then returns the leading 0.
    m.schedule(m.now() + 2 * wire::kSecond, [&] { kbd.push_extended(scan::kF5); });
    EXPECT_EQ(call(0x21, 0x0800).al(), 0x00);
    EXPECT_GE(m.now(), 2 * wire::kSecond);
    EXPECT_EQ(call(0x21, 0x0800).al(), scan::kF5);
    EXPECT_EQ(kbd.key_waits(), 1u);  // the second code came without another wait
    EXPECT_EQ(screen.row_text(0), std::string(80, ' '));
    EXPECT_EQ(screen.cursor_col(), 0);
}

TEST_F(PcDos, OtherConsoleFunctions) {
    // 01h echoes, 07h does not.
    kbd.push_text("pq");
    EXPECT_EQ(call(0x21, 0x0100).al(), 'p');
    EXPECT_EQ(call(0x21, 0x0700).al(), 'q');
    EXPECT_EQ(row(0), "p");

    // 09h writes up to the '$'.
    pc::FarPtr text = m.far_alloc(32);
    const char msg[] = "\r\nDone.\t!$not this";
    // Copies the text after the '$' as well, so that output running past the end mark would appear
    // on row 1.
    for (size_t i = 0; i < sizeof msg; ++i) m.poke8(text + int(i), uint8_t(msg[i]));
    Regs r;
    r.ax = 0x0900;
    r.ds = text.seg;
    r.dx = text.off;
    m.int86(0x21, r);
    EXPECT_EQ(r.al(), '$');
    // "Done." ends at column 5, and the tab moves on to column 8, which leaves three blanks before
    // the '!'.
    EXPECT_EQ(row(1), "Done.   !");

    // 0Ch empties the buffer first, then runs the function in AL.
    kbd.push_text("old");
    kbd.push_extended(scan::kF2);
    call(0x21, 0x0800);  // takes 'o'; the rest is thrown away below
    allow_waits();
    // 'N' arrives a second after the flush. If the flush left anything behind, the read would
    // return 'l' at once.
    m.schedule(m.now() + wire::kSecond, [&] { kbd.push_char('N'); });
    EXPECT_EQ(call(0x21, 0x0C08).al(), 'N');
    kbd.push_text("zz");
    // AL=0 names no input function, so the call empties the buffer and returns without waiting.
    EXPECT_EQ(call(0x21, 0x0C00).al(), 0);  // flush only
    EXPECT_FALSE(kbd.key_waiting());
}

// One line typed into function 0Ah. The size counts the closing CR, so a buffer of size 4 takes
// three characters: in "abcde" the 'd' and the 'e' each ring the bell, Backspace removes the 'c',
// and 'Z' takes its place.
struct LineCase {
    const char* name;
    uint8_t size;
    std::string tmpl;       // the buffer's earlier line, "" for none
    std::vector<Key> keys;  // ending with Enter
    std::string line;       // what the buffer returns
    std::string row5, row6; // the screen after it, from column 0 (the entry starts at column 3)
    int cur_row;
    uint64_t bells;
};

// googletest finds this through the argument's namespace and prints the case's name in place of
// the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PcDosBufferedInput : public Console, public testing::WithParamInterface<LineCase> {};

TEST_P(PcDosBufferedInput, EditsAndReturnsTheLine) {
    const LineCase& c = GetParam();
    pc::FarPtr buf = m.far_alloc(256);
    // Fills the buffer with a value no case expects, so a byte the service failed to write cannot
    // pass for text or for the CR.
    for (int i = 0; i < 256; ++i) m.poke8(buf + i, 0xEE);
    // Byte 0 is the size, byte 1 the length of the earlier line, and the text starts at byte 2
    // with a CR after it. The service returns the new line in the same layout, with the CR left
    // out of the length.
    m.poke8(buf, c.size);
    m.poke8(buf + 1, uint8_t(c.tmpl.size()));
    if (!c.tmpl.empty()) {
        for (size_t i = 0; i < c.tmpl.size(); ++i) m.poke8(buf + 2 + int(i), uint8_t(c.tmpl[i]));
        m.poke8(buf + 2 + int(c.tmpl.size()), '\r');
    }
    locate(5, 0);
    // The prompt makes the entry start at column 3. Tab stops count from the screen's left edge,
    // so in "a\tc" the 'a' is in column 3 and the 'c' in column 8.
    tty(">: ");
    feed(c.keys);

    Regs r;
    r.ax = 0x0A00;
    r.ds = buf.seg;
    r.dx = buf.off;
    m.int86(0x21, r);

    EXPECT_EQ(keys_left(), 0u);
    EXPECT_EQ(m.peek8(buf), c.size);
    // Stops the test on a wrong length, since the reads below take the expected length as their
    // bound.
    ASSERT_EQ(m.peek8(buf + 1), c.line.size());
    std::string got;
    for (size_t i = 0; i < c.line.size(); ++i) got += char(m.peek8(buf + 2 + int(i)));
    EXPECT_EQ(got, c.line);
    EXPECT_EQ(m.peek8(buf + 2 + int(c.line.size())), '\r');
    EXPECT_EQ(row(5), c.row5);
    EXPECT_EQ(row(6), c.row6);
    EXPECT_EQ(screen.cursor_row(), c.cur_row);
    EXPECT_EQ(screen.cursor_col(), 0);  // only the CR of Enter is echoed
    EXPECT_EQ(kbd.bells(), c.bells);
}

const Key kEnter = ch('\r');
const Key kBs = ch('\b');

// In the template cases, typing uses up a template character as well. With "1016", '9' takes the
// place of the first '1', Right copies the '0', Delete skips the next '1' and F3 copies the '6',
// giving "906". Escape leaves the old text on the screen with a backslash after it and starts
// again one row down, under the first column of the entry.
INSTANTIATE_TEST_SUITE_P(
    PcDosLines, PcDosBufferedInput,
    testing::Values(
        LineCase{"plain", 30, "", keys("0x3F8\r"), "0x3F8", ">: 0x3F8", "", 5, 0},
        LineCase{"empty", 30, "", {kEnter}, "", ">:", "", 5, 0},
        LineCase{"backspace erases", 30, "", keys("12") + std::vector<Key>{kBs} + keys("3\r"), "13", ">: 13", "", 5,
                 0},
        LineCase{"DEL and Left erase too", 30, "",
                 keys("abc") + std::vector<Key>{ch('\x7f'), ext(scan::kLeft)} + keys("Z\r"), "aZ", ">: aZ", "", 5, 0},
        LineCase{"backspace on an empty line does nothing", 30, "", std::vector<Key>{kBs, kBs} + keys("k\r"), "k",
                 ">: k", "", 5, 0},
        LineCase{"limit beeps and refuses", 4, "", keys("abcde") + std::vector<Key>{kBs} + keys("Z\r"), "abZ",
                 ">: abZ", "", 5, 2},
        LineCase{"size one takes only Enter", 1, "", keys("x\r"), "", ">:", "", 5, 1},
        LineCase{"escape cancels the line", 30, "", keys("wrong\x1bok\r"), "ok", ">: wrong\\", "   ok", 6, 0},
        LineCase{"control characters echo as ^X", 30, "",
                 keys("a\x01") + std::vector<Key>{kBs} + keys("\x02\r"), "a\x02", ">: a^B", "", 5, 0},
        LineCase{"tab echoes to the next stop and erases whole", 30, "",
                 keys("a\tb") + std::vector<Key>{kBs, kBs} + keys("\tc\r"), "a\tc", ">: a    c", "", 5, 0},
        LineCase{"other extended keys are ignored", 30, "",
                 std::vector<Key>{ext(scan::kUp), ext(scan::kF10)} + keys("7\r"), "7", ">: 7", "", 5, 0},
        LineCase{"F3 copies the template", 30, "1016", std::vector<Key>{ext(scan::kF3), kEnter}, "1016", ">: 1016", "",
                 5, 0},
        LineCase{"typing moves along the template", 30, "1016",
                 keys("9") + std::vector<Key>{ext(scan::kRight), ext(scan::kDelete), ext(scan::kF3), kEnter}, "906",
                 ">: 906", "", 5, 0},
        LineCase{"a template longer than the buffer is none", 3, "hello", std::vector<Key>{ext(scan::kF3), kEnter}, "", ">:", "", 5, 0},
        LineCase{"typing then F3 copies the rest", 4, "ab", keys("x") + std::vector<Key>{ext(scan::kF3), kEnter}, "xb",
                 ">: xb", "", 5, 0}),
    [](const testing::TestParamInfo<LineCase>& info) {
        std::string n = info.param.name;
        // Test names may contain only letters, digits and underscores. Case names must therefore
        // still differ once their other characters have become '_'.
        for (char& x : n)
            if (!isalnum(uint8_t(x))) x = '_';
        return n;
    });

TEST_F(PcDos, BufferedInputAsTheConsoleUsesIt) {
    // A prompt, a line typed at human speed, then "\r\n" after it.
    pc::FarPtr buf = m.far_alloc(32);
    m.poke8(buf, 30);
    for (const char* p = "       Port Number : "; *p; ++p) call(0x21, 0x0200, 0, 0, uint8_t(*p));
    allow_waits();
    pc::Time t = m.now();
    for (char c : std::string("2\r")) {
        t += 300 * wire::kMilli;
        // c is captured by value because the event runs after the loop variable is gone.
        m.schedule(t, [this, c] { kbd.push_char(uint8_t(c)); });
    }
    Regs r;
    r.ax = 0x0A00;
    r.ds = buf.seg;
    r.dx = buf.off;
    m.int86(0x21, r);
    // The call may return only once Enter, the last key scheduled, has been pressed.
    EXPECT_GE(m.now(), t);
    EXPECT_EQ(m.peek8(buf + 1), 1);
    EXPECT_EQ(m.peek8(buf + 2), '2');
    // Function 0Ah echoes just the CR of Enter, so the line feed sent here is what moves the
    // cursor to the next row.
    call(0x21, 0x0200, 0, 0, '\r');
    call(0x21, 0x0200, 0, 0, '\n');
    EXPECT_EQ(row(0), "       Port Number : 2");
    EXPECT_EQ(screen.cursor_row(), 1);
    EXPECT_EQ(screen.cursor_col(), 0);

    // The same buffer again: its last line is the template, F3 repeats it.
    feed({ext(scan::kF3), kEnter});
    // Passes r in as the first call left it, which relies on AH, DS and DX having been preserved.
    m.int86(0x21, r);
    EXPECT_EQ(m.peek8(buf + 1), 1);
    EXPECT_EQ(row(1), "2");
}

}  // namespace

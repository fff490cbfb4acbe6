/*
 * Serves INT 10h on a machine's emulated memory and gives host code a view of the same screen. A
 * call enters int10, which picks the service by AH and works on the BIOS data area and on the
 * cells from B800h. Neither side caches anything, so Video, Screen and a program that stores
 * straight into that memory see the same state. Cursor moves go through set_pos, which also
 * programs the CRT controller for the active page. install_video has to come first, because the
 * services rely on the values it stores.
 */
#include "pc/video.h"

#include <algorithm>
#include <memory>

#include "pc/bios.h"
#include "pc/keyboard.h"

namespace pc {

namespace {

constexpr uint32_t kScreenBase = uint32_t(kScreenSeg) * 16;
constexpr int kRows = Screen::kRows, kCols = Screen::kCols;
constexpr uint16_t kCrtcIndex = 0x3D4, kCrtcData = 0x3D5;
// Linear addresses in the BIOS data area: segment 0040h times 16 plus the offset, so 0x44E is
// 0040:004E.
constexpr uint32_t kPageLength = 0x44C, kPageStart = 0x44E, kCrtcPort = 0x463, kRowsLess1 = 0x484;

class Video {
public:
    explicit Video(Machine& m) : m_(m) {}

    Exit int10(Regs& r) {
        // An x86 INT enters its handler with interrupts disabled; enabling them keeps hardware
        // interrupts from being held off during a long write or scroll.
        m_.sti();
        // What the screen shows is device state: a program drawing is not idle.
        if (r.ah() != 0x03 && r.ah() != 0x08 && r.ah() != 0x0F && r.ah() != 0x12) m_.note_activity();
        switch (r.ah()) {
        case 0x01: set_type(r.cx); break;
        // Masking keeps the page within the eight cursor words (page 9 becomes 1). Row and column
        // are stored unclamped.
        case 0x02: set_pos(r.bh() & 7, r.dh(), r.dl()); break;
        case 0x03: {
            r.dx = pos(r.bh() & 7);
            r.cx = m_.peek16(bda::kCursorType);
            break;
        }
        case 0x06:
        case 0x07:
            scroll(r.ah() == 0x06, r.al(), r.bh(), r.ch(), r.cl(), r.dh(), r.dl());
            break;
        case 0x08: {
            uint32_t a = cursor_addr(r.bh() & 7);
            r.ax = uint16_t(m_.peek8(a + 1) << 8 | m_.peek8(a));
            break;
        }
        case 0x09: write(r.bh() & 7, r.al(), true, r.bl(), r.cx); break;
        case 0x0A: write(r.bh() & 7, r.al(), false, 0, r.cx); break;
        case 0x0E: teletype(r.al()); break;
        case 0x0F:
            r.ax = uint16_t(m_.peek8(bda::kColumns) << 8 | m_.peek8(bda::kVideoMode));
            Regs::set_hi(r.bx, m_.peek8(bda::kActivePage));
            break;
        case 0x12:
            if (r.bl() == 0x10) {
                r.bx = 0x0003;  // colour, 256K
                r.cx = 0x0009;  // no feature bits; switches: EGA colour, enhanced 80x25
            }
            break;
        default: break;
        }
        return Exit::iret();
    }

private:
    uint8_t active() const { return m_.peek8(bda::kActivePage) & 7; }
    // Cursor position word of a page: row high, column low.
    uint16_t pos(uint8_t page) const { return m_.peek16(bda::kCursorPos + 2u * page); }
    uint32_t cell_addr(uint8_t page, int row, int col) const {
        // No range check here, so callers clamp first. Page 1, row 2, column 3 gives 0xB8000 +
        // 0x1000 + 163 * 2 = 0xB9146.
        return kScreenBase + page * Screen::kPageBytes + uint32_t(row * kCols + col) * 2;
    }
    uint32_t cursor_addr(uint8_t page) const {
        uint16_t p = pos(page);
        // A program may park the cursor off the screen; a stored row 25, column 0 is addressed as
        // row 24, column 0.
        return cell_addr(page, std::min(p >> 8, kRows - 1), std::min(p & 0xFF, kCols - 1));
    }

    // Loads a 16-bit value into two adjacent 8-bit registers, high byte first. Each data byte
    // needs its register number on the index port beforehand.
    void crtc(uint8_t reg, uint16_t value) {
        m_.out(kCrtcIndex, reg);
        m_.out(kCrtcData, uint8_t(value >> 8));
        m_.out(kCrtcIndex, uint8_t(reg + 1));
        m_.out(kCrtcData, uint8_t(value));
    }

    void set_pos(uint8_t page, uint8_t row, uint8_t col) {
        m_.poke16(bda::kCursorPos + 2u * page, uint16_t(row << 8 | col));
        // The controller has a single cursor, so other pages only get their stored word. It counts
        // cells, not bytes, hence the halved page start: row 24, column 32 of page 0 is 1952.
        if (page == active())
            crtc(0x0E, uint16_t(m_.peek16(kPageStart) / 2 + row * kCols + col));
    }

    void set_type(uint16_t cx) {
        m_.poke16(bda::kCursorType, cx);
        crtc(0x0A, cx);
    }

    // Character writes run on through memory from the cursor, as the ROM's string store
    // does (the offset wraps within the 64K of segment B800h).
    void write(uint8_t page, uint8_t ch, bool with_attr, uint8_t attr, uint16_t count) {
        uint32_t first = cursor_addr(page) - kScreenBase;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t a = kScreenBase + ((first + 2 * i) & 0xFFFF);
            m_.poke8(a, ch);
            if (with_attr) m_.poke8(a + 1, attr);
            // Steps the machine once per 80 cells: a count of 200 steps at i = 79 and i = 159.
            if (i % kCols == kCols - 1) m_.step();
        }
    }

    void blank_row(uint8_t page, int row, int left, int right, uint8_t attr) {
        for (int c = left; c <= right; ++c) {
            uint32_t a = cell_addr(page, row, c);
            m_.poke8(a, ' ');
            m_.poke8(a + 1, attr);
        }
        m_.step();
    }

    void copy_row(uint8_t page, int to, int from, int left, int right) {
        for (int c = left; c <= right; ++c)
            m_.poke16(cell_addr(page, to, c), m_.peek16(cell_addr(page, from, c)));
        m_.step();
    }

    // Works on the active page, as these calls name none. A window that starts beyond the clipped
    // edges is empty and changes nothing.
    void scroll(bool up, uint8_t lines, uint8_t attr, int top, int left, int bottom, int right) {
        bottom = std::min(bottom, kRows - 1);
        right = std::min(right, kCols - 1);
        if (top > bottom || left > right) return;
        uint8_t page = active();
        int height = bottom - top + 1;
        if (lines == 0 || lines >= height) {
            for (int row = top; row <= bottom; ++row) blank_row(page, row, left, right, attr);
            return;
        }
        if (up) {
            // Copying from the top down reads each source row before it is overwritten; the
            // downward scroll runs the other way for the same reason.
            for (int row = top; row + lines <= bottom; ++row) copy_row(page, row, row + lines, left, right);
            for (int row = bottom - lines + 1; row <= bottom; ++row) blank_row(page, row, left, right, attr);
        } else {
            for (int row = bottom; row - lines >= top; --row) copy_row(page, row, row - lines, left, right);
            for (int row = top; row < top + lines; ++row) blank_row(page, row, left, right, attr);
        }
    }

    void teletype(uint8_t ch) {
        uint8_t page = active();
        uint16_t p = pos(page);
        int row = std::min(p >> 8, kRows - 1), col = std::min(p & 0xFF, kCols - 1);
        switch (ch) {
        case 0x07:
            ++detail::console_state(m_).bells;
            m_.note_activity();
            return;
        case 0x08:
            if (col > 0) --col;
            set_pos(page, uint8_t(row), uint8_t(col));
            return;
        case 0x0D:
            set_pos(page, uint8_t(row), 0);
            return;
        case 0x0A:
            break;
        default:
            m_.poke8(cell_addr(page, row, col), ch);
            // Filling column 79 wraps at once, so a character written at row 24, column 79 already
            // scrolls the screen.
            if (++col < kCols) {
                set_pos(page, uint8_t(row), uint8_t(col));
                return;
            }
            col = 0;
            break;
        }
        // Down a row, scrolling at the bottom.
        if (row < kRows - 1) {
            set_pos(page, uint8_t(row + 1), uint8_t(col));
            return;
        }
        set_pos(page, uint8_t(row), uint8_t(col));
        // The fill must be read before the scroll moves this row up. After a wrap it comes from
        // column 0, after a line feed from the current column.
        uint8_t fill = m_.peek8(cell_addr(page, row, col) + 1);
        scroll(true, 1, fill, 0, 0, kRows - 1, kCols - 1);
    }

    Machine& m_;
};

}  // namespace

uint8_t Screen::mode() const { return m_.peek8(bda::kVideoMode); }
uint8_t Screen::page() const { return m_.peek8(bda::kActivePage) & 7; }

const uint8_t* Screen::cells() const {
    // Points into live machine memory, not a copy: the contents follow the running program, but a
    // later page switch is not followed.
    return m_.mem() + kScreenBase + page() * kPageBytes;
}

Cell Screen::cell(int row, int col) const {
    if (row < 0 || row >= kRows || col < 0 || col >= kCols) return {};
    const uint8_t* c = cells() + (row * kCols + col) * 2;
    return {c[0], c[1]};
}

std::string Screen::row_text(int row) const {
    std::string s(kCols, ' ');
    for (int c = 0; c < kCols; ++c) s[c] = char(cell(row, c).ch);
    return s;
}

std::string Screen::row_attrs(int row) const {
    std::string s(kCols, '\x07');
    for (int c = 0; c < kCols; ++c) s[c] = char(cell(row, c).attr);
    return s;
}

std::string Screen::text() const {
    std::string out;
    for (int r = 0; r < kRows; ++r) {
        std::string line = row_text(r);
        // For a blank row the search gives npos, and npos + 1 is 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        out += '\n';
    }
    return out;
}

int Screen::cursor_row() const { return m_.peek8(bda::kCursorPos + 2u * page() + 1); }
int Screen::cursor_col() const { return m_.peek8(bda::kCursorPos + 2u * page()); }
uint16_t Screen::cursor_type() const { return m_.peek16(bda::kCursorType); }

CursorShape Screen::cursor_shape() const {
    uint16_t t = cursor_type();
    return {uint8_t((t >> 8) & 0x1F), uint8_t(t & 0x1F), (t & 0x2000) == 0};
}

void install_video(Machine& m) {
    m.poke16(bda::kEquipment, uint16_t((m.peek16(bda::kEquipment) & ~0x0030) | 0x0020));  // 80x25 colour
    m.poke8(bda::kVideoMode, 3);
    m.poke16(bda::kColumns, kCols);
    m.poke16(kPageLength, uint16_t(Screen::kPageBytes));
    m.poke16(kPageStart, 0);
    for (int p = 0; p < 8; ++p) m.poke16(bda::kCursorPos + 2u * p, 0);
    m.poke16(bda::kCursorType, 0x0607);
    m.poke8(bda::kActivePage, 0);
    m.poke16(kCrtcPort, kCrtcIndex);
    m.poke8(kRowsLess1, kRows - 1);
    m.poke8(bda::kVideoControl, 0x60);
    // Stored low byte first, 0x0720 is a space followed by attribute 0x07; the loop covers all
    // eight pages.
    for (uint32_t a = 0; a < 8 * Screen::kPageBytes; a += 2) m.poke16(kScreenBase + a, 0x0720);
    // The lambda shares ownership of the Video, so it lives as long as the handler does.
    auto video = std::make_shared<Video>(m);
    m.bios().set_service(0x10, [video](Regs& r) { return video->int10(r); });
}

}  // namespace pc

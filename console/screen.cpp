// The console's screen and keyboard helpers over the BIOS video and keyboard services and
// the DOS console functions.
#include <algorithm>
#include <string>

#include "console/console.h"
#include "pc/bios.h"
#include "pc/machine.h"

namespace probax {

namespace {

pc::Regs service(uint8_t n, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    pc::Regs r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    pc().int86(n, r);
    return r;
}

pc::Regs video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) { return service(0x10, ax, bx, cx, dx); }
pc::Regs dos(uint16_t ax, uint16_t dx = 0) { return service(0x21, ax, 0, 0, dx); }

// Row in the high byte and column in the low one, as INT 10h expects in DX and CX: row 24, column
// 2 gives 0x1802.
uint16_t rc(int row, int col) { return uint16_t((row & 0xFF) << 8 | (col & 0xFF)); }

// The buffer of DOS buffered input: size byte, count byte, up to 80 characters and the CR.
// It lives with the program's static data and keeps the last line as the template that F1
// and F3 copy from.
constexpr uint32_t kLineBufBytes = 2 + kTextLine + 1 + 2;

pc::FarPtr line_buffer() {
    pc::Machine& m = pc();
    static uint64_t for_power_on = 0;
    static pc::FarPtr buf;
    if (for_power_on != m.power_on_id() || buf.is_null()) {
        uint16_t seg = m.image("PROBAX line input", kLineBufBytes);
        buf = seg ? pc::FarPtr(seg, 0) : m.far_alloc(kLineBufBytes);
        for_power_on = m.power_on_id();
    }
    return buf;
}

// One line of at most max characters (DOS 0Ah), without its CR.
std::string read_line(int max) {
    pc::FarPtr buf = line_buffer();
    if (buf.is_null()) return {};
    pc::Machine& m = pc();
    max = std::clamp(max, 0, kTextLine);
    m.poke8(buf, uint8_t(max + 1));
    pc::Regs r;
    r.ax = 0x0A00;
    r.ds = buf.seg;
    r.dx = buf.off;
    m.int86(0x21, r);
    int n = std::min<int>(m.peek8(buf + 1), max);
    std::string line;
    for (int i = 0; i < n; ++i) line += char(m.peek8(buf + 2 + i));
    return line;
}

// 99 is above every base in use, so the single test "less than base" rejects both foreign
// characters and digits too large for the base.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The number at the start of a line: blanks, a sign, then 0x and hexadecimal digits, 0 and
// octal digits, or decimal digits, up to the first character that does not belong.
bool parse_number(std::string_view s, int16_t& out) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // A decimal digit must come first, so an empty line, a lone sign and "ff" all fail and leave
    // out untouched.
    if (i >= s.size() || digit_value(s[i]) > 9) return false;
    unsigned base = 10;
    if (s[i] == '0') {
        base = 8;
        // The prefix counts only when a hexadecimal digit follows. "0x" alone stays octal, reads
        // the 0, stops at the x and yields 0.
        if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && digit_value(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    uint32_t v = 0;
    // Overflow wraps without an error, and only the low 16 bits survive: "40000" becomes -25536,
    // and "-0x10" becomes 0xFFFFFFF0 and then -16.
    for (; i < s.size() && unsigned(digit_value(s[i])) < base; ++i) v = v * base + unsigned(digit_value(s[i]));
    if (negative) v = 0u - v;
    out = int16_t(uint16_t(v));
    return true;
}

}  // namespace

void set_cursor(int row, int col) { video(0x0200, 0x0000, 0, rc(row, col)); }

void get_cursor(int& row, int& col, int& start, int& end) {
    pc::Regs r = video(0x0300, 0x0000);
    row = r.dh();
    col = r.dl();
    // The mask keeps the scan line alone, so the hide bit (0x20) is not reported to the caller.
    start = r.ch() & 0x0F;
    end = r.cl() & 0x0F;
}

void set_cursor_shape(int hide, int start, int end) {
    pc::Machine& m = pc();
    pc::Regs ega = video(0x1200, 0xFF10, 0x00FF);
    if (ega.cl() < 12 && ega.bh() <= 1 && ega.bl() <= 3) {
        uint8_t control = m.peek8(pc::bda::kVideoControl);
        if (control & 0x01) m.poke8(pc::bda::kVideoControl, uint8_t(control & ~0x01));
    }
    uint8_t mode = video(0x0F00).al();
    if (mode <= 3) {
        if (start > 7) start = start * 7 / 13;
        if (end > 7) end = end * 7 / 13;
    }
    if (hide) start |= 0x20;
    video(0x0100, 0, uint16_t((start & 0xFF) << 8 | (end & 0xFF)));
}

// With lines = 0 the BIOS blanks the whole window with the attribute, which is how clear_screen
// works. The cursor does not move.
void scroll_window(int top, int left, int bottom, int right, int lines, uint8_t attribute) {
    video(uint16_t(0x0600 | (lines & 0xFF)), uint16_t(attribute << 8), rc(top, left), rc(bottom, right));
}

void clear_screen() { scroll_window(0, 0, 24, 79, 0, kGreyOnBlack); }

void repeat_char(char ch, int count) {
    // A negative count would turn into a huge unsigned one, -1 into 65535 cells.
    if (count <= 0) return;
    video(uint16_t(0x0A00 | uint8_t(ch)), 0x0000, uint16_t(count));
}

// Service 09h writes a cell without advancing the cursor, so the cursor is set for every
// character, hidden meanwhile, and put back at the end. Colours 15 on 1 give attribute 0x1F.
// Nothing wraps or clips at the right edge.
void put_text_at(int row, int col, int fg, int bg, std::string_view text) {
    int saved_row, saved_col, start, end;
    get_cursor(saved_row, saved_col, start, end);
    set_cursor_shape(1, 0, 0);
    const uint8_t attr = uint8_t((bg & 0x0F) << 4 | (fg & 0x0F));
    for (size_t i = 0; i < text.size(); ++i) {
        set_cursor(row, col + int(i));
        video(uint16_t(0x0900 | uint8_t(text[i])), attr, 1);
    }
    set_cursor(saved_row, saved_col);
    set_cursor_shape(0, start, end);
}

// The cells keep their colours, because repeat_char writes characters without attributes.
void blank_cells(int row, int col, int count) {
    int saved_row, saved_col, start, end;
    get_cursor(saved_row, saved_col, start, end);
    set_cursor(row, col);
    repeat_char(' ', count);
    set_cursor(saved_row, saved_col);
}

// Bytes go out as they are, so callers supply "\r\n" themselves, whereas print_text expands each
// '\n'.
void console_out(std::string_view text) {
    for (char c : text) {
        // DL = FFh would ask 06h for input; that one character goes through 02h.
        if (uint8_t(c) == 0xFF) dos(0x0200, 0xFF);
        else dos(0x0600, uint8_t(c));
    }
}

void bell() { console_out("\a"); }

void print_text(std::string_view text) {
    for (char c : text) {
        if (c == '\n') {
            dos(0x0200, '\r');
            dos(0x0200, '\n');
        } else {
            dos(0x0200, uint8_t(c));
        }
    }
}

// Makes line ends visible: "AB\r\n" prints as AB<CR><LF> and then a real newline. A null text
// prints just the newline.
void put_visible(const char* text) {
    for (const char* p = text; p && *p; ++p) {
        if (*p == '\n') print("<LF>");
        else if (*p == '\r') print("<CR>");
        else print("%c", *p);
    }
    print("\n");
}

Key read_key() {
    pc::Regs r = service(0x16, 0x0000);
    return {r.al(), r.ah()};
}

void wait_key(std::string_view text) {
    int row, col, start, end;
    get_cursor(row, col, start, end);
    set_cursor(24, 2);
    console_out(text);
    read_key();
    set_cursor(row, col);
}

int16_t ask_number(std::string_view prompt) {
    // Without this test the loop would never end, as read_line would keep returning an empty line
    // that parse_number rejects.
    if (line_buffer().is_null()) return 0;  // no memory for line input at all
    for (;;) {
        console_out(prompt);
        console_out(" : ");
        std::string line = read_line(kNumberLine);
        console_out("\r\n");
        int16_t v;
        if (parse_number(line, v)) return v;
        bell();
    }
}

// Stores at most size - 1 characters plus the terminator and returns the stored length. With size
// 0 or less dest is not touched and the result is 0, though a line is still requested.
int ask_text(std::string_view prompt, char* dest, int size) {
    console_out(prompt);
    console_out(" : ");
    std::string line = read_line(std::min(kTextLine, size - 1));
    if (size > 0) {
        size_t n = std::min(line.size(), size_t(size - 1));
        line.resize(n);
        std::copy(line.begin(), line.end(), dest);
        dest[n] = '\0';
    }
    console_out("\r\n");
    return int(size > 0 ? line.size() : 0);
}

// Only the first character decides, in either case. An empty line leaves the terminator there and
// so counts as no.
bool ask_yes_no(std::string_view prompt, char* buffer) {
    ask_text(prompt, buffer);
    char c = buffer[0];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return c == 'Y';
}

uint8_t ask_char(std::string_view prompt, char* buffer) {
    ask_text(prompt, buffer);
    return uint8_t(buffer[0]);
}

// Polls without waiting: the result is 0 when no key is pending, otherwise the key is consumed and
// the result is 1.
int16_t key_cancel() {
    if (dos(0x0B00).al() == 0) return 0;
    if (dos(0x0800).al() == 0) dos(0x0800);  // an extended key: its scan code too
    return 1;
}

pc::FarPtr far_address(const volatile void* p) {
    if (!p) return {};
    pc::Machine* m = pc_or_null();
    if (!m) return {};
    return m->far_of(const_cast<const void*>(p)).value_or(pc::FarPtr());
}

}  // namespace probax

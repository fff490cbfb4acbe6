// PC text attributes and cursor types as a terminal shows them. Header-only, no ncurses:
// colours come out as curses colour numbers (0 black, 1 red, 2 green, 3 yellow, 4 blue,
// 5 magenta, 6 cyan, 7 white; 8-15 their bright kinds).
//
// An attribute byte: bits 0-3 the foreground (bit 3 intensity), bits 4-6 the background,
// bit 7 blink, which we show as background intensity where the terminal has 16 colours
// (as the PC does with blinking turned off) and drop elsewhere.
#pragma once

#include <cstdint>

namespace host {

// The PC's colour order (black, blue, green, cyan, red, magenta, brown, light grey) in
// curses numbers.
inline constexpr int kPcToCurses[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct CellStyle {
    int fg = 7;  // curses colour numbers; -1 on a terminal without colours
    int bg = 0;
    bool bold = false;     // bright foreground where the terminal has only 8 colours
    bool reverse = false;  // light background on a terminal without colours
    bool operator==(const CellStyle&) const = default;
};

// `colours`: how many colours the terminal has (16 or more, 8, or fewer: none).
inline CellStyle style_for(uint8_t attr, int colours) {
    int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    bool bright_bg = attr & 0x80;
    CellStyle s;
    if (colours >= 16) {
        s.fg = kPcToCurses[fg & 7] + (fg & 8);
        s.bg = kPcToCurses[bg] + (bright_bg ? 8 : 0);
    } else if (colours >= 8) {
        s.fg = kPcToCurses[fg & 7];
        s.bg = kPcToCurses[bg];
        s.bold = fg & 8;
    } else {
        s.fg = s.bg = -1;
        s.bold = fg & 8;
        s.reverse = bg != 0;
    }
    return s;
}

enum class CursorStyle { Hidden, Underline, Block };

// The cursor type bytes of 0040:0060 (end line) and 0040:0061 (start line) on an 8-line
// character cell: bit 5 of the start line hides it; four or more lines make a block; a
// start line below the end line (a cursor that wraps round the cell) shows as a block.
inline CursorStyle cursor_style(uint8_t start, uint8_t end) {
    if (start & 0x20) return CursorStyle::Hidden;
    int s = start & 0x1F, e = end & 0x1F;
    if (s > e) return CursorStyle::Block;
    return e - s + 1 >= 4 ? CursorStyle::Block : CursorStyle::Underline;
}

}  // namespace host

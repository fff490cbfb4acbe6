// The colour text screen: video mode 3, 80 columns by 25 rows at B800:0000 (a character
// byte, then an attribute byte, per cell; 8 pages of 4096 bytes), with the state the BIOS
// keeps in its data area: mode (0040:0049), columns (0040:004A), page length and start
// (0040:004C/004E), cursor positions of the 8 pages (0040:0050, column byte then row byte),
// cursor type (0040:0060: end line, then start line), active page (0040:0062), CRT
// controller port (0040:0063), rows less one (0040:0084) and the EGA/VGA video-control byte
// (0040:0087, 0x60 at power-on).
//
// BIOS video service, INT 10h:
//   AH=01h  cursor type: CH start line, CL end line; CH bit 5 hides the cursor.
//   AH=02h  cursor position of page BH: DH row, DL column.
//   AH=03h  read it: DH row, DL column of page BH; CH, CL the cursor type.
//   AH=06h  scroll a window up by AL rows (0, or at least the window's height, blanks it):
//           CH,CL top-left, DH,DL bottom-right (clipped to the screen), BH the attribute
//           of the rows that come in. AH=07h the same downwards.
//   AH=08h  read the character (AL) and attribute (AH) at page BH's cursor.
//   AH=09h  write AL with attribute BL, CX times, from page BH's cursor on (rows follow
//           each other); the cursor does not move.
//   AH=0Ah  the same, keeping the cells' attributes.
//   AH=0Eh  teletype AL on the active page: BEL rings the bell (no glyph), BS moves left
//           (not past column 0), CR to column 0, LF down a row; other characters are
//           written keeping the cell's attribute and advance the cursor, wrapping after
//           column 79. Going down from the last row scrolls the screen up one row; the new
//           row takes the attribute of the cell under the cursor there.
//   AH=0Fh  AL = mode (3), AH = columns (80), BH = active page.
//   AH=12h  BL=10h, EGA information: BH = 0 (colour), BL = 3 (256K), CH = 0 (feature
//           bits), CL = 9 (switch setting). Other BL values change nothing.
// Other functions do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "pc/machine.h"

namespace pc {

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
    bool operator==(const Cell&) const = default;
};

// The cursor as the cursor type sets it. Lines count in a character cell 8 lines high in
// the colour text modes (0-7 is the whole cell); the BIOS stores and reports the type as
// the program gave it.
struct CursorShape {
    uint8_t start = 6;  // scan lines (low five bits of the cursor type bytes)
    uint8_t end = 7;
    bool visible = true;  // start line bit 5 clear
    bool operator==(const CursorShape&) const = default;
};

// Host-side view of a machine's screen: the active page. Cheap to make; holds no state.
class Screen {
public:
    static constexpr int kRows = 25, kCols = 80;
    static constexpr uint32_t kPageBytes = 0x1000;

    explicit Screen(Machine& m) : m_(m) {}

    uint8_t mode() const;
    uint8_t page() const;  // active page
    // The cell at (row, col) of the active page; a blank in 0x07 outside the screen.
    Cell cell(int row, int col) const;
    // The 80 characters of a row.
    std::string row_text(int row) const;
    // The 80 attributes of a row.
    std::string row_attrs(int row) const;
    // All rows with their trailing blanks removed, each followed by '\n'.
    std::string text() const;
    // Host view of the active page: kRows * kCols (character, attribute) pairs, row by row.
    const uint8_t* cells() const;

    int cursor_row() const;
    int cursor_col() const;
    // The cursor type word as in 0040:0060: start line high, end line low.
    uint16_t cursor_type() const;
    CursorShape cursor_shape() const;
    bool cursor_visible() const { return cursor_shape().visible; }

private:
    Machine& m_;
};

// Sets up the video data area and a blank screen, and installs INT 10h. Part of
// install_console_services (pc/dos.h).
void install_video(Machine& m);

}  // namespace pc

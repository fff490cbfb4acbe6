// Inside PROBAX: the console's state, its screen and keyboard helpers, the result line,
// and the handlers of the function numbers. Every helper works on the PC that probax_run
// was handed (pc()), through its own services (INT 10h, INT 16h, INT 21h).
//
// Screen layout: rows 0-8 the work area (black on light grey; the function prompt on row 1,
// a handler's prompts from row 2), rows 9-24 light grey on black (banner on row 9, menu from
// row 10), row 24 columns 2-39 the message area, columns 40-79 the result line.
#pragma once

#include <cstdint>
#include <string_view>

namespace pc {
class Machine;
}

#include "console/format.h"
#include "driver/port.h"
#include "level2/level2.h"
#include "pc/far.h"

struct MODEM;

namespace probax {

// The PC the helpers work on: probax_run's, or that of a test calling them directly, for
// as long as an OnPc names it.
pc::Machine& pc();
pc::Machine* pc_or_null();
class OnPc {
public:
    explicit OnPc(pc::Machine& m);
    ~OnPc();
    OnPc(const OnPc&) = delete;
    OnPc& operator=(const OnPc&) = delete;

private:
    pc::Machine* saved_;
};

constexpr int kPortBufBytes = 116;  // queue storage of one port (both queues)
constexpr int kTextBytes = 256;     // the text buffer and the command buffer
constexpr int kNumberLine = 29;     // longest number entry
constexpr int kTextLine = 79;       // longest text entry

// Text attributes: background colour in the high nibble, foreground in the low.
constexpr uint8_t kBlackOnGrey = 0x70;
constexpr uint8_t kGreyOnBlack = 0x07;

// ---- screen ----
// Cursor position of page 0 (video 02h).
void set_cursor(int row, int col);
// Cursor position and the start and end scan lines, low four bits of each (video 03h).
void get_cursor(int& row, int& col, int& start, int& end);
// Hides (hide nonzero) or shows the cursor with scan lines start-end, given for a 14-line
// cell and scaled to 8 lines in colour text modes 0-3 (video 12h, 0Fh, 01h).
void set_cursor_shape(int hide, int start, int end);
// Scrolls the window up by `lines` rows (0: clears it); rows that come in are blanks in
// `attribute` (video 06h).
void scroll_window(int top, int left, int bottom, int right, int lines, uint8_t attribute);
// All 25 rows light grey on black.
void clear_screen();
// `count` copies of ch from the cursor, cells' attributes kept, cursor unmoved (video 0Ah).
void repeat_char(char ch, int count);
// `text` from (row, col) in colour fg on bg, one video 09h per character; the cursor goes
// back where it was and is shown with the scan lines it had.
void put_text_at(int row, int col, int fg, int bg, std::string_view text);
// `count` blanks from (row, col), attributes kept, cursor unmoved.
void blank_cells(int row, int col, int count);

// ---- output at the cursor ----
// Direct console output (DOS 06h): prompts, press-any-key texts, the bell.
void console_out(std::string_view text);
// The bell: character 7 by direct console output.
void bell();
// Formatted output: the text as standard output prints it on the console ("\n" starts the
// next row).
void print_text(std::string_view text);
template <class... A>
void print(std::string_view fmt, const A&... args) {
    print_text(format_text(fmt, args...));
}
// `text` with carriage returns and line feeds shown as <CR> and <LF>, then "\n".
void put_visible(const char* text);

// ---- keyboard ----
struct Key {
    uint8_t ch;    // 0 for an extended key
    uint8_t scan;
};
// Waits for one keystroke (INT 16h 00h).
Key read_key();
// `text` at row 24, column 2, one key, the cursor back where it was.
void wait_key(std::string_view text);
// `prompt` and " : ", then a number line (decimal, 0x hexadecimal or 0 octal, low 16 bits);
// a line without a number rings the bell and asks again on the next row.
int16_t ask_number(std::string_view prompt);
// `prompt` and " : ", then a line of text into dest with its NUL; its length. dest holds
// `size` bytes (80 unless said): the line takes at most min(79, size - 1) characters, and
// keys past that are refused with the bell while it is entered.
int ask_text(std::string_view prompt, char* dest, int size = kTextLine + 1);
// A yes/no question answered through `buffer` (80 bytes): yes when the answer starts with
// Y or y.
bool ask_yes_no(std::string_view prompt, char* buffer);
// A character argument: the first character of a line read into `buffer` (80 bytes), 0 for
// an empty line.
uint8_t ask_char(std::string_view prompt, char* buffer);
// The cancel callback of the library's waits: 1 when a key was pressed (consumed, both
// codes of an extended key), else 0; never waits.
int16_t key_cancel();

// ---- state ----
struct Console {
    int menu_level = 1;  // 1 level-one, 2 level-two, 3 modem menu
    bool exit = false;
    bool no_beep = false;  // the code shown next is a status value: no bell
    uint8_t* port_buf[4] = {};  // 116 bytes each, PC memory
    char* text = nullptr;       // 256 bytes, PC memory
    char* command = nullptr;    // 256 bytes, PC memory (modem commands, numbers to dial)
    // The modem functions' result code; -1 (none) until one has delivered another.
    int16_t response = -1;
    pc::FarPtr port_block;  // the PORT address pctrl_v1 delivered last
    PORT_OPTIONS options = {};
    MODEM* modems[4] = {};
    int current_modem = 0;

    uint8_t* port_buffer(int port) const { return port >= 1 && port <= 4 ? port_buf[port - 1] : nullptr; }
    MODEM*& modem() { return modems[current_modem]; }

    // The code (formatted with `format`) and `name` on the result line, the bell for a
    // nonzero code unless no_beep is set, the press-any-key wait; clears no_beep.
    void show_result(int16_t code, std::string_view name, std::string_view format = "%d");
};

using Handler = void (*)(Console&);

// ---- the dialogue (main loop) ----
// Rows 9-24 cleared, the banner and the menu of `level`, the result-line label.
void show_menu(int level);
// The handler of a function number, or null for an unknown request (0 and 101-103 are the
// main loop's own).
Handler find_handler(uint16_t number);

// Handlers of the level-one and level-two functions: 1-25 and 31-36; null otherwise.
Handler port_handler(uint16_t number);
// Handlers of the modem functions 41-54 (index number - 41), defined with the modem
// handlers; a null entry is answered as an unknown request.
extern const Handler modem_handlers[14];

// ---- diagnostic displays ----
// Function 100, Inspect I/O buffer.
void inspect_buffer(Console& c);
// The queues of one port: 0, or the nonzero code of pctrl_v1 (nothing shown then).
int16_t show_queues(Console& c, int16_t port, bool ascii);
// Rows 9-23 cleared; the status word and a message for each of its bits, from row 10.
void show_status_word(uint16_t status);
// The option display from row 10: level one (options 1-15 through retop_v1, with the names
// of 16-18 when with_names), or the PORT_OPTIONS record through retop_v2 into c.options.
// 0, or the first nonzero code.
int16_t show_options(Console& c, int16_t port, bool level_one, bool with_names);
// Describes option 1-15 (the codes of the level-one options with code_form, the values of
// the PORT_OPTIONS fields without) and reads its value; 0 at once for any other option.
int16_t ask_option_value(int16_t option, bool code_form);

// The far address of a host pointer into PC memory; 0000:0000 for null or anything else.
pc::FarPtr far_address(const volatile void* p);

}  // namespace probax

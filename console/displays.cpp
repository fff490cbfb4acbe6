// The console's windows into the library: the queue display (function 100), the status-word
// display, the option display and the option prompts.
#include "console/console.h"
#include "level1/level1.h"
#include "level2/level2.h"
#include "pc/machine.h"

namespace probax {

namespace {

// Screens and prompts for looking into a port: queue contents, the status word and the option
// values, plus the entry of a new option value. The queue path gets the port block from pctrl_v1
// and reads the bytes out of emulated memory. The option display works in two ways, one retop_v1
// call per option or a single retop_v2 call for the whole record. The display functions that call
// the library hand its result code back to their caller, while inspect_buffer, a menu handler,
// shows the result itself.
const char* const kOnOff[2] = {"Off", "On"};
const char* const kParity[5] = {"None", "Odd", "Even", "Mark", "Space"};

// Names of the options 1-18, 25 characters each.
const char* const kOptionNames[19] = {
    "",
    "Baud Rate          (0-11)",
    "Parity              (0-4)",
    "Data bits           (0-3)",
    "Stop bits           (0-2)",
    "Remote Control Flow (0-1)",
    "Local Control Flow  (0-1)",
    "Bit 7 trimming      (0-1)",
    "Bit 7 forcing       (0-1)",
    "Require CTS         (0-1)",
    "Break Time (ms)     (0-1)",
    "Interrupt vector         ",
    "Local        h.f.c. mask ",
    "Open/ready   h.f.c. value",
    "Open/unready h.f.c. value",
    "Closed       h.f.c. value",
    "Modem status register    ",
    "Simulated MSR            ",
    "Simulated MSR (reset)    ",
};

// retop_v2 delivers values inside the tables; anything else shows as its number.
std::string table_name(const char* const* table, int size, int16_t v) {
    // Both ends are tested before indexing, so a parity of 4 gives "Space", while 5 or -1 comes
    // out as the digits.
    if (v >= 0 && v < size) return table[v];
    return format_text("%d", v);
}

// A prompt in up to two pieces: the first is common to both levels, the second tells which
// numbering the entry uses.
struct Description {
    const char* first;
    const char* code_form;  // second piece for the level-one codes, or null
    const char* value_form;  // second piece for the PORT_OPTIONS values
};
// Indexed directly by option number. Entry 0 is an empty placeholder that keeps option 1 at index
// 1.
const Description kDescriptions[16] = {
    {"", nullptr, nullptr},
    {" Baud rate", " code (0 = 110..11 = 115200)", " (110..19200)"},
    {" Parity (0,1,2,3,4 = none,odd,even,mark,space)", nullptr, nullptr},
    {" Data bits", " (0 = 5, 1 = 6, 2 = 7, 3 = 8)", " (5 .. 8)"},
    {" Stop bits", " (0 = 1, 1 = 2)", " (1 or 2)"},
    {" Remote flow control (0 = off, 1 = on)", nullptr, nullptr},
    {" Local flow control (0 = off, 1 = on)", nullptr, nullptr},
    {" Bit 7 trimming (0 = off, 1 = on)", nullptr, nullptr},
    {" Bit 7 forcing (0 = off, 1 = on)", nullptr, nullptr},
    {" Require CTS (0 = off, 1 = on)", nullptr, nullptr},
    {" Break signal duration (ms)", nullptr, nullptr},
    {" Interrupt vector", nullptr, nullptr},
    {" Local hardware flow control mask (0..3)", nullptr, nullptr},
    {" Open/ready hardware flow control value (0..3)", nullptr, nullptr},
    {" Open/unready hardware flow control value (0..3)", nullptr, nullptr},
    {" Closed hardware flow control value (0..3)", nullptr, nullptr},
};

// One queue's bytes, three characters each, 25 to a row.
void print_queue_bytes(uint16_t seg, uint16_t start, uint16_t size, bool ascii) {
    pc::Machine& m = pc();
    for (uint16_t i = 0; i < size; ++i) {
        // 25 cells of three characters take 75 columns, so a row fits in 80. The break comes
        // before bytes 25, 50 and so on, and the test for 0 avoids a blank first line.
        if (i != 0 && i % 25 == 0) print("\n");
        // The cast keeps the offset to 16 bits, so it wraps inside the segment as a far pointer's
        // offset does.
        uint8_t b = m.peek8(pc::FarPtr(seg, uint16_t(start + i)));
        // Both forms are three characters wide, which keeps the columns aligned. Bytes outside
        // 32-126 appear in hex even in ASCII mode, so control characters cannot disturb the
        // screen.
        if (ascii && b >= 32 && b <= 126) print(" %c ", b);
        else print(" %02hX", b);
    }
}

}  // namespace

int16_t show_queues(Console& c, int16_t port, bool ascii) {
    PORT* block = nullptr;
    int16_t code = pctrl_v1(port, &block);
    // Stored before the code is tested, so the console's copy changes on a failed call as well.
    c.port_block = far_address(block);
    if (code != RC_OK) return code;
    // The fields as they stand now: the interrupt side may move them while we print.
    const volatile PORT* p = block;
    const uint16_t seg = p->buf_seg;
    const uint16_t in_size = p->in_size, in_start = p->in_start;
    const uint16_t out_size = p->out_size, out_start = p->out_start;
    print(" Port %d input queue: ", port);
    // Positions are shown relative to the start of the queue: with the start at 0x0200, a head of
    // 0x0210 prints as 16.
    print(" head: %d  tail: %d\n", uint16_t(p->in_head - in_start), uint16_t(p->in_tail - in_start));
    print_queue_bytes(seg, in_start, in_size, ascii);
    print("\n Port %d output queue:", port);
    print(" head: %d  tail: %d\n", uint16_t(p->out_head - out_start), uint16_t(p->out_tail - out_start));
    print_queue_bytes(seg, out_start, out_size, ascii);
    return RC_OK;
}

void inspect_buffer(Console& c) {
    int16_t port = ask_number("  Port Number");
    bool ascii = ask_yes_no(" ASCII (Y/N)?", c.text);
    // Cleared only after both questions are answered. Row 24 is left alone because the result line
    // is written there.
    scroll_window(0, 0, 23, 79, 0, kGreyOnBlack);
    set_cursor(0, 0);
    int16_t code;
    // Port 0 stands for all four ports, shown one after another.
    if (port != 0) {
        code = show_queues(c, port, ascii);
    } else {
        bool any = false;
        for (int16_t p = 1; p <= 4; ++p) {
            code = show_queues(c, p, ascii);
            any = any || code == RC_OK;
            print("\n");
        }
        // One port shown is enough for success. Otherwise the code left over is port 4's, the last
        // one tried.
        if (any) code = RC_OK;
    }
    c.show_result(code, "display ");
}

void show_status_word(uint16_t status) {
    static const struct {
        uint16_t bit;
        const char* message;
    } kMessages[] = {
        {S_LOST, "     Input characters lost\n"},
        {S_INTERNAL, "     Internal VARNEL coding error"},
        {S_PARITY, "     Parity error detected\n"},
        {S_OVERRUN, "     Overrun error detected\n"},
        {S_FRAMING, "     Framing error detected\n"},
        {S_BREAK, "     Break signal detected\n"},
        {S_XOFFRCVD, "     Remote system has sent an XOFF\n"},
        {S_XONRCVD, "     Remote system has sent an XON\n"},
        {S_XOFFSENT, "     XOFF sent to remote system\n"},
        {S_XONSENT, "     XON sent to remote system\n"},
    };
    scroll_window(9, 0, 23, 79, 0, kGreyOnBlack);
    set_cursor(10, 0);
    print("     Port Status Word = 0x%04X\n\n", status);
    // Several bits may be set together, so the whole table is walked, and its order is the order
    // of the messages. A bit without an entry shows only in the hex value above.
    for (const auto& m : kMessages)
        if (status & m.bit) print(m.message);
}

int16_t show_options(Console& c, int16_t port, bool level_one, bool with_names) {
    // The shape set here is replaced at the end of the function, so the branches below must fall
    // through to that line and not return early.
    set_cursor_shape(1, 0, 0);
    scroll_window(9, 0, 23, 79, 0, kGreyOnBlack);
    set_cursor(10, 0);
    print(" Option\n");
    int16_t code = RC_OK;
    if (level_one) {
        // Shows one option and tells the loops whether to go on. It writes the outer code, so the
        // first failure ends the display and is what the function returns.
        auto show = [&](int16_t i, int row, int col, const char* fmt) {
            set_cursor(row, col);
            int16_t value = 0;
            code = retop_v1(port, i, &value);
            if (code == RC_OK) print(fmt, i, kOptionNames[i], value);
            return code == RC_OK;
        };
        bool ok = true;
        // Options 1-10 fill rows 11-20, under the heading on row 10.
        for (int16_t i = 1; ok && i <= 10; ++i) ok = show(i, 10 + i, 0, "%2d  %s : %d");
        if (ok) {
            set_cursor(10, 39);
            print("Option");
        }
        // Here the row equals the option number, so option 11 stands beside option 1.
        for (int16_t i = 11; ok && i <= 15; ++i) ok = show(i, i, 40, "%2d  %s : %02hX");
        if (ok && with_names) {
            // Names only: no value is fetched for 16-18.
            for (int16_t i = 16; i <= 18; ++i) {
                set_cursor(i, 40);
                print("%2d  %s", i, kOptionNames[i]);
            }
        }
    } else {
        // The record is read into the console's own options, so it stays there after the display.
        code = retop_v2(port, &c.options);
        if (code == RC_OK) {
            const PORT_OPTIONS& o = c.options;
            print("  1  Baud Rate    : %-5d\n", o.baud_rate);
            print("  2  Parity       : %s\n", table_name(kParity, 5, o.parity));
            print("  3  Data bits    : %1d\n", o.data_bits);
            print("  4  Stop bits    : %1d\n", o.stop_bits);
            print("  5  Remote Flow  : %s\n", table_name(kOnOff, 2, o.remote_flow));
            print("  6  Local Flow   : %s\n", table_name(kOnOff, 2, o.local_flow));
            print("  7  Bit trimming : %s\n", table_name(kOnOff, 2, o.bit_trimming));
            print("  8  Bit forcing  : %s\n", table_name(kOnOff, 2, o.bit_forcing));
            print("  9  Require CTS  : %s\n", table_name(kOnOff, 2, o.require_cts));
            print(" 10  Break Length : %-3d\n", o.break_length);
        }
    }
    set_cursor_shape(0, 12, 13);
    return code;
}

int16_t ask_option_value(int16_t option, bool code_form) {
    // An option outside 1-15 gives 0 without a prompt, which the caller cannot tell from a typed
    // 0.
    if (option < 1 || option > 15) return 0;
    const Description& d = kDescriptions[option];
    print(d.first);
    // Testing code_form alone is enough because each table entry has both second pieces or
    // neither.
    if (d.code_form) print(code_form ? d.code_form : d.value_form);
    return ask_number("");
}

}  // namespace probax

// The handlers of the level-one functions (1-25) and the level-two functions (31-36). Each
// starts at row 2, column 0 of the work area, asks for its arguments one per row, calls the
// library, prints what it delivered and ends on the result line.
#include <algorithm>
#include <cstring>

#include "console/console.h"
#include "level1/level1.h"
#include "level2/level2.h"

namespace probax {

namespace {

// The text buffer holds 256 characters: a larger upper bound is lowered to that. The bound
// is compared as the driver counts it, unsigned, so a negative entry is lowered too.
int16_t text_bound(int16_t bound) { return uint16_t(bound) > kTextBytes ? int16_t(kTextBytes) : bound; }

// A timeout or a millisecond count: a 16-bit entry widened with its sign.
int32_t ask_long(std::string_view prompt) { return int32_t(ask_number(prompt)); }

// The shift binds tighter than the mask, so this is (v >> n) & 1: for v = 0x60, bits 5 and 6 give
// 1 and the others give 0.
int bit(unsigned v, int n) { return int(v >> n & 1); }

// Characters from the text buffer one by one, at most the buffer's size.
void print_chars(const char* text, int16_t n) {
    // The count decides where printing stops, not a terminating zero, so zero characters inside a
    // block are passed to print as well. A negative count prints nothing.
    for (int i = 0; i < std::clamp<int>(n, 0, kTextBytes); ++i) print("%c", text[i]);
}

// Ends the command without calling open_v1; the -1 on the result line comes from the console.
void open_queue_sizes_refused(Console& c) {
    print(" Queue sizes must be less than 51. \n");
    c.show_result(-1, "open_v1 ");
}

// 1
void do_open_v1(Console& c) {
    int16_t port = ask_number("       Port Number");
    int16_t in_size = ask_number("  Input Queue Size");
    int16_t out_size = ask_number(" Output Queue Size");
    int16_t irq = ask_number("   Interrupt Level");
    int16_t address = ask_number("      Port Address");
    // The sizes are compared unsigned, so a negative entry is refused as well: -1 counts as 65535.
    // 50 is the largest size accepted.
    if (uint16_t(in_size) > 50 || uint16_t(out_size) > 50) return open_queue_sizes_refused(c);
    // The queue memory comes from the console, one buffer for each port, and has to stay in place
    // while the port is open.
    int16_t code = open_v1(port, in_size, out_size, irq, uint16_t(address), c.port_buffer(port));
    c.show_result(code, "open_v1 ");
}

// 2
void do_close_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    int16_t code = close_v1(port);
    c.show_result(code, "close_v1");
    // The buffer is cleared only after a successful close, because a port that is still open may
    // be using it. The pointer test covers a port number that has no buffer.
    if (code == RC_OK)
        if (uint8_t* buf = c.port_buffer(port)) std::memset(buf, 0, kPortBufBytes);
}

// 3
void do_wrtch_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    uint8_t ch = ask_char("   Character", c.text);
    c.show_result(wrtch_v1(port, ch), "wrtch_v1");
}

// 4
void do_wrtst_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    // An entry of 300, or of -1, reaches wrtst_v1 as 256. The bound is separate from the length of
    // the string typed next, which is why both that length and the count written are shown.
    int16_t bound = text_bound(ask_number(" Upper bound"));
    int length = ask_text("      String", c.text);
    // Starts at 0 so that the line below has a defined count even when the call fails early.
    int16_t n_written = 0;
    int16_t code = wrtst_v1(port, bound, c.text, &n_written);
    print(" Number of characters in string : %3d\n", length);
    print("   Number of characters written : %3d\n", n_written);
    c.show_result(code, "wrtst_v1");
}

// 5
void do_wrtbk_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    int16_t bound = text_bound(ask_number(" Upper bound"));
    // The terminator has to be asked for before the block: ask_char is given the same text buffer,
    // and asked afterwards it could overwrite the block.
    uint8_t terminator = ask_char("  Terminator", c.text);
    int length = ask_text("       Block", c.text);
    int16_t n_written = 0;
    int16_t code = wrtbk_v1(port, bound, terminator, c.text, &n_written);
    print(" Number of characters in block : %3d\n", length);
    print(" Number of characters written  : %3d\n", n_written);
    c.show_result(code, "wrtbk_v1");
}

// 6
void do_rdch_v1(Console& c) {
    int16_t port = ask_number("      Port Number");
    // The starting zeros are what the screen shows if rdch_v1 fails before setting them. The
    // status word and queue size are printed for every outcome, the character only on success.
    uint8_t ch = 0;
    int16_t in_count = 0;
    uint16_t status = 0;
    int16_t code = rdch_v1(port, &ch, &in_count, &status);
    print(" Port Status Word : 0x%04X\n", status);
    if (code == RC_OK) print(" Character read   : %c\n", ch);
    else print(" No character could be read.\n");
    print(" Input queue size :  %3d\n", in_count);
    show_status_word(status);
    c.show_result(code, "rdch_v1 ");
}

// 7
void do_rdst_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    int16_t bound = text_bound(ask_number(" Upper bound"));
    int16_t n_read = 0, in_count = 0;
    uint16_t status = 0;
    int16_t code = rdst_v1(port, bound, c.text, &n_read, &in_count, &status);
    // Unlike function 6, a failure prints nothing but the result line, since there is no string to
    // show.
    if (code == RC_OK) {
        print(" Characters read  :  %3d\n", n_read);
        print(" Port Status Word : 0x%04X\n", status);
        print(" String read      : ");
        // The string is printed by n_read, so leftovers of an earlier entry in the text buffer do
        // not appear after it.
        print_chars(c.text, n_read);
        print("\n");
        print(" Input queue size :  %3d\n", in_count);
        show_status_word(status);
    }
    c.show_result(code, "rdst_v1 ");
}

// 8
void do_rdtrm_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    int16_t bound = text_bound(ask_number(" Upper bound"));
    uint8_t terminator = ask_char("  Terminator", c.text);
    int16_t found = 0, n_read = 0, in_count = 0;
    uint16_t status = 0;
    // RC_OK does not mean that the terminator turned up. The call can succeed without it, and
    // found tells the two cases apart.
    int16_t code = rdtrm_v1(port, bound, terminator, c.text, &found, &n_read, &in_count, &status);
    if (code == RC_OK) {
        print(" Characters read  :  %3d\n", n_read);
        print(" Terminal character was %s", found ? "found.\n" : "not found.\n");
        print(" Block read       : ");
        print_chars(c.text, n_read);
        print("\n");
        print(" Input queue size :  %3d\n", in_count);
        show_status_word(status);
    }
    c.show_result(code, "rdtrm_v1 ");
}

// 9
void do_qsize_v1(Console& c) {
    int16_t port = ask_number("      Port Number");
    int16_t in_count = 0;
    uint16_t status = 0;
    int16_t code = qsize_v1(port, &in_count, &status);
    // Both values are printed even on failure, when they may still be the zeros set above; the
    // result line tells whether they count.
    print(" Input queue size : %3d\n", in_count);
    print(" Port Status Word : 0x%04X\n", status);
    show_status_word(status);
    c.show_result(code, "qsize_v1");
}

// 10
void do_oqsiz_v1(Console& c) {
    int16_t port = ask_number("       Port Number");
    int16_t out_count = 0;
    int16_t code = oqsiz_v1(port, &out_count);
    print(" Output queue size :  %3d\n", out_count);
    c.show_result(code, "oqsiz_v1");
}

// 11
void do_drain_v1(Console& c) {
    int16_t port = ask_number("      Port Number");
    int32_t timeout = ask_long(" Timeout in ticks");
    // The notice has to be on the screen before the call, because drain_v1 does not return until
    // the wait is over. key_cancel lets a key press end it.
    print(" Waiting for output queue to drain--");
    print("press any key to cancel...");
    int16_t code = drain_v1(port, timeout, key_cancel);
    // Starts with a line feed because the notice above left the cursor at the end of its row.
    if (code == RC_OK) print("\n Output queue is now empty");
    c.show_result(code, "drain_v1");
}

// 12
void do_setop_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    // Drawing the options moves the cursor, so it is put back on row 3, just below the port entry.
    // The result of this call is not used; setop_v1 reports a bad port itself.
    show_options(c, port, true, false);
    set_cursor(3, 0);
    int16_t option = ask_number("      Option");
    // The option number is passed along because the question depends on it; the second argument
    // marks a level-one option, and function 33 passes false there.
    int16_t value = ask_option_value(option, true);
    c.show_result(setop_v1(port, option, value), "setop_v1");
}

// 13
void do_retop_v1(Console& c) {
    int16_t port = ask_number("       Port Number");
    // If the options cannot be read, the question below is skipped and this code goes to the
    // result line.
    int16_t code = show_options(c, port, true, true);
    if (code == RC_OK) {
        set_cursor(3, 0);
        if (ask_yes_no(" Return MSR (Y/N)?", c.text)) {
            int16_t option;
            // Asked again until the entry is 16, 17 or 18; there is no way out of the loop without
            // one of them.
            do option = ask_number("  Option (16 - 18)");
            while (option < 16 || option > 18);
            int16_t value = 0;
            // Replaces the code of show_options, so the result line reports the later call.
            code = retop_v1(port, option, &value);
            print("  Modem Status Reg : 0x%02hX\n", value);
        }
    }
    c.show_result(code, "retop_v1");
}

// 14
void do_iwait_v1(Console& c) {
    int16_t port = ask_number("      Port Number");
    int32_t timeout = ask_long(" Timeout in ticks");
    print(" Press any key to cancel wait...");
    // Shown below for every outcome, so a cancelled or failed wait may display this starting 0.
    uint16_t status = 0;
    int16_t code = iwait_v1(port, timeout, &status, key_cancel);
    show_status_word(status);
    c.show_result(code, "iwait_v1");
}

// 15, 16, 17
void do_iflsh_v1(Console& c) { c.show_result(iflsh_v1(ask_number(" Port Number")), "iflsh_v1"); }
void do_oflsh_v1(Console& c) { c.show_result(oflsh_v1(ask_number(" Port Number")), "oflsh_v1"); }
void do_break_v1(Console& c) { c.show_result(break_v1(ask_number(" Port Number")), "break_v1"); }

// The line status bits 0-6 of sndch_v1 and rcvch_v1.
void print_line_bits(uint8_t s) {
    // Bit 7 is left out here; both callers test it with 0x80 to tell whether the transfer failed.
    // A status of 0x60 shows Holding Empty and Shift Empty as 1 and the rest as 0.
    print(" Data Ready    - %1d\n", bit(s, 0));
    print(" Overrun Error - %1d      Parity Error   - %1d\n", bit(s, 1), bit(s, 2));
    print(" Framing Error - %1d      Break Detected - %1d\n", bit(s, 3), bit(s, 4));
    print(" Holding Empty - %1d      Shift Empty    - %1d\n", bit(s, 5), bit(s, 6));
}

// 18
void do_sndch_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    uint8_t ch = ask_char("   Character", c.text);
    uint8_t status = sndch_v1(port, ch);
    print_line_bits(status);
    if (status & 0x80) print(" Character could not be transmitted.\n");
    else print(" Character successfully transmitted.\n");
    // The status byte stands in for the return code and is often nonzero after success, for
    // example 0x60. Without this flag show_result would ring the bell as for an error.
    c.no_beep = true;
    c.show_result(status, "sndch_v1");
}

// 19
void do_rcvch_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    // Printed only when bit 7 of the status is clear, so this starting value is not shown as a
    // received character.
    uint8_t ch = 0;
    uint8_t status = rcvch_v1(port, &ch);
    print_line_bits(status);
    if (status & 0x80) print(" Character could not be read.\n");
    else print(" Character read = %c\n", ch);
    c.no_beep = true;
    c.show_result(status, "rcvch_v1");
}

// 20
void do_delay_v1(Console& c) {
    // The entry is 16 bits wide before it is widened, so the longest sleep that can be asked for
    // is 32767 ms, about 33 seconds.
    int32_t ms = ask_long(" Milliseconds to sleep");
    console_out(" Sleeping ...........");
    uint32_t per_ms = delay_v1(ms);
    print("\n On this machine delay_v1 takes %ld ", per_ms);
    print("iterations per ms.");
    // delay_v1 returns its iteration count and no error code, so the result line gets a fixed 0.
    c.show_result(0, "delay_v1");
}

// The line and modem status table of 21 and 22, from row 10.
void show_status_table(int16_t line_status, int16_t modem_status) {
    // The index in both tables is the bit number, so the order must not change. Each line label
    // ends in blanks and each modem label in a line feed, which puts one pair on each row.
    static const char* const kLine[8] = {
        " Data Ready     - %1d    ", " Overrun Error  - %1d    ", " Parity Error   - %1d    ",
        " Framing Error  - %1d    ", " Break Detected - %1d    ", " Holding Empty  - %1d    ",
        " Shift Empty    - %1d    ", " Time Out       - %1d    ",
    };
    static const char* const kModem[8] = {
        "          Delta Clear to Send  - %1d\n", "          Delta Data Set Ready - %1d\n",
        "          Trailing Edge Ring   - %1d\n", "          Delta Receive Line   - %1d\n",
        "          Clear to Send        - %1d\n", "          Data Set Ready       - %1d\n",
        "          Ring Indicator       - %1d\n", "          Receive Line Detect  - %1d\n",
    };
    scroll_window(9, 0, 23, 79, 0, kGreyOnBlack);
    // The headings take row 10, the rules row 11 and the eight bit pairs rows 12 to 19, all inside
    // the cleared window and clear of the result line on row 24.
    set_cursor(10, 0);
    print(" LINE STATUS (0x%02hX)        ", line_status);
    print("      MODEM STATUS (0x%02hX)\n", modem_status);
    print(" ------------------    ");
    print("          ------------------------\n");
    for (int n = 0; n < 8; ++n) {
        print(kLine[n], bit(uint16_t(line_status), n));
        print(kModem[n], bit(uint16_t(modem_status), n));
    }
}

// 21
void do_stat_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    int16_t line_status = 0, modem_status = 0;
    uint16_t word = stat_v1(port, &line_status, &modem_status);
    show_status_table(line_status, modem_status);
    // The result is a status word, not an error code, so it is shown in hexadecimal and a nonzero
    // value must not ring the bell.
    c.no_beep = true;
    c.show_result(int16_t(word), "stat_v1 ", "%04X");
}

// 22
void do_init_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    int16_t baud = ask_number("   Baud Rate");
    int16_t parity = ask_number("      Parity");
    // Stop bits are asked before data bits, the order in which init_v1 takes them; the ten options
    // of function 33 have these two the other way round.
    int16_t stop = ask_number("   Stop Bits");
    int16_t data = ask_number("   Data bits");
    int16_t line_status = 0, modem_status = 0;
    uint16_t word = init_v1(port, baud, parity, stop, data, &line_status, &modem_status);
    show_status_table(line_status, modem_status);
    c.no_beep = true;
    c.show_result(int16_t(word), "init_v1 ", "%04X");
}

// 23
void do_wait_v1(Console& c) {
    // Taken as unsigned, so an entry of -1 asks for 65535 ticks.
    uint16_t ticks = uint16_t(ask_number(" Period"));
    console_out(" Sleeping ...........");
    uint16_t elapsed = wait_v1(ticks);
    // The elapsed ticks take the place of the return code, and a normal wait gives a nonzero
    // count.
    c.no_beep = true;
    c.show_result(int16_t(elapsed), "wait_v1");
}

// 24
void do_pctrl_v1(Console& c) {
    int16_t port = ask_number(" Port Number");
    PORT* block = nullptr;
    int16_t code = pctrl_v1(port, &block);
    // The address is kept in the console, so it outlasts this handler. It is replaced on every
    // call, whatever the code.
    c.port_block = far_address(block);
    // A port that is not open still has a structure to show, so RC_NOT_OPEN counts as an answer
    // here and does not ring the bell.
    if (code == RC_OK || code == RC_NOT_OPEN) {
        c.no_beep = true;
        print(" Port structure address = %04X:%04X", c.port_block.seg, c.port_block.off);
    }
    c.show_result(code, "pctrl_v1");
}

// 25
void do_bflag_v1(Console& c) {
    int16_t port = ask_number("         Port Number");
    int16_t busy = 0;
    volatile uint16_t* flag = nullptr;
    int16_t code = bflag_v1(port, &busy, &flag);
    // The words busy or idle appear only when the call succeeded; the raw value and the address
    // below are printed for every outcome.
    if (code == RC_OK) {
        print("   Level Zero ISR is ");
        print(busy ? "busy\n" : "idle\n");
    }
    print("         Busy flag = %04X\n", busy);
    // far_address turns the host pointer into the segment and offset form that %Fp prints.
    print(" Busy flag address = %Fp\n", far_address(flag));
    c.show_result(code, "bflag_v1");
}

// 31
void do_open_v2(Console& c) {
    int16_t port = ask_number("       Port Number");
    int16_t in_size = ask_number("  Input Queue Size");
    int16_t out_size = ask_number(" Output Queue Size");
    int16_t irq = ask_number("   Interrupt Level");
    int16_t address = ask_number("      Port Address");
    // Unlike function 1, no size limit is applied here and no console buffer is handed over; the
    // entries go to open_v2 as typed.
    c.show_result(open_v2(port, in_size, out_size, irq, uint16_t(address)), "open_v2 ");
}

// 32
void do_close_v2(Console& c) { c.show_result(close_v2(ask_number(" Port Number")), "close_v2"); }

// 33
void do_setop_v2(Console& c) {
    int16_t port = ask_number(" Port Number");
    show_options(c, port, false, false);
    // The order here is the option numbering: entry 0 is option 1 and entry 9 is option 10. It has
    // to agree with the numbers that ask_option_value understands.
    int16_t* fields[10] = {
        &c.options.baud_rate,    &c.options.parity,      &c.options.data_bits, &c.options.stop_bits,
        &c.options.remote_flow,  &c.options.local_flow,  &c.options.bit_trimming,
        &c.options.bit_forcing,  &c.options.require_cts, &c.options.break_length,
    };
    for (int i = 1; i <= 10; ++i) {
        // Each question goes to its own row beside the table: option 1 on row 11, option 10 on row
        // 20.
        set_cursor(10 + i, 27);
        *fields[i - 1] = ask_option_value(int16_t(i), false);
    }
    // The ten values are collected first and sent in one call, so the port's settings are not
    // touched until the last question has been answered.
    c.show_result(setop_v2(port, &c.options), "setop_v2");
}

// 34
void do_retop_v2(Console& c) {
    int16_t port = ask_number(" Port Number");
    // show_options does the reading and the drawing, and its code is the result of the command.
    c.show_result(show_options(c, port, false, false), "retop_v2");
}

// 35
void do_hflow_v2(Console& c) {
    int16_t port = ask_number("    Port Number");
    // The answers become exactly 1 or 0. Both questions are asked before the call, which sets the
    // two lines together.
    int16_t use_rts = ask_yes_no(" Use RTS (Y/N)?", c.text) ? 1 : 0;
    int16_t use_dtr = ask_yes_no(" Use DTR (Y/N)?", c.text) ? 1 : 0;
    c.show_result(hflow_v2(port, use_rts, use_dtr), "hflow_v2");
}

// 36
void do_rdtrm_v2(Console& c) {
    int16_t port = ask_number("      Port Number");
    int16_t bound = text_bound(ask_number("      Upper bound"));
    // Asked before the read, because ask_char is given the same text buffer that rdtrm_v2 fills.
    uint8_t terminator = ask_char("       Terminator", c.text);
    int32_t timeout = ask_long(" Timeout in ticks");
    print(" Press any key to cancel wait...");
    int16_t found = 0, n_read = 0, in_count = 0;
    uint16_t status = 0;
    // The timeout was widened with its sign, so the unsigned cast turns an entry of -1 into
    // 4294967295, the longest value the call can be given.
    int16_t code = rdtrm_v2(port, bound, terminator, c.text, uint32_t(timeout), key_cancel, &found, &n_read,
                            &in_count, &status);
    if (code == RC_OK) {
        print(" Terminal character was %s", found ? "found.\n" : "not found.\n");
        print("  Characters read : %3d  ", n_read);
        print(" Input queue size : %3d\n", in_count);
        print("       Block read : ");
        print_chars(c.text, n_read);
        show_status_word(status);
    }
    c.show_result(code, "rdtrm_v2 ");
}

}  // namespace

// Level one has a null entry at 0 so that the function number is the index itself; level two
// subtracts 31, so 36 is entry 5. The ranges are repeated in find_handler, and both places must
// change when a function is added.
Handler port_handler(uint16_t number) {
    static const Handler kLevelOne[26] = {
        nullptr,      do_open_v1,  do_close_v1, do_wrtch_v1, do_wrtst_v1, do_wrtbk_v1, do_rdch_v1,
        do_rdst_v1,   do_rdtrm_v1, do_qsize_v1, do_oqsiz_v1, do_drain_v1, do_setop_v1, do_retop_v1,
        do_iwait_v1,  do_iflsh_v1, do_oflsh_v1, do_break_v1, do_sndch_v1, do_rcvch_v1, do_delay_v1,
        do_stat_v1,   do_init_v1,  do_wait_v1,  do_pctrl_v1, do_bflag_v1,
    };
    static const Handler kLevelTwo[6] = {do_open_v2,  do_close_v2, do_setop_v2,
                                         do_retop_v2, do_hflow_v2, do_rdtrm_v2};
    if (number >= 1 && number <= 25) return kLevelOne[number];
    if (number >= 31 && number <= 36) return kLevelTwo[number - 31];
    return nullptr;
}

}  // namespace probax

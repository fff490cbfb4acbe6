// The handlers of the modem functions 41-54 (the modem menu) and the MODEM editor.
//
// modem_handlers[number - 41] runs function `number`. Functions 42-54 work on the current
// modem's record (null until function 41 has been run for that index; the modem layer
// answers 100 for it). The modem functions' result code goes into the console's response
// code, which keeps its value from one command to the next.
#include <cstring>
#include <string>

#include "console/console.h"
#include "level1/level1.h"
#include "modem/modem.h"
#include "pc/machine.h"

namespace probax {

namespace {

// A string field's text: at most capacity - 1 characters, whatever the field holds.
std::string field_text(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity - 1)); }

// An entry for a text field: a whole line is read, and what the field cannot hold is cut
// off, so nothing is written past the field.
void ask_field(std::string_view prompt, char* field, size_t capacity) {
    // The entry goes into a full-size line first, as the field may be much shorter than what is
    // typed.
    char line[kTextLine + 1];
    ask_text(prompt, line);
    // One place is held back for the terminator: with a capacity of 4, "ATDT" is stored as "ATD"
    // and a NUL. An empty line empties the field.
    const size_t n = strnlen(line, capacity - 1);
    std::memcpy(field, line, n);
    field[n] = '\0';
}

// The next character of standard input, echoed (DOS 01h). An extended key gives 0; its
// scan code is taken too, so it does not turn up as the next character.
char read_stdin_char() {
    pc::Machine& m = pc();
    pc::Regs r;
    // The DOS function number goes in AH, the high byte of AX; the character comes back in AL.
    r.ax = 0x0100;
    m.int86(0x21, r);
    const char ch = char(r.al());
    if (ch == 0) {
        pc::Regs scan;
        // Function 08h reads without echo, so the scan code does not show on the screen.
        scan.ax = 0x0800;
        m.int86(0x21, scan);
    }
    return ch;
}

void print_code(int16_t response) { print("                       Code : %d\n", response); }

// The current modem's record from row 9: the numbered fields three to a row, then the
// three working strings. The cursor is back at row 2, column 0.
void show_modem(Console& c) {
    // The record is dereferenced without a test, so the caller must have made sure that a modem is
    // selected.
    const MODEM& md = *c.modem();
    set_cursor_shape(1, 0, 0);
    scroll_window(9, 0, 23, 79, 0, kGreyOnBlack);
    set_cursor(9, 0);
    print("MODEM structure for modem #%d\n\n", c.current_modem);
    print("  1-Port no.    = %5u    ", md.port_no);
    print(" 2-Model code  = %5d    ", md.model);
    print(" 3-I.B. delay  = %5u\n", md.ib_delay);
    print("  4-Esc grdtime = %5u    ", md.esc_guard);
    print(" 5-Resp delay  = %5u    ", md.resp_delay);
    print(" 6-D.tone wait = %5u\n", md.dt_wait);
    print("  7-DCD wait    = %5u    ", md.dcd_wait);
    print(" 8-Rings/answr = %5u    ", md.rings);
    print(" 9-Query t.out = %5d\n", md.query_tout);
    print(" 10-Query retry = %5d    ", md.query_retry);
    print("11-Esc char    = %5c    ", md.esc_char);
    // field_text bounds each string by its field's size, so a field without a terminator cannot
    // run on into the next one.
    print("12-Cmd prefix  = %5s\n", field_text(md.cmd_prefix, MODEM_SHORT));
    // Shown as a number because a suffix such as carriage return has no printable form; it appears
    // as 13. The signed cast makes codes above 127 negative, so 200 shows as -56.
    print(" 13-Cmd suffix  = %5d    ", int8_t(md.cmd_suffix[0]));
    print("14-Resp-on     = %5s    ", field_text(md.resp_on, MODEM_SHORT));
    print("15-Reset       = %5s\n", field_text(md.reset_cmd, MODEM_SHORT));
    print(" 16-Get-ID      = %5s    ", field_text(md.getid_cmd, MODEM_SHORT));
    print("17-Dial prefix = %5s    ", field_text(md.dial_prefix, MODEM_SHORT));
    print("18-Answer      = %5s\n", field_text(md.answer_cmd, MODEM_SHORT));
    print(" 19-Hangup      = %5s    ", field_text(md.hangup_cmd, MODEM_SHORT));
    print("20-Init baud   = %5d\n", md.init_baud);
    print(" 21-Baud codes  = ");
    for (int16_t code : md.baud_codes) print(" %d ", code);
    print("\n");
    print(" 22-Dial chars  = %s\n", field_text(md.dial_chars, MODEM_LONG));
    print(" 23-Config str  = %s\n", field_text(md.config_str, MODEM_LONG));
    print("    Command string        = ");
    put_visible(field_text(md.cmd_string, MODEM_LONG).c_str());
    print("    Response string       = ");
    put_visible(field_text(md.resp_string, MODEM_LONG).c_str());
    print("    Dial string           = ");
    put_visible(field_text(md.dial_string, MODEM_LONG).c_str());
    set_cursor(2, 0);
    set_cursor_shape(0, 12, 13);
}

// 41
void do_select_modem(Console& c) {
    print("       Current modem is #%u\n", c.current_modem);
    uint16_t index;
    // The unsigned cast lets one comparison reject both ends: -1 becomes 65535 and the question is
    // asked again.
    do index = uint16_t(ask_number(" Enter index of modem (0-3)"));
    while (index > 3);
    // Must come before the call below, since c.modem() names the slot of the current index. The
    // new index stays selected even if struc_hm fails.
    c.current_modem = index;
    c.show_result(struc_hm(&c.modem()), "struc_hm");
}

// 42
void do_reset_hm(Console& c) {
    int16_t baud_code = -1;
    // A null record is passed on as it is; the modem layer turns it into an error code, so there
    // is no test here.
    int16_t code = reset_hm(c.modem(), &baud_code, &c.response);
    if (code == RC_OK) print(" Modem reset at baud code = %d\n", baud_code);
    c.show_result(code, "reset_hm  ");
}

// 43
void do_init_hm(Console& c) {
    // The entry is not checked against the two values offered; whatever is typed reaches init_hm.
    int16_t set_baud = ask_number("   1 to set baud rate, or 0");
    c.show_result(init_hm(c.modem(), &c.response, set_baud), "init_hm  ");
}

// One numbered field of the record changed from an entry; field numbers outside 1-23
// change nothing.
void edit_field(MODEM& md, int16_t field) {
    // The case numbers are those printed by show_modem, so a field added or moved must change in
    // both places. Numeric entries are stored without a range check, even where the prompt names a
    // range.
    switch (field) {
    case 1: md.port_no = uint16_t(ask_number("                Port number")); break;
    case 2: md.model = ask_number("  Enter model code (0 to 4)"); break;
    case 3: md.ib_delay = uint16_t(ask_number("            Interbyte delay")); break;
    case 4: md.esc_guard = uint16_t(ask_number("           Escape guardtime")); break;
    case 5: md.resp_delay = uint16_t(ask_number("             Response delay")); break;
    case 6: md.dt_wait = uint16_t(ask_number("              Dialtone wait")); break;
    case 7: md.dcd_wait = uint16_t(ask_number("                   DCD wait")); break;
    case 8: md.rings = uint16_t(ask_number("            Rings to answer")); break;
    case 9: md.query_tout = uint16_t(ask_number("              Query timeout")); break;
    case 10: md.query_retry = ask_number("              Query retries"); break;
    case 11:
        print("          Escape character ");
        // Takes one key without waiting for Enter. An extended key stores 0.
        md.esc_char = read_stdin_char();
        break;
    case 12: ask_field("             Command prefix", md.cmd_prefix, MODEM_SHORT); break;
    // Entered as a character code, of which the low 8 bits are kept: 269 is stored as 13. Only the
    // first character of the suffix changes.
    case 13: md.cmd_suffix[0] = char(uint8_t(ask_number("   ASCII code of cmd suffix"))); break;
    case 14: ask_field("        Responses-on string", md.resp_on, MODEM_SHORT); break;
    case 15: ask_field("               Reset string", md.reset_cmd, MODEM_SHORT); break;
    case 16: ask_field("            Get I.D. string", md.getid_cmd, MODEM_SHORT); break;
    case 17: ask_field("                Dial prefix", md.dial_prefix, MODEM_SHORT); break;
    case 18: ask_field("              Answer string", md.answer_cmd, MODEM_SHORT); break;
    case 19: ask_field("              Hangup string", md.hangup_cmd, MODEM_SHORT); break;
    case 20: md.init_baud = ask_number("      Initial baudrate code"); break;
    case 21: {
        int16_t position;
        // Asked again until it is a valid index, because it selects the array element written
        // below. The code stored there is not checked.
        do position = ask_number(" Position to change (0 - 5)");
        while (position < 0 || position > 5);
        md.baud_codes[position] = ask_number("    Enter new baudrate code");
        break;
    }
    case 22: ask_field("      Valid dial characters", md.dial_chars, MODEM_LONG); break;
    case 23: ask_field("       Configuration string", md.config_str, MODEM_LONG); break;
    default: break;
    }
}

// 44
void do_alter_modem(Console& c) {
    // Tested here, unlike in the other handlers, because show_modem and edit_field use the record
    // directly and no modem function is called that would report a null one.
    if (!c.modem()) return c.show_result(RC_BAD_MODEM, "alter md");
    show_modem(c);
    const int16_t field = ask_number(" Field to change (0 = exit)");
    // Leaves without a result line or key wait, so the main loop redraws the menu at once.
    if (field == 0) return;
    edit_field(*c.modem(), field);
    // Drawn again so that the new value can be seen while show_result waits for a key. A field
    // number outside 1-23 also gets here, with the record unchanged and a result of 0.
    show_modem(c);
    c.show_result(0, "altermd ");
}

// 45
void do_cmd_hm(Console& c) {
    ask_text("              Modem command", c.text);
    // The flush has to precede the command; after it, it could discard the start of the modem's
    // reply. The port number comes from the record, hence the null test, while cmd_hm is still
    // called with null and supplies the error code.
    if (MODEM* md = c.modem()) iflsh_v1(int16_t(md->port_no));
    int16_t n_written = 0;
    int16_t code = cmd_hm(c.modem(), c.text, &n_written);
    // Printed whatever the result. The count starts at 0, so it is defined even if the call fails
    // before setting it.
    print("         Characters written : %-3d\n", n_written);
    c.show_result(code, "cmd_hm  ");
}

// 46
void do_resp_hm(Console& c) {
    int16_t bound = ask_number("       Number of Characters");
    int16_t n_read = 0;
    // Reads into the shared text buffer, replacing what an earlier function left there.
    int16_t code = resp_hm(c.modem(), c.text, bound, &n_read);
    print("  Number of characters read : %-5d\n", n_read);
    print("                   Response : ");
    put_visible(field_text(c.text, kTextBytes).c_str());
    c.show_result(code, "resp_hm ");
}

// 47
void do_query_hm(Console& c) {
    ask_text("              Modem command", c.command);
    // Command and response use separate buffers, so the reply cannot overwrite the command while
    // it is still needed.
    int16_t code = query_hm(c.modem(), c.command, c.text, &c.response);
    // Success shows the reply and silence gets its own message; any other failure appears only as
    // the code in the result line.
    if (code == RC_OK) {
        print("                   Response : ");
        put_visible(field_text(c.text, kTextBytes).c_str());
    } else if (code == RC_NO_RESPONSE) {
        print("      Modem did not respond");
    }
    // Printed after failures too, when it may still be the value of an earlier command.
    print_code(c.response);
    c.show_result(code, "query_hm  ");
}

// 48
void do_gocmd_hm(Console& c) {
    int16_t code = gocmd_hm(c.modem(), &c.response);
    print_code(c.response);
    c.show_result(code, "gocmd_hm  ");
}

// 49
void do_dial_hm(Console& c) {
    ask_text("             Number to dial", c.command);
    int16_t code = dial_hm(c.modem(), c.command, &c.response, key_cancel);
    if (code == RC_OK) {
        print("                   Response : ");
        // Here the reply is taken from the record and not from c.text as in do_query_hm. Using the
        // pointer is sound only on success, since a null record makes dial_hm return an error.
        put_visible(field_text(c.modem()->resp_string, MODEM_LONG).c_str());
    } else if (code == RC_NO_RESPONSE) {
        print("      Modem did not respond");
    }
    print_code(c.response);
    c.show_result(code, "dial_hm  ");
}

// 50
void do_hngup_hm(Console& c) { c.show_result(hngup_hm(c.modem()), "hngup_hm  "); }

// 51
void do_isdcd_hm(Console& c) {
    int16_t dcd = 0;
    int16_t code = isdcd_hm(c.modem(), &dcd);
    // The state is printed only when the call succeeded; otherwise the 0 it started with would
    // look like a real reading.
    if (code == RC_OK) print("               State of DCD = %d", dcd);
    c.show_result(code, "isdcd_hm  ");
}

void print_response_code(int16_t response) { print("              Response code = %d", response); }

// 52
void do_ansr_hm(Console& c) {
    // Only receives the output that ansr_hm requires; it is not shown.
    int16_t baud_code = -1;
    int16_t code = ansr_hm(c.modem(), 1, &baud_code, &c.response, key_cancel);
    print_response_code(c.response);
    c.show_result(code, "ansr_hm  ");
}

// 53
void do_aansr_hm(Console& c) {
    // Passed on as typed; judging the number is left to aansr_hm.
    int16_t rings = ask_number("       Rings to auto-answer");
    int16_t baud_code = -1;
    int16_t code = aansr_hm(c.modem(), rings, 1, &baud_code, &c.response, key_cancel);
    print_response_code(c.response);
    c.show_result(code, "aansr_hm  ");
}

// 54
void do_cwait_hm(Console& c) {
    // The time limit also goes to the modem layer unchecked.
    int16_t seconds = ask_number("         Timeout in seconds");
    int16_t code = cwait_hm(c.modem(), seconds, &c.response, key_cancel);
    print_response_code(c.response);
    c.show_result(code, "cwait_hm  ");
}

}  // namespace

// The position is the function number less 41, so 49 runs entry 8, do_dial_hm. An entry inserted
// in the middle would shift all that follow, and the length must agree with the range 41-54 tested
// in find_handler.
const Handler modem_handlers[14] = {
    do_select_modem, do_reset_hm, do_init_hm,  do_alter_modem, do_cmd_hm,   do_resp_hm, do_query_hm,
    do_gocmd_hm,     do_dial_hm,  do_hngup_hm, do_isdcd_hm,    do_ansr_hm,  do_aansr_hm, do_cwait_hm,
};

}  // namespace probax

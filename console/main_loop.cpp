// PROBAX's spine: start-up, the loop of menus and function numbers, the result line, menu
// switching, unknown requests and the exit.
#include <string>

#include "console/console.h"
#include "console/probax.h"
#include "level1/level1.h"
#include "pc/machine.h"

namespace probax {

namespace {

// Runs the console from start to finish: it takes the buffers from the far heap, loops over menu
// and function number until 0 is entered, then closes the ports and gives the memory back. Each
// number either switches the menu, runs a handler found by find_handler, or is reported as
// unknown. Handlers share one Console and end by calling its show_result, which fills in row 24
// and waits for a key. The machine in use is reached through pc(), which works only while an OnPc
// object is alive.
constexpr const char* kBanner = "PROBAX -- Test of VARNEL Functions\n";

// Each menu row is two strings, the first ending in blanks, the second in a line feed.
constexpr const char* kLevelOneMenu[] = {
    " Level One Functions\n\n",
    "  0 - Exit                1 - open_v1             ",
    " 2 - close_v1\n",
    "  3 - wrtch_v1            4 - wrtst_v1            ",
    " 5 - wrtbk_v1\n",
    "  6 - rdch_v1             7 - rdst_v1             ",
    " 8 - rdtrm_v1\n",
    "  9 - qsize_v1           10 - oqsiz_v1            ",
    "11 - drain_v1\n",
    " 12 - setop_v1           13 - retop_v1            ",
    "14 - iwait_v1\n",
    " 15 - iflsh_v1           16 - oflsh_v1            ",
    "17 - break_v1\n",
    " 18 - sndch_v1           19 - rcvch_v1            ",
    "20 - delay_v1\n",
    " 21 - stat_v1            22 - init_v1             ",
    "23 - wait_v1\n",
    " 24 - pctrl_v1           25 - bflag_v1\n\n",
    " 100 - Inspect I/O buffer    102 - Level 2 Menu    ",
    "103 - Modem Control Menu\n",
};

// The menus are only text. find_handler accepts a number whichever menu is on screen, so a change
// here needs a matching change there.
constexpr const char* kLevelTwoMenu[] = {
    " Level Two Functions\n\n",
    "  0 - Exit\n\n",
    " 31 - open_v2            32 - close_v2           ",
    "33 - setop_v2\n",
    " 34 - retop_v2           35 - hflow_v2           ",
    "36 - rdtrm_v2\n\n",
    " 100 - Inspect I/O buffer    101 - Level 1 Menu    ",
    "103 - Modem Control Menu\n",
};

constexpr const char* kModemMenu[] = {
    " Modem Control Functions\n\n",
    "  0 - Exit\n\n",
    " 41 - Select modem       42 - reset_hm           ",
    "43 - init_hm\n",
    " 44 - Alter md parms     45 - cmd_hm             ",
    "46 - resp_hm\n",
    " 47 - query_hm           48 - gocmd_hm           ",
    "49 - dial_hm\n",
    " 50 - hngup_hm           51 - isdcd_hm           ",
    "52 - ansr_hm\n",
    " 53 - aansr_hm           54 - cwait_hm\n\n",
    " 100 - Inspect I/O buffer    101 - Level 1 Menu    ",
    "102 - Level 2 Menu\n",
};

// Written at column 40. The words up to the first colon take 14 columns, so the code that
// show_result writes at column 55 lands one blank after it, over the rest of the label.
constexpr const char* kResultLabel = " Return Code :       Function :         ";
constexpr int kResultTextMax = 80 - 55;  // from column 55 to the end of the row

void unknown_request() {
    put_text_at(24, 2, 12, 0, "Unknown function request.");
    bell();
    // Without this pause the next pass of the loop would clear rows 9-24 and wipe the message at
    // once.
    wait_key("Press any key to continue ...");
}

// The buffers of the run, from the far heap; false (and nothing kept) when there is not
// enough memory.
struct Buffers {
    pc::FarPtr port[4];
    pc::FarPtr text, command;

    bool obtain(pc::Machine& m) {
        // All six are requested before anything is checked; if one is null, release frees those
        // that were obtained. There is no destructor, so a successful obtain needs an explicit
        // release.
        for (auto& b : port) b = m.far_alloc(kPortBufBytes);
        text = m.far_alloc(kTextBytes);
        command = m.far_alloc(kTextBytes);
        bool all = !text.is_null() && !command.is_null();
        for (const auto& b : port) all = all && !b.is_null();
        if (!all) release(m);
        return all;
    }
    void release(pc::Machine& m) {
        for (auto& b : port) release(m, b);
        release(m, text);
        release(m, command);
    }
    static void release(pc::Machine& m, pc::FarPtr& b) {
        if (!b.is_null()) m.far_free(b);
        // Nulling the pointer makes a second release harmless. A pointer nulled beforehand is
        // skipped, which is how probax_run keeps a buffer from being freed.
        b = {};
    }
};

}  // namespace

void show_menu(int level) {
    scroll_window(9, 0, 24, 79, 0, kGreyOnBlack);
    set_cursor(9, 0);
    print_text(kBanner);
    // Generic because the three menus are arrays of different lengths; taking them by reference
    // keeps the length for the loop.
    auto show = [](const auto& strings) {
        for (const char* s : strings) print_text(s);
    };
    if (level == 1) show(kLevelOneMenu);
    else if (level == 2) show(kLevelTwoMenu);
    else show(kModemMenu);
    put_text_at(24, 40, 0, 7, kResultLabel);
}

void Console::show_result(int16_t code, std::string_view name, std::string_view format) {
    std::string line(format);
    // The caller's format must use up the code, as the name goes to the %s added here. With "%d",
    // code 0 and "hngup_hm  " the text is 23 characters, within the 25 that fit.
    line += " Function : %s";
    std::string text = format_text(line, code, name);
    if (text.size() > size_t(kResultTextMax)) text.resize(kResultTextMax);
    put_text_at(24, 55, 0, 7, text);
    if (code != 0 && !no_beep) bell();
    wait_key("Press any key to continue ... ");
    // Columns 2-39, stopping just short of the label at column 40.
    blank_cells(24, 2, 38);
    // Suppressing the bell lasts for one result only.
    no_beep = false;
}

Handler find_handler(uint16_t number) {
    if ((number >= 1 && number <= 25) || (number >= 31 && number <= 36)) return port_handler(number);
    if (number >= 41 && number <= 54) return modem_handlers[number - 41];
    if (number == 100) return inspect_buffer;
    return nullptr;
}

namespace {
pc::Machine* g_pc = nullptr;  // while an OnPc names it
}  // namespace

pc::Machine& pc() { return *g_pc; }
pc::Machine* pc_or_null() { return g_pc; }
// The previous machine is remembered and restored by the destructor, so nested objects must end in
// reverse order.
OnPc::OnPc(pc::Machine& m) : saved_(g_pc) { g_pc = &m; }
OnPc::~OnPc() { g_pc = saved_; }

int probax_run(pc::Machine& m) {
    OnPc on(m);
    m.sti();  // a DOS program runs with interrupts enabled, as its loader leaves them
    Buffers buffers;
    if (!buffers.obtain(m)) {
        print_text(" PROBAX: not enough memory for its buffers.\n");
        return 1;
    }
    Console c;
    // These are host views of the far blocks, so they are valid only until the buffers are
    // released.
    for (int p = 0; p < 4; ++p) c.port_buf[p] = static_cast<uint8_t*>(m.host(buffers.port[p], kPortBufBytes));
    c.text = static_cast<char*>(m.host(buffers.text, kTextBytes));
    c.command = static_cast<char*>(m.host(buffers.command, kTextBytes));

    while (!c.exit) {
        scroll_window(0, 0, 8, 79, 0, kBlackOnGrey);
        show_menu(c.menu_level);
        set_cursor(1, 2);
        // A negative entry turns into a large number, -1 into 65535, and ends up as an unknown
        // request.
        const uint16_t number = uint16_t(ask_number("                 Function"));
        blank_cells(24, 2, 38);
        set_cursor(2, 0);
        if (number == 0) {
            c.exit = true;
        } else if (number >= 101 && number <= 103) {
            // 101, 102 and 103 give levels 1, 2 and 3; the next pass draws the new menu.
            c.menu_level = number - 100;
        } else if (Handler h = find_handler(number)) {
            h(c);
        } else {
            unknown_request();
        }
    }

    clear_screen();
    set_cursor(0, 0);
    bool closed[4];
    for (int p = 1; p <= 4; ++p) {
        int16_t code = close_v1(int16_t(p));
        if (code == RC_OK) print(" COM%d was left open; it has been closed.\n", p);
        // A port that was not open counts as closed. Any other failure leaves it marked as in use.
        closed[p - 1] = code == RC_OK || code == RC_NOT_OPEN;
    }
    // The program ends: its memory goes back to the heap (a port still in use keeps its
    // queue buffer).
    for (int p = 0; p < 4; ++p)
        if (!closed[p]) buffers.port[p] = {};
    buffers.release(m);
    return 0;
}

}  // namespace probax

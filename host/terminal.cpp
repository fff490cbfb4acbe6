/*
 * Shows the machine's text screen through curses and turns what the user types into BIOS
 * keystrokes. open takes over the terminal and the signals, attach hooks into the machine, and
 * close detaches and gives the terminal back. Once attached, control comes in through host_wait
 * when the foreground goes quiet, through a frame event while it is busy, and through watches on
 * stdin and a signal pipe. Keys pass from wget_wch by way of host_key and pc_keystroke into keys_;
 * output is the difference between video memory and shadow_. File globals let signal handlers and
 * exit hooks restore the terminal without a Terminal object.
 */
#include "host/terminal.h"

#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/attrs.h"
#include "host/cp437.h"
#include "host/keys.h"
#include "pc/keyboard.h"
#include "pc/video.h"

namespace host {

namespace {

constexpr int kRows = pc::Screen::kRows, kCols = pc::Screen::kCols;
// While the foreground runs without idling, the screen and the keys are looked at this often.
constexpr pc::Time kFrame = 40 * wire::kMilli;
// Bells rung in one go at most (a burst of BELs is one sound anyway).
constexpr int kMaxBeeps = 4;

// ---- what a signal handler may touch: the terminal as it was, and how to put it back ----
termios g_saved_tio;
volatile sig_atomic_t g_have_tio = 0;
volatile sig_atomic_t g_curses_active = 0;
volatile sig_atomic_t g_pending_signal = 0;
// A pipe from the signal handler (end 1) to the machine's watch (end 0), so that a signal ends a
// host wait. Both ends are -1 if it could not be made; frame and host_wait still look at
// g_pending_signal then.
int g_wake[2] = {-1, -1};
// Filled in open, because looking up terminal strings is not allowed inside a signal handler.
char g_restore_seq[512];
size_t g_restore_len = 0;
Terminal* g_open = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

// Async-signal-safe: the terminal's reset strings, then its saved modes.
void emergency_restore() {
    if (!g_curses_active) return;
    // Cleared before the writes, so a further signal or the exit hook does not send the reset
    // strings twice.
    g_curses_active = 0;
    if (g_restore_len) {
        ssize_t n = write(STDOUT_FILENO, g_restore_seq, g_restore_len);
        (void)n;
    }
    if (g_have_tio) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
}

// The first signal is only noted and left to handle_signals in normal code. The note stays set, so
// a second stop signal of whatever kind leaves at once: SIGTERM (15) with status 143.
void on_stop_signal(int sig) {
    if (g_pending_signal) {  // the second one: out now, terminal first
        emergency_restore();
        _exit(sig == SIGINT ? 130 : 128 + sig);
    }
    g_pending_signal = sig;
    if (g_wake[1] >= 0) {
        // The pipe does not block, so a full one cannot hang the handler; the result can be
        // ignored, as bytes already waiting wake the reader just as well.
        ssize_t n = write(g_wake[1], "s", 1);
        (void)n;
    }
}

void on_fatal_signal(int sig) {
    emergency_restore();
    // The signal is blocked while its handler runs, so the raised one strikes on return, with the
    // default action: the process still dies of the original signal.
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_terminate() {
    emergency_restore();
    // The earlier handler normally ends the process; abort covers one that returns. The SIGABRT
    // that follows finds g_curses_active clear and restores nothing again.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void at_exit() {
    if (g_open) g_open->close(false);
    emergency_restore();
}

void add_restore(const char* cap) {
    char* s = tigetstr(const_cast<char*>(cap));
    // tigetstr gives null for a capability the terminal lacks and -1 for a name that is no string
    // capability. A string too long for the space left is dropped whole, so no half escape
    // sequence is ever sent.
    if (!s || s == reinterpret_cast<char*>(-1)) return;
    size_t n = std::strlen(s);
    if (g_restore_len + n >= sizeof g_restore_seq) return;
    std::memcpy(g_restore_seq + g_restore_len, s, n);
    g_restore_len += n;
}

bool has_cap(const char* cap) {
    char* s = tigetstr(const_cast<char*>(cap));
    return s && s != reinterpret_cast<char*>(-1) && *s;
}

bool codeset_is_utf8() {
    const char* cs = nl_langinfo(CODESET);
    return cs && (!strcasecmp(cs, "UTF-8") || !strcasecmp(cs, "utf8"));
}

bool locale_env_set() {
    for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* s = std::getenv(v);
        if (s && *s) return true;
    }
    return false;
}

void install_handler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal ends the host wait at once
    sigaction(sig, &sa, nullptr);
}

void default_handlers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
}

// The PC key for what wget_wch returned. Without KEY_CODE_YES, wc is a character, control
// characters included; curses key codes with no PC counterpart give nothing.
std::optional<HostKey> host_key(int kind, wint_t wc) {
    if (kind != KEY_CODE_YES) return HostKey{HostKey::Char, char32_t(wc), 0};
    switch (wc) {
    case KEY_ENTER: return HostKey{HostKey::Enter};
    case KEY_BACKSPACE: return HostKey{HostKey::Backspace};
    case KEY_BTAB: return HostKey{HostKey::BackTab};
    case KEY_UP: return HostKey{HostKey::Up};
    case KEY_DOWN: return HostKey{HostKey::Down};
    case KEY_LEFT: return HostKey{HostKey::Left};
    case KEY_RIGHT: return HostKey{HostKey::Right};
    case KEY_HOME: case KEY_A1: return HostKey{HostKey::Home};
    case KEY_END: case KEY_C1: return HostKey{HostKey::End};
    case KEY_PPAGE: case KEY_A3: return HostKey{HostKey::PageUp};
    case KEY_NPAGE: case KEY_C3: return HostKey{HostKey::PageDown};
    case KEY_IC: return HostKey{HostKey::Insert};
    case KEY_DC: return HostKey{HostKey::Delete};
    default: break;
    }
    // KEY_F(n) is KEY_F0 + n, so the difference is the key's number: F3 gives fn 3.
    if (wc >= wint_t(KEY_F(1)) && wc <= wint_t(KEY_F(10))) return HostKey{HostKey::Function, 0, int(wc - KEY_F0)};
    return std::nullopt;
}

}  // namespace

Terminal::~Terminal() { close(false); }

// On failure, error is set, the handlers are back to their defaults and false is returned. Opening
// an open terminal does nothing and succeeds.
bool Terminal::open(std::string& error) {
    if (open_) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "needs a terminal: run it with its input and output on one (80x25 or larger)";
        return false;
    }
    // Must come before newterm: curses takes its character encoding from the locale.
    std::setlocale(LC_ALL, "");
    // An empty environment is the C locale; a terminal of today speaks UTF-8.
    if (!codeset_is_utf8() && !locale_env_set()) std::setlocale(LC_CTYPE, "C.UTF-8");
    utf8_ = codeset_is_utf8();

    // Saved before curses changes the modes; close and emergency_restore go back to these.
    if (tcgetattr(STDIN_FILENO, &g_saved_tio) == 0) g_have_tio = 1;
    if (g_wake[0] < 0 && pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
    // Ours before curses starts, so curses keeps its hands off these.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) install_handler(sig, on_stop_signal);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) install_handler(sig, on_fatal_signal);
    // A write to a closed pipe then fails with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    const char* term = std::getenv("TERM");
    // newterm reports failure by returning null, where initscr would end the process itself.
    SCREEN* scr = newterm(nullptr, stdout, stdin);
    if (!scr) {
        error = std::string("cannot drive this terminal (TERM=") + (term ? term : "") + ")";
        default_handlers();
        return false;
    }
    g_curses_active = 1;
    if (!has_cap("cup")) {  // a terminal that cannot place its cursor cannot show a screen
        endwin();
        delscreen(scr);
        g_curses_active = 0;
        if (g_have_tio) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
        error = std::string("this terminal (TERM=") + (term ? term : "") + ") cannot place its cursor";
        default_handlers();
        return false;
    }
    open_ = true;
    g_open = this;
    // The hooks go in once per process. A second set_terminate would return on_terminate itself as
    // the previous handler, which would then call itself without end.
    static bool hooks = false;
    if (!hooks) {
        hooks = true;
        std::atexit(at_exit);
        g_previous_terminate = std::set_terminate(on_terminate);
    }

    // In raw mode Ctrl-C arrives as character 0x03 and not as SIGINT; pump_input recognises it.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // wget_wch returns ERR when no key is waiting, which is what ends the loop in pump_input.
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    meta(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    set_escdelay(25);

    pairs_.fill(-1);
    colours_ = 0;
    if (has_colors() && start_color() == OK) {
        // Every PC colour explicitly, also light grey on black: the terminal's own default
        // colours (pair 0) may be anything.
        colours_ = COLORS;
    }
    alt_screen_ = has_cap("smcup");
    g_restore_len = 0;
    // Leaving the alternate screen comes last, after attributes, cursor and keypad have been
    // reset.
    for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) add_restore(cap);

    need_full_ = true;
    cur_style_ = -1;
    // No real size is 0 by 0, so check_size sees a change and picks the first picture.
    last_lines_ = last_cols_ = 0;
    check_size();
    return true;
}

void Terminal::attach(pc::Machine& m) {
    m_ = &m;
    // Bells from before this moment are not rung.
    bells_seen_ = pc::Keyboard(m).bells();
    need_full_ = true;
    m.set_host_wait([this](pc::Time until) { host_wait(until); });
    // Keys and signals reach the machine through its one host wait.
    stdin_watch_ = m.watch_fd(STDIN_FILENO, POLLIN, [this](short revents) { on_stdin(revents); });
    if (g_wake[0] >= 0)
        signal_watch_ = m.watch_fd(g_wake[0], POLLIN, [this](short) {
            char buf[16];
            // Read until empty: a byte left behind would keep the pipe readable and end every
            // later wait at once.
            while (read(g_wake[0], buf, sizeof buf) > 0) {
            }
            handle_signals();
        });
    frame_armed_ = false;
    arm_frame();
    render(true);
}

// The machine's callbacks hold this object's address, so they are all removed before m_ is
// forgotten. The screen text is copied while the machine can still be read, for close to print.
void Terminal::detach() {
    if (!m_) return;
    if (frame_armed_) m_->cancel(frame_event_);
    frame_armed_ = false;
    m_->set_host_wait(nullptr);
    if (stdin_watch_) m_->unwatch_fd(stdin_watch_);
    if (signal_watch_) m_->unwatch_fd(signal_watch_);
    stdin_watch_ = signal_watch_ = 0;
    final_text_ = final_text();
    m_ = nullptr;
}

// Reads the live screen while attached, the copy from detach afterwards. Trailing blanks and the
// empty rows at the bottom go, but empty rows in between stay: text on rows 0 and 3 gives four
// lines.
std::string Terminal::final_text() const {
    if (!m_) return final_text_;
    pc::Screen s(*m_);
    std::string out;
    int last = -1;
    std::array<std::string, kRows> rows;
    for (int r = 0; r < kRows; ++r) {
        std::string t = s.row_text(r);
        // 0x00 and 0xFF show as blanks too.
        size_t end = t.size();
        while (end > 0 && (t[end - 1] == ' ' || t[end - 1] == '\0' || t[end - 1] == '\xFF')) --end;
        t.resize(end);
        if (!t.empty()) last = r;
        rows[r] = std::move(t);
    }
    for (int r = 0; r <= last; ++r) {
        if (utf8_) {
            out += cp437_to_utf8(rows[r]);
        } else {
            for (char c : rows[r]) out += cp437_ascii_fallback(uint8_t(c));
        }
        out += '\n';
    }
    return out;
}

// The order matters: a last render, detach, endwin, the saved modes, and only then the text, which
// would vanish with the alternate screen if printed earlier. After a hang-up curses is not called.
void Terminal::close(bool keep_screen) {
    if (!open_) return;
    if (m_) {
        if (!hung_up_) render();
        detach();
    }
    if (!hung_up_) {
        curs_set(1);
        endwin();
    }
    g_curses_active = 0;
    if (g_have_tio) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
    open_ = false;
    if (g_open == this) g_open = nullptr;
    // Without an alternate screen the last picture is still visible and needs no copy, unless it
    // was the message about the size.
    if (keep_screen && !hung_up_ && (alt_screen_ || too_small_) && !final_text_.empty()) {
        std::fputs(final_text_.c_str(), stdout);
        std::fflush(stdout);
    }
}

void Terminal::stop(int status) {
    // The first reason decides the exit status; later calls can still request another stop.
    if (!stop_status_) stop_status_ = status;
    if (m_ && !m_->stop_requested()) m_->request_stop();
}

void Terminal::handle_signals() {
    int sig = g_pending_signal;
    // g_pending_signal stays set, so stop_status_ is what keeps one signal from stopping the
    // machine again after the stop has been cleared.
    if (!sig || stop_status_) return;
    if (sig == SIGHUP) hung_up_ = true;
    stop(sig == SIGINT ? 130 : 128 + sig);
}

void Terminal::pump_input() {
    if (!open_ || hung_up_) return;
    wint_t wc;
    int kind;
    while ((kind = wget_wch(stdscr, &wc)) != ERR) {
        if (kind == KEY_CODE_YES && wc == KEY_RESIZE) {
            check_size();
            continue;
        }
        auto k = host_key(kind, wc);
        if (!k) continue;
        if (is_interrupt(*k)) {
            stop(130);
            continue;
        }
        auto ks = pc_keystroke(*k);
        if (!ks || !m_) continue;
        keys_.push(*ks);
    }
    feed_keys();
}

// True only if at least one key went in; host_wait takes that as a sign that the program has
// something to do.
bool Terminal::feed_keys() {
    // Keys wait while nobody can see the screen they would act on.
    if (!m_ || too_small_ || hung_up_) return false;
    return keys_.feed(*m_) > 0;
}

// Compares with the snapshot of the last call and replaces it on a change, so each change counts
// once.
bool Terminal::foreground_progressed() {
    // What a program shows of its work: the screen, the cursor, the keys it took.
    const uint8_t* cells = pc::Screen(*m_).cells();
    // BIOS data: the active page (0x462) selects its cursor position from 0x450, two bytes a page,
    // so page 2 reads 0x454; 0x460 is the cursor shape. 0x41A is the keyboard buffer's head, which
    // moves when a program takes a key but not when one arrives.
    uint32_t marks[3] = {m_->peek16(0x450 + 2u * (m_->peek8(0x462) & 7)), m_->peek16(0x460),
                         uint32_t(m_->peek16(0x41A)) | uint32_t(m_->peek8(0x462)) << 16};
    bool same = std::memcmp(cells, progress_cells_.data(), progress_cells_.size()) == 0 &&
                std::memcmp(marks, progress_marks_, sizeof marks) == 0;
    if (same) return false;
    std::memcpy(progress_cells_.data(), cells, progress_cells_.size());
    std::memcpy(progress_marks_, marks, sizeof marks);
    return true;
}

void Terminal::arm_frame() {
    if (frame_armed_) return;
    frame_event_ = m_->schedule(m_->now() + kFrame, [this] { frame(); });
    frame_armed_ = true;
}

void Terminal::host_wait(pc::Time until) {
    // The machine calls this whenever the foreground has gone a while without touching a
    // device. A program that is drawing still shows progress on the screen: it goes on at
    // full speed (the frame event keeps the terminal up to date). Only a foreground that
    // changed nothing since the last look is waiting, and sleeps. Keys held back for room
    // in the keyboard buffer go in first: a program that has them is not waiting.
    if ((feed_keys() || foreground_progressed()) && !m_->stop_requested()) {
        arm_frame();
        return;
    }
    // A sleeping foreground needs no frame every 40 ms; arm_frame below starts them again after
    // the wait.
    if (frame_armed_) {
        m_->cancel(frame_event_);
        frame_armed_ = false;
    }
    // Input before render, so the screen is up to date when the sleep begins. Either of the first
    // two calls may request a stop, hence the new test before sleeping.
    handle_signals();
    pump_input();
    render();
    // The one sleep: the terminal, the signal pipe, every endpoint and the next event.
    if (!m_->stop_requested() && !hung_up_) m_->wait_host(until);
    arm_frame();
}

void Terminal::on_stdin(short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // The terminal went away: nothing more can be shown or typed.
        m_->unwatch_fd(stdin_watch_);
        // A hung-up descriptor stays ready and would end every wait, so its watch goes; the zero
        // keeps detach from removing it again.
        stdin_watch_ = 0;
        hung_up_ = true;
        stop(128 + SIGHUP);
        return;
    }
    pump_input();
}

void Terminal::frame() {
    frame_armed_ = false;
    handle_signals();
    pump_input();
    // Skipped if host_wait or a resize has drawn within the last frame.
    if (m_->now() - last_render_ >= kFrame) render();
    arm_frame();
}

void Terminal::check_size() {
    if (!open_) return;
    int lines = LINES, cols = COLS;
    bool small = lines < kRows || cols < kCols;
    bool changed = lines != last_lines_ || cols != last_cols_;
    last_lines_ = lines;
    last_cols_ = cols;
    if (small) {
        if (changed || !too_small_) {
            too_small_ = true;
            draw_too_small();
        }
        return;
    }
    // Back from too small, or a new size: the old picture cannot be relied on, so everything is
    // redrawn.
    if (too_small_ || changed) {
        too_small_ = false;
        need_full_ = true;
        if (m_) render(true);
    }
}

void Terminal::draw_too_small() {
    werase(stdscr);
    wattrset(stdscr, A_NORMAL);
    std::string msg = "probax needs a terminal of at least 80 columns and 25 rows; this one has " +
                      std::to_string(COLS) + " columns and " + std::to_string(LINES) +
                      " rows. Enlarge it, and the PC's screen comes back.";
    // Word-wrapped into the space there is.
    int width = std::max(1, COLS), row = 0;
    size_t pos = 0;
    while (pos < msg.size() && row < LINES) {
        size_t len = std::min(msg.size() - pos, size_t(width));
        if (pos + len < msg.size()) {
            // The search includes the character just past the line, so a word that fits exactly
            // stays whole. At width 10 the first rows are "probax" and "needs a"; a word wider
            // than the line is cut.
            size_t sp = msg.rfind(' ', pos + len);
            if (sp != std::string::npos && sp > pos) len = sp - pos;
        }
        mvwaddnstr(stdscr, row++, 0, msg.c_str() + pos, int(len));
        pos += len;
        while (pos < msg.size() && msg[pos] == ' ') ++pos;
    }
    curs_set(0);
    // The cursor was hidden behind apply_cursor's back; -1 makes it set the shape anew.
    cur_style_ = -1;
    wnoutrefresh(stdscr);
    doupdate();
}

// Colour pairs are made on first use and remembered under fg * 16 + bg: 7 on 1 is entry 113. When
// the terminal has no more, or the short would overflow, pair 0 stands in. fg must not be -1.
short Terminal::pair_for(int fg, int bg) {
    int key = fg * 16 + bg;
    if (pairs_[key] >= 0) return pairs_[key];
    if (next_pair_ >= COLOR_PAIRS || next_pair_ == 0x7FFF) return 0;
    short p = next_pair_++;
    init_pair(p, short(fg), short(bg));
    pairs_[key] = p;
    return p;
}

// Each cell is a character byte and an attribute byte. Neighbouring cells that differ from shadow_
// are written as one run: changes in columns 10-12 and 40 make two writes, of 3 cells and 1. With
// force a row is one run of 80.
void Terminal::draw_cells(bool force) {
    const uint8_t* cells = pc::Screen(*m_).cells();
    cchar_t run[kCols];
    for (int r = 0; r < kRows; ++r) {
        const uint8_t* row = cells + r * kCols * 2;
        uint8_t* old = shadow_.data() + r * kCols * 2;
        if (!force && std::memcmp(row, old, kCols * 2) == 0) continue;
        int c = 0;
        while (c < kCols) {
            if (!force && row[2 * c] == old[2 * c] && row[2 * c + 1] == old[2 * c + 1]) {
                ++c;
                continue;
            }
            int start = c, n = 0;
            while (c < kCols && (force || row[2 * c] != old[2 * c] || row[2 * c + 1] != old[2 * c + 1])) {
                uint8_t ch = row[2 * c], attr = row[2 * c + 1];
                CellStyle st = style_for(attr, colours_);
                attr_t a = A_NORMAL;
                short pair = 0;
                if (st.bold) a |= A_BOLD;
                if (st.reverse) a |= A_REVERSE;
                if (st.fg >= 0) pair = pair_for(st.fg, st.bg);
                wchar_t w[2] = {utf8_ ? wchar_t(cp437_to_unicode(ch)) : wchar_t(cp437_ascii_fallback(ch)), 0};
                setcchar(&run[n++], w, a, pair, nullptr);
                ++c;
            }
            mvwadd_wchnstr(stdscr, r, start, run, n);
        }
        std::memcpy(old, row, kCols * 2);
    }
}

void Terminal::apply_cursor(bool force) {
    pc::Screen s(*m_);
    int row = s.cursor_row(), col = s.cursor_col();
    uint16_t type = s.cursor_type();
    // The high byte is the start line, the low byte the end line: 0x0607 covers two lines and is
    // an underline, 0x0007 covers eight and is a block.
    CursorStyle st = cursor_style(uint8_t(type >> 8), uint8_t(type));
    if (row < 0 || row >= kRows || col < 0 || col >= kCols) st = CursorStyle::Hidden;
    int want = st == CursorStyle::Hidden ? 0 : st == CursorStyle::Block ? 2 : 1;
    if (force || want != cur_style_) {
        // A terminal without a very visible cursor gets the normal one.
        if (curs_set(want) == ERR && want == 2) curs_set(1);
        cur_style_ = want;
    }
    if (st != CursorStyle::Hidden) {
        cur_row_ = row;
        cur_col_ = col;
    }
    // While the PC's cursor is hidden, the terminal's stays where it was last visible; before that
    // there is no place to move to.
    if (cur_row_ >= 0) wmove(stdscr, cur_row_, cur_col_);
}

void Terminal::render(bool force) {
    if (!open_ || !m_ || hung_up_) return;
    // check_size may call render(true) itself; it has stored the new size by then, so the inner
    // call does not come back here.
    if (LINES != last_lines_ || COLS != last_cols_) check_size();
    last_render_ = m_->now();
    // Before the test for size, so the bell sounds even while the size message is up.
    uint64_t bells = pc::Keyboard(*m_).bells();
    if (bells != bells_seen_) {
        uint64_t n = bells - bells_seen_;
        bells_seen_ = bells;
        for (uint64_t i = 0; i < n && i < uint64_t(kMaxBeeps); ++i) beep();
    }
    if (too_small_) return;
    // Reached only when the screen fits, so a full redraw asked for while it was too small stays
    // pending.
    force = force || need_full_;
    need_full_ = false;
    const uint8_t* cells = pc::Screen(*m_).cells();
    pc::Screen s(*m_);
    bool cells_changed = force || std::memcmp(cells, shadow_.data(), shadow_.size()) != 0;
    uint16_t type = s.cursor_type();
    bool cursor_changed = force || s.cursor_row() != seen_row_ || s.cursor_col() != seen_col_ ||
                          int(type) != seen_type_;
    // An unchanged screen sends nothing to the terminal.
    if (!cells_changed && !cursor_changed) return;
    seen_row_ = s.cursor_row();
    seen_col_ = s.cursor_col();
    seen_type_ = type;
    if (cells_changed) draw_cells(force);
    apply_cursor(force);
    wnoutrefresh(stdscr);
    doupdate();
}

}  // namespace host

// The host terminal as the PC's screen and keyboard (ncurses, wide characters).
//
// While a Terminal is attached to a machine it:
// - shows the PC's active text page at the terminal's top-left corner: attributes as
//   colours, code page 437 as Unicode, the cursor's place, shape and visibility, and a
//   beep() for every BEL the PC's screen received; only what changed is redrawn;
// - turns host keys into keystrokes in the BIOS keyboard buffer (host/keys.h), holding
//   those that find it full, and all while the terminal is too small, until there is room
//   (host/key_feeder.h); nothing typed or pasted is lost; Ctrl-C
//   (the terminal is in raw mode), SIGINT, SIGTERM and SIGHUP ask the machine to stop
//   (pc::Machine::request_stop), which ends the foreground as Ctrl-Break ends a DOS program;
// - reads keys and its signal pipe through the machine's host wait (pc::Machine::watch_fd),
//   and draws before the machine sleeps in it when the foreground idles; a recurring
//   machine event draws while the foreground is busy;
// - tells the user when the terminal is smaller than 80x25 and shows the screen again
//   once it is enlarged.
// The terminal is restored on every way out: close(), the destructor, exit(), a fatal
// signal, std::terminate, and a second SIGINT/SIGTERM/SIGHUP while the first is handled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/key_feeder.h"
#include "pc/machine.h"

namespace host {

class Terminal {
public:
    Terminal() = default;
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Takes over stdin and stdout (raw mode, no echo, keypad). False with `error` set when
    // they are not a terminal or curses cannot drive it.
    bool open(std::string& error);
    // Becomes m's screen, keyboard and host wait.
    void attach(pc::Machine& m);
    // Gives the machine back (no more drawing or key reading).
    void detach();
    // Draws what changed; `force` redraws everything.
    void render(bool force = false);
    // Restores the terminal. With `keep_screen`, the PC's last screen stays readable in
    // the terminal afterwards (printed to the normal screen when curses used an
    // alternate one). Safe to call twice.
    void close(bool keep_screen);

    // Why the machine was asked to stop: the exit status probax ends with (130 for
    // Ctrl-C and SIGINT, 128 + the signal number for SIGTERM and SIGHUP); nothing when
    // no stop was asked for.
    std::optional<int> stop_status() const { return stop_status_; }
    bool hung_up() const { return hung_up_; }

private:
    void host_wait(pc::Time until);
    bool foreground_progressed();
    void arm_frame();
    void frame();
    void pump_input();
    void on_stdin(short revents);
    bool feed_keys();
    void handle_signals();
    void stop(int status);
    void check_size();
    void draw_too_small();
    void draw_cells(bool force);
    void apply_cursor(bool force);
    short pair_for(int fg, int bg);
    std::string final_text() const;

    pc::Machine* m_ = nullptr;
    bool open_ = false;
    bool utf8_ = true;
    bool alt_screen_ = false;
    int colours_ = 0;
    bool too_small_ = false;
    int last_lines_ = 0, last_cols_ = 0;
    bool need_full_ = true;
    std::array<uint8_t, 25 * 80 * 2> shadow_{};          // what the terminal shows
    std::array<uint8_t, 25 * 80 * 2> progress_cells_{};  // the screen at the last host wait
    uint32_t progress_marks_[3] = {};
    int cur_row_ = -1, cur_col_ = -1;  // where the terminal's cursor was put last
    int seen_row_ = -1, seen_col_ = -1;  // the PC's cursor position at the last render
    int seen_type_ = -1;                 // and its cursor type
    int cur_style_ = -1;
    uint64_t bells_seen_ = 0;
    std::array<short, 256> pairs_{};
    short next_pair_ = 1;
    uint64_t frame_event_ = 0;
    uint64_t stdin_watch_ = 0, signal_watch_ = 0;
    KeyFeeder keys_;  // host keys waiting for room in the BIOS keyboard buffer
    bool frame_armed_ = false;
    pc::Time last_render_ = 0;
    std::string final_text_;
    std::optional<int> stop_status_;
    bool hung_up_ = false;
};

}  // namespace host

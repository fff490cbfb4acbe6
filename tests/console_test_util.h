// Helpers for the PROBAX tests: a screen dump that shows text, attributes, cursor and bells
// in a few readable lines, and a session that runs the console on a fresh virtual PC (with
// the launcher's wiring) and stops it at every point where it waits for a key, so a test can
// compare the screen and type what comes next.
//
// The console runs on a thread of its own, but never at the same time as the test: it runs
// only between type() and the next key wait (or its end), while the test thread waits.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/probax.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "wire/hayes_modem.h"
#include "wire/loopback.h"
#include "wire/null_modem.h"
#include "wire/phone_exchange.h"

namespace contest {

// One row of attributes, run-length coded: "70" for a uniform row, else "07*40,70*40".
inline std::string attr_runs(const std::string& attrs) {
    std::string out;
    size_t i = 0;
    char buf[16];
    while (i < attrs.size()) {
        size_t j = i;
        while (j < attrs.size() && attrs[j] == attrs[i]) ++j;
        if (i == 0 && j == attrs.size()) {
            std::snprintf(buf, sizeof buf, "%02X", uint8_t(attrs[i]));
        } else {
            std::snprintf(buf, sizeof buf, "%s%02X*%zu", out.empty() ? "" : ",", uint8_t(attrs[i]), j - i);
        }
        out += buf;
        i = j;
    }
    return out;
}

// The screen as 25 rows of text, each after its number and a bar (trailing blanks cut; a
// character outside 32-126 shows as a backquote), then
//   attr 0-8:70 9-23:07 24:07*40,70*40      rows with the same attributes grouped
//   cursor 1,30 lines 6-7 bells 0           position, scan lines (or "hidden"), bells
inline std::string screen_dump(pc::Machine& m, uint64_t bells) {
    pc::Screen s(m);
    std::string out;
    for (int r = 0; r < pc::Screen::kRows; ++r) {
        std::string row = s.row_text(r);
        for (char& c : row)
            if (uint8_t(c) < 32 || uint8_t(c) > 126) c = '`';
        row.erase(row.find_last_not_of(' ') + 1);
        char num[8];
        std::snprintf(num, sizeof num, "%2d|", r);
        out += num + row + "\n";
    }
    out += "attr";
    int first = 0;
    std::string runs = attr_runs(s.row_attrs(0));
    char buf[64];
    for (int r = 1; r <= pc::Screen::kRows; ++r) {
        std::string next = r < pc::Screen::kRows ? attr_runs(s.row_attrs(r)) : "";
        if (r < pc::Screen::kRows && next == runs) continue;
        if (first == r - 1) std::snprintf(buf, sizeof buf, " %d:", first);
        else std::snprintf(buf, sizeof buf, " %d-%d:", first, r - 1);
        out += buf + runs;
        first = r;
        runs = next;
    }
    pc::CursorShape shape = s.cursor_shape();
    if (shape.visible)
        std::snprintf(buf, sizeof buf, "\ncursor %d,%d lines %d-%d", s.cursor_row(), s.cursor_col(), shape.start,
                      shape.end);
    else
        std::snprintf(buf, sizeof buf, "\ncursor %d,%d hidden", s.cursor_row(), s.cursor_col());
    out += buf;
    std::snprintf(buf, sizeof buf, " bells %llu\n", static_cast<unsigned long long>(bells));
    out += buf;
    return out;
}

// An expected screen written as a raw string literal: the first line feed (right after
// R"( ) is dropped.
inline std::string screen(std::string_view s) {
    if (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    return std::string(s);
}

// `base` (a dump) with the rows, the attribute line and the cursor line that `changes`
// gives, each written as the dump writes it ("NN|text", "attr ...", "cursor ..."); other
// lines of `changes` (blank ones) are ignored. A test follows the screen from wait to wait
// this way and still compares it whole.
inline std::string patch(const std::string& base, std::string_view changes) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < base.size()) {
        size_t end = base.find('\n', start);
        if (end == std::string::npos) end = base.size();
        lines.emplace_back(base.substr(start, end - start));
        start = end + 1;
    }
    while (!changes.empty()) {
        size_t end = changes.find('\n');
        std::string_view line = changes.substr(0, end);
        changes.remove_prefix(end == std::string_view::npos ? changes.size() : end + 1);
        for (std::string& l : lines) {
            bool same = false;
            if (line.size() >= 3 && line[2] == '|') same = l.compare(0, 3, line.substr(0, 3)) == 0;
            else if (line.starts_with("attr ")) same = l.starts_with("attr ");
            else if (line.starts_with("cursor ")) same = l.starts_with("cursor ");
            if (same) l = std::string(line);
        }
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The screens of the three menus where the console asks for a function number.
inline const std::string kLevelOneMenu = screen(R"(
 0|
 1|                   Function :
 2|
 3|
 4|
 5|
 6|
 7|
 8|
 9|PROBAX -- Test of VARNEL Functions
10| Level One Functions
11|
12|  0 - Exit                1 - open_v1              2 - close_v1
13|  3 - wrtch_v1            4 - wrtst_v1             5 - wrtbk_v1
14|  6 - rdch_v1             7 - rdst_v1              8 - rdtrm_v1
15|  9 - qsize_v1           10 - oqsiz_v1            11 - drain_v1
16| 12 - setop_v1           13 - retop_v1            14 - iwait_v1
17| 15 - iflsh_v1           16 - oflsh_v1            17 - break_v1
18| 18 - sndch_v1           19 - rcvch_v1            20 - delay_v1
19| 21 - stat_v1            22 - init_v1             23 - wait_v1
20| 24 - pctrl_v1           25 - bflag_v1
21|
22| 100 - Inspect I/O buffer    102 - Level 2 Menu    103 - Modem Control Menu
23|
24|                                         Return Code :       Function :
attr 0-8:70 9-23:07 24:07*40,70*40
cursor 1,30 lines 6-7 bells 0
)");

inline const std::string kLevelTwoMenu = screen(R"(
 0|
 1|                   Function :
 2|
 3|
 4|
 5|
 6|
 7|
 8|
 9|PROBAX -- Test of VARNEL Functions
10| Level Two Functions
11|
12|  0 - Exit
13|
14| 31 - open_v2            32 - close_v2           33 - setop_v2
15| 34 - retop_v2           35 - hflow_v2           36 - rdtrm_v2
16|
17| 100 - Inspect I/O buffer    101 - Level 1 Menu    103 - Modem Control Menu
18|
19|
20|
21|
22|
23|
24|                                         Return Code :       Function :
attr 0-8:70 9-23:07 24:07*40,70*40
cursor 1,30 lines 6-7 bells 0
)");

inline const std::string kModemMenu = screen(R"(
 0|
 1|                   Function :
 2|
 3|
 4|
 5|
 6|
 7|
 8|
 9|PROBAX -- Test of VARNEL Functions
10| Modem Control Functions
11|
12|  0 - Exit
13|
14| 41 - Select modem       42 - reset_hm           43 - init_hm
15| 44 - Alter md parms     45 - cmd_hm             46 - resp_hm
16| 47 - query_hm           48 - gocmd_hm           49 - dial_hm
17| 50 - hngup_hm           51 - isdcd_hm           52 - ansr_hm
18| 53 - aansr_hm           54 - cwait_hm
19|
20| 100 - Inspect I/O buffer    101 - Level 1 Menu    102 - Level 2 Menu
21|
22|
23|
24|                                         Return Code :       Function :
attr 0-8:70 9-23:07 24:07*40,70*40
cursor 1,30 lines 6-7 bells 0
)");

// A menu screen with rows 9-23 blank, as the displays leave them before they write.
inline std::string without_menu(const std::string& menu) {
    std::string rows;
    char buf[8];
    for (int r = 9; r <= 23; ++r) {
        std::snprintf(buf, sizeof buf, "%2d|\n", r);
        rows += buf;
    }
    return patch(menu, rows);
}

// The machine PROBAX runs on: COM1 0x3F8 level 4, COM2 0x2F8 level 3, COM3 0x3E8 level 5,
// COM4 0x2E8 level 7.
inline pc::Config probax_config() {
    pc::Config cfg;
    cfg.uarts = {{{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 5}, {0x2E8, 7}}};
    return cfg;
}

class ProbaxSession {
public:
    // A fresh PC with a loopback plug in COM1 and COM2 and a null-modem cable between COM3
    // and COM4 (as the launcher wires it), unless `wired` is false.
    explicit ProbaxSession(const pc::Config& cfg = probax_config(), bool wired = true)
        : m_(std::make_unique<pc::Machine>(cfg)), kbd_(*m_) {
        if (wired) {
            m_->attach(1, &com1_);
            m_->attach(2, &com2_);
            m_->attach(3, &cable_.end(0));
            m_->attach(4, &cable_.end(1));
        }
    }
    // The wiring of `probax --com3 modem`: virtual Hayes modems on COM1 (number 5550001)
    // and COM3 (5550003) on one phone exchange, a loopback plug in COM2, nothing in COM4.
    struct WithModems {};
    explicit ProbaxSession(WithModems, const pc::Config& cfg = probax_config())
        : modems_{std::make_unique<wire::HayesModem>(&exchange_, wire::HayesModem::number_for_com(1)), nullptr,
                  std::make_unique<wire::HayesModem>(&exchange_, wire::HayesModem::number_for_com(3)), nullptr},
          m_(std::make_unique<pc::Machine>(cfg)),
          kbd_(*m_) {
        m_->attach(1, modems_[0].get());
        m_->attach(2, &com2_);
        m_->attach(3, modems_[2].get());
    }
    ~ProbaxSession() { stop(); }
    ProbaxSession(const ProbaxSession&) = delete;
    ProbaxSession& operator=(const ProbaxSession&) = delete;

    pc::Machine& m() { return *m_; }
    pc::Keyboard& keyboard() { return kbd_; }
    // The virtual modem in COMn (WithModems), else null.
    wire::HayesModem* modem(int com) { return com >= 1 && com <= 4 ? modems_[com - 1].get() : nullptr; }

    // Runs PROBAX up to its first key wait.
    void start() {
        kbd_.set_wait_hook([this] { at_wait(); });
        thread_ = std::thread([this] { body(); });
        wait_for_console();
    }

    // The screen where the console waits now (or as it left it), with the bells rung since
    // the previous wait.
    std::string screen() const { return dump_; }

    // Keys for the console (characters with the scan codes of their keys; "\r" is Enter),
    // then the console runs to its next key wait or its end. More keys than the BIOS buffer
    // holds are fed as it empties.
    void type(std::string_view keys) {
        for (char c : keys) pending_.push_back({uint8_t(c), pc::scan_code_for(uint8_t(c))});
        resume();
    }
    // One key by its codes (an extended key: ascii 0).
    void press(uint8_t ascii, uint8_t scan) {
        pending_.push_back({ascii, scan});
        resume();
    }

    // Machine time passes while the console waits for its key (the line works on).
    void idle(wire::Time dt) {
        ASSERT_EQ(state_, State::Waiting);
        m_->run_for(dt);
    }

    // Runs the dialogue of one function from the function prompt: the number and then each
    // entry ("\r" added to each), stopping at the next key wait after the last.
    void run(std::initializer_list<std::string_view> entries) {
        for (std::string_view e : entries) type(std::string(e) + "\r");
    }

    bool finished() const { return state_ == State::Finished; }
    // What ended the console other than its own return (empty when nothing did).
    const std::string& error() const { return error_; }
    int exit_code() const { return exit_code_; }
    // Key waits seen so far.
    int waits() const { return waits_; }

private:
    enum class State { Running, Waiting, Finished, Abort };
    struct Aborted {};
    struct KeyPress {
        uint8_t ascii, scan;
    };

    void body() {
        int rc = -1;
        try {
            rc = probax::probax_run(*m_);
        } catch (const Aborted&) {
        } catch (const std::exception& e) {
            error_ = e.what();
        } catch (...) {
            error_ = "an exception that is not a std::exception";
        }
        std::lock_guard lk(mu_);
        exit_code_ = rc;
        dump_ = screen_dump(*m_, kbd_.bells() - bells_seen_);
        state_ = State::Finished;
        cv_.notify_all();
    }

    // Keystrokes still to be typed go into the BIOS buffer; true if any did.
    bool refill() {
        bool any = false;
        while (!pending_.empty() && kbd_.push_key(pending_.front().ascii, pending_.front().scan)) {
            pending_.pop_front();
            any = true;
        }
        return any;
    }

    // On the console's thread: a key wait with the buffer empty.
    void at_wait() {
        if (refill()) return;
        std::unique_lock lk(mu_);
        ++waits_;
        uint64_t bells = kbd_.bells();
        dump_ = screen_dump(*m_, bells - bells_seen_);
        bells_seen_ = bells;
        state_ = State::Waiting;
        cv_.notify_all();
        cv_.wait(lk, [this] { return state_ != State::Waiting; });
        if (state_ == State::Abort) throw Aborted{};
    }

    void resume() {
        ASSERT_EQ(state_, State::Waiting) << "the console is not waiting for a key" << (error_.empty() ? "" : ": ") << error_;
        ASSERT_FALSE(pending_.empty());
        refill();
        {
            std::lock_guard lk(mu_);
            state_ = State::Running;
        }
        cv_.notify_all();
        wait_for_console();
    }

    void wait_for_console() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return state_ == State::Waiting || state_ == State::Finished; });
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lk(mu_);
            if (state_ == State::Waiting) state_ = State::Abort;
        }
        cv_.notify_all();
        thread_.join();
    }

    wire::LoopbackPlug com1_, com2_;
    wire::NullModemCable cable_;
    wire::PhoneExchange exchange_;
    std::unique_ptr<wire::HayesModem> modems_[4];
    std::unique_ptr<pc::Machine> m_;
    pc::Keyboard kbd_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Running;
    std::deque<KeyPress> pending_;
    std::string dump_;
    std::string error_;
    uint64_t bells_seen_ = 0;
    int exit_code_ = -1;
    int waits_ = 0;
};

}  // namespace contest

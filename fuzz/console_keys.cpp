// libFuzzer target: PROBAX's keyboard paths. Arbitrary key sequences (characters, Enter,
// extended keys, pauses between keys) go into the console on a virtual PC wired as the
// launcher wires it (a virtual modem on COM1, a loopback plug on COM2, and either a
// null-modem cable between COM3 and COM4 or a second modem on COM3), one key at every
// point where the console waits for one.
//
// Numbers are typed with at most two of their characters in a row (digits, a-f, x: a third
// is left out), so every number is at most 99 and what a user can ask for, a delay, a tick
// wait, a modem record's fields, stays within hours;
// the menu numbers 100-103 come as keys of their own. Input bytes: 00-7F a character with
// the scan code of its key; 80-93 an extended key; 94-97 "100" .. "103" and Enter; 98-CF
// Enter; D0-EF a digit; F0-FE a pause of 1/4 to 4 s before the next key, FF one of 30 s.
// Checked at every key wait:
// - the screen is 80x25: text mode 3, 80 columns, 25 rows, page 0, the cursor on it;
// - no fault recorded on the machine;
// - each key is followed by the next key wait within a bound of machine time: within a
//   minute, a cancel key is typed (Esc: the waits that a key ends end), and from then on
//   within eight hours (about twice the longest that the modem layer's uncancellable
//   waits can take with fields up to 99: reset_hm at 99 attempts and 99 ms delays).
// And when the console ends (function 0): exit status 0 and COM1 and COM2 closed.
#include <memory>
#include <string>

#include "driver/driver.h"
#include "driver/port.h"
#include "console/probax.h"
#include "fuzz/fuzz_check.h"
#include "pc/bios.h"
#include "pc/keyboard.h"
#include "driver/machine_interface.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "wire/hayes_modem.h"
#include "wire/loopback.h"
#include "wire/null_modem.h"
#include "wire/phone_exchange.h"

namespace {

using wire::kMilli;
using wire::kSecond;
using wire::Time;

constexpr Time kCancelAfter = 60 * kSecond;
constexpr Time kBound = 8 * 3600 * kSecond;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_console_keys", what);
}

struct InputDone {};

class Harness {
public:
    Harness(fuzz::Input& in) : in_(in) {
        pc::Config cfg;
        cfg.uarts = {{{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 5}, {0x2E8, 7}}};
        two_modems_ = in_.byte() & 1;
        m_ = std::make_unique<pc::Machine>(cfg);
        on_pc_ = std::make_unique<varnel::OnDriverPc>(*m_);
        modems_[0] = std::make_unique<wire::HayesModem>(&exchange_, "5550001");
        m_->attach(1, modems_[0].get());
        m_->attach(2, &loop_);
        if (two_modems_) {
            modems_[1] = std::make_unique<wire::HayesModem>(&exchange_, "5550003");
            m_->attach(3, modems_[1].get());
        } else {
            m_->attach(3, &cable_.end(0));
            m_->attach(4, &cable_.end(1));
        }
        kbd_ = std::make_unique<pc::Keyboard>(*m_);
        kbd_->set_wait_hook([this] { at_wait(); });
    }
    ~Harness() {
        for (int com = 1; com <= 4; ++com) m_->attach(com, nullptr);
    }

    void run() {
        int rc = -1;
        try {
            rc = probax::probax_run(*m_);
        } catch (const InputDone&) {
            if (std::getenv("FUZZ_TRACE"))
                std::fprintf(stderr, "%llu keys, %.1f s of machine time, screen:\n%s", (unsigned long long)keys_,
                             double(m_->now()) / 1e9, pc::Screen(*m_).text().c_str());
            return;
        } catch (const pc::MachineStop&) {
            fuzz::fail("fuzz_console_keys", "no key wait within " + std::to_string(kBound / kSecond / 3600) +
                                                " hours of machine time after key " + last_key_ + " (" +
                                                std::to_string(keys_) + " keys typed)");
        } catch (const std::exception& e) {
            fuzz::fail("fuzz_console_keys", std::string("the console ended with an exception: ") + e.what());
        }
        check(rc == 0, "exit status " + std::to_string(rc));
        for (int n = 1; n <= 2; ++n)
            check(!(varnel::driver::port_record(n)->flags & F_OPEN), "COM" + std::to_string(n) + " left open at exit");
        check_machine();
    }

private:
    void check_machine() {
        check(m_->faults().empty(), m_->faults().empty() ? "" : "machine fault: " + m_->faults().front());
    }

    void check_screen() {
        pc::Screen s(*m_);
        check(s.mode() == 3, "video mode " + std::to_string(s.mode()));
        check(m_->peek16(pc::bda::kColumns) == pc::Screen::kCols, "columns not 80");
        check(m_->peek8(0x484) == pc::Screen::kRows - 1, "rows not 25");
        check(s.page() == 0, "page " + std::to_string(s.page()));
        check(s.cursor_row() >= 0 && s.cursor_row() < pc::Screen::kRows && s.cursor_col() >= 0 &&
                  s.cursor_col() < pc::Screen::kCols,
              "cursor off the screen");
    }

    // A character that can stand in a number: decimal, octal or hexadecimal ("0x7F").
    static bool number_char(uint8_t c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X';
    }

    // The next key of the input, with the pauses before it; false at the end.
    bool next_key(uint8_t& ascii, uint8_t& scan, Time& pause) {
        static const uint8_t kExtended[] = {
            pc::scan::kF1,   pc::scan::kF2,     pc::scan::kF3,    pc::scan::kF4,     pc::scan::kF5,
            pc::scan::kF6,   pc::scan::kF7,     pc::scan::kF8,    pc::scan::kF9,     pc::scan::kF10,
            pc::scan::kHome, pc::scan::kUp,     pc::scan::kPageUp, pc::scan::kLeft,  pc::scan::kRight,
            pc::scan::kEnd,  pc::scan::kDown,   pc::scan::kPageDown, pc::scan::kInsert, pc::scan::kDelete};
        pause = 0;
        if (!queued_.empty()) {
            ascii = uint8_t(queued_.front());
            queued_.erase(0, 1);
            scan = pc::scan_code_for(ascii);
            return true;
        }
        while (!in_.empty()) {
            const uint8_t b = in_.byte();
            if (b >= 0xF0) {
                pause += b == 0xFF ? 30 * kSecond : Time((b & 0x0F) + 1) * 250 * kMilli;
                continue;
            }
            if (b >= 0x80 && b < 0x80 + sizeof kExtended) {
                ascii = 0;
                scan = kExtended[b - 0x80];
                digits_ = 0;
                return true;
            }
            if (b >= 0x94 && b <= 0x97) {
                queued_ = "10" + std::string(1, char('0' + b - 0x94)) + "\r";
                digits_ = 0;
                const Time before = pause;
                next_key(ascii, scan, pause);
                pause += before;
                return true;
            }
            ascii = b >= 0xD0 ? uint8_t('0' + b % 10) : b >= 0x80 ? uint8_t('\r') : b;
            if (number_char(ascii)) {
                if (digits_ == 2) continue;
                ++digits_;
            } else {
                digits_ = 0;
            }
            scan = pc::scan_code_for(ascii);
            return true;
        }
        return false;
    }

    void push(uint8_t ascii, uint8_t scan) {
        kbd_->push_key(ascii, scan);
        last_key_ = ascii ? std::to_string(ascii) : "scan " + std::to_string(scan);
        ++keys_;
        const uint64_t wait_no = waits_;
        cancel_event_ = m_->schedule(m_->now() + kCancelAfter, [this, wait_no] {
            if (waits_ != wait_no) return;
            kbd_->push_key(0x1B, pc::scan::kEscape);
            stop_event_ = m_->schedule(m_->now() + kBound, [this, wait_no] {
                if (waits_ == wait_no) m_->request_stop();
            });
        });
    }

    // On a key wait with the buffer empty.
    void at_wait() {
        ++waits_;
        if (cancel_event_) m_->cancel(cancel_event_);
        if (stop_event_) m_->cancel(stop_event_);
        cancel_event_ = stop_event_ = 0;
        check_screen();
        check_machine();
        uint8_t ascii = 0, scan = 0;
        Time pause = 0;
        if (!next_key(ascii, scan, pause)) throw InputDone{};
        if (pause == 0) {
            push(ascii, scan);
        } else {
            cancel_event_ = m_->schedule(m_->now() + pause, [this, ascii, scan] { push(ascii, scan); });
        }
    }

    fuzz::Input& in_;
    bool two_modems_ = false;
    wire::PhoneExchange exchange_;
    std::unique_ptr<wire::HayesModem> modems_[2];
    wire::LoopbackPlug loop_;
    wire::NullModemCable cable_;
    std::unique_ptr<pc::Machine> m_;
    std::unique_ptr<varnel::OnDriverPc> on_pc_;
    std::unique_ptr<pc::Keyboard> kbd_;
    uint64_t waits_ = 0;
    uint64_t keys_ = 0;
    int digits_ = 0;
    uint64_t cancel_event_ = 0, stop_event_ = 0;
    std::string last_key_;
    std::string queued_;  // the rest of a menu number
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Harness h(in);
    h.run();
    return 0;
}

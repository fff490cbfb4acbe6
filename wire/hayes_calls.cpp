// The virtual Hayes modem's calls: dialling, ringing, answering, the connection and its
// end, and what the far modem tells this one. A dialled number reaches a far end in one
// place only, route().
#include <algorithm>

#include "wire/hayes_detail.h"
#include "wire/hayes_modem.h"
#include "wire/phone_exchange.h"

namespace wire {

using namespace hayes;

namespace {

// Call progress.
constexpr Time kDialTone = 500 * kMilli;      // dial tone detected after going off hook
constexpr Time kNoDialTone = 5 * kSecond;     // no tone: given up after this
constexpr Time kPulse = 100 * kMilli;         // one dial pulse
constexpr Time kInterdigit = 750 * kMilli;    // between pulsed digits
constexpr Time kSlash = 125 * kMilli;         // the / dial modifier
constexpr Time kFlash = 500 * kMilli;         // the ! dial modifier
constexpr Time kQuiet = 5 * kSecond;          // silence the @ dial modifier waits for
constexpr Time kFirstRing = 500 * kMilli;     // from the last digit to the first ring
constexpr Time kRingOn = 2 * kSecond;
constexpr Time kRingOff = 4 * kSecond;
constexpr Time kRingForget = 8 * kSecond;     // S1 cleared this long after a ring began
constexpr Time kBusyDetect = 2 * kSecond;     // busy tone recognised
constexpr Time kHandshake = 3 * kSecond;      // answer tone and training
constexpr Time kLongSpaceSent = 4 * kSecond;  // Y1: space sent before going on hook
constexpr Time kLongSpaceHeard = 1600 * kMilli;  // Y1: space that ends the call

}  // namespace

// ------------------------------------------------------------------ calls

uint32_t HayesModem::negotiate(const HayesModem& other) const {
    return std::min({top_bps_, other.top_bps_, cmd_bps_, other.cmd_bps_});
}

bool HayesModem::dial(const std::string& rest) {
    if (call_ == Call::Ringback || call_ == Call::Handshake || call_ == Call::Connected) return false;
    if (call_ == Call::Incoming) drop_call();  // taking the line to dial refuses the ringing call
    dial_str_ = rest;
    dial_pos_ = 0;
    mode_ = Mode::Dialing;
    originate_ = true;
    Time t = now();
    if (p_.leased) {
        // &L1: the call is made on a leased pair, with no dial tone and no digits. This
        // exchange has no leased lines: no carrier comes.
        off_hook_ = true;
        mode_ = Mode::Waiting;
        routed_ = true;
        route_ = Route::Silence;
        arm(wait_timer_, t + Time(p_.s[7]) * kSecond, [this] { carrier_timeout(kNoCarrier); });
        return true;
    }
    if (off_hook_) {  // still off hook after a dial ending in ";", or H1: dial on
        arm(step_timer_, t, [this] { dial_step(); });
        return true;
    }
    off_hook_ = true;
    dialed_.clear();
    routed_ = false;
    route_ = Route::Silence;
    if (!exchange_ && detects_dial_tone()) {
        arm(step_timer_, t + kNoDialTone, [this] { carrier_timeout(kNoDialtone); });
        return true;
    }
    Time wait = detects_dial_tone() ? kDialTone : Time(p_.s[6]) * kSecond;  // blind: S6
    arm(step_timer_, t + wait, [this] { dial_step(); });
    return true;
}

void HayesModem::dial_step() {
    Time t = now();
    auto later = [&](Time d) { arm(step_timer_, t + d, [this] { dial_step(); }); };
    while (dial_pos_ < dial_str_.size()) {
        char c = dial_str_[dial_pos_++];
        bool digit = is_digit(c);
        if (digit || c == '*' || c == '#') {
            if (!routed_) dialed_ += c;
            if (!p_.pulse) return later(2 * Time(p_.s[11]) * kMilli);
            if (digit) return later(Time(c == '0' ? 10 : c - '0') * kPulse + kInterdigit);
            continue;  // no pulses for * and #
        }
        switch (c) {
        case 'T': p_.pulse = false; break;
        case 'P': p_.pulse = true; break;
        case ',': return later(Time(p_.s[8]) * kSecond);
        case '/': return later(kSlash);
        case '!': return later(kFlash);
        case 'W':  // wait for a second dial tone
            if (!exchange_ && detects_dial_tone()) {
                arm(step_timer_, t + kNoDialTone, [this] { carrier_timeout(kNoDialtone); });
                return;
            }
            return later(exchange_ ? kDialTone : Time(p_.s[6]) * kSecond);
        case '@':
            quiet_answer();
            return;
        case ';':  // back to command mode, still off hook; the next D dials on
            mode_ = Mode::Command;
            result(kOk);
            return;
        default:  // R, and anything that is no dial character
            break;
        }
    }
    finish_dial();
}

// The @ modifier: the number so far is put through; dialling goes on after 5 s of
// silence. Ringing or a busy tone is no silence: NO ANSWER after S7 seconds.
void HayesModem::quiet_answer() {
    if (!routed_) route_ = route();
    Time t = now();
    if (route_ == Route::Silence) {
        arm(step_timer_, t + kQuiet, [this] { dial_step(); });
        return;
    }
    mode_ = Mode::Waiting;
    if (route_ == Route::Busy && detects_busy()) {
        arm(wait_timer_, t + kBusyDetect, [this] { carrier_timeout(kBusy); });
        return;
    }
    arm(wait_timer_, t + Time(p_.s[7]) * kSecond,
        [this] { carrier_timeout(p_.x == 0 ? kNoCarrier : kNoAnswer); });
}

void HayesModem::finish_dial() {
    mode_ = Mode::Waiting;
    if (!routed_) route_ = route();
    Time t = now();
    if (route_ == Route::Busy && detects_busy()) {
        arm(wait_timer_, t + kBusyDetect, [this] { carrier_timeout(kBusy); });
        return;
    }
    arm(wait_timer_, t + Time(p_.s[7]) * kSecond, [this] { carrier_timeout(kNoCarrier); });
}

// The one place where a dialled number becomes a far end: today a modem on the exchange.
HayesModem::Route HayesModem::route() {
    routed_ = true;
    HayesModem* m = exchange_ ? exchange_->find(dialed_) : nullptr;
    if (!m) return Route::Silence;
    switch (m->offer_call(this)) {
    case Offer::Busy: return Route::Busy;
    case Offer::Ringing:
        peer_ = m;
        call_ = Call::Ringback;
        return Route::Ringback;
    case Offer::NoPower:  // rings at a modem that cannot answer
        call_ = Call::Ringback;
        return Route::Ringback;
    }
    return Route::Silence;
}

bool HayesModem::answer() {
    if (call_ == Call::Ringback || call_ == Call::Handshake || call_ == Call::Connected) return false;
    stop_ringing();
    off_hook_ = true;
    mode_ = Mode::Waiting;
    originate_ = false;
    Time t = now();
    arm(wait_timer_, t + Time(p_.s[7]) * kSecond, [this] { carrier_timeout(kNoCarrier); });
    if (p_.leased && call_ == Call::Incoming) {
        // &L1 answers on the leased pair: the ringing call on the switched line is left.
        HayesModem* p = peer_;
        peer_ = nullptr;
        call_ = Call::None;
        if (p) p->remote_hung_up(this);
        return true;
    }
    if (call_ == Call::Incoming && peer_) {
        call_ = Call::Handshake;
        uint32_t bps = negotiate(*peer_);
        Time at = t + kHandshake;
        peer_->remote_answered(this, at, bps);
        arm(connect_timer_, at, [this, bps] { connected(bps); });
    } else {
        call_ = Call::None;  // answering into silence: no carrier will come
    }
    return true;
}

void HayesModem::connected(uint32_t bps) {
    disarm(wait_timer_);
    call_ = Call::Connected;
    carrier_ = true;
    line_bps_ = bps;
    mode_ = Mode::Online;
    plus_count_ = 0;
    last_rx_end_ = std::max(last_rx_end_, now());
    result(connect_code(bps));  // at the command rate; the DTE follows to the line rate
    cur_rate_ = BitRate::from_bps(bps);
    update_inputs();
    pump();
}

// On hook, out of any call, in command mode.
void HayesModem::drop_call() {
    for (Timer* t : {&step_timer_, &wait_timer_, &connect_timer_, &loss_timer_, &escape_timer_,
                     &hangup_timer_, &space_timer_, &test_timer_})
        disarm(*t);
    if (call_ == Call::Incoming) stop_ringing();
    hanging_up_ = false;
    test_ = Test::None;
    end_far_break();
    HayesModem* p = peer_;
    peer_ = nullptr;
    call_ = Call::None;
    off_hook_ = false;
    carrier_ = false;
    if (mode_ != Mode::Command) {
        mode_ = Mode::Command;
        rx_ = Rx::Hunt;
    }
    dialed_.clear();
    routed_ = false;
    route_ = Route::Silence;
    plus_count_ = 0;
    update_inputs();
    if (p) p->remote_hung_up(this);
    pump();  // the next character is judged by command mode now
}

// A break from the far modem ends with the call, before any result goes out.
void HayesModem::end_far_break() {
    if (!far_break_) return;
    far_break_ = false;
    tx_push({TxItem::BreakOff, 0, cur_rate_, k8N1, 0});
}

void HayesModem::carrier_timeout(int code) {
    end_far_break();
    result(code);
    drop_call();
}

void HayesModem::abort_call() {
    end_far_break();
    result(kNoCarrier);
    drop_call();
}

bool HayesModem::hang_up(int code) {
    if (!p_.long_space || !carrier_ || !peer_ || !clock_ || hanging_up_) return false;
    // Y1: four seconds of space on the line before going on hook; meanwhile the modem
    // takes no commands.
    hanging_up_ = true;
    mode_ = Mode::Command;
    rx_ = Rx::Hunt;
    plus_count_ = 0;
    disarm(escape_timer_);
    peer_->remote_break(true, now());
    arm(hangup_timer_, now() + kLongSpaceSent, [this, code] { finish_hang_up(code); });
    return true;
}

void HayesModem::finish_hang_up(int code) {
    if (peer_) peer_->remote_break(false, now());
    hunt_ = std::max(hunt_, now());  // what came while hanging up is lost
    drop_call();
    if (code >= 0) {
        result(code);
        begin_answer();
    }
}

void HayesModem::escape_to_command() {
    if (mode_ != Mode::Online) return;
    disarm(escape_timer_);
    mode_ = Mode::Command;
    rx_ = Rx::Hunt;
    plus_count_ = 0;
    result(kOk);
    pump();
}

void HayesModem::dtr_dropped() {
    switch (p_.dtr_mode) {
    case 0:
        return;
    case 1:
        if (mode_ == Mode::Online) escape_to_command();
        return;
    default: {
        bool report = carrier_ || mode_ == Mode::Dialing || mode_ == Mode::Waiting;
        if (off_hook_ || call_ == Call::Ringback || call_ == Call::Handshake || call_ == Call::Connected) {
            if (!hang_up(report ? kNoCarrier : -1)) {
                if (report) result(kNoCarrier);
                drop_call();
            }
        }
        if (p_.dtr_mode == 3) reset_profile();
        return;
    }
    }
}

// &M2: DTR coming on dials stored number 0.
void HayesModem::dtr_raised() {
    if (p_.sync != 2 || mode_ != Mode::Command || busy() || off_hook_ || call_ != Call::None) return;
    std::string number = "S";
    if (expand_stored(number)) dial(number);
}

void HayesModem::ring_on() {
    if (call_ != Call::Incoming) return;
    ri_ = true;
    update_inputs();
    if (p_.s[1] < 255) ++p_.s[1];
    result(kRing);
    Time t = now();
    arm(s1_timer_, t + kRingForget, [this] { p_.s[1] = 0; });
    arm(ring_timer_, t + kRingOn, [this] { ring_off(); });
}

void HayesModem::ring_off() {
    ri_ = false;
    update_inputs();
    if (call_ != Call::Incoming) return;
    // With &D2 or &D3 the modem does not answer by itself while DTR is off.
    bool dtr_ok = dtr_ || p_.dtr_mode < 2;
    if (p_.s[0] != 0 && p_.s[1] >= p_.s[0] && dtr_ok && mode_ == Mode::Command) {
        answer();
        return;
    }
    arm(ring_timer_, now() + kRingOff, [this] { ring_on(); });
}

void HayesModem::stop_ringing() {
    disarm(ring_timer_);
    if (ri_) {
        ri_ = false;
        update_inputs();
    }
}

// ------------------------------------------------------------------ the far modem

HayesModem::Offer HayesModem::offer_call(HayesModem* caller) {
    if (!clock_) return Offer::NoPower;
    if (off_hook_ || call_ != Call::None || peer_) return Offer::Busy;
    call_ = Call::Incoming;
    peer_ = caller;
    arm(ring_timer_, now() + kFirstRing, [this] { ring_on(); });
    return Offer::Ringing;
}

void HayesModem::remote_answered(HayesModem* callee, Time connect_at, uint32_t bps) {
    if (peer_ != callee || call_ != Call::Ringback) return;
    call_ = Call::Handshake;
    arm(connect_timer_, connect_at, [this, bps] { connected(bps); });
}

void HayesModem::remote_hung_up(HayesModem* other) {
    if (peer_ != other) return;
    peer_ = nullptr;
    switch (call_) {
    case Call::Incoming:  // the caller gave up: the ringing stops
        stop_ringing();
        call_ = Call::None;
        break;
    case Call::Ringback:   // silence on the line; the carrier wait runs on
        break;
    case Call::Handshake:  // no carrier will come; the carrier wait runs on
        disarm(connect_timer_);
        break;
    case Call::Connected:
        if (hanging_up_) break;  // going on hook anyway
        if (clock_) arm(loss_timer_, now() + Time(p_.s[10]) * 100 * kMilli, [this] { carrier_timeout(kNoCarrier); });
        else drop_call();
        break;
    case Call::None:
        break;
    }
}

void HayesModem::remote_data(uint8_t raw, Time at) {
    // In command mode what comes is lost; so is what finds the modem's buffer full.
    if (mode_ != Mode::Online || (!carrier_ && test_ != Test::AnalogLoop)) return;
    if (txq_.size() >= kOutputRoom) return;
    tx_push({TxItem::Char, raw, BitRate::from_bps(line_bps_), k8N1, at});
}

void HayesModem::remote_break(bool on, Time at) {
    if (!carrier_) return;
    if (on == far_break_) return;
    far_break_ = on;
    tx_push({on ? TxItem::BreakOn : TxItem::BreakOff, 0, BitRate::from_bps(line_bps_), k8N1, at});
    if (!on) disarm(space_timer_);
    else if (p_.long_space && call_ == Call::Connected && !hanging_up_)
        arm(space_timer_, at + kLongSpaceHeard, [this] { carrier_timeout(kNoCarrier); });
}

}  // namespace wire

#include "wire/hayes_modem.h"

#include <algorithm>
#include <cstdio>

#include "wire/phone_exchange.h"

namespace wire {

namespace {

constexpr FrameFormat k8N1{8, Parity::None, 2};
constexpr size_t kMaxLine = 40;  // command characters after "AT", spaces not counted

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

enum : int {
    kOk = 0, kConnect = 1, kRing = 2, kNoCarrier = 3, kError = 4, kConnect1200 = 5,
    kNoDialtone = 6, kBusy = 7, kNoAnswer = 8, kConnect2400 = 10,
};

const char* result_text(int code) {
    switch (code) {
    case kOk: return "OK";
    case kConnect: return "CONNECT";
    case kRing: return "RING";
    case kNoCarrier: return "NO CARRIER";
    case kError: return "ERROR";
    case kConnect1200: return "CONNECT 1200";
    case kNoDialtone: return "NO DIALTONE";
    case kBusy: return "BUSY";
    case kNoAnswer: return "NO ANSWER";
    case kConnect2400: return "CONNECT 2400";
    }
    return "ERROR";
}

// start + tenths / 10 bit times.
Time tenth_bits(BitRate r, Time start, uint64_t tenths) {
    return start + Time((unsigned __int128)tenths * r.num / (10 * r.den));
}

// The frame format that the parity bits of two command characters show. Both were sampled
// with eight data bits, so bit 7 holds the parity bit of a seven-bit format. 7S1 sends the
// same levels as 8N1 for these characters and is taken as 8N1. When more than one format
// fits (as for "a/"), the format in use is kept.
FrameFormat pick_format(uint8_t a, uint8_t b, const FrameFormat& last) {
    static constexpr FrameFormat kFormats[] = {
        {8, Parity::None, 2}, {7, Parity::Even, 2}, {7, Parity::Odd, 2}, {7, Parity::Mark, 2}};
    auto fits = [&](const FrameFormat& f) {
        if (f.data_bits == 8) return !(a & 0x80) && !(b & 0x80);
        return bool(a & 0x80) == parity_bit(a & 0x7F, f) && bool(b & 0x80) == parity_bit(b & 0x7F, f);
    };
    for (const FrameFormat& f : kFormats)
        if (f == last && fits(f)) return f;
    for (const FrameFormat& f : kFormats)
        if (fits(f)) return f;
    return kFormats[0];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

HayesModem::HayesModem(PhoneExchange* exchange, std::string number, HayesModemSettings settings)
    : exchange_(exchange), number_(std::move(number)), settings_(std::move(settings)) {
    uint32_t t = settings_.top_bps;
    top_bps_ = t >= 2400 ? 2400 : t >= 1200 ? 1200 : 300;
    settings_.top_bps = top_bps_;
    for (uint32_t bps : {2400u, 1200u, 300u})
        if (bps <= top_bps_) rates_.push_back(BitRate::from_bps(bps));
    cur_rate_ = BitRate::from_bps(top_bps_);
    cmd_bps_ = top_bps_;
    if (exchange_) exchange_->attach(this);
}

HayesModem::~HayesModem() {
    // Events still on the clock find alive_ gone and do nothing; the clock itself may be
    // gone already, so it is not touched here.
    alive_.reset();
    if (peer_) {
        HayesModem* p = peer_;
        peer_ = nullptr;
        p->remote_hung_up(this);
    }
    if (exchange_) exchange_->detach(this);
}

std::string HayesModem::number_for_com(int n) { return "555000" + std::to_string(n); }

// ------------------------------------------------------------------ scheduling

Time HayesModem::now() const { return clock_ ? clock_->now() : 0; }

void HayesModem::arm(Timer& t, Time at, std::function<void()> fn) {
    disarm(t);
    if (!clock_) return;
    std::weak_ptr<bool> alive = alive_;
    Timer* tp = &t;
    t.id = clock_->schedule(at, [alive, tp, fn = std::move(fn)] {
        if (alive.expired()) return;
        tp->id.reset();
        fn();
    });
}

void HayesModem::disarm(Timer& t) {
    if (t.id && clock_) clock_->cancel(*t.id);
    t.id.reset();
}

void HayesModem::disarm_all() {
    for (Timer* t : {&rx_timer_, &tx_timer_, &step_timer_, &wait_timer_, &connect_timer_,
                     &loss_timer_, &escape_timer_, &ring_timer_, &s1_timer_})
        disarm(*t);
}

// ------------------------------------------------------------------ the plug

void HayesModem::plugged_into(Connector* c) {
    if (c == conn_) return;
    if (conn_) {
        // Pulled out: whatever was going on ends; the profile stays.
        conn_ = nullptr;
        drop_call();
        disarm_all();
        txq_.clear();
        line_.clear();
        buf_.clear();
        rx_ = Rx::Hunt;
        ri_ = false;
        clock_ = nullptr;
    }
    conn_ = c;
    clock_ = c ? &c->clock() : nullptr;
    if (!c) return;
    Time t = clock_->now();
    hunt_ = t;
    tx_free_ = t;
    last_rx_end_ = t;
    dtr_ = c->outputs() & kDTR;
    inputs_known_ = false;
    update_inputs();
}

void HayesModem::transmitted(const Frame& f) {
    if (!clock_) return;
    line_.add(f);
    pump();
}

void HayesModem::break_changed(bool on) {
    if (!clock_) return;
    line_.set_break(now(), on);
    if (carrier_ && peer_)
        peer_->remote_break(on, BitRate::from_bps(line_bps_).at(now(), 20));
    pump();
}

void HayesModem::outputs_changed(uint8_t lines) {
    bool was = dtr_;
    dtr_ = lines & kDTR;
    if (was && !dtr_) dtr_dropped();
}

// ------------------------------------------------------------------ receiving

// Takes every character of the DTE's line that can be judged by now, and plans a look at
// the line for when the next one can.
void HayesModem::pump() {
    if (in_pump_ || !clock_ || !conn_) return;
    in_pump_ = true;
    disarm(rx_timer_);
    Time t = now();
    for (;;) {
        auto fall = line_.next_fall(hunt_);
        if (!fall) break;
        if (auto need = consume(*fall, t)) {
            arm(rx_timer_, *need, [this] { pump(); });
            break;
        }
    }
    line_.forget_before(hunt_ - 1);
    in_pump_ = false;
}

void HayesModem::note_char(Time fall, BitRate r) { last_rx_end_ = r.at(fall, 20); }

// The character whose start edge is at `fall`, judged by the present mode. Returns the
// time the line must be known up to when that is later than `t`; otherwise consumes the
// character (moving hunt_ past it) or, having ended a false "A", leaves the same edge to
// be judged again.
std::optional<Time> HayesModem::consume(Time fall, Time t) {
    std::optional<Received> s;
    // Samples 8 data bits at r: a seven-bit format's parity bit lands in bit 7, so echoing
    // and passing on the eight bits reproduces the DTE's own levels.
    auto sample = [&](BitRate r) -> std::optional<Time> {
        Time done = char_complete_after(fall, r, k8N1);
        if (done > t) return done;
        s = sample_char(line_, fall, r, k8N1);
        hunt_ = s ? s->time : r.at(fall, 1);
        return std::nullopt;
    };

    if (mode_ == Mode::Online) {
        BitRate r = BitRate::from_bps(line_bps_);
        if (auto need = sample(r)) return need;
        if (s) online_char(s->data, s->brk, fall, r);
        return std::nullopt;
    }
    if (mode_ == Mode::Dialing || mode_ == Mode::Waiting) {
        // Any character from the DTE abandons the call.
        if (auto need = sample(cur_rate_)) return need;
        if (s) {
            note_char(fall, cur_rate_);
            abort_call();
        }
        return std::nullopt;
    }

    switch (rx_) {
    case Rx::Hunt:
        // An "A" or "a" starts with a space pulse one bit long: find a supported rate
        // whose bit it matches (within 10 %), then sample the character at that rate.
        for (const BitRate& r : rates_) {
            Time late = tenth_bits(r, fall, 11);
            if (late > t) return late;
            if (line_.level_at(tenth_bits(r, fall, 9)) || !line_.level_at(late)) continue;
            Time done = char_complete_after(fall, r, k8N1);
            if (done > t) return done;
            auto a = sample_char(line_, fall, r, k8N1);
            if (!a || a->framing_error) continue;
            uint8_t c = a->data & 0x7F;
            if (c != 'A' && c != 'a') continue;
            cur_rate_ = r;
            a_raw_ = a->data;
            rx_ = Rx::GotA;
            hunt_ = a->time;
            note_char(fall, r);
            if (p_.echo) put_raw(a->data);
            return std::nullopt;
        }
        // Not the start of a command: a character at the present rate, echoed as it came.
        if (auto need = sample(cur_rate_)) return need;
        if (s) {
            note_char(fall, cur_rate_);
            if (p_.echo && !s->brk) put_raw(s->data);
        }
        return std::nullopt;

    case Rx::GotA: {
        Time done = char_complete_after(fall, cur_rate_, k8N1);
        if (done > t) return done;
        auto c = sample_char(line_, fall, cur_rate_, k8N1);
        uint8_t ch = c ? (c->data & 0x7F) : 0;
        char want_t = (a_raw_ & 0x7F) == 'A' ? 'T' : 't';
        if (c && !c->framing_error && (ch == want_t || ch == '/')) {
            hunt_ = c->time;
            note_char(fall, cur_rate_);
            fmt_ = pick_format(a_raw_, c->data, fmt_);
            cmd_bps_ = cur_rate_.bps();
            if (p_.echo) put_raw(c->data);
            if (ch == '/') {
                rx_ = Rx::Hunt;
                execute(last_line_);
            } else {
                rx_ = Rx::Line;
                buf_.clear();
                overflow_ = false;
            }
            return std::nullopt;
        }
        rx_ = Rx::Hunt;  // this edge again, as a possible "A"
        return std::nullopt;
    }

    case Rx::Line:
        if (auto need = sample(cur_rate_)) return need;
        if (s) {
            note_char(fall, cur_rate_);
            if (!s->brk) line_char(s->data);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void HayesModem::line_char(uint8_t raw) {
    uint8_t c = raw & 0x7F;
    if (c == p_.s[3]) {
        if (p_.echo) put_raw(raw);
        rx_ = Rx::Hunt;
        last_line_ = buf_;
        if (overflow_) result(kError);
        else execute(buf_);
        return;
    }
    if (c == p_.s[5]) {
        if (!buf_.empty()) {
            buf_.pop_back();
            overflow_ = false;
            if (p_.echo) {
                put(p_.s[5]);
                put(' ');
                put(p_.s[5]);
            }
        }
        return;
    }
    if (p_.echo) put_raw(raw);
    if (c <= ' ' || c == 127) return;  // spaces and control characters are not kept
    if (buf_.size() >= kMaxLine) {
        overflow_ = true;
        return;
    }
    buf_ += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

void HayesModem::online_char(uint8_t raw, bool brk, Time fall, BitRate r) {
    Time t = now();
    Time guard = Time(p_.s[12]) * 20 * kMilli;
    Time gap = fall - last_rx_end_;
    uint8_t ch = fmt_.data_bits == 7 ? raw & 0x7F : raw;
    bool esc = !brk && p_.s[2] <= 127 && ch == p_.s[2];
    if (esc) {
        // The first needs the guard time of silence before it; the others must follow
        // within the guard time; the guard time after the third completes the escape.
        if (plus_count_ > 0 && plus_count_ < 3 && (guard == 0 || gap < guard)) ++plus_count_;
        else plus_count_ = gap >= guard ? 1 : 0;
        if (plus_count_ == 3) arm(escape_timer_, r.at(fall, 20) + guard, [this] { escape_to_command(); });
        else disarm(escape_timer_);
    } else {
        plus_count_ = 0;
        disarm(escape_timer_);
    }
    note_char(fall, r);
    if (brk) return;  // the break itself is passed on by break_changed
    if (peer_ && carrier_) peer_->remote_data(raw, r.at(t, 20));
}

// ------------------------------------------------------------------ sending

void HayesModem::tx_push(const TxItem& item) {
    if (!conn_) return;
    txq_.push_back(item);
    tx_kick();
}

void HayesModem::tx_kick() {
    if (tx_timer_.id || txq_.empty() || !clock_) return;
    Time at = std::max({now(), tx_free_, txq_.front().not_before});
    arm(tx_timer_, at, [this] { tx_run(); });
}

void HayesModem::tx_run() {
    if (txq_.empty() || !conn_) return;
    TxItem it = txq_.front();
    txq_.pop_front();
    Time t = now();
    if (it.kind == TxItem::Char) {
        Frame f = Frame::make(t, it.rate, it.format, it.data);
        tx_free_ = f.end;
        conn_->receive(f);
    } else {
        conn_->receive_break(t, it.kind == TxItem::BreakOn);
    }
    tx_kick();
}

void HayesModem::put(uint8_t c) { tx_push({TxItem::Char, c, cur_rate_, fmt_, 0}); }

void HayesModem::put_raw(uint8_t raw) { tx_push({TxItem::Char, raw, cur_rate_, k8N1, 0}); }

void HayesModem::put_text(const std::string& s) {
    for (char c : s) put(uint8_t(c));
}

void HayesModem::result(int code) {
    if (p_.quiet) return;
    if (p_.verbose) {
        put(p_.s[3]);
        put(p_.s[4]);
        put_text(result_text(code));
        put(p_.s[3]);
        put(p_.s[4]);
    } else {
        put_text(std::to_string(code));
        put(p_.s[3]);
    }
}

void HayesModem::info(const std::string& text) {
    if (p_.verbose) {
        put(p_.s[3]);
        put(p_.s[4]);
    }
    put_text(text);
    put(p_.s[3]);
    put(p_.s[4]);
}

void HayesModem::update_inputs() {
    if (!conn_) return;
    uint8_t lines = kCTS | kDSR | (ri_ ? kRI : 0) | ((p_.dcd_mode == 0 || carrier_) ? kDCD : 0);
    if (inputs_known_ && lines == inputs_sent_) return;
    inputs_known_ = true;
    inputs_sent_ = lines;
    conn_->set_inputs(lines);
}

// ------------------------------------------------------------------ commands

void HayesModem::reset_profile() {
    p_ = Profile{};
    sreg_sel_ = 0;
    update_inputs();
}

int HayesModem::connect_code(uint32_t bps) const {
    if (p_.x == 0) return kConnect;
    return bps >= 2400 ? kConnect2400 : bps >= 1200 ? kConnect1200 : kConnect;
}

// Runs one command line (what followed "AT", upper case, no spaces). Commands run in
// order; the first that fails answers ERROR and ends the line.
void HayesModem::execute(const std::string& s) {
    size_t i = 0;
    auto number = [&]() -> unsigned {
        unsigned v = 0;
        while (i < s.size() && is_digit(s[i])) v = std::min(v * 10 + unsigned(s[i++] - '0'), 1000u);
        return v;
    };
    auto set_sreg = [&](int n, unsigned v) {
        if (v > 255) return false;
        if ((n == 3 || n == 4 || n == 5) && v > 127) return false;
        p_.s[n] = uint8_t(v);
        return true;
    };
    auto show_sreg = [&](int n) {
        char text[8];
        std::snprintf(text, sizeof text, "%03u", unsigned(p_.s[n]));
        info(text);
    };
    auto in_call = [&] {
        return off_hook_ || call_ == Call::Ringback || call_ == Call::Handshake || call_ == Call::Connected;
    };

    while (i < s.size()) {
        char c = s[i++];
        unsigned v = 0;
        switch (c) {
        case 'A':  // the rest of the line is not looked at
            if (!answer()) result(kError);
            return;
        case 'D':
            if (!dial(s.substr(i))) result(kError);
            return;
        case 'E':
            if ((v = number()) > 1) return result(kError);
            p_.echo = v;
            break;
        case 'H':
            if ((v = number()) > 1) return result(kError);
            if (v == 0) {
                if (in_call()) drop_call();
            } else {
                if (call_ == Call::Incoming) drop_call();
                off_hook_ = true;
            }
            break;
        case 'I':
            if ((v = number()) != 0) return result(kError);
            info(settings_.ident);
            break;
        case 'L':
            if ((v = number()) > 3) return result(kError);
            p_.volume = uint8_t(v);
            break;
        case 'M':
            if ((v = number()) > 3) return result(kError);
            p_.speaker = uint8_t(v);
            break;
        case 'O':
            if ((v = number()) > 1) return result(kError);
            if (call_ != Call::Connected || !carrier_) return result(kNoCarrier);
            mode_ = Mode::Online;
            plus_count_ = 0;
            result(connect_code(line_bps_));
            cur_rate_ = BitRate::from_bps(line_bps_);
            return;
        case 'P':
            p_.pulse = true;
            break;
        case 'T':
            p_.pulse = false;
            break;
        case 'Q':
            if ((v = number()) > 1) return result(kError);
            p_.quiet = v;
            break;
        case 'V':
            if ((v = number()) > 1) return result(kError);
            p_.verbose = v;
            break;
        case 'X':
            if ((v = number()) > 4) return result(kError);
            p_.x = uint8_t(v);
            break;
        case 'Z':
            if (number() != 0) return result(kError);
            if (in_call()) drop_call();
            reset_profile();
            result(kOk);
            return;
        case 'S': {
            unsigned n = number();
            if (n >= unsigned(kSRegs)) return result(kError);
            sreg_sel_ = int(n);
            if (i < s.size() && s[i] == '=') {
                ++i;
                if (!set_sreg(sreg_sel_, number())) return result(kError);
            } else if (i < s.size() && s[i] == '?') {
                ++i;
                show_sreg(sreg_sel_);
            }
            break;
        }
        case '=':
            if (!set_sreg(sreg_sel_, number())) return result(kError);
            break;
        case '?':
            show_sreg(sreg_sel_);
            break;
        case '&': {
            if (i >= s.size()) return result(kError);
            char d = s[i++];
            v = number();
            if (d == 'C' && v <= 1) {
                p_.dcd_mode = uint8_t(v);
                update_inputs();
            } else if (d == 'D' && v <= 3) {
                p_.dtr_mode = uint8_t(v);
            } else if (d == 'F' && v == 0) {
                p_ = Profile{};
                update_inputs();
            } else {
                return result(kError);
            }
            break;
        }
        default:
            return result(kError);
        }
    }
    result(kOk);
}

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
    Time t = now();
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
    Time t = now();
    arm(wait_timer_, t + Time(p_.s[7]) * kSecond, [this] { carrier_timeout(kNoCarrier); });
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
    for (Timer* t : {&step_timer_, &wait_timer_, &connect_timer_, &loss_timer_, &escape_timer_})
        disarm(*t);
    if (call_ == Call::Incoming) stop_ringing();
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

void HayesModem::carrier_timeout(int code) {
    result(code);
    drop_call();
}

void HayesModem::abort_call() {
    result(kNoCarrier);
    drop_call();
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
            if (report) result(kNoCarrier);
            drop_call();
        }
        if (p_.dtr_mode == 3) reset_profile();
        return;
    }
    }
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
        if (clock_) arm(loss_timer_, now() + Time(p_.s[10]) * 100 * kMilli, [this] { carrier_timeout(kNoCarrier); });
        else drop_call();
        break;
    case Call::None:
        break;
    }
}

void HayesModem::remote_data(uint8_t raw, Time at) {
    if (mode_ != Mode::Online || !carrier_) return;  // in command mode what comes is lost
    tx_push({TxItem::Char, raw, BitRate::from_bps(line_bps_), k8N1, at});
}

void HayesModem::remote_break(bool on, Time at) {
    if (!carrier_) return;
    tx_push({on ? TxItem::BreakOn : TxItem::BreakOff, 0, BitRate::from_bps(line_bps_), k8N1, at});
}

}  // namespace wire

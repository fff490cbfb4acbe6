// The virtual Hayes modem's plug side: scheduling on the connector's clock, sampling what
// the DTE sends (autobaud, command-line and online characters), and the transmitter that
// sends answers, echo and far data to the DTE. Commands are in hayes_commands.cpp, calls
// in hayes_calls.cpp.
#include "wire/hayes_modem.h"

#include <algorithm>

#include "wire/hayes_detail.h"
#include "wire/phone_exchange.h"

namespace wire {

using namespace hayes;

namespace {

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
                     &loss_timer_, &escape_timer_, &ring_timer_, &s1_timer_, &dtr_timer_,
                     &cts_timer_, &hangup_timer_, &space_timer_, &test_timer_, &answer_timer_})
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
        answering_ = false;
        held_.reset();
        hanging_up_ = false;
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
    rts_ = c->outputs() & kRTS;
    cts_ = rts_;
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
    if (carrier_ && net_ && on) net_->send_break();
    pump();
}

void HayesModem::outputs_changed(uint8_t lines) {
    bool was = dtr_;
    dtr_ = lines & kDTR;
    if (was && !dtr_) {
        // A drop counts once it has lasted S25 hundredths of a second.
        Time hold = Time(p_.s[25]) * 10 * kMilli;
        if (hold == 0 || !clock_) dtr_dropped();
        else arm(dtr_timer_, now() + hold, [this] { if (!dtr_) dtr_dropped(); });
    } else if (!was && dtr_) {
        disarm(dtr_timer_);
        dtr_raised();
    }
    bool rts = lines & kRTS;
    if (rts != rts_) {
        rts_ = rts;
        rts_changed();
    }
}

// &R0: CTS goes off with RTS and comes on S26 hundredths of a second after it.
void HayesModem::rts_changed() {
    if (!rts_) {
        disarm(cts_timer_);
        cts_ = false;
        update_inputs();
        return;
    }
    Time delay = Time(p_.s[26]) * 10 * kMilli;
    if (!clock_ || delay == 0) {
        cts_ = true;
        update_inputs();
        return;
    }
    arm(cts_timer_, now() + delay, [this] {
        cts_ = rts_;
        update_inputs();
    });
}

// ------------------------------------------------------------------ receiving

// Takes every character of the DTE's line that can be judged by now, and plans a look at
// the line for when the next one can.
void HayesModem::pump() {
    if (in_pump_ || !clock_ || !conn_) return;
    in_pump_ = true;
    disarm(rx_timer_);
    Time t = now();
    if (mode_ == Mode::Command && (hanging_up_ || held_)) {
        // Hanging up, or a line waits for the answer to go out: what the DTE sends
        // meanwhile is lost.
        hunt_ = std::max(hunt_, t);
        line_.forget_before(hunt_ - 1);
        in_pump_ = false;
        return;
    }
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
            echo(a->data);
            return std::nullopt;
        }
        // Not the start of a command: a character at the present rate, echoed as it came.
        if (auto need = sample(cur_rate_)) return need;
        if (s) {
            note_char(fall, cur_rate_);
            if (!s->brk) echo(s->data);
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
            echo(c->data);
            if (ch == '/') {
                rx_ = Rx::Hunt;
                take_line(true);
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
    if (test_ == Test::AnalogLoop) remote_data(raw, r.at(t, 20));  // back through the modem
    else if (peer_ && carrier_) peer_->remote_data(raw, r.at(t, 20));
    else if (net_ && carrier_) net_->write(&raw, 1);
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
        // After a break the line idles at mark for a bit before the next start bit.
        if (it.kind == TxItem::BreakOff) tx_free_ = std::max(tx_free_, it.rate.at(t, 2));
    }
    if (net_) net_pull();  // the next of the far side's bytes, as this one goes
    if (txq_.empty() && answering_) arm(answer_timer_, tx_free_, [this] { end_answer(); });
    tx_kick();
}

void HayesModem::echo(uint8_t raw) {
    if (p_.echo && txq_.size() < kOutputRoom) put_raw(raw);
}

void HayesModem::begin_answer() {
    if (!txq_.empty()) answering_ = true;
}

// The answer is out: a line that came meanwhile is carried out now. What came after that
// line was passed over, so the DTE's line is looked at again from here (a character
// already under way is then taken up in its middle, as by a receiver that missed its
// start). Online (after CONNECT from ATA or ATO) the line was never left.
void HayesModem::end_answer() {
    if (!txq_.empty()) return;  // more came meanwhile; tx_run calls again
    answering_ = false;
    if (held_) {
        HeldLine line = std::move(*held_);
        held_.reset();
        if (mode_ == Mode::Command) {
            hunt_ = std::max(hunt_, now());
            if (line.overflow) result(kError);
            else execute(line.text);
            begin_answer();
        }
    }
    pump();
}

void HayesModem::take_line(bool repeat) {
    if (!repeat) last_line_ = buf_;
    if (answering_) {
        held_ = HeldLine{last_line_, !repeat && overflow_};
        return;
    }
    if (!repeat && overflow_) result(kError);
    else execute(last_line_);
    begin_answer();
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
    uint8_t lines = ((p_.cts_forced || cts_) ? kCTS : 0) | ((!p_.dsr_carrier || carrier_) ? kDSR : 0) |
                    (ri_ ? kRI : 0) | ((p_.dcd_mode == 0 || carrier_) ? kDCD : 0);
    if (inputs_known_ && lines == inputs_sent_) return;
    inputs_known_ = true;
    inputs_sent_ = lines;
    conn_->set_inputs(lines);
}

}  // namespace wire

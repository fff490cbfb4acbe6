/*
 * Drives one end of a serial line on the connector's clock and logs both directions. Injections
 * and timed line changes become clock events through at(); when one fires it is logged in history_
 * and then passed to the connector. The DTE's callbacks log there too, and its frames and breaks
 * also go to the receiver's line. Decoded characters stay apart in decoded_, which pump() fills on
 * demand, and events() merges the two lists for trace().
 */
#include "wire/test_peer.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace wire {

TestPeer::TestPeer(BitRate rate, FrameFormat format)
    : rate_(rate), format_(format), receiver_(rate, format) {}

// The scheduled callbacks capture this, so those still waiting must be cancelled before the peer
// goes.
TestPeer::~TestPeer() {
    if (conn_)
        for (auto& [token, id] : pending_) conn_->clock().cancel(id);
}

void TestPeer::set_format(BitRate rate, FrameFormat format) {
    pump();  // what is complete was decoded at the old settings
    rate_ = rate;
    format_ = format;
    receiver_.set_format(rate, format);
}

Time TestPeer::char_time() const {
    return Frame::make(0, rate_, format_, 0).end;
}

Clock& TestPeer::clock() const {
    if (!conn_) throw std::logic_error("test peer: not plugged in");
    return conn_->clock();
}

Time TestPeer::now() const { return clock().now(); }

// The callback has to find its own pending_ entry, but the clock's id is known only once
// schedule() returns; the token, chosen beforehand, stands in for it. The entry is erased before
// fn runs, so an fn that unplugs the peer does not cancel the event being run.
void TestPeer::at(Time t, std::function<void()> fn) {
    Clock& clk = clock();
    uint64_t token = ++next_token_;
    uint64_t id = clk.schedule(t, [this, token, fn = std::move(fn)] {
        pending_.erase(token);
        fn();
    });
    pending_[token] = id;
}

void TestPeer::record(PeerEvent::Kind kind, Time t, bool on, uint8_t lines) {
    PeerEvent e;
    e.time = t;
    e.kind = kind;
    e.on = on;
    e.lines = lines;
    history_.push_back(e);
}

Frame TestPeer::inject(Time at_time, uint8_t byte, bool bad_parity, bool bad_stop) {
    // The start is clamped to the present here, so the frame returned to the caller is the very
    // one delivered later.
    Frame f = Frame::make(std::max(at_time, now()), rate_, format_, byte, bad_parity, bad_stop);
    at(f.start, [this, f] {
        PeerEvent e;
        e.time = f.start;
        e.kind = PeerEvent::Injected;
        e.frame = f;
        // Logged before delivery, so whatever the DTE does in response comes after it in the
        // history.
        history_.push_back(e);
        conn_->receive(f);
    });
    return f;
}

Time TestPeer::inject_run(Time at_time, std::string_view bytes) {
    Time t = std::max(at_time, now());
    for (char ch : bytes) t = inject(t, uint8_t(ch)).end;
    return t;
}

Time TestPeer::inject_break(Time at_time, Time duration) {
    Time on = std::max(at_time, now());
    // A negative duration counts as 0. Both events then fall on the same time, and the one that
    // sets the break is scheduled first.
    Time off = on + std::max<Time>(duration, 0);
    at(on, [this, on] {
        record(PeerEvent::InjectedBreak, on, true);
        conn_->receive_break(on, true);
    });
    at(off, [this, off] {
        record(PeerEvent::InjectedBreak, off, false);
        conn_->receive_break(off, false);
    });
    return off;
}

// Without a connector the levels are just remembered, and plugged_into() applies them later.
void TestPeer::apply_lines(uint8_t lines) {
    lines_ = lines & (kCTS | kDSR | kRI | kDCD);
    if (!conn_) return;
    record(PeerEvent::Inputs, conn_->clock().now(), false, lines_);
    conn_->set_inputs(lines_);
}

void TestPeer::set_lines(uint8_t lines) { apply_lines(lines); }

void TestPeer::set_line(uint8_t line, bool on) {
    apply_lines(on ? uint8_t(lines_ | line) : uint8_t(lines_ & ~line));
}

void TestPeer::set_lines_at(Time t, uint8_t lines) {
    at(t, [this, lines] { set_lines(lines); });
}

void TestPeer::set_line_at(Time t, uint8_t line, bool on) {
    at(t, [this, line, on] { set_line(line, on); });
}

std::string TestPeer::sent_text() const {
    std::string s;
    for (const Frame& f : sent_) s += char(f.data);
    return s;
}

std::optional<Time> TestPeer::sent_start(size_t n) const {
    if (n >= sent_.size()) return std::nullopt;
    return sent_[n].start;
}

// Moves the characters complete by now from the receiver to decoded_. It must run before the
// receiver's settings change or the receiver is replaced.
void TestPeer::pump() {
    if (!conn_) return;
    for (const Received& r : receiver_.take_until(conn_->clock().now())) decoded_.push_back(r);
}

const std::vector<Received>& TestPeer::decoded() {
    pump();
    return decoded_;
}

std::string TestPeer::decoded_text() {
    std::string s;
    for (const Received& r : decoded()) s += char(r.data);
    return s;
}

// Replays the logged output states. A Plugged event sets the starting level but is no change
// itself; with no earlier state known, the first Outputs event counts as one. Example: plugged
// with all off, DTR on at 100, DTR and RTS on at 200. Asking for RTS on gives 200; asking for DTR
// on from 150 gives nothing, as DTR was already on at 200.
std::optional<Time> TestPeer::output_change(uint8_t line, bool on, Time from) const {
    bool level = false;
    bool known = false;
    for (const PeerEvent& e : history_) {
        if (e.kind != PeerEvent::Plugged && e.kind != PeerEvent::Outputs) continue;
        bool now_on = (e.lines & line) != 0;
        bool changed = e.kind == PeerEvent::Outputs && (!known || now_on != level);
        level = now_on;
        known = true;
        if (changed && now_on == on && e.time >= from) return e.time;
    }
    return std::nullopt;
}

std::vector<PeerEvent> TestPeer::events() {
    pump();
    std::vector<PeerEvent> rx;
    rx.reserve(decoded_.size());
    for (const Received& r : decoded_) {
        PeerEvent e;
        e.time = r.time;
        e.kind = PeerEvent::Decoded;
        e.rx = r;
        rx.push_back(e);
    }
    std::vector<PeerEvent> all;
    all.reserve(history_.size() + rx.size());
    // The merge relies on both lists being in time order. At equal times the history_ event comes
    // before the decoded character.
    std::merge(history_.begin(), history_.end(), rx.begin(), rx.end(), std::back_inserter(all),
               [](const PeerEvent& a, const PeerEvent& b) { return a.time < b.time; });
    return all;
}

namespace {

// The index in kNames is the bit number, so 0x21 gives "DTR+DSR"; no bits set gives "-".
std::string line_names(uint8_t lines) {
    static const char* const kNames[] = {"DTR", "RTS", "OUT1", "OUT2", "CTS", "DSR", "RI", "DCD"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        if (lines & (1u << i)) {
            if (!s.empty()) s += '+';
            s += kNames[i];
        }
    return s.empty() ? "-" : s;
}

std::string frame_text(const Frame& f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%02X %u %s", f.data, unsigned(f.rate.bps()),
                  format_name(f.format).c_str());
    std::string s = buf;
    if (!f.parity_ok()) s += " bad-parity";
    if (!f.stop_ok()) s += " bad-stop";
    return s;
}

}  // namespace

std::string TestPeer::trace() {
    std::string out;
    char buf[32];
    for (const PeerEvent& e : events()) {
        std::snprintf(buf, sizeof buf, "%lld ", static_cast<long long>(e.time));
        out += buf;
        switch (e.kind) {
        case PeerEvent::Plugged:
            out += "plug out " + line_names(e.lines) + (e.on ? " break" : "");
            break;
        case PeerEvent::Unplugged: out += "unplug"; break;
        case PeerEvent::Sent: out += "dte sent " + frame_text(e.frame); break;
        case PeerEvent::Decoded:
            std::snprintf(buf, sizeof buf, "0x%02X", e.rx.data);
            out += std::string("peer decoded ") + buf;
            if (e.rx.parity_error) out += " PE";
            if (e.rx.framing_error) out += " FE";
            if (e.rx.brk) out += " BRK";
            break;
        case PeerEvent::Break: out += e.on ? "dte break on" : "dte break off"; break;
        case PeerEvent::Outputs: out += "dte out " + line_names(e.lines); break;
        case PeerEvent::Injected: out += "peer sent " + frame_text(e.frame); break;
        case PeerEvent::InjectedBreak: out += e.on ? "peer break on" : "peer break off"; break;
        case PeerEvent::Inputs: out += "peer in " + line_names(e.lines); break;
        }
        out += '\n';
    }
    return out;
}

void TestPeer::clear_history() {
    // Characters already complete are decoded first so that they are forgotten too; otherwise they
    // would turn up in the next decoded() call.
    pump();
    sent_.clear();
    decoded_.clear();
    history_.clear();
}

void TestPeer::plugged_into(Connector* c) {
    // Leaving the old connector comes first, while conn_ still points to it: pump() and the log
    // entry need its clock, and the pending ids belong to that clock. The fresh receiver drops any
    // character still incomplete.
    if (conn_) {
        pump();
        record(PeerEvent::Unplugged, conn_->clock().now());
        for (auto& [token, id] : pending_) conn_->clock().cancel(id);
        pending_.clear();
        receiver_ = Receiver(rate_, format_);
        break_ = false;
    }
    conn_ = c;
    if (!conn_) return;
    Time t = conn_->clock().now();
    outputs_ = conn_->outputs();
    break_ = conn_->sending_break();
    record(PeerEvent::Plugged, t, break_, outputs_);
    // Set on the line directly, because break_ already holds the new level and break_changed(true)
    // would return early.
    if (break_) receiver_.line().set_break(t, true);
    apply_lines(lines_);
}

// The whole frame arrives at once with its own times. The receiver samples it at the peer's
// settings, so decoded_ can differ from sent_ when the DTE uses another rate or format.
void TestPeer::transmitted(const Frame& f) {
    sent_.push_back(f);
    PeerEvent e;
    e.time = f.start;
    e.kind = PeerEvent::Sent;
    e.frame = f;
    history_.push_back(e);
    receiver_.line().add(f);
}

void TestPeer::break_changed(bool on) {
    // A repeated level is dropped, so the log and the receiver's line see real changes.
    if (!conn_ || on == break_) return;
    break_ = on;
    Time t = conn_->clock().now();
    record(PeerEvent::Break, t, on);
    receiver_.line().set_break(t, on);
}

void TestPeer::outputs_changed(uint8_t lines) {
    outputs_ = lines;
    if (conn_) record(PeerEvent::Outputs, conn_->clock().now(), false, lines);
}

}  // namespace wire

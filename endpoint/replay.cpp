/*
 * Turns a recorded line trace into the events of one port, then acts as the far side of that port:
 * it checks what the PC does against the recording and plays what the far side did.
 * Recording::load and parse build the event list, and the Replay constructor splits it into
 * streams of indexes. The connector's callbacks hand each PC event to expect, which notes when it
 * matched and calls pump; pump schedules the next far event relative to the PC event it followed,
 * and fire plays it and pumps again. The first mismatch goes through diverge, which ends the
 * replay.
 */
#include "endpoint/replay.h"

#include <algorithm>
#include <set>

#include "endpoint/text_file.h"
#include "wire/line.h"
#include "wire/quote.h"

namespace endpoint {

namespace {

constexpr std::string_view kHeader = "# varnel line trace 1";
// OUT1 and OUT2 are parsed but masked away by this, so a change in them is neither recorded as an
// event nor compared.
constexpr uint8_t kOutChecked = wire::kDTR | wire::kRTS;

// The word is a view into the same text as `s`, so it lives only as long as that text. An empty
// result means that nothing but spaces was left, which callers use as the end-of-line test.
std::string_view next_word(std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    // find gives npos for the last word; min turns that into the remaining length.
    size_t n = std::min(s.find(' '), s.size());
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
}

bool parse_uint(std::string_view s, uint32_t& v) {
    // Nine digits give at most 999,999,999, which fits 32 bits, so the loop needs no overflow
    // check.
    if (s.empty() || s.size() > 9) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    return true;
}

// "8N1", "7E2", "5N1.5"
bool parse_format(std::string_view s, wire::FrameFormat& f) {
    if (s.size() < 3 || s[0] < '5' || s[0] > '8') return false;
    f.data_bits = uint8_t(s[0] - '0');
    switch (s[1]) {
    case 'N': f.parity = wire::Parity::None; break;
    case 'O': f.parity = wire::Parity::Odd; break;
    case 'E': f.parity = wire::Parity::Even; break;
    case 'M': f.parity = wire::Parity::Mark; break;
    case 'S': f.parity = wire::Parity::Space; break;
    default: return false;
    }
    // Stop bits are held in half bits so that 1.5 stays an integer: "1.5" gives 3.
    std::string_view stop = s.substr(2);
    if (stop == "1") f.stop_halves = 2;
    else if (stop == "1.5") f.stop_halves = 3;
    else if (stop == "2") f.stop_halves = 4;
    else return false;
    return true;
}

// "BPS FMT" as the trace writes them, the rate from the bit/s.
bool parse_rate_format(std::string_view bps, std::string_view fmt, wire::BitRate& rate, wire::FrameFormat& f) {
    uint32_t v = 0;
    // A failure here leaves `rate` as it was, but `f` may already be partly overwritten.
    if (!parse_uint(bps, v) || v == 0 || !parse_format(fmt, f)) return false;
    rate = wire::BitRate::from_bps(v);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "HH [SHOW]": the byte; `s` is left after it.
bool parse_char(std::string_view& s, uint8_t& byte) {
    std::string_view hh = next_word(s);
    if (hh.size() != 2 || hex_digit(hh[0]) < 0 || hex_digit(hh[1]) < 0) return false;
    // "4F" gives 4 << 4 | 15, which is 0x4F.
    byte = uint8_t(hex_digit(hh[0]) << 4 | hex_digit(hh[1]));
    // The readable form is not free text: when Trace::show has one for this byte, the line must
    // carry exactly that, so a hex value edited without its readable form is refused.
    std::string show = Trace::show(byte);
    if (show.empty()) return true;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    // The form must end at a space or at the end of the line, otherwise a longer word that merely
    // starts with it would pass and leave its tail to be read as a mark.
    if (s.substr(0, show.size()) != show || (s.size() > show.size() && s[show.size()] != ' ')) return false;
    s.remove_prefix(show.size());
    return true;
}

// A name's position in kNames is its bit number in the mask, so the order of the table matters.
// "-" means no line on, while an empty list is an error.
bool parse_lines(std::string_view s, uint8_t allowed, uint8_t& lines) {
    static const char* const kNames[8] = {"DTR", "RTS", "OUT1", "OUT2", "CTS", "DSR", "RI", "DCD"};
    lines = 0;
    std::string_view w = next_word(s);
    if (w == "-") return next_word(s).empty();
    for (; !w.empty(); w = next_word(s)) {
        int bit = -1;
        for (int i = 0; i < 8; ++i)
            if (w == kNames[i] && (allowed & (1u << i))) bit = i;
        // Catches unknown names and also real ones from the wrong side, such as CTS in an "out"
        // event.
        if (bit < 0) return false;
        lines |= uint8_t(1u << bit);
    }
    return lines != 0;
}

std::string char_text(uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    std::string s = buf;
    std::string sh = Trace::show(b);
    if (!sh.empty()) s += " " + sh;
    return s;
}

// Used for messages about the PC's side only, so the far side's kinds have no text of their own
// here.
std::string event_text(const Recording::Event& e, bool with_format) {
    using Kind = Recording::Kind;
    switch (e.kind) {
    case Kind::Tx: {
        std::string s = "tx " + char_text(e.byte);
        if (with_format) s += " at " + Trace::format_text(e.rate, e.format);
        return s;
    }
    case Kind::TxBreak: return std::string("tx break ") + (e.on ? "on" : "off");
    case Kind::Out: return "out " + Trace::lines_text(e.lines);
    default: return "?";
    }
}

// The events the player neither plays nor checks.
const std::set<std::string_view> kOtherEvents = {"plug", "unplug", "open", "close", "gone", "lost", "replay"};

}  // namespace

std::string Recording::parse(std::string_view text, const std::string& name, int com, Recording& out) {
    // Events, port and start are filled in only at the very end, so after an error `out` holds
    // nothing but the name.
    out = Recording{};
    out.name = name;
    struct PortState {
        wire::BitRate rate;
        wire::FrameFormat format;
        int out = -1;  // DTR and RTS as last recorded (-1: none yet)
        std::vector<Event> events;
        Time start = 0;
        bool seen = false;
    };
    // Indexed by port number, 1 to 4. Slot 0 is never marked seen, so a `com` of 0 selects no port
    // in particular; `com` must be within 0 to 4.
    PortState ports[5];
    int line_no = 0;
    auto bad = [&](const std::string& why) { return name + ":" + std::to_string(line_no) + ": " + why; };

    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        // Accepts files with CR LF line ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line_no == 1) {
            if (line == kHeader) continue;
            std::string_view v = line;
            if (v.substr(0, 20) == "# varnel line trace ")
                return bad("a line trace of version " + wire::quoted_text(v.substr(20)) + "; this build reads version 1");
            return bad("not a varnel line trace (the first line is not '" + std::string(kHeader) + "')");
        }
        std::string_view probe = line;
        while (!probe.empty() && probe.front() == ' ') probe.remove_prefix(1);
        if (probe.empty() || probe.front() == '#') continue;

        Trace::Parsed p;
        if (!Trace::parse(line, p)) return bad("not 'TIME COMn EVENT [FIELDS]'");
        if (p.com < 1 || p.com > 4) return bad("no such port COM" + std::to_string(p.com));
        PortState& ps = ports[p.com];
        // The port's first event of any kind sets the start, even one that is not played such as
        // "plug"; Replay lines this moment up with its own plug-in.
        if (!ps.seen) {
            ps.seen = true;
            ps.start = p.time;
        }
        std::string_view f = p.fields;
        auto whole = [&] { return wire::quoted_text(p.event + " " + p.fields); };
        Event e;
        e.time = p.time;
        e.line = line_no;
        if (p.event == "line") {
            std::string_view bps = next_word(f), fmt = next_word(f), div = next_word(f), n = next_word(f);
            uint32_t d = 0;
            if (!parse_rate_format(bps, fmt, ps.rate, ps.format) || div != "div" || !parse_uint(n, d) ||
                !next_word(f).empty())
                return bad(whole() + ": not 'line BPS FMT div N'");
            // The divisor gives the exact rate when it is the one the bit/s came from.
            if (d >= 1 && d <= 65535 && wire::BitRate::from_divisor(uint16_t(d)).bps() == ps.rate.bps())
                ps.rate = wire::BitRate::from_divisor(uint16_t(d));
            // Only updates the port's state; later characters copy the rate and format, and no
            // event is stored.
            continue;
        }
        if (p.event == "tx" || p.event == "rx") {
            bool tx = p.event == "tx";
            // Looks for "break" on a copy, so that `f` still begins at the hex byte when it is a
            // character.
            std::string_view probe_f = f;
            if (next_word(probe_f) == "break") {
                std::string_view onoff = next_word(probe_f);
                if ((onoff != "on" && onoff != "off") || !next_word(probe_f).empty())
                    return bad(whole() + ": not '" + p.event + " break on|off'");
                e.kind = tx ? Kind::TxBreak : Kind::RxBreak;
                e.on = onoff == "on";
            } else {
                if (!parse_char(f, e.byte)) return bad(whole() + ": not '" + p.event + " HH [SHOW]' (HH in hex)");
                e.kind = tx ? Kind::Tx : Kind::Rx;
                // The rate and format in force at this point of the trace; an '@' mark below
                // replaces them for this character alone.
                e.rate = ps.rate;
                e.format = ps.format;
                for (std::string_view w = next_word(f); !w.empty(); w = next_word(f)) {
                    if (!tx && w == "parity") e.bad_parity = true;
                    else if (!tx && w == "framing") e.bad_stop = true;
                    else if (!tx && w.front() == '@') {
                        if (!parse_rate_format(w.substr(1), next_word(f), e.rate, e.format))
                            return bad(whole() + ": '@' needs 'BPS FMT', e.g. '@2400 8N1'");
                    } else {
                        return bad(whole() + ": unknown mark " + wire::quoted_text(w));
                    }
                }
            }
        } else if (p.event == "out" || p.event == "in") {
            bool is_out = p.event == "out";
            uint8_t lines = 0;
            // Output lines are the low four bits of the mask, input lines the high four.
            if (!parse_lines(f, is_out ? 0x0F : 0xF0, lines))
                return bad(whole() + ": not '" + p.event + " " + (is_out ? "DTR RTS OUT1 OUT2" : "CTS DSR RI DCD") +
                           "' (those on) or '-'");
            if (is_out) {
                // The first is the state at plug-in; only a change of DTR or RTS is checked.
                int checked = lines & kOutChecked;
                bool first = ps.out < 0;
                bool same = checked == ps.out;
                ps.out = checked;
                // After "out DTR RTS", a recorded "out DTR RTS OUT2" masks to the same value and
                // is skipped, just as outputs_changed ignores such a change while replaying.
                if (first || same) continue;
                e.kind = Kind::Out;
                e.lines = uint8_t(checked);
            } else {
                e.kind = Kind::In;
                e.lines = lines;
            }
        } else if (kOtherEvents.count(p.event)) {
            continue;
        } else {
            return bad("unknown event " + wire::quoted_text(p.event));
        }
        ps.events.push_back(e);
    }
    if (line_no == 0) return name + ": empty (not a varnel line trace)";

    // If the wanted port has no events but exactly one other port does, that one is played
    // instead: asking for COM2 of a trace holding only COM1 plays COM1. With several to choose
    // from it is an error.
    int pick = ports[com].seen ? com : 0;
    if (!pick) {
        std::string have;
        int count = 0;
        for (int i = 1; i <= 4; ++i)
            if (ports[i].seen) {
                have += (have.empty() ? "COM" : ", COM") + std::to_string(i);
                ++count;
                pick = i;
            }
        if (count == 0) return name + ": no port's events in it";
        if (count > 1)
            return name + ": no COM" + std::to_string(com) + " in it to play (it has " + have + ")";
    }
    out.com = pick;
    out.start = ports[pick].start;
    out.events = std::move(ports[pick].events);
    return {};
}

std::string Recording::load(const std::string& path, int com, Recording& out) {
    std::string text, error;
    if (!read_text_file(path, text, error)) return error;
    // The path doubles as the recording's name, so messages read as "path:line".
    return parse(text, path, com, out);
}

// ---- the player ----

Replay::Replay(Recording rec, Trace* trace, int com) : rec_(std::move(rec)), trace_(trace), com_(com) {
    const size_t n = rec_.events.size();
    // -1 marks a PC event that has not happened yet; expect stores the time when it does.
    matched_at_.assign(n, -1);
    anchor_.assign(n, -1);
    // Index of the latest PC event so far. For tx, out, rx, rx at indexes 0 to 3, both rx events
    // get anchor 1; a far event before any PC event keeps -1 and is timed from plug-in.
    long last_pc = -1;
    for (size_t i = 0; i < n; ++i) {
        switch (rec_.events[i].kind) {
        case Kind::Tx:
        // Characters and breaks share one stream, so their order is checked. Line changes have
        // their own, so their order relative to characters is not.
        case Kind::TxBreak: tx_.push_back(i); last_pc = long(i); break;
        case Kind::Out: out_.push_back(i); last_pc = long(i); break;
        default: anchor_[i] = last_pc; far_.push_back(i); break;
        }
    }
}

Replay::~Replay() {
    // The scheduled callback holds `this`, so it must not outlive the player.
    if (conn_ && event_) conn_->clock().cancel(event_);
}

std::string Replay::where(const Recording::Event& e) const {
    return rec_.name + ":" + std::to_string(e.line) + ", recorded at " + Trace::time_text(e.time).substr(
        Trace::time_text(e.time).find_first_not_of(' '));
}

void Replay::plugged_into(wire::Connector* c) {
    if (!c) {
        if (!conn_) return;
        // Pulling the plug is a divergence only when a PC event is still expected; far events left
        // unplayed are not reported.
        if (!stopped_) {
            Time t = conn_->clock().now();
            const Recording::Event* e = nullptr;
            if (next_tx_ < tx_.size()) e = &rec_.events[tx_[next_tx_]];
            // `e` points into rec_.events, so the subtraction gives its index; the smaller index
            // is the event that comes first in the recording.
            if (next_out_ < out_.size() && (!e || out_[next_out_] < size_t(e - rec_.events.data())))
                e = &rec_.events[out_[next_out_]];
            if (e)
                diverge(t, "pulled out where the recording goes on: expected " + event_text(*e, false) + " (" +
                               where(*e) + "), got nothing");
        }
        // Still needed after diverge, which is skipped when only far events remain and one of them
        // may be scheduled.
        if (event_) conn_->clock().cancel(event_);
        event_ = 0;
        conn_ = nullptr;
        return;
    }
    conn_ = c;
    plugged_at_ = c->clock().now();
    last_far_ = rx_free_ = plugged_at_;
    // The lines at plug-in are taken as the starting point and not checked, matching parse, which
    // drops the first "out".
    out_now_ = c->outputs() & kOutChecked;
    // The far side's lines as they were at plug-in are there before the PC looks.
    if (next_far_ < far_.size()) {
        const Recording::Event& e = rec_.events[far_[next_far_]];
        // Only an "in" recorded at the very start qualifies. It is played directly instead of
        // through the clock.
        if (anchor_[far_[next_far_]] < 0 && e.time == rec_.start && e.kind == Kind::In) {
            play(e);
            ++next_far_;
        }
    }
    pump();
}

void Replay::diverge(Time t, const std::string& text) {
    if (stopped_) return;
    // Set before anything is reported; from here on expect, pump and fire do nothing, so only the
    // first divergence is told.
    stopped_ = true;
    if (conn_ && event_) conn_->clock().cancel(event_);
    event_ = 0;
    std::string at = Trace::time_text(t);
    at = at.substr(at.find_first_not_of(' '));
    divergence_ = "COM" + std::to_string(com_) + " replay: diverged at " + at + ": " + text;
    if (trace_) trace_->event(t, com_, "replay", "diverged: " + text);
    if (on_divergence) on_divergence(divergence_);
}

void Replay::expect(std::vector<size_t>& stream, size_t& next, const Recording::Event& got, Time t) {
    if (stopped_) return;
    // transmitted has already counted this character, so numbering starts at 1; breaks are not
    // counted.
    std::string ordinal = got.kind == Kind::Tx ? " (character #" + std::to_string(sent_) + ")" : "";
    if (next >= stream.size()) {
        diverge(t, "the recording (" + rec_.name + ") expects nothing more, got " + event_text(got, false) + ordinal);
        return;
    }
    const Recording::Event& want = rec_.events[stream[next]];
    bool same = want.kind == got.kind;
    bool format_differs = false;
    if (same) {
        switch (got.kind) {
        case Kind::Tx: {
            // Only the bits that travel on the line are compared. With 5 data bits the mask is
            // 0x1F, so a recorded 0x41 matches a sent 0x01.
            uint8_t mask = uint8_t((1u << std::clamp<unsigned>(got.format.data_bits, 5, 8)) - 1);
            same = (want.byte & mask) == (got.byte & mask);
            // When these differ, both halves of the message show rate and format, since the bytes
            // alone could look identical.
            format_differs = !want.rate.same_as(got.rate) || !(want.format == got.format);
            same = same && !format_differs;
            break;
        }
        case Kind::TxBreak: same = want.on == got.on; break;
        case Kind::Out: same = want.lines == got.lines; break;
        default: break;
        }
    }
    if (!same) {
        diverge(t, "expected " + event_text(want, format_differs) + " (" + where(want) + "), got " +
                       event_text(got, format_differs) + ordinal);
        return;
    }
    // Must be stored before pump runs, because the next far event may be waiting for exactly this
    // match.
    matched_at_[stream[next]] = t;
    ++next;
    pump();
}

void Replay::transmitted(const wire::Frame& f) {
    ++sent_;
    Recording::Event got;
    got.kind = Kind::Tx;
    got.byte = f.data;
    got.rate = f.rate;
    got.format = f.format;
    // A character counts as happening at its frame's start, so far events anchored to it are timed
    // from there and not from its end.
    expect(tx_, next_tx_, got, f.start);
}

void Replay::break_changed(bool on) {
    if (!conn_) return;
    Recording::Event got;
    got.kind = Kind::TxBreak;
    got.on = on;
    expect(tx_, next_tx_, got, conn_->clock().now());
}

void Replay::outputs_changed(uint8_t lines) {
    if (!conn_ || (lines & kOutChecked) == out_now_) return;
    out_now_ = lines & kOutChecked;
    Recording::Event got;
    got.kind = Kind::Out;
    got.lines = out_now_;
    expect(out_, next_out_, got, conn_->clock().now());
}

// Schedules the next far event once the PC's event it follows has happened.
void Replay::pump() {
    // At most one far event is scheduled at a time, which keeps them in recorded order.
    if (event_ || stopped_ || !conn_ || next_far_ >= far_.size()) return;
    size_t i = far_[next_far_];
    const Recording::Event& e = rec_.events[i];
    long a = anchor_[i];
    Time base = plugged_at_, from = rec_.start;
    if (a >= 0) {
        // The PC has not done its part yet; expect calls pump again once it has.
        if (matched_at_[a] < 0) return;
        base = matched_at_[a];
        from = rec_.events[a].time;
    }
    // Keeps the recorded gap, not the recorded time: an rx at 7000 after a tx at 5000, with that
    // tx now matched at 9000, is due at 11000.
    Time t = base + std::max<Time>(0, e.time - from);
    // A late match can put the due time in the past or before the previous far event, so it is
    // moved up to the later of the two.
    t = std::max({t, last_far_, conn_->clock().now()});
    // Applies to characters only; line changes and breaks may fall within a frame.
    if (e.kind == Kind::Rx) t = std::max(t, rx_free_);  // one character after another
    event_ = conn_->clock().schedule(t, [this] {
        // Cleared first, as pump refuses to plan the next event while this is set.
        event_ = 0;
        fire();
    });
}

void Replay::fire() {
    if (stopped_ || !conn_ || next_far_ >= far_.size()) return;
    play(rec_.events[far_[next_far_]]);
    ++next_far_;
    pump();
}

void Replay::play(const Recording::Event& e) {
    Time now = conn_->clock().now();
    // Uses the actual time, not the recorded one, so delays carry over to what follows.
    last_far_ = now;
    switch (e.kind) {
    case Kind::Rx: {
        wire::Frame f = wire::Frame::make(now, e.rate, e.format, e.byte, e.bad_parity, e.bad_stop);
        // pump holds the next character back until this frame has ended.
        rx_free_ = f.end;
        conn_->receive(f);
        break;
    }
    case Kind::RxBreak: conn_->receive_break(now, e.on); break;
    case Kind::In: conn_->set_inputs(e.lines); break;
    default: break;
    }
}

}  // namespace endpoint

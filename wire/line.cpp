#include "wire/line.h"

#include <algorithm>

namespace wire {

std::string format_name(const FrameFormat& f) {
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    std::string s = std::to_string(f.data_bits);
    s += kParity[std::min<unsigned>(unsigned(f.parity), 4)];
    s += f.stop_halves == 3 ? "1.5" : f.stop_halves >= 4 ? "2" : "1";
    return s;
}


// The bit that makes the count of ones odd or even: 0x41 has two ones, so Odd gives true and Even
// gives false. Bits above data_bits are masked off and do not count.
bool parity_bit(uint8_t data, const FrameFormat& f) {
    unsigned mask = (1u << f.data_bits) - 1;
    bool odd_ones = __builtin_popcount(data & mask) & 1;
    switch (f.parity) {
    case Parity::Odd: return !odd_ones;
    case Parity::Even: return odd_ones;
    case Parity::Mark: return true;
    case Parity::Space: return false;
    case Parity::None: break;
    }
    return true;
}

// levels holds the slots after the start bit, lowest bit first. With 8 data bits, no parity and
// one stop bit, 0x41 gives levels 0x141, 9 slots and 20 half bits.
Frame Frame::make(Time start, BitRate rate, FrameFormat format, uint8_t data, bool bad_parity,
                  bool bad_stop) {
    Frame fr;
    fr.start = start;
    fr.rate = rate;
    fr.format = format;
    unsigned n = std::clamp<unsigned>(format.data_bits, 5, 8);
    fr.format.data_bits = uint8_t(n);
    fr.data = uint8_t(data & ((1u << n) - 1));
    uint16_t lv = fr.data;
    unsigned slot = n;
    if (format.parity != Parity::None) {
        bool p = parity_bit(fr.data, fr.format);
        if (bad_parity) p = !p;
        lv |= uint16_t(p) << slot;
        ++slot;
    }
    // One and a half stop bits get a single slot; the extra half counts only in the frame's
    // length, and level_at reads mark there.
    unsigned whole_stops = format.stop_halves >= 4 ? 2 : 1;
    for (unsigned i = 0; i < whole_stops; ++i) {
        bool level = !(bad_stop && i == 0);
        lv |= uint16_t(level) << slot;
        ++slot;
    }
    fr.levels = lv;
    fr.slots = uint8_t(slot);
    // Frame length in half bits: start + data + parity, then the stop bits.
    uint64_t halves = 2 * (1 + n + (format.parity != Parity::None ? 1 : 0)) +
                      std::clamp<unsigned>(format.stop_halves, 2, 4);
    fr.end = rate.at(start, halves);
    return fr;
}

// Slot 0 is the start bit and is not stored in levels, hence the shift by slot - 1. Outside the
// frame the line idles at mark.
bool Frame::level_at(Time t) const {
    if (t < start || t >= end) return true;
    uint64_t slot = rate.bits_between(start, t);
    if (slot == 0) return false;
    if (slot > slots) return true;
    return (levels >> (slot - 1)) & 1;
}

bool Frame::parity_ok() const {
    if (format.parity == Parity::None) return true;
    return bool((levels >> format.data_bits) & 1) == parity_bit(data, format);
}

bool Frame::stop_ok() const {
    unsigned first_stop = format.data_bits + (format.parity != Parity::None ? 1 : 0);
    return (levels >> first_stop) & 1;
}

void Line::add(const Frame& f) {
    // Keep frames ordered by start; senders almost always append.
    auto it = frames_.end();
    while (it != frames_.begin() && std::prev(it)->start > f.start) --it;
    // A frame with the same start as one already held goes after it.
    frames_.insert(it, f);
}

void Line::set_break(Time t, bool on) {
    if (on) {
        if (!breaks_.empty() && breaks_.back().off >= kForever) return;  // already held
        breaks_.push_back({t, kForever});
    } else {
        if (breaks_.empty() || breaks_.back().off < kForever) return;
        // The max keeps off from falling before on; a break released at or before its start
        // becomes an empty interval.
        breaks_.back().off = std::max(t, breaks_.back().on);
    }
}

bool Line::level_at(Time t) const {
    for (const Break& b : breaks_)
        if (t >= b.on && t < b.off) return false;
    for (const Frame& f : frames_) {
        if (f.start > t) break;
        if (!f.level_at(t)) return false;
    }
    return true;
}

std::optional<Time> Line::next_fall(Time from) const {
    std::optional<Time> best;
    auto consider = [&](Time t) {
        if (t < from || (best && t >= *best)) return;
        if (is_fall(t)) best = t;
    };
    for (const Break& b : breaks_) consider(b.on);
    for (const Frame& f : frames_) {
        if (best && f.start >= *best) break;
        if (f.end <= from) continue;
        consider(f.start);
        // Every edge inside this frame and every later frame's start come after its start.
        if (best && *best == f.start) break;
        // The edges of slots that began before `from` lie before it: start at the slot
        // `from` falls in (its edge may be `from` itself).
        unsigned first = 1;
        if (f.start < from) {
            uint64_t s_from = f.rate.bits_between(f.start, from);
            if (s_from > f.slots) continue;
            if (s_from > first) first = unsigned(s_from);
        }
        bool prev = first == 1 ? false : (f.levels >> (first - 2)) & 1;  // slot first - 1
        for (unsigned s = first; s <= f.slots; ++s) {
            bool lv = (f.levels >> (s - 1)) & 1;
            if (prev && !lv) {
                // Slot s begins at the first nanosecond that level_at counts as slot s;
                // at() rounds down, so where the edge lies between two ticks it is one later.
                Time edge = f.rate.at(f.start, 2 * s);
                if (f.rate.bits_between(f.start, edge) < s) ++edge;
                consider(edge);
            }
            prev = lv;
        }
        // A break or another frame may end while this frame's bit is at space; that is a
        // rise, never a fall, so nothing else to look at here.
    }
    return best;
}

// The receiver at the sender's own rate and format, on the start edge of a frame that is
// alone on the line while it is sampled: every sample lands in the middle of the slot it is
// meant for (rate.at rounds down by less than a nanosecond's worth of a bit), so the
// character is the frame's own bits. Nothing when anything else is on the line then.
std::optional<Received> Line::sample_own_frame(Time fall, BitRate rate, const FrameFormat& f) const {
    const Frame* own = nullptr;
    unsigned n = f.data_bits, p = f.parity != Parity::None ? 1 : 0;
    Time stop_at = 0;
    for (const Frame& fr : frames_) {
        if (fr.start == fall && !own) {
            if (fr.rate.num != rate.num || fr.rate.den != rate.den || !(fr.format == f)) return std::nullopt;
            own = &fr;
            stop_at = rate.at(fall, 2 * (1 + n + p) + 1);
            continue;
        }
        if (fr.end <= fall) continue;
        if (!own || fr.start <= stop_at) return std::nullopt;  // overlaps the samples
        break;
    }
    if (!own) return std::nullopt;
    for (const Break& b : breaks_)
        if (b.on <= stop_at && b.off > fall) return std::nullopt;
    Received r;
    r.data = uint8_t(own->levels & ((1u << n) - 1));
    bool any_mark = r.data != 0;
    if (p) {
        bool pb = (own->levels >> n) & 1;
        any_mark |= pb;
        r.parity_error = pb != parity_bit(r.data, f);
    }
    bool stop = (own->levels >> (n + p)) & 1;
    r.framing_error = !stop;
    r.brk = !stop && !any_mark;
    r.time = stop_at;
    return r;
}

// Stops at the first entry that is still needed, so a frame that ended behind a longer one stays
// until that one goes.
void Line::forget_before(Time t) {
    while (!frames_.empty() && frames_.front().end < t) frames_.pop_front();
    while (!breaks_.empty() && breaks_.front().off < t) breaks_.pop_front();
}

void Line::clear() {
    frames_.clear();
    breaks_.clear();
}

std::optional<Received> sample_char(const Line& line, Time fall, BitRate rate,
                                    const FrameFormat& f) {
    if (auto r = line.sample_own_frame(fall, rate, f)) return r;
    if (line.level_at(rate.at(fall, 1))) return std::nullopt;  // false start
    Received r;
    unsigned half = 3;  // middle of the first data bit
    uint8_t data = 0;
    bool any_mark = false;
    for (unsigned i = 0; i < f.data_bits; ++i, half += 2) {
        bool b = line.level_at(rate.at(fall, half));
        data |= uint8_t(b) << i;
        any_mark |= b;
    }
    r.data = data;
    if (f.parity != Parity::None) {
        bool p = line.level_at(rate.at(fall, half));
        half += 2;
        any_mark |= p;
        r.parity_error = p != parity_bit(data, f);
    }
    Time stop_at = rate.at(fall, half);
    bool stop = line.level_at(stop_at);
    r.framing_error = !stop;
    r.brk = !stop && !any_mark;
    r.time = stop_at;
    return r;
}

std::deque<Received> Receiver::take_until(Time now) {
    std::deque<Received> out;
    for (;;) {
        auto fall = line_.next_fall(hunt_);
        if (!fall) break;
        Time done = char_complete_after(*fall, rate_, format_);
        // hunt_ has not moved, so a later call finds this same edge again.
        if (done > now) break;
        auto r = sample_char(line_, *fall, rate_, format_);
        if (!r) {
            // Resume from the middle of the false start, so the same edge is not found again.
            hunt_ = rate_.at(*fall, 1);
            continue;
        }
        out.push_back(*r);
        // Hunting from mid stop bit allows the next character to follow at once. If the line is
        // still at space there, it must return to mark before a new fall counts, so a held break
        // yields one character.
        hunt_ = r->time;
    }
    // is_fall looks one tick back, so the level at hunt_ - 1 must survive.
    line_.forget_before(hunt_ - 1);
    return out;
}

// The edge may still prove a false start, in which case take_until returns nothing for it at that
// time.
std::optional<Time> Receiver::next_completion() const {
    auto fall = line_.next_fall(hunt_);
    if (!fall) return std::nullopt;
    return char_complete_after(*fall, rate_, format_);
}

}  // namespace wire

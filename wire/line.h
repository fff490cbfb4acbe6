// A receiving line: the levels that frames and breaks put on it over time, and a
// receiver that samples them at its own bit rate and format as an 8250 does (start bit
// found on a falling edge, checked at mid-bit, then every bit at its middle).
#pragma once

#include <deque>
#include <optional>

#include "wire/connector.h"

namespace wire {

struct Received;

class Line {
public:
    void add(const Frame& f);
    void set_break(Time t, bool on);
    // Mark (true) or space (false) at time t. Space wins: any frame bit or break at
    // space holds the line at space.
    bool level_at(Time t) const;
    // The first time >= from at which the line falls from mark to space, among the
    // frames and breaks known so far.
    std::optional<Time> next_fall(Time from) const;
    // Drops what ended before t.
    void forget_before(Time t);
    void clear();
    bool empty() const { return frames_.empty() && breaks_.empty(); }
    // sample_char's short way (line.cpp): the character a frame starting at `fall` at the
    // receiver's own rate and format gives when nothing else is on the line meanwhile.
    std::optional<Received> sample_own_frame(Time fall, BitRate rate, const FrameFormat& f) const;

private:
    struct Break {
        Time on;
        Time off;  // kForever while held
    };
    bool is_fall(Time t) const { return level_at(t - 1) && !level_at(t); }
    std::deque<Frame> frames_;
    std::deque<Break> breaks_;
};

constexpr Time kForever = INT64_MAX / 4;

struct Received {
    Time time = 0;          // when the receiver had the whole character (mid stop bit)
    uint8_t data = 0;
    bool parity_error = false;
    bool framing_error = false;
    bool brk = false;       // all bits at space, stop bit included
};

// Receiver timing: how long after a start edge a character is complete.
inline Time char_complete_after(Time fall, BitRate rate, const FrameFormat& f) {
    uint64_t half = 2 * (1 + f.data_bits + (f.parity != Parity::None ? 1 : 0)) + 1;
    return rate.at(fall, half);
}

// Samples the character whose start edge is at `fall`. Returns nothing for a false start
// (the line is back at mark in the middle of the start bit).
std::optional<Received> sample_char(const Line& line, Time fall, BitRate rate,
                                    const FrameFormat& f);

// A complete receiver on a line, for observers (test peer, modem): feed it, then ask it
// for the characters complete by now.
class Receiver {
public:
    Receiver(BitRate rate, FrameFormat format) : rate_(rate), format_(format) {}
    void set_format(BitRate rate, FrameFormat format) { rate_ = rate; format_ = format; }
    Line& line() { return line_; }
    // Characters complete at or before `now`, in order.
    std::deque<Received> take_until(Time now);
    // When the next character will be complete, if a start edge is known.
    std::optional<Time> next_completion() const;

private:
    Line line_;
    BitRate rate_;
    FrameFormat format_;
    Time hunt_ = 0;
};

}  // namespace wire

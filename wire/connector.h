// The COM connector: what passes between a UART and whatever is plugged into it.
//
// Time is machine time in nanoseconds since power-on. Characters travel as frames: the
// exact bit levels a transmitter puts on its TX line, at its own bit rate. A receiver
// samples those levels at its own rate (see line.h), so a rate or format mismatch gives
// the garbage, framing errors and breaks that real hardware gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "wire/serial_reg.h"

namespace wire {

using Time = int64_t;  // nanoseconds of machine time

constexpr Time kMicro = 1000;
constexpr Time kMilli = 1000 * 1000;
constexpr Time kSecond = 1000 * 1000 * 1000;

// One bit lasts num / den nanoseconds.
struct BitRate {
    uint64_t num = 1000000000ull;
    uint64_t den = 2400;

    // A UART divisor on the PC's 1.8432 MHz clock: bit = divisor * 16 / 1843200 s.
    static BitRate from_divisor(uint16_t divisor) {
        return {uint64_t(divisor ? divisor : 65536) * 1000000000ull, 115200};
    }
    static BitRate from_bps(uint32_t bps) { return {1000000000ull, bps ? bps : 1}; }

    // start + half_bits / 2 bit times. The product fits in 64 bits for the spans of a
    // frame or so; only longer ones need the (slow) 128-bit division.
    Time at(Time start, uint64_t half_bits) const {
        if (half_bits <= UINT64_MAX / num) return start + Time(half_bits * num / (2 * den));
        return start + Time((unsigned __int128)half_bits * num / (2 * den));
    }
    // Number of whole bits from start to t (t >= start).
    uint64_t bits_between(Time start, Time t) const {
        const uint64_t span = uint64_t(t - start);
        if (span <= UINT64_MAX / den) return span * den / num;
        return uint64_t((unsigned __int128)span * den / num);
    }
    // Nominal rate in bit/s, rounded.
    uint32_t bps() const { return uint32_t((1000000000ull * den + num / 2) / num); }
    bool same_as(const BitRate& o) const {
        return (unsigned __int128)num * o.den == (unsigned __int128)o.num * den;
    }
};

enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

struct FrameFormat {
    uint8_t data_bits = 8;    // 5..8
    Parity parity = Parity::None;
    uint8_t stop_halves = 2;  // 2 (one stop bit), 3 (one and a half), 4 (two)

    bool operator==(const FrameFormat&) const = default;
};

// "8N1", "7E2", "5N1.5" ...
std::string format_name(const FrameFormat& f);

// The parity bit a correct transmitter sends for `data` (low data_bits bits).
bool parity_bit(uint8_t data, const FrameFormat& f);

// One character on a line. Slot 0 is the start bit (space); slots 1..slots are the data
// bits (least significant first), the parity bit, then the whole stop bits; after `end`
// the line is idle (mark) unless another frame or a break holds it at space.
struct Frame {
    Time start = 0;
    BitRate rate;
    FrameFormat format;
    uint8_t data = 0;      // the character as the transmitter meant it
    uint16_t levels = 0;   // bit i = level of slot i + 1
    uint8_t slots = 0;
    Time end = 0;

    // A well-formed frame, or one with a deliberately wrong parity bit or stop bit.
    static Frame make(Time start, BitRate rate, FrameFormat format, uint8_t data,
                      bool bad_parity = false, bool bad_stop = false);
    bool level_at(Time t) const;  // true = mark
    bool parity_ok() const;
    bool stop_ok() const;
};

// Scheduling in machine time. An event runs at the first instruction boundary at or after
// its time; while it runs, now() reads the event's own time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Time now() const = 0;
    virtual uint64_t schedule(Time at, std::function<void()> fn) = 0;
    virtual void cancel(uint64_t id) = 0;
};

// The lines of the connector, as the UART's registers place them (wire/serial_reg.h).
enum : uint8_t {
    kDTR = serial_reg::UART_MCR_DTR, kRTS = serial_reg::UART_MCR_RTS,       // outputs (MCR bits)
    kOUT1 = serial_reg::UART_MCR_OUT1, kOUT2 = serial_reg::UART_MCR_OUT2,
    kCTS = serial_reg::UART_MSR_CTS, kDSR = serial_reg::UART_MSR_DSR,       // inputs (MSR bits 4-7)
    kRI = serial_reg::UART_MSR_RI, kDCD = serial_reg::UART_MSR_DCD,
};

// The DTE side of a connector (a UART), as seen by what is plugged into it.
class Connector {
public:
    virtual ~Connector() = default;
    virtual Clock& clock() = 0;
    // A frame arriving on RX. Call it no later than the frame's start time.
    virtual void receive(const Frame& f) = 0;
    // RX held at space (on) or released (off) from time t (t >= now).
    virtual void receive_break(Time t, bool on) = 0;
    // The input lines CTS, DSR, RI, DCD (kCTS..kDCD) from now on.
    virtual void set_inputs(uint8_t lines) = 0;
    virtual uint8_t inputs() const = 0;
    // The DTE's present outputs (kDTR..kOUT2) and whether its TX is held at space.
    virtual uint8_t outputs() const = 0;
    virtual bool sending_break() const = 0;
    // The bit rate and frame format the DTE sends and samples with now (a plug that stands
    // for a host line paces what it delivers by them).
    virtual BitRate rate() const { return {}; }
    virtual FrameFormat format() const { return {}; }
};

// Whatever is plugged into a connector: told of everything the DTE puts on its lines.
class Plug {
public:
    virtual ~Plug() = default;
    // The connector this plug now sits in (nullptr: pulled out). The DTE calls it with
    // its present outputs already readable through the connector.
    virtual void plugged_into(Connector* c) = 0;
    // The DTE starts a frame on TX (called at the frame's start time).
    virtual void transmitted(const Frame& f) = 0;
    // TX held at space from now (on) or released (off).
    virtual void break_changed(bool on) = 0;
    // DTR, RTS, OUT1, OUT2 (kDTR..kOUT2) changed; `lines` is the new state.
    virtual void outputs_changed(uint8_t lines) = 0;
    // The DTE's rate or frame format changed. Told once the new setting is complete (the
    // divisor latch closed again), not for each byte of the divisor.
    virtual void line_changed(BitRate rate, const FrameFormat& format) {
        (void)rate;
        (void)format;
    }
};

}  // namespace wire

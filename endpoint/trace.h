// The line trace: one line of text per event on a COM port's line, in machine time, from
// the PC's side of the connector. A person reads it; two runs that do the same give the
// same text; a recorded trace holds enough to play the far side back (every character with
// its time, direction and error marks, the lines in both directions, the rate and format).
//
// Format (version 1). The first line is "# varnel line trace 1"; lines starting with '#'
// are comments. Every other line is
//
//     TIME COMn EVENT [FIELDS]
//
// TIME is machine time since power-on in seconds with nine decimals ("12.000104166"),
// right-aligned in 14 columns; lines are written in the order the events happened. EVENT is
// padded to six columns. The events:
//
//   plug   WIRE               something is plugged into the port ("loopback", "pty", ...)
//   unplug WIRE               it is pulled out (probax: at exit)
//   open   DETAIL             a host endpoint is ready ("open   pty /dev/pts/3 link LINK",
//                             "open   tty /dev/ttyUSB0"), or a program opened a pty's
//                             slave ("open   far side")
//   close  DETAIL             the last program closed a pty's slave ("close  far side")
//   gone   REASON             the host device went away (its input lines all drop)
//   line   BPS FMT div N      the port's rate and frame format now: bit/s (rounded), e.g.
//                             "8N1", "7E2", "5N1.5", and the divisor; written at open and
//                             whenever the driver changes them
//   tx     HH [SHOW]          a character the UART sends (TIME = its start bit); HH is the
//                             byte in hex as framed (data bits only), SHOW its printable form
//   rx     HH [SHOW] [MARKS]  a character arriving at the UART (TIME = its start bit).
//                             MARKS: "parity" (wrong parity bit), "framing" (stop bit at
//                             space), and "@BPS FMT" when it was sent at another rate or
//                             format than the port's (a mismatch the receiver will garble)
//   tx     break on|off       the UART holds its TX at space / releases it
//   rx     break on|off       the far side holds the UART's RX at space / releases it
//   out    LINES              the UART's outputs now: DTR RTS OUT1 OUT2 that are on, or "-"
//   in     LINES              the UART's inputs now: CTS DSR RI DCD that are on, or "-"
//   lost   N tx|rx WHY        characters the endpoint could not pass on
//
// SHOW is 'c' for 0x20..0x7E, a name for the controls (NUL SOH ... CR ... XON XOFF ... ESC
// ... DEL), nothing for 0x80..0xFF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "wire/connector.h"

namespace endpoint {

using wire::Time;

class Trace {
public:
    // Lines are kept in memory (for tests) and/or written to a file.
    Trace();
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Writes to `path`: the first line, the lines kept so far, then every event. A regular
    // file is truncated (so a run opens it once all else is set up, and a run that fails
    // before leaves the earlier trace as it was); a character device (/dev/null, /dev/full)
    // is written as it is; a FIFO, a socket or a block device is refused (a FIFO that
    // nobody reads would hold the open for ever). False with `error` ("PATH: why").
    bool open_file(const std::string& path, std::string& error);
    // Keep every line in memory as well (off by default once a file is open).
    void keep(bool on) { keep_ = on; }
    const std::vector<std::string>& lines() const { return lines_; }
    void flush();
    // The first write to the file that failed ("PATH: cannot write: No space left on
    // device (the trace ends early)"), "" while none has; nothing more is written after it.
    const std::string& write_error() const { return write_error_; }
    // Flushes and closes the file; false when anything was lost (write_error() says why).
    bool close();

    // One event. `fields` follow the event name.
    void event(Time t, int com, std::string_view name, std::string_view fields = {});

    // The events with fields of their own.
    void tx(Time t, int com, const wire::Frame& f);
    void rx(Time t, int com, const wire::Frame& f, wire::BitRate port_rate, const wire::FrameFormat& port_format);
    void line(Time t, int com, wire::BitRate rate, const wire::FrameFormat& format);
    void outputs(Time t, int com, uint8_t lines);
    void inputs(Time t, int com, uint8_t lines);

    // Parsing helpers for readers of a trace (tests, a player).
    struct Parsed {
        Time time = 0;
        int com = 0;
        std::string event;
        std::string fields;
    };
    static bool parse(std::string_view line, Parsed& out);
    // The kept events of one port (all ports: com 0), of one kind when `event` is given.
    std::vector<Parsed> events(int com, std::string_view event = {}) const;

    static std::string time_text(Time t);
    static std::string show(uint8_t byte);
    static std::string format_text(wire::BitRate rate, const wire::FrameFormat& f);
    static std::string lines_text(uint8_t lines);

private:
    void write(const std::string& line);
    void write_failed(int err);

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string write_error_;
    bool keep_ = true;
    std::vector<std::string> lines_;
};

// Sits between a UART and whatever is plugged into it, writes every event that crosses to
// the trace, and passes it on unchanged. To the UART it is the plug; to the plug it is the
// connector.
class TraceTap final : public wire::Plug, public wire::Connector {
public:
    TraceTap(Trace& trace, int com, wire::Plug& inner, std::string what);
    ~TraceTap() override;

    // Plug: the UART's side.
    void plugged_into(wire::Connector* c) override;
    void transmitted(const wire::Frame& f) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;
    void line_changed(wire::BitRate rate, const wire::FrameFormat& format) override;

    // Connector: the plug's side.
    wire::Clock& clock() override { return conn_->clock(); }
    void receive(const wire::Frame& f) override;
    void receive_break(Time t, bool on) override;
    void set_inputs(uint8_t lines) override;
    uint8_t inputs() const override { return conn_ ? conn_->inputs() : 0; }
    uint8_t outputs() const override { return conn_ ? conn_->outputs() : 0; }
    bool sending_break() const override { return conn_ && conn_->sending_break(); }
    wire::BitRate rate() const override { return conn_ ? conn_->rate() : wire::BitRate{}; }
    wire::FrameFormat format() const override { return conn_ ? conn_->format() : wire::FrameFormat{}; }

private:
    Time now() const { return conn_ ? conn_->clock().now() : 0; }
    Trace& trace_;
    int com_;
    wire::Plug& inner_;
    std::string what_;
    wire::Connector* conn_ = nullptr;
    bool plugging_ = false;
};

}  // namespace endpoint

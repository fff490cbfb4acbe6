// The test peer: a plug that a test drives and watches. It injects characters (with bad
// parity or stop bits on request) and breaks into the DTE's RX at chosen machine times,
// drives the DTE's input lines CTS, DSR, RI and DCD, and records everything the DTE puts
// on its lines, each with its machine time: the frames as sent, the characters as the
// peer's own receiver decodes them at the peer's rate and format, break on and off, and
// every change of DTR, RTS, OUT1 and OUT2.
//
// Everything timed goes through the connector's clock, so it happens at exactly its time
// and never before the present; timed calls therefore need the peer plugged in. Pulling
// the peer out cancels what is still pending. The DTE must pull the peer out
// (plugged_into(nullptr)) before it goes away while the peer lives on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/connector.h"
#include "wire/line.h"

namespace wire {

struct PeerEvent {
    enum Kind : uint8_t {
        Plugged,      // `lines` = the DTE's outputs, `on` = its break, at that moment
        Unplugged,
        Sent,         // the DTE started `frame`
        Decoded,      // the peer's receiver completed `rx` (time = rx.time)
        Break,        // the DTE's TX held at space (`on`) or released
        Outputs,      // the DTE's outputs became `lines`
        Injected,     // the peer started `frame` on the DTE's RX
        InjectedBreak,// the peer held the DTE's RX at space (`on`) or released it
        Inputs,       // the peer set the DTE's inputs to `lines`
    };
    Time time = 0;
    Kind kind = Plugged;
    Frame frame{};
    Received rx{};
    bool on = false;
    uint8_t lines = 0;
};

class TestPeer final : public Plug {
public:
    explicit TestPeer(BitRate rate = BitRate::from_bps(2400), FrameFormat format = {});
    ~TestPeer() override;
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // The rate and format of what the peer injects from now on and of its receiver.
    void set_format(BitRate rate, FrameFormat format);
    BitRate rate() const { return rate_; }
    FrameFormat format() const { return format_; }
    // The length of one character at the peer's rate and format.
    Time char_time() const;

    Connector* connector() const { return conn_; }
    Time now() const;  // the connector's clock (needs the peer plugged in)

    // --- Injecting into the DTE's RX. A time before now means now. ---
    // One character starting at `at`; returns the frame as it will be put on the line.
    Frame inject(Time at, uint8_t byte, bool bad_parity = false, bool bad_stop = false);
    // Characters back to back from `at`; returns when the last one ends.
    Time inject_run(Time at, std::string_view bytes);
    // RX held at space from `at` for `duration`; returns when it is released.
    Time inject_break(Time at, Time duration);

    // --- The DTE's input lines (kCTS, kDSR, kRI, kDCD). ---
    // All four at once, or one alone (the others keep their state at that time).
    void set_lines(uint8_t lines);
    void set_line(uint8_t line, bool on);
    void set_lines_at(Time at, uint8_t lines);
    void set_line_at(Time at, uint8_t line, bool on);
    uint8_t lines() const { return lines_; }

    // --- What the DTE did. ---
    const std::vector<Frame>& sent() const { return sent_; }
    std::string sent_text() const;
    // When the n-th (from 0) transmitted frame started.
    std::optional<Time> sent_start(size_t n) const;
    // Characters as the peer's receiver decoded them, complete by now.
    const std::vector<Received>& decoded();
    std::string decoded_text();
    uint8_t dte_outputs() const { return outputs_; }
    bool dte_break() const { return break_; }
    // The first time at or after `from` that output `line` (kDTR..kOUT2) changed to `on`.
    std::optional<Time> output_change(uint8_t line, bool on, Time from = 0) const;

    // Everything on the line, in time order (ties in the order they happened).
    std::vector<PeerEvent> events();
    // The same as text, one event a line, times in nanoseconds; equal runs give equal text.
    std::string trace();
    // Forgets the history (not the pending injections, nor the line states).
    void clear_history();

    // Plug
    void plugged_into(Connector* c) override;
    void transmitted(const Frame& f) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;

private:
    Clock& clock() const;
    void at(Time t, std::function<void()> fn);
    void apply_lines(uint8_t lines);
    void record(PeerEvent::Kind kind, Time t, bool on = false, uint8_t lines = 0);
    void pump();

    BitRate rate_;
    FrameFormat format_;
    Connector* conn_ = nullptr;
    uint8_t lines_ = 0;
    uint8_t outputs_ = 0;
    bool break_ = false;
    Receiver receiver_;
    std::vector<Frame> sent_;
    std::vector<Received> decoded_;
    std::vector<PeerEvent> history_;  // everything but Decoded
    uint64_t next_token_ = 0;
    std::map<uint64_t, uint64_t> pending_;  // our token -> clock event id
};

}  // namespace wire

// The `replay:FILE` wire: plays the far side of a port's recorded line trace (trace.h)
// back to the PC and checks that the PC does what it did in the recording.
//
// The far side's events (rx characters with their error marks and the rate and format
// they were sent at, rx breaks, `in` line changes) are played in their recorded order.
// Each is timed from the PC's event that preceded it in the recording (a tx character, a
// tx break, a change of DTR or RTS): it comes as long after the PC's own event as it came
// after the recorded one, so a program that is slower or faster than the recorded one
// still gets each answer after its request. Events before the PC's first are timed from
// the moment the wire is plugged in.
//
// What the PC sends is compared with the recording, in order: every tx character (its
// data bits, and the rate and format it goes out at against the port's recorded ones),
// every tx break on and off, and every change of DTR or RTS (OUT1 and OUT2 stay on the
// card). The first difference is the divergence: it is reported once (time, what the
// recording expected, what the PC did), written to the trace as a "replay" event, and the
// far side goes quiet. Sending more than the recording holds is a divergence; so is being
// pulled out (power-off) while the recording still expects something of the PC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/trace.h"
#include "wire/connector.h"

namespace endpoint {

// The events of one port of a trace file that a replay plays or checks.
struct Recording {
    enum class Kind : uint8_t {
        Tx, TxBreak, Out,  // the PC's: checked
        Rx, RxBreak, In,   // the far side's: played
    };
    struct Event {
        Kind kind = Kind::Tx;
        Time time = 0;        // as recorded
        int line = 0;         // in the file
        uint8_t byte = 0;     // Tx, Rx
        bool on = false;      // TxBreak, RxBreak
        uint8_t lines = 0;    // Out: DTR and RTS; In: CTS, DSR, RI, DCD
        bool bad_parity = false, bad_stop = false;  // Rx
        wire::BitRate rate;   // Tx, Rx: the rate and format the character went at
        wire::FrameFormat format;
    };
    std::string name;  // the file, for messages
    int com = 0;       // the port it was recorded on
    Time start = 0;    // its first event
    std::vector<Event> events;

    // Reads the events of COMn, or of the only port the trace has when it has no COMn.
    // "" on success, else "NAME:LINE: what is wrong" (or "NAME: ..." for the whole file),
    // quoting at most a short escaped prefix of the line.
    static std::string parse(std::string_view text, const std::string& name, int com, Recording& out);
    // The file read as endpoint/text_file.h reads: bounded lines, no FIFO.
    static std::string load(const std::string& path, int com, Recording& out);
};

class Replay final : public wire::Plug {
public:
    // trace (may be null): where the divergence is written, as COMn's.
    Replay(Recording rec, Trace* trace, int com);
    ~Replay() override;
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    void plugged_into(wire::Connector* c) override;
    void transmitted(const wire::Frame& f) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;

    // The first difference ("COMn replay: ..."), "" while there is none.
    const std::string& divergence() const { return divergence_; }
    // Called once, with divergence(), when it is found.
    std::function<void(const std::string&)> on_divergence;
    // Every event of the PC's that the recording holds has been matched.
    bool complete() const { return next_tx_ >= tx_.size() && next_out_ >= out_.size(); }
    const Recording& recording() const { return rec_; }

private:
    using Kind = Recording::Kind;
    void expect(std::vector<size_t>& stream, size_t& next, const Recording::Event& got, Time t);
    void diverge(Time t, const std::string& text);
    void pump();
    void fire();
    void play(const Recording::Event& e);
    std::string where(const Recording::Event& e) const;

    Recording rec_;
    Trace* trace_;
    int com_;
    wire::Connector* conn_ = nullptr;
    // The PC's events: tx characters and breaks are one stream, DTR/RTS changes another.
    std::vector<size_t> tx_, out_;  // indices into rec_.events
    size_t next_tx_ = 0, next_out_ = 0;
    uint64_t sent_ = 0;              // characters the PC has sent
    std::vector<Time> matched_at_;   // per event: when the PC did it (-1: not yet)
    std::vector<long> anchor_;       // per far event: the PC's event it follows (-1: plug-in)
    std::vector<size_t> far_;        // the far side's events, in order
    size_t next_far_ = 0;
    uint64_t event_ = 0;             // the scheduled next far event
    Time plugged_at_ = 0;
    Time last_far_ = 0;              // when the last far event was played
    Time rx_free_ = 0;               // the end of the last rx frame
    uint8_t out_now_ = 0;            // the PC's DTR and RTS
    bool stopped_ = false;
    std::string divergence_;
};

}  // namespace endpoint

// Pacing between a host byte stream and a UART's line.
//
// A host fd delivers bytes as fast as it likes; a serial line carries one frame at a time.
// InPacer takes characters from the host (at most `capacity` waiting) and starts each as a
// frame on the UART's RX at the port's present rate and format, the next one no earlier than
// the end of the last, so the driver's queues, flow control and overruns behave as on a real
// line. The endpoint reads from its fd only while there is room, so the host's own buffer
// holds the rest and nothing is dropped here; a PC that does not read in time gets the
// overrun its UART gives.
//
// OutQueue holds what the UART sent until the host fd takes it: each byte joins when its
// frame has ended. It is bounded too; what does not fit (a far side that reads nothing) is
// counted as lost, as on a line whose far end is not listening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "wire/connector.h"

namespace pc {
class EventLoop;
}

namespace endpoint {

using wire::Time;

// Error marks of a character from the host.
enum : uint8_t { kMarkParity = 1, kMarkFraming = 2, kMarkBreak = 4 };

struct HostChar {
    uint8_t byte = 0;
    uint8_t marks = 0;
};

class InPacer {
public:
    explicit InPacer(size_t capacity = 256) : capacity_(capacity) {}
    ~InPacer() { attach(nullptr); }
    InPacer(const InPacer&) = delete;
    InPacer& operator=(const InPacer&) = delete;

    // The connector the frames go to (nullptr: none; waiting characters stay).
    void attach(wire::Connector* c);
    size_t room() const { return queue_.size() < capacity_ ? capacity_ - queue_.size() : 0; }
    size_t waiting() const { return queue_.size(); }
    size_t capacity() const { return capacity_; }
    // Nothing waits and the last frame (or break) put on the line has ended.
    bool idle() const {
        return queue_.empty() && !xchar_ && !event_ && (!conn_ || conn_->clock().now() >= free_at_);
    }
    void push(HostChar c);
    // XON or XOFF from the far side's own flow control: goes next, ahead of what waits and
    // even while held (one slot; a newer one replaces one not yet sent), as a serial port's
    // driver sends its stop and start characters.
    void send_xchar(uint8_t c);
    // The far side stopped sending (it received XOFF) or starts again.
    void hold(bool on);
    bool held() const { return held_; }
    // The UART's RTS is off (its driver's input queue is nearly full): nothing more starts
    // until it comes back (the frame on the line ends; what waits stays, XON/XOFF still go).
    void pause(bool on);
    bool paused() const { return paused_; }
    void clear() { queue_.clear(); }
    // Called (at a boundary) when the room grows to half the capacity (the endpoint reads
    // again then, a burst at a time).
    std::function<void()> on_room;
    // Called (at a boundary) once the pacer is idle, after want_idle() asked for it: the end
    // of a last frame is an event only for someone who waits for it.
    std::function<void()> on_idle;
    void want_idle();

private:
    void kick();
    void next();

    size_t capacity_;
    std::deque<HostChar> queue_;
    wire::Connector* conn_ = nullptr;
    uint64_t event_ = 0;  // the next frame's start, when one is planned
    Time free_at_ = 0;    // the end of the last frame (or break) put on the line
    bool held_ = false;
    bool paused_ = false;
    uint16_t xchar_ = 0;     // 0x100 | the character, when one is to go next
    bool break_on_ = false;  // RX held at space for a break character
    bool idle_wanted_ = false;
};

class OutQueue {
public:
    explicit OutQueue(size_t capacity = 4096) : capacity_(capacity) {}
    ~OutQueue() { detach(); }
    OutQueue(const OutQueue&) = delete;
    OutQueue& operator=(const OutQueue&) = delete;

    // A frame the UART started on `clock`: its byte joins the queue at the frame's end.
    void sent(wire::Clock& clock, const wire::Frame& f);
    // Cancels what has not ended yet (the connector goes).
    void detach();
    // The bytes ready for the host and how many the host took.
    const std::deque<uint8_t>& ready() const { return ready_; }
    // When the oldest of them became ready (the queue was empty before), in machine time.
    Time ready_since() const { return ready_since_; }
    // Real clock: how long a stream's output may collect before the host wait writes it. The
    // far side wakes for every write, and its writes wake us: a write at each of our wakes
    // would have the two wake each other every couple of characters.
    static constexpr Time kCollect = 1 * wire::kMilli;
    bool collected(Time now) const { return !ready_.empty() && now - ready_since_ >= kCollect; }
    void consumed(size_t n);
    // Frames still on the line whose bytes are not ready yet.
    size_t pending() const { return pending_.size(); }
    size_t lost() const { return lost_; }
    // Called (at a boundary) when bytes became ready, with how many did not fit.
    std::function<void(size_t dropped)> on_ready;

private:
    wire::Clock* clock_ = nullptr;
    size_t capacity_;
    std::deque<uint8_t> ready_;
    std::deque<std::pair<uint64_t, uint8_t>> pending_;  // event id, byte
    size_t lost_ = 0;
    Time ready_since_ = 0;
};

// When an OutQueue's bytes go to the host, for an endpoint that does not write them at once
// (it decides that itself: what backs up, or a queue near its bound, goes at once). On the
// real clock, while more frames follow, what a stream sent goes out in one write once it has
// collected OutQueue::kCollect, as the machine waits again; the last of a burst goes at once
// (a lone character's round trip). Whether another frame follows is known after the UART's
// own end-of-frame event, hence the look a moment later.
class OutBatch {
public:
    // `write`: puts what is ready to the host. `held`: the host takes no more now (nothing
    // is written as the machine waits); may be empty.
    OutBatch(pc::EventLoop& m, OutQueue& q, std::function<void()> write, std::function<bool()> held = {});
    ~OutBatch();
    OutBatch(const OutBatch&) = delete;
    OutBatch& operator=(const OutBatch&) = delete;

    // The most a stream keeps for its write at the next wait (a program that never waits).
    static constexpr size_t kMost = 512;
    // Real clock: a stream's output waits for the machine's wait.
    bool collects() const { return before_wait_ != 0; }
    // Bytes are ready and not written now: written once no frame follows on `c` (or as
    // the machine waits).
    void later(wire::Connector& c);
    // The connector goes: no look after its frame.
    void cancel(wire::Connector& c);

private:
    pc::EventLoop& m_;
    OutQueue& q_;
    std::function<void()> write_;
    uint64_t settle_ = 0;
    uint64_t before_wait_ = 0;
};

}  // namespace endpoint

#include "endpoint/pacer.h"

#include <algorithm>

#include "pc/event_loop.h"

namespace endpoint {

void InPacer::attach(wire::Connector* c) {
    if (event_ && conn_) conn_->clock().cancel(event_);
    event_ = 0;
    if (conn_ && break_on_) conn_->receive_break(conn_->clock().now(), false);
    break_on_ = false;
    conn_ = c;
    free_at_ = c ? c->clock().now() : 0;
    kick();
}

void InPacer::push(HostChar c) {
    queue_.push_back(c);
    kick();
}

void InPacer::send_xchar(uint8_t c) {
    xchar_ = uint16_t(0x100 | c);
    kick();
}

void InPacer::hold(bool on) {
    held_ = on;
    if (!on) kick();
}

void InPacer::pause(bool on) {
    paused_ = on;
    if (!on) kick();
}

void InPacer::want_idle() {
    idle_wanted_ = true;
    if (event_ || !conn_) return;
    wire::Clock& clock = conn_->clock();
    event_ = clock.schedule(std::max(clock.now(), free_at_), [this] { next(); });
}

void InPacer::kick() {
    if (event_ || !conn_ || ((queue_.empty() || held_ || paused_) && !xchar_)) return;
    wire::Clock& clock = conn_->clock();
    event_ = clock.schedule(std::max(clock.now(), free_at_), [this] { next(); });
}

void InPacer::next() {
    event_ = 0;
    if (!conn_) return;
    Time t = conn_->clock().now();
    if (break_on_) {
        // The line rests at mark for a bit before the next start bit, so it has an edge.
        conn_->receive_break(t, false);
        break_on_ = false;
        free_at_ = conn_->rate().at(t, 2);
        kick();
        if (idle_wanted_ && !event_) want_idle();
        return;
    }
    HostChar c;
    if (xchar_) {
        c.byte = uint8_t(xchar_);
        xchar_ = 0;
    } else if (queue_.empty() || held_ || paused_) {
        if (queue_.empty() && idle_wanted_) {
            idle_wanted_ = false;
            if (on_idle) on_idle();
        }
        return;
    } else {
        c = queue_.front();
        queue_.pop_front();
    }
    wire::BitRate rate = conn_->rate();
    wire::FrameFormat fmt = conn_->format();
    if (c.marks & kMarkBreak) {
        // Space for a whole frame and one bit more: the receiver sees a break character.
        conn_->receive_break(t, true);
        break_on_ = true;
        free_at_ = rate.at(wire::Frame::make(t, rate, fmt, 0).end, 2);
    } else {
        bool bad_parity = (c.marks & kMarkParity) && fmt.parity != wire::Parity::None;
        wire::Frame f = wire::Frame::make(t, rate, fmt, c.byte, bad_parity, c.marks & kMarkFraming);
        conn_->receive(f);
        free_at_ = f.end;
    }
    // The next frame (or the end of the break) at the end of this one. The end of a last
    // frame is no event unless somebody waits for the line to fall idle: on a quiet line a
    // lone character then makes one event, not two a bit apart (the host's clock wakes
    // for each).
    if (break_on_ || xchar_ || (!queue_.empty() && !held_ && !paused_) || idle_wanted_)
        event_ = conn_->clock().schedule(free_at_, [this] { next(); });
    if (on_room && room() == (capacity_ + 1) / 2) on_room();
}

void OutQueue::sent(wire::Clock& clock, const wire::Frame& f) {
    clock_ = &clock;
    uint64_t id = clock.schedule(f.end, [this] {
        uint8_t b = pending_.front().second;
        pending_.pop_front();
        size_t dropped = 0;
        if (ready_.empty()) ready_since_ = clock_->now();
        if (ready_.size() < capacity_) ready_.push_back(b);
        else ++lost_, dropped = 1;
        if (on_ready) on_ready(dropped);
    });
    pending_.emplace_back(id, f.data);
}

void OutQueue::detach() {
    if (clock_)
        for (auto& p : pending_) clock_->cancel(p.first);
    pending_.clear();
    clock_ = nullptr;
}

void OutQueue::consumed(size_t n) { ready_.erase(ready_.begin(), ready_.begin() + std::min(n, ready_.size())); }

OutBatch::OutBatch(pc::EventLoop& m, OutQueue& q, std::function<void()> write, std::function<bool()> held)
    : m_(m), q_(q), write_(std::move(write)) {
    if (m_.real_clock())
        before_wait_ = m_.add_before_wait([this, held = std::move(held)] {
            if ((!held || !held()) && q_.collected(m_.now())) write_();
        });
}

OutBatch::~OutBatch() {
    if (before_wait_) m_.remove_before_wait(before_wait_);
}

void OutBatch::later(wire::Connector& c) {
    if (settle_) return;
    settle_ = c.clock().schedule(c.clock().now(), [this] {
        settle_ = 0;
        if (q_.pending() == 0) write_();
    });
}

void OutBatch::cancel(wire::Connector& c) {
    if (settle_) c.clock().cancel(settle_);
    settle_ = 0;
}

}  // namespace endpoint

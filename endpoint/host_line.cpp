#include "endpoint/host_line.h"

#include <poll.h>

namespace endpoint {

HostLine::HostLine(pc::EventLoop& m, TraceTo trace, size_t in_capacity, size_t out_capacity)
    : m_(m), trace_(trace), in_(in_capacity), out_(out_capacity) {
    // Read whenever the fd is readable while there is room (what a far program writes is
    // ours at once, before it can flush it away); once a read has filled the room, again only
    // when half of it is free: one read a burst, not one a character.
    in_.on_room = [this] {
        in_full_ = false;
        update_events();
    };
    out_.on_ready = [this](size_t dropped) {
        if (dropped) note("lost", std::to_string(dropped) + " tx the host did not take it");
        // Written at once when the UART has nothing more on the way (a lone character's
        // round trip); during a stream, 16 at a time, or on the real clock in one write a
        // OutQueue::kCollect (batch_). While the host takes no more, every character is
        // offered at once, so CTS goes off at its mark.
        const size_t ready = out_.ready().size();
        if (ready >= OutBatch::kMost || (ready >= 16 && (!batch_.collects() || backed_up_))) flush_out();
        else if (conn_) batch_.later(*conn_);
    };
}

HostLine::~HostLine() { stop_io(); }

void HostLine::plugged_into(wire::Connector* c) {
    if (!c) {
        out_.detach();
        if (conn_) batch_.cancel(*conn_);
    }
    conn_ = c;
    in_.attach(c);
    if (c) c->set_inputs(inputs_);
}

void HostLine::transmitted(const wire::Frame& f) {
    if (!conn_) return;
    on_sent(f);
    out_.sent(conn_->clock(), f);
}

void HostLine::set_inputs(uint8_t lines) {
    if (lines == inputs_) return;
    inputs_ = lines;
    if (conn_) conn_->set_inputs(lines);
}

void HostLine::note(std::string_view event, std::string_view fields) {
    if (trace_.trace) trace_.trace->event(m_.now(), trace_.com, event, fields);
}

void HostLine::start_io(int fd) {
    in_full_ = false;
    ch_.adopt(fd, socket_);
}

void HostLine::stop_io() { ch_.stop(); }

void HostLine::close_io() { ch_.close(); }

void HostLine::update_events() { ch_.update(); }

short HostLine::channel_events() {
    short ev = 0;
    if (!in_full_ && in_.room()) ev |= POLLIN;
    if (packet_) ev |= POLLPRI;
    if (!out_.ready().empty()) ev |= POLLOUT;
    return ev;
}

size_t HostLine::channel_room(short revents) {
    const size_t room = in_.room();
    const size_t header = packet_ ? 1 : 0;
    if (!room) in_full_ = true;  // read again at half room
    // No room: in packet mode one byte still reads a waiting status (or only the data mark,
    // taking nothing).
    if (!room && !(header && (revents & POLLPRI))) return 0;
    return room + header;
}

void HostLine::channel_input(const uint8_t* p, size_t n) {
    got_input(p, n);
    if (!in_.room()) in_full_ = true;
}

bool HostLine::follow_waiting() {
    const size_t waiting = out_waiting();
    if (out_full_ == (out_full_ ? waiting > kOutLow : waiting >= kOutHigh)) return false;
    out_full_ = !out_full_;
    if (out_full_) note("full", std::to_string(waiting) + " tx wait for the far side: CTS off");
    return true;
}

size_t HostLine::drop_out() {
    size_t n = out_.ready().size();
    out_.consumed(n);
    update_events();
    return n;
}

void HostLine::flush_out() {
    if (!out_.ready().empty() && !host_takes()) {
        drop_out();
        return;
    }
    if (!io_running()) return;
    uint8_t buf[4096];
    bool wrote = false;
    while (!out_.ready().empty()) {
        size_t n = 0;
        for (uint8_t b : out_.ready()) {
            buf[n++] = b;
            if (n == sizeof buf) break;
        }
        // Short: the fd takes no more now (POLLOUT says when); an error: the read side
        // reports it.
        const size_t w = ch_.send(buf, n);
        out_.consumed(w);
        wrote = wrote || w;
        if (w < n) break;
    }
    backed_up_ = !out_.ready().empty();
    if (wrote || backed_up_) on_written(backed_up_);
    update_events();
}

}  // namespace endpoint

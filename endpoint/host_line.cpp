#include "endpoint/host_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace endpoint {

HostLine::HostLine(pc::Machine& m, TraceTo trace, size_t in_capacity, size_t out_capacity)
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
        // round trip); during a stream, 16 at a time. Whether another frame follows is known
        // after the UART's own end-of-frame event, hence the look a moment later.
        if (out_.ready().size() >= 16) {
            flush_out();
        } else if (!settle_ && conn_) {
            settle_ = conn_->clock().schedule(conn_->clock().now(), [this] {
                settle_ = 0;
                if (out_.pending() == 0) flush_out();
            });
        }
    };
}

HostLine::~HostLine() { stop_io(); }

void HostLine::plugged_into(wire::Connector* c) {
    if (!c) {
        out_.detach();
        if (settle_ && conn_) conn_->clock().cancel(settle_);
        settle_ = 0;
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
    fd_ = fd;
    events_ = POLLIN;
    watch_ = m_.watch_fd(fd, events_, [this](short rev) { ready(rev); });
}

void HostLine::stop_io() {
    if (watch_) m_.unwatch_fd(watch_);
    watch_ = 0;
}

void HostLine::update_events() {
    if (!watch_) return;
    short ev = 0;
    if (!in_full_ && in_.room()) ev |= POLLIN;
    if (packet_) ev |= POLLPRI;
    if (!out_.ready().empty()) ev |= POLLOUT;
    if (ev != events_) m_.set_fd_events(watch_, events_ = ev);
}

void HostLine::ready(short revents) {
    if (revents & POLLOUT) flush_out();
    if (revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) {
        uint8_t buf[4096];
        const size_t header = packet_ ? 1 : 0;
        while (watch_) {
            const size_t room = in_.room();
            // No room: in packet mode one byte still reads a waiting status (or only the
            // data mark, taking nothing).
            if (!room && !(header && (revents & POLLPRI))) break;
            size_t want = room + header < sizeof buf ? room + header : sizeof buf;
            ssize_t n = ::read(fd_, buf, want);
            if (n > 0) {
                got_input(buf, size_t(n));
                // A short read emptied what the kernel held; more wakes the wait again.
                if (size_t(n) < want || !room) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            hung_up(n == 0 ? 0 : errno);
            return;
        }
        if (watch_ && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) {
            hung_up(EIO);
            return;
        }
        if (!in_.room()) in_full_ = true;
    }
    update_events();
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
    if (fd_ < 0 || !watch_) return;
    uint8_t buf[4096];
    bool wrote = false;
    while (!out_.ready().empty()) {
        size_t n = 0;
        for (uint8_t b : out_.ready()) {
            buf[n++] = b;
            if (n == sizeof buf) break;
        }
        // A socket whose peer is gone must give EPIPE, not end the process with SIGPIPE.
        ssize_t w = socket_ ? ::send(fd_, buf, n, MSG_NOSIGNAL) : ::write(fd_, buf, n);
        if (w > 0) {
            out_.consumed(size_t(w));
            wrote = true;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        break;  // EAGAIN: POLLOUT says when; an error: the read side reports it
    }
    if (wrote || !out_.ready().empty()) on_written(!out_.ready().empty());
    update_events();
}

}  // namespace endpoint

/*
 * Carries bytes between a descriptor and an owner that is told of events through callbacks, driven
 * by the event loop's descriptor watches. AddressConnect tries a list of addresses in order and
 * hands the first socket that connects to ByteChannel, which adopts it and reports the connection.
 * From then on ready() turns poll results into owner callbacks, and update() recomputes what to
 * wait for from the owner's wishes and the queued output. An owner may stop the channel inside a
 * callback, so running_ is tested again before the descriptor is used further.
 */
#include "endpoint/byte_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/event_loop.h"

namespace endpoint {

// A host with a colon is an IPv6 literal and gets brackets, so a port can follow unambiguously:
// "::1" with port 23 reads "[::1]:23".
std::string host_text(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The numeric flags keep this from waiting on a name lookup.
std::string sockaddr_text(const sockaddr* sa, socklen_t len) {
    char h[NI_MAXHOST], s[NI_MAXSERV];
    if (getnameinfo(sa, len, h, sizeof h, s, sizeof s, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "?";
    return host_text(h) + ":" + s;
}

// Reading SO_ERROR also clears it, so the result has to be kept, not asked for again.
int connect_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
}

// Copies each address in list order, so the result does not depend on the addrinfo list staying
// allocated.
std::vector<SockAddr> addresses_of(const ::addrinfo* list) {
    std::vector<SockAddr> v;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        SockAddr sa;
        std::memcpy(&sa.storage, a->ai_addr, a->ai_addrlen);
        sa.len = a->ai_addrlen;
        v.push_back(sa);
    }
    return v;
}

// ---- connecting over an address list ----

void AddressConnect::start(std::vector<SockAddr> addrs) {
    stop();
    addrs_ = std::move(addrs);
    at_ = 0;
    err_ = 0;
    refused_ = false;
    next();
}

void AddressConnect::stop() {
    if (watch_) m_.unwatch_fd(watch_);
    watch_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Tries addresses from at_ on until one connects, is in progress, or the list ends. An immediate
// success calls up before start() returns. An empty list fails with EHOSTUNREACH.
void AddressConnect::next() {
    for (; at_ < addrs_.size(); ++at_) {
        const SockAddr& a = addrs_[at_];
        int fd = ::socket(a.sa()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err_ = errno;
            continue;
        }
        if (prepare) prepare(fd);
        if (::connect(fd, a.sa(), a.len) == 0) {
            if (up) up(fd, sockaddr_text(a.sa(), a.len));
            return;
        }
        if (errno == EINPROGRESS) {
            fd_ = fd;
            watch_ = m_.watch_fd(fd, POLLOUT, [this](short) { done(); });
            return;
        }
        err_ = errno;
        // Remembered for the whole list, while err_ keeps just the last error: a refusal followed
        // by a timeout reports the timeout with refused true.
        if (err_ == ECONNREFUSED) refused_ = true;
        ::close(fd);
    }
    if (failed) failed(err_ ? err_ : EHOSTUNREACH, refused_);
}

void AddressConnect::done() {
    const int err = connect_error(fd_);
    m_.unwatch_fd(watch_);
    watch_ = 0;
    // fd_ is let go before up runs: the descriptor then belongs to the receiver, and the stop()
    // reached through adopt() and close() must not close it.
    const int fd = fd_;
    fd_ = -1;
    if (err == 0) {
        const SockAddr& a = addrs_[at_];
        if (up) up(fd, sockaddr_text(a.sa(), a.len));
        return;
    }
    ::close(fd);
    err_ = err;
    if (err == ECONNREFUSED) refused_ = true;
    ++at_;
    next();
}

// ---- the channel ----

ByteChannel::ByteChannel(pc::EventLoop& m, Events& events, size_t out_capacity)
    : m_(m), events_(events), out_capacity_(out_capacity) {}

ByteChannel::~ByteChannel() { close(); }

// Takes ownership of fd; close() closes it later.
void ByteChannel::adopt(int fd, bool socket) {
    close();
    fd_ = fd;
    socket_ = socket;
    written_ = 0;
    running_ = true;
    update();
}

void ByteChannel::connect(std::vector<SockAddr> addrs, std::function<void(int fd)> prepare) {
    close();
    if (!dial_) {
        dial_ = std::make_unique<AddressConnect>(m_);
        dial_->up = [this](int fd, std::string peer) {
            adopt(fd, true);
            events_.channel_connected(std::move(peer));
        };
        dial_->failed = [this](int err, bool refused) { events_.channel_connect_failed(err, refused); };
    }
    dial_->prepare = std::move(prepare);
    dial_->start(std::move(addrs));
}

// Ends the watching but keeps the descriptor open and the queued output in place; close() drops
// those too.
void ByteChannel::stop() {
    if (watch_) m_.unwatch_fd(watch_);
    watch_ = 0;
    watched_ = 0;
    running_ = false;
    parked_ = false;
}

void ByteChannel::close() {
    if (dial_) dial_->stop();
    stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    out_.clear();
}

void ByteChannel::update() {
    if (!running_) return;
    short ev = events_.channel_events();
    if (!out_.empty()) ev |= POLLOUT;
    if (parked_) {
        // While parked, queued output alone does not bring the watch back; the owner must want
        // input again.
        if (!(ev & POLLIN)) return;
        parked_ = false;
    }
    watch(ev);
}

void ByteChannel::watch(short ev) {
    if (!watch_) {
        watched_ = ev;
        watch_ = m_.watch_fd(fd_, ev, [this](short r) { ready(r); });
    } else if (ev != watched_) {
        m_.set_fd_events(watch_, watched_ = ev);
    }
}

void ByteChannel::ready(short revents) {
    if (revents & POLLOUT) {
        events_.channel_writable();
        if (!running_) return;
    }
    constexpr short kHangUp = POLLHUP | POLLERR | POLLNVAL;
    if (revents & (POLLIN | POLLPRI | kHangUp)) {
        uint8_t buf[4096];
        // A copy, because POLLPRI is dropped after the first read while the tests below still need
        // the original revents.
        short rev = revents;
        for (;;) {
            size_t want = events_.channel_room(rev);
            if (want == 0) break;
            if (want > sizeof buf) want = sizeof buf;
            ssize_t n = ::read(fd_, buf, want);
            if (n > 0) {
                events_.channel_input(buf, size_t(n));
                if (!running_) return;
                // A short read emptied what the kernel held; more wakes the wait again.
                if (size_t(n) < want) break;
                rev &= short(~POLLPRI);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // 0 means an orderly end of file, anything else is the read's errno.
            events_.channel_hung_up(n == 0 ? 0 : errno);
            if (!running_) return;
            revents &= short(~kHangUp);  // told already
            break;
        }
    }
    if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        events_.channel_far_shut();
        if (!running_) return;
    }
    if ((revents & kHangUp) && !(revents & POLLIN)) {
        if (watched_ & POLLIN) {  // nothing left to read
            events_.channel_hung_up(socket_ ? connect_error(fd_) : EIO);
            if (!running_) return;
        } else {
            // What the far side sent before it went is read once the owner has room: until
            // then the fd leaves the wait, which would report the hang-up over and over.
            m_.unwatch_fd(watch_);
            watch_ = 0;
            watched_ = 0;
            parked_ = true;
            return;
        }
    }
    update();
}

// May send less than n: a full kernel buffer ends the loop with *err at 0, and the caller keeps
// the rest.
size_t ByteChannel::send(const uint8_t* p, size_t n, int* err) {
    int e = fd_ < 0 ? EBADF : 0;
    size_t sent = 0;
    while (!e && sent < n) {
        // A socket whose peer is gone must give EPIPE, not end the process with SIGPIPE.
        ssize_t w = socket_ ? ::send(fd_, p + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::write(fd_, p + sent, n - sent);
        if (w > 0) {
            sent += size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // POLLOUT says when
        e = w < 0 ? errno : EPIPE;
    }
    written_ += sent;
    if (err) *err = e;
    return sent;
}

// Takes what fits and returns that count: with capacity 10 and 8 bytes held, 5 offered gives 2. It
// neither writes nor updates the watch.
size_t ByteChannel::queue(const uint8_t* p, size_t n) {
    const size_t room = out_.size() < out_capacity_ ? out_capacity_ - out_.size() : 0;
    const size_t take = n < room ? n : room;
    out_.append(reinterpret_cast<const char*>(p), take);
    return take;
}

int ByteChannel::flush() {
    if (out_.empty()) return 0;
    int err = 0;
    // Only the sent front is erased, so unsent bytes keep their order for the next flush, even
    // after an error.
    out_.erase(0, send(reinterpret_cast<const uint8_t*>(out_.data()), out_.size(), &err));
    return err;
}

}  // namespace endpoint

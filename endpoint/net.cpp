#include "endpoint/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_acked
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pc/event_loop.h"

namespace endpoint {

const char* net_kind_name(NetKind k) {
    switch (k) {
    case NetKind::Tcp: return "tcp";
    case NetKind::Listen: return "listen";
    case NetKind::Telnet: return "telnet";
    case NetKind::Rfc2217: return "rfc2217";
    }
    return "?";
}

namespace {

// Five digits at most keep v at 99999 or less, so the sum cannot overflow: "70000" passes the loop
// and then fails the range check. port is written only on success.
bool parse_port(std::string_view s, bool zero_ok, uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535 || (v == 0 && !zero_ok)) return false;
    port = uint16_t(v);
    return true;
}

// What a line carries in `seconds`, in bytes (ten bits a character: start, eight, stop).
int line_bytes(uint32_t bps, uint32_t seconds) { return int(uint64_t(bps) * seconds / 10); }

}  // namespace

// The window scale is chosen at the handshake from the receive buffer, so the buffer is
// set before it: sized for the fastest line, the scale is 0 and the window can later be
// narrowed to a few hundred bytes exactly. Small segments, and a small buffer, keep the
// peer's kernel from growing its send buffer to megabytes that would all still be on
// their way to a slow line after the peer has gone.
void size_for_line(int fd) {
    int rcv = line_bytes(kFastestBps, kWindowSeconds) / 2;  // the kernel doubles it
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    int mss = kSegment;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

// The buffer for the line's present rate. It bounds what waits unread in the kernel (the
// window offered shrinks as unread data fills it); it counts the kernel's overhead too, so
// a little less than kWindowSeconds of the line fits. The window never offers more than
// kWindowSeconds. The kernel raises either to its minimum (about two kilobytes of buffer).
void window_for_line(int fd, uint32_t bps) {
    int w = std::max(line_bytes(bps, kWindowSeconds), 2);
    int half = w / 2;  // the kernel doubles it
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof half);
    setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &w, sizeof w);
}

void turn_away(int fd) {
    (void)::send(fd, kBusyReason.data(), kBusyReason.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void accept_waiting(int listen_fd, size_t most, const std::function<void(int fd, std::string peer)>& take) {
    for (size_t i = 0; i < most; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;  // that peer gave up; others wait
            return;
        }
        take(fd, sockaddr_text(reinterpret_cast<const sockaddr*>(&ss), len));
    }
}

int listen_socket(const sockaddr* addr, socklen_t len, uint16_t& port, std::string& why, bool line_sized) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (line_sized) size_for_line(fd);  // the accepted connections inherit it
    if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

std::string parse_net_address(NetKind kind, std::string_view text, std::string& host, uint16_t& port) {
    const bool listen = kind == NetKind::Listen;
    const std::string what = std::string(net_kind_name(kind)) + ":" + std::string(text);
    std::string_view h, p;
    // The last colon splits host from port: "[::1]:23" gives "[::1]" and "23", and the brackets
    // then come off. "::1:23" would leave "::1" without brackets, which is refused because it
    // could also be an address with no port.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (!listen) return "'" + what + "': give HOST:PORT";
        h = "127.0.0.1";
        p = text;
    } else {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        else if (h.find(':') != std::string_view::npos)
            return "'" + what + "': write an IPv6 address in brackets, as [::1]:PORT";
        // This comes after the brackets are removed, so "[]:23" is caught as well as ":23".
        if (h.empty()) return "'" + what + "': the host is missing";
    }
    if (!parse_port(p, listen, port))
        return "'" + what + "': the port must be a number from " + (listen ? "0" : "1") + " to 65535";
    // host and port are written only when the whole text is good; after an error the caller still
    // has its old values.
    host = std::string(h);
    return {};
}

NetPlug::NetPlug(pc::EventLoop& m, NetKind kind, std::string host, uint16_t port)
    : m_(m), kind_(kind), host_(std::move(host)), port_no_(port) {
    in_.on_room = [this] { update_events(); };
    // What came before a close has all entered the UART: the lines drop now.
    in_.on_idle = [this] {
        if (!connected()) set_lines(0);
    };
    out_.on_ready = [this](size_t) { sent_ready(); };
}

NetPlug::~NetPlug() {
    if (conn_) plugged_into(nullptr);
    if (answer_timer_) m_.cancel(answer_timer_);
    ch_.close();
    if (listen_watch_) m_.unwatch_fd(listen_watch_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string NetPlug::describe() const {
    // Before listening succeeds local_port_ is 0 and the requested port is shown; afterwards a
    // request for port 0 shows the port the system picked.
    uint16_t p = kind_ == NetKind::Listen && local_port_ ? local_port_ : port_no_;
    return std::string(net_kind_name(kind_)) + " " + host_text(host_) + ":" + std::to_string(p);
}

bool NetPlug::open(std::string& error) {
    const std::string where = std::string(net_kind_name(kind_)) + ":" + host_text(host_) + ":" + std::to_string(port_no_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (kind_ == NetKind::Listen) hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    else hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port_no_);
    int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        error = where + ": cannot find the host: " + gai_strerror(rc);
        return false;
    }
    addrs_ = addresses_of(res);
    freeaddrinfo(res);
    if (kind_ != NetKind::Listen) return true;

    std::string why = "no address";
    for (size_t i = 0; i < addrs_.size(); ++i) {
        int fd = listen_socket(addrs_[i].sa(), addrs_[i].len, local_port_, why, true);
        if (fd < 0) continue;
        listen_fd_ = fd;
        listen_watch_ = m_.watch_fd(fd, POLLIN, [this](short) { accept_peer(); });
        return true;
    }
    error = where + ": cannot listen: " + why;
    return false;
}

// ---- the UART's side ----

void NetPlug::plugged_into(wire::Connector* c) {
    if (!c) {
        in_.attach(nullptr);
        out_.detach();
        if (conn_) batch_.cancel(*conn_);
        conn_ = nullptr;
        return;
    }
    conn_ = c;
    dte_outputs_ = c->outputs();
    in_.attach(c);
    c->set_inputs(lines_);
    update_rx_hold();
    if (!connected() && (kind_ == NetKind::Rfc2217 || (connecting_kind() && (dte_outputs_ & wire::kDTR)))) connect();
}

void NetPlug::transmitted(const wire::Frame& f) {
    if (connected() && conn_) out_.sent(conn_->clock(), f);
    else drop_unconnected(1);  // a line with nothing at its far end
}

// What the PC sends while no peer is connected goes nowhere: counted, and said once for
// each time the line is down, so no loss is silent and none floods the notices.
void NetPlug::drop_unconnected(size_t n) {
    lost_tx_ += n;
    if (n == 0 || unconnected_loss_noticed_) return;
    unconnected_loss_noticed_ = true;
    notice(describe() + ": what the PC sent while no peer was connected did not reach any peer");
}

// An rfc2217 server is told of both the start and the end of a break. Telnet has a single command
// for it, sent at the start, and a raw line carries nothing.
void NetPlug::break_changed(bool on) {
    if (port_) port_->set_break(on);
    else if (telnet_ && on) telnet_->send_command(kTelnetBRK);
    write_socket();
}

void NetPlug::outputs_changed(uint8_t lines) {
    const bool was = dte_outputs_ & wire::kDTR, now = lines & wire::kDTR;
    dte_outputs_ = lines;
    update_rx_hold();
    if (port_) {
        port_->set_outputs(lines);  // the remote port's DTR goes off before the hang-up
        write_socket();
    }
    if (was && !now && (connected() || ch_.connecting())) down("DTR dropped", false);
    if (!was && now && !connected() && connecting_kind()) connect();
}

// RTS off stops the far side: the socket is left unread (TCP's window closes on the peer)
// and what was read already waits in the pacer. On rfc2217 the remote port's RTS goes to
// its own device, and a PC that never raised RTS takes what that device sends; once it has
// raised RTS, dropping it holds back here what is on its way.
void NetPlug::update_rx_hold() {
    const bool rts = dte_outputs_ & wire::kRTS;
    if (rts) rts_seen_ = true;
    const bool hold = !rts && (kind_ != NetKind::Rfc2217 || rts_seen_);
    if (hold == rx_held_) return;
    rx_held_ = hold;
    in_.pause(hold);
    update_events();
}

void NetPlug::line_changed(wire::BitRate rate, const wire::FrameFormat& format) {
    if (connected()) window_for_line(ch_.fd(), rate.bps());
    if (!port_) return;
    port_->set_line(rate.bps(), format);
    write_socket();
}

// ---- connecting and accepting ----

void NetPlug::connect() {
    if (addrs_.empty() || connected() || ch_.connecting()) return;
    connect_error_ = "no address";
    ch_.connect(addrs_, [](int fd) { size_for_line(fd); });
}

void NetPlug::channel_connect_failed(int err, bool) {
    connect_error_ = std::strerror(err);
    std::string text = describe() + ": cannot connect: " + connect_error_;
    event("close", text);
    notice(text);
}

// One peer at a time: each other one is told why and closed at once, not left waiting.
void NetPlug::accept_peer() {
    accept_waiting(listen_fd_, kAcceptBurst, [this](int fd, std::string peer) {
        if (!connected()) {
            ch_.adopt(fd, true);
            return up(std::move(peer));
        }
        turn_away(fd);
        ++turned_away_;
        event("close", "refused " + peer + ": " + peer_ + " is connected");
    });
}

void NetPlug::up(std::string peer) {
    const int fd = ch_.fd();
    peer_ = std::move(peer);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A serial line's worth of output waits here, not seconds of it in the kernel.
    int unsent = kKernelUnsent;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    window_for_line(fd, conn_ ? conn_->rate().bps() : kFastestBps);
    held_ = false;
    event("open", "connected " + peer_);
    if (kind_ == NetKind::Telnet) {
        telnet_ = std::make_unique<Telnet>(static_cast<Telnet::Events&>(*this), false);
        telnet_->start();
    } else if (kind_ == NetKind::Rfc2217) {
        port_ = std::make_unique<Rfc2217Client>(static_cast<Rfc2217Client::Events&>(*this));
        if (conn_) {
            port_->set_line(conn_->rate().bps(), conn_->format());
            port_->set_break(conn_->sending_break());
        }
        port_->set_outputs(dte_outputs_);
        port_->start();
        answer_timer_ = m_.schedule(m_.now() + answer_timeout_, [this] {
            answer_timer_ = 0;
            if (port_) port_->no_answer();
        });
    }
    update_lines();
    write_socket();
}

void NetPlug::down(std::string why, bool drain) {
    if (!connected() && !ch_.connecting()) return;
    if (connected()) {
        const InKernel k = in_kernel();
        const size_t undelivered = ch_.queued() + out_.ready().size() + k.unsent;
        if (undelivered) {
            lost_tx_ += undelivered;
            notice(describe() + ": " + std::to_string(undelivered) + " bytes the PC sent did not reach " + peer_ +
                   " (" + why + ")");
        }
        unconfirmed_tx_ += k.unacknowledged;
        if (k.unacknowledged)
            notice(describe() + ": " + std::to_string(k.unacknowledged) + " bytes the PC sent were on their way to " +
                   peer_ + ", not yet acknowledged, and may not have reached it (" + why + ")");
    }
    unconnected_loss_noticed_ = false;
    ch_.close();
    if (answer_timer_) m_.cancel(answer_timer_);
    answer_timer_ = 0;
    telnet_.reset();
    port_.reset();
    out_.consumed(out_.ready().size());
    event("close", why);
    held_ = false;
    if (!drain) in_.clear();
    set_lines(lines_ & ~wire::kCTS);  // nothing more can be carried
    // What came before the close still reaches the UART (once RTS lets it); the lines
    // drop after it (on_idle).
    if (in_.idle()) set_lines(0);
    else in_.want_idle();
}

// ---- the socket ----

void NetPlug::channel_hung_up(int err) {
    down(err ? std::string("connection lost: ") + std::strerror(err) : "closed by the peer", true);
}

// How much may be read now. While RTS holds the peer a protocol line still reads a little
// (kHeldAhead characters wait in the paused pacer), so the server's notifications and
// negotiations are taken even if some data comes first: a remote port's modem lines change
// whatever RTS says, and what its device sent before it saw RTS drop is on its way.
size_t NetPlug::read_room() const {
    if (!connected() || ch_.queued() > kMaxPending / 2) return 0;
    if (!rx_held_) return in_.room();
    if (!telnet_ && !port_) return 0;
    const size_t most = in_.capacity() + kHeldAhead;
    return in_.waiting() < most ? most - in_.waiting() : 0;
}

bool NetPlug::can_read() const { return read_room() > 0; }

// The socket is watched for input once half the pacer is free: a read a burst, not one a
// character (TCP keeps the rest meanwhile).
bool NetPlug::wants_input() const {
    return can_read() && (rx_held_ || in_.room() >= (in_.capacity() + 1) / 2);
}

void NetPlug::channel_input(const uint8_t* p, size_t n) {
    if (port_) port_->receive(p, n);
    else if (telnet_) telnet_->receive(p, n);
    else telnet_data(p, n);
    if ((port_ && port_->mode() == Rfc2217Client::Mode::Failed) || (telnet_ && telnet_->failed())) {
        down(telnet_ ? telnet_->failure() : "the server broke the telnet protocol", true);
        return;
    }
    write_socket();  // protocol answers
}

// A character the UART sent is ready: while more frames follow and the socket takes all,
// it waits for the batch (OutBatch); otherwise, and while anything backs up (CTS follows
// the backlog), it goes at once.
void NetPlug::sent_ready() {
    if (!batch_.collects() || !connected() || !conn_ || ch_.queued() > 0 || out_.ready().size() >= OutBatch::kMost ||
        (port_ && port_->suspended())) {
        pump_out();
        return;
    }
    batch_.later(*conn_);
}

void NetPlug::pump_out() {
    if (!connected()) {
        const size_t n = out_.ready().size();  // frames that ended after the connection went
        out_.consumed(n);
        drop_unconnected(n);
        return;
    }
    while (!out_.ready().empty() && ch_.queued() < 4096 && !(port_ && port_->suspended())) {
        uint8_t chunk[512];
        size_t n = 0;
        for (auto it = out_.ready().begin(); it != out_.ready().end() && n < sizeof chunk; ++it) chunk[n++] = *it;
        out_.consumed(n);
        if (port_) port_->send(chunk, n);
        else if (telnet_) telnet_->send(chunk, n);
        else queue_out(chunk, n);
    }
    write_socket();
}

// Bounded at kMaxPending; the socket is not read past half of it, so this is never full.
void NetPlug::queue_out(const uint8_t* p, size_t n) { lost_tx_ += n - ch_.queue(p, n); }

void NetPlug::write_socket() {
    if (!connected()) return;
    if (int err = ch_.flush()) {
        down(std::string("connection lost: ") + std::strerror(err), true);
        return;
    }
    update_hold();
    update_events();
}

void NetPlug::update_hold() {
    const bool was = held_;
    if (out_.ready().size() >= kHoldAt) held_ = true;
    else if (out_.ready().empty() && ch_.queued() <= kReleaseAt) held_ = false;
    if (held_ != was) update_lines();
}

NetPlug::InKernel NetPlug::in_kernel() const {
    InKernel k;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(ch_.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
        return k;
    const uint64_t held = info.tcpi_bytes_acked < ch_.written() ? ch_.written() - info.tcpi_bytes_acked : 0;
    k.unsent = size_t(std::min<uint64_t>(info.tcpi_notsent_bytes, held));
    k.unacknowledged = size_t(held) - k.unsent;
    return k;
}

void NetPlug::update_events() { ch_.update(); }

short NetPlug::channel_events() {
    short ev = 0;
    if (wants_input()) ev |= POLLIN;
    if (!out_.ready().empty() && !(port_ && port_->suspended())) ev |= POLLOUT;
    return ev;
}

// ---- what the protocols hand back ----

void NetPlug::telnet_data(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) in_.push({p[i], 0});
}

void NetPlug::telnet_command(uint8_t cmd) {
    // A break enters the UART as a zero character with the break mark; other commands are ignored.
    if (cmd == kTelnetBRK) in_.push({0, kMarkBreak});
}

void NetPlug::telnet_failed(std::string_view why) { notice(describe() + ": " + std::string(why)); }

void NetPlug::port_char(uint8_t c, uint8_t errors) {
    uint8_t marks = 0;
    if (errors & kLineParity) marks |= kMarkParity;
    if (errors & kLineFraming) marks |= kMarkFraming;
    if (errors & kLineBreak) marks |= kMarkBreak;
    in_.push({c, marks});
}

// The argument is not used, because update_lines() reads the lines from port_ and also applies the
// CTS hold.
void NetPlug::port_modem_lines(uint8_t) { update_lines(); }

void NetPlug::port_mode(Rfc2217Client::Mode m, std::string_view why) {
    event("open", std::string(mode_name(m)) + ": " + std::string(why));
    if (m != Rfc2217Client::Mode::ComPort) notice(describe() + ": " + std::string(why));
    // Any settled mode ends the wait for an answer; while still negotiating the timer keeps
    // running.
    if (m != Rfc2217Client::Mode::Negotiating && answer_timer_) {
        m_.cancel(answer_timer_);
        answer_timer_ = 0;
    }
    update_lines();
}

void NetPlug::update_lines() {
    if (!connected()) return;  // down() drops them
    uint8_t l = wire::kCTS | wire::kDSR | wire::kDCD;
    // The remote port's own lines are used, even during negotiation, unless the server turned out
    // to be plain telnet. The hold can only take CTS away, never add it.
    if (port_ && port_->mode() != Rfc2217Client::Mode::PlainTelnet) l = port_->modem_lines();
    if (held_) l &= uint8_t(~wire::kCTS);
    set_lines(l);
}

void NetPlug::set_lines(uint8_t lines) {
    // Stored even with no connector, so that plugged_into() can present it later.
    lines_ = lines;
    if (conn_) conn_->set_inputs(lines);
}

void NetPlug::notice(std::string text) {
    // The first 32 notices are kept and later ones dropped, so a line that keeps failing cannot
    // grow the list without end.
    if (notices_.size() < 32) notices_.push_back(std::move(text));
}

}  // namespace endpoint

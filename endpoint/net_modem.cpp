#include "endpoint/net_modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "endpoint/net.h"
#include "endpoint/text_file.h"
#include "pc/event_loop.h"
#include "wire/hayes_modem.h"
#include "wire/phone_book.h"

namespace endpoint {

// A name look-up on a thread of its own. The thread keeps the result here and rings the
// machine's wake-up, unless the call has gone meanwhile.
struct TcpCall::Lookup {
    std::mutex mu;
    pc::EventLoop* machine = nullptr;  // null once the call is gone
    bool done = false;
    int rc = 0;
    std::vector<SockAddr> addrs;
};

TcpCall::TcpCall(pc::EventLoop& m, std::string host, uint16_t port, bool telnet, wire::NetCall::Events* events)
    : m_(m), host_(std::move(host)), port_(port), telnet_on_(telnet), events_(events) {
    peer_ = host_text(host_) + ":" + std::to_string(port_);
    resolve();
}

TcpCall::TcpCall(pc::EventLoop& m, int fd, std::string peer, bool telnet)
    : m_(m), port_(0), telnet_on_(telnet), peer_(std::move(peer)) {
    ch_.adopt(fd, true);
    become_up();
}

TcpCall::~TcpCall() {
    alive_.reset();
    if (lookup_) {
        std::lock_guard<std::mutex> g(lookup_->mu);
        lookup_->machine = nullptr;
    }
    if (wake_id_) m_.remove_wake_handler(wake_id_);
    ch_.close();
}

// Events go out from an event of their own, never from inside a call the modem makes.
void TcpCall::post(void (TcpCall::*fn)()) {
    // The weak pointer is tested before this is used, as the call may be destroyed between posting
    // and running.
    std::weak_ptr<bool> alive = alive_;
    m_.schedule(m_.now(), [this, alive, fn] {
        if (!alive.expired()) (this->*fn)();
    });
}

void TcpCall::tell_readable() {
    // Cleared before the callback, so that data arriving from then on can post a new event.
    readable_posted_ = false;
    if (events_) events_->net_readable();
}

// ---- connecting ----

void TcpCall::resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string service = std::to_string(port_);
    addrinfo* res = nullptr;
    if (getaddrinfo(host_.c_str(), service.c_str(), &hints, &res) == 0) {
        addrs_ = addresses_of(res);
        freeaddrinfo(res);
        connect();
        return;
    }
    // A name: looked up aside.
    lookup_ = std::make_shared<Lookup>();
    lookup_->machine = &m_;
    wake_id_ = m_.add_wake_handler([this] { lookup_done(); });
    std::thread([lk = lookup_, host = host_, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        std::vector<SockAddr> addrs;
        if (rc == 0) {
            addrs = addresses_of(res);
            freeaddrinfo(res);
        }
        std::lock_guard<std::mutex> g(lk->mu);
        lk->rc = rc;
        lk->addrs = std::move(addrs);
        lk->done = true;
        if (lk->machine) lk->machine->wake_host();
    }).detach();
}

void TcpCall::lookup_done() {
    if (!lookup_ || state_ != State::Resolving) return;
    {
        std::lock_guard<std::mutex> g(lookup_->mu);
        if (!lookup_->done) return;
        addrs_ = std::move(lookup_->addrs);
        if (lookup_->rc != 0) addrs_.clear();
    }
    m_.remove_wake_handler(wake_id_);
    wake_id_ = 0;
    if (addrs_.empty()) return fail(wire::NetFailure::NoHost);
    connect();
}

void TcpCall::connect() {
    state_ = State::Connecting;
    ch_.connect(addrs_);
}

void TcpCall::channel_connected(std::string peer) {
    peer_ = std::move(peer);
    become_up();
}

void TcpCall::channel_connect_failed(int, bool refused) {
    fail(refused ? wire::NetFailure::Refused : wire::NetFailure::Unreachable);
}

void TcpCall::fail(wire::NetFailure why) {
    state_ = State::Failed;
    failure_ = why;
    // Posted, since a failure can come up while the constructor is still running and the dialer
    // has not yet returned the call.
    post(&TcpCall::tell_failed);
}

void TcpCall::become_up() {
    state_ = State::Up;
    int one = 1;
    setsockopt(ch_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (telnet_on_) {
        telnet_ = std::make_unique<Telnet>(static_cast<Telnet::Events&>(*this), false);
        telnet_->start();
    }
    flush();
    post(&TcpCall::tell_up);
}

// ---- the socket ----

size_t TcpCall::channel_room(short) { return !eof_ && in_.size() < kInRoom ? kInRoom - in_.size() : 0; }

void TcpCall::channel_input(const uint8_t* p, size_t n) {
    bool was_empty = in_.empty();
    if (telnet_) telnet_->receive(p, n);
    else in_.append(reinterpret_cast<const char*>(p), n);
    flush();  // protocol answers
    if (was_empty && !in_.empty() && !readable_posted_) {
        readable_posted_ = true;
        post(&TcpCall::tell_readable);
    }
}

void TcpCall::channel_hung_up(int) {
    eof_ = true;
    far_gone();
    post(&TcpCall::tell_readable);  // finished() may hold now
}

void TcpCall::far_gone() {
    if (far_closed_) return;
    far_closed_ = true;
    post(&TcpCall::tell_closed);
}

void TcpCall::flush() {
    if (state_ == State::Up && ch_.flush() != 0) {
        lost_ += ch_.drop_queued();
        eof_ = true;
        far_gone();
    }
    update_events();
}

void TcpCall::update_events() { ch_.update(); }

// The far side's close is heard while what it sent before is still read.
short TcpCall::channel_events() {
    short ev = 0;
    if (!eof_ && in_.size() < kInRoom) ev |= POLLIN;
    if (!far_closed_) ev |= POLLRDHUP;
    return ev;
}

size_t TcpCall::read(uint8_t* p, size_t max) {
    size_t n = std::min(max, in_.size());
    std::memcpy(p, in_.data(), n);
    in_.erase(0, n);
    // This may also bring back a watch that update_events() had removed when there was nothing to
    // wait for.
    if (n) update_events();  // room again: more from the socket at the next look
    return n;
}

void TcpCall::write(const uint8_t* p, size_t n) {
    // Bytes written before the call is up, or after the stream has ended, are not kept for later;
    // they count as lost.
    if (state_ != State::Up || eof_) {
        lost_ += n;
        return;
    }
    if (telnet_) telnet_->send(p, n);
    else telnet_output(p, n);
    flush();
}

void TcpCall::send_break() {
    if (!telnet_ || state_ != State::Up || eof_) return;
    telnet_->send_command(kTelnetBRK);
    flush();
}

void TcpCall::telnet_data(const uint8_t* p, size_t n) { in_.append(reinterpret_cast<const char*>(p), n); }

void TcpCall::telnet_output(const uint8_t* p, size_t n) { lost_ += n - ch_.queue(p, n); }

void TcpCall::telnet_failed(std::string_view) {
    // telnet_ is only marked as finished here and not destroyed, as this is called from inside it.
    eof_ = true;
    far_gone();
}

// ---- dialer, listener, phone book ----

std::unique_ptr<wire::NetCall> TcpDialer::dial(const std::string& host, uint16_t port, bool telnet,
                                               wire::NetCall::Events& events) {
    // The call keeps a pointer to events, so events must outlive it. Even if the connection is
    // made at once, the outcome is posted and comes after this returns.
    return std::make_unique<TcpCall>(m_, host, port, telnet, &events);
}

ModemListener::ModemListener(pc::EventLoop& m, wire::HayesModem& modem, std::string addr, uint16_t port, bool telnet)
    : m_(m), modem_(modem), addr_(std::move(addr)), port_(port), telnet_(telnet) {}

ModemListener::~ModemListener() {
    if (watch_) m_.unwatch_fd(watch_);
    if (fd_ >= 0) ::close(fd_);
}

bool ModemListener::open(std::string& error) {
    const std::string where = "listen=" + host_text(addr_) + ":" + std::to_string(port_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port_);
    if (int rc = getaddrinfo(addr_.c_str(), service.c_str(), &hints, &res); rc != 0) {
        error = where + ": cannot find the address: " + gai_strerror(rc);
        return false;
    }
    std::string why = "no address";
    // The first address that can be listened on is used. The list is freed on both ways out, as
    // listen_socket() needs it only during the call.
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = listen_socket(a->ai_addr, a->ai_addrlen, local_port_, why);
        if (fd < 0) continue;
        fd_ = fd;
        watch_ = m_.watch_fd(fd, POLLIN, [this](short) { accept_one(); });
        freeaddrinfo(res);
        return true;
    }
    freeaddrinfo(res);
    error = where + ": cannot listen: " + why;
    return false;
}

// Every caller waiting is answered at once: one rings the modem, each other one hears why
// it is turned away (through a second handle on its connection, as the refused call closes
// its own).
void ModemListener::accept_one() {
    accept_waiting(fd_, NetPlug::kAcceptBurst, [this](int fd, std::string peer) {
        const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        auto call = std::make_unique<TcpCall>(m_, fd, std::move(peer), telnet_);
        if (modem_.offer_net_call(std::move(call))) {
            if (spare >= 0) ::close(spare);
            return;
        }
        ++refused_;
        if (spare >= 0) turn_away(spare);
    });
}

bool load_phone_book(const std::string& path, wire::PhoneBook& book, std::string& error) {
    std::string text;
    if (!read_text_file(path, text, error, "cannot read: ")) return false;
    return book.parse(text, path, error);
}

}  // namespace endpoint

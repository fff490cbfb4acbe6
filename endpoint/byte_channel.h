// One non-blocking host fd in the machine's one wait (pc/host_wait.h): a pty master, a
// terminal device, a socket. Every host endpoint moves its bytes through one: the pty, tty
// and switched lines (endpoint/host_line.h), the network lines (endpoint/net.h) and the
// modem's calls (endpoint/net_modem.h). Protocols (telnet, RFC 2217) stay filters on top.
//
// The channel owns the fd (closed with it) and makes the system calls; its owner
// (ByteChannel::Events) keeps every rule of its line: how much it takes in now, what it
// waits for, what a hang-up means.
// - Reading: when the fd is readable the channel reads into the owner's handler as long as
//   the owner has room, until a read comes back short (the kernel is empty: more wakes the
//   wait again). No room: the fd stays unread, so the kernel and then the far writer are
//   held back.
// - Writing: send() writes as far as the fd takes it now; queue() and flush() keep what it
//   did not take in a bounded buffer, written when the fd is writable.
// - The end: a read that gives 0 or an error, or a hang-up with nothing left to read, is
//   told once (channel_hung_up). A hang-up while the owner takes nothing takes the fd out of
//   the wait (it would report it over and over) until the owner has room again, so what
//   the far side sent before it went is still read.
// - Connecting: over a resolver's address list, one address after another, without
//   blocking (AddressConnect); the first that takes the connection is the channel's fd.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pc {
class EventLoop;
}

namespace endpoint {

// One address a host name resolved to.
struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Every address of a resolver's answer, in its order.
std::vector<SockAddr> addresses_of(const ::addrinfo* list);
// The outcome of a nonblocking connect once its socket is writable: 0, or the errno.
int connect_error(int fd);
// HOST as it stands before ":PORT" (an IPv6 address in brackets).
std::string host_text(const std::string& host);
// A socket address as "HOST:PORT", numeric ("?" when it has no such form).
std::string sockaddr_text(const sockaddr* sa, socklen_t len);

// Connects to each address in turn without blocking, in the machine's wait: the first that
// takes the connection is handed to `up` (the socket, now the caller's, and its address as
// text); when none does, `failed` gets the last error and whether an address refused. The
// callbacks run at a boundary, from start() or from the wait.
class AddressConnect {
public:
    explicit AddressConnect(pc::EventLoop& m) : m_(m) {}
    ~AddressConnect() { stop(); }
    AddressConnect(const AddressConnect&) = delete;
    AddressConnect& operator=(const AddressConnect&) = delete;

    std::function<void(int fd)> prepare;  // each socket, before its connect (may be empty)
    std::function<void(int fd, std::string peer)> up;
    std::function<void(int err, bool refused)> failed;

    void start(std::vector<SockAddr> addrs);
    // An attempt under way is given up (its socket closed); nothing is told.
    void stop();
    bool busy() const { return fd_ >= 0; }

private:
    void next();
    void done();

    pc::EventLoop& m_;
    std::vector<SockAddr> addrs_;
    size_t at_ = 0;
    int fd_ = -1;
    uint64_t watch_ = 0;
    int err_ = 0;
    bool refused_ = false;
};

class ByteChannel {
public:
    // What the owner hears, at a boundary (from the machine's wait or from a call of its own
    // that ends in one of these). Each may close or stop the channel.
    class Events {
    public:
        virtual ~Events() = default;
        // How many bytes to read now (at most; 0: none). `revents` as the wait gave them,
        // POLLPRI only for the first read of a wake (it announces one status byte).
        virtual size_t channel_room(short revents) = 0;
        virtual void channel_input(const uint8_t* p, size_t n) = 0;
        // The read side ended: 0 for the end of file (the peer closed), else the errno.
        virtual void channel_hung_up(int err) = 0;
        // What to wait for besides output of the channel's own buffer: POLLIN, POLLPRI,
        // POLLOUT (the owner has more to write), POLLRDHUP.
        virtual short channel_events() = 0;
        // The fd takes more (POLLOUT): the owner writes what it has (send, flush).
        virtual void channel_writable() = 0;
        // The far side shut its end (POLLRDHUP or a hang-up), told after what was read.
        virtual void channel_far_shut() {}
        // connect(): the connection is up (the channel's fd now), or none could be made.
        virtual void channel_connected(std::string peer) { (void)peer; }
        virtual void channel_connect_failed(int err, bool refused) { (void)err, (void)refused; }
    };

    // `out_capacity`: the most queue() keeps for the fd.
    ByteChannel(pc::EventLoop& m, Events& events, size_t out_capacity = 16 * 1024);
    ~ByteChannel();
    ByteChannel(const ByteChannel&) = delete;
    ByteChannel& operator=(const ByteChannel&) = delete;

    // Takes fd (non-blocking; now the channel's) and puts it in the wait. `socket`: written
    // without SIGPIPE when the peer has gone.
    void adopt(int fd, bool socket);
    // Connects over addrs (closing what it had); `prepare` sees each socket first.
    void connect(std::vector<SockAddr> addrs, std::function<void(int fd)> prepare = {});
    bool connecting() const { return dial_ && dial_->busy(); }
    // Out of the wait; the fd stays open (and the channel's) until close().
    void stop();
    // Out of the wait, a connect under way given up, the fd closed, what was queued dropped.
    void close();
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // In the wait (or out of it only until the owner takes input again after a hang-up).
    bool running() const { return running_; }
    void set_socket(bool on) { socket_ = on; }

    // Writes as far as the fd takes it now: how many bytes went; `err` (when given) gets 0,
    // or the errno that broke it.
    size_t send(const uint8_t* p, size_t n, int* err = nullptr);
    // Keeps bytes for the fd, as many as fit in the out capacity: how many it took.
    size_t queue(const uint8_t* p, size_t n);
    // Writes what is queued as far as the fd takes it: 0, or the errno that broke it.
    int flush();
    size_t queued() const { return out_.size(); }
    // Drops what is queued (the fd broke): how many bytes.
    size_t drop_queued() {
        const size_t n = out_.size();
        out_.clear();
        return n;
    }
    // Bytes the fd took since it was adopted.
    uint64_t written() const { return written_; }

    // Asks the owner what to wait for (channel_events) and waits for it.
    void update();

private:
    void ready(short revents);
    void watch(short ev);

    pc::EventLoop& m_;
    Events& events_;
    size_t out_capacity_;
    std::unique_ptr<AddressConnect> dial_;
    int fd_ = -1;
    uint64_t watch_ = 0;
    short watched_ = 0;
    bool running_ = false;
    bool parked_ = false;  // hung up while the owner took nothing: out of the wait until it does
    bool socket_ = false;
    std::string out_;
    uint64_t written_ = 0;
};

}  // namespace endpoint

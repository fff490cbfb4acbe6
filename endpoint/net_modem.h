// The virtual modem's network side over TCP: the connections it dials and the ones a
// listener offers it (wire/net_call.h), as telnet lines (endpoint/telnet.h: BINARY and
// SUPPRESS-GO-AHEAD offered, ECHO left to the far side, IAC escaped both ways) or as raw
// bytes.
//
// Host names are looked up on a thread of their own, so the machine never waits for a name
// server; numeric addresses need no look-up. Connecting is non-blocking; every fd is in the
// machine's one host wait. Bounded: at most kInRoom decoded bytes wait for the modem (the
// socket is not read meanwhile, so a fast sender is held back by TCP) and kMaxPending bytes
// for the socket (more is dropped and counted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/net.h"
#include "endpoint/telnet.h"
#include "wire/net_call.h"

namespace pc {
class EventLoop;
}

namespace wire {
class HayesModem;
class PhoneBook;
}  // namespace wire

namespace endpoint {

class TcpCall final : public wire::NetCall, private Telnet::Events, private ByteChannel::Events {
public:
    static constexpr size_t kInRoom = 256;
    static constexpr size_t kMaxPending = 16 * 1024;

    // A connection being made to host:port; its outcome comes as an event.
    TcpCall(pc::EventLoop& m, std::string host, uint16_t port, bool telnet, wire::NetCall::Events* events);
    // A connection a listener accepted (`fd` non-blocking), up already.
    TcpCall(pc::EventLoop& m, int fd, std::string peer, bool telnet);
    ~TcpCall() override;
    TcpCall(const TcpCall&) = delete;
    TcpCall& operator=(const TcpCall&) = delete;

    // wire::NetCall
    void set_events(wire::NetCall::Events* e) override { events_ = e; }
    bool up() const override { return state_ == State::Up; }
    size_t read(uint8_t* p, size_t max) override;
    bool finished() const override { return far_closed_ && eof_ && in_.empty(); }
    void write(const uint8_t* p, size_t n) override;
    void send_break() override;
    std::string peer() const override { return peer_; }

    size_t lost() const { return lost_; }

private:
    enum class State : uint8_t { Resolving, Connecting, Up, Failed, Closed };
    struct Lookup;

    // Telnet::Events
    void telnet_data(const uint8_t* p, size_t n) override;
    void telnet_output(const uint8_t* p, size_t n) override;
    void telnet_failed(std::string_view why) override;
    // ByteChannel::Events (the socket)
    size_t channel_room(short) override;
    void channel_input(const uint8_t* p, size_t n) override;
    void channel_hung_up(int err) override;
    short channel_events() override;
    void channel_writable() override { flush(); }
    void channel_far_shut() override { far_gone(); }
    void channel_connected(std::string peer) override;
    void channel_connect_failed(int err, bool refused) override;

    void resolve();
    void lookup_done();
    void connect();
    void become_up();
    void fail(wire::NetFailure why);
    void flush();
    void far_gone();
    void update_events();
    void post(void (TcpCall::*fn)());
    void tell_up() { if (events_) events_->net_up(); }
    void tell_failed() { if (events_) events_->net_failed(failure_); }
    void tell_readable();
    void tell_closed() { if (events_) events_->net_closed(); }

    pc::EventLoop& m_;
    std::string host_;
    uint16_t port_;
    bool telnet_on_;
    wire::NetCall::Events* events_ = nullptr;
    State state_ = State::Resolving;
    wire::NetFailure failure_ = wire::NetFailure::Unreachable;
    std::shared_ptr<Lookup> lookup_;
    uint64_t wake_id_ = 0;
    std::vector<SockAddr> addrs_;
    ByteChannel ch_{m_, *this, kMaxPending};  // queued: bytes for the socket
    std::unique_ptr<Telnet> telnet_;
    std::string in_;
    size_t lost_ = 0;
    bool far_closed_ = false;  // the far side shut its end (or the line broke)
    bool eof_ = false;         // the socket has nothing more to read
    bool readable_posted_ = false;
    std::string peer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Dials for a modem on machine `m`.
class TcpDialer final : public wire::NetDialer {
public:
    explicit TcpDialer(pc::EventLoop& m) : m_(m) {}
    std::unique_ptr<wire::NetCall> dial(const std::string& host, uint16_t port, bool telnet,
                                        wire::NetCall::Events& events) override;

private:
    pc::EventLoop& m_;
};

// `modem,listen=[ADDR:]PORT`: connections to ADDR:PORT (127.0.0.1 unless named) ring at
// the modem; one it cannot take (it is busy) is told why (kBusyReason) and closed at once.
class ModemListener {
public:
    ModemListener(pc::EventLoop& m, wire::HayesModem& modem, std::string addr, uint16_t port, bool telnet);
    ~ModemListener();
    ModemListener(const ModemListener&) = delete;
    ModemListener& operator=(const ModemListener&) = delete;

    // Binds and listens; false with `error` naming the address and the reason.
    bool open(std::string& error);
    uint16_t local_port() const { return local_port_; }
    // "127.0.0.1:2323", with the port actually bound.
    std::string where() const {
        return (addr_.find(':') != std::string::npos ? "[" + addr_ + "]" : addr_) + ":" + std::to_string(local_port_);
    }
    // Connections refused because the modem was busy.
    size_t refused() const { return refused_; }

private:
    void accept_one();

    pc::EventLoop& m_;
    wire::HayesModem& modem_;
    std::string addr_;
    uint16_t port_;
    bool telnet_;
    int fd_ = -1;
    uint64_t watch_ = 0;
    uint16_t local_port_ = 0;
    size_t refused_ = 0;
};

// Reads a phone book file (wire/phone_book.h), bounded as endpoint/text_file.h says. False
// with `error` ("FILE: cannot read: ..." or "FILE:LINE: ...").
bool load_phone_book(const std::string& path, wire::PhoneBook& book, std::string& error);

}  // namespace endpoint

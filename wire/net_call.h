// What the virtual modem needs from the network, with no OS call in it: a connection it
// dials or is offered (NetCall) and something that dials (NetDialer). endpoint/net_modem.h
// has them over TCP, as telnet or as raw bytes.
//
// Events come at instruction boundaries of the modem's clock, never from inside a call the
// modem makes on the NetCall, so the modem may destroy the NetCall from any event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

enum class NetFailure : uint8_t {
    Refused,      // the far host answered: nobody listens there (the line is busy)
    Unreachable,  // no route, time-out of the host's own, any other error
    NoHost,       // the name is not known
};

class NetCall {
public:
    class Events {
    public:
        virtual ~Events() = default;
        virtual void net_up() = 0;                    // the connection is made
        virtual void net_failed(NetFailure why) = 0;  // no connection will come
        virtual void net_readable() = 0;              // read() has bytes
        virtual void net_closed() = 0;                // the far side closed or the line broke
    };
    virtual ~NetCall() = default;  // closes the connection
    virtual void set_events(Events* e) = 0;
    virtual bool up() const = 0;
    // Bytes from the far side, at most `max`; taken only as the modem can pass them on,
    // so the rest waits in the network.
    virtual size_t read(uint8_t* p, size_t max) = 0;
    // Closed by the far side and nothing more to read.
    virtual bool finished() const = 0;
    // Bytes for the far side. Bounded: what the network does not take in time is dropped.
    virtual void write(const uint8_t* p, size_t n) = 0;
    // A break from the DTE (telnet BREAK; nothing on a raw line).
    virtual void send_break() = 0;
    // "127.0.0.1:2323", for messages.
    virtual std::string peer() const = 0;
};

class NetDialer {
public:
    virtual ~NetDialer() = default;
    // Starts a connection; its outcome comes as net_up or net_failed.
    virtual std::unique_ptr<NetCall> dial(const std::string& host, uint16_t port, bool telnet,
                                          NetCall::Events& events) = 0;
};

// A host to dial: "host:port", "host" (port 23), "[v6]:port" or "[v6]".
struct NetAddress {
    std::string host;  // without brackets, lower case
    uint16_t port = 23;
    bool operator==(const NetAddress&) const = default;
};

// The address a dial string (after ATD, upper case, no spaces) names, if it is one: a
// leading T or P is the dial modifier; what follows is an address when it holds '.', ':'
// or '[', or a letter that is no dial character (A-D, P, R, S, T, W). `bad` is set for a
// string that is meant as an address but is not a valid one (a bad port, a stray
// character).
std::optional<NetAddress> dial_address(std::string_view dial, bool& bad);

// "HOST:PORT", "HOST" (port 23), "[v6]:PORT" as a user writes it (any case). Nothing for a
// malformed one.
std::optional<NetAddress> parse_host_port(std::string_view text);

}  // namespace wire

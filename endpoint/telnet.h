// The telnet protocol of a client line, with no OS calls: bytes from the socket go in and
// come out as data bytes and events; data to send goes in and comes out as the bytes for
// the socket. libtelnet does the byte stream (IAC escaping both ways, commands,
// subnegotiations); option negotiation is ours (RFC 1143), because libtelnet's own hides a
// refusal of what we asked for, and a refused COM-PORT-OPTION must be seen.
//
// Options: BINARY and SUPPRESS-GO-AHEAD are offered and accepted both ways, ECHO is left to
// the server (its WILL ECHO is accepted, a DO ECHO refused), COM-PORT-OPTION is offered on
// our side when asked for, and everything else is refused. Until BINARY is agreed for a
// direction that direction is a network virtual terminal: CR goes out as CR NUL, and a NUL
// after CR is dropped on the way in.
//
// Memory is bounded: libtelnet keeps at most one subnegotiation (16 KiB). A longer one is
// dropped up to its end, never passed on as data. A far side that turns on compression we
// refused has broken the protocol: the line fails and takes in nothing more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace endpoint {

enum : uint8_t {
    kTelnetBinary = 0,
    kTelnetEcho = 1,
    kTelnetSga = 3,
    kTelnetComPort = 44,
};

enum : uint8_t {
    kTelnetSE = 240,
    kTelnetNOP = 241,
    kTelnetDM = 242,
    kTelnetBRK = 243,
    kTelnetGA = 249,
    kTelnetSB = 250,
    kTelnetWILL = 251,
    kTelnetWONT = 252,
    kTelnetDO = 253,
    kTelnetDONT = 254,
    kTelnetIAC = 255,
};

class Telnet {
public:
    // Everything the protocol hands back. Calls come from inside receive(), send() and
    // start(); none of them may destroy the Telnet.
    class Events {
    public:
        virtual ~Events() = default;
        // Data bytes from the far side, in order.
        virtual void telnet_data(const uint8_t* p, size_t n) = 0;
        // Bytes to write on the socket, in order.
        virtual void telnet_output(const uint8_t* p, size_t n) = 0;
        // An option became enabled or disabled; `local`: on our side (we WILL), else on
        // the far side's (it WILL).
        virtual void telnet_option(uint8_t /*opt*/, bool /*local*/, bool /*on*/) {}
        // The far side refused an option we asked for.
        virtual void telnet_refused(uint8_t /*opt*/, bool /*local*/) {}
        // A subnegotiation, without IAC SB opt and IAC SE, with IAC IAC undone.
        virtual void telnet_subnegotiation(uint8_t /*opt*/, const uint8_t* /*p*/, size_t /*n*/) {}
        // A command other than negotiation and subnegotiation (IAC BRK, IAC NOP, ...).
        virtual void telnet_command(uint8_t /*cmd*/) {}
        // The line failed for good (`why` says how); nothing more is taken in.
        virtual void telnet_failed(std::string_view /*why*/) {}
    };

    // `com_port`: offer COM-PORT-OPTION on our side and accept the far side's DO for it.
    Telnet(Events& events, bool com_port);
    ~Telnet();
    Telnet(const Telnet&) = delete;
    Telnet& operator=(const Telnet&) = delete;

    // Sends our offers: WILL and DO BINARY, WILL and DO SUPPRESS-GO-AHEAD, and WILL
    // COM-PORT-OPTION when offered. Once, when the connection is up.
    void start();
    // Bytes as they came from the socket, cut anywhere.
    void receive(const uint8_t* p, size_t n);
    // Data bytes for the far side.
    void send(const uint8_t* p, size_t n);
    void send_subnegotiation(uint8_t opt, const uint8_t* p, size_t n);
    void send_command(uint8_t cmd);

    bool local(uint8_t opt) const { return us_[opt] == Q::Yes; }
    bool remote(uint8_t opt) const { return him_[opt] == Q::Yes; }
    // Asked for and not yet answered.
    bool pending_local(uint8_t opt) const { return us_[opt] == Q::WantYes; }
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }

private:
    enum class Q : uint8_t { No, Yes, WantNo, WantYes };

    static void on_event(telnet_t*, telnet_event_t* ev, void* self);
    void event(telnet_event_t& ev);
    void negotiation(uint8_t cmd, uint8_t opt);
    void data_in(const uint8_t* p, size_t n);
    void fail(std::string_view why);
    void raw(uint8_t a, uint8_t b, uint8_t c);
    bool accept_local(uint8_t opt) const;
    bool accept_remote(uint8_t opt) const;

    Events& events_;
    bool com_port_;
    std::unique_ptr<telnet_t, void (*)(telnet_t*)> t_;
    std::array<Q, 256> us_{};
    std::array<Q, 256> him_{};
    bool skipping_ = false;      // inside a subnegotiation too long to keep
    bool cr_in_ = false;         // the last data byte in was CR
    bool failed_ = false;
    bool started_ = false;
    std::string failure_;
};

}  // namespace endpoint

// The client side of a remote serial port (RFC 2217, COM-PORT-OPTION over telnet), with no
// OS calls: the UART's settings, modem outputs and breaks in, the commands for the server
// out; the server's data, line-state and modem-state notifications in, characters (with
// their errors) and input lines out.
//
// Real servers differ, so nothing here waits for an answer: every change is sent as it
// happens, acknowledgements are noted and never required, answers to what was not asked
// and notifications that come before the option is agreed are taken as they come. Until
// the server agrees to COM-PORT-OPTION the settings are only remembered, and all of them
// go out when it does. A server that refuses the option (or, through no_answer(), never
// answers) leaves a plain telnet line, with a message saying so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/telnet.h"
#include "wire/connector.h"

namespace endpoint {

// COM-PORT-OPTION commands, client to server; the server answers with the same plus 100.
enum : uint8_t {
    kCpSignature = 0,
    kCpSetBaudrate = 1,
    kCpSetDatasize = 2,
    kCpSetParity = 3,
    kCpSetStopsize = 4,
    kCpSetControl = 5,
    kCpNotifyLinestate = 6,
    kCpNotifyModemstate = 7,
    kCpFlowSuspend = 8,
    kCpFlowResume = 9,
    kCpSetLinestateMask = 10,
    kCpSetModemstateMask = 11,
    kCpPurgeData = 12,
    kCpServer = 100,
};

// SET-CONTROL values.
enum : uint8_t {
    kCtlNoFlowControl = 1,
    kCtlBreakOn = 5,
    kCtlBreakOff = 6,
    kCtlDtrOn = 8,
    kCtlDtrOff = 9,
    kCtlRtsOn = 11,
    kCtlRtsOff = 12,
};

// Line-state bits as NOTIFY-LINESTATE carries them (the UART's LSR bits).
enum : uint8_t {
    kLineOverrun = 0x02,
    kLineParity = 0x04,
    kLineFraming = 0x08,
    kLineBreak = 0x10,
};

// What is asked of the server for the lines: every modem-line change, and the errors and
// breaks of received characters (not data-ready or the transmitter bits, which would
// bring a notification per character).
constexpr uint8_t kModemstateMask = 0xFF;
constexpr uint8_t kLinestateMask = kLineParity | kLineFraming | kLineBreak;

// RFC 2217 wire values.
uint8_t rfc2217_parity(wire::Parity p);      // 1 none, 2 odd, 3 even, 4 mark, 5 space
uint8_t rfc2217_stopsize(uint8_t stop_halves);  // 1 one, 2 two, 3 one and a half

class Rfc2217Client final : private Telnet::Events {
public:
    enum class Mode : uint8_t {
        Negotiating,  // COM-PORT-OPTION asked for, no answer yet
        ComPort,      // agreed: a remote serial port
        PlainTelnet,  // refused or never answered: a telnet line
        Failed,       // the protocol broke; nothing more is taken in
    };

    class Events {
    public:
        virtual ~Events() = default;
        // Characters for the UART, without errors.
        virtual void port_data(const uint8_t* p, size_t n) = 0;
        // One character with the errors (kLineParity, kLineFraming, kLineBreak) the server
        // reported for it.
        virtual void port_char(uint8_t c, uint8_t errors) = 0;
        // Bytes to write on the socket.
        virtual void port_output(const uint8_t* p, size_t n) = 0;
        // CTS, DSR, RI and DCD (wire::kCTS..kDCD) as the server last reported them.
        virtual void port_modem_lines(uint8_t /*lines*/) {}
        virtual void port_mode(Mode /*mode*/, std::string_view /*why*/) {}
        // A telnet command other than negotiation (IAC BRK from a plain telnet server).
        virtual void port_command(uint8_t /*cmd*/) {}
    };

    // Values the server acknowledged (or reported of its own accord).
    struct Reported {
        std::optional<uint32_t> bps;
        std::optional<uint8_t> datasize, parity, stopsize;
        std::string signature;  // at most kMaxSignature bytes
    };
    static constexpr size_t kMaxSignature = 128;

    explicit Rfc2217Client(Events& events);

    // Sends the telnet offers, COM-PORT-OPTION among them. Once, when the connection is up.
    void start();
    void receive(const uint8_t* p, size_t n) { telnet_.receive(p, n); }
    void send(const uint8_t* p, size_t n) { telnet_.send(p, n); }

    // The UART's rate and frame format, its DTR and RTS (wire::kDTR | kRTS), its break.
    void set_line(uint32_t bps, const wire::FrameFormat& format);
    void set_outputs(uint8_t lines);
    void set_break(bool on);

    // Still negotiating after the caller's time-out: carry on as a plain telnet line.
    void no_answer();

    Mode mode() const { return mode_; }
    // The server asked us to hold our data (FLOWCONTROL-SUSPEND) and has not resumed.
    bool suspended() const { return suspended_; }
    uint8_t modem_lines() const { return modem_lines_; }
    const Reported& reported() const { return reported_; }
    const Telnet& telnet() const { return telnet_; }

private:
    void telnet_data(const uint8_t* p, size_t n) override;
    void telnet_output(const uint8_t* p, size_t n) override { events_.port_output(p, n); }
    void telnet_option(uint8_t opt, bool local, bool on) override;
    void telnet_refused(uint8_t opt, bool local) override;
    void telnet_subnegotiation(uint8_t opt, const uint8_t* p, size_t n) override;
    void telnet_command(uint8_t cmd) override { events_.port_command(cmd); }
    void telnet_failed(std::string_view why) override;

    void set_mode(Mode m, std::string_view why);
    void command(uint8_t cmd, const uint8_t* value, size_t n);
    void control(uint8_t value) { command(kCpSetControl, &value, 1); }
    void server_message(uint8_t cmd, const uint8_t* p, size_t n);
    void flush_changes();  // sends what differs from what was last sent

    struct Line {
        std::optional<uint32_t> bps;
        std::optional<uint8_t> datasize, parity, stopsize;
        std::optional<bool> dtr, rts;
        bool brk = false;
    };

    Events& events_;
    Telnet telnet_;
    Mode mode_ = Mode::Negotiating;
    Line want_;  // the UART's present settings
    Line sent_;  // what the server was last told
    uint8_t pending_errors_ = 0;  // for the next character
    uint8_t modem_lines_ = 0;
    bool suspended_ = false;
    Reported reported_;
};

const char* mode_name(Rfc2217Client::Mode m);

}  // namespace endpoint

/*
 * Keeps a remote serial port's settings in step with the UART's over telnet. The setters write to
 * want_, and flush_changes() sends what differs from sent_, which it does only in ComPort mode. In
 * the other direction the Telnet member calls back with data and subnegotiations, which become
 * characters, modem lines and reported values. Line errors wait in pending_errors_ for the next
 * character.
 */
#include "endpoint/rfc2217.h"

namespace endpoint {

namespace {
constexpr char kSignature[] = "VARNEL remote port client";
}

uint8_t rfc2217_parity(wire::Parity p) {
    switch (p) {
    case wire::Parity::None: return 1;
    case wire::Parity::Odd: return 2;
    case wire::Parity::Even: return 3;
    case wire::Parity::Mark: return 4;
    case wire::Parity::Space: return 5;
    }
    return 1;
}

uint8_t rfc2217_stopsize(uint8_t stop_halves) {
    switch (stop_halves) {
    case 3: return 3;
    case 4: return 2;
    default: return 1;
    }
}

const char* mode_name(Rfc2217Client::Mode m) {
    switch (m) {
    case Rfc2217Client::Mode::Negotiating: return "negotiating";
    case Rfc2217Client::Mode::ComPort: return "remote port";
    case Rfc2217Client::Mode::PlainTelnet: return "plain telnet";
    case Rfc2217Client::Mode::Failed: return "failed";
    }
    return "?";
}

Rfc2217Client::Rfc2217Client(Events& events) : events_(events), telnet_(*this, true) {
    // telnet_ is built before mode_ gets its initial value, so a failure during its construction
    // is picked up here. port_mode() is not called for it.
    if (telnet_.failed()) mode_ = Mode::Failed;
}

void Rfc2217Client::start() { telnet_.start(); }

void Rfc2217Client::set_mode(Mode m, std::string_view why) {
    if (mode_ == m) return;
    // Changed before the callback, so a handler that asks mode() or calls a setter meets the new
    // mode.
    mode_ = m;
    events_.port_mode(m, why);
}

void Rfc2217Client::no_answer() {
    if (mode_ == Mode::Negotiating)
        set_mode(Mode::PlainTelnet,
                 "the server did not answer COM-PORT-OPTION (RFC 2217); the port works as a plain telnet line");
}

void Rfc2217Client::telnet_option(uint8_t opt, bool local, bool on) {
    if (opt != kTelnetComPort || !local) return;
    if (on) {
        // Late agreement after a time-out is still agreement.
        if (mode_ == Mode::Failed) return;
        // The mode must be ComPort before flush_changes(), which otherwise returns at once. With
        // sent_ emptied, every setting given so far counts as changed; the break, a plain bool,
        // goes out only if it is on.
        set_mode(Mode::ComPort, "the server speaks RFC 2217: a remote serial port");
        sent_ = Line{};
        uint8_t v = kModemstateMask;
        command(kCpSetModemstateMask, &v, 1);
        v = kLinestateMask;
        command(kCpSetLinestateMask, &v, 1);
        // The driver does its own XON/XOFF and RTS/CTS; the remote port must pass
        // every byte and leave its lines to us.
        control(kCtlNoFlowControl);
        flush_changes();
    } else if (mode_ == Mode::ComPort) {
        set_mode(Mode::PlainTelnet,
                 "the server withdrew COM-PORT-OPTION (RFC 2217); the port works as a plain telnet line");
    }
}

void Rfc2217Client::telnet_refused(uint8_t opt, bool local) {
    if (opt == kTelnetComPort && local && mode_ == Mode::Negotiating)
        set_mode(Mode::PlainTelnet,
                 "the server refused COM-PORT-OPTION: it does not speak RFC 2217; the port works as a plain "
                 "telnet line");
}

void Rfc2217Client::telnet_failed(std::string_view why) { set_mode(Mode::Failed, why); }

void Rfc2217Client::command(uint8_t cmd, const uint8_t* value, size_t n) {
    uint8_t buf[1 + sizeof kSignature];
    // The buffer has room for the command byte and sizeof kSignature value bytes, enough for the
    // longest value sent here; anything beyond is cut.
    if (n > sizeof buf - 1) n = sizeof buf - 1;
    buf[0] = cmd;
    for (size_t i = 0; i < n; ++i) buf[i + 1] = value[i];
    telnet_.send_subnegotiation(kTelnetComPort, buf, 1 + n);
}

void Rfc2217Client::set_line(uint32_t bps, const wire::FrameFormat& f) {
    // A rate of 0 leaves the last known rate in place. 7E2 becomes datasize 7, parity 3 and
    // stopsize 2.
    if (bps) want_.bps = bps;
    want_.datasize = f.data_bits;
    want_.parity = rfc2217_parity(f.parity);
    want_.stopsize = rfc2217_stopsize(f.stop_halves);
    flush_changes();
}

void Rfc2217Client::set_outputs(uint8_t lines) {
    want_.dtr = (lines & wire::kDTR) != 0;
    want_.rts = (lines & wire::kRTS) != 0;
    flush_changes();
}

void Rfc2217Client::set_break(bool on) {
    want_.brk = on;
    flush_changes();
}

void Rfc2217Client::flush_changes() {
    if (mode_ != Mode::ComPort) return;
    if (want_.bps && want_.bps != sent_.bps) {
        uint32_t b = *want_.bps;
        // Most significant byte first: 9600 is 0x2580 and goes out as 00 00 25 80.
        const uint8_t v[4] = {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
        command(kCpSetBaudrate, v, 4);
        sent_.bps = want_.bps;
    }
    auto one = [this](uint8_t cmd, const std::optional<uint8_t>& want, std::optional<uint8_t>& sent) {
        // A setting not given yet is empty and is not sent, so the server is told no made-up
        // default.
        if (!want || want == sent) return;
        command(cmd, &*want, 1);
        sent = want;
    };
    one(kCpSetDatasize, want_.datasize, sent_.datasize);
    one(kCpSetParity, want_.parity, sent_.parity);
    one(kCpSetStopsize, want_.stopsize, sent_.stopsize);
    if (want_.dtr && want_.dtr != sent_.dtr) {
        control(*want_.dtr ? kCtlDtrOn : kCtlDtrOff);
        sent_.dtr = want_.dtr;
    }
    if (want_.rts && want_.rts != sent_.rts) {
        control(*want_.rts ? kCtlRtsOn : kCtlRtsOff);
        sent_.rts = want_.rts;
    }
    if (want_.brk != sent_.brk) {
        control(want_.brk ? kCtlBreakOn : kCtlBreakOff);
        sent_.brk = want_.brk;
    }
}

void Rfc2217Client::telnet_data(const uint8_t* p, size_t n) {
    // An empty call must return before the errors are taken, or they would be cleared with no
    // character to carry them.
    if (!n) return;
    if (pending_errors_) {
        uint8_t e = pending_errors_;
        pending_errors_ = 0;
        events_.port_char(p[0], e);
        ++p;
        --n;
    }
    if (n) events_.port_data(p, n);
}

void Rfc2217Client::telnet_subnegotiation(uint8_t opt, const uint8_t* p, size_t n) {
    // Taken whatever the state of the option: some servers notify before they agree.
    if (opt != kTelnetComPort || n == 0 || mode_ == Mode::Failed) return;
    // Codes below 100 belong to the client's direction and are dropped; 106 becomes 6, a line
    // state.
    if (p[0] >= kCpServer) server_message(uint8_t(p[0] - kCpServer), p + 1, n - 1);
}

void Rfc2217Client::server_message(uint8_t cmd, const uint8_t* p, size_t n) {
    // A value longer than asked keeps its first bytes; a missing one is ignored.
    switch (cmd) {
    case kCpSignature:
        if (n == 0) {  // the server asks for ours
            command(kCpSignature, reinterpret_cast<const uint8_t*>(kSignature), sizeof kSignature - 1);
            return;
        }
        reported_.signature.assign(reinterpret_cast<const char*>(p), n < kMaxSignature ? n : kMaxSignature);
        return;
    case kCpSetBaudrate:
        if (n >= 4) reported_.bps = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        return;
    case kCpSetDatasize:
        if (n >= 1) reported_.datasize = p[0];
        return;
    case kCpSetParity:
        if (n >= 1) reported_.parity = p[0];
        return;
    case kCpSetStopsize:
        if (n >= 1) reported_.stopsize = p[0];
        return;
    case kCpNotifyLinestate:
        // Errors add up until a character comes: 0x0D, with data-ready, parity and framing set,
        // leaves 0x0C.
        if (n >= 1) pending_errors_ |= p[0] & kLinestateMask;
        return;
    case kCpNotifyModemstate:
        if (n >= 1) {
            // Other bits are dropped, so a notification that repeats the same four levels brings
            // no callback.
            uint8_t lines = p[0] & (wire::kCTS | wire::kDSR | wire::kRI | wire::kDCD);
            if (lines != modem_lines_) {
                modem_lines_ = lines;
                events_.port_modem_lines(lines);
            }
        }
        return;
    // This is just noted: send() does not hold data back, so the caller has to look at
    // suspended().
    case kCpFlowSuspend: suspended_ = true; return;
    case kCpFlowResume: suspended_ = false; return;
    default: return;  // control, mask and purge answers: nothing to do
    }
}

}  // namespace endpoint

#include "endpoint/telnet.h"

#include <cstddef>  // libtelnet.h uses size_t without including it
#include <libtelnet.h>

namespace endpoint {

Telnet::Telnet(Events& events, bool com_port)
    : events_(events), com_port_(com_port), t_(nullptr, telnet_free) {
    // Proxy mode: libtelnet reports every negotiation as it comes and sends none of its own.
    t_.reset(telnet_init(nullptr, &Telnet::on_event, TELNET_FLAG_PROXY, this));
    if (!t_) fail("out of memory for the telnet protocol");
}

Telnet::~Telnet() = default;

bool Telnet::accept_local(uint8_t opt) const {
    return opt == kTelnetBinary || opt == kTelnetSga || (com_port_ && opt == kTelnetComPort);
}

bool Telnet::accept_remote(uint8_t opt) const {
    return opt == kTelnetBinary || opt == kTelnetSga || opt == kTelnetEcho;
}

void Telnet::raw(uint8_t a, uint8_t b, uint8_t c) {
    const uint8_t bytes[3] = {a, b, c};
    events_.telnet_output(bytes, 3);
}

void Telnet::start() {
    if (failed_ || started_) return;
    started_ = true;
    auto ask = [this](Q& q, uint8_t cmd, uint8_t opt) {
        if (q != Q::No) return;
        q = Q::WantYes;
        raw(kTelnetIAC, cmd, opt);
    };
    ask(us_[kTelnetBinary], kTelnetWILL, kTelnetBinary);
    ask(him_[kTelnetBinary], kTelnetDO, kTelnetBinary);
    ask(us_[kTelnetSga], kTelnetWILL, kTelnetSga);
    ask(him_[kTelnetSga], kTelnetDO, kTelnetSga);
    if (com_port_) ask(us_[kTelnetComPort], kTelnetWILL, kTelnetComPort);
}

void Telnet::receive(const uint8_t* p, size_t n) {
    if (failed_ || !n) return;
    telnet_recv(t_.get(), reinterpret_cast<const char*>(p), n);
}

void Telnet::send(const uint8_t* p, size_t n) {
    if (failed_) return;
    if (local(kTelnetBinary)) {
        telnet_send(t_.get(), reinterpret_cast<const char*>(p), n);
        return;
    }
    // A network virtual terminal: a bare CR is CR NUL.
    static const char nul = 0;
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '\r') continue;
        telnet_send(t_.get(), reinterpret_cast<const char*>(p + from), i + 1 - from);
        telnet_send(t_.get(), &nul, 1);
        from = i + 1;
    }
    if (from < n) telnet_send(t_.get(), reinterpret_cast<const char*>(p + from), n - from);
}

void Telnet::send_subnegotiation(uint8_t opt, const uint8_t* p, size_t n) {
    if (failed_) return;
    telnet_subnegotiation(t_.get(), opt, reinterpret_cast<const char*>(p), n);
}

void Telnet::send_command(uint8_t cmd) {
    if (failed_) return;
    telnet_iac(t_.get(), cmd);
}

void Telnet::fail(std::string_view why) {
    if (failed_) return;
    failed_ = true;
    failure_ = why;
    events_.telnet_failed(failure_);
}

void Telnet::on_event(telnet_t*, telnet_event_t* ev, void* self) {
    static_cast<Telnet*>(self)->event(*ev);
}

void Telnet::event(telnet_event_t& ev) {
    if (failed_) return;  // e.g. the rest of a buffer after compression was turned on
    switch (ev.type) {
    case TELNET_EV_DATA:
        if (!skipping_) data_in(reinterpret_cast<const uint8_t*>(ev.data.buffer), ev.data.size);
        return;
    case TELNET_EV_WARNING: {
        // libtelnet gives up on a subnegotiation longer than its buffer and reads on as if
        // it had ended, so the rest of it would come out as data; drop that up to its end.
        std::string_view msg = ev.error.msg ? ev.error.msg : "";
        if (msg.find("subnegotiation buffer size limit") != std::string_view::npos) skipping_ = true;
        return;
    }
    default:
        break;
    }
    // Whatever is not data ends an overlong subnegotiation, as IAC and anything but IAC
    // ends one that fits.
    bool was_skipping = skipping_;
    skipping_ = false;
    switch (ev.type) {
    case TELNET_EV_SEND:
        events_.telnet_output(reinterpret_cast<const uint8_t*>(ev.data.buffer), ev.data.size);
        break;
    case TELNET_EV_IAC:
        if (!(was_skipping && ev.iac.cmd == kTelnetSE)) events_.telnet_command(ev.iac.cmd);
        break;
    case TELNET_EV_WILL: negotiation(kTelnetWILL, ev.neg.telopt); break;
    case TELNET_EV_WONT: negotiation(kTelnetWONT, ev.neg.telopt); break;
    case TELNET_EV_DO: negotiation(kTelnetDO, ev.neg.telopt); break;
    case TELNET_EV_DONT: negotiation(kTelnetDONT, ev.neg.telopt); break;
    case TELNET_EV_SUBNEGOTIATION:
        events_.telnet_subnegotiation(ev.sub.telopt, reinterpret_cast<const uint8_t*>(ev.sub.buffer),
                                      ev.sub.size);
        break;
    case TELNET_EV_COMPRESS:
        fail("the far side turned on compression, which it was never offered");
        break;
    case TELNET_EV_ERROR:
        fail(std::string("telnet protocol: ") + (ev.error.msg ? ev.error.msg : "error"));
        break;
    default:  // ZMP, TTYPE, ENVIRON, MSSP: libtelnet's readings of subnegotiations we refuse
        break;
    }
}

// RFC 1143 without the queue bit: we only ever ask for options to be enabled.
void Telnet::negotiation(uint8_t cmd, uint8_t opt) {
    const bool about_remote = cmd == kTelnetWILL || cmd == kTelnetWONT;
    const bool yes = cmd == kTelnetWILL || cmd == kTelnetDO;
    const bool local_side = !about_remote;
    Q& q = about_remote ? him_[opt] : us_[opt];
    const uint8_t agree = about_remote ? kTelnetDO : kTelnetWILL;
    const uint8_t refuse = about_remote ? kTelnetDONT : kTelnetWONT;
    if (yes) {
        if (q == Q::Yes) return;
        if (q == Q::WantYes) {
            q = Q::Yes;
            events_.telnet_option(opt, local_side, true);
        } else if (about_remote ? accept_remote(opt) : accept_local(opt)) {
            q = Q::Yes;
            raw(kTelnetIAC, agree, opt);
            events_.telnet_option(opt, local_side, true);
        } else {
            raw(kTelnetIAC, refuse, opt);
        }
        return;
    }
    switch (q) {
    case Q::No: return;
    case Q::Yes:
        q = Q::No;
        raw(kTelnetIAC, refuse, opt);
        events_.telnet_option(opt, local_side, false);
        return;
    case Q::WantNo: q = Q::No; return;
    case Q::WantYes:
        q = Q::No;
        events_.telnet_refused(opt, local_side);
        return;
    }
}

void Telnet::data_in(const uint8_t* p, size_t n) {
    if (remote(kTelnetBinary)) {
        if (n) cr_in_ = false;
        events_.telnet_data(p, n);
        return;
    }
    // A network virtual terminal sends a bare CR as CR NUL.
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0 && cr_in_) {
            if (i > from) events_.telnet_data(p + from, i - from);
            from = i + 1;
        }
        cr_in_ = p[i] == '\r';
    }
    if (from < n) events_.telnet_data(p + from, n - from);
}

}  // namespace endpoint

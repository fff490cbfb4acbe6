// What varnel-modem runs: a virtual Hayes modem with no PC behind it, on an event loop of
// its own (pc/event_loop.h: the clock and the one host wait); the terminal side is a host
// endpoint (a pty, a serial device or a TCP port: a wire of wiring/wiring.h, opened by its
// kind) joined straight to the modem (wire/dte_joint.h);
// the modem's line is the network, as for `--comN modem` in probax. Header-only, so the
// tests build the same station.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "endpoint/net.h"
#include "endpoint/net_modem.h"
#include "endpoint/pty.h"
#include "endpoint/switched_line.h"
#include "endpoint/trace.h"
#include "endpoint/tty.h"
#include "pc/event_loop.h"
#include "vmodem/args.h"
#include "wire/dte_joint.h"
#include "wire/hayes_modem.h"
#include "wire/phone_book.h"
#include "wire/phone_exchange.h"
#include "wiring/rig.h"

namespace vmodem {

// Something could not be opened: varnel-modem exits 2 with this message.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Station {
public:
    // The modem's number on its (otherwise empty) exchange.
    static constexpr const char* kNumber = "5550001";
    // The port number the trace gives the modem's serial side.
    static constexpr int kTraceCom = 1;

    explicit Station(const Options& o, pc::ClockMode clock = pc::ClockMode::Real) {
        loop_ = std::make_unique<pc::EventLoop>(clock);
        joint_ = std::make_unique<wire::DteJoint>(*loop_, wire::BitRate::from_bps(o.bps));
        // The trace file is opened once all else is set up, so a run that cannot start
        // leaves an earlier trace as it was; what is traced until then is kept for it.
        if (!o.trace.empty()) trace_ = std::make_unique<endpoint::Trace>();
        if (!o.phonebook.empty()) {
            std::string err;
            if (!endpoint::load_phone_book(o.phonebook, book_, err)) throw SetupError("--phonebook " + err);
        }
        dialer_ = std::make_unique<endpoint::TcpDialer>(*loop_);
        modem_ = std::make_unique<wire::HayesModem>(&exchange_, kNumber);
        modem_->set_network({dialer_.get(), &book_, !o.raw});
        if (!o.listen_addr.empty()) {
            listener_ = std::make_unique<endpoint::ModemListener>(*loop_, *modem_, o.listen_addr, o.listen_port, !o.raw);
            std::string err;
            if (!listener_->open(err)) throw SetupError("--listen " + err);
        }
        // The serial side is a wire of the wiring language, opened by its kind.
        wiring::Wire serial;
        std::string option;  // what an error names
        if (!o.tcp_addr.empty()) {
            serial = {wiring::WireKind::Listen, 0, {}, {}, o.tcp_addr, o.tcp_port};
            option = "--tcp ";
        } else if (!o.unix_path.empty()) {
            serial = {wiring::WireKind::Unix, 0, {}, o.unix_path};
            option = "--unix ";
        } else if (!o.exec.empty()) {
            serial = {wiring::WireKind::Exec, 0, {}, o.exec};
            option = "--exec ";
        } else if (o.tty.empty()) {
            serial = {wiring::WireKind::Pty, 0, {}, o.link};
        } else {
            serial = {wiring::WireKind::Tty, 0, {}, o.tty};
        }
        builder_.use({loop_.get(), trace_.get(), o.trace, &exchange_, &book_, dialer_.get()});
        try {
            dte_ = wiring::entry_of(serial.kind).open(builder_, kTraceCom, serial);
            serial_ = serial;
        } catch (const wiring::SetupError& e) {
            builder_.release();
            throw SetupError(option + e.what());
        }
        if (trace_) {
            std::string err;
            if (!trace_->open_file(o.trace, err)) throw SetupError("--trace " + err);
        }
        wire::Plug* dce = modem_.get();
        if (trace_) {
            tap_ = std::make_unique<endpoint::TraceTap>(*trace_, kTraceCom, *modem_, "modem:" + std::string(kNumber));
            dce = tap_.get();
        }
        joint_->join(*dte_, *dce);
    }

    ~Station() {
        close();
        joint_.reset();
        loop_.reset();
    }

    // Parts the modem from its terminal side and closes both, then the trace, so that it
    // ends with their last events. Returns "" or the trace's write error ("--trace PATH:
    // cannot write: ..."), which the user must hear of. The destructor does the same, silently.
    std::string close() {
        joint_->part();
        listener_.reset();
        tap_.reset();
        modem_.reset();
        dte_ = nullptr;
        builder_.release();
        if (trace_ && !trace_->close()) return "--trace " + trace_->write_error();
        return {};
    }

    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    pc::EventLoop& loop() { return *loop_; }
    wire::HayesModem& modem() { return *modem_; }
    endpoint::Pty* pty() { return dynamic_cast<endpoint::Pty*>(dte_); }
    endpoint::Tty* tty() { return dynamic_cast<endpoint::Tty*>(dte_); }
    endpoint::NetPlug* tcp() { return dynamic_cast<endpoint::NetPlug*>(dte_); }
    endpoint::SwitchedLine* switched() { return dynamic_cast<endpoint::SwitchedLine*>(dte_); }
    endpoint::ModemListener* listener() { return listener_.get(); }
    // The terminal side as the wiring names it ("unix PATH", "exec COMMAND" ...).
    const wiring::Wire& serial() const { return serial_; }
    endpoint::Trace* trace() { return trace_.get(); }
    const wire::DteJoint& joint() const { return *joint_; }

private:
    std::unique_ptr<pc::EventLoop> loop_;
    std::unique_ptr<wire::DteJoint> joint_;
    std::unique_ptr<endpoint::Trace> trace_;
    wire::PhoneBook book_;
    wire::PhoneExchange exchange_;
    std::unique_ptr<endpoint::TcpDialer> dialer_;
    std::unique_ptr<wire::HayesModem> modem_;
    std::unique_ptr<endpoint::ModemListener> listener_;
    wiring::Builder builder_{wiring::Names{}};
    wire::Plug* dte_ = nullptr;  // kept by builder_
    wiring::Wire serial_;
    std::unique_ptr<endpoint::TraceTap> tap_;
};

}  // namespace vmodem

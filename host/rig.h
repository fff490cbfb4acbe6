// The PC that probax powers on and what is plugged into its COM connectors, as the
// command line asks (host/args.h); and what happens after Ctrl-C. Header-only and free of
// ncurses, so the tests build the same rig in virtual time.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "endpoint/net.h"
#include "endpoint/net_modem.h"
#include "endpoint/pty.h"
#include "endpoint/replay.h"
#include "endpoint/trace.h"
#include "endpoint/tty.h"
#include "host/args.h"
#include "level1/level1.h"
#include "pc/machine.h"
#include "wire/hayes_modem.h"
#include "wire/loopback.h"
#include "wire/null_modem.h"
#include "wire/phone_book.h"
#include "wire/phone_exchange.h"

namespace host {

// A host endpoint or the trace file could not be opened: probax exits 2 before the screen
// starts, with this message.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The PC and its wires. The wires are pulled out before they go; the modems share one
// phone exchange, so one can dial another. With a trace, every port's plug sits behind a
// tap that writes it (endpoint/trace.h). Host endpoints open here: a failure is a
// SetupError naming the port, the path and the reason. The trace file is opened last, once
// everything else is set up, so a run that cannot start leaves an earlier trace as it was;
// what was traced until then is kept and written first.
class Rig {
public:
    explicit Rig(const Options& o, pc::ClockMode clock = pc::ClockMode::Real) {
        pc::Config cfg;
        cfg.profile = o.profile;
        cfg.clock = clock;
        for (int i = 0; i < 4; ++i) cfg.uarts[i] = {o.ports[i].base, o.ports[i].irq};
        machine_ = std::make_unique<pc::Machine>(cfg);
        load_recordings(o);
        if (!o.trace.empty()) trace_ = std::make_unique<endpoint::Trace>();
        dialer_ = std::make_unique<endpoint::TcpDialer>(*machine_);
        if (!o.phonebook.empty()) {
            std::string err;
            if (!endpoint::load_phone_book(o.phonebook, book_, err)) throw SetupError("--phonebook " + err);
        }

        for (int i = 0; i < 4; ++i) {
            const Wire& w = o.ports[i].wire;
            switch (w.kind) {
            case WireKind::Loopback:
                loops_[i] = std::make_unique<wire::LoopbackPlug>();
                plug(i + 1, *loops_[i], w);
                break;
            case WireKind::NullModem:
                if (w.peer > i + 1) {  // one cable per pair, made at its lower port
                    cables_.push_back(std::make_unique<wire::NullModemCable>());
                    plug(i + 1, cables_.back()->end(0), w);
                    plug(w.peer, cables_.back()->end(1), o.ports[w.peer - 1].wire);
                }
                break;
            case WireKind::Modem:
                modems_[i] = std::make_unique<wire::HayesModem>(&exchange_, w.number);
                modems_[i]->set_network({dialer_.get(), &book_, !w.raw});
                if (!w.listen_addr.empty()) {
                    listeners_[i] = std::make_unique<endpoint::ModemListener>(*machine_, *modems_[i], w.listen_addr,
                                                                              w.listen_port, !w.raw);
                    std::string err;
                    if (!listeners_[i]->open(err)) {
                        for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
                        throw SetupError("--com" + std::to_string(i + 1) + " " + err);
                    }
                }
                plug(i + 1, *modems_[i], w);
                break;
            case WireKind::Pty:
            case WireKind::Tty:
                try {
                    endpoint::TraceTo to{trace_.get(), i + 1};
                    if (w.kind == WireKind::Pty) {
                        auto p = std::make_unique<endpoint::Pty>(*machine_, w.path, to);
                        ptys_[i] = p.get();
                        endpoints_[i] = std::move(p);
                    } else {
                        auto t = std::make_unique<endpoint::Tty>(*machine_, w.path, to);
                        ttys_[i] = t.get();
                        endpoints_[i] = std::move(t);
                    }
                } catch (const std::runtime_error& e) {
                    for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
                    throw SetupError("--com" + std::to_string(i + 1) + " " + e.what());
                }
                plug(i + 1, *endpoints_[i], w);
                break;
            case WireKind::Tcp:
            case WireKind::Listen:
            case WireKind::Telnet:
            case WireKind::Rfc2217: {
                auto n = std::make_unique<endpoint::NetPlug>(*machine_, *net_kind(w.kind), w.host, w.port);
                std::string why;
                if (!n->open(why)) {
                    for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
                    throw SetupError("--com" + std::to_string(i + 1) + " " + why);
                }
                if (trace_)
                    n->on_event = [t = trace_.get(), m = machine_.get(), com = i + 1](std::string_view e,
                                                                                    std::string_view f) {
                        t->event(m->now(), com, e, f);
                    };
                nets_[i] = std::move(n);
                plug(i + 1, *nets_[i], w);
                break;
            }
            case WireKind::Replay:
                replays_[i] = std::make_unique<endpoint::Replay>(std::move(recordings_[i]), trace_.get(), i + 1);
                plug(i + 1, *replays_[i], w);
                break;
            case WireKind::None: break;
            }
        }
        if (trace_) {
            std::string err;
            if (!trace_->open_file(o.trace, err)) {
                for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
                throw SetupError("--trace " + err);
            }
        }
    }

    ~Rig() {
        close();
        machine_.reset();
    }

    // Pulls the wires out and closes the endpoints, then the trace, so that it ends with
    // their last events. Returns "" or the trace's write error ("--trace PATH: cannot
    // write: ..."): the trace lost events, and the user must hear of it once. The
    // destructor does the same, silently.
    std::string close() {
        for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
        for (auto& l : listeners_) l.reset();
        for (auto& m : modems_) m.reset();
        for (int i = 0; i < 4; ++i) {
            ptys_[i] = nullptr;
            ttys_[i] = nullptr;
            endpoints_[i].reset();
        }
        for (auto& n : nets_) n.reset();
        if (trace_ && !trace_->close()) return "--trace " + trace_->write_error();
        return {};
    }
    // The trace's write error so far ("" while none), as close() gives it.
    std::string trace_error() const {
        return trace_ && !trace_->write_error().empty() ? "--trace " + trace_->write_error() : "";
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    pc::Machine& machine() { return *machine_; }
    endpoint::ModemListener* listener(int com) { return com >= 1 && com <= 4 ? listeners_[com - 1].get() : nullptr; }
    wire::HayesModem* modem(int com) { return com >= 1 && com <= 4 ? modems_[com - 1].get() : nullptr; }
    endpoint::Pty* pty(int com) { return com >= 1 && com <= 4 ? ptys_[com - 1] : nullptr; }
    endpoint::Tty* tty(int com) { return com >= 1 && com <= 4 ? ttys_[com - 1] : nullptr; }
    endpoint::Trace* trace() { return trace_.get(); }
    endpoint::NetPlug* net(int com) { return com >= 1 && com <= 4 ? nets_[com - 1].get() : nullptr; }
    endpoint::Replay* replay(int com) { return com >= 1 && com <= 4 ? replays_[com - 1].get() : nullptr; }

    // What the user should hear of after exit: devices that went away, output lost, what
    // the network lines found (a server that does not speak RFC 2217, a refused connection).
    std::vector<std::string> notes() const {
        std::vector<std::string> v;
        for (int i = 0; i < 4; ++i) {
            if (ttys_[i] && !ttys_[i]->gone_reason().empty())
                v.push_back("COM" + std::to_string(i + 1) + ": " + ttys_[i]->path() + " went away (" +
                            ttys_[i]->gone_reason() + ")");
            if (endpoints_[i] && endpoints_[i]->lost())
                v.push_back("COM" + std::to_string(i + 1) + ": " + std::to_string(endpoints_[i]->lost()) +
                            " characters sent by the PC were lost (the far side did not read them)");
            if (nets_[i])
                for (const std::string& n : nets_[i]->notices()) v.push_back("COM" + std::to_string(i + 1) + ": " + n);
            if (replays_[i] && !replays_[i]->divergence().empty()) v.push_back(replays_[i]->divergence());
        }
        return v;
    }

private:
    // Replays read their trace before the trace of this run is opened, which must not be
    // one of them (it would truncate the recording).
    void load_recordings(const Options& o) {
        for (int i = 0; i < 4; ++i) {
            const Wire& w = o.ports[i].wire;
            if (w.kind != WireKind::Replay) continue;
            const std::string port = "--com" + std::to_string(i + 1) + " ";
            struct stat a {}, b {};
            if (!o.trace.empty() && (o.trace == w.path || (stat(o.trace.c_str(), &a) == 0 &&
                                                           stat(w.path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                                                           a.st_ino == b.st_ino)))
                throw SetupError(port + "replay:" + w.path + ": it is the --trace file too (the trace would overwrite it)");
            std::string err = endpoint::Recording::load(w.path, i + 1, recordings_[i]);
            if (!err.empty()) throw SetupError(port + "replay:" + err);
        }
    }

    // Plugs p into COMn, behind a trace tap when tracing.
    void plug(int com, wire::Plug& p, const Wire& w) {
        if (trace_) {
            taps_.push_back(std::make_unique<endpoint::TraceTap>(*trace_, com, p, wire_name(w)));
            machine_->attach(com, taps_.back().get());
        } else {
            machine_->attach(com, &p);
        }
    }

    // First, so that when the constructor throws the wires and endpoints made so far
    // (which unwatch their descriptors and unplug from it) go before the PC does.
    std::unique_ptr<pc::Machine> machine_;
    std::unique_ptr<endpoint::Trace> trace_;
    std::unique_ptr<endpoint::HostLine> endpoints_[4];
    endpoint::Pty* ptys_[4] = {};
    endpoint::Tty* ttys_[4] = {};
    std::unique_ptr<endpoint::NetPlug> nets_[4];
    std::vector<std::unique_ptr<endpoint::TraceTap>> taps_;
    endpoint::Recording recordings_[4];
    std::unique_ptr<endpoint::Replay> replays_[4];
    wire::PhoneExchange exchange_;
    wire::PhoneBook book_;
    std::unique_ptr<wire::HayesModem> modems_[4];
    std::unique_ptr<wire::LoopbackPlug> loops_[4];
    std::vector<std::unique_ptr<wire::NullModemCable>> cables_;
    std::unique_ptr<endpoint::TcpDialer> dialer_;
    std::unique_ptr<endpoint::ModemListener> listeners_[4];
};

// After the foreground ended with pc::MachineStop (Ctrl-C), as DOS after Ctrl-Break: the
// stop is taken back, interrupts are on again, and close_v1 closes every port the program
// left open, so no interrupt handler stays hooked. A second stop gives up on the rest.
// Returns how many ports were open.
inline int close_ports_after_stop(pc::Machine& m) {
    m.clear_stop();
    int closed = 0;
    try {
        m.sti();
        for (int16_t port = 1; port <= 4; ++port)
            if (close_v1(port) == RC_OK) ++closed;
    } catch (const pc::MachineStop&) {
        m.clear_stop();
    }
    return closed;
}

}  // namespace host

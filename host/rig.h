// The PC that probax powers on and what is plugged into its COM connectors, as the
// command line asks (host/args.h); and what happens after Ctrl-C. Header-only and free of
// ncurses, so the tests build the same rig in virtual time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "endpoint/pty.h"
#include "endpoint/trace.h"
#include "endpoint/tty.h"
#include "host/args.h"
#include "level1/level1.h"
#include "pc/machine.h"
#include "wire/hayes_modem.h"
#include "wire/loopback.h"
#include "wire/null_modem.h"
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
// SetupError naming the port, the path and the reason.
class Rig {
public:
    explicit Rig(const Options& o, pc::ClockMode clock = pc::ClockMode::Real) {
        pc::Config cfg;
        cfg.profile = o.profile;
        cfg.clock = clock;
        for (int i = 0; i < 4; ++i) cfg.uarts[i] = {o.ports[i].base, o.ports[i].irq};
        machine_ = std::make_unique<pc::Machine>(cfg);
        if (!o.trace.empty()) {
            trace_ = std::make_unique<endpoint::Trace>();
            std::string err;
            if (!trace_->open_file(o.trace, err)) throw SetupError(err);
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
            case WireKind::None: break;
            }
        }
    }

    ~Rig() {
        for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
        for (auto& m : modems_) m.reset();
        for (auto& e : endpoints_) e.reset();
        if (trace_) trace_->flush();
        machine_.reset();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    pc::Machine& machine() { return *machine_; }
    wire::HayesModem* modem(int com) { return com >= 1 && com <= 4 ? modems_[com - 1].get() : nullptr; }
    endpoint::Pty* pty(int com) { return com >= 1 && com <= 4 ? ptys_[com - 1] : nullptr; }
    endpoint::Tty* tty(int com) { return com >= 1 && com <= 4 ? ttys_[com - 1] : nullptr; }
    endpoint::Trace* trace() { return trace_.get(); }

    // What the user should hear of after exit: devices that went away, output lost.
    std::vector<std::string> notes() const {
        std::vector<std::string> v;
        for (int i = 0; i < 4; ++i) {
            if (ttys_[i] && !ttys_[i]->gone_reason().empty())
                v.push_back("COM" + std::to_string(i + 1) + ": " + ttys_[i]->path() + " went away (" +
                            ttys_[i]->gone_reason() + ")");
            if (endpoints_[i] && endpoints_[i]->lost())
                v.push_back("COM" + std::to_string(i + 1) + ": " + std::to_string(endpoints_[i]->lost()) +
                            " characters sent by the PC were lost (the far side did not read them)");
        }
        return v;
    }

private:
    // Plugs p into COMn, behind a trace tap when tracing.
    void plug(int com, wire::Plug& p, const Wire& w) {
        if (trace_) {
            taps_.push_back(std::make_unique<endpoint::TraceTap>(*trace_, com, p, wire_name(w)));
            machine_->attach(com, taps_.back().get());
        } else {
            machine_->attach(com, &p);
        }
    }

    std::unique_ptr<endpoint::Trace> trace_;
    std::unique_ptr<endpoint::HostLine> endpoints_[4];
    endpoint::Pty* ptys_[4] = {};
    endpoint::Tty* ttys_[4] = {};
    std::vector<std::unique_ptr<endpoint::TraceTap>> taps_;
    wire::PhoneExchange exchange_;
    std::unique_ptr<wire::HayesModem> modems_[4];
    std::unique_ptr<wire::LoopbackPlug> loops_[4];
    std::vector<std::unique_ptr<wire::NullModemCable>> cables_;
    std::unique_ptr<pc::Machine> machine_;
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

// The PC that probax powers on and what is plugged into its COM connectors, as the
// command line asks (host/args.h); and what happens after Ctrl-C. Header-only and free of
// ncurses, so the tests build the same rig in virtual time.
#pragma once

#include <memory>
#include <vector>

#include "endpoint/net_modem.h"
#include "host/args.h"
#include "level1/level1.h"
#include "pc/machine.h"
#include "wire/hayes_modem.h"
#include "wire/loopback.h"
#include "wire/null_modem.h"
#include "wire/phone_book.h"
#include "wire/phone_exchange.h"

namespace host {

// The PC and its wires. The wires are pulled out before they go; the modems share one
// phone exchange, so one can dial another.
class Rig {
public:
    explicit Rig(const Options& o, pc::ClockMode clock = pc::ClockMode::Real) {
        pc::Config cfg;
        cfg.profile = o.profile;
        cfg.clock = clock;
        for (int i = 0; i < 4; ++i) cfg.uarts[i] = {o.ports[i].base, o.ports[i].irq};
        machine_ = std::make_unique<pc::Machine>(cfg);
        dialer_ = std::make_unique<endpoint::TcpDialer>(*machine_);

        for (int i = 0; i < 4; ++i) {
            const Wire& w = o.ports[i].wire;
            switch (w.kind) {
            case WireKind::Loopback:
                loops_[i] = std::make_unique<wire::LoopbackPlug>();
                machine_->attach(i + 1, loops_[i].get());
                break;
            case WireKind::NullModem:
                if (w.peer > i + 1) {  // one cable per pair, made at its lower port
                    cables_.push_back(std::make_unique<wire::NullModemCable>());
                    machine_->attach(i + 1, &cables_.back()->end(0));
                    machine_->attach(w.peer, &cables_.back()->end(1));
                }
                break;
            case WireKind::Modem:
                modems_[i] = std::make_unique<wire::HayesModem>(&exchange_, w.number);
                modems_[i]->set_network({dialer_.get(), &book_, !w.raw});
                if (!w.listen_addr.empty())
                    listeners_[i] = std::make_unique<endpoint::ModemListener>(*machine_, *modems_[i], w.listen_addr,
                                                                              w.listen_port, !w.raw);
                machine_->attach(i + 1, modems_[i].get());
                break;
            case WireKind::None: break;
            }
        }
    }

    ~Rig() {
        for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
        for (auto& l : listeners_) l.reset();
        for (auto& m : modems_) m.reset();
        machine_.reset();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    pc::Machine& machine() { return *machine_; }
    // The host side: the phone book (`book` is taken over) and the modems' listeners.
    // False with `error` as the user should read it.
    bool open_network(wire::PhoneBook book, std::string& error) {
        book_ = std::move(book);
        for (auto& l : listeners_)
            if (l && !l->open(error)) return false;
        return true;
    }
    endpoint::ModemListener* listener(int com) { return com >= 1 && com <= 4 ? listeners_[com - 1].get() : nullptr; }
    wire::HayesModem* modem(int com) { return com >= 1 && com <= 4 ? modems_[com - 1].get() : nullptr; }

private:
    wire::PhoneExchange exchange_;
    wire::PhoneBook book_;
    std::unique_ptr<wire::HayesModem> modems_[4];
    std::unique_ptr<wire::LoopbackPlug> loops_[4];
    std::vector<std::unique_ptr<wire::NullModemCable>> cables_;
    std::unique_ptr<pc::Machine> machine_;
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

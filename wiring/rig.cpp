#include "wiring/rig.h"

#include "level1/level1.h"

namespace wiring {

Rig::Rig(const Wiring& w, pc::ClockMode clock, Names names) : builder_(std::move(names)), wiring_(w) {
    const Names& n = builder_.names();
    pc::Config cfg;
    cfg.profile = w.profile;
    cfg.clock = clock;
    for (int i = 0; i < 4; ++i) cfg.uarts[i] = {w.ports[i].base, w.ports[i].irq};
    machine_ = std::make_unique<pc::Machine>(cfg);
    if (!w.trace.empty()) trace_ = std::make_unique<endpoint::Trace>();
    dialer_ = std::make_unique<endpoint::TcpDialer>(*machine_);
    builder_.use({machine_.get(), trace_.get(), w.trace, &exchange_, &book_, dialer_.get()});
    if (!w.phonebook.empty()) {
        std::string err;
        if (!endpoint::load_phone_book(w.phonebook, book_, err)) throw SetupError(n.phonebook + " " + err);
    }
    try {
        for (int com = 1; com <= 4; ++com) {
            const Wire& wire = w.ports[com - 1].wire;
            wire::Plug* p;
            try {
                p = entry_of(wire.kind).open(builder_, com, wire);
            } catch (const SetupError& e) {
                throw SetupError(n.port_name(com) + " " + e.what());
            }
            if (p) attach(com, *p, wire);
        }
        if (trace_) {
            std::string err;
            if (!trace_->open_file(w.trace, err)) throw SetupError(n.trace + " " + err);
        }
    } catch (...) {
        unplug_all();
        builder_.release();  // the endpoints made so far go before the PC does
        throw;
    }
}

Rig::~Rig() { close(); }

void Rig::unplug_all() {
    for (int com = 1; com <= 4; ++com) machine_->attach(com, nullptr);
}

std::string Rig::close() {
    if (!closed_) {
        closed_ = true;
        unplug_all();
        for (wire::Plug*& p : plugs_) p = nullptr;
        builder_.release();
    }
    if (trace_ && !trace_->close()) return builder_.names().trace + " " + trace_->write_error();
    return {};
}

std::string Rig::trace_error() const {
    return trace_ && !trace_->write_error().empty() ? builder_.names().trace + " " + trace_->write_error() : "";
}

void Rig::attach(int com, wire::Plug& p, const Wire& w) {
    plugs_[com - 1] = &p;
    if (trace_) {
        taps_.push_back(std::make_unique<endpoint::TraceTap>(*trace_, com, p, wire_name(w)));
        machine_->attach(com, taps_.back().get());
    } else {
        machine_->attach(com, &p);
    }
}

std::vector<std::string> Rig::notes() const {
    std::vector<std::string> v;
    for (int com = 1; com <= 4; ++com) {
        const WireKindEntry& k = entry_of(wiring_.ports[com - 1].wire.kind);
        if (!k.notes || !plugs_[com - 1]) continue;
        for (std::string& n : k.notes(*plugs_[com - 1], com)) v.push_back(std::move(n));
    }
    return v;
}

std::vector<std::string> host_line_notes(const wire::Plug& p, int com) {
    std::vector<std::string> v;
    if (auto* h = dynamic_cast<const endpoint::HostLine*>(&p); h && h->lost())
        v.push_back("COM" + std::to_string(com) + ": " + std::to_string(h->lost()) +
                    " characters sent by the PC were lost (the far side did not read them)");
    return v;
}

int close_ports_after_stop(pc::Machine& m) {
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

}  // namespace wiring

// The PC a Wiring describes, powered on, with what is plugged into its COM connectors; the
// one builder behind probax, the C API and the tests. Each port's wire opens through its
// kind (wiring/wiring.h), on the Builder below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "endpoint/net.h"
#include "endpoint/net_modem.h"
#include "endpoint/pty.h"
#include "endpoint/replay.h"
#include "endpoint/trace.h"
#include "endpoint/tty.h"
#include "pc/machine.h"
#include "wire/hayes_modem.h"
#include "wire/phone_book.h"
#include "wire/phone_exchange.h"
#include "wiring/wiring.h"

namespace wiring {

// What a wire kind opens with: the event loop its endpoints run on, the trace, the phone exchange and book and the
// network dialer of whoever builds (a Rig for a PC, varnel-modem for its serial side), and
// what the kinds' plugs keep alive.
class Builder {
public:
    virtual ~Builder() { release(); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    pc::EventLoop& loop() { return *loop_; }
    // The trace of this run (null without one); it is opened once every wire is, so what a
    // kind writes to it meanwhile is kept and written first.
    endpoint::Trace* trace() { return trace_; }
    const std::string& trace_path() const { return trace_path_; }
    const Names& names() const { return names_; }
    wire::PhoneExchange& exchange() { return *exchange_; }
    wire::PhoneBook& book() { return *book_; }
    endpoint::TcpDialer& dialer() { return *dialer_; }
    // Keeps `p` as long as the wires are in; what is kept goes in the reverse order.
    template <class T>
    T& keep(std::unique_ptr<T> p) {
        T& ref = *p;
        kept_.push_back(std::shared_ptr<T>(std::move(p)));
        return ref;
    }
    // The end of a cable made at a lower port that COMn takes (null: none waits for it).
    wire::Plug*& cable_end(int com) { return cable_ends_[com - 1]; }
    // A modem's listener for incoming calls on COMn (kept by its kind).
    void set_listener(int com, endpoint::ModemListener* l) { listeners_[com - 1] = l; }
    endpoint::ModemListener* listener(int com) const { return com >= 1 && com <= 4 ? listeners_[com - 1] : nullptr; }

    struct Parts {
        pc::EventLoop* loop;  // a PC's, or one of its own (varnel-modem)
        endpoint::Trace* trace;
        std::string trace_path;
        wire::PhoneExchange* exchange;
        wire::PhoneBook* book;
        endpoint::TcpDialer* dialer;
    };
    explicit Builder(Names names) : names_(std::move(names)) {}
    // What it builds with; set before the first open.
    void use(const Parts& p) {
        loop_ = p.loop;
        trace_ = p.trace;
        trace_path_ = p.trace_path;
        exchange_ = p.exchange;
        book_ = p.book;
        dialer_ = p.dialer;
    }
    // Lets go of everything kept, the last made first (before the machine goes).
    void release() {
        for (endpoint::ModemListener*& l : listeners_) l = nullptr;
        while (!kept_.empty()) kept_.pop_back();
    }

private:
    pc::EventLoop* loop_ = nullptr;
    endpoint::Trace* trace_ = nullptr;
    std::string trace_path_;
    Names names_;
    wire::PhoneExchange* exchange_ = nullptr;
    wire::PhoneBook* book_ = nullptr;
    endpoint::TcpDialer* dialer_ = nullptr;
    std::vector<std::shared_ptr<void>> kept_;
    wire::Plug* cable_ends_[4] = {};
    endpoint::ModemListener* listeners_[4] = {};
};

// What the kinds of host lines share.
// Makes and keeps a host endpoint; its constructor's failure is the kind's SetupError.
template <class T, class... Args>
wire::Plug* keep_endpoint(Builder& b, Args&&... args) {
    try {
        return &b.keep(std::make_unique<T>(std::forward<Args>(args)...));
    } catch (const SetupError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw SetupError(e.what());
    }
}
// What a host line leaves to say after exit: the PC's output the far side never took.
std::vector<std::string> host_line_notes(const wire::Plug& p, int com);

// The PC and its wires. The wires are pulled out before they go; the modems share one
// phone exchange, so one can dial another. With a trace, every port's plug sits behind a
// tap that writes it (endpoint/trace.h). A failure to open is a SetupError naming the port
// (as `names` says), the path and the reason. The trace file is opened last, once
// everything else is set up, so a run that cannot start leaves an earlier trace as it was.
class Rig final {
public:
    explicit Rig(const Wiring& w, pc::ClockMode clock = pc::ClockMode::Real, Names names = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    pc::Machine& machine() { return *machine_; }
    endpoint::Trace* trace() { return trace_.get(); }

    // Pulls the wires out and closes the endpoints, then the trace, so that it ends with
    // their last events. Returns "" or the trace's write error ("--trace PATH: cannot
    // write: ..."): the trace lost events, and the user must hear of it once. The
    // destructor does the same, silently.
    std::string close();
    // The trace's write error so far ("" while none), as close() gives it.
    std::string trace_error() const;

    // What each port has plugged in (null when it is something else, or after close()).
    wire::Plug* plug(int com) const { return com >= 1 && com <= 4 ? plugs_[com - 1] : nullptr; }
    template <class T>
    T* plug_as(int com) const {
        return dynamic_cast<T*>(plug(com));
    }
    endpoint::ModemListener* listener(int com) const { return builder_.listener(com); }
    wire::HayesModem* modem(int com) const { return plug_as<wire::HayesModem>(com); }
    endpoint::Pty* pty(int com) const { return plug_as<endpoint::Pty>(com); }
    endpoint::Tty* tty(int com) const { return plug_as<endpoint::Tty>(com); }
    endpoint::NetPlug* net(int com) const { return plug_as<endpoint::NetPlug>(com); }
    endpoint::Replay* replay(int com) const { return plug_as<endpoint::Replay>(com); }

    // What the user should hear of after exit: devices that went away, output lost, what
    // the network lines found, a replay's difference.
    std::vector<std::string> notes() const;

private:
    void attach(int com, wire::Plug& p, const Wire& w);
    void unplug_all();

    // The machine first: what was built goes before it (close() lets go of it all).
    std::unique_ptr<pc::Machine> machine_;
    std::unique_ptr<endpoint::Trace> trace_;
    wire::PhoneExchange exchange_;
    wire::PhoneBook book_;
    std::unique_ptr<endpoint::TcpDialer> dialer_;
    Builder builder_;
    Wiring wiring_;
    wire::Plug* plugs_[4] = {};
    std::vector<std::unique_ptr<endpoint::TraceTap>> taps_;
    bool closed_ = false;
};

// After the foreground ended with pc::MachineStop (Ctrl-C), as DOS after Ctrl-Break: the
// stop is taken back, interrupts are on again, and close_v1 closes every port the program
// left open, so no interrupt handler stays hooked. A second stop gives up on the rest.
// Returns how many ports were open.
int close_ports_after_stop(pc::Machine& m);

}  // namespace wiring

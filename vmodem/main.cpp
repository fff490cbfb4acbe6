// varnel-modem: the virtual Hayes modem on a pty (a serial device, a TCP port), dialling the network.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <exception>
#include <memory>
#include <string>

#include "vmodem/args.h"
#include "vmodem/station.h"

namespace {

volatile sig_atomic_t g_signal = 0;
pc::EventLoop* g_loop = nullptr;

void on_signal(int sig) {
    g_signal = sig;
    if (g_loop) g_loop->wake_host();  // async-signal-safe
}

}  // namespace

int main(int argc, char** argv) {
    vmodem::ParseResult args = vmodem::parse_args(argc, argv);
    if (!args.options) {
        std::fprintf(stderr, "varnel-modem: %s\nTry 'varnel-modem --help'.\n", args.error.c_str());
        return 2;
    }
    if (args.options->help) {
        std::fputs(vmodem::usage().c_str(), stdout);
        return 0;
    }
    if (args.options->version) {
        std::fputs(vmodem::version_text().c_str(), stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<vmodem::Station> station;
    try {
        station = std::make_unique<vmodem::Station>(*args.options);
    } catch (const vmodem::SetupError& e) {
        std::fprintf(stderr, "varnel-modem: %s\n", e.what());
        return 2;
    }
    pc::EventLoop& m = station->loop();
    // A socket or program on the terminal side is there from the start, or the run fails.
    if (endpoint::SwitchedLine* l = station->switched(); l && !l->connected()) {
        std::fprintf(stderr, "varnel-modem: --%s %s: %s\n", station->serial().kind == wiring::WireKind::Unix ? "unix" : "exec",
                     station->serial().path.c_str(), l->refusal().c_str());
        return 2;
    }
    if (endpoint::Pty* p = station->pty()) {
        std::printf("pty %s\n", p->slave_path().c_str());
        if (!p->link().empty()) std::printf("link %s\n", p->link().c_str());
    } else if (endpoint::NetPlug* n = station->tcp()) {
        std::string d = n->describe();  // "listen ADDR:PORT"
        std::printf("tcp %s\n", d.substr(d.find(' ') + 1).c_str());
    } else if (station->tty()) {
        std::printf("tty %s\n", station->tty()->path().c_str());
    } else {
        const wiring::Wire& w = station->serial();
        std::printf("%s %s\n", w.kind == wiring::WireKind::Unix ? "unix" : "exec", w.path.c_str());
    }
    if (endpoint::ModemListener* l = station->listener()) std::printf("listen %s\n", l->where().c_str());
    std::fflush(stdout);

    // A signal ends the run at the loop's next event; a device that went away ends it too.
    g_loop = &m;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    m.add_wake_handler([&m] {
        if (g_signal) m.request_stop();
    });
    int status = 0;
    std::function<void()> watch_device = [&] {
        if (station->tty() && !station->tty()->gone_reason().empty()) {
            std::fprintf(stderr, "varnel-modem: %s went away (%s)\n", station->tty()->path().c_str(),
                         station->tty()->gone_reason().c_str());
            status = 1;
            m.request_stop();
            return;
        }
        m.schedule(m.now() + 250 * wire::kMilli, watch_device);
    };
    // A socket that closes or a program that exits ends the run: nothing makes it again.
    std::function<void()> watch_far = [&] {
        endpoint::SwitchedLine* l = station->switched();
        if (!l->connected()) {
            const wiring::Wire& w = station->serial();
            std::fprintf(stderr, "varnel-modem: %s %s %s\n", w.kind == wiring::WireKind::Unix ? "unix" : "exec",
                         w.path.c_str(), w.kind == wiring::WireKind::Unix ? "closed" : "ended");
            m.request_stop();
            return;
        }
        m.schedule(m.now() + 100 * wire::kMilli, watch_far);
    };
    if (station->tty()) watch_device();
    if (station->switched()) watch_far();
    // The trace reaches its file within a tenth of a second, so it can be read while the modem runs.
    std::function<void()> flush_trace = [&] {
        station->trace()->flush();
        m.schedule(m.now() + 100 * wire::kMilli, flush_trace);
    };
    if (station->trace()) flush_trace();
    if (g_signal) m.request_stop();

    try {
        while (m.serve_for(3600 * wire::kSecond)) {
        }
        m.clear_stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel-modem: %s\n", e.what());
        status = 1;
    }
    g_loop = nullptr;
    // A trace that lost events is a failed run.
    if (std::string lost = station->close(); !lost.empty()) {
        std::fprintf(stderr, "varnel-modem: %s\n", lost.c_str());
        status = 1;
    }
    station.reset();
    return status;
}

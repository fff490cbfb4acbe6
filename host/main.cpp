// probax: powers on the virtual PC in real time, plugs in the wires the command line asks
// for, and runs the PROBAX console on it in this terminal.
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>
#include <string>

#include "host/args.h"
#include "wiring/rig.h"
#include "host/terminal.h"
#include "console/probax.h"

// Sanitizer builds: curses keeps its screen and terminal data until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libncurses\nleak:libtinfo\n"; }

int main(int argc, char** argv) {
    host::ParseResult args = host::parse_args(argc, argv);
    if (!args.options) {
        std::fprintf(stderr, "probax: %s\nTry 'probax --help' for the wires and the default wiring.\n",
                     args.error.c_str());
        return 2;
    }
    if (args.options->help) {
        std::fputs(host::usage().c_str(), stdout);
        return 0;
    }
    if (args.version) {
        std::fputs(host::version_text().c_str(), stdout);
        return 0;
    }

    // The wires first: a host endpoint that cannot be opened ends probax before the screen
    // starts, and the slave paths of ptys are printed where the user can still read them.
    std::unique_ptr<wiring::Rig> rig_owner;
    try {
        rig_owner = std::make_unique<wiring::Rig>(*args.options, pc::ClockMode::Real);
    } catch (const wiring::SetupError& e) {
        std::fprintf(stderr, "probax: %s\n", e.what());
        return 2;
    }
    for (int com = 1; com <= 4; ++com)
        if (endpoint::Pty* p = rig_owner->pty(com)) {
            std::printf("COM%d: pty %s", com, p->slave_path().c_str());
            if (!p->link().empty()) std::printf(" (link %s)", p->link().c_str());
            std::printf("\n");
        }
    for (int com = 1; com <= 4; ++com)
        if (endpoint::NetPlug* n = rig_owner->net(com); n && args.options->ports[com - 1].wire.kind == wiring::WireKind::Listen)
            std::printf("COM%d: %s\n", com, n->describe().c_str());
    for (int com = 1; com <= 4; ++com)
        if (endpoint::ModemListener* l = rig_owner->listener(com))
            std::printf("COM%d: modem answers calls to %s\n", com, l->where().c_str());
    std::fflush(stdout);

    host::Terminal term;
    std::string error;
    if (!term.open(error)) {
        std::fprintf(stderr, "probax: %s\n", error.c_str());
        return 1;
    }

    int status = 0;
    try {
        wiring::Rig& rig = *rig_owner;
        pc::Machine& m = rig.machine();
        term.attach(m);
        try {
            status = probax::probax_run(m);  // the PC powered on last, as the library needs
        } catch (const pc::MachineStop&) {
            wiring::close_ports_after_stop(m);
            status = term.stop_status().value_or(130);
        }
        term.close(!term.hung_up());
        std::vector<std::string> notes = rig.notes();
        // A trace that lost events is a failed run, whatever the program's own status.
        if (std::string lost = rig.close(); !lost.empty()) {
            notes.push_back(lost);
            if (status == 0) status = 1;
        }
        rig_owner.reset();
        for (const std::string& n : notes) std::fprintf(stderr, "probax: %s\n", n.c_str());
    } catch (const std::exception& e) {
        term.close(false);
        std::fprintf(stderr, "probax: %s\n", e.what());
        if (std::string lost = rig_owner ? rig_owner->close() : ""; !lost.empty())
            std::fprintf(stderr, "probax: %s\n", lost.c_str());
        return 1;
    }
    return status;
}

// probax: powers on the virtual PC in real time, plugs in the wires the command line asks
// for, and runs the PROBAX console on it in this terminal.
#include <cstdio>
#include <exception>
#include <string>

#include "host/args.h"
#include "host/rig.h"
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

    wire::PhoneBook book;
    if (!args.options->phonebook.empty()) {
        std::string error;
        if (!endpoint::load_phone_book(args.options->phonebook, book, error)) {
            std::fprintf(stderr, "probax: --phonebook %s\n", error.c_str());
            return 2;
        }
    }

    host::Terminal term;
    std::string error;
    if (!term.open(error)) {
        std::fprintf(stderr, "probax: %s\n", error.c_str());
        return 1;
    }

    int status = 0;
    try {
        host::Rig rig(*args.options, pc::ClockMode::Real);
        if (!rig.open_network(std::move(book), error)) {
            term.close(false);
            std::fprintf(stderr, "probax: %s\n", error.c_str());
            return 1;
        }
        pc::Machine& m = rig.machine();
        term.attach(m);
        try {
            status = probax::probax_run();  // on pc::Machine::current(), which m is
        } catch (const pc::MachineStop&) {
            host::close_ports_after_stop(m);
            status = term.stop_status().value_or(130);
        }
        term.close(!term.hung_up());
    } catch (const std::exception& e) {
        term.close(false);
        std::fprintf(stderr, "probax: %s\n", e.what());
        return 1;
    }
    return status;
}

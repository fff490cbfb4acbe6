// The probax command line: which wire each COM port gets (the wiring language of
// wiring/wiring.h), the interrupt level each port's card is wired to, and the machine
// profile. Header-only and free of ncurses, so the tests link it as it is.
//
//   probax [--com1 WIRE] [--com2 WIRE] [--com3 WIRE] [--com4 WIRE] [--machine at|ps2]
//          [--trace FILE] [--phonebook FILE] [--help] [--version]
//
// `--comN=WIRE`, `--machine=at` and `--trace=FILE` work too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/version.h>

#include "wiring/wiring.h"

namespace host {

// Turns the argument list into either a complete wiring or one error message, and builds the texts
// for --help and --version. The argc overload wraps the arguments in views and hands them to the
// vector overload, which starts from the default wiring, so an empty command line is valid. Two
// early passes look for --help and --version, then the main loop overwrites defaults option by
// option, and settle_ports can still refuse the result. A caller must look at version and at help
// inside options before using the wiring, since both cases fill options too.
struct ParseResult {
    std::optional<wiring::Wiring> options;  // empty: `error` says why
    std::string error;
    bool version = false;  // --version: print version_text() and exit
};

// VARNEL_VERSION has to be a string literal: it is joined to its neighbours at compile time.
inline std::string version_text() { return "probax (VARNEL) " VARNEL_VERSION "\n"; }

inline std::string usage() {
    std::string s =
        "usage: probax [--com1 WIRE] [--com2 WIRE] [--com3 WIRE] [--com4 WIRE] [--machine at|ps2]\n"
        "              [--trace FILE] [--phonebook FILE]\n"
        "       probax --help | --version\n"
        "\n"
        "Runs PROBAX, the VARNEL test console, on a virtual PC in this terminal (80x25 or larger).\n"
        "Ctrl-C ends it at once, as Ctrl-Break ends a DOS program (exit status 130).\n"
        "\n"
        "WIRE is what is plugged into the port:\n";
    // The wire words and the default table below are asked of the wiring module, so this text
    // follows its changes; the modem and network lines are written out here.
    s += wiring::wire_help();
    s += "\n"
         "A modem also dials the network: ATD HOST:PORT (or ATD HOST, port 23) makes a telnet\n"
         "call; numbers that are on no modem here are looked up in the phone book.\n"
         "  modem,listen=[ADDR:]PORT  TCP connections to ADDR:PORT (127.0.0.1 unless given)\n"
         "                  ring the modem; ATA or S0=n answers\n"
         "  modem,raw       its network calls are raw TCP instead of telnet\n"
         "--phonebook FILE  one 'NUMBER HOST[:PORT] [telnet|raw]' a line; numbers are\n"
         "                  compared by their digits\n"
         "A phone book or a replay:FILE is a regular file (or a character device, read up to\n"
         "64 MiB; a FIFO is refused) of lines of at most 8192 bytes.\n"
         "\n"
         "WIRE,irq=N sets the interrupt level (2..7) the port's card is wired to,\n"
         "for example --com3 loopback,irq=4.\n"
         "--machine at (the default) or ps2 (Micro Channel: shared levels are rearmed).\n"
         "--trace FILE writes a line trace of every port to FILE: each character both ways,\n"
         "modem lines, rate and format changes, endpoints opening, closing and going away.\n"
         "FILE is opened once all else is set up; a regular file or a character device\n"
         "(/dev/null), not a FIFO. A failed write (a full disk) is told after exit, status 1.\n"
         "\n"
         "Default wiring:\n";
    s += wiring::wiring_table(wiring::default_wiring());
    s += "A port joined by a null-modem cable to a port given another wire is left with\n"
         "nothing plugged in.\n";
    return s;
}

// Reads the arguments after the program name. --help anywhere wins over everything else,
// then --version.
inline ParseResult parse_args(const std::vector<std::string_view>& args) {
    ParseResult r;
    wiring::Wiring o = wiring::default_wiring();
    // A whole pass of its own, so --help wins even after a bad option or where it stands as a
    // value, as in `--trace --help`.
    for (auto a : args)
        if (a == "--help" || a == "-h") {
            o.help = true;
            r.options = o;
            return r;
        }
    for (auto a : args)
        if (a == "--version") {
            r.version = true;
            // Filled with the defaults because empty options mean an error.
            r.options = o;
            return r;
        }

    const wiring::Names names;  // --comN, --trace, --phonebook
    std::array<bool, 4> given{};
    bool machine_given = false;
    bool trace_given = false;
    // Returns a copy of r whose options are still empty, as they are set last.
    auto fail = [&](std::string msg) {
        r.error = std::move(msg);
        return r;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        std::string_view name = a, value;
        bool has_value = false;
        if (a.substr(0, 2) == "--") {
            // The first '=' splits, since a WIRE may hold more: `--com3=loopback,irq=4` gives the
            // name `--com3` and the value `loopback,irq=4`.
            size_t eq = a.find('=');
            if (eq != std::string_view::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                has_value = true;
            }
        } else {
            return fail("unexpected argument '" + std::string(a) + "'");
        }
        // Moves i past a value given as the next argument, so the loop doesn't read it as an
        // option. That argument is taken whatever it looks like: `--trace --machine` names a file
        // `--machine`.
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };

        int com = 0;
        // `--com3` gives 3, stored at index 2; `--com5` leaves 0 and ends as an unknown option.
        if (name.size() == 6 && name.substr(0, 5) == "--com" && name[5] >= '1' && name[5] <= '4') com = name[5] - '0';
        if (com) {
            if (!take_value() || value.empty())
                return fail(std::string(name) + " needs a WIRE (" + wiring::wire_words() + ")");
            if (given[com - 1]) return fail(std::string(name) + " is given twice");
            given[com - 1] = true;
            std::optional<uint8_t> irq;
            wiring::Wire w;
            std::string err = wiring::parse_wire(com, value, names, w, irq);
            if (!err.empty()) return fail(err);
            o.ports[com - 1].wire = w;
            // Without an irq setting the port keeps the level from the default wiring.
            if (irq) o.ports[com - 1].irq = *irq;
        } else if (name == "--phonebook") {
            if (!take_value() || value.empty()) return fail("--phonebook needs a FILE");
            // Needs no flag of its own: an empty FILE is refused above, so one earlier --phonebook
            // leaves this non-empty.
            if (!o.phonebook.empty()) return fail("--phonebook is given twice");
            o.phonebook = std::string(value);
        } else if (name == "--machine") {
            if (!take_value() || value.empty()) return fail("--machine needs a profile: at or ps2");
            if (machine_given) return fail("--machine is given twice");
            machine_given = true;
            if (wiring::ieq(value, "at")) o.profile = pc::Profile::AT;
            else if (wiring::ieq(value, "ps2")) o.profile = pc::Profile::PS2;
            else return fail("--machine: unknown profile '" + std::string(value) + "' (at or ps2)");
        } else if (name == "--trace") {
            if (!take_value() || value.empty()) return fail("--trace needs a FILE to write the line trace to");
            if (trace_given) return fail("--trace is given twice");
            trace_given = true;
            o.trace = std::string(value);
        } else {
            return fail("unknown option '" + std::string(a) + "'");
        }
    }
    // Runs after the loop, when given is complete for all four ports, whatever order they were
    // named in.
    if (std::string err = wiring::settle_ports(o, given, names); !err.empty()) return fail(err);
    r.options = o;
    return r;
}

inline ParseResult parse_args(int argc, const char* const* argv) {
    std::vector<std::string_view> v;
    // Starts at 1 to skip the program name. The views point into argv, but the file names kept in
    // the options are copied into strings.
    for (int i = 1; i < argc; ++i) v.emplace_back(argv[i]);
    return parse_args(v);
}

}  // namespace host

// The varnel-modem command line. Header-only, so the tests link it as it is.
//
//   varnel-modem [--link LINK | --tty PATH | --tcp [ADDR:]PORT] [--speed 300|1200|2400]
//                [--listen [ADDR:]PORT] [--raw] [--phonebook FILE] [--trace FILE] [--help]
//                [--version]
//
// `--opt=value` works as well as `--opt value`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/version.h>

namespace vmodem {

// Turns the command line into one Options value or a single error message. The argc/argv overload
// of parse_args wraps the arguments in string views and passes them to the vector overload, which
// looks for --help and --version first, then reads the options from left to right and last checks
// that the chosen ones fit together. --tcp and --listen share detail::parse_listen for their
// address and port. An empty string in a field means the option was not given, which holds because
// the parser refuses empty values.
struct Options {
    std::string link;         // pty: the symlink to make to its slave (empty: none)
    std::string tty;          // the terminal side is this serial device instead of a pty
    std::string tcp_addr;     // ... or a TCP port (empty: not)
    // Means something only when tcp_addr is set: 0 is also a port a user may ask for, so test the
    // address, not the port. The same goes for listen_port and listen_addr.
    uint16_t tcp_port = 0;
    std::string unix_path;    // ... or a Unix-domain socket to connect to
    std::string exec;         // ... or a program on the terminal side (run by /bin/sh)
    uint32_t bps = 2400;      // the terminal side's rate
    std::string listen_addr;  // incoming calls (empty: none)
    uint16_t listen_port = 0;
    bool raw = false;         // network calls as raw TCP instead of telnet
    std::string phonebook;
    std::string trace;
    bool help = false;
    bool version = false;  // --version: print version_text() and exit
};

// VARNEL_VERSION has to be a string literal macro, as it is joined to its neighbours at compile
// time here and in usage().
inline std::string version_text() { return "varnel-modem (VARNEL) " VARNEL_VERSION "\n"; }

// `error` carries neither the program name nor a newline; main adds both when it prints the
// message.
struct ParseResult {
    std::optional<Options> options;  // empty: `error` says why
    std::string error;
};

inline std::string usage() {
    return "usage: varnel-modem [--link LINK | --tty PATH | --tcp [ADDR:]PORT | --unix PATH |\n"
           "                     --exec COMMAND]\n"
           "                    [--speed 300|1200|2400] [--listen [ADDR:]PORT] [--raw]\n"
           "                    [--phonebook FILE] [--trace FILE]\n"
           "       varnel-modem --help | --version\n"
           "\n"
           "A virtual Hayes 2400 bit/s modem whose telephone line is the network, for terminal\n"
           "programs, mgetty and emulators: they open its pseudo-terminal as a serial port and\n"
           "talk AT commands to it. It prints the pty's slave path ('pty PATH') and runs until\n"
           "it gets SIGINT, SIGTERM or SIGHUP.\n"
           "\n"
           "  ATD HOST:PORT   a telnet call to HOST:PORT (ATD HOST: port 23); CONNECT once it is\n"
           "                  up and the 3 s carrier handshake is over, BUSY (X3, X4) or NO\n"
           "                  CARRIER when refused, NO CARRIER after S7 seconds without an\n"
           "                  answer or when the far side closes\n"
           "  ATD NUMBER      the host the phone book gives for NUMBER\n"
           "  +++, ATH, ATO   escape to command mode, hang up, back online\n"
           "\n"
           "The program on the pty (or the client of --tcp) is the modem's DTR: opening it\n"
           "raises DTR, closing it drops DTR (with &D2, the default, that hangs up).\n"
           "\n"
           "  --link LINK     also make LINK a symlink to the slave (removed at exit)\n"
           "  --tty PATH      the terminal side is the serial device PATH, not a pty\n"
           "  --tcp [ADDR:]PORT\n"
           "                  the terminal side is a TCP port (127.0.0.1 unless given; 'tcp\n"
           "                  ADDR:PORT' is printed): one client at a time, raw bytes, as\n"
           "                  emulators plug a serial port into a socket\n"
           "  --unix PATH     the terminal side is the Unix-domain stream socket PATH, as a\n"
           "                  virtual machine serves its serial port (QEMU -serial\n"
           "                  unix:PATH,server): connected at start, its close is DTR\n"
           "                  dropping; 'unix PATH' is printed\n"
           "  --exec COMMAND  the terminal side is COMMAND (run by /bin/sh) on its standard\n"
           "                  input and output, a dialer script say; its exit is DTR\n"
           "                  dropping and ends varnel-modem; 'exec COMMAND' is printed\n"
           "  --speed BPS     the terminal side's rate: 300, 1200 or 2400 (the default)\n"
           "  --listen [ADDR:]PORT\n"
           "                  TCP connections to ADDR:PORT (127.0.0.1 unless given; port 0:\n"
           "                  one the system picks) ring the modem ('listen ADDR:PORT' is\n"
           "                  printed); ATA or S0=n answers, unanswered after S7 s they close\n"
           "  --raw           network calls (made and answered) are raw TCP, not telnet\n"
           "  --phonebook FILE\n"
           "                  one 'NUMBER HOST[:PORT] [telnet|raw]' a line; numbers are\n"
           "                  compared by their digits; a regular file (or a character\n"
           "                  device, read up to 64 MiB; a FIFO is refused), lines of at\n"
           "                  most 8192 bytes\n"
           "  --trace FILE    a line trace of the modem's serial side: every character both\n"
           "                  ways (tx: from the terminal, rx: from the modem) and the lines;\n"
           "                  opened once all else is set up; a regular file or a character\n"
           "                  device (/dev/null), not a FIFO\n"
           "  --help          this text\n"
           "  --version       the version: 'varnel-modem (VARNEL) " VARNEL_VERSION "'\n"
           "\n"
           "Exit status: 0 after a signal, 1 when running failed (a device went away, a write\n"
           "to the trace failed: told on stderr after the run), 2 for a bad command line or a\n"
           "pty, device, port or file that cannot be opened.\n";
}

namespace detail {

// "[ADDR:]PORT" (ADDR in brackets for IPv6); ADDR defaults to 127.0.0.1.
inline bool parse_listen(std::string_view where, std::string& addr_out, uint16_t& port_out) {
    // The last colon splits, so an IPv6 address keeps its own: "[::1]:23" gives "[::1]" and "23".
    size_t colon = where.rfind(':');
    std::string_view addr = colon == std::string_view::npos ? "127.0.0.1" : where.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? where : where.substr(colon + 1);
    // The brackets go before the check for an empty address, so "[]:23" is refused like ":23".
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    // Five digits at most keep v at 99999 or below, so the sum in the loop cannot overflow.
    if (port.empty() || port.size() > 5 || addr.empty()) return false;
    uint32_t v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    // Five digits can still be too many: "70000" passes the loop and is refused here. Port 0 is
    // accepted.
    if (v > 65535) return false;
    // The outputs are written only once all checks have passed; a refused value leaves them as
    // they were.
    addr_out = std::string(addr);
    port_out = uint16_t(v);
    return true;
}

}  // namespace detail

// The arguments after the program name. --help anywhere wins, then --version.
inline ParseResult parse_args(const std::vector<std::string_view>& args) {
    ParseResult r;
    Options o;
    // A pass of its own, so help is given even when other arguments are wrong. Whole arguments are
    // compared, whatever their position: "--link --help" asks for help too, while "--help=x" does
    // not match and ends as an unknown option.
    for (auto a : args)
        if (a == "--help" || a == "-h") {
            o.help = true;
            r.options = o;
            return r;
        }
    for (auto a : args)
        if (a == "--version") {
            o.version = true;
            r.options = o;
            return r;
        }
    // r.options is still empty whenever this runs, and that is what marks the result as a failure.
    auto fail = [&](std::string msg) {
        r.error = std::move(msg);
        return r;
    };
    std::vector<std::string> given;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.substr(0, 2) != "--") return fail("unexpected argument '" + std::string(a) + "'");
        std::string_view name = a, value;
        bool has_value = false;
        // Only the first '=' splits, so a value may hold more of them: "--exec=A=1 prog" gives
        // "A=1 prog".
        if (size_t eq = a.find('='); eq != std::string_view::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        const std::string n(name);
        // Names are compared without their values, so "--speed=300 --speed 1200" is refused
        // instead of the last one winning.
        for (const std::string& g : given)
            if (g == n) return fail(n + " is given twice");
        given.push_back(n);
        if (n == "--raw") {
            if (has_value) return fail("--raw takes no value");
            o.raw = true;
            continue;
        }
        // Checked before a value is taken, so an unknown option at the end is reported as unknown,
        // not as lacking a value.
        if (n != "--link" && n != "--tty" && n != "--tcp" && n != "--unix" && n != "--exec" && n != "--speed" &&
            n != "--listen" && n != "--phonebook" && n != "--trace")
            return fail("unknown option '" + std::string(a) + "'");
        if (!has_value) {
            if (i + 1 >= args.size()) return fail(n + " needs a value");
            // The next argument is the value even if it starts with dashes. Moving i past it keeps
            // the loop from reading it again as an option.
            value = args[++i];
        }
        // Catches both "--link=" and an empty next argument. The checks after the loop rely on it,
        // since they take an empty field as not given.
        if (value.empty()) return fail(n + " needs a value");
        if (n == "--link") {
            o.link = std::string(value);
        } else if (n == "--tty") {
            o.tty = std::string(value);
        } else if (n == "--unix") {
            o.unix_path = std::string(value);
        } else if (n == "--exec") {
            o.exec = std::string(value);
        } else if (n == "--tcp") {
            if (!detail::parse_listen(value, o.tcp_addr, o.tcp_port))
                return fail("--tcp: '" + std::string(value) + "': give PORT or ADDR:PORT (PORT 0 to 65535)");
        } else if (n == "--speed") {
            // Compared as text, so "0300" is refused.
            if (value == "300") o.bps = 300;
            else if (value == "1200") o.bps = 1200;
            else if (value == "2400") o.bps = 2400;
            else return fail("--speed: '" + std::string(value) + "': the modem talks at 300, 1200 or 2400 bit/s");
        } else if (n == "--listen") {
            if (!detail::parse_listen(value, o.listen_addr, o.listen_port))
                return fail("--listen: '" + std::string(value) + "': give PORT or ADDR:PORT (PORT 0 to 65535)");
        } else if (n == "--phonebook") {
            o.phonebook = std::string(value);
        } else {
            // Only --trace is left here, thanks to the list of names above. A new option with a
            // value needs its name there and a branch of its own, or its value would land in
            // trace.
            o.trace = std::string(value);
        }
    }
    // One terminal side at most; a pty (the default) is the only one with a link.
    std::vector<std::string> sides;
    // The order is fixed, not that of the command line: "--exec cat --tty X" is reported as "--tty
    // and --exec". Testing tcp_addr is enough, as parse_listen never accepts an empty address.
    if (!o.tty.empty()) sides.push_back("--tty");
    if (!o.tcp_addr.empty()) sides.push_back("--tcp");
    if (!o.unix_path.empty()) sides.push_back("--unix");
    if (!o.exec.empty()) sides.push_back("--exec");
    if (sides.size() > 1) return fail(sides[0] + " and " + sides[1] + ": the terminal side is one of them");
    // At most one side is left at this point, so sides[0] is the one that rules out the pty.
    if (!o.link.empty() && !sides.empty())
        return fail("--link names a link to the pty; with " + sides[0] + " there is none");
    r.options = o;
    return r;
}

inline ParseResult parse_args(int argc, const char* const* argv) {
    std::vector<std::string_view> v;
    // Starts at 1 to skip the program name. The views point into argv, but Options copies what it
    // keeps into strings, so the result does not depend on argv.
    for (int i = 1; i < argc; ++i) v.emplace_back(argv[i]);
    return parse_args(v);
}

}  // namespace vmodem

// The probax command line: which wire each COM port gets, the interrupt level each port's
// card is wired to, and the machine profile. Header-only and free of ncurses, so the tests
// link it as it is.
//
//   probax [--com1 WIRE] [--com2 WIRE] [--com3 WIRE] [--com4 WIRE] [--machine at|ps2]
//          [--trace FILE] [--phonebook FILE] [--help]
//
// WIRE is `loopback`, `null:comN`, `modem[:NUMBER]`, `pty[:LINK]`, `tty:PATH`, `replay:FILE`,
// a network line (`tcp:HOST:PORT`, `listen:[ADDR:]PORT`, `telnet:HOST:PORT`,
// `rfc2217:HOST:PORT`) or `none`, with an optional `,irq=N` (2..7) that sets the port's
// interrupt level; a modem also takes `,listen=[ADDR:]PORT` (incoming TCP connections ring
// it) and `,raw` (its network calls are raw TCP, not telnet). `--comN=WIRE`,
// `--machine=at` and `--trace=FILE` work too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/net.h"
#include "pc/machine.h"

namespace host {

enum class WireKind { Loopback, NullModem, Modem, Pty, Tty, Replay, None, Tcp, Listen, Telnet, Rfc2217 };

struct Wire {
    WireKind kind = WireKind::None;
    int peer = 0;        // NullModem: the COM port (1..4) at the cable's other end
    std::string number;  // Modem: its number on the phone exchange
    std::string path;    // Pty: the link to make (may be empty); Tty: the device; Replay: the trace
    std::string host;    // network lines: the host to connect to, or the address to listen on
    uint16_t port = 0;
    std::string listen_addr;   // Modem: where incoming calls come to (empty: nowhere)
    uint16_t listen_port = 0;  //   0 with an address: a port the system picks
    bool raw = false;          // Modem: network calls as raw TCP instead of telnet
    bool operator==(const Wire&) const = default;
};

// The network line a wire is, if it is one.
inline std::optional<endpoint::NetKind> net_kind(WireKind k) {
    switch (k) {
    case WireKind::Tcp: return endpoint::NetKind::Tcp;
    case WireKind::Listen: return endpoint::NetKind::Listen;
    case WireKind::Telnet: return endpoint::NetKind::Telnet;
    case WireKind::Rfc2217: return endpoint::NetKind::Rfc2217;
    default: return std::nullopt;
    }
}

inline std::string net_address(const Wire& w) {
    return (w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host) + ":" + std::to_string(w.port);
}

struct PortSetup {
    uint16_t base = 0;
    uint8_t irq = 0;
    Wire wire;
    bool operator==(const PortSetup&) const = default;
};

struct Options {
    pc::Profile profile = pc::Profile::AT;
    std::array<PortSetup, 4> ports;  // COM1..COM4
    std::string trace;               // --trace FILE: the line trace of every port
    std::string phonebook;           // --phonebook FILE (read by the launcher)
    bool help = false;
};

struct ParseResult {
    std::optional<Options> options;  // empty: `error` says why
    std::string error;
};

inline constexpr std::array<uint16_t, 4> kPortBase{0x3F8, 0x2F8, 0x3E8, 0x2E8};
// COM3 and COM4 get levels of their own, so all four ports work at once on "at".
inline constexpr std::array<uint8_t, 4> kDefaultIrq{4, 3, 5, 7};
inline constexpr uint8_t kMinIrq = 2, kMaxIrq = 7;

// The number the modem on COMn has unless the command line gives one.
inline std::string default_modem_number(int com) { return "555000" + std::to_string(com); }

inline Options default_options() {
    Options o;
    for (int i = 0; i < 4; ++i) {
        o.ports[i].base = kPortBase[i];
        o.ports[i].irq = kDefaultIrq[i];
    }
    o.ports[0].wire = {WireKind::Modem, 0, default_modem_number(1)};
    o.ports[1].wire = {WireKind::Loopback, 0, {}};
    o.ports[2].wire = {WireKind::NullModem, 4, {}};
    o.ports[3].wire = {WireKind::NullModem, 3, {}};
    return o;
}

// How a wire is written on the command line (without the irq suffix).
inline std::string wire_name(const Wire& w) {
    switch (w.kind) {
    case WireKind::Loopback: return "loopback";
    case WireKind::NullModem: return "null:com" + std::to_string(w.peer);
    case WireKind::Modem: return "modem:" + w.number;
    case WireKind::Pty: return w.path.empty() ? "pty" : "pty:" + w.path;
    case WireKind::Tty: return "tty:" + w.path;
    case WireKind::Replay: return "replay:" + w.path;
    case WireKind::None: return "none";
    case WireKind::Tcp: case WireKind::Listen: case WireKind::Telnet: case WireKind::Rfc2217:
        return std::string(endpoint::net_kind_name(*net_kind(w.kind))) + ":" + net_address(w);
    }
    return "?";
}

// A line of the wiring table for one port, for --help.
inline std::string describe_wire(const Wire& w) {
    switch (w.kind) {
    case WireKind::Loopback: return "loopback plug";
    case WireKind::NullModem: return "null-modem cable to COM" + std::to_string(w.peer);
    case WireKind::Modem: return "virtual Hayes modem, number " + w.number;
    case WireKind::Pty: return w.path.empty() ? "pseudo-terminal" : "pseudo-terminal, linked as " + w.path;
    case WireKind::Tty: return "serial device " + w.path;
    case WireKind::Replay: return "the far side recorded in " + w.path;
    case WireKind::None: return "nothing plugged in";
    case WireKind::Tcp: return "TCP connection to " + net_address(w);
    case WireKind::Listen: return "TCP listener on " + net_address(w) + " (one peer at a time)";
    case WireKind::Telnet: return "telnet line to " + net_address(w);
    case WireKind::Rfc2217: return "remote serial port (RFC 2217) at " + net_address(w);
    }
    return "?";
}

inline std::string wiring_table(const Options& o) {
    static const char* const hex = "0123456789ABCDEF";
    std::string s = "  port  address  level  wire\n";
    for (int i = 0; i < 4; ++i) {
        const PortSetup& p = o.ports[i];
        s += "  COM" + std::to_string(i + 1) + "  0x";
        for (int sh = 12; sh >= 0; sh -= 4) s += hex[(p.base >> sh) & 0xF];
        s += "   " + std::to_string(p.irq) + "      " + describe_wire(p.wire) + "\n";
    }
    return s;
}

inline std::string usage() {
    std::string s =
        "usage: probax [--com1 WIRE] [--com2 WIRE] [--com3 WIRE] [--com4 WIRE] [--machine at|ps2]\n"
        "              [--trace FILE] [--phonebook FILE]\n"
        "\n"
        "Runs PROBAX, the VARNEL test console, on a virtual PC in this terminal (80x25 or larger).\n"
        "Ctrl-C ends it at once, as Ctrl-Break ends a DOS program (exit status 130).\n"
        "\n"
        "WIRE is what is plugged into the port:\n"
        "  loopback        a loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD)\n"
        "  null:comN       a null-modem cable to COMn (its other end goes into COMn)\n"
        "  modem[:NUMBER]  a virtual Hayes modem on the phone line NUMBER (default 555000n\n"
        "                  for COMn); the modems of one run can dial each other\n"
        "  pty[:LINK]      a pseudo-terminal: its slave path is printed before the screen\n"
        "                  starts, LINK (if given) is made a symlink to it and removed at exit;\n"
        "                  CTS, DSR and DCD are on while a program has the slave open\n"
        "  tty:PATH        the serial device PATH (e.g. /dev/ttyUSB0): the driver's rate and\n"
        "                  format, DTR, RTS and breaks go to the device, its CTS, DSR, RI,\n"
        "                  DCD, parity and framing errors and breaks come back\n"
        "  tcp:HOST:PORT   a TCP connection to HOST:PORT, raw bytes both ways; made when DTR\n"
        "                  comes on, closed when it drops; CTS, DSR and DCD on while connected\n"
        "  listen:[ADDR:]PORT  the same, waiting for one peer at a time on ADDR:PORT\n"
        "                  (ADDR 127.0.0.1 unless given; PORT 0 picks a free one); another\n"
        "                  peer is turned away; dropping DTR hangs up\n"
        "  telnet:HOST:PORT    the same as tcp, speaking telnet (binary, IAC escaped)\n"
        "  rfc2217:HOST:PORT   a remote serial port on a port server (RFC 2217, e.g. ser2net):\n"
        "                  rate, format, DTR, RTS and break go there, its CTS, DSR, RI, DCD\n"
        "                  and character errors come back\n"
        "  replay:FILE     plays the far side of this port as a line trace FILE (--trace)\n"
        "                  recorded it, and reports where the PC first does otherwise\n"
        "  none            nothing\n"
        "\n"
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
    s += wiring_table(default_options());
    s += "A port joined by a null-modem cable to a port given another wire is left with\n"
         "nothing plugged in.\n";
    return s;
}

namespace detail {

inline std::optional<int> parse_small_uint(std::string_view s) {
    if (s.empty() || s.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

inline bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

inline const char kWireWords[] =
    "loopback, null:comN, modem[:NUMBER], pty[:LINK], tty:PATH, replay:FILE, tcp:HOST:PORT, listen:[ADDR:]PORT, "
    "telnet:HOST:PORT, rfc2217:HOST:PORT or none";

// "tcp:...", "listen:...", "telnet:...", "rfc2217:..."
inline std::optional<WireKind> net_wire_kind(std::string_view main) {
    static const std::pair<const char*, WireKind> kinds[] = {
        {"tcp:", WireKind::Tcp}, {"listen:", WireKind::Listen}, {"telnet:", WireKind::Telnet}, {"rfc2217:", WireKind::Rfc2217}};
    for (auto& [prefix, kind] : kinds) {
        size_t n = std::char_traits<char>::length(prefix);
        if (main.size() >= n && ieq(main.substr(0, n), prefix)) return kind;
    }
    return std::nullopt;
}

// One WIRE value for COMn: the wire and, with ",irq=N", the level. Empty string: fine.
inline std::string parse_wire(int com, std::string_view text, Wire& wire, std::optional<uint8_t>& irq) {
    const std::string opt = "--com" + std::to_string(com);
    std::string listen_addr;
    uint16_t listen_port = 0;
    std::optional<bool> raw;
    std::string_view main = text;
    size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
        main = text.substr(0, comma);
        std::string_view rest = text.substr(comma + 1);
        while (true) {
            size_t next = rest.find(',');
            std::string_view item = rest.substr(0, next);
            if (item.size() >= 4 && ieq(item.substr(0, 4), "irq=")) {
                auto n = parse_small_uint(item.substr(4));
                if (!n || *n < kMinIrq || *n > kMaxIrq)
                    return opt + ": '" + std::string(item) + "': the interrupt level must be a number from " +
                           std::to_string(kMinIrq) + " to " + std::to_string(kMaxIrq);
                irq = uint8_t(*n);
            } else if (item.size() >= 7 && ieq(item.substr(0, 7), "listen=")) {
                std::string_view where = item.substr(7);
                size_t colon = where.rfind(':');
                std::string_view addr = colon == std::string_view::npos ? "127.0.0.1" : where.substr(0, colon);
                std::string_view port = colon == std::string_view::npos ? where : where.substr(colon + 1);
                if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
                uint32_t v = 0;
                bool ok = !port.empty() && port.size() <= 5 && !addr.empty();
                for (char c : port) {
                    ok = ok && c >= '0' && c <= '9';
                    v = v * 10 + uint32_t(c - '0');
                }
                if (!ok || v > 65535)
                    return opt + ": '" + std::string(item) + "': give listen=PORT or listen=ADDR:PORT (PORT 0 to 65535)";
                listen_addr = std::string(addr);
                listen_port = uint16_t(v);
            } else if (ieq(item, "raw") || ieq(item, "telnet")) {
                raw = ieq(item, "raw");
            } else {
                return opt + ": unknown setting '" + std::string(item) + "' after the wire (irq=N; for a modem also listen=[ADDR:]PORT, raw)";
            }
            if (next == std::string_view::npos) break;
            rest = rest.substr(next + 1);
        }
    }
    if (ieq(main, "loopback")) {
        wire = {WireKind::Loopback, 0, {}};
    } else if (ieq(main, "none")) {
        wire = {WireKind::None, 0, {}};
    } else if (main.size() >= 5 && ieq(main.substr(0, 5), "null:")) {
        std::string_view p = main.substr(5);
        int peer = 0;
        if (p.size() == 4 && ieq(p.substr(0, 3), "com") && p[3] >= '1' && p[3] <= '4') peer = p[3] - '0';
        if (!peer) return opt + ": '" + std::string(main) + "': the cable's other end must be com1 .. com4";
        if (peer == com) return opt + ": a null-modem cable cannot join COM" + std::to_string(com) + " to itself";
        wire = {WireKind::NullModem, peer, {}};
    } else if (ieq(main, "modem") || (main.size() >= 6 && ieq(main.substr(0, 6), "modem:"))) {
        std::string number = main.size() > 5 ? std::string(main.substr(6)) : default_modem_number(com);
        bool digit = false;
        for (char c : number) {
            if (c >= '0' && c <= '9') digit = true;
            else if (c != '-' && c != ' ' && c != '(' && c != ')' && c != '.')
                return opt + ": modem number '" + number + "' may hold only digits, '-', '.', '(', ')' and blanks";
        }
        if (!digit) return opt + ": modem number '" + number + "' has no digits";
        wire = {WireKind::Modem, 0, number};
    } else if (ieq(main, "pty") || (main.size() >= 4 && ieq(main.substr(0, 4), "pty:"))) {
        std::string link = main.size() > 3 ? std::string(main.substr(4)) : std::string();
        if (main.size() > 3 && link.empty()) return opt + ": pty: needs a LINK name after the colon (or plain pty)";
        wire = {WireKind::Pty, 0, {}, link};
    } else if (main.size() >= 4 && ieq(main.substr(0, 4), "tty:")) {
        std::string path(main.substr(4));
        if (path.empty()) return opt + ": tty: needs the device's PATH, e.g. tty:/dev/ttyUSB0";
        wire = {WireKind::Tty, 0, {}, path};
    } else if (auto net = net_wire_kind(main)) {
        Wire w{*net, 0, {}, {}, {}, 0};
        std::string_view rest = main.substr(main.find(':') + 1);
        std::string err = endpoint::parse_net_address(*net_kind(*net), rest, w.host, w.port);
        if (!err.empty()) return opt + ": " + err;
        wire = w;
    } else if (main.size() >= 7 && ieq(main.substr(0, 7), "replay:")) {
        std::string path(main.substr(7));
        if (path.empty()) return opt + ": replay: needs the FILE of a line trace, e.g. replay:session.trace";
        wire = {WireKind::Replay, 0, {}, path};
    } else {
        return opt + ": unknown wire '" + std::string(main) + "' (" + kWireWords + ")";
    }
    if (wire.kind != WireKind::Modem && (!listen_addr.empty() || raw))
        return opt + ": listen= and raw are settings of a modem";
    wire.listen_addr = listen_addr;
    wire.listen_port = listen_port;
    wire.raw = raw.value_or(false);
    return {};
}

inline std::string digits(const std::string& s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

}  // namespace detail

// Reads the arguments after the program name. --help anywhere wins over everything else.
inline ParseResult parse_args(const std::vector<std::string_view>& args) {
    ParseResult r;
    Options o = default_options();
    for (auto a : args)
        if (a == "--help" || a == "-h") {
            o.help = true;
            r.options = o;
            return r;
        }

    std::array<bool, 4> given{};
    bool machine_given = false;
    bool trace_given = false;
    auto fail = [&](std::string msg) {
        r.error = std::move(msg);
        return r;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        std::string_view name = a, value;
        bool has_value = false;
        if (a.substr(0, 2) == "--") {
            size_t eq = a.find('=');
            if (eq != std::string_view::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                has_value = true;
            }
        } else {
            return fail("unexpected argument '" + std::string(a) + "'");
        }
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };

        int com = 0;
        if (name.size() == 6 && name.substr(0, 5) == "--com" && name[5] >= '1' && name[5] <= '4') com = name[5] - '0';
        if (com) {
            if (!take_value() || value.empty())
                return fail(std::string(name) + " needs a WIRE (" + detail::kWireWords + ")");
            if (given[com - 1]) return fail(std::string(name) + " is given twice");
            given[com - 1] = true;
            std::optional<uint8_t> irq;
            Wire w;
            std::string err = detail::parse_wire(com, value, w, irq);
            if (!err.empty()) return fail(err);
            o.ports[com - 1].wire = w;
            if (irq) o.ports[com - 1].irq = *irq;
        } else if (name == "--phonebook") {
            if (!take_value() || value.empty()) return fail("--phonebook needs a FILE");
            if (!o.phonebook.empty()) return fail("--phonebook is given twice");
            o.phonebook = std::string(value);
        } else if (name == "--machine") {
            if (!take_value() || value.empty()) return fail("--machine needs a profile: at or ps2");
            if (machine_given) return fail("--machine is given twice");
            machine_given = true;
            if (detail::ieq(value, "at")) o.profile = pc::Profile::AT;
            else if (detail::ieq(value, "ps2")) o.profile = pc::Profile::PS2;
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

    // Cables: an end given on the command line pulls the other end in, unless that port
    // was given a wire of its own; a default end whose partner went elsewhere hangs free.
    for (int i = 0; i < 4; ++i) {
        const Wire& w = o.ports[i].wire;
        if (!given[i] || w.kind != WireKind::NullModem) continue;
        int j = w.peer - 1;
        PortSetup& other = o.ports[j];
        if (given[j]) {
            if (other.wire.kind != WireKind::NullModem || other.wire.peer != i + 1)
                return fail("--com" + std::to_string(i + 1) + " is null:com" + std::to_string(j + 1) + " but --com" +
                            std::to_string(j + 1) + " is " + wire_name(other.wire) +
                            ": a null-modem cable takes both ports");
            continue;
        }
        other.wire = {WireKind::NullModem, i + 1, {}};
    }
    for (int i = 0; i < 4; ++i) {
        Wire& w = o.ports[i].wire;
        if (w.kind != WireKind::NullModem) continue;
        const Wire& back = o.ports[w.peer - 1].wire;
        if (back.kind != WireKind::NullModem || back.peer != i + 1) w = {WireKind::None, 0, {}};
    }
    // One link or device for two ports: the second could never open it.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const Wire &a = o.ports[i].wire, &b = o.ports[j].wire;
            if (a.kind == b.kind && (a.kind == WireKind::Tty || (a.kind == WireKind::Pty && !a.path.empty())) &&
                a.path == b.path)
                return fail("COM" + std::to_string(i + 1) + " and COM" + std::to_string(j + 1) + " both use " +
                            wire_name(a));
        }
    // Two modems on one number: only one of them could ever be dialled.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const Wire &a = o.ports[i].wire, &b = o.ports[j].wire;
            if (a.kind == WireKind::Modem && b.kind == WireKind::Modem && detail::digits(a.number) == detail::digits(b.number))
                return fail("the modems on COM" + std::to_string(i + 1) + " and COM" + std::to_string(j + 1) +
                            " have the same number " + a.number);
        }
    r.options = o;
    return r;
}

inline ParseResult parse_args(int argc, const char* const* argv) {
    std::vector<std::string_view> v;
    for (int i = 1; i < argc; ++i) v.emplace_back(argv[i]);
    return parse_args(v);
}

}  // namespace host

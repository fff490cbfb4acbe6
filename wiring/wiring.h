// What is plugged into each COM connector of a PC, as one typed description, and the
// registry of wire kinds that reads, names and opens it. The probax command line
// (host/args.h), the C configuration string (embed/machine.cpp) and varnel-modem fill it in;
// each front end names the ports its own way in its errors ("--com1", "com1"), so nothing
// here writes a prefix of its own: the caller hands it in.
//
// Adding a wire kind: write wiring/kind_NAME.cpp with one `extern const WireKindEntry` (its word,
// its syntax and help lines, how its text parses, how it is named and described, how it
// opens on the Builder, what it leaves to say after exit), add a WireKind and its line to
// the table in wiring/registry.cpp, and give the Wire any field it needs. Nothing else
// changes: the help, the word lists, both parsers and the builder read the registry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pc/machine.h"

namespace wiring {

enum class WireKind { Loopback, NullModem, Modem, Pty, Tty, Replay, None, Tcp, Listen, Telnet, Rfc2217, Unix, Exec };

struct Wire {
    WireKind kind = WireKind::None;
    int peer = 0;        // NullModem: the COM port (1..4) at the cable's other end
    std::string number;  // Modem: its number on the phone exchange
    std::string path;    // Pty: the link to make (may be empty); Tty: the device; Replay: the trace;
                         // Unix: the socket; Exec: the command line
    std::string host;    // network lines: the host to connect to, or the address to listen on
    uint16_t port = 0;
    std::string listen_addr;   // Modem: where incoming calls come to (empty: nowhere)
    uint16_t listen_port = 0;  //   0 with an address: a port the system picks
    bool raw = false;          // Modem: network calls as raw TCP instead of telnet
    bool operator==(const Wire&) const = default;
};

struct PortSetup {
    uint16_t base = 0;
    uint8_t irq = 0;
    Wire wire;
    bool operator==(const PortSetup&) const = default;
};

struct Wiring {
    pc::Profile profile = pc::Profile::AT;
    std::array<PortSetup, 4> ports;  // COM1..COM4
    std::string trace;               // the line trace of every port (empty: none)
    std::string phonebook;           // the modems' phone book (empty: none)
    bool help = false;               // probax --help
};

// How a front end names what it was given, in its errors: "--com" / "--trace" / "--phonebook"
// for probax, "com" / "trace" / "phonebook" for the C string.
struct Names {
    std::string port = "--com";
    std::string trace = "--trace";
    std::string phonebook = "--phonebook";
    std::string port_name(int com) const { return port + std::to_string(com); }
};

inline constexpr std::array<uint16_t, 4> kPortBase{0x3F8, 0x2F8, 0x3E8, 0x2E8};
// COM3 and COM4 get levels of their own, so all four ports work at once on "at".
inline constexpr std::array<uint8_t, 4> kDefaultIrq{4, 3, 5, 7};
inline constexpr uint8_t kMinIrq = 2, kMaxIrq = 7;

// The number the modem on COMn has unless it is given one.
inline std::string default_modem_number(int com) { return "555000" + std::to_string(com); }

// Four ports at their addresses and levels with nothing plugged in.
Wiring bare_wiring();
// probax's: COM1 a modem, COM2 a loopback plug, COM3 and COM4 joined by a null-modem cable.
Wiring default_wiring();

// A host endpoint, a file or the trace could not be opened: nothing is powered on.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Builder;

// One wire kind, written once in its own file (wiring/kind_*.cpp).
struct WireKindEntry {
    WireKind kind;
    std::string_view word;    // what a WIRE text starts with ("loopback", "null", "tcp" ...)
    std::string_view syntax;  // as the word list shows it ("null:comN")
    std::string_view help;    // its lines of the help, each "  SYNTAX  what it is\n"
    // The text after the word: nullopt for the bare word, else what follows its ':'. Fills
    // in `w` (its kind is set already); returns "" or what is wrong, without a prefix.
    std::string (*parse)(int com, std::optional<std::string_view> arg, Wire& w);
    std::string (*name)(const Wire& w);      // how it is written back (without ",irq=")
    std::string (*describe)(const Wire& w);  // a line of the wiring table
    // Plugs it into COMn: returns the plug (the builder owns it) or null for nothing; a
    // failure throws SetupError with what is wrong (the builder names the port).
    wire::Plug* (*open)(Builder& b, int com, const Wire& w);
    // What the user should hear of after exit (may be null), whole lines: the plug open() gave.
    std::vector<std::string> (*notes)(const wire::Plug& p, int com) = nullptr;
    // Its text may hold commas of its own (a command line): only known settings at its end
    // (",irq=N") are taken off it.
    bool commas_in_text = false;
};

// Every kind, in the order the help lists them.
const std::vector<const WireKindEntry*>& kinds();
const WireKindEntry& entry_of(WireKind k);

std::string wire_name(const Wire& w);
std::string describe_wire(const Wire& w);
// "loopback, null:comN, ... or none", for errors that list them.
std::string wire_words();
// The WIRE lines of a help text, and the wiring table of `w` (address, level, wire).
std::string wire_help();
std::string wiring_table(const Wiring& w);

// One WIRE text for COMn: the wire and, with ",irq=N", the level. "" or the error, which
// names the port as `names` says.
std::string parse_wire(int com, std::string_view text, const Names& names, Wire& wire, std::optional<uint8_t>& irq);

// After a front end has filled in the ports it was given (`given`): a cable given at one end
// pulls the other end in unless that port was given a wire of its own; a cable end whose
// partner went elsewhere hangs free; no two ports share a link, a device or a modem number.
// "" or the error.
std::string settle_ports(Wiring& w, const std::array<bool, 4>& given, const Names& names);

bool ieq(std::string_view a, std::string_view b);
bool starts_ieq(std::string_view s, std::string_view prefix);
std::string digits(const std::string& s);

}  // namespace wiring

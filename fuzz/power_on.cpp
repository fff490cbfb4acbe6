// libFuzzer target: the configuration string of varnel_power_on (<varnel/machine.h>).
//
// Input: the string (a NUL ends it early). Checked:
// - the answer is RC_OK or RC_BAD_CONFIG;
// - refused: varnel_last_error() is one line that quotes a word of the string, its key or
//   its value, and no PC is on (a library call gives RC_NO_PC, the far heap gives nothing);
// - accepted: the error text is empty, probax's parser takes the same wires (the grammar is
//   the same), a second power-on is refused with RC_ALREADY_ON, and with clock=virtual the
//   PC is wired as the string says: on every port a character written comes back from a
//   loopback plug, crosses a null-modem cable, draws OK from a modem ("AT"), and nothing
//   comes from a port with nothing plugged in (no modem lines on either);
// - after varnel_power_off no PC is on.
// Strings naming host endpoints (pty, tty, unix, exec), a trace file, a phone book or a
// modem listener stop before the power-on: the input would choose host paths to open, link
// or truncate, a socket, or a command to run.
#include <varnel/level1.h>
#include <varnel/machine.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/args.h"
#include "pc/machine.h"
#include "wire/quote.h"

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_power_on", what);
}

// Words as the string's reader takes them: blanks part them, except inside double quotes
// (which go; \" and \\ inside stand for a quote and a backslash).
std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> w;
    std::string cur;
    bool word = false, quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            if (word) w.push_back(cur);
            cur.clear();
            word = false;
            continue;
        }
        word = true;
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted && c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) c = s[++i];
        cur += c;
    }
    if (word) w.push_back(cur);
    return w;
}

bool no_pc() {
    uint8_t buf[16];
    return open_v1(1, 8, 8, 4, 0x3F8, buf) == RC_NO_PC && varnel_far_alloc(16) == nullptr;
}

// Whether the reason names a word of the string, its key or its value (keys in any case:
// the parser's messages name ports as COM1 .. COM4). The reason is cut at 511 characters,
// so a long word counts by its first 40.
bool quotes_the_string(std::string error, const std::vector<std::string>& words) {
    auto lower = [](std::string s) {
        for (char& c : s) c = char(std::tolower(uint8_t(c)));
        return s;
    };
    error = lower(error);
    // As it stands, or escaped as a message shows what it cannot print (wire/quote.h).
    auto named = [&](const std::string& part) {
        if (part.empty()) return false;
        const std::string shown = lower(wire::shown_text(part, 40));
        return error.find(part.substr(0, 40)) != std::string::npos ||
               error.find(shown.substr(0, shown.size() > 3 && part.size() > 40 ? shown.size() - 3 : shown.size())) !=
                   std::string::npos;
    };
    for (const std::string& word : words) {
        if (word.empty() && error.find("''") != std::string::npos) return true;  // "" alone
        const std::string w = lower(word);
        const size_t eq = w.find('=');
        if (named(w) || (eq != std::string::npos && (named(w.substr(0, eq)) || named(w.substr(eq + 1))))) return true;
    }
    return false;
}

struct Port {
    int16_t com;
    void* queues = nullptr;
    bool open = false;
};

// Everything the port has received in `ms` of machine time.
std::string received(int16_t com, int32_t ms) {
    delay_v1(ms);
    std::string s;
    for (int k = 0; k < 256; ++k) {
        uint8_t c = 0;
        int16_t left = 0;
        uint16_t status = 0;
        if (rdch_v1(com, &c, &left, &status) != RC_OK) break;
        s += char(c);
    }
    return s;
}

// Each port's wire, as the string says, seen from the PC (clock=virtual).
void check_wiring(const wiring::Wiring& o) {
    std::array<Port, 4> ports{{{1}, {2}, {3}, {4}}};
    for (Port& p : ports) {
        const wiring::PortSetup& s = o.ports[p.com - 1];
        p.queues = varnel_far_alloc(512);
        check(p.queues != nullptr, "no far heap for a queue buffer");
        // Ports that share a level are not all open at once on an AT: the first one only.
        bool shared = false;
        for (const Port& q : ports)
            if (q.open && o.ports[q.com - 1].irq == s.irq) shared = true;
        if (shared && o.profile != pc::Profile::PS2) continue;
        const int16_t rc = open_v1(p.com, 256, 256, s.irq, s.base, p.queues);
        check(rc == RC_OK, "COM" + std::to_string(p.com) + " does not open: " + std::to_string(rc));
        p.open = true;
    }
    for (const Port& p : ports) {
        if (!p.open) continue;
        const wiring::Wire& w = o.ports[p.com - 1].wire;
        const std::string port = "COM" + std::to_string(p.com);
        int16_t line = 0, modem = 0;
        switch (w.kind) {
        case wiring::WireKind::Loopback:
            check(wrtch_v1(p.com, 'L') == RC_OK, port + ": write refused");
            check(received(p.com, 20) == "L", port + ": the loopback plug does not give the character back");
            break;
        case wiring::WireKind::NullModem:
            if (!ports[w.peer - 1].open) break;
            check(wrtch_v1(p.com, 'N') == RC_OK, port + ": write refused");
            check(received(int16_t(w.peer), 20) == "N", port + ": the character does not cross the cable");
            break;
        case wiring::WireKind::Modem: {
            const char at[] = "AT\r";
            int16_t n = 0;
            check(wrtst_v1(p.com, 3, at, &n) == RC_OK && n == 3, port + ": write refused");
            check(received(p.com, 300).find("OK") != std::string::npos, port + ": no OK from the modem");
            break;
        }
        case wiring::WireKind::None:
            stat_v1(p.com, &line, &modem);
            check((modem & 0xF0) == 0, port + ": modem lines on with nothing plugged in");
            check(wrtch_v1(p.com, 'X') == RC_OK, port + ": write refused");
            check(received(p.com, 20).empty(), port + ": a character from nothing plugged in");
            break;
        default: break;
        }
    }
    for (const Port& p : ports)
        if (p.open) check(close_v1(p.com) == RC_OK, "COM" + std::to_string(p.com) + " does not close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string config(reinterpret_cast<const char*>(data), std::find(data, data + size, 0) - data);
    // The same words as probax options, to know what the string asks for.
    const std::vector<std::string> words = words_of(config);
    // Host paths, sockets and commands are not the input's to choose: a trace file would be
    // created or truncated wherever it names, a listener would bind, a command would run.
    // Looked for in the string and in its words (quotes may split a word in the string).
    std::string lower = config;
    for (const std::string& w : words) lower += " " + w;
    for (char& c : lower) c = char(std::tolower(uint8_t(c)));
    for (const char* host_word : {"pty", "tty", "trace", "listen", "exec", "unix", "phonebook"})
        if (lower.find(host_word) != std::string::npos) return 0;

    std::vector<std::string> args;
    bool virtual_clock = false;
    for (const std::string& w : words) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        if (key == "clock") virtual_clock = wiring::ieq(value, "virtual");
        else if (key != "trace") args.push_back("--" + w);
    }
    const std::vector<std::string_view> argv(args.begin(), args.end());
    const host::ParseResult parsed = host::parse_args(argv);
    if (parsed.options) {
        for (const wiring::PortSetup& p : parsed.options->ports)
            if (p.wire.kind != wiring::WireKind::Loopback && p.wire.kind != wiring::WireKind::NullModem &&
                p.wire.kind != wiring::WireKind::Modem && p.wire.kind != wiring::WireKind::None)
                return 0;
    }

    const int rc = varnel_power_on(config.c_str());
    const std::string error = varnel_last_error();
    check(rc == RC_OK || rc == RC_BAD_CONFIG, "varnel_power_on returned " + std::to_string(rc));
    if (rc == RC_BAD_CONFIG) {
        check(!error.empty(), "refused without a reason");
        check(error.find('\n') == std::string::npos, "a reason of more than one line: " + error);
        // An unended quote is named by where it starts, as the string has it (quotes and all).
        const bool unended = error.find("' has a quote that does not end") != std::string::npos ||
                             error.find("' holds a control character inside its quotes") != std::string::npos;
        check(!unended || config.find('"') != std::string::npos, "an unended quote in a string without one: " + error);
        check(unended || quotes_the_string(error, words) || words.empty(),
              "the reason names no word of the string: " + error);
        check(no_pc(), "a PC is on after a refusal");
        return 0;
    }
    check(error.empty(), "an error text after success: " + error);
    // (probax's own modem on COM1 may have the number the string gives another port's)
    check(parsed.options.has_value() || parsed.error.find("have the same number") != std::string::npos,
          "accepted, but probax refuses the same wires: " + parsed.error);
    if (!parsed.options) {
        varnel_power_off();
        return 0;
    }
    check(varnel_power_on("") == RC_ALREADY_ON, "a second power-on is not refused");
    if (virtual_clock) {
        // Unnamed ports have nothing plugged in unless a cable from a named port reaches them.
        wiring::Wiring o = *parsed.options;
        std::array<bool, 4> named{};
        for (const std::string& w : words)
            if (w.size() > 4 && w.compare(0, 3, "com") == 0 && w[3] >= '1' && w[3] <= '4' && w[4] == '=')
                named[w[3] - '1'] = true;
        for (int i = 0; i < 4; ++i) {
            wiring::Wire& wire = o.ports[i].wire;
            if (!named[i] && !(wire.kind == wiring::WireKind::NullModem && named[wire.peer - 1])) wire = {};
        }
        check_wiring(o);
        check(pc::Machine::current().faults().empty(), "machine fault: " + (pc::Machine::current().faults().empty()
                                                                                ? std::string()
                                                                                : pc::Machine::current().faults().front()));
    }
    varnel_power_off();
    check(no_pc(), "a PC is on after varnel_power_off");
    return 0;
}

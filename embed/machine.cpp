// varnel_power_on and the rest of <varnel/machine.h>: the configuration string is the C
// front end of the wiring (wiring/wiring.h): its words fill in the same description as
// probax's command line, its errors name the keys, and wiring::Rig powers the PC on.
#include <varnel/machine.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embed.h"
#include "embed/foreground.h"
#include "wire/quote.h"
#include "wiring/rig.h"
#include "level1/level1.h"

namespace {

std::unique_ptr<wiring::Rig> g_rig;  // under the foreground's lock (a Call)

int fail(int code, std::string msg) {
    varnel::embed::set_call_error(std::move(msg));
    return code;
}

// Words separated by blanks; a double-quoted part of a word keeps its blanks (a command
// line, a path with spaces), with \" and \\ inside it for a quote and a backslash. An
// unterminated quote, or a control character inside quotes, is an error (`bad` says where).
std::vector<std::string> split_words(std::string_view s, std::string& bad) {
    std::vector<std::string> words;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        if (i == s.size()) break;
        std::string word;
        const size_t start = i;
        while (i < s.size() && !blank(s[i])) {
            if (s[i] != '"') {
                word += s[i++];
                continue;
            }
            for (++i;; ++i) {
                if (i == s.size()) {
                    bad = "'" + wire::shown_text(s.substr(start)) + "' has a quote that does not end";
                    return {};
                }
                if (s[i] == '"') break;
                if (uint8_t(s[i]) < 0x20 || s[i] == 0x7F) {  // a line break or escape inside quotes
                    bad = "'" + wire::shown_text(s.substr(start)) + "' holds a control character inside its quotes";
                    return {};
                }
                if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
                word += s[i];
            }
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

constexpr const char* kKeys = "machine, clock, com1 .. com4, trace, phonebook";

}  // namespace

extern "C" int varnel_power_on(const char* config) {
    varnel::embed::Call call;
    if (g_rig) return fail(RC_ALREADY_ON, varnel_strerror(RC_ALREADY_ON));
    varnel::embed::set_pc_note("");  // the last PC's word is not this one's
    std::string_view text = config ? config : "";

    // The wiring as the string names it: a port it does not name has nothing plugged in,
    // unless a cable from a named port reaches it.
    const wiring::Names names{"com", "trace", "phonebook"};
    wiring::Wiring options = wiring::bare_wiring();
    std::vector<std::string> seen;
    pc::ClockMode clock = pc::ClockMode::Real;
    std::array<bool, 4> named{};
    std::string bad_quote;
    const std::vector<std::string> words = split_words(text, bad_quote);
    if (!bad_quote.empty()) return fail(RC_BAD_CONFIG, bad_quote);
    for (std::string_view word : words) {
        size_t eq = word.find('=');
        if (eq == std::string_view::npos)
            return fail(RC_BAD_CONFIG, "'" + std::string(word) + "' is not KEY=VALUE (keys: " + kKeys + ")");
        std::string key(word.substr(0, eq));
        std::string_view value = word.substr(eq + 1);
        int com = key.size() == 4 && key.compare(0, 3, "com") == 0 && key[3] >= '1' && key[3] <= '4' ? key[3] - '0' : 0;
        if (!com && key != "machine" && key != "clock" && key != "trace" && key != "phonebook")
            return fail(RC_BAD_CONFIG, "unknown key '" + key + "' in '" + std::string(word) + "' (keys: " + kKeys + ")");
        for (const std::string& k : seen)
            if (k == key) return fail(RC_BAD_CONFIG, "'" + key + "' is given twice");
        seen.push_back(key);
        if (com) {
            if (value.empty()) return fail(RC_BAD_CONFIG, key + " needs a WIRE (" + wiring::wire_words() + ")");
            std::optional<uint8_t> irq;
            wiring::Wire w;
            if (std::string err = wiring::parse_wire(com, value, names, w, irq); !err.empty())
                return fail(RC_BAD_CONFIG, err);
            options.ports[com - 1].wire = w;
            if (irq) options.ports[com - 1].irq = *irq;
            named[com - 1] = true;
        } else if (key == "clock") {
            if (wiring::ieq(value, "real")) clock = pc::ClockMode::Real;
            else if (wiring::ieq(value, "virtual")) clock = pc::ClockMode::Virtual;
            else return fail(RC_BAD_CONFIG, "clock: unknown clock '" + std::string(value) + "' (real or virtual)");
        } else if (key == "machine") {
            if (value.empty()) return fail(RC_BAD_CONFIG, "machine needs a profile: at or ps2");
            if (wiring::ieq(value, "at")) options.profile = pc::Profile::AT;
            else if (wiring::ieq(value, "ps2")) options.profile = pc::Profile::PS2;
            else return fail(RC_BAD_CONFIG, "machine: unknown profile '" + std::string(value) + "' (at or ps2)");
        } else if (key == "trace") {
            if (value.empty()) return fail(RC_BAD_CONFIG, "trace needs a FILE to write the line trace to");
            options.trace = std::string(value);
        } else {
            if (value.empty()) return fail(RC_BAD_CONFIG, "phonebook needs a FILE");
            options.phonebook = std::string(value);
        }
    }
    if (std::string err = wiring::settle_ports(options, named, names); !err.empty()) return fail(RC_BAD_CONFIG, err);

    try {
        g_rig = std::make_unique<wiring::Rig>(options, clock, names);
        // A replay's first divergence is the error to read, during the run or after power-off.
        for (int com = 1; com <= 4; ++com)
            if (endpoint::Replay* r = g_rig->replay(com)) r->on_divergence = [](const std::string& m) { varnel::embed::add_pc_note(m); };
        g_rig->machine().sti();  // a program runs with interrupts enabled, as DOS leaves them
        // On the real clock the PC goes on between calls, as a DOS PC's handlers do.
        varnel::embed::Foreground::instance().attach(g_rig->machine(), clock == pc::ClockMode::Real);
        // A program that ends without powering off powers off as it ends, before the PC's
        // memory goes with the program's static objects (the runner still uses it).
        static bool at_exit = std::atexit([] { varnel_power_off(); }) == 0;
        (void)at_exit;
    } catch (const std::exception& e) {
        return fail(RC_BAD_CONFIG, e.what());
    } catch (...) {
        return fail(RC_BAD_CONFIG, "the PC could not be powered on");
    }
    varnel::embed::clear_call_error();
    return RC_OK;
}

extern "C" void varnel_power_off(void) {
    varnel::embed::Call call;
    if (!g_rig) return;
    varnel::embed::Foreground& fg = varnel::embed::Foreground::instance();
    // Ports left open are closed as a program's exit would, so their lines drop.
    if (pc::Machine::current_or_null() == &g_rig->machine())
        for (int16_t port = 1; port <= 4; ++port) close_v1(port);
    std::vector<std::string> said;  // what the program must hear of: all of it
    if (std::string stopped = fg.thread_error(); !stopped.empty()) said.push_back(stopped);
    fg.detach();
    std::string lost = g_rig->close();  // the wires out: a replay may find its difference now
    for (int com = 1; com <= 4; ++com)
        if (endpoint::Replay* r = g_rig->replay(com); r && !r->divergence().empty())
            said.insert(said.begin(), r->divergence());
    if (!lost.empty()) said.push_back(lost);
    g_rig.reset();
    // The PC's word: what it said while on, then all it finds now. The ports' closing
    // above is no failure of the program's.
    for (const std::string& s : said) varnel::embed::add_pc_note(s);
    varnel::embed::clear_call_error();
}

extern "C" int varnel_event_fd(void) {
    varnel::embed::Call call;
    if (!g_rig) {
        varnel::embed::no_pc("varnel_event_fd");
        return -1;
    }
    varnel::embed::clear_call_error();
    return varnel::embed::Foreground::instance().event_fd();
}

extern "C" void* varnel_far_alloc(uint16_t bytes) {
    varnel::embed::Call call;
    pc::Machine* m = pc::Machine::current_or_null();
    if (!m) {
        varnel::embed::no_pc("varnel_far_alloc");
        return nullptr;
    }
    if (bytes == 0) {
        fail(0, "varnel_far_alloc: 0 bytes asked for (a block holds one byte at least)");
        return nullptr;
    }
    pc::FarPtr p = m->far_alloc(bytes);
    if (p.is_null()) {
        fail(0, "varnel_far_alloc: the far heap has no block of " + std::to_string(bytes) + " bytes left");
        return nullptr;
    }
    varnel::embed::clear_call_error();
    return m->host(p, bytes);
}

// libFuzzer target: probax's command line (host/args.h).
//
// Input: the arguments, separated by NUL bytes (at most 24). Checked:
// - a parse gives options or an error, never both; an error is one printable line;
// - accepted options are a wiring the launcher can build: every port at its address with a
//   level from 2 to 7, every cable end's partner pointing back, modem numbers with digits
//   and nothing but the allowed characters, no two modems on the same digits;
// - the options written back as a command line parse to the same options;
// - a PC built from them (the launcher's rig, in virtual time) powers on with no fault.
//   Only wirings inside the process are built: a pty link, a tty path, a replay or trace
//   file or a phone book would let the input name host paths to create or open, and a
//   network line or a modem's listener addresses to connect to or bind, so those stop at
//   the parse checks.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/args.h"
#include "wiring/rig.h"

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_args", what);
}

std::vector<std::string> command_line(const wiring::Wiring& o) {
    std::vector<std::string> args;
    for (int i = 0; i < 4; ++i) {
        const wiring::PortSetup& p = o.ports[i];
        args.push_back("--com" + std::to_string(i + 1));
        std::string w = wiring::wire_name(p.wire) + ",irq=" + std::to_string(p.irq);
        if (!p.wire.listen_addr.empty())
            w += ",listen=[" + p.wire.listen_addr + "]:" + std::to_string(p.wire.listen_port);
        if (p.wire.raw) w += ",raw";
        args.push_back(w);
    }
    args.push_back(o.profile == pc::Profile::PS2 ? "--machine=ps2" : "--machine=at");
    if (!o.trace.empty()) args.push_back("--trace=" + o.trace);
    if (!o.phonebook.empty()) args.push_back("--phonebook=" + o.phonebook);
    return args;
}

host::ParseResult parse(const std::vector<std::string>& args) {
    std::vector<std::string_view> v(args.begin(), args.end());
    return host::parse_args(v);
}

void check_wiring(const wiring::Wiring& o) {
    for (int i = 0; i < 4; ++i) {
        const wiring::PortSetup& p = o.ports[i];
        const std::string port = "COM" + std::to_string(i + 1);
        check(p.base == wiring::kPortBase[i], port + " moved from its address");
        check(p.irq >= wiring::kMinIrq && p.irq <= wiring::kMaxIrq, port + " got level " + std::to_string(p.irq));
        switch (p.wire.kind) {
        case wiring::WireKind::NullModem: {
            check(p.wire.peer >= 1 && p.wire.peer <= 4 && p.wire.peer != i + 1, port + ": cable to nowhere");
            const wiring::Wire& back = o.ports[p.wire.peer - 1].wire;
            check(back.kind == wiring::WireKind::NullModem && back.peer == i + 1, port + ": cable end not joined");
            break;
        }
        case wiring::WireKind::Modem: {
            check(!wiring::digits(p.wire.number).empty(), port + ": modem number without digits");
            for (char c : p.wire.number)
                check((c >= '0' && c <= '9') || c == '-' || c == ' ' || c == '(' || c == ')' || c == '.',
                      port + ": modem number holds '" + std::string(1, c) + "'");
            for (int j = i + 1; j < 4; ++j)
                check(o.ports[j].wire.kind != wiring::WireKind::Modem ||
                          wiring::digits(o.ports[j].wire.number) != wiring::digits(p.wire.number),
                      "two modems on one number");
            break;
        }
        default: break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = fuzz::arguments(data, size);

    const host::ParseResult r = parse(args);
    check(r.options.has_value() != !r.error.empty(), "options and an error, or neither");
    if (!r.options) {
        check(fuzz::adds_no_line(r.error, args), "an error of more than one line: " + r.error);
        return 0;
    }
    const wiring::Wiring& o = *r.options;
    if (o.help || r.version) return 0;
    check_wiring(o);

    const host::ParseResult again = parse(command_line(o));
    check(again.options.has_value(), "the options written back are refused: " + again.error);
    check(again.options->profile == o.profile && again.options->ports == o.ports && again.options->trace == o.trace &&
              again.options->phonebook == o.phonebook,
          "the options written back parse to other options");

    if (!o.trace.empty() || !o.phonebook.empty()) return 0;
    for (const wiring::PortSetup& p : o.ports) {
        switch (p.wire.kind) {
        case wiring::WireKind::Loopback: case wiring::WireKind::NullModem: case wiring::WireKind::None: break;
        case wiring::WireKind::Modem:
            if (!p.wire.listen_addr.empty()) return 0;
            break;
        default: return 0;
        }
    }

    wiring::Rig rig(o, pc::ClockMode::Virtual);
    rig.machine().run_for(10 * wire::kMilli);
    check(rig.machine().faults().empty(), "machine fault on power-on");
    for (int com = 1; com <= 4; ++com) {
        const bool modem = o.ports[com - 1].wire.kind == wiring::WireKind::Modem;
        check((rig.modem(com) != nullptr) == modem, "COM" + std::to_string(com) + ": modem where none was asked");
        if (modem) check(rig.modem(com)->number() == o.ports[com - 1].wire.number, "modem got another number");
    }
    return 0;
}

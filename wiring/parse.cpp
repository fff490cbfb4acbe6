// Reading and writing wires through the registry: the WIRE text, its name and its lines in
// the help, and the checks that take all four ports.
#include "wiring/wiring.h"

namespace wiring {

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool starts_ieq(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix);
}

std::string digits(const std::string& s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

Wiring bare_wiring() {
    Wiring w;
    for (int i = 0; i < 4; ++i) {
        w.ports[i].base = kPortBase[i];
        w.ports[i].irq = kDefaultIrq[i];
    }
    return w;
}

Wiring default_wiring() {
    Wiring w = bare_wiring();
    w.ports[0].wire = {WireKind::Modem, 0, default_modem_number(1)};
    w.ports[1].wire = {WireKind::Loopback, 0, {}};
    w.ports[2].wire = {WireKind::NullModem, 4, {}};
    w.ports[3].wire = {WireKind::NullModem, 3, {}};
    return w;
}

const WireKindEntry& entry_of(WireKind k) {
    for (const WireKindEntry* s : kinds())
        if (s->kind == k) return *s;
    throw std::logic_error("a wire kind without its entry in the registry");
}

std::string wire_name(const Wire& w) { return entry_of(w.kind).name(w); }
std::string describe_wire(const Wire& w) { return entry_of(w.kind).describe(w); }

std::string wire_words() {
    std::string s;
    const auto& all = kinds();
    for (size_t i = 0; i < all.size(); ++i) {
        if (i) s += i + 1 == all.size() ? " or " : ", ";
        s += all[i]->syntax;
    }
    return s;
}

std::string wire_help() {
    std::string s;
    for (const WireKindEntry* k : kinds()) s += k->help;
    return s;
}

std::string wiring_table(const Wiring& o) {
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

namespace {

std::optional<int> parse_small_uint(std::string_view s) {
    if (s.empty() || s.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::string parse_wire(int com, std::string_view text, const Names& names, Wire& wire, std::optional<uint8_t>& irq) {
    const std::string opt = names.port_name(com);
    std::string listen_addr;
    uint16_t listen_port = 0;
    std::optional<bool> raw;
    std::string_view main = text;
    size_t comma = text.find(',');
    // A command line keeps its commas: only the known settings at its end are taken off.
    for (const WireKindEntry* k : kinds()) {
        if (!k->commas_in_text || !(starts_ieq(text, k->word) && text.size() > k->word.size() &&
                                    text[k->word.size()] == ':'))
            continue;
        comma = std::string_view::npos;
        for (size_t end = text.size(); end > k->word.size();) {
            size_t at = text.rfind(',', end - 1);
            if (at == std::string_view::npos || at <= k->word.size()) break;
            std::string_view item = text.substr(at + 1, end - at - 1);
            if (!starts_ieq(item, "irq=")) break;
            comma = at;
            end = at;
        }
    }
    if (comma != std::string_view::npos) {
        main = text.substr(0, comma);
        std::string_view rest = text.substr(comma + 1);
        while (true) {
            size_t next = rest.find(',');
            std::string_view item = rest.substr(0, next);
            if (starts_ieq(item, "irq=")) {
                auto n = parse_small_uint(item.substr(4));
                if (!n || *n < kMinIrq || *n > kMaxIrq)
                    return opt + ": '" + std::string(item) + "': the interrupt level must be a number from " +
                           std::to_string(kMinIrq) + " to " + std::to_string(kMaxIrq);
                irq = uint8_t(*n);
            } else if (starts_ieq(item, "listen=")) {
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
                return opt + ": unknown setting '" + std::string(item) +
                       "' after the wire (irq=N; for a modem also listen=[ADDR:]PORT, raw)";
            }
            if (next == std::string_view::npos) break;
            rest = rest.substr(next + 1);
        }
    }
    const WireKindEntry* found = nullptr;
    std::optional<std::string_view> arg;
    for (const WireKindEntry* k : kinds()) {
        if (ieq(main, k->word)) {
            found = k;
            break;
        }
        if (main.size() > k->word.size() && starts_ieq(main, k->word) && main[k->word.size()] == ':') {
            found = k;
            arg = main.substr(k->word.size() + 1);
            break;
        }
    }
    if (!found) return opt + ": unknown wire '" + std::string(main) + "' (" + wire_words() + ")";
    Wire w;
    w.kind = found->kind;
    if (std::string err = found->parse(com, arg, w); !err.empty()) return opt + ": " + err;
    if (w.kind != WireKind::Modem && (!listen_addr.empty() || raw)) return opt + ": listen= and raw are settings of a modem";
    w.listen_addr = listen_addr;
    w.listen_port = listen_port;
    w.raw = raw.value_or(false);
    wire = w;
    return {};
}

std::string settle_ports(Wiring& o, const std::array<bool, 4>& given, const Names& names) {
    for (int i = 0; i < 4; ++i) {
        const Wire& w = o.ports[i].wire;
        if (!given[i] || w.kind != WireKind::NullModem) continue;
        int j = w.peer - 1;
        PortSetup& other = o.ports[j];
        if (given[j]) {
            if (other.wire.kind != WireKind::NullModem || other.wire.peer != i + 1)
                return names.port_name(i + 1) + " is null:com" + std::to_string(j + 1) + " but " +
                       names.port_name(j + 1) + " is " + wire_name(other.wire) + ": a null-modem cable takes both ports";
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
    // One link, device or socket for two ports: the second could never open it.
    auto one_place = [](const Wire& w) {
        return w.kind == WireKind::Tty || w.kind == WireKind::Unix || (w.kind == WireKind::Pty && !w.path.empty());
    };
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const Wire &a = o.ports[i].wire, &b = o.ports[j].wire;
            if (a.kind == b.kind && one_place(a) && a.path == b.path)
                return "COM" + std::to_string(i + 1) + " and COM" + std::to_string(j + 1) + " both use " + wire_name(a);
        }
    // Two modems on one number: only one of them could ever be dialled.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const Wire &a = o.ports[i].wire, &b = o.ports[j].wire;
            if (a.kind == WireKind::Modem && b.kind == WireKind::Modem && digits(a.number) == digits(b.number))
                return "the modems on COM" + std::to_string(i + 1) + " and COM" + std::to_string(j + 1) +
                       " have the same number " + a.number;
        }
    return {};
}

}  // namespace wiring

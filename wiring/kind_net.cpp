// The network lines: tcp:HOST:PORT, listen:[ADDR:]PORT, telnet:HOST:PORT, rfc2217:HOST:PORT.
#include "wiring/rig.h"

namespace wiring {

namespace {

endpoint::NetKind net_of(WireKind k) {
    switch (k) {
    case WireKind::Listen: return endpoint::NetKind::Listen;
    case WireKind::Telnet: return endpoint::NetKind::Telnet;
    case WireKind::Rfc2217: return endpoint::NetKind::Rfc2217;
    default: return endpoint::NetKind::Tcp;
    }
}

std::string address(const Wire& w) {
    return (w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host) + ":" + std::to_string(w.port);
}

std::string parse(int, std::optional<std::string_view> arg, Wire& w) {
    return endpoint::parse_net_address(net_of(w.kind), arg.value_or(""), w.host, w.port);
}

std::string name(const Wire& w) { return std::string(endpoint::net_kind_name(net_of(w.kind))) + ":" + address(w); }

wire::Plug* open(Builder& b, int com, const Wire& w) {
    auto& n = b.keep(std::make_unique<endpoint::NetPlug>(b.loop(), net_of(w.kind), w.host, w.port));
    std::string why;
    if (!n.open(why)) throw SetupError(why);
    if (endpoint::Trace* t = b.trace())
        n.on_event = [t, m = &b.loop(), com](std::string_view e, std::string_view f) { t->event(m->now(), com, e, f); };
    return &n;
}

std::vector<std::string> notes(const wire::Plug& p, int com) {
    std::vector<std::string> v;
    if (auto* n = dynamic_cast<const endpoint::NetPlug*>(&p))
        for (const std::string& s : n->notices()) v.push_back("COM" + std::to_string(com) + ": " + s);
    return v;
}

}  // namespace

extern const WireKindEntry kTcp{
    WireKind::Tcp, "tcp", "tcp:HOST:PORT",
    "  tcp:HOST:PORT   a TCP connection to HOST:PORT, raw bytes both ways; made when DTR\n"
    "                  comes on, closed when it drops; CTS, DSR and DCD on while connected\n",
    parse, name, [](const Wire& w) { return "TCP connection to " + address(w); }, open, notes,
};

extern const WireKindEntry kListen{
    WireKind::Listen, "listen", "listen:[ADDR:]PORT",
    "  listen:[ADDR:]PORT  the same, waiting for one peer at a time on ADDR:PORT\n"
    "                  (ADDR 127.0.0.1 unless given; PORT 0 picks a free one); another\n"
    "                  peer is turned away; dropping DTR hangs up\n",
    parse, name, [](const Wire& w) { return "TCP listener on " + address(w) + " (one peer at a time)"; }, open, notes,
};

extern const WireKindEntry kTelnet{
    WireKind::Telnet, "telnet", "telnet:HOST:PORT",
    "  telnet:HOST:PORT    the same as tcp, speaking telnet (binary, IAC escaped)\n",
    parse, name, [](const Wire& w) { return "telnet line to " + address(w); }, open, notes,
};

extern const WireKindEntry kRfc2217{
    WireKind::Rfc2217, "rfc2217", "rfc2217:HOST:PORT",
    "  rfc2217:HOST:PORT   a remote serial port on a port server (RFC 2217, e.g. ser2net):\n"
    "                  rate, format, DTR, RTS and break go there, its CTS, DSR, RI, DCD\n"
    "                  and character errors come back\n",
    parse, name, [](const Wire& w) { return "remote serial port (RFC 2217) at " + address(w); }, open, notes,
};

}  // namespace wiring

// tty:PATH: a serial device through termios.
#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kTty{
    WireKind::Tty, "tty", "tty:PATH",
    "  tty:PATH        the serial device PATH (e.g. /dev/ttyUSB0): the driver's rate and\n"
    "                  format, DTR, RTS and breaks go to the device, its CTS, DSR, RI,\n"
    "                  DCD, parity and framing errors and breaks come back\n",
    [](int, std::optional<std::string_view> arg, Wire& w) -> std::string {
        if (!arg || arg->empty()) return "tty: needs the device's PATH, e.g. tty:/dev/ttyUSB0";
        w.path = std::string(*arg);
        return {};
    },
    [](const Wire& w) -> std::string { return "tty:" + w.path; },
    [](const Wire& w) -> std::string { return "serial device " + w.path; },
    [](Builder& b, int com, const Wire& w) {
        return keep_endpoint<endpoint::Tty>(b, b.loop(), w.path, endpoint::TraceTo{b.trace(), com});
    },
    [](const wire::Plug& p, int com) {
        std::vector<std::string> v;
        if (auto* t = dynamic_cast<const endpoint::Tty*>(&p); t && !t->gone_reason().empty())
            v.push_back("COM" + std::to_string(com) + ": " + t->path() + " went away (" + t->gone_reason() + ")");
        for (std::string& n : host_line_notes(p, com)) v.push_back(std::move(n));
        return v;
    },
};

}  // namespace wiring

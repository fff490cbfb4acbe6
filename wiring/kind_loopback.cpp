// loopback: a loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD).
#include "wire/loopback.h"
#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kLoopback{
    WireKind::Loopback, "loopback", "loopback",
    "  loopback        a loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD)\n",
    [](int, std::optional<std::string_view> arg, Wire&) -> std::string {
        return arg ? "loopback takes nothing after it" : "";
    },
    [](const Wire&) -> std::string { return "loopback"; },
    [](const Wire&) -> std::string { return "loopback plug"; },
    [](Builder& b, int, const Wire&) -> wire::Plug* { return &b.keep(std::make_unique<wire::LoopbackPlug>()); },
};

}  // namespace wiring

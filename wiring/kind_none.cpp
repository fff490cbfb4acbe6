// none: nothing plugged in.
#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kNone{
    WireKind::None, "none", "none",
    "  none            nothing\n",
    [](int, std::optional<std::string_view> arg, Wire&) -> std::string {
        return arg ? "none takes nothing after it" : "";
    },
    [](const Wire&) -> std::string { return "none"; },
    [](const Wire&) -> std::string { return "nothing plugged in"; },
    [](Builder&, int, const Wire&) -> wire::Plug* { return nullptr; },
};

}  // namespace wiring

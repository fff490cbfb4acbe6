// null:comN: a null-modem cable to another port (its other end goes into COMn).
#include "wire/null_modem.h"
#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kNullModem{
    WireKind::NullModem, "null", "null:comN",
    "  null:comN       a null-modem cable to COMn (its other end goes into COMn)\n",
    [](int com, std::optional<std::string_view> arg, Wire& w) -> std::string {
        std::string_view p = arg.value_or("");
        int peer = 0;
        if (p.size() == 4 && ieq(p.substr(0, 3), "com") && p[3] >= '1' && p[3] <= '4') peer = p[3] - '0';
        if (!peer) return "'null" + std::string(arg ? ":" : "") + std::string(p) + "': the cable's other end must be com1 .. com4";
        if (peer == com) return "a null-modem cable cannot join COM" + std::to_string(com) + " to itself";
        w.peer = peer;
        return {};
    },
    [](const Wire& w) -> std::string { return "null:com" + std::to_string(w.peer); },
    [](const Wire& w) -> std::string { return "null-modem cable to COM" + std::to_string(w.peer); },
    // One cable per pair, made at its lower port; the higher port takes the other end.
    [](Builder& b, int com, const Wire& w) -> wire::Plug* {
        if (w.peer < com) {
            wire::Plug* end = b.cable_end(com);
            b.cable_end(com) = nullptr;
            return end;
        }
        auto& cable = b.keep(std::make_unique<wire::NullModemCable>());
        b.cable_end(w.peer) = &cable.end(1);
        return &cable.end(0);
    },
};

}  // namespace wiring

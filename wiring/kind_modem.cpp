// modem[:NUMBER]: a virtual Hayes modem on the phone exchange (and the network: its calls
// to hosts, the phone book, ,listen= for incoming connections, ,raw for raw TCP calls).
#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kModem{
    WireKind::Modem, "modem", "modem[:NUMBER]",
    "  modem[:NUMBER]  a virtual Hayes modem on the phone line NUMBER (default 555000n\n"
    "                  for COMn); the modems of one run can dial each other\n",
    [](int com, std::optional<std::string_view> arg, Wire& w) -> std::string {
        std::string number = arg ? std::string(*arg) : default_modem_number(com);
        bool digit = false;
        for (char c : number) {
            if (c >= '0' && c <= '9') digit = true;
            else if (c != '-' && c != ' ' && c != '(' && c != ')' && c != '.')
                return "modem number '" + number + "' may hold only digits, '-', '.', '(', ')' and blanks";
        }
        if (!digit) return "modem number '" + number + "' has no digits";
        w.number = number;
        return {};
    },
    [](const Wire& w) -> std::string { return "modem:" + w.number; },
    [](const Wire& w) -> std::string { return "virtual Hayes modem, number " + w.number; },
    [](Builder& b, int com, const Wire& w) -> wire::Plug* {
        auto& modem = b.keep(std::make_unique<wire::HayesModem>(&b.exchange(), w.number));
        modem.set_network({&b.dialer(), &b.book(), !w.raw});
        if (!w.listen_addr.empty()) {
            auto& l = b.keep(std::make_unique<endpoint::ModemListener>(b.loop(), modem, w.listen_addr,
                                                                       w.listen_port, !w.raw));
            std::string err;
            if (!l.open(err)) throw SetupError(err);
            b.set_listener(com, &l);
        }
        return &modem;
    },
};

}  // namespace wiring

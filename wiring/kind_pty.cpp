// pty[:LINK]: a pseudo-terminal; a program on its slave is the far end of the line.
#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kPty{
    WireKind::Pty, "pty", "pty[:LINK]",
    "  pty[:LINK]      a pseudo-terminal: its slave path is printed before the screen\n"
    "                  starts, LINK (if given) is made a symlink to it and removed at exit;\n"
    "                  CTS, DSR and DCD are on while a program has the slave open\n",
    [](int, std::optional<std::string_view> arg, Wire& w) -> std::string {
        if (arg && arg->empty()) return "pty: needs a LINK name after the colon (or plain pty)";
        w.path = std::string(arg.value_or(""));
        return {};
    },
    [](const Wire& w) -> std::string { return w.path.empty() ? "pty" : "pty:" + w.path; },
    [](const Wire& w) -> std::string {
        return w.path.empty() ? "pseudo-terminal" : "pseudo-terminal, linked as " + w.path;
    },
    [](Builder& b, int com, const Wire& w) {
        return keep_endpoint<endpoint::Pty>(b, b.loop(), w.path, endpoint::TraceTo{b.trace(), com});
    },
    host_line_notes,
};

}  // namespace wiring

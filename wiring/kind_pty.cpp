// pty[:LINK]: a pseudo-terminal; a program on its slave is the far end of the line.
#include "wiring/rig.h"

namespace wiring {

std::vector<std::string> host_line_notes(const wire::Plug& p, int com);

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
    [](Builder& b, int com, const Wire& w) -> wire::Plug* {
        try {
            return &b.keep(std::make_unique<endpoint::Pty>(b.machine(), w.path, endpoint::TraceTo{b.trace(), com}));
        } catch (const SetupError&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw SetupError(e.what());
        }
    },
    host_line_notes,
};

// What a host line leaves to say: the PC's output the far side never took.
std::vector<std::string> host_line_notes(const wire::Plug& p, int com) {
    std::vector<std::string> v;
    if (auto* h = dynamic_cast<const endpoint::HostLine*>(&p); h && h->lost())
        v.push_back("COM" + std::to_string(com) + ": " + std::to_string(h->lost()) +
                    " characters sent by the PC were lost (the far side did not read them)");
    return v;
}

}  // namespace wiring

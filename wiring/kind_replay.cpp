// replay:FILE: the far side of the port as a line trace recorded it.
#include <sys/stat.h>

#include "wiring/rig.h"

namespace wiring {

extern const WireKindEntry kReplay{
    WireKind::Replay, "replay", "replay:FILE",
    "  replay:FILE     plays the far side of this port as a line trace FILE (--trace)\n"
    "                  recorded it, and reports where the PC first does otherwise\n",
    [](int, std::optional<std::string_view> arg, Wire& w) -> std::string {
        if (!arg || arg->empty()) return "replay: needs the FILE of a line trace, e.g. replay:session.trace";
        w.path = std::string(*arg);
        return {};
    },
    [](const Wire& w) -> std::string { return "replay:" + w.path; },
    [](const Wire& w) -> std::string { return "the far side recorded in " + w.path; },
    // The recording is read now, before the trace of this run is opened, which must not be
    // it (it would truncate the recording).
    [](Builder& b, int com, const Wire& w) -> wire::Plug* {
        const std::string& trace = b.trace_path();
        struct stat a {}, s {};
        if (!trace.empty() && (trace == w.path || (stat(trace.c_str(), &a) == 0 && stat(w.path.c_str(), &s) == 0 &&
                                                   a.st_dev == s.st_dev && a.st_ino == s.st_ino)))
            throw SetupError("replay:" + w.path + ": it is the " + b.names().trace +
                             " file too (the trace would overwrite it)");
        endpoint::Recording rec;
        std::string err = endpoint::Recording::load(w.path, com, rec);
        if (!err.empty()) throw SetupError("replay:" + err);
        return &b.keep(std::make_unique<endpoint::Replay>(std::move(rec), b.trace(), com));
    },
    [](const wire::Plug& p, int) {
        std::vector<std::string> v;
        if (auto* r = dynamic_cast<const endpoint::Replay*>(&p); r && !r->divergence().empty())
            v.push_back(r->divergence());
        return v;
    },
};

}  // namespace wiring

// Every wire kind, by its entry in its own file, in the order the help lists them.
#include "wiring/wiring.h"

namespace wiring {

extern const WireKindEntry kLoopback, kNullModem, kModem, kPty, kTty, kTcp, kListen, kTelnet, kRfc2217, kUnix, kExec, kReplay,
    kNone;

const std::vector<const WireKindEntry*>& kinds() {
    static const std::vector<const WireKindEntry*> all{&kLoopback, &kNullModem, &kModem, &kPty,  &kTty,    &kTcp,  &kListen,
                                                  &kTelnet,   &kRfc2217,   &kUnix,  &kExec, &kReplay, &kNone};
    return all;
}

}  // namespace wiring

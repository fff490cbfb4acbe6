// The public functions under their public names: each enters the machine as the program's
// call (embed/foreground.h), makes sure a PC is powered on, hands it to the driver and the
// machine interface (driver/machine_interface.h), then runs the library's own
// definition (NAME_unguarded, see embed/guarded.def). Without a PC
// the call does nothing and gives RC_NO_PC (the status words: the BIOS's time-out bit),
// and varnel_last_error() names the function. This file is compiled without the renaming,
// so the definitions below must match the public declarations to the letter.
#include <varnel/level1.h>
#include <varnel/level2.h>
#include <varnel/machine.h>
#include <varnel/modem.h>

#include "embed/embed.h"
#include "embed/foreground.h"
#include "driver/machine_interface.h"
#include "pc/machine.h"

namespace {
constexpr uint16_t VARNEL_NO_PC_STATUS = 0x8000;  // line status bit 7, time-out
constexpr uint8_t VARNEL_NO_PC_LINE = 0x80;
}  // namespace

#define VARNEL_GUARDED(ret, name, params, args, none) extern "C" ret name##_unguarded params;
#include "embed/guarded.def"
#undef VARNEL_GUARDED

#define VARNEL_GUARDED(ret, name, params, args, none)           \
    extern "C" ret name params {                                \
        varnel::embed::Call call;                               \
        pc::Machine* pc_on = pc::Machine::current_or_null();    \
        if (!pc_on) {                                           \
            varnel::embed::no_pc(#name);                        \
            return none;                                        \
        }                                                       \
        varnel::OnDriverPc on_pc(*pc_on);                       \
        return name##_unguarded args;                           \
    }
#include "embed/guarded.def"
#undef VARNEL_GUARDED

// The public functions under their public names: each enters the machine as the program's
// call (embed/foreground.h), makes sure a PC is powered on, hands it to the driver and the
// machine interface (driver/machine_interface.h), then runs the library's own
// definition (NAME_unguarded, see embed/guarded.def). Without a PC
// the call does nothing and gives RC_NO_PC (the status words: the BIOS's time-out bit),
// and varnel_last_error() names the function. With one, the result says whether the call
// failed: varnel_last_error() then names the function, what it was about and why, and a
// call that succeeds clears it. This file is compiled without the renaming,
// so the definitions below must match the public declarations to the letter.
#include <varnel/level1.h>
#include <varnel/level2.h>
#include <varnel/machine.h>
#include <varnel/modem.h>

#include <cstdio>
#include <string>

#include "embed/embed.h"
#include "embed/foreground.h"
#include "driver/machine_interface.h"
#include "pc/machine.h"

namespace {
constexpr uint16_t VARNEL_NO_PC_STATUS = 0x8000;  // line status bit 7, time-out
constexpr uint8_t VARNEL_NO_PC_LINE = 0x80;
}  // namespace

#define VARNEL_GUARDED(ret, name, params, args, none, reads) extern "C" ret name##_unguarded params;
#include "embed/guarded.def"
#undef VARNEL_GUARDED

namespace {

using varnel::embed::About;

std::string hex(unsigned v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%X", v);
    return s;
}

// What a failed call was about: by default its first argument (a port, a modem record);
// the functions below know more.
template <auto Function>
struct Failure {
    template <class... Args>
    static About about(long code, const Args&... args) {
        return varnel::embed::about_of(code, args...);
    }
};

template <>
struct Failure<&setop_v1_unguarded> {
    static About about(long code, int16_t port, int16_t option, int16_t value) {
        About a{varnel::embed::port_subject(port), {}};
        if (code == RC_INVALID || code == RC_BAD_VALUE)
            a.detail = "option " + std::to_string(option) + ", value " + std::to_string(value);
        return a;
    }
};

template <>
struct Failure<&retop_v1_unguarded> {
    static About about(long code, int16_t port, int16_t option, int16_t*) {
        About a{varnel::embed::port_subject(port), {}};
        if (code == RC_INVALID || code == RC_BAD_DIVISOR) a.detail = "option " + std::to_string(option);
        return a;
    }
};

About open_about(long code, int16_t port, int16_t irq, uint16_t address) {
    About a{varnel::embed::port_subject(port), {}};
    if (code == RC_NO_UART || code == RC_NO_LEVEL) a.detail = "address " + (address ? hex(address) : "0 (the BIOS's)");
    if (code == RC_BAD_IRQ) a.detail = "interrupt level " + std::to_string(irq);
    return a;
}

template <>
struct Failure<&open_v1_unguarded> {
    static About about(long code, int16_t port, int16_t, int16_t, int16_t irq, uint16_t address, void*) {
        return open_about(code, port, irq, address);
    }
};

template <>
struct Failure<&open_v2_unguarded> {
    static About about(long code, int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address) {
        About a = open_about(code, port, irq, address);
        if (code == RC_INPUT_TOO_SMALL) a.detail = "input size " + std::to_string(in_size);
        if (code == RC_OUTPUT_TOO_SMALL) a.detail = "output size " + std::to_string(out_size);
        return a;
    }
};

}  // namespace

#define VARNEL_GUARDED(ret, name, params, args, none, reads)                                         \
    extern "C" ret name params {                                                                     \
        varnel::embed::Call call;                                                                    \
        pc::Machine* pc_on = pc::Machine::current_or_null();                                         \
        if (!pc_on) {                                                                                \
            varnel::embed::no_pc(#name);                                                             \
            return none;                                                                             \
        }                                                                                            \
        varnel::OnDriverPc on_pc(*pc_on);                                                            \
        const ret result = name##_unguarded args;                                                    \
        constexpr varnel::embed::Reads how = varnel::embed::Reads::reads;                            \
        if (varnel::embed::failed(how, long(result), varnel::embed::port_of args))                   \
            varnel::embed::call_failed(#name, how, long(result), Failure<&name##_unguarded>::about(  \
                                                                     long(result), VARNEL_ARGS args)); \
        else                                                                                         \
            varnel::embed::clear_call_error();                                                       \
        return result;                                                                               \
    }
#define VARNEL_ARGS(...) __VA_ARGS__
#include "embed/guarded.def"
#undef VARNEL_GUARDED
#undef VARNEL_ARGS

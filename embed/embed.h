// Shared by the power-on API and the guards in front of the public functions: what
// varnel_last_error() gives. Two parts: this thread's last call (set when a call fails,
// cleared when one succeeds, like errno) and what the PC itself has to tell the whole
// program (a replay's first difference, what power-off found), kept until the next
// power-on.
#pragma once

#include <cstdint>
#include <string>

#include <varnel/modem.h>

namespace varnel::embed {

void set_call_error(std::string msg);
void clear_call_error();
// The PC's own word (a replay's first difference, what power-off found), in the order
// said, each once; power-on clears it.
void add_pc_note(const std::string& msg);
void set_pc_note(std::string msg);

// Records that `function` was called without a powered-on PC.
void no_pc(const char* function);

// How a public function's result reads: a return code, the BIOS status word (init_v1,
// stat_v1: bit 15 is the time-out), the line status byte (sndch_v1, rcvch_v1: bit 7), or a
// count that is never a failure (delay_v1, wait_v1, delay_loop).
enum class Reads { Code, Status, Line, Count };

// The port a call names, when its first argument is one.
inline int16_t port_of() { return 0; }
template <class... Rest>
int16_t port_of(int16_t port, const Rest&...) {
    return port;
}
template <class First, class... Rest>
int16_t port_of(const First&, const Rest&...) {
    return 0;
}

inline bool failed(Reads reads, long result, int16_t port) {
    // The BIOS does nothing for a port it does not know: a failure, though no bit says so.
    const bool unknown_port = port < 1 || port > 4;
    switch (reads) {
    case Reads::Code: return result != 0;
    case Reads::Status: return (result & 0x8000) != 0 || unknown_port;
    case Reads::Line: return (result & 0x80) != 0 || unknown_port;
    case Reads::Count: return false;
    }
    return false;
}

// What a failed call was about ("COM1", "port 9", "the modem on COM2") and anything more
// its arguments tell ("option 12, value 3").
struct About {
    std::string subject;
    std::string detail;
};
std::string port_subject(int16_t port);
// A modem call's subject; for the modem's own failures (not found, an unexpected result)
// `detail` gets the last response it read.
About modem_about(const MODEM* modem, long code);

inline About about_of(long) { return {}; }
template <class... Rest>
About about_of(long, int16_t port, const Rest&...) {
    return {port_subject(port), {}};
}
template <class... Rest>
About about_of(long code, MODEM* modem, const Rest&...) {
    return modem_about(modem, code);
}
template <class First, class... Rest>
About about_of(long, const First&, const Rest&...) {
    return {};
}

// Sets this thread's call error for a failed call: "open_v1: COM1: port already open (RC 9)".
void call_failed(const char* function, Reads reads, long result, const About& about);

}  // namespace varnel::embed

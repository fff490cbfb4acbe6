// The texts of the return codes (varnel_strerror) and what varnel_last_error() says: this
// thread's last failed call, then the PC's own word.
#include <varnel/machine.h>
#include <varnel/return_codes.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "embed/embed.h"
#include "wire/quote.h"

namespace {

// Cleared on every call that succeeds, so kept cheap to test: most calls find it empty.
thread_local std::string t_call_error;

// Guards g_note, which all threads share; t_call_error is per thread and needs no lock.
std::mutex g_note_mutex;
// Notes joined by "; ", empty when the PC has nothing to tell.
std::string g_note;

// Pads to the width of the value read: at least four hex digits for a status word (0x8000), two
// for a line status byte (0x80).
std::string status_text(varnel::embed::Reads reads, long result) {
    char hex[16];
    std::snprintf(hex, sizeof hex, reads == varnel::embed::Reads::Status ? "0x%04lX" : "0x%02lX", result);
    return hex;
}

}  // namespace

// Known codes give string literals, which stay valid for good. There is no default case, so any
// other code drops out of the switch to the text built at the end, which this thread's next
// unknown code overwrites.
extern "C" const char* varnel_strerror(int code) {
    switch (code) {
    case RC_OK: return "success";
    case RC_BAD_PORT: return "port number not 1..4";
    case RC_NOT_OPEN: return "port not open";
    case RC_INVALID: return "invalid request or argument";
    case RC_NO_UART: return "no UART at the port address";
    case RC_OUTPUT_FULL: return "output queue full";
    case RC_ALREADY_OPEN: return "port already open";
    case RC_INPUT_EMPTY: return "input queue empty";
    case RC_TIMEOUT: return "timed out";
    case RC_CANCELLED: return "cancelled by the cancel callback";
    case RC_NO_ADDRESS: return "no port address (the BIOS data area has none for the port)";
    case RC_NO_LEVEL: return "no default interrupt level for the port address (give one)";
    case RC_BAD_BUFFER: return "queue buffer unusable (not in PC memory, a size of 0 or 1, or past its segment)";
    case RC_BAD_DIVISOR: return "the UART's divisor has no baud code";
    case RC_BAD_VALUE: return "option value out of range";
    case RC_NO_MEMORY: return "no memory (the PC's far heap has no block left)";
    case RC_INPUT_TOO_SMALL: return "input queue too small (8 at least)";
    case RC_OUTPUT_TOO_SMALL: return "output queue too small (8 at least)";
    case RC_BAD_IRQ: return "interrupt level out of range (0..7)";
    case RC_BAD_BAUD_RATE: return "baud rate not supported (110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200)";
    case RC_BAD_PARITY: return "parity out of range (0..4)";
    case RC_BAD_DATA_BITS: return "data bits out of range (5..8)";
    case RC_BAD_STOP_BITS: return "stop bits out of range (1..2)";
    case RC_BAD_REMOTE_FLOW: return "remote flow value out of range (0..1)";
    case RC_BAD_LOCAL_FLOW: return "local flow value out of range (0..1)";
    case RC_BAD_TRIMMING: return "bit trimming value out of range (0..1)";
    case RC_BAD_FORCING: return "bit forcing value out of range (0..1)";
    case RC_BAD_REQUIRE_CTS: return "require-CTS value out of range (0..1)";
    case RC_BAD_BREAK_LENGTH: return "break length out of range (1..255 ms)";
    case RC_BAD_MODEM: return "invalid MODEM record (null, or its tag is wrong)";
    case RC_LINE_ERROR: return "line error during a modem read or wait";
    case RC_NO_RESPONSE: return "the modem did not respond";
    case RC_NO_MODEM: return "modem not found";
    case RC_UNEXPECTED_RESULT: return "unexpected modem result while answering";
    case RC_LINE_TOO_LONG: return "command line or dial string too long for its field (41 characters)";
    case RC_NO_PC: return "no PC is powered on (varnel_power_on first)";
    case RC_BAD_CONFIG: return "the configuration string is wrong";
    case RC_ALREADY_ON: return "a PC is powered on already (varnel_power_off first)";
    case RC_INTERNAL: return "internal error: the input queue's count and pointers disagree";
    }
    // Each thread its own text, so that another thread's unknown code cannot change it.
    thread_local char unknown[40];
    // The longest text, for -2147483648, takes 31 characters and the closing zero, so 40 is
    // enough.
    std::snprintf(unknown, sizeof unknown, "unknown return code %d", code);
    return unknown;
}

namespace varnel::embed {

void set_call_error(std::string msg) { t_call_error = std::move(msg); }

void clear_call_error() {
    if (!t_call_error.empty()) t_call_error.clear();
}

// The check and the append happen under one lock, so two threads adding the same message cannot
// both find it absent.
void add_pc_note(const std::string& msg) {
    std::lock_guard<std::mutex> lock(g_note_mutex);
    // The search looks for the text anywhere in the note; an empty message is found at once and
    // adds nothing.
    if (g_note.find(msg) != std::string::npos) return;  // said once already
    g_note += (g_note.empty() ? "" : "; ") + msg;
}

// Replaces the whole note, whatever was added before; an empty message clears it.
void set_pc_note(std::string msg) {
    std::lock_guard<std::mutex> lock(g_note_mutex);
    g_note = std::move(msg);
}

// Bypasses call_failed, so the text has neither a subject nor an RC number: "open_v1: no PC is
// powered on (varnel_power_on first)".
void no_pc(const char* function) { set_call_error(std::string(function) + ": " + varnel_strerror(RC_NO_PC)); }

// 2 gives "COM2"; a number outside 1..4 is shown as it came, as in "port 9" or "port -1".
std::string port_subject(int16_t port) {
    return (port >= 1 && port <= 4 ? "COM" : "port ") + std::to_string(port);
}

// The checks go from null to tag to contents: port_no and resp_string mean something only once the
// tag matches, so a wrong tag is reported by its value and nothing else of the record is read.
About modem_about(const MODEM* modem, long code) {
    if (!modem) return {"null MODEM record", {}};
    if (modem->tag != MODEM_TAG) {
        char tag[48];
        std::snprintf(tag, sizeof tag, "MODEM record tagged 0x%04X", unsigned(modem->tag));
        return {tag, {}};
    }
    About a{"the modem on " + port_subject(int16_t(modem->port_no)), {}};
    if (code == RC_NO_MODEM || code == RC_UNEXPECTED_RESULT) {
        // The scan stops after MODEM_LONG characters, so a response without a closing zero does
        // not run on into what follows it. An empty response leaves the detail out.
        const size_t n = strnlen(modem->resp_string, MODEM_LONG);
        if (n) a.detail = "its last response '" + wire::shown_text(std::string_view(modem->resp_string, n)) + "'";
    }
    return a;
}

// Builds the text in a fixed order: function, subject, cause, detail, raw result. A Line result of
// 0x80 from sndch_v1 on port 2 gives "sndch_v1: COM2: the character was not sent (time-out)
// (status 0x80)". Empty subjects and details are skipped with their separators.
void call_failed(const char* function, Reads reads, long result, const About& about) {
    std::string msg = function;
    msg += ": ";
    if (!about.subject.empty()) msg += about.subject + ": ";
    if (reads == Reads::Code) {
        msg += varnel_strerror(int(result));
    } else if (!(result & (reads == Reads::Status ? 0x8000 : 0x80))) {
        // failed() counts a status without its time-out bit as a failure only when the port is
        // outside 1..4, so a clear bit here means an unknown port.
        msg += "the BIOS has no such port and did nothing";
    } else if (std::strcmp(function, "sndch_v1") == 0) {
        msg += "the character was not sent (time-out)";
    } else if (std::strcmp(function, "rcvch_v1") == 0) {
        msg += "nothing was received (time-out)";
    } else {
        // Reached by the other status calls, such as init_v1 and stat_v1, which move no character.
        msg += "time-out";
    }
    if (!about.detail.empty()) msg += "; " + about.detail;
    msg += reads == Reads::Code ? " (RC " + std::to_string(result) + ")" : " (status " + status_text(reads, result) + ")";
    set_call_error(std::move(msg));
}

}  // namespace varnel::embed

// Gives this thread's call error first, then the PC's note, joined by "; ". With neither, the
// result is an empty string, not null. Asking clears nothing, so a second call repeats the text.
extern "C" const char* varnel_last_error(void) {
    // A copy of this thread's own, so another thread's doings cannot change it under the
    // caller's eyes; it stays as it is until this thread asks again.
    thread_local std::string copy;
    copy = t_call_error;
    // The lock is needed only while g_note is read; the pointer returned is to this thread's copy,
    // so it can be used after the lock is released.
    std::lock_guard<std::mutex> lock(g_note_mutex);
    if (!g_note.empty()) copy += (copy.empty() ? "" : "; ") + g_note;
    return copy.c_str();
}

// The PC keyboard as programs see it: the BIOS keyboard buffer in the data area (head at
// 0040:001A, tail at 0040:001C, the ring of 16 words from the start pointer at 0040:0080 to
// the end pointer at 0040:0082; each word holds the scan code high and the character low)
// and the BIOS keyboard service INT 16h:
//   AH=00h  wait for a keystroke and remove it: AH = scan code, AL = character (0 for an
//           extended key such as an arrow or a function key);
//   AH=01h  keystroke available? ZF clear and AX = the keystroke, which stays in the
//           buffer; ZF set when there is none.
// A keystroke whose character is E0h and whose scan code is nonzero (a grey key of an
// enhanced keyboard) reads as character 0, as the standard functions report it.
//
// The host side stands where the keyboard controller and INT 09h stand: push_key() puts a
// keystroke at the tail of the buffer. It also keeps the console's bell: every BEL that the
// screen receives (INT 10h teletype, and so DOS output too) counts one bell for the
// front-end to ring.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "pc/machine.h"

namespace pc {

// Scan codes of the keys a front-end or a test sends (set 1, as the BIOS reports them).
namespace scan {
constexpr uint8_t kEscape = 0x01, kBackspace = 0x0E, kTab = 0x0F, kEnter = 0x1C, kSpace = 0x39;
constexpr uint8_t kF1 = 0x3B, kF2 = 0x3C, kF3 = 0x3D, kF4 = 0x3E, kF5 = 0x3F, kF6 = 0x40, kF7 = 0x41,
                  kF8 = 0x42, kF9 = 0x43, kF10 = 0x44;
constexpr uint8_t kHome = 0x47, kUp = 0x48, kPageUp = 0x49, kLeft = 0x4B, kRight = 0x4D, kEnd = 0x4F,
                  kDown = 0x50, kPageDown = 0x51, kInsert = 0x52, kDelete = 0x53;
}  // namespace scan

// The scan code of the key that types ASCII character c on a US keyboard (with Shift or
// Ctrl as needed); 0 for a character no single key types.
uint8_t scan_code_for(uint8_t c);

// Host-side view of a machine's keyboard. Cheap to make; holds no state of its own.
class Keyboard {
public:
    explicit Keyboard(Machine& m) : m_(m) {}

    // Puts a keystroke at the tail of the BIOS buffer; false (and nothing stored) when the
    // buffer is full (15 keystrokes wait at most). An extended key is ascii 0 with its scan
    // code.
    bool push_key(uint8_t ascii, uint8_t scan);
    // A character with the scan code of its US key (scan_code_for).
    bool push_char(uint8_t c) { return push_key(c, scan_code_for(c)); }
    // An extended key: character 0 and `scan`.
    bool push_extended(uint8_t scan) { return push_key(0, scan); }
    // Characters of `text` by push_char, up to the first that does not fit; returns how
    // many were stored.
    size_t push_text(std::string_view text);

    // A keystroke is waiting in the buffer.
    bool key_waiting() const;
    // Keystrokes waiting in the buffer.
    int buffered() const;

    // Bells: BEL characters written to the screen since power-on.
    uint64_t bells() const;
    // How often a program has started to wait for a keystroke (INT 16h AH=00h, and so DOS
    // input) and found the buffer empty.
    uint64_t key_waits() const;
    // Called each time such a wait begins, before the program polls. The hook may look at
    // the screen and push keystrokes; if it pushes none the program keeps waiting (machine
    // time runs on, the hook is not called again during this wait). A harness that wants
    // to give up on a program waiting for input throws from the hook, or calls
    // Machine::request_stop() there (the wait's next boundary throws MachineStop).
    void set_wait_hook(std::function<void()> fn);

private:
    Machine& m_;
};

// Installs INT 16h. Part of install_console_services (pc/dos.h).
void install_keyboard(Machine& m);

namespace detail {
// Console state kept on the host for one power-on of a machine.
struct ConsoleState {
    uint64_t bells = 0;
    uint64_t key_waits = 0;
    std::function<void()> wait_hook;
    // DOS: the scan code of an extended key whose first code (0) was already returned.
    bool dos_scan_pending = false;
    uint8_t dos_scan = 0;
};
ConsoleState& console_state(Machine& m);
}  // namespace detail

}  // namespace pc

// Host keys as PC keystrokes: what the keyboard controller and INT 09h would put in the
// BIOS keyboard buffer for the key a user pressed on the host terminal. A keystroke is
// the scan code (high byte) and the character (low byte); an extended key (arrows, Home,
// End, PgUp, PgDn, Ins, Del, F1-F10, Shift-Tab) has character 0. Header-only, no ncurses.
#pragma once

#include <cstdint>
#include <optional>

#include "host/cp437.h"
#include "pc/keyboard.h"

namespace host {

struct HostKey {
    enum Kind {
        Char,  // `ch`: a character the terminal typed (control characters included)
        Enter, Backspace, Tab, BackTab, Escape,
        Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete,
        Function,  // `fn`: F1 .. F10
    } kind = Char;
    char32_t ch = 0;
    int fn = 0;
};

struct Keystroke {
    uint8_t ascii = 0;
    uint8_t scan = 0;
    uint16_t word() const { return uint16_t(scan << 8 | ascii); }
    bool operator==(const Keystroke&) const = default;
};

// Ctrl-C, which ends probax as Ctrl-Break ends a DOS program; it is never a keystroke.
inline bool is_interrupt(const HostKey& k) { return k.kind == HostKey::Char && k.ch == 0x03; }

// The keystroke for a host key; nothing for a key the PC keyboard has no keystroke for.
inline std::optional<Keystroke> pc_keystroke(const HostKey& k) {
    namespace scan = pc::scan;
    auto ext = [](uint8_t sc) { return Keystroke{0, sc}; };
    switch (k.kind) {
    case HostKey::Enter: return Keystroke{0x0D, scan::kEnter};
    case HostKey::Backspace: return Keystroke{0x08, scan::kBackspace};
    case HostKey::Tab: return Keystroke{0x09, scan::kTab};
    case HostKey::BackTab: return ext(scan::kTab);
    case HostKey::Escape: return Keystroke{0x1B, scan::kEscape};
    case HostKey::Up: return ext(scan::kUp);
    case HostKey::Down: return ext(scan::kDown);
    case HostKey::Left: return ext(scan::kLeft);
    case HostKey::Right: return ext(scan::kRight);
    case HostKey::Home: return ext(scan::kHome);
    case HostKey::End: return ext(scan::kEnd);
    case HostKey::PageUp: return ext(scan::kPageUp);
    case HostKey::PageDown: return ext(scan::kPageDown);
    case HostKey::Insert: return ext(scan::kInsert);
    case HostKey::Delete: return ext(scan::kDelete);
    case HostKey::Function:
        if (k.fn >= 1 && k.fn <= 10) return ext(uint8_t(scan::kF1 + k.fn - 1));
        return std::nullopt;
    case HostKey::Char: break;
    }
    char32_t c = k.ch;
    // Terminals send Enter as CR (or LF), Backspace as DEL (or BS).
    if (c == 0x0D || c == 0x0A) return Keystroke{0x0D, scan::kEnter};
    if (c == 0x7F || c == 0x08) return Keystroke{0x08, scan::kBackspace};
    if (c == 0x09) return Keystroke{0x09, scan::kTab};
    if (c == 0x1B) return Keystroke{0x1B, scan::kEscape};
    if (c == 0x03) return std::nullopt;  // Ctrl-C: see is_interrupt
    if (c < 0x80) {
        uint8_t sc = pc::scan_code_for(uint8_t(c));
        if (!sc && c != 0) return std::nullopt;
        return Keystroke{uint8_t(c), sc};
    }
    // Beyond ASCII: the code page 437 character, typed as with Alt and the keypad (no scan code).
    if (auto b = unicode_to_cp437(c)) return Keystroke{*b, 0};
    return std::nullopt;
}

}  // namespace host

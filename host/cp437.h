// Code page 437, the PC's character set in text mode, as Unicode: every one of the 256
// character codes has a glyph on the screen, the control codes included (0x01 is a smiling
// face, 0x07 a bullet, 0x7F a house). 0x00 and 0xFF show as blanks. Header-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace host {

inline constexpr std::array<char32_t, 256> kCp437 = {
    // 0x00
    U' ', U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    // 0x10
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
    // 0x20
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    // 0x30
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    // 0x40
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    // 0x50
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    // 0x60
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    // 0x70
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'\u2302',
    // 0x80
    U'\u00C7', U'\u00FC', U'\u00E9', U'\u00E2', U'\u00E4', U'\u00E0', U'\u00E5', U'\u00E7',
    U'\u00EA', U'\u00EB', U'\u00E8', U'\u00EF', U'\u00EE', U'\u00EC', U'\u00C4', U'\u00C5',
    // 0x90
    U'\u00C9', U'\u00E6', U'\u00C6', U'\u00F4', U'\u00F6', U'\u00F2', U'\u00FB', U'\u00F9',
    U'\u00FF', U'\u00D6', U'\u00DC', U'\u00A2', U'\u00A3', U'\u00A5', U'\u20A7', U'\u0192',
    // 0xA0
    U'\u00E1', U'\u00ED', U'\u00F3', U'\u00FA', U'\u00F1', U'\u00D1', U'\u00AA', U'\u00BA',
    U'\u00BF', U'\u2310', U'\u00AC', U'\u00BD', U'\u00BC', U'\u00A1', U'\u00AB', U'\u00BB',
    // 0xB0
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    // 0xC0
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    // 0xD0
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    // 0xE0
    U'\u03B1', U'\u00DF', U'\u0393', U'\u03C0', U'\u03A3', U'\u03C3', U'\u00B5', U'\u03C4',
    U'\u03A6', U'\u0398', U'\u03A9', U'\u03B4', U'\u221E', U'\u03C6', U'\u03B5', U'\u2229',
    // 0xF0
    U'\u2261', U'\u00B1', U'\u2265', U'\u2264', U'\u2320', U'\u2321', U'\u00F7', U'\u2248',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u207F', U'\u00B2', U'\u25A0', U'\u00A0',
};

inline char32_t cp437_to_unicode(uint8_t c) { return kCp437[c]; }

// The code whose glyph is u (for a typed character); nothing when code page 437 has none.
// The blank is 0x20, not 0x00.
inline std::optional<uint8_t> unicode_to_cp437(char32_t u) {
    if (u >= 0x20 && u < 0x7F) return uint8_t(u);
    for (int c = 1; c < 256; ++c)
        if (kCp437[c] == u) return uint8_t(c);
    return std::nullopt;
}

// UTF-8 of one code point.
inline void append_utf8(std::string& out, char32_t u) {
    if (u < 0x80) {
        out += char(u);
    } else if (u < 0x800) {
        out += char(0xC0 | (u >> 6));
        out += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += char(0xE0 | (u >> 12));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
    } else {
        out += char(0xF0 | (u >> 18));
        out += char(0x80 | ((u >> 12) & 0x3F));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
    }
}

// A row of screen characters as UTF-8 text.
inline std::string cp437_to_utf8(const std::string& bytes) {
    std::string out;
    for (char c : bytes) append_utf8(out, kCp437[uint8_t(c)]);
    return out;
}

// For a terminal that cannot show Unicode: a plain ASCII stand-in for each glyph (line
// drawing as - | + =, shades and blocks as #, accented letters as their base letter).
inline char cp437_ascii_fallback(uint8_t c) {
    if (c >= 0x20 && c < 0x7F) return char(c);
    char32_t u = kCp437[c];
    if (u == U' ' || u == U'\u00A0') return ' ';
    if (u == U'\u2500' || u == U'\u2550') return u == U'\u2550' ? '=' : '-';
    if (u == U'\u2502' || u == U'\u2551') return '|';
    if (u >= 0x2500 && u <= 0x257F) return '+';
    if (u >= 0x2580 && u <= 0x259F) return '#';
    if (u == U'\u25A0') return '#';
    // 0x80..0xA7: accented letters, the currency signs and the ordinal indicators.
    static const char accents[] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounNao";
    if (c >= 0x80 && c <= 0xA7) return accents[c - 0x80];
    switch (c) {
    case 0x07: return '*';
    case 0x10: return '>';
    case 0x11: return '<';
    case 0x18: case 0x1E: return '^';
    case 0x19: case 0x1F: return 'v';
    case 0x1A: return '>';
    case 0x1B: return '<';
    case 0xE1: return 'B';
    case 0xF1: return '+';
    case 0xF2: return '>';
    case 0xF3: return '<';
    case 0xF6: return '/';
    case 0xF7: return '~';
    case 0xF8: return 'o';
    case 0xF9: case 0xFA: return '.';
    default: return '?';
    }
}

}  // namespace host

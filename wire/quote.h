// Text read from a file (a phone book, a recorded trace), as a message may show it: at most
// a short prefix, every byte that is not printable ASCII written as \xHH (a backslash as
// \\), so a long line or an escape sequence in the file never reaches the user's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wire {

// The first `most` bytes of `text`, escaped; "..." marks a cut.
inline std::string shown_text(std::string_view text, size_t most = 64) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < text.size() && i < most; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            s += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            s += char(c);
        } else {
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
    }
    if (text.size() > most) s += "...";
    return s;
}

// The same in single quotes.
inline std::string quoted_text(std::string_view text, size_t most = 64) { return "'" + shown_text(text, most) + "'"; }

}  // namespace wire

/*
 * Turns a format string and a list of typed arguments into text, with 16-bit integers as the
 * default size. vformat walks the format once: plain characters are copied, and a percent sign
 * starts a specification that is parsed into a Conversion, strictly in the order flags, width,
 * precision, size, conversion. The conversion then takes its argument, builds the bare digits or
 * text and hands them to emit, which pads to the width. Arguments are used up from left to right,
 * also by a * width or precision, so their order must match the format.
 */
#include "console/format.h"

#include <cstdio>

namespace probax {

namespace {

struct Conversion {
    bool left = false, plus = false, blank = false, alt = false, zero = false;
    int width = 0;
    // Not the same as 0: with precision 0 the number 0 prints as no digits at all, and any given
    // precision turns off zero padding.
    int precision = -1;  // none
    bool is_long = false, is_far = false;
};

// The digits of v in base (upper- or lower-case letters).
std::string digits(uint64_t v, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string d;
    // The body runs before the test so that 0 gives "0". Digits come out lowest first and go in at
    // the front: 26 in base 16 adds A, then 1, giving "1A".
    do {
        d.insert(d.begin(), set[v % base]);
        v /= base;
    } while (v);
    return d;
}

// Pads `body` (after `prefix`: a sign or 0x) to the width.
void emit(std::string& out, const Conversion& sp, std::string_view prefix, std::string body, bool numeric) {
    size_t len = prefix.size() + body.size();
    // Text longer than the width is not cut. The comparison comes first because the unsigned
    // subtraction would wrap.
    size_t pad = sp.width > 0 && size_t(sp.width) > len ? size_t(sp.width) - len : 0;
    if (sp.left) {
        out += prefix;
        out += body;
        out.append(pad, ' ');
    } else if (sp.zero && numeric && sp.precision < 0) {
        // The zeros go between prefix and digits: -42 with %05d becomes "-0042".
        out += prefix;
        out.append(pad, '0');
        out += body;
    } else {
        out.append(pad, ' ');
        out += prefix;
        out += body;
    }
}

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

}  // namespace

std::string vformat(std::string_view fmt, std::span<const FmtArg> args) {
    std::string out;
    size_t next = 0;
    auto take = [&]() -> const FmtArg* { return next < args.size() ? &args[next++] : nullptr; };
    auto take_int = [&]() -> int64_t {
        const FmtArg* a = take();
        return a && a->kind != FmtArg::Str ? a->i : 0;
    };

    for (size_t k = 0; k < fmt.size(); ++k) {
        char c = fmt[k];
        if (c != '%') {
            out += c;
            continue;
        }
        const size_t begin = k;
        Conversion sp;
        ++k;
        // A leading 0 is taken here as a flag, so %05d means zero padding and width 5.
        for (; k < fmt.size(); ++k) {
            char f = fmt[k];
            if (f == '-') sp.left = true;
            else if (f == '+') sp.plus = true;
            else if (f == ' ') sp.blank = true;
            else if (f == '#') sp.alt = true;
            else if (f == '0') sp.zero = true;
            else break;
        }
        if (k < fmt.size() && fmt[k] == '*') {
            int w = int16_t(take_int());
            if (w < 0) {
                sp.left = true;
                w = -w;
            }
            sp.width = w;
            ++k;
        } else {
            while (k < fmt.size() && fmt[k] >= '0' && fmt[k] <= '9') sp.width = sp.width * 10 + (fmt[k++] - '0');
        }
        if (k < fmt.size() && fmt[k] == '.') {
            ++k;
            sp.precision = 0;
            if (k < fmt.size() && fmt[k] == '*') {
                int p = int16_t(take_int());
                sp.precision = p < 0 ? -1 : p;
                ++k;
            } else {
                while (k < fmt.size() && fmt[k] >= '0' && fmt[k] <= '9')
                    sp.precision = sp.precision * 10 + (fmt[k++] - '0');
            }
        }
        for (; k < fmt.size(); ++k) {
            char f = fmt[k];
            if (f == 'l') sp.is_long = true;
            else if (f == 'F') sp.is_far = true;
            else if (f == 'h' || f == 'N') sp.is_long = false;
            else break;
        }
        if (k >= fmt.size()) {  // a lone % at the end
            out.append(fmt.substr(begin));
            break;
        }
        const char conv = fmt[k];
        switch (conv) {
        case '%': out += '%'; break;
        case 'd':
        case 'i': {
            // Narrowed before formatting, so 40000 prints as -25536 with %d and as 40000 with %ld.
            int64_t v = sp.is_long ? int64_t(int32_t(take_int())) : int64_t(int16_t(take_int()));
            // The value is held in 64 bits, so negating -32768 or the lowest 32-bit number cannot
            // overflow.
            uint64_t mag = v < 0 ? uint64_t(-v) : uint64_t(v);
            std::string body = sp.precision == 0 && v == 0 ? "" : digits(mag, 10, false);
            if (sp.precision > 0 && body.size() < size_t(sp.precision)) body.insert(0, sp.precision - body.size(), '0');
            std::string_view sign = v < 0 ? "-" : sp.plus ? "+" : sp.blank ? " " : "";
            emit(out, sp, sign, body, true);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            // Negative arguments wrap to the chosen size: -1 prints as 65535 with %u and as
            // 4294967295 with %lu.
            uint64_t v = sp.is_long ? uint64_t(uint32_t(take_int())) : uint64_t(uint16_t(take_int()));
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            std::string body = sp.precision == 0 && v == 0 ? "" : digits(v, base, conv == 'X');
            if (sp.precision > 0 && body.size() < size_t(sp.precision)) body.insert(0, sp.precision - body.size(), '0');
            std::string_view prefix;
            // Ensures a leading 0 without doubling it: 8 gives "010", and 0 stays "0".
            if (sp.alt && conv == 'o' && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
            if (sp.alt && v != 0 && conv == 'x') prefix = "0x";
            if (sp.alt && v != 0 && conv == 'X') prefix = "0X";
            emit(out, sp, prefix, body, true);
            break;
        }
        case 'c': {
            char ch = char(uint8_t(take_int()));
            emit(out, sp, "", std::string(1, ch), false);
            break;
        }
        case 's': {
            const FmtArg* a = take();
            std::string_view s;
            if (!a || a->kind != FmtArg::Str) s = "";
            else if (a->null_str) s = "(null)";
            else s = a->s;
            // The cut applies to the "(null)" text too: %.3s of a null string gives "(nu".
            if (sp.precision >= 0 && s.size() > size_t(sp.precision)) s = s.substr(0, size_t(sp.precision));
            emit(out, sp, "", std::string(s), false);
            break;
        }
        case 'p': {
            const FmtArg* a = take();
            pc::FarPtr p;
            if (a && a->kind == FmtArg::Far) p = a->p;
            else if (a && a->kind == FmtArg::Int) p = pc::FarPtr::from_dword(uint32_t(a->i));
            std::string body = sp.is_far ? hex4(p.seg) + ":" + hex4(p.off) : hex4(p.off);
            emit(out, sp, "", body, false);
            break;
        }
        default:  // not a conversion of ours: as it stands
            // Copied from the percent sign through the unknown character, so %5q stays "%5q"; an
            // argument already taken for a * stays used up.
            out.append(fmt.substr(begin, k - begin + 1));
            break;
        }
    }
    return out;
}

}  // namespace probax

// PROBAX's printf-style formatter, with the integer sizes of a 16-bit DOS program: an int
// is 16 bits, a long 32.
//
//   %[flags][width][.precision][size]conversion
//   flags      -  +  blank  #  0
//   width      digits, or * (taken from the arguments; negative means -)
//   precision  digits, or *
//   size       h (16 bits, the default anyway), l (32 bits), F (far), N (near)
//   conversion d i   signed: the low 16 bits (32 with l) of the argument
//              u o x X  unsigned: the low 16 bits (32 with l)
//              c     the low 8 bits as a character (NUL included)
//              s     a NUL-terminated string ("(null)" for a null one)
//              p     a pointer: %Fp gives SSSS:OOOO, %p and %Np the offset OOOO
//              %     a percent sign
// A conversion that is none of these is copied as it stands. A missing argument reads as 0
// (or an empty string).
//
// Arguments are typed, so nothing reads past what was passed: integers of any width,
// strings (const char*, std::string, std::string_view) and far pointers (pc::FarPtr; an
// integer given to %Fp is read as the double word segment:offset). An FmtArg views the
// string it was made from, which must outlive the formatting (format_text's arguments do).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pc/far.h"

namespace probax {

struct FmtArg {
    enum Kind { Int, Str, Far } kind = Int;
    int64_t i = 0;
    std::string_view s;
    bool null_str = false;
    pc::FarPtr p;

    template <class T>
        requires std::is_integral_v<T>
    FmtArg(T v) : kind(Int), i(int64_t(v)) {}
    FmtArg(const char* v) : kind(Str), s(v ? std::string_view(v) : std::string_view()), null_str(!v) {}
    FmtArg(char* v) : FmtArg(static_cast<const char*>(v)) {}
    FmtArg(const std::string& v) : kind(Str), s(v) {}
    FmtArg(std::string_view v) : kind(Str), s(v) {}
    FmtArg(pc::FarPtr v) : kind(Far), i(int64_t(v.dword())), p(v) {}
};

// The text that `fmt` makes of `args`.
std::string vformat(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string format_text(std::string_view fmt, const A&... args) {
    const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
    return vformat(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

}  // namespace probax

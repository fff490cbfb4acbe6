// What the fuzz targets share: a broken invariant ends the run with its description (libFuzzer
// keeps the input; the replay test names the file), a reader of the input bytes that gives
// zeros once they run out, and the readings of an input as a command line or as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::fflush(stderr);
    std::abort();
}

class Input {
public:
    Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool empty() const { return at_ >= n_; }
    size_t left() const { return at_ < n_ ? n_ - at_ : 0; }
    uint8_t byte() { return at_ < n_ ? p_[at_++] : 0; }
    uint16_t word() {
        uint16_t lo = byte();
        return uint16_t(lo | byte() << 8);
    }
    // Up to n bytes (fewer at the end of the input).
    std::string bytes(size_t n) {
        if (n > left()) n = left();
        std::string s(reinterpret_cast<const char*>(p_ + at_), n);
        at_ += n;
        return s;
    }
    // A byte taken to 0..n-1.
    unsigned pick(unsigned n) { return n ? byte() % n : 0; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

// The input as a command line: arguments separated by NUL bytes, at most `most` of them
// (an empty input is none at all).
inline std::vector<std::string> arguments(const uint8_t* data, size_t size, size_t most = 24) {
    if (size == 0) return {};
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (args.size() == most) break;
            args.emplace_back();
        } else {
            args.back() += char(data[i]);
        }
    }
    return args;
}

// How many line breaks `text` holds, and in how many lines it reads (a last line without
// its break counts; an empty text is none).
inline size_t breaks_in(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}
inline size_t lines_in(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        size_t nl = text.find('\n', i);
        ++n;
        if (nl == std::string_view::npos) break;
        i = nl + 1;
    }
    return n;
}

// Whether an error about a file's text is one line of printable ASCII, short however long
// the line it quotes: at most kMostError bytes.
constexpr size_t kMostError = 1024;
inline bool tame(std::string_view error) {
    if (error.size() > kMostError) return false;
    for (char c : error)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Whether an error about a command line, which quotes its arguments as given, adds no line
// break of its own to theirs.
inline bool adds_no_line(std::string_view error, const std::vector<std::string>& args) {
    size_t given = 0;
    for (const std::string& a : args) given += breaks_in(a);
    return breaks_in(error) <= given;
}

}  // namespace fuzz

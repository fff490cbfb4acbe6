// What the fuzz targets share: a broken invariant ends the run with its description (libFuzzer
// keeps the input; the replay test names the file), and a reader of the input bytes that
// gives zeros once they run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace fuzz

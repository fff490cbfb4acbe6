// What the level-one functions share: building and making a call of the level-0 entry,
// the low byte of AX as the return code, BIOS tick arithmetic, and the staging of
// callers' blocks that lie outside PC memory.
#pragma once

#include <cstdint>

#include "driver/level0.h"
#include "level1/level1.h"
#include "level1/seam.h"
#include "pc/machine.h"

namespace varnel::level1 {

// The delay's calibration as the library keeps it (level1/timing.cpp): a program's own
// loops_per_ms changes nothing the library does; the public one is the program's copy.
[[gnu::visibility("hidden")]] extern uint32_t calibration;

// A fresh image: AH = the low eight bits of port, AL = the function code, all else 0.
inline LEVEL0_REGS image(uint8_t function, int16_t port) {
    LEVEL0_REGS r{};
    r.ax = uint16_t((uint16_t(port) & 0xFF) << 8 | function);
    return r;
}

// Makes the call; the return code is the low byte of the returned AX.
inline int16_t call(LEVEL0_REGS& r) { return int16_t(uint8_t(level0_hook(&r))); }

inline uint8_t hi(uint16_t w) { return uint8_t(w >> 8); }
inline uint8_t lo(uint16_t w) { return uint8_t(w); }

// Ticks from start to now, corrected once for midnight.
constexpr uint32_t kTicksPerDay = 0x1800B0;
inline uint32_t ticks_since(uint32_t start, uint32_t now) {
    return now >= start ? now - start : now - start + kTicksPerDay;
}

// Status-word bits that end a wait: a character lost, an internal error, a line error.
constexpr uint16_t kErrorBits = S_LOST | S_INTERNAL | S_PARITY | S_OVERRUN | S_FRAMING | S_BREAK;

// The outputs of a read up to a terminator (rdtrm_v1, rdtrm_v2), null pointers standing
// for locals, and one pass of it: one rdch_v1, its status ORed in, the character stored.
class TerminatorRead {
public:
    TerminatorRead(int16_t port, uint8_t terminator, void* buffer, int16_t* found, int16_t* n_read,
                   int16_t* in_count, uint16_t* status)
        : port_(port), terminator_(terminator), out_(static_cast<uint8_t*>(buffer)),
          found(found ? found : &found_local_), n_read(n_read ? n_read : &n_local_),
          in_count(in_count ? in_count : &count_local_), status(status ? status : &status_local_) {
        *this->found = 0;
        *this->n_read = 0;
        *this->status = 0;
    }
    int16_t pass() {
        uint8_t c = 0;
        uint16_t st = 0;
        int16_t result = rdch_v1(port_, &c, in_count, &st);
        *status |= st;
        if (result == RC_OK) {
            out_[*n_read] = c;
            ++*n_read;
            *found = c == terminator_ ? 1 : 0;
        }
        return result;
    }

private:
    int16_t port_;
    uint8_t terminator_;
    uint8_t* out_;
    int16_t found_local_ = 0, n_local_ = 0, count_local_ = 0;
    uint16_t status_local_ = 0;

public:
    int16_t* const found;
    int16_t* const n_read;
    int16_t* const in_count;
    uint16_t* const status;
};

// A caller's block as the driver addresses it (DS:SI). A block in PC memory is used where
// it lies; any other is copied through a block of the far heap for the call.
class Staged {
public:
    // `bytes` is what the driver may touch; `copy_in` of them are copied in for the call.
    Staged(const void* block, uint32_t bytes, uint32_t copy_in);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    bool ok() const { return ok_; }  // false: no far heap block could be had
    pc::FarPtr far() const { return far_; }
    // Copies the first n bytes of the staging block back to the caller's block.
    void copy_out(void* block, uint32_t n) const;

private:
    pc::FarPtr far_{};
    pc::FarPtr heap_{};  // the far-heap block, when staged
    bool ok_ = true;
};

// Puts a block's far address into DS:SI.
inline void set_ds_si(LEVEL0_REGS& r, pc::FarPtr p) {
    r.ds = p.seg;
    r.si = p.off;
}

}  // namespace varnel::level1

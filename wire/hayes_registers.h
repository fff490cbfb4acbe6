// The virtual Hayes modem's settings as the command set sees them: the options the
// commands set and the S-registers.
#pragma once

#include <array>
#include <cstdint>

namespace wire {

constexpr int kHayesSRegs = 13;

struct HayesProfile {
    bool echo = true;
    bool verbose = true;
    bool quiet = false;
    uint8_t x = 4;
    uint8_t dcd_mode = 1;  // &C
    uint8_t dtr_mode = 2;  // &D
    uint8_t volume = 1;    // L
    uint8_t speaker = 1;   // M
    bool pulse = false;    // default dial mode (T / P)
    std::array<uint8_t, kHayesSRegs> s{0, 0, 43, 13, 10, 8, 2, 30, 2, 6, 14, 95, 50};

    // Sn=v: false (and nothing changed) for a value the register does not take.
    bool set_s(int n, unsigned v);
};

}  // namespace wire

// The virtual Hayes modem's settings as the command set sees them: the options the
// commands set, the S-registers, and what the modem keeps when it is reset or switched
// off (two stored profiles, the profile taken at power-on, four telephone numbers).
//
// S-registers 0-27, as a 2400 bit/s modem has them:
//   0 rings to auto-answer      1 ring count             2 escape character
//   3 carriage return           4 line feed              5 backspace
//   6 dial-tone wait (s)        7 carrier wait (s)       8 "," pause (s)
//   9 carrier detect (1/10 s)  10 carrier loss (1/10 s) 11 tone spacing (ms)
//  12 escape guard (1/50 s)    18 test timer (s, 0 off) 25 DTR detect (1/100 s)
//  26 RTS to CTS delay (1/100 s)
//  13, 15, 17, 19, 20, 24: reserved (kept, no effect).
//  Bit-mapped views of the options (read from the options, a write sets them):
//  14: bit 1 E, 2 Q, 3 V, 5 P (pulse), 7 originate (this modem's last call)
//  16: the test in progress (bit 0 local analog loopback); a write changes nothing
//  21: bit 0 &J, 2 &R, 3-4 &D, 5 &C, 6 &S, 7 Y
//  22: bits 0-1 L, 2-3 M, 4-6 X (0 X0, 4 X1, 5 X2, 6 X3, 7 X4), 7 &P
//  23: bit 0 &T4 (grant remote loopback), 1-3 DTE rate (1 600, 2 1200, 3 2400, 0 lower),
//      4-5 DTE parity (0 even, 1 space, 2 odd, 3 mark or none; both read only), 6-7 &G
//  27: bits 0-1 &M, 2 &L, 4-5 &X, 6 B
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace wire {

constexpr int kHayesSRegs = 28;

struct HayesProfile {
    bool echo = true;          // E
    bool verbose = true;       // V
    bool quiet = false;        // Q
    uint8_t x = 4;             // X
    uint8_t volume = 1;        // L
    uint8_t speaker = 1;       // M
    bool pulse = false;        // default dial mode (T / P)
    bool bell = true;          // B1: Bell 212A at 1200 bit/s (B0: V.22)
    bool long_space = false;   // Y1: long-space disconnect
    uint8_t dcd_mode = 1;      // &C
    uint8_t dtr_mode = 2;      // &D
    uint8_t guard_tone = 0;    // &G
    uint8_t jack = 0;          // &J
    bool leased = false;       // &L1
    uint8_t sync = 0;          // &M
    bool pulse_33 = false;     // &P1: 33/67 make/break (&P0: 39/61)
    bool cts_forced = true;    // &R1: CTS always on (&R0: CTS follows RTS)
    bool dsr_carrier = false;  // &S1: DSR on while the carrier is (&S0: always on)
    bool grant_rdl = true;     // &T4 (&T5 denies)
    uint8_t clock = 0;         // &X
    // Plain registers; the bit-mapped ones (14, 16, 21, 22, 23, 27) are held as options.
    std::array<uint8_t, kHayesSRegs> s{0, 0, 43, 13, 10, 8, 2, 30, 2, 6, 14, 95, 50, 0,
                                       0, 0, 0,  0,  0,  0, 0, 0,  0, 0, 0,  5,  1,  0};

    // What the modem's state adds to the bit-mapped registers.
    struct State {
        bool originate = false;  // S14 bit 7
        uint8_t test = 0;        // S16
        uint8_t dte_bits = 0;    // S23 bits 1-5
    };
    // Sn as a command reads it (n in 0-27).
    uint8_t get_s(int n, const State& st) const;
    // Sn=v: false (and nothing changed) for a value the register does not take.
    bool set_s(int n, unsigned v);

    // The option letters and the registers that &V lists, as it lists them.
    std::string options_text() const;
    // The profile as &W stores it: every option and the registers &V lists for a stored
    // profile; the others as the factory has them.
    HayesProfile stored() const;
};

struct HayesNvram {
    static constexpr size_t kNumbers = 4;
    static constexpr size_t kNumberLength = 36;
    std::array<HayesProfile, 2> profiles{};
    uint8_t power_on = 0;  // &Y
    std::array<std::string, kNumbers> numbers{};
};

}  // namespace wire

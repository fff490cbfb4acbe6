/*
 * Maps the modem's option fields to and from the numbers a command reads or writes as S-registers.
 * Registers 14, 21, 22, 23 and 27 have no value of their own: get_s packs them from the options on
 * each read and set_s unpacks them again, so the two bit layouts must change together. Bits that
 * come from the modem's state are merged in by get_s and ignored by set_s.
 */
#include "wire/hayes_registers.h"

#include <cstddef>
#include <cstdio>

namespace wire {

namespace {

// X in S22 bits 4-6.
constexpr uint8_t kXCode[5] = {0, 4, 5, 6, 7};

}  // namespace

// The slots of s for the bit-mapped registers are not read here; an n outside the table gives 0.
uint8_t HayesProfile::get_s(int n, const State& st) const {
    switch (n) {
    case 14:
        return uint8_t((echo ? 0x02 : 0) | (quiet ? 0x04 : 0) | (verbose ? 0x08 : 0) |
                       (pulse ? 0x20 : 0) | (st.originate ? 0x80 : 0));
    case 16:
        return st.test;
    case 21:
        return uint8_t((jack & 1) | (cts_forced ? 0x04 : 0) | ((dtr_mode & 3) << 3) |
                       ((dcd_mode & 1) << 5) | (dsr_carrier ? 0x40 : 0) | (long_space ? 0x80 : 0));
    case 22:
        return uint8_t((volume & 3) | ((speaker & 3) << 2) | (kXCode[x <= 4 ? x : 4] << 4) |
                       (pulse_33 ? 0x80 : 0));
    case 23:
        return uint8_t((grant_rdl ? 1 : 0) | (st.dte_bits & 0x3E) | ((guard_tone & 3) << 6));
    case 27:
        return uint8_t((sync & 3) | (leased ? 0x04 : 0) | ((clock & 3) << 4) | (bell ? 0x40 : 0));
    default:
        return n >= 0 && n < kHayesSRegs ? s[size_t(n)] : 0;
    }
}

// Range checks come before the first assignment in each case, so a refused value leaves the
// profile as it was.
bool HayesProfile::set_s(int n, unsigned v) {
    if (n < 0 || n >= kHayesSRegs || v > 255) return false;
    switch (n) {
    case 3: case 4: case 5:
        if (v > 127) return false;
        break;
    case 14:
        echo = v & 0x02;
        quiet = v & 0x04;
        verbose = v & 0x08;
        pulse = v & 0x20;
        return true;
    case 16:  // the tests are started by &T, not here
        return true;
    case 21:
        jack = v & 1;
        cts_forced = v & 0x04;
        dtr_mode = uint8_t((v >> 3) & 3);
        dcd_mode = uint8_t((v >> 5) & 1);
        dsr_carrier = v & 0x40;
        long_space = v & 0x80;
        return true;
    case 22: {
        unsigned code = (v >> 4) & 7;
        if (code >= 1 && code <= 3) return false;  // no X has these codes
        volume = uint8_t(v & 3);
        speaker = uint8_t((v >> 2) & 3);
        // Inverse of kXCode: code 0 is X0 and codes 4 to 7 are X1 to X4. Writing 0x75 gives code
        // 7, so x = 4, with volume 1 and speaker 1.
        x = uint8_t(code == 0 ? 0 : code - 3);
        pulse_33 = v & 0x80;
        return true;
    }
    case 23:
        if ((v >> 6) == 3) return false;
        grant_rdl = v & 1;
        guard_tone = uint8_t(v >> 6);
        return true;
    case 27:
        if (((v >> 4) & 3) == 3) return false;
        sync = uint8_t(v & 3);
        leased = v & 0x04;
        clock = uint8_t((v >> 4) & 3);
        bell = v & 0x40;
        return true;
    default:
        break;
    }
    s[size_t(n)] = uint8_t(v);
    return true;
}

std::string HayesProfile::options_text() const {
    char t[96];
    std::snprintf(t, sizeof t, "B%d E%d L%u M%u Q%d V%d X%u Y%d &C%u &D%u &G%u &J%u &L%d &M%u &P%d &R%d &S%d &T%d &X%u",
                  bell, echo, volume, speaker, quiet, verbose, x, long_space, dcd_mode, dtr_mode,
                  guard_tone, jack, leased, sync, pulse_33, cts_forced, dsr_carrier,
                  grant_rdl ? 4 : 5, clock);
    return t;
}

HayesProfile HayesProfile::stored() const {
    HayesProfile p = *this;
    HayesProfile factory;
    // Starting from a full copy keeps the options and the other registers; only these go back to
    // the defaults of a fresh profile.
    for (int n : {1, 3, 4, 5, 13, 15, 16, 17, 19, 20, 24}) p.s[size_t(n)] = factory.s[size_t(n)];
    return p;
}

}  // namespace wire

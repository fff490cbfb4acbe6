#include "wire/hayes_registers.h"

#include <cstddef>

namespace wire {

bool HayesProfile::set_s(int n, unsigned v) {
    if (n < 0 || n >= kHayesSRegs || v > 255) return false;
    if ((n == 3 || n == 4 || n == 5) && v > 127) return false;
    s[std::size_t(n)] = uint8_t(v);
    return true;
}

}  // namespace wire

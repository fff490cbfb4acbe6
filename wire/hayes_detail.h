// What the parts of the virtual Hayes modem share: result codes, the 8N1 frame the modem
// samples with, and small helpers. Private to wire/hayes_*.cpp.
#pragma once

#include "wire/connector.h"

namespace wire::hayes {

constexpr FrameFormat k8N1{8, Parity::None, 2};

enum : int {
    kOk = 0, kConnect = 1, kRing = 2, kNoCarrier = 3, kError = 4, kConnect1200 = 5,
    kNoDialtone = 6, kBusy = 7, kNoAnswer = 8, kConnect2400 = 10,
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace wire::hayes

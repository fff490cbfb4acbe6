// Level two: hardware flow control by line, and the terminator read with a timeout and a
// cancel callback.
#include "driver/machine_interface.h"
#include "level2/level2.h"

namespace {

constexpr uint16_t kErrorBits = S_LOST | S_INTERNAL | S_PARITY | S_OVERRUN | S_FRAMING | S_BREAK;
constexpr uint32_t kTicksPerDay = 0x1800B0;

uint32_t ticks_since(uint32_t start, uint32_t now) {
    return now >= start ? now - start : now - start + kTicksPerDay;
}

}  // namespace

extern "C" {

int16_t hflow_v2(int16_t port, int16_t use_rts, int16_t use_dtr) {
    int16_t mask = int16_t((use_rts ? 0x02 : 0) | (use_dtr ? 0x01 : 0));
    if (int16_t rc = setop_v1(port, 12, mask)) return rc;
    return setop_v1(port, 14, int16_t(~mask & 3));
}

int16_t rdtrm_v2(int16_t port, int16_t bound, uint8_t terminator, void* buffer, uint32_t timeout,
                 VARNEL_CANCEL cancel, int16_t* found, int16_t* n_read, int16_t* in_count, uint16_t* status) {
    uint32_t start = varnel::bda_ticks();
    int16_t result = RC_OK;
    if (bound <= 0 || !buffer) return RC_INVALID;
    if (timeout == 0) return rdtrm_v1(port, bound, terminator, buffer, found, n_read, in_count, status);
    int16_t found_local, n_local, count_local;
    uint16_t status_local;
    if (!found) found = &found_local;
    if (!n_read) n_read = &n_local;
    if (!in_count) in_count = &count_local;
    if (!status) status = &status_local;
    auto* out = static_cast<uint8_t*>(buffer);
    *found = 0;
    *n_read = 0;
    *status = 0;
    while (*n_read < bound && *found == 0 && (result == RC_OK || result == RC_INPUT_EMPTY)) {
        uint8_t c = 0;
        uint16_t st = 0;
        result = rdch_v1(port, &c, in_count, &st);
        *status |= st;
        if (result == RC_OK) {
            out[*n_read] = c;
            ++*n_read;
            *found = c == terminator ? 1 : 0;
        }
        if (cancel && cancel()) return RC_CANCELLED;
        if (*status & kErrorBits) return result;
        if (ticks_since(start, varnel::bda_ticks()) >= timeout) return RC_TIMEOUT;
    }
    return result;
}

}  // extern "C"

// Level two: hardware flow control by line, and the terminator read with a timeout and a
// cancel callback.
#include "driver/machine_interface.h"
#include "level1/internal.h"
#include "level2/level2.h"
#include "pc/machine.h"
#include "wire/serial_reg.h"

using varnel::level1::kErrorBits;
using varnel::level1::TerminatorRead;
using varnel::level1::ticks_since;

extern "C" {

int16_t hflow_v2(int16_t port, int16_t use_rts, int16_t use_dtr) {
    using namespace serial_reg;
    // The flow-control options' values are modem control bits.
    constexpr int16_t kBoth = UART_MCR_DTR | UART_MCR_RTS;
    int16_t mask = int16_t((use_rts ? UART_MCR_RTS : 0) | (use_dtr ? UART_MCR_DTR : 0));
    if (int16_t rc = setop_v1(port, 12, mask)) return rc;
    return setop_v1(port, 14, int16_t(~mask & kBoth));
}

int16_t rdtrm_v2(int16_t port, int16_t bound, uint8_t terminator, void* buffer, uint32_t timeout,
                 VARNEL_CANCEL cancel, int16_t* found, int16_t* n_read, int16_t* in_count, uint16_t* status) {
    uint32_t start = varnel::bda_ticks();
    int16_t result = RC_OK;
    if (bound <= 0 || !buffer) return RC_INVALID;
    if (timeout == 0) return rdtrm_v1(port, bound, terminator, buffer, found, n_read, in_count, status);
    TerminatorRead read(port, terminator, buffer, found, n_read, in_count, status);
    while (*read.n_read < bound && *read.found == 0 && (result == RC_OK || result == RC_INPUT_EMPTY)) {
        result = read.pass();
        if (cancel) {
            pc::Machine::Away away(pc::Machine::current());
            if (cancel()) return RC_CANCELLED;
        }
        if (*read.status & kErrorBits) return result;
        if (ticks_since(start, varnel::bda_ticks()) >= timeout) return RC_TIMEOUT;
    }
    return result;
}

}  // extern "C"

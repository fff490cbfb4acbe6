// Timing and waiting: the calibrated millisecond delay, the tick wait, and the waits for
// an empty output queue and for input, each with a timeout in BIOS ticks and a cancel
// callback.
#include "driver/machine_interface.h"
#include "level1/internal.h"
#include "pc/bios.h"

using namespace varnel::level1;

namespace {

// delay_loop never runs more than this at once, so a long delay is counted in pieces.
constexpr uint32_t kPiece = 0x80000000u;

struct PowerOn {
    PowerOn() {
        pc::Machine::on_power_on([](pc::Machine&) { loops_per_ms = calibration = 0; });
    }
} power_on;

bool cancelled(VARNEL_CANCEL cancel) {
    if (!cancel) return false;
    pc::Machine::Away away(pc::Machine::current());
    return cancel() != 0;
}

const volatile uint32_t* tick_count(pc::Machine& m) {
    return reinterpret_cast<const volatile uint32_t*>(m.mem() + pc::bda::kTicks);
}

// Runs the counting loop for n iterations, in pieces that delay_loop takes. Nothing
// else is counted on: with the timer masked or stopped the delay lasts just as long.
void count_loops(uint64_t n) {
    while (n) {
        uint32_t part = n > kPiece ? kPiece : uint32_t(n);
        delay_loop(part);
        n -= part;
    }
}

}  // namespace

namespace varnel::level1 {
uint32_t calibration = 0;
}

extern "C" {

[[gnu::weak]] uint32_t loops_per_ms = 0;

uint32_t delay_loop(uint32_t n) {
    pc::Machine& m = pc::Machine::current();
    // Every iteration is one watched read, whichever value is watched, so a counted run
    // lasts what the calibration measured.
    volatile uint32_t one = 1;
    const volatile uint32_t* watched = &one;
    if (n == 0) {
        watched = tick_count(m);
        n = 0xFFFFFFFFu;
        uint32_t t = m.watch_read32(watched);
        m.watch_while(watched, t, UINT64_MAX);
    }
    // count = 1; while count <= n and the watched value is unchanged: count + 1. A count
    // that runs all n iterations ends at n + 1 (0 for the largest n).
    uint32_t v = m.watch_read32(watched);
    return uint32_t(1 + m.watch_while(watched, v, n));
}

uint32_t delay_v1(int32_t ms) {
    if (calibration == 0 || ms == 0) loops_per_ms = calibration = delay_loop(0) / 55;
    if (ms <= 0) return calibration;
    if (calibration == 0) {
        // Fewer than one iteration a millisecond: ms iterations last at least ms.
        count_loops(uint32_t(ms));
        return 0;
    }
    // The iterations in 64 bits: on a fast machine ms x loops_per_ms passes 2^32 for a
    // delay of a few seconds, which a 32-bit product would cut short.
    uint64_t total = uint64_t(ms) * calibration;
    count_loops(total);
    return calibration;
}

uint16_t wait_v1(uint16_t ticks) {
    uint32_t start = varnel::bda_ticks();
    uint32_t elapsed = 0;
    while (uint32_t(ticks) > elapsed) elapsed = ticks_since(start, varnel::bda_ticks());
    return uint16_t(elapsed);
}

int16_t drain_v1(int16_t port, int32_t timeout, VARNEL_CANCEL cancel) {
    int16_t previous = 0;
    uint32_t start = varnel::bda_ticks();
    for (;;) {
        uint32_t elapsed = ticks_since(start, varnel::bda_ticks());
        int16_t count = 0;
        int16_t rc = oqsiz_v1(port, &count);
        if (rc != RC_OK) return rc;
        if (cancelled(cancel)) return RC_CANCELLED;
        // The timeout limits the time without progress, not the whole wait.
        if (count == previous) {
            if (elapsed > uint32_t(timeout)) return RC_TIMEOUT;
        } else {
            start = varnel::bda_ticks();
        }
        previous = count;
        if (count <= 0) return RC_OK;
    }
}

int16_t iwait_v1(int16_t port, int32_t timeout, uint16_t* status, VARNEL_CANCEL cancel) {
    uint16_t status_local;
    if (!status) status = &status_local;
    int16_t result = RC_OK;
    int16_t in_count = 0;
    uint32_t start = varnel::bda_ticks();
    *status = 0;
    while (result == RC_OK && in_count == 0 && !(*status & kErrorBits)) {
        if (cancelled(cancel)) return RC_CANCELLED;
        uint32_t elapsed = ticks_since(start, varnel::bda_ticks());
        if (!(uint32_t(timeout) > elapsed) && timeout > 0) return RC_TIMEOUT;
        result = qsize_v1(port, &in_count, status);
    }
    return result;
}

}  // extern "C"

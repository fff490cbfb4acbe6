// Per-call state of the level-0 entry and the helpers its services share.
#pragma once

#include <varnel/return_codes.h>

#include "driver/driver.h"
#include "driver/machine_interface.h"
#include "wire/serial_reg.h"

namespace varnel::driver {

using namespace serial_reg;
using pc::Exit;

// The Level Zero ISR on port n's record: true when it ended the interrupt itself, false
// when the stub is to chain to the previous handler.
bool isr_body(PORT* p, int n);

// One call of the entry: the caller's registers and the per-call values.
struct Call {
    pc::Regs& r;
    uint8_t code = RC_OK;  // return code
    uint8_t port = 0;   // AH as passed
    uint8_t value = 0;  // BH as passed (services 4, 5, 6)
};

// Validation, shared by all services. Each sets the return code and yields null on failure.
PORT* check_port(Call& c);
PORT* check_open(Call& c);
PORT* check_value(Call& c, uint8_t low, uint8_t high);

void popen_l0(Call& c);
void close_l0(Call& c);
void write_l0(Call& c);
void read_l0(Call& c);
void setop_l0(Call& c);
void retop_l0(Call& c);
void ctrl_l0(Call& c);
void open_l0(Call& c);
void option11_set(Call& c);

FarPtr vector_get(uint8_t n);
FarPtr vector_swap(uint8_t n, FarPtr handler);

// Queue bytes in the buffer segment.
uint8_t queue_byte(const PORT* p, uint16_t off);
void set_queue_byte(const PORT* p, uint16_t off, uint8_t v);
inline uint16_t next_slot(uint16_t at, uint16_t start, uint16_t end) {
    uint16_t n = uint16_t(at + 1);
    return n == end ? start : n;
}

// Waits, with interrupts possibly off, until the line status shows all of `bits`, for at
// most a few characters at the programmed rate and no less than 100 ms, timed by timer
// channel 0's counter (the tick count stands still while interrupts are off). False on
// time-out.
uint32_t transmitter_wait_clocks(uint16_t base);
bool wait_lsr(uint16_t base, uint8_t bits);

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// The keep masks of msr_update: the change bits stay gathered in sim_msr, or this read
// clears them.
constexpr uint8_t kGatherChanges = UART_MSR_LINES | UART_MSR_ANY_DELTA;
constexpr uint8_t kClearChanges = UART_MSR_LINES;

}  // namespace varnel::driver

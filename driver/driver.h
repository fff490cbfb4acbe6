// The level-0 driver inside: its segment in PC memory (globals, the four PORT records,
// the four isr_stubs with their sharing headers, the far entry and the software-interrupt
// entry) and the routines that the services and the ISR share.
#pragma once

#include <cstdint>

#include "driver/level0.h"
#include "driver/port.h"
#include "pc/machine.h"

namespace varnel::driver {

struct VARNEL_PACKED Globals {
    uint8_t first_call;        // 1 once driver_init has run
    uint16_t api_hooked;       // 0x0002: level0_int_entry is installed
    uint16_t api_old_vector_seg;  // the vector's previous contents: segment word,
    uint16_t api_old_vector_off;  // then offset word
    uint16_t api_vector;
    uint8_t share_evaluated;   // share_cache: evaluated?
    uint16_t share_result;     // and its result
};

constexpr uint16_t kApiHooked = 0x0002;

// Layout of the driver's segment.
constexpr uint16_t kGlobalsOff = 0x0000;
constexpr uint16_t kPortsOff = 0x0010;         // four PORT records, 64 bytes apart
constexpr uint16_t kPortStride = 64;
constexpr uint16_t kStubsOff = 0x0110;         // four isr_stubs, 48 bytes apart
constexpr uint16_t kStubStride = 48;
constexpr uint16_t kStubCode = 18;             // handler code after the header
constexpr uint16_t kStubReset = 31;            // the reset routine
constexpr uint16_t kEntryOff = 0x01D0;         // level0_entry (far call, RETF)
constexpr uint16_t kIntEntryOff = 0x01E0;      // level0_int_entry (software interrupt)
constexpr uint16_t kSegmentSize = 0x0200;

// The driver's segment on the PC now powered on (loaded with the program).
uint16_t segment();
Globals* globals();
PORT* port_record(int n);             // n = 1..4
pc::FarPtr port_far(int n);
pc::FarPtr isr_stub(int n);
SHARE_HEADER* stub_header(int n);
pc::FarPtr entry_address();
pc::FarPtr int_entry_address();

// The entry itself, on a register file (what a far call or a software interrupt gives).
void level0_entry(pc::Regs& r);

// Shared routines (port records by host pointer).
void tx_next(PORT* p);
void tx_kick(PORT* p);
uint8_t lsr_check(PORT* p);
struct MsrRead {
    uint8_t m;         // the modem status register as read
    uint8_t combined;  // with the gathered change bits
};
MsrRead msr_update(PORT* p, uint8_t keep);
// msr_update's bookkeeping, for a modem status m already read.
MsrRead msr_take(PORT* p, uint8_t m, uint8_t keep);
MsrRead msr_event(PORT* p, uint8_t keep);
void rx_xon_release(PORT* p);
void rx_line_release(PORT* p);
void mcr_apply(PORT* p, uint8_t value);
void hfc_apply(PORT* p, uint8_t value);
void port_reset(PORT* p);
int share_machine();

}  // namespace varnel::driver

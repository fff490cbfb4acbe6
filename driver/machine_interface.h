// The machine interface: every access of the driver and the library to the PC's hardware
// and BIOS goes through these operations. Each one is an instruction boundary of the PC
// the driver was handed (driver_pc()).
#pragma once

#include <cstdint>

#include "pc/far.h"

namespace pc {
class Machine;
}

namespace varnel {

using pc::FarPtr;

// The PC the driver works on while a call into it lasts. The driver's entry points name it:
// its interrupt entries and level0_entry (routines of that PC) and the library's public
// functions (embed/guard.cpp); every operation below works on it. They nest (an interrupt
// during a call names the same PC).
pc::Machine& driver_pc();
class OnDriverPc {
public:
    explicit OnDriverPc(pc::Machine& m);
    ~OnDriverPc();
    OnDriverPc(const OnDriverPc&) = delete;
    OnDriverPc& operator=(const OnDriverPc&) = delete;

private:
    pc::Machine* saved_;
};

// 8250/16450 register at base + offset, the offsets and bits as wire/serial_reg.h names them.
uint8_t uart_read(uint16_t base, uint8_t offset);
void uart_write(uint16_t base, uint8_t offset, uint8_t value);

// 8259A: interrupt mask register (port 0x21), non-specific end of interrupt (0x20 to 0x20),
// and the specific end of interrupt of one level (0x60 + level to 0x20), which ends that
// level's service and no other, and none when it is not in service.
uint8_t pic_read_mask();
void pic_write_mask(uint8_t mask);
void pic_eoi();
void pic_eoi_level(uint8_t level);

// Any output port (the rearm port 0x2F0 + level).
void io_write(uint16_t port, uint8_t value);

// Real-mode interrupt vector n: four bytes at 0000:4n, offset word then segment word.
FarPtr vector_read(uint8_t n);
void vector_write(uint8_t n, FarPtr handler);

// The processor's interrupt-enable flag.
void ints_disable();
void ints_enable();
uint16_t ints_save();            // the flags word; bit 0x0200 is IF
void ints_restore(uint16_t saved);

// Tells the program that embeds the PC that something it may wait for happened on a port
// (input queued, output sent, a modem line changed): no boundary, no effect on the PC.
void program_notice();

// The BIOS data area: base address of COMn (n = 1..4; 0 = none) and the tick count.
uint16_t bda_com_base(int n);
uint32_t bda_ticks();

struct MachineConfig {
    uint8_t model_byte = 0;       // ROM byte at FFFF:000E
    bool config_ok = false;       // INT 15h AH=C0h succeeded
    uint8_t config_model = 0;     // table byte 2
    uint8_t config_feature1 = 0;  // table byte 5 (0x02: Micro Channel)
    uint16_t rom_ff01 = 0;        // the word at F000:FF01
};
MachineConfig machine_config();

// Timer channel 0's counter (latch command to port 0x43, then two reads of port 0x40). It
// counts down by two at 1.193182 MHz, so two readings less than 27 ms apart give the
// elapsed time even while interrupts are off.
uint16_t timer_count();
constexpr uint32_t kTimerHz = 1193182;

// Busy wait of n milliseconds through the BIOS wait (INT 15h AH=86h); 0 returns at once.
void delay_ms(uint32_t n);

// INT 14h: AH function, AL parameter, DX port 0..3; returns AX.
uint16_t bios_serial(uint8_t function, uint8_t param, uint16_t port);

// INT 1Ah AH=0: the ticks since midnight (CX:DX) and the midnight flag (AL, now cleared).
struct BiosTicks {
    uint32_t ticks = 0;
    uint8_t midnight = 0;
};
BiosTicks bios_ticks();

}  // namespace varnel

// The ROM BIOS of the virtual PC: power-on (vector table, BIOS data area, UART and PIC
// set-up), the timer (channel 0 on level 0, INT 08h), and the services INT 14h (serial),
// INT 15h (AH=86h wait, AH=C0h system configuration) and INT 1Ah (tick count). Each
// service does its work through machine operations, as ROM code would.
#pragma once

#include <cstdint>
#include <memory>

#include "pc/machine.h"

namespace pc {

// BIOS data area offsets (segment 0040h).
namespace bda {
constexpr uint32_t kComBase = 0x400;     // 4 words
constexpr uint32_t kEquipment = 0x410;
constexpr uint32_t kKbdHead = 0x41A, kKbdTail = 0x41C, kKbdBuffer = 0x41E;
constexpr uint32_t kVideoMode = 0x449, kColumns = 0x44A, kCursorPos = 0x450, kCursorType = 0x460;
constexpr uint32_t kActivePage = 0x462;
constexpr uint32_t kIntrFlag = 0x46B;    // level of the last unexpected interrupt
constexpr uint32_t kTicks = 0x46C, kMidnight = 0x470;
constexpr uint32_t kComTimeout = 0x47C;  // 4 bytes, in seconds here
constexpr uint32_t kKbdStart = 0x480, kKbdEnd = 0x482;
constexpr uint32_t kVideoControl = 0x487;
}  // namespace bda

constexpr uint32_t kTicksPerDay = 0x1800B0;

class Bios {
public:
    explicit Bios(Machine& m);
    void power_on();

    // ROM locations.
    static constexpr FarPtr kConfigTable{0xF000, 0xE6F5};
    static constexpr FarPtr kDummyIret{0xF000, 0xFF53};
    static constexpr FarPtr kDefaultIrq{0xF000, 0xFF23};
    static constexpr FarPtr kDefaultIrqWord{0xF000, 0xFF01};  // "ps2": holds kDefaultIrq's offset
    static constexpr FarPtr kModelByte{0xF000, 0xFFFE};

    // Installs a native service in ROM and points vector n at it.
    FarPtr set_service(uint8_t n, Native fn);

    // Timer: machine time of tick k after power-on.
    Time tick_time(uint64_t k) const;
    uint64_t ticks_raised() const { return ticks_raised_; }
    // Timer channel 0's counter now, as a latch command and two reads of port 0x40 give
    // it: mode 3 (square wave) counts down by two from 65536, twice a period.
    uint16_t timer0_count() const;

private:
    void install_vectors();
    void start_timer();
    void timer_edge(bool rise);
    Exit int08(Regs& r);
    Exit int14(Regs& r);
    Exit int15(Regs& r);
    Exit int1a(Regs& r);
    Exit default_irq(Regs& r);
    // Polls until cond() or `seconds` of machine time; false on time-out.
    template <class Cond>
    bool wait_for(Cond cond, uint8_t seconds);

    Machine& m_;
    std::unique_ptr<IoDevice> timer_ports_;
    Time timer_origin_ = 0;
    uint64_t timer_k_ = 0;
    uint64_t ticks_raised_ = 0;
    uint32_t rom_next_ = 0xE000;  // ROM code area for services
};

}  // namespace pc

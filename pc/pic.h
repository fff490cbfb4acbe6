// The 8259A programmable interrupt controller as wired in the PC/AT (master only):
// edge-triggered inputs, fixed priority 0 (highest) .. 7, IMR at port 0x21, commands at
// 0x20 (non-specific and specific EOI, OCW3 register reads, initialisation).
#pragma once

#include <cstdint>

#include "pc/event_loop.h"
#include "pc/io_device.h"

namespace pc {

class Pic final : public IoDevice {
public:
    // `cpu_intr` is the CPU's INTR input, which the PIC's INT output drives.
    Pic(EventLoop& loop, bool& cpu_intr) : loop_(loop), intr_(cpu_intr) {}

    // An interrupt source drives input `level`; the input is the OR of its sources
    // (`source` is a bit of the source's own, 0..31).
    void set_line(int level, int source, bool high);
    bool line(int level) const { return level >= 0 && level < 8 && sources_[level] != 0; }
    // Rearm (machines that share interrupts): a fresh edge on `level` if it is still high.
    void rearm(int level);

    // The CPU acknowledges: returns the vector to run; sets ISR. A request that went away
    // between raising INT and the acknowledge gives level 7's vector and no ISR bit (a
    // spurious level 7).
    uint8_t acknowledge();

    uint8_t imr() const { return imr_; }
    uint8_t irr() const { return irr_; }
    uint8_t isr() const { return isr_; }
    uint8_t vector_base() const { return base_; }

    uint8_t io_read(uint16_t port) override;
    void io_write(uint16_t port, uint8_t v) override;

private:
    void update();
    bool wanted(int level) const;  // level's request is what raises INT now
    int highest(uint8_t bits) const;
    EventLoop& loop_;
    bool& intr_;
    uint32_t sources_[8] = {};
    uint8_t irr_ = 0, isr_ = 0, imr_ = 0xFF;
    uint8_t base_ = 0x08;
    bool read_isr_ = false;
    bool vanished_ = false;  // INT stays raised for a request that is gone
    int init_step_ = 0;  // 0: operating; 2..4: expecting ICW2..ICW4
    bool icw4_needed_ = false;
    bool single_ = false;
};

// One source's wire into an input of the PIC: a card's interrupt output on its level.
class InterruptLine {
public:
    InterruptLine() = default;
    InterruptLine(Pic& pic, int level, int source) : pic_(&pic), level_(level), source_(source) {}
    void set(bool high) const {
        if (pic_) pic_->set_line(level_, source_, high);
    }

private:
    Pic* pic_ = nullptr;
    int level_ = 0;
    int source_ = 0;
};

// Rearm ports 0x2F0..0x2F7 of machines that share interrupt levels.
class RearmPorts final : public IoDevice {
public:
    explicit RearmPorts(Pic& pic) : pic_(pic) {}
    uint8_t io_read(uint16_t) override { return 0xFF; }
    void io_write(uint16_t port, uint8_t) override { pic_.rearm(port - 0x2F0); }

private:
    Pic& pic_;
};

}  // namespace pc

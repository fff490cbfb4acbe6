#include "driver/machine_interface.h"

#include "pc/machine.h"

namespace varnel {

namespace {
pc::Machine* g_driver_pc = nullptr;  // while an OnDriverPc names it
pc::Machine& pc_() { return *g_driver_pc; }
}  // namespace

pc::Machine& driver_pc() { return *g_driver_pc; }
OnDriverPc::OnDriverPc(pc::Machine& m) : saved_(g_driver_pc) { g_driver_pc = &m; }
OnDriverPc::~OnDriverPc() { g_driver_pc = saved_; }

uint8_t uart_read(uint16_t base, uint8_t offset) { return pc_().in(uint16_t(base + offset)); }
void uart_write(uint16_t base, uint8_t offset, uint8_t value) { pc_().out(uint16_t(base + offset), value); }

uint8_t pic_read_mask() { return pc_().in(0x21); }
void pic_write_mask(uint8_t mask) { pc_().out(0x21, mask); }
void pic_eoi() { pc_().out(0x20, 0x20); }
void pic_eoi_level(uint8_t level) { pc_().out(0x20, uint8_t(0x60 | (level & 7))); }

void io_write(uint16_t port, uint8_t value) { pc_().out(port, value); }

FarPtr vector_read(uint8_t n) { return pc_().vector_read(n); }
void vector_write(uint8_t n, FarPtr handler) { pc_().vector_write(n, handler); }

void ints_disable() { pc_().cli(); }
void ints_enable() { pc_().sti(); }
uint16_t ints_save() { return pc_().save_flags(); }
void ints_restore(uint16_t saved) { pc_().restore_flags(saved); }

void program_notice() { pc_().notice(); }

uint16_t bda_com_base(int n) {
    pc::Machine& m = pc_();
    m.step();
    if (n < 1 || n > 4) return 0;
    // The table holds one word per port, so n = 3 reads 0x404.
    return m.peek16(0x400 + 2 * uint32_t(n - 1));
}

uint32_t bda_ticks() { return pc_().ticks(); }

MachineConfig machine_config() {
    pc::Machine& m = pc_();
    MachineConfig c;
    m.step();
    c.model_byte = m.peek8(pc::FarPtr(0xFFFF, 0x000E));
    pc::Regs r;
    r.ax = 0xC000;
    m.int86(0x15, r);
    // A BIOS without this call reports failure; config_ok then stays false and the two table
    // fields stay 0.
    if (!r.cf() && r.ah() == 0) {
        uint32_t table = pc::FarPtr(r.es, r.bx).linear();
        c.config_ok = true;
        c.config_model = m.peek8(table + 2);
        c.config_feature1 = m.peek8(table + 5);
    }
    c.rom_ff01 = m.peek16(pc::FarPtr(0xF000, 0xFF01));
    return c;
}

uint16_t timer_count() {
    pc::Machine& m = pc_();
    // The latch freezes the count, so the low and high bytes read next belong to the same moment.
    m.out(0x43, 0x00);
    uint8_t lo = m.in(0x40);
    uint8_t hi = m.in(0x40);
    return uint16_t(hi << 8 | lo);
}

void delay_ms(uint32_t n) {
    if (n == 0) return;
    pc::Machine& m = pc_();
    // INT 15h AH=86h takes CX:DX microseconds: long waits go in pieces.
    while (n) {
        // 4,000,000 ms is 4,000,000,000 microseconds, which still fits in 32 bits. A wait of
        // 5,000,000 ms takes two calls, of 4,000,000 and 1,000,000.
        uint32_t part = n > 4000000 ? 4000000 : n;
        uint32_t us = part * 1000;
        pc::Regs r;
        r.ax = 0x8600;
        r.cx = uint16_t(us >> 16);
        r.dx = uint16_t(us);
        m.int86(0x15, r);
        n -= part;
    }
}

uint16_t bios_serial(uint8_t function, uint8_t param, uint16_t port) {
    pc::Regs r;
    r.ax = uint16_t(function << 8 | param);
    r.dx = port;
    pc_().int86(0x14, r);
    return r.ax;
}

BiosTicks bios_ticks() {
    pc::Regs r;
    r.ax = 0;
    pc_().int86(0x1A, r);
    return {uint32_t(r.cx) << 16 | r.dx, r.al()};
}

}  // namespace varnel

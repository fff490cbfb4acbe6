// Line control, options and status: setop_l0, retop_l0 and ctrl_l0 wrapped, the divisor
// latch set and read directly, the break, and the four functions on the BIOS serial service.
#include "driver/machine_interface.h"
#include "level1/internal.h"
#include "wire/serial_reg.h"

using namespace varnel::level1;
using namespace serial_reg;

namespace {

template <class T>
void put(T* out, T v) {
    if (out) *out = v;
}

// A BIOS serial call (function code 7: level0_call hands CX to INT 14h as AX and the port
// number less one as DX). The ROM works on the UART whose base the BIOS data area gives
// for the port, and rewrites registers a driven port lives by: its initialisation clears
// the interrupt enable register, its send and receive the modem control register (OUT2,
// the interrupt gate, goes off). Both are kept around the call, on that same UART. A port
// the BIOS has no UART for is left to the ROM, which then touches nothing.
uint16_t bios_call(int16_t port, uint16_t cx) {
    uint16_t base = varnel::bda_com_base(port);
    uint8_t ier = base ? varnel::uart_read(base, UART_IER) : 0;
    uint8_t mcr = base ? varnel::uart_read(base, UART_MCR) : 0;
    LEVEL0_REGS r{};
    r.ax = L0_BIOS_SERIAL;
    r.cx = cx;
    r.dx = uint16_t(port);
    level0_hook(&r);
    if (base) {
        varnel::uart_write(base, UART_IER, ier);
        varnel::uart_write(base, UART_MCR, mcr);
    }
    return r.ax;
}

// The line control register with the divisor latch deselected (someone may have left it
// selected; its other bits are the format).
uint8_t uart_format(uint16_t base) {
    uint8_t lcr = varnel::uart_read(base, UART_LCR);
    while (lcr & UART_LCR_DLAB) {
        varnel::uart_write(base, UART_LCR, uint8_t(lcr & ~UART_LCR_DLAB));
        lcr = varnel::uart_read(base, UART_LCR);
    }
    return lcr;
}

uint8_t init_parameter(int16_t baud, int16_t parity, int16_t stop, int16_t data) {
    uint8_t p = parity == 1 ? 0x08 : parity == 2 ? 0x18 : 0x00;
    return uint8_t((baud & 7) << 5 | p | (stop & 1) << 2 | (data & 3));
}

}  // namespace

extern "C" {

int16_t setop_v1(int16_t port, int16_t option, int16_t value) {
    LEVEL0_REGS r = image(L0_SETOP, port);
    r.bx = uint16_t(uint8_t(value) << 8 | uint8_t(option));
    return call(r);
}

int16_t retop_v1(int16_t port, int16_t option, int16_t* value) {
    LEVEL0_REGS r = image(L0_RETOP, port);
    r.bx = uint8_t(option);
    int16_t rc = call(r);
    put(value, rc == RC_OK ? int16_t(hi(r.bx)) : int16_t(0));
    return rc;
}

// The divisor latch is selected with the format bits kept, as the driver does it, and
// with interrupts off, so the handler never finds the latch selected. Like option 1, a new
// divisor ends a break in progress.
int16_t setdv_v1(int16_t port, uint16_t divisor) {
    if (divisor == 0) return RC_BAD_VALUE;
    PORT* p = nullptr;
    if (int16_t rc = pctrl_v1(port, &p)) return rc;
    const uint16_t base = p->uart_base;
    const uint16_t saved = varnel::ints_save();
    varnel::ints_disable();
    const uint8_t bits = uint8_t(uart_format(base) & UART_LCR_FORMAT);
    varnel::uart_write(base, UART_LCR, uint8_t(bits | UART_LCR_DLAB));
    varnel::uart_write(base, UART_DLL, lo(divisor));
    varnel::uart_write(base, UART_DLM, hi(divisor));
    varnel::uart_write(base, UART_LCR, bits);
    varnel::ints_restore(saved);
    return RC_OK;
}

int16_t retdv_v1(int16_t port, uint16_t* divisor) {
    put(divisor, uint16_t(0));
    PORT* p = nullptr;
    if (int16_t rc = pctrl_v1(port, &p)) return rc;
    const uint16_t base = p->uart_base;
    const uint16_t saved = varnel::ints_save();
    varnel::ints_disable();
    const uint8_t lcr = uart_format(base);
    varnel::uart_write(base, UART_LCR, uint8_t(lcr | UART_LCR_DLAB));
    const uint8_t low = varnel::uart_read(base, UART_DLL);
    const uint8_t high = varnel::uart_read(base, UART_DLM);
    varnel::uart_write(base, UART_LCR, lcr);
    varnel::ints_restore(saved);
    put(divisor, uint16_t(high << 8 | low));
    return RC_OK;
}

int16_t pctrl_v1(int16_t port, PORT** block) {
    LEVEL0_REGS r = image(L0_CTRL, port);
    r.bx = 5;
    int16_t rc = call(r);
    PORT* p = nullptr;
    if (rc == RC_OK || rc == RC_NOT_OPEN)
        p = static_cast<PORT*>(pc::Machine::current().host(pc::FarPtr(r.ds, r.si), sizeof(PORT)));
    put(block, p);
    return rc;
}

int16_t bflag_v1(int16_t port, int16_t* busy, volatile uint16_t** flag_address) {
    LEVEL0_REGS r = image(L0_CTRL, port);
    r.bx = 4;
    int16_t rc = call(r);
    if (rc != RC_OK) {
        put(busy, int16_t(0));
        put(flag_address, static_cast<volatile uint16_t*>(nullptr));
        return rc;
    }
    put(busy, r.dx ? int16_t(-1) : int16_t(0));
    put(flag_address, static_cast<volatile uint16_t*>(
                          pc::Machine::current().host(pc::FarPtr(r.es, r.bx), sizeof(uint16_t))));
    return rc;
}

int16_t break_v1(int16_t port) {
    PORT* p = nullptr;
    int16_t rc = pctrl_v1(port, &p);
    if (rc != RC_OK) return rc;
    uint16_t base = p->uart_base;
    int16_t waiting = 0;
    rc = oqsiz_v1(port, &waiting);
    if (rc != RC_OK) return rc;
    // The delay's first call measures the loop for a tick or two: done before the break
    // starts, it does not lengthen the first break of a program.
    if (calibration == 0 && p->break_ms) delay_v1(0);
    // With nothing queued, let the last character leave the shift register first.
    constexpr uint8_t kSent = UART_LSR_THRE | UART_LSR_TEMT;
    if (waiting == 0)
        while ((varnel::uart_read(base, UART_LSR) & kSent) != kSent) {
        }
    uint8_t lcr = varnel::uart_read(base, UART_LCR);
    varnel::uart_write(base, UART_LCR, uint8_t(lcr | UART_LCR_SBC));
    // delay_v1(0) would only calibrate: a break of 0 ms ends at once.
    if (p->break_ms) delay_v1(int32_t(uint32_t(p->break_ms)));
    varnel::uart_write(base, UART_LCR, uint8_t(lcr & ~UART_LCR_SBC));
    return RC_OK;
}

uint16_t init_v1(int16_t port, int16_t baud, int16_t parity, int16_t stop, int16_t data, int16_t* line_status,
                 int16_t* modem_status) {
    uint16_t ax = bios_call(port, init_parameter(baud, parity, stop, data));
    put(line_status, int16_t(hi(ax)));
    put(modem_status, int16_t(lo(ax)));
    return ax;
}

uint16_t stat_v1(int16_t port, int16_t* line_status, int16_t* modem_status) {
    uint16_t ax = bios_call(port, 0x0300);
    put(line_status, int16_t(hi(ax)));
    put(modem_status, int16_t(lo(ax)));
    return ax;
}

uint8_t sndch_v1(int16_t port, uint8_t ch) { return hi(bios_call(port, uint16_t(0x0100 | ch))); }

uint8_t rcvch_v1(int16_t port, uint8_t* ch) {
    uint16_t ax = bios_call(port, 0x0200);
    put(ch, lo(ax));
    return hi(ax);
}

}  // extern "C"

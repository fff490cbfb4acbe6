// Line settings, port options and port control (services 4, 5 and 6).
#include "driver/internal.h"

namespace varnel::driver {

namespace {

// Codes 0-8 as the PC's serial cards have always had them; 9-11 are 38400, 57600 and
// 115200 bit/s, the rates a 1.8432 MHz UART clock gives above 19200.
constexpr int kBaudCodes = 12;
constexpr uint16_t kBaudDivisor[kBaudCodes] = {0x0417, 0x0300, 0x0180, 0x00C0, 0x0060, 0x0030,
                                               0x0018, 0x000C, 0x0006, 0x0003, 0x0002, 0x0001};

// The parity field of the line control register (parity, even, stick): option 2's value v
// is the field 2v - 1 for v = 1..4 (odd, even, mark, space), 0 for none.
constexpr uint8_t kLcrParity = UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_SPAR;
constexpr int kLcrParityShift = 3;

// The bits of a hardware flow-control option value: DTR and RTS.
constexpr uint8_t kHfcValue = UART_MCR_DTR | UART_MCR_RTS;

struct LineSettings {
    uint8_t bits;      // line control bits 0-5 (the frame format)
    uint16_t divisor;  // as read
    int code;          // baud code, -1 when the divisor is none of the twelve
};

LineSettings line_get(PORT* p) {
    uint16_t base = p->uart_base;
    ints_disable();
    uint8_t lcr = uart_read(base, UART_LCR);
    while (lcr & UART_LCR_DLAB) {
        uart_write(base, UART_LCR, uint8_t(lcr & ~UART_LCR_DLAB));
        lcr = uart_read(base, UART_LCR);
    }
    LineSettings s;
    s.bits = lcr & UART_LCR_FORMAT;
    uart_write(base, UART_LCR, uint8_t(lcr | UART_LCR_DLAB));
    uint8_t lo = uart_read(base, UART_DLL);
    uint8_t hi = uart_read(base, UART_DLM);
    uart_write(base, UART_LCR, lcr);
    ints_enable();
    s.divisor = uint16_t(hi << 8 | lo);
    s.code = -1;
    for (int i = 0; i < kBaudCodes; ++i)
        if (kBaudDivisor[i] == s.divisor) s.code = i;
    return s;
}

// The divisor latch is selected on top of the present format: DLAB alone would switch the
// receiver to 5 data bits for that moment and cut the character it is taking in short.
void line_put_divisor(PORT* p, uint16_t divisor, uint8_t value) {
    uint16_t base = p->uart_base;
    ints_disable();
    uart_write(base, UART_LCR, uint8_t(uart_read(base, UART_LCR) | UART_LCR_DLAB));
    uart_write(base, UART_DLL, uint8_t(divisor));
    uart_write(base, UART_DLM, uint8_t(divisor >> 8));
    uart_write(base, UART_LCR, uint8_t(value & UART_LCR_FORMAT));
    ints_enable();
}

// With keep mask 0 the bits are a new baud code; otherwise new line-control bits. A
// divisor that has no code is written back as it was read.
void line_modify(PORT* p, uint8_t keep, uint8_t bits) {
    LineSettings s = line_get(p);
    if (keep == 0) line_put_divisor(p, kBaudDivisor[bits], s.bits);
    else line_put_divisor(p, s.divisor, uint8_t((s.bits & keep) | bits));
}

void set_flag(PORT* p, uint16_t bit, bool on) {
    if (on) p->flags |= bit;
    else p->flags &= uint16_t(~bit);
}

void set_hfc_byte(Call& c, uint8_t PORT::*field, bool enables) {
    PORT* p = check_open(c);
    if (!p) return;
    p->*field = uint8_t((p->*field & ~kHfcValue) | (c.value & kHfcValue));
    if (!enables) return;
    // Interrupts off from choosing the value to writing the register: the ISR's drop of the
    // lines at the nine-tenths mark must not be overwritten by the value chosen before it.
    ints_disable();
    p->hfc_state |= HS_ENABLED;
    hfc_apply(p, (p->hfc_state & HS_UNREADY) ? p->hfc_unready : p->hfc_ready);
    ints_enable();
}

void set_option(Call& c, int option) {
    static constexpr uint8_t kHigh[11] = {0, kBaudCodes - 1, 4, 3, 1, 1, 1, 1, 1, 1, 255};
    if (option == 11) {
        option11_set(c);
        return;
    }
    if (option >= 12) {
        switch (option) {
        case 12: set_hfc_byte(c, &PORT::hfc_mask, true); break;
        case 13: set_hfc_byte(c, &PORT::hfc_ready, true); break;
        case 14: set_hfc_byte(c, &PORT::hfc_unready, true); break;
        case 15: set_hfc_byte(c, &PORT::hfc_closed, false); break;
        }
        return;
    }
    PORT* p = check_value(c, 0, kHigh[option]);
    if (!p) return;
    uint8_t v = c.value;
    switch (option) {
    case 1: line_modify(p, 0, v); break;
    case 2: line_modify(p, uint8_t(~kLcrParity), uint8_t(v ? (2 * v - 1) << kLcrParityShift : 0)); break;
    case 3: line_modify(p, uint8_t(~UART_LCR_WLEN), v); break;
    case 4: line_modify(p, uint8_t(~UART_LCR_STOP), v ? UART_LCR_STOP : 0); break;
    case 5:
        set_flag(p, F_RFLOW, v);
        if (!v) p->flags &= uint16_t(~F_TXHELD);
        tx_kick(p);
        break;
    case 6: set_flag(p, F_LFLOW, v); break;
    case 7: set_flag(p, F_TRIM, v); break;
    case 8: set_flag(p, F_FORCE, v); break;
    case 9:
        set_flag(p, F_NEEDCTS, v);
        tx_kick(p);
        break;
    case 10: p->break_ms = v; break;
    }
}

// Returns the value, or -1 when the call failed (the code says why).
int get_option(Call& c, int option) {
    if (option == 11) return uint8_t(globals()->api_vector);
    PORT* p = check_open(c);
    if (!p) return -1;
    switch (option) {
    case 1: {
        LineSettings s = line_get(p);
        if (s.code < 0) {
            c.code = RC_BAD_DIVISOR;
            return -1;
        }
        return s.code;
    }
    case 2: return (((line_get(p).bits & kLcrParity) >> kLcrParityShift) + 1) / 2;
    case 3: return line_get(p).bits & UART_LCR_WLEN;
    case 4: return (line_get(p).bits & UART_LCR_STOP) ? 1 : 0;
    case 5: return (p->flags & F_RFLOW) ? 1 : 0;
    case 6: return (p->flags & F_LFLOW) ? 1 : 0;
    case 7: return (p->flags & F_TRIM) ? 1 : 0;
    case 8: return (p->flags & F_FORCE) ? 1 : 0;
    case 9: return (p->flags & F_NEEDCTS) ? 1 : 0;
    case 10: return uint8_t(p->break_ms);
    case 12: return p->hfc_mask & kHfcValue;
    case 13: return p->hfc_ready & kHfcValue;
    case 14: return p->hfc_unready & kHfcValue;
    case 15: return p->hfc_closed & kHfcValue;
    case 16: return msr_event(p, kGatherChanges).m;
    case 17: return msr_event(p, kClearChanges).combined;
    case 18: return msr_event(p, kGatherChanges).combined;
    }
    return -1;
}

// Sub-dispatch of services 4 to 6: BL - 1 as an unsigned 16-bit index.
int sub_function(Call& c, unsigned count) {
    c.value = c.r.bh();
    uint16_t index = uint16_t(c.r.bl() - 1);
    if (index >= count) {
        c.code = RC_INVALID;
        return 0;
    }
    return index + 1;
}

}  // namespace

void setop_l0(Call& c) {
    if (int option = sub_function(c, 15)) set_option(c, option);
}

void retop_l0(Call& c) {
    int option = sub_function(c, 18);
    if (!option) return;
    int v = get_option(c, option);
    if (v >= 0) pc::Regs::set_hi(c.r.bx, uint8_t(v));
}

void ctrl_l0(Call& c) {
    int fn = sub_function(c, 5);
    if (!fn) return;
    pc::Regs& r = c.r;
    if (fn == 5) {
        r.set_ah(4);
        r.bx = 0x0500;
        PORT* p = check_port(c);
        if (!p) {
            r.ds = 0;
            r.si = 0;
            r.dx = 0;
            return;
        }
        FarPtr at = port_far(c.port);
        r.ds = at.seg;
        r.si = at.off;
        if (!(p->flags & F_OPEN)) {
            r.dx = 0;
            c.code = RC_NOT_OPEN;
            return;
        }
        r.dx = p->uart_base;
        return;
    }
    PORT* p = check_open(c);
    if (!p) return;
    switch (fn) {
    case 1: {
        uint16_t base = p->uart_base;
        uart_write(base, UART_LCR, uint8_t(uart_read(base, UART_LCR) | UART_LCR_SBC));
        delay_ms(p->break_ms);
        uart_write(base, UART_LCR, uint8_t(uart_read(base, UART_LCR) & ~UART_LCR_SBC));
        break;
    }
    case 2:
        ints_disable();
        p->in_tail = p->in_head;
        p->in_count = 0;
        ints_enable();
        rx_line_release(p);
        rx_xon_release(p);
        break;
    case 3:
        ints_disable();
        p->out_tail = p->out_head;
        p->out_count = 0;
        ints_enable();
        break;
    case 4: {
        FarPtr at = port_far(c.port) + int(__builtin_offsetof(PORT, busy));
        r.es = at.seg;
        r.bx = at.off;
        r.dx = p->busy;
        break;
    }
    }
}

}  // namespace varnel::driver

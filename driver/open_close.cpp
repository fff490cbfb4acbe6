// Opening and closing ports: binding a PORT record to a UART and an interrupt level,
// hooking the level's vector (joining a chain of sharing handlers where the machine shares
// interrupts), and undoing it all, also from the middle of a chain.
#include "driver/internal.h"

#include "pc/machine.h"

namespace varnel::driver {

namespace {

struct StandardPort {
    uint16_t address;
    uint8_t level;
};
constexpr StandardPort kStandardPorts[] = {{0x3F8, 4},  {0x2F8, 3},  {0x3220, 3}, {0x3228, 3},
                                           {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3}};

// The modem control lines an open port raises by default: DTR, RTS and OUT2 (the card's
// interrupt gate).
constexpr uint8_t kOpenLines = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;

bool uart_probe(uint16_t a) {
    uart_write(a, UART_FCR, 0);
    return (uart_read(a, UART_IIR) & UART_IIR_ZERO_NO_FIFO) == 0;
}

uint16_t bios_port_address(int n) { return bda_com_base(n); }

bool has_signature(FarPtr h) {
    pc::Machine& m = driver_pc();
    return m.peek8(h + 6) == 'K' && m.peek8(h + 7) == 'B';
}

}  // namespace

uint32_t transmitter_wait_clocks(uint16_t base) {
    // Read the divisor with interrupts off whatever the caller's state: an ISR that ran
    // while the latch is selected would read the divisor's low byte as received data, and
    // data ready would never clear.
    uint16_t saved = ints_save();
    ints_disable();
    uint8_t lcr = uart_read(base, UART_LCR);
    uart_write(base, UART_LCR, uint8_t(lcr | UART_LCR_DLAB));
    uint16_t divisor = uint16_t(uart_read(base, UART_DLL) | uart_read(base, UART_DLM) << 8);
    uart_write(base, UART_LCR, lcr);
    ints_restore(saved);
    // Four 12-bit characters (48 bits of divisor x 16 clocks of 1.8432 MHz), at least 100 ms.
    uint64_t us = uint64_t(divisor ? divisor : 65536) * 48 * 16 * 1000000 / 1843200;
    if (us < 100000) us = 100000;
    return uint32_t(us * kTimerHz / 1000000);
}

bool wait_lsr(uint16_t base, uint8_t bits) {
    uint32_t budget = transmitter_wait_clocks(base);
    uint32_t elapsed = 0;
    uint16_t prev = timer_count();
    for (;;) {
        if ((uart_read(base, UART_LSR) & bits) == bits) return true;
        uint16_t now = timer_count();
        elapsed += uint16_t(prev - now) / 2;
        prev = now;
        if (elapsed >= budget) return false;
    }
}

void mcr_apply(PORT* p, uint8_t value) {
    uint8_t m = uart_read(p->uart_base, UART_MCR);
    uint8_t n = uint8_t((m & ~p->hfc_mask) | (value & p->hfc_mask));
    if (n != m) uart_write(p->uart_base, UART_MCR, n);
}

void hfc_apply(PORT* p, uint8_t value) {
    if (p->hfc_state & HS_ENABLED) mcr_apply(p, value);
}

void port_reset(PORT* p) {
    ints_disable();
    p->flags = 0;
    uart_write(p->uart_base, UART_IER, 0);
    mcr_apply(p, p->hfc_closed);
}

int share_machine() {
    Globals* g = globals();
    if (g->share_evaluated) return g->share_result;
    int result = 0;
    MachineConfig c = machine_config();
    uint8_t b = c.model_byte;
    if (b <= 0xFC && b >= 0xF0 && c.config_ok && c.config_model == b)
        result = ((c.config_feature1 & 0x02) || b == 0xFA) ? 1 : 0;
    g = globals();
    g->share_evaluated = 1;
    g->share_result = uint16_t(result);
    return result;
}

void open_l0(Call& c) {
    pc::Regs& r = c.r;
    // Arguments first: reserved bits, ES, and levels beyond the one 8259A.
    if ((r.dh() & 0xFE) || r.es != 0 || r.dl() > 7) {
        c.code = RC_INVALID;
        return;
    }
    PORT* p = check_port(c);
    if (!p) return;
    if (p->flags & F_OPEN) {
        c.code = RC_ALREADY_OPEN;
        return;
    }
    uint16_t a = r.di;
    if (a == 0) {
        a = bios_port_address(p->port_no);
        if (a == 0) {
            c.code = RC_NO_ADDRESS;
            return;
        }
    }
    // A UART takes eight addresses from a multiple of eight: at any other address its
    // registers answer out of place (the "interrupt identification" read is the line
    // control register) and the interrupt handler would never see its interrupt end.
    if ((a & 7) != 0 || !uart_probe(a)) {
        c.code = RC_NO_UART;
        return;
    }
    p->uart_base = a;
    uint8_t level = r.dl();
    if (level == 0) {
        for (const StandardPort& s : kStandardPorts)
            if (s.address == a) level = s.level;
        if (level == 0) {
            c.code = RC_NO_LEVEL;
            return;
        }
    }
    p->vector_no = uint16_t(level + 8);
    p->pic_mask = uint8_t(1 << level);
    p->pic_unmask = uint8_t(~p->pic_mask);
    if (r.bx <= 1 || r.cx <= 1 || r.ds == 0) {
        c.code = RC_BAD_BUFFER;
        return;
    }
    uint16_t o = r.si;
    p->lost_count = 0;
    p->in_count = 0;
    p->out_count = 0;
    p->buf_seg = r.ds;
    p->in_size = r.bx;
    p->in_start = p->in_head = p->in_tail = o;
    if (uint32_t(o) + p->in_size > 0xFFFF) {
        c.code = RC_BAD_BUFFER;
        return;
    }
    p->in_end = uint16_t(o + p->in_size - 1);
    p->out_size = r.cx;
    p->out_start = p->out_head = p->out_tail = uint16_t(o + p->in_size);
    if (uint32_t(p->out_start) + p->out_size - 1 > 0xFFFF) {
        c.code = RC_BAD_BUFFER;
        return;
    }
    p->out_end = uint16_t(p->out_start + p->out_size - 1);
    p->in_mark1 = uint16_t(p->in_size / 2);
    p->in_mark2 = uint16_t(p->in_size / 4 + p->in_size / 2);
    p->in_mark3 = uint16_t(p->in_size - p->in_size / 10);
    p->flags = F_OPEN | F_NEEDCTS;
    p->status = 0;
    p->hfc_mask = kOpenLines;
    p->hfc_closed = 0;
    p->hfc_unready = kOpenLines;
    p->hfc_ready = kOpenLines;

    int s = share_machine();
    ints_disable();
    FarPtr old = vector_get(uint8_t(p->vector_no));
    SHARE_HEADER* h = stub_header(p->port_no);
    h->prev_handler_off = old.off;
    h->prev_handler_seg = old.seg;
    if (s == 1) {
        p->rearm_port = uint16_t(0x2F0 + level);
        pc::Machine& m = driver_pc();
        uint8_t flags;
        if (m.peek8(old) == 0xCF) flags = 0x80;
        else if (has_signature(old)) flags = 0;
        else if (old.seg == 0xF000 && old.off == machine_config().rom_ff01) flags = 0x80;
        else flags = 0;
        h = stub_header(p->port_no);
        h->chain_flags = flags;
    } else {
        p->rearm_port = 0;
        h->chain_flags = 0x80;
    }
    vector_swap(uint8_t(p->vector_no), FarPtr(p->isr_entry_seg, p->isr_entry_off));
    p->hfc_state &= uint16_t(~(HS_UNREADY | HS_ENABLED));
    if (!(r.dh() & 0x01)) mcr_apply(p, p->hfc_ready);
    pic_write_mask(uint8_t(pic_read_mask() & p->pic_unmask));
    uint8_t lcr = uart_read(a, UART_LCR);
    uart_write(a, UART_LCR, uint8_t(lcr & ~UART_LCR_DLAB));
    uart_read(a, UART_RX);
    uart_read(a, UART_MSR);
    wait_lsr(a, UART_LSR_THRE);
    uart_write(a, UART_IER, 0);
    uart_write(a, UART_IER, UART_IER_ALL);
    uart_write(a, UART_IER, UART_IER_ALL);
    msr_update(p, kClearChanges);
    pic_eoi();
}

void popen_l0(Call& c) {
    pc::Regs& r = c.r;
    uint16_t dx = r.dx, di = r.di, es = r.es;
    r.di = dx & 0x0FFF;
    r.dx = uint16_t(dx >> 12);
    r.es = 0;
    open_l0(c);
    r.dx = dx;
    r.di = di;
    r.es = es;
}

void close_l0(Call& c) {
    PORT* p = check_open(c);
    if (!p) return;
    if (p->out_count == 0) wait_lsr(p->uart_base, UART_LSR_THRE | UART_LSR_TEMT);
    port_reset(p);
    FarPtr cur = vector_get(uint8_t(p->vector_no));
    FarPtr me(p->isr_entry_seg, p->isr_entry_off);
    SHARE_HEADER* mine = stub_header(p->port_no);
    if (cur == me) {
        if (mine->chain_flags & 0x80) pic_write_mask(uint8_t(pic_read_mask() | p->pic_mask));
        vector_swap(uint8_t(p->vector_no), FarPtr(mine->prev_handler_seg, mine->prev_handler_off));
    } else {
        // Another handler hooked the vector since: find the one whose previous handler we
        // are and splice us out. A chain that never reaches us (or loops) is left alone.
        pc::Machine& m = driver_pc();
        FarPtr h = cur;
        bool unlinked = false;
        for (int hops = 0; hops < 256; ++hops) {
            if (!has_signature(h)) break;
            FarPtr prev = m.peek_far(h.linear() + 2);
            if (prev == me) {
                m.poke_far(h.linear() + 2, FarPtr(mine->prev_handler_seg, mine->prev_handler_off));
                m.poke8(h.linear() + 8, uint8_t(m.peek8(h.linear() + 8) | (mine->chain_flags & 0x80)));
                unlinked = true;
                break;
            }
            h = prev;
        }
        if (!unlinked) c.code = RC_INVALID;
    }
    p->flags = 0;
    p->status = 0;
    ints_enable();
}

}  // namespace varnel::driver

// The Level Zero ISR and the transmit and modem-status routines it shares with the services.
#include "driver/internal.h"

namespace varnel::driver {

namespace {

// What tx_next sends once the holding register is known to be empty: a due XOFF, else a
// due XON, else the next queued character unless the remote holds output.
void tx_put(PORT* p) {
    if (p->flags & F_XOFFREQ) {
        p->flags &= uint16_t(~(F_XOFFREQ | F_XONSENT));
        p->flags |= F_XOFFSENT | F_EVENT;
        p->status |= S_XOFFSENT;
        uart_write(p->uart_base, UART_TX, kXoff);
    } else if (p->flags & F_XONREQ) {
        p->flags &= uint16_t(~F_XONREQ);
        p->flags |= F_XONSENT | F_EVENT;
        p->status |= S_XONSENT;
        uart_write(p->uart_base, UART_TX, kXon);
    } else if (!(p->flags & F_TXHELD) && p->out_head != p->out_tail) {
        p->out_head = next_slot(p->out_head, p->out_start, p->out_end);
        uint8_t c = queue_byte(p, p->out_head);
        --p->out_count;
        uart_write(p->uart_base, UART_TX, c);
    }
}

// Transmitter-empty handler. The identification just read says that the holding register
// is empty (and reading it cleared the cause), so the line status is not read for it: line
// errors have their own interrupt, which outranks this one. CTS is read when it is
// required. Interrupts stay enabled: the foreground, the only other user of the record and
// the UART, cannot run inside the handler.
void tx_empty_handler(PORT* p) {
    if (p->flags & F_NEEDCTS) {
        uint8_t m = msr_take(p, uart_read(p->uart_base, UART_MSR), kGatherChanges).m;
        if (!(m & UART_MSR_CTS)) return;
    }
    tx_put(p);
}

void line_status_handler(PORT* p) {
    p->flags |= F_EVENT;
    lsr_check(p);
    ints_enable();
}

void received_data_handler(PORT* p) {
    uint8_t c = uart_read(p->uart_base, UART_RX);
    if (p->flags & F_RFLOW) {
        if (c == kXoff) {
            p->flags |= F_TXHELD | F_EVENT;
            p->status |= S_XOFFRCVD;
            return;
        }
        if (c == kXon) {
            p->flags &= uint16_t(~F_TXHELD);
            p->flags |= F_EVENT;
            p->status |= S_XONRCVD;
            tx_kick(p);
            return;
        }
    }
    uint16_t n = next_slot(p->in_tail, p->in_start, p->in_end);
    if (n == p->in_head) {
        ++p->lost_count;
        p->flags |= F_OVERFLOW | F_EVENT;
        p->status |= S_LOST;
        return;
    }
    uint16_t k = p->in_count;
    if (p->flags & F_LFLOW) {
        bool sent = p->flags & F_XOFFSENT;
        if ((!sent && k >= p->in_mark1) || (sent && (k == p->in_mark2 || k == p->in_mark3))) {
            p->flags |= F_XOFFREQ;
            tx_kick(p);
        }
    }
    if (k == p->in_mark3) {
        p->hfc_state |= HS_UNREADY;
        if (p->hfc_state & HS_ENABLED) mcr_apply(p, p->hfc_unready);
    }
    ++p->in_count;
    set_queue_byte(p, n, c);
    p->in_tail = n;
    p->flags &= uint16_t(~F_OVERFLOW);
}

}  // namespace

bool isr_body(PORT* p, int n) {
    p->busy = 0x00FF;
    ints_enable();
    bool handled = false;
    for (;;) {
        if (!(p->flags & F_OPEN)) break;
        uint8_t id = uart_read(p->uart_base, UART_IIR);
        if (id & UART_IIR_NO_INT) break;
        handled = true;
        // A UART whose FIFOs another program switched on reports a receive time-out and
        // sets bits 6-7: served as received data; nothing else is known.
        uint8_t cause = id & UART_IIR_ID;
        // The transmitter is served by its own interrupt, in this loop or the next, and
        // restarted by what releases output (an XON, a due XOFF, CTS on, a write): after
        // a received character the line status is not read to look for it.
        if (cause == UART_IIR_RLSI) {
            line_status_handler(p);
        } else if (cause == UART_IIR_RDI || cause == UART_IIR_RX_TIMEOUT) {
            received_data_handler(p);
            // Output waiting for CTS, last seen off: a status call through the BIOS may
            // have taken the change that would have restarted it (reading the modem
            // status clears its interrupt), so while it waits each character received
            // looks again. Flowing output costs nothing here.
            if ((p->flags & F_NEEDCTS) && p->out_head != p->out_tail && !(p->sim_msr & UART_MSR_CTS)) tx_kick(p);
        } else if (cause == UART_IIR_THRI) {
            tx_empty_handler(p);
        } else if (cause == UART_IIR_MSI) {
            msr_event(p, kGatherChanges);
        } else {
            break;
        }
    }
    if (handled) program_notice();
    if (handled || (stub_header(n)->chain_flags & 0x80)) {
        // Interrupts go off before the rearm, after which this level may interrupt again;
        // after the end of interrupt alone nothing runs before the return.
        if (p->rearm_port) ints_disable();
        // Level 7 is also what the 8259A gives when a request went away before it was
        // acknowledged; then level 7 is not in service, and a non-specific end of
        // interrupt would end the service of whichever level is. Its specific end of
        // interrupt ends level 7's service alone, the only one a real level-7 interrupt
        // can be in (it is the lowest level), and nothing at all after a false one.
        if (p->vector_no == 0x0F) pic_eoi_level(7);
        else pic_eoi();
        if (p->rearm_port) io_write(p->rearm_port, 0x20);
        p->busy = 0;
        return true;
    }
    ints_disable();
    p->busy = 0;
    return false;
}

uint8_t lsr_check(PORT* p) {
    ints_disable();
    uint8_t lsr = uart_read(p->uart_base, UART_LSR);
    uint16_t found = 0;
    if (lsr & UART_LSR_BI) found |= S_BREAK;
    if (lsr & UART_LSR_OE) {
        found |= S_OVERRUN;
        ++p->lost_count;
    }
    if (lsr & UART_LSR_FE) found |= S_FRAMING;
    if (lsr & UART_LSR_PE) found |= S_PARITY;
    if (found) {
        p->status |= found;
        p->flags |= F_EVENT;
    }
    return lsr;
}

MsrRead msr_take(PORT* p, uint8_t m, uint8_t keep) {
    uint8_t combined = uint8_t((p->sim_msr & UART_MSR_ANY_DELTA) | m);
    p->sim_msr = uint8_t(combined & keep);
    if (m & UART_MSR_DCD) p->flags |= F_DCD;
    else p->flags &= uint16_t(~F_DCD);
    return {m, combined};
}

MsrRead msr_update(PORT* p, uint8_t keep) {
    ints_disable();
    MsrRead r = msr_take(p, uart_read(p->uart_base, UART_MSR), keep);
    ints_enable();
    return r;
}

MsrRead msr_event(PORT* p, uint8_t keep) {
    MsrRead r = msr_update(p, keep);
    if ((p->flags & F_NEEDCTS) && (r.m & UART_MSR_CTS)) tx_next(p);
    return r;
}

void tx_kick(PORT* p) {
    if (p->flags & F_NEEDCTS) {
        MsrRead r = msr_update(p, kGatherChanges);
        if (!(r.m & UART_MSR_CTS)) return;
    }
    tx_next(p);
}

void tx_next(PORT* p) {
    if (!(p->flags & (F_XOFFREQ | F_XONREQ)) && (p->flags & F_TXHELD)) {
        ints_enable();
        return;
    }
    uint8_t lsr = lsr_check(p);
    if (!(lsr & UART_LSR_THRE)) {
        ints_enable();
        return;
    }
    tx_put(p);
    ints_enable();
}

void rx_xon_release(PORT* p) {
    // An XOFF still held back (by CTS) when the queue has drained is stale: sent later, it
    // would stop the remote with nothing left in the queue whose reading sends the XON.
    p->flags &= uint16_t(~F_XOFFREQ);
    if ((p->flags & F_XOFFSENT) && !(p->flags & F_XONSENT)) {
        p->flags |= F_XONREQ;
        tx_kick(p);
        p->flags &= uint16_t(~F_XOFFSENT);
        p->flags |= F_EVENT;
        p->status &= uint16_t(~S_XOFFSENT);
        p->status |= S_XONSENT;
    }
}

void rx_line_release(PORT* p) {
    p->hfc_state &= uint16_t(~HS_UNREADY);
    hfc_apply(p, p->hfc_ready);
}

}  // namespace varnel::driver

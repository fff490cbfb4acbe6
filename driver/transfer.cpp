// Queue transfer services: write_l0 (service 2) and read_l0 (service 3).
#include "driver/internal.h"

namespace varnel::driver {

namespace {

// A block that runs past the end of its segment is refused (RC_INVALID) rather than wrapped
// around onto the start of the segment, which would corrupt memory that is not the block.
bool block_unusable(const pc::Regs& r) {
    // CX of 0 is tested first because SI 0 would make the sum wrap below zero and look too long.
    // With SI 0xFFF0, CX 0x10 ends at 0xFFFF and passes; CX 0x11 ends at 0x10000 and is refused.
    return r.cx != 0 && uint32_t(r.si) + r.cx - 1 > 0xFFFF;
}

}  // namespace

// BH bit 0 sends the one byte in BL; otherwise CX bytes come from DS:SI, and BH bit 1 makes BL a
// terminator.
void write_l0(Call& c) {
    PORT* p = check_open(c);
    if (!p) return;
    pc::Regs& r = c.r;
    bool one = r.bh() & 0x01;
    bool stop_at = r.bh() & 0x02;
    uint8_t term = r.bl();
    if (!one && block_unusable(r)) {
        c.code = RC_INVALID;
        r.cx = 0;
        r.bx = p->out_count;
        r.ax = 0;
        return;
    }
    pc::Machine& m = driver_pc();
    uint16_t queued = 0;
    uint16_t left = r.cx;
    uint16_t src = r.si;
    for (;;) {
        uint8_t ch;
        if (one) {
            ch = term;
        } else {
            if (left == 0) break;
            ch = m.peek8(FarPtr(r.ds, src));
            ++src;
            --left;
            // The terminator is compared before forcing or trimming; it is consumed but neither
            // queued nor counted.
            if (stop_at && ch == term) break;
        }
        // Forcing wins over trimming when both flags are set: 0x41 goes out as 0xC1.
        if (p->flags & F_FORCE) ch |= 0x80;
        else if (p->flags & F_TRIM) ch &= 0x7F;
        ints_disable();
        // The tail names the last slot filled, so one slot stays unused to tell full from empty: 8
        // slots hold 7 bytes.
        uint16_t n = next_slot(p->out_tail, p->out_start, p->out_end);
        if (n == p->out_head) {
            ints_enable();
            c.code = RC_OUTPUT_FULL;
            break;
        }
        set_queue_byte(p, n, ch);
        p->out_tail = n;
        ++p->out_count;
        ints_enable();
        tx_kick(p);
        ++queued;
        if (one) {
            r.bx = p->out_count;
            r.set_ah(0);
            return;
        }
    }
    r.cx = queued;
    r.bx = p->out_count;
    if (one) r.set_ah(0);
    else r.ax = queued;
    r.si = src;
}

void read_l0(Call& c) {
    PORT* p = check_open(c);
    if (!p) return;
    pc::Regs& r = c.r;
    bool one = r.bh() & 0x01;
    bool stop_at = r.bh() & 0x02;
    uint8_t term = r.bl();
    pc::Machine& m = driver_pc();
    uint16_t stored = 0;
    uint16_t dst = r.si;

    // Status is read and cleared together, so each line condition is reported to one read only.
    auto finish = [&] {
        r.bx = p->in_count;
        r.cx = stored;
        r.dx = p->status;
        p->status = 0;
        if (one) r.set_ah(0);
        else r.ax = stored;
        if (!one) r.si = dst;
    };

    ints_disable();
    bool empty = p->in_head == p->in_tail;
    ints_enable();
    // An empty queue is reported before a bad block is. A block read with CX 0 is no error and
    // ends below with nothing stored.
    if (empty && (one || r.cx != 0)) {
        c.code = RC_INPUT_EMPTY;
        finish();
        return;
    }
    if (!one && block_unusable(r)) {
        c.code = RC_INVALID;
        finish();
        return;
    }
    uint16_t left = one ? 1 : r.cx;
    if (left == 0) {
        finish();
        return;
    }
    for (;;) {
        ints_disable();
        if (p->in_head == p->in_tail) {
            ints_enable();
            // Running dry in mid-block is a normal end: the caller gets the shorter count and no
            // error code.
            if (p->in_count != 0) break;  // internal error below
            finish();
            return;
        }
        p->in_head = next_slot(p->in_head, p->in_start, p->in_end);
        uint8_t ch = queue_byte(p, p->in_head);
        // A byte between the pointers with a count of 0 is a contradiction; the decrement then
        // wraps to 0xFFFF, which the code after the loop resets.
        bool was_zero = p->in_count == 0;
        --p->in_count;
        ints_enable();
        if (was_zero) break;
        if (p->in_count == 0) rx_xon_release(p);
        if (p->in_count == 0) rx_line_release(p);
        // Trimming comes before the terminator test here, unlike in write_l0: a received 0x8D
        // matches a terminator of 0x0D.
        if (p->flags & F_TRIM) ch &= 0x7F;
        if (one) {
            r.set_ah(ch);
            r.bx = p->in_count;
            r.cx = 1;
            r.dx = p->status;
            p->status = 0;
            return;
        }
        // The terminator leaves the queue but is not stored, so CX and SI do not count it.
        if (stop_at && ch == term) {
            finish();
            return;
        }
        m.poke8(FarPtr(r.ds, dst), ch);
        ++dst;
        ++stored;
        if (--left == 0) {
            finish();
            return;
        }
    }
    // The count and the pointers disagree.
    p->status |= S_INTERNAL;
    p->in_count = 0;
    c.code = RC_INTERNAL;
    finish();
}

}  // namespace varnel::driver

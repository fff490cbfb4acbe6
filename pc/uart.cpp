/*
 * Turns port accesses into frames timed on the event loop, and frames on the line back into
 * register contents. A written byte waits in thr_ until start_tx moves it to tsr_ and schedules
 * tx_done, which starts the next one if thr_ was refilled. Incoming frames and breaks go into a
 * wire::Line, where rx_schedule plans a single event for the earliest start edge and rx_complete
 * fills rbr_ and lsr_. Code that alters an interrupt cause or its gate calls update_irq
 * afterwards.
 */
#include "pc/uart.h"

#include "pc/pic.h"

namespace pc {

using namespace serial_reg;

Uart::Uart(EventLoop& loop, InterruptLine irq, int com, uint16_t base, int level)
    : loop_(loop), irq_out_(irq), com_(com), base_(base), irq_(level) {}

Uart::~Uart() {
    if (plug_) plug_->plugged_into(nullptr);
}

void Uart::attach(wire::Plug* plug) {
    if (plug_ == plug) return;
    if (plug_) plug_->plugged_into(nullptr);
    plug_ = plug;
    ext_rx_.clear();
    if (!plug_) {
        // The inputs fall to 0 by way of lines_changed, so unplugging latches modem status deltas
        // as a real drop of the lines would.
        uint8_t before = msr_lines();
        in_lines_ = 0;
        lines_changed(before);
    }
    // Recorded before plugged_into, so announce_line stays quiet until the settings differ from
    // those in force at this moment.
    told_dl_ = dl_;
    told_format_ = lcr_ & UART_LCR_FORMAT;
    if (plug_) plug_->plugged_into(this);
    rx_restart();
}

wire::FrameFormat Uart::format() const {
    wire::FrameFormat f;
    f.data_bits = uint8_t(5 + (lcr_ & UART_LCR_WLEN));
    // Counted in half bits: 2 is one stop bit, 3 is one and a half (5-bit characters only), 4 is
    // two.
    f.stop_halves = (lcr_ & UART_LCR_STOP) ? (f.data_bits == 5 ? 3 : 4) : 2;
    static constexpr wire::Parity kParity[8] = {
        wire::Parity::None, wire::Parity::Odd,  wire::Parity::None, wire::Parity::Even,
        wire::Parity::None, wire::Parity::Mark, wire::Parity::None, wire::Parity::Space};
    // LCR bits 3 to 5 form the index; bit 3 enables parity, so even indexes give None. LCR 0x1B
    // gives index 3, Even, with 8 data bits.
    f.parity = kParity[(lcr_ >> 3) & 7];
    return f;
}

uint8_t Uart::outputs() const { return loopback() ? 0 : uint8_t(mcr_ & UART_MCR_OUTPUTS); }

uint8_t Uart::msr_lines() const {
    if (!loopback()) return in_lines_ & UART_MSR_LINES;
    // The loopback ties DTR to DSR, RTS to CTS, OUT1 to RI and OUT2 to DCD.
    uint8_t v = 0;
    if (mcr_ & UART_MCR_DTR) v |= UART_MSR_DSR;
    if (mcr_ & UART_MCR_RTS) v |= UART_MSR_CTS;
    if (mcr_ & UART_MCR_OUT1) v |= UART_MSR_RI;
    if (mcr_ & UART_MCR_OUT2) v |= UART_MSR_DCD;
    return v;
}

// The caller takes msr_lines() before it alters in_lines_ or mcr_ and passes it here. Deltas
// accumulate until the MSR is read.
void Uart::lines_changed(uint8_t before) {
    uint8_t after = msr_lines();
    uint8_t diff = before ^ after;
    if (!diff) return;
    if (diff & UART_MSR_CTS) msr_delta_ |= UART_MSR_DCTS;
    if (diff & UART_MSR_DSR) msr_delta_ |= UART_MSR_DDSR;
    if ((before & UART_MSR_RI) && !(after & UART_MSR_RI)) msr_delta_ |= UART_MSR_TERI;  // trailing edge only
    if (diff & UART_MSR_DCD) msr_delta_ |= UART_MSR_DDCD;
    loop_.note_activity();
    update_irq();
}


// Passes on changes only. If one cause is cleared while another is pending, the line stays high
// and the PIC sees no new edge, so an interrupt handler has to repeat until the IIR shows none.
void Uart::update_irq() {
    bool level = interrupt_output() && (mcr_ & UART_MCR_OUT2);
    if (level == irq_line_) return;
    irq_line_ = level;
    irq_out_.set(level);
}

// Both arguments must be sampled before lcr_ or mcr_ is written, as the current state is
// recomputed here.
void Uart::outputs_maybe_changed(uint8_t before_out, bool before_break) {
    if (!plug_) return;
    if (sending_break() != before_break) plug_->break_changed(sending_break());
    if (outputs() != before_out) plug_->outputs_changed(outputs());
}

uint8_t Uart::io_read(uint16_t port) {
    switch (uint8_t(port - base_)) {
    case UART_RX:
        if (lcr_ & UART_LCR_DLAB) return uint8_t(dl_);
        if (lsr_ & UART_LSR_DR) {
            lsr_ &= uint8_t(~UART_LSR_DR);
            loop_.note_activity();
            update_irq();
        }
        return rbr_;
    case UART_IER:
        if (lcr_ & UART_LCR_DLAB) return uint8_t(dl_ >> 8);
        return ier_;
    case UART_IIR: {
        // When line status or received data outranks the transmitter cause, thre_cause_ survives
        // this read and shows in a later one.
        uint8_t id = pending_id();
        if (id == UART_IIR_THRI) {  // shown, hence cleared
            thre_cause_ = false;
            loop_.note_activity();
            update_irq();
        }
        return id;
    }
    case UART_LCR: return lcr_;
    case UART_MCR: return mcr_;
    case UART_LSR: {
        // The copy keeps the error bits for the caller; data ready and the transmitter bits
        // outlast the read.
        uint8_t v = lsr_;
        if (lsr_ & UART_LSR_BRK_ERROR_BITS) {
            lsr_ &= uint8_t(~UART_LSR_BRK_ERROR_BITS);
            loop_.note_activity();
            update_irq();
        }
        return v;
    }
    case UART_MSR: {
        uint8_t v = uint8_t(msr_lines() | msr_delta_);
        if (msr_delta_) {
            msr_delta_ = 0;
            loop_.note_activity();
            update_irq();
        }
        return v;
    }
    case UART_SCR: return scr_;
    }
    return 0xFF;
}

void Uart::io_write(uint16_t port, uint8_t v) {
    loop_.note_activity();
    switch (uint8_t(port - base_)) {
    case UART_TX:
        if (lcr_ & UART_LCR_DLAB) {
            dl_ = uint16_t((dl_ & 0xFF00) | v);
            // A pending completion time was worked out from the old divisor and must be planned
            // again.
            rx_restart();
            return;
        }
        thr_ = v;
        thr_full_ = true;
        thre_cause_ = false;
        lsr_ &= uint8_t(~(UART_LSR_THRE | UART_LSR_TEMT));
        // With the shift register idle the byte moves on at once and THRE is set again before this
        // write returns. Otherwise it waits, and a further write replaces it.
        if (!tx_busy_) start_tx();
        update_irq();
        return;
    case UART_IER:
        if (lcr_ & UART_LCR_DLAB) {
            dl_ = uint16_t((dl_ & 0x00FF) | v << 8);
            rx_restart();
            return;
        }
        // Enabling the transmitter interrupt with the holding register empty raises it.
        if ((v & UART_IER_THRI) && !(ier_ & UART_IER_THRI) && (lsr_ & UART_LSR_THRE)) thre_cause_ = true;
        ier_ = v & UART_IER_ALL;
        update_irq();
        return;
    case UART_FCR: return;  // a 16450 has no FIFOs
    case UART_LCR: {
        uint8_t before_out = outputs();
        bool before_break = sending_break();
        // In loopback sending_break() is false, so a break there needs its own comparison; it goes
        // to loop_rx_ and not to the plug.
        bool was_loop_break = loopback() && (lcr_ & UART_LCR_SBC);
        lcr_ = v;
        if (loopback() && bool(lcr_ & UART_LCR_SBC) != was_loop_break)
            loop_rx_.set_break(loop_.now(), lcr_ & UART_LCR_SBC);
        outputs_maybe_changed(before_out, before_break);
        announce_line();
        rx_restart();
        return;
    }
    case UART_MCR: {
        uint8_t before_lines = msr_lines();
        uint8_t before_out = outputs();
        bool before_break = sending_break();
        bool was_loop = loopback();
        mcr_ = v & UART_MCR_ALL;
        if (was_loop != loopback()) {
            // The receiver is switched to the other line; what it was taking in is lost.
            loop_rx_.clear();
            if (loopback() && (lcr_ & UART_LCR_SBC)) loop_rx_.set_break(loop_.now(), true);
            // Edges from before the switch are not taken as start bits on the newly selected line.
            hunt_ = loop_.now();
            rx_restart();
        }
        outputs_maybe_changed(before_out, before_break);
        lines_changed(before_lines);
        // Outside loopback OUT2 gates the interrupt without altering msr_lines(), so lines_changed
        // may have returned early.
        update_irq();
        return;
    }
    case UART_LSR: return;  // factory test only
    case UART_MSR: return;
    case UART_SCR: scr_ = v; return;
    }
}

// The plug hears of a new rate or format when the divisor latch is closed (or the format
// bits change with it closed), so a divisor written a byte at a time is told once.
void Uart::announce_line() {
    if (lcr_ & UART_LCR_DLAB) return;
    uint8_t f = lcr_ & UART_LCR_FORMAT;
    if (dl_ == told_dl_ && f == told_format_) return;
    told_dl_ = dl_;
    told_format_ = f;
    if (plug_) plug_->line_changed(rate(), format());
}

void Uart::start_tx() {
    tsr_ = thr_;
    thr_full_ = false;
    lsr_ |= UART_LSR_THRE;
    thre_cause_ = true;
    tx_busy_ = true;
    // Rate and format are fixed here for the whole frame; a later register write affects the next
    // character only.
    wire::Frame f = wire::Frame::make(loop_.now(), rate(), format(), tsr_);
    if (loopback()) {
        loop_rx_.add(f);
        rx_schedule();
    } else if (plug_) {
        plug_->transmitted(f);
    }
    tx_event_ = loop_.schedule(f.end, [this] { tx_done(); });
    update_irq();
}

void Uart::tx_done() {
    tx_event_ = 0;
    tx_busy_ = false;
    loop_.note_activity();
    // TEMT is set only when thr_ is empty too; a waiting byte keeps it clear across consecutive
    // frames.
    if (thr_full_) start_tx();
    else lsr_ |= UART_LSR_TEMT;
    update_irq();
}

void Uart::receive(const wire::Frame& f) {
    if (loopback()) return;  // the RX pin is cut off in loopback
    ext_rx_.add(f);
    rx_schedule();
}

void Uart::receive_break(Time t, bool on) {
    // Recorded even in loopback, so ext_rx_ has the current break state when the receiver returns
    // to it.
    ext_rx_.set_break(t, on);
    if (!loopback()) rx_schedule();
}

void Uart::set_inputs(uint8_t lines) {
    uint8_t before = msr_lines();
    in_lines_ = lines & UART_MSR_LINES;
    lines_changed(before);
}

// Plans the completion of the next character from the earliest start edge known.
void Uart::rx_schedule() {
    wire::Line& line = rx_line();
    auto fall = line.next_fall(hunt_);
    if (!fall) return;
    if (rx_event_) {
        // A plan for the same or an earlier edge stands, as when a second frame arrives during the
        // first. Only an earlier edge replaces it.
        if (*fall >= rx_fall_) return;
        loop_.cancel(rx_event_);
    }
    rx_fall_ = *fall;
    Time done = wire::char_complete_after(*fall, rate(), format());
    rx_event_ = loop_.schedule(done, [this] { rx_complete(); });
}

void Uart::rx_restart() {
    if (rx_event_) {
        loop_.cancel(rx_event_);
        rx_event_ = 0;
    }
    rx_schedule();
}

void Uart::rx_complete() {
    // Cleared first, or the rx_schedule call at the end would take this finished event for a
    // pending one and plan nothing.
    rx_event_ = 0;
    wire::Line& line = rx_line();
    auto r = wire::sample_char(line, rx_fall_, rate(), format());
    if (!r) {
        // No character came of this edge; hunt_ must move on, or the same edge would be found
        // again.
        hunt_ = rate().at(rx_fall_, 1);
    } else {
        // The unread character is overwritten by the new one. The error bits add up until the LSR
        // is read.
        if (lsr_ & UART_LSR_DR) lsr_ |= UART_LSR_OE;
        rbr_ = r->data;
        lsr_ |= UART_LSR_DR;
        if (r->parity_error) lsr_ |= UART_LSR_PE;
        if (r->framing_error) lsr_ |= UART_LSR_FE;
        if (r->brk) lsr_ |= UART_LSR_BI;
        hunt_ = r->time;
        line.forget_before(hunt_ - 1);
        loop_.note_activity();
        update_irq();
    }
    rx_schedule();
}

}  // namespace pc

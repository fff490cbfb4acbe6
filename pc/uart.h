// The 8250/16450 UART of a PC serial card, one per base address. Registers at base + 0..7;
// the transmitter shifts real frames onto the connector at the programmed rate and format;
// the receiver samples its line at its own rate (wire/line.h). The card gates the
// interrupt output with OUT2 onto its interrupt level.
#pragma once

#include <cstdint>

#include "pc/event_loop.h"
#include "pc/io_device.h"
#include "pc/pic.h"
#include "wire/line.h"
#include "wire/serial_reg.h"

namespace pc {

class Uart final : public IoDevice, public wire::Connector {
public:
    // The card at `base` (0: none) driving `irq` on interrupt level `level`.
    Uart(EventLoop& loop, InterruptLine irq, int com, uint16_t base, int level);
    ~Uart() override;

    int com() const { return com_; }
    uint16_t base() const { return base_; }
    int irq() const { return irq_; }
    void attach(wire::Plug* plug);
    wire::Plug* plug() const { return plug_; }

    // What the registers hold, for tests and displays (no side effects, no boundary).
    uint16_t divisor() const { return dl_; }
    uint8_t lcr() const { return lcr_; }
    uint8_t mcr() const { return mcr_; }
    uint8_t ier() const { return ier_; }
    uint8_t lsr_peek() const { return lsr_; }
    bool interrupt_output() const { return !(pending_id() & serial_reg::UART_IIR_NO_INT); }  // INTRPT, before OUT2
    // The interrupt identification: the highest-priority enabled cause, or UART_IIR_NO_INT,
    // in the 8250's fixed order: line status, received data, transmitter empty, modem status.
    uint8_t pending_id() const {
        using namespace serial_reg;
        return ((ier_ & UART_IER_RLSI) && (lsr_ & UART_LSR_BRK_ERROR_BITS)) ? UART_IIR_RLSI
               : ((ier_ & UART_IER_RDI) && (lsr_ & UART_LSR_DR))           ? UART_IIR_RDI
               : ((ier_ & UART_IER_THRI) && thre_cause_)                   ? UART_IIR_THRI
               : ((ier_ & UART_IER_MSI) && msr_delta_)                     ? UART_IIR_MSI
                                                                           : UART_IIR_NO_INT;
    }
    wire::BitRate rate() const override { return wire::BitRate::from_divisor(dl_); }
    wire::FrameFormat format() const override;

    // IoDevice
    uint8_t io_read(uint16_t port) override;
    void io_write(uint16_t port, uint8_t v) override;

    // Connector
    wire::Clock& clock() override { return loop_; }
    void receive(const wire::Frame& f) override;
    void receive_break(Time t, bool on) override;
    void set_inputs(uint8_t lines) override;
    uint8_t inputs() const override { return in_lines_; }
    uint8_t outputs() const override;
    bool sending_break() const override { return !loopback() && (lcr_ & serial_reg::UART_LCR_SBC); }

private:
    bool loopback() const { return mcr_ & serial_reg::UART_MCR_LOOP; }
    wire::Line& rx_line() { return loopback() ? loop_rx_ : ext_rx_; }
    uint8_t msr_lines() const;
    void lines_changed(uint8_t before);
    void start_tx();
    void tx_done();
    void rx_schedule();
    void rx_complete();
    void rx_restart();
    void update_irq();
    void outputs_maybe_changed(uint8_t before_out, bool before_break);
    void announce_line();

    EventLoop& loop_;
    InterruptLine irq_out_;
    int com_;
    uint16_t base_;
    int irq_;
    wire::Plug* plug_ = nullptr;

    uint8_t rbr_ = 0, thr_ = 0, tsr_ = 0, ier_ = 0, lcr_ = 0x03, mcr_ = 0, lsr_ = 0x60, scr_ = 0;
    uint16_t dl_ = 0x30;
    uint8_t msr_delta_ = 0;
    uint16_t told_dl_ = 0x30;  // the rate and format the plug was last told of
    uint8_t told_format_ = 0x03;
    uint8_t in_lines_ = 0;
    bool thr_full_ = false;
    bool tx_busy_ = false;
    bool thre_cause_ = false;
    uint64_t tx_event_ = 0;

    wire::Line ext_rx_, loop_rx_;
    Time hunt_ = 0;
    uint64_t rx_event_ = 0;
    Time rx_fall_ = 0;
    bool irq_line_ = false;
};

}  // namespace pc

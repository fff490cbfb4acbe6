// A COM port on a real serial device (a USB adapter, a motherboard port) through termios.
//
// - The UART's divisor and line control become the device's rate and frame whenever the
//   driver changes them (endpoint/tty_settings.h); the device is raw, with no flow control
//   of the host's own (the driver does its XON/XOFF itself).
// - Characters with parity or framing errors and breaks come back marked (PARMRK) and enter
//   the UART as such, so the driver sees its line status bits as on a PC.
// - DTR and RTS follow the MCR (TIOCMSET); a break from the UART is TIOCSBRK/TIOCCBRK.
//   CTS, DSR, RI and DCD follow the device: a helper thread sleeps in TIOCMIWAIT and only
//   wakes the machine's wait, which reads them with TIOCMGET. A device without modem lines
//   (TIOCMGET refused, as on a pty) shows CTS, DSR and DCD on.
// - When the device goes away (EIO, a hang-up: an adapter pulled out) every input line
//   drops, the trace says "gone", gone_reason() keeps it for the user, and the fd leaves the
//   wait (nothing spins).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "endpoint/host_line.h"
#include "endpoint/tty_settings.h"

namespace endpoint {

class Tty final : public HostLine {
public:
    // Opens PATH. Throws std::runtime_error naming the path and the reason when it does not
    // exist, cannot be opened or is not a terminal.
    Tty(pc::EventLoop& m, std::string path, TraceTo trace = {});
    ~Tty() override;

    const std::string& path() const { return path_; }
    // The settings last given to the device (a pty as the device keeps only some of them).
    const struct termios2& applied() const { return applied_; }
    // Empty while the device is there.
    const std::string& gone_reason() const { return gone_; }

    void plugged_into(wire::Connector* c) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;
    void line_changed(wire::BitRate rate, const wire::FrameFormat& format) override;

private:
    void got_input(const uint8_t* p, size_t n) override;
    void hung_up(int err) override;
    void apply_settings(wire::BitRate rate, const wire::FrameFormat& format);
    void read_modem_lines();
    void stop_thread();

    std::string path_;
    std::string gone_;
    ParmrkDecoder decoder_;
    struct termios2 applied_ {};
    std::vector<HostChar> decoded_;
    bool modem_lines_ = true;  // TIOCMGET works
    uint64_t wake_handler_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> thread_done_{false};
};

}  // namespace endpoint

// A COM port on a pseudo-terminal: programs open the slave (its path, or LINK, a symlink to
// it) as if it were a serial device.
//
// - What the UART sends is written on the master when its frame has ended; what a program
//   writes on the slave enters the UART at the port's rate and format (endpoint/pacer.h).
//   The master is read as soon as it is readable (up to 4 KiB wait here), so what a
//   program writes before it flushes its terminal is ours already. The kernel itself moves
//   a write to the master a moment later (some microseconds): a flush one system call after
//   the write discards it before any reader of the master can see it, on every pty.
// - A pty has no modem lines. While some program other than us has the slave open, CTS,
//   DSR and DCD are on; when the last one closes they drop (after what it wrote has reached
//   the UART), and they come back when one opens it again. The others' opens and closes
//   are counted with inotify on the slave (no polling). We hold a slave fd ourselves, so the
//   master never hangs up; but a port with nothing attached keeps nothing: what the program
//   left unread goes when it closes, and what the PC sends while nobody has the slave open
//   is dropped (with CTS required, the driver keeps it, as CTS is off).
// - A program that sets the speed 0 (B0: how a terminal program drops DTR on a port) drops
//   DSR, DCD and CTS as a hang-up; the speed's return raises them. The master is in packet
//   mode and the slave keeps EXTPROC while it is raw, so the kernel tells us of every
//   change of its settings (no polling); a program with a cooked terminal (echo, canonical
//   input, signals, IXON) is not disturbed, and hangs up by closing.
// - Hardware flow control: when the program stops reading and the master takes no more,
//   what the UART sends waits here and CTS goes off at 3 KiB waiting, on again at 1 KiB;
//   while the UART's RTS is off, nothing more enters the UART (the frame on the line ends)
//   and once 4 KiB wait here the master is not read: the kernel's buffer fills and the
//   program's writes block. Nothing is lost either way.
// - The slave starts raw. When the program on the slave has IXON set (picocom -f x), an XOFF
//   from the UART stops what it sends within a character, as a serial port's own driver
//   would (the kernel alone would still deliver what its pty buffer holds), and XON (with
//   IXANY any character) lets it go on. With IXOFF set, a program that falls behind reading
//   is protected the same way: XOFF reaches the UART (ahead of what waits) once the slave
//   holds nearly a kernel buffer of unread input, and XON once it has read it down, the
//   marks a serial port's driver uses; its reads are seen with inotify while it is held.
#pragma once

#include <string>

#include "endpoint/host_line.h"

namespace endpoint {

class Pty final : public HostLine {
public:
    // Opens the pty (and LINK, when not empty). Throws std::runtime_error with a message
    // naming what failed (LINK exists and is not a stale link of ours, no ptys...).
    Pty(pc::EventLoop& m, std::string link, TraceTo trace = {});
    ~Pty() override;

    const std::string& slave_path() const { return slave_; }
    const std::string& link() const { return link_; }
    // Programs other than us that hold the slave open.
    int holders() const { return holders_; }
    // The far side is held by an XOFF from the UART.
    bool held() const { return in_.held(); }
    // The PC is held by an XOFF sent for the far side (it set IXOFF and fell behind).
    bool holding_pc() const { return far_xoff_; }
    // CTS is off because the far side takes nothing and what the UART sent waits here.
    using HostLine::out_full;
    // The program on the slave set the speed 0 (its DTR is off).
    bool speed_zero() const { return b0_; }
    // What the PC sent while nobody had the slave open, dropped.
    size_t dropped() const { return dropped_; }

    void plugged_into(wire::Connector* c) override;
    void outputs_changed(uint8_t lines) override;

private:
    void got_input(const uint8_t* p, size_t n) override;
    void hung_up(int err) override;
    void on_sent(const wire::Frame& f) override;
    void on_written(bool backed_up) override;
    bool host_takes() override;
    void opens_changed();
    void settings_changed();
    void update_lines();
    void watch_reads(bool on);
    int unread() const;
    void settle_lines();

    std::string slave_, link_;
    int slave_fd_ = -1;   // ours, so the master never sees a hang-up
    int inotify_fd_ = -1;
    uint64_t inotify_watch_ = 0;
    int holders_ = 0;
    bool drop_pending_ = false;  // the last holder closed: drop the lines once its bytes are in
    bool far_xoff_ = false;
    bool far_on_ = false;    // a program holds the slave (its lines are up unless b0_)
    bool b0_ = false;
    bool dropping_ = false;  // dropping what the PC sends (noted once a closed spell)
    size_t dropped_ = 0;
    // What the far side has not read is at most the last answer of unread() plus what was
    // written since the write before it (that write may not have reached the slave yet when
    // it was asked): the kernel is asked again only when that could reach its mark.
    uint64_t unread_base_ = 0;   // written() before the write the last answer followed
    uint64_t last_written_ = 0;  // written() at the last on_written
    int unread_seen_ = 0;
};

}  // namespace endpoint

// A host line whose far end is there only while the PC's DTR is on: it is made (a socket
// connected, a program started) when DTR comes on and ended when DTR drops, as a modem
// line or tcp: is. While it is there CTS, DSR and DCD are on; CTS goes off while what waits
// for the far end passes a high mark and comes back at a low one, and while the PC's RTS is
// off the line stops reading it (the far writer is held back once the kernel's buffer is
// full). When the far end goes by itself, CTS drops at once and DSR and DCD once what it
// sent has entered the UART. Nothing attached takes what the PC sends: it is dropped, as on
// a line with nothing at its end.
#pragma once

#include <string>

#include "endpoint/host_line.h"

namespace endpoint {

class SwitchedLine : public HostLine {
public:
    ~SwitchedLine() override;
    void plugged_into(wire::Connector* c) override;
    void outputs_changed(uint8_t lines) override;

    bool connected() const { return fd() >= 0; }
    // Characters the PC sent while nothing was attached.
    size_t dropped() const { return dropped_; }
    // Why the far end could not be made the last time DTR came on ("" once it was).
    const std::string& refusal() const { return refusal_; }

protected:
    SwitchedLine(pc::EventLoop& m, TraceTo trace);
    // Makes the far end: a non-blocking fd that this line then owns, or -1 with `why`.
    virtual int open_far(std::string& why) = 0;
    // The far end ends (DTR dropped, the PC powers off): before its fd is closed.
    virtual void end_far() {}
    // What the trace calls it ("unix /tmp/qemu.sock", "exec cat").
    virtual std::string far_name() const = 0;
    // Call from a subclass's destructor: ends the far end while the subclass is still whole.
    void shut();

private:
    void got_input(const uint8_t* p, size_t n) override;
    void hung_up(int err) override;
    void on_written(bool backed_up) override;
    bool host_takes() override;
    void up();
    void close_far();
    void update_lines();

    bool dtr_ = false;
    bool draining_ = false;  // the far end went: DSR and DCD wait for its last characters
    bool dropping_ = false;
    size_t dropped_ = 0;
    std::string refusal_;
};

}  // namespace endpoint

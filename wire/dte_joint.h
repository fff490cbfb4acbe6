// Two plugs back to back, with no UART between them: `dte` stands for the terminal (a host
// endpoint: a pty, a TCP peer) and `dce` is what the terminal is plugged into (the virtual
// modem). What one sends as a frame the other receives as the same frame; both run at one
// fixed rate and format, as a terminal set to that rate would.
//
// Lines, as on a straight cable with the terminal's outputs derived from what its endpoint
// can tell: the terminal's DTR is on while its endpoint reports DSR or DCD (a program holds
// the pty, a peer is connected) and RTS while it reports CTS. The endpoint itself sees DTR
// and RTS always on; the modem's CTS, DSR, RI and DCD have nowhere to go on a host byte
// stream and are only kept (dce_lines()).
#pragma once

#include "wire/connector.h"

namespace wire {

class DteJoint {
public:
    DteJoint(Clock& clock, BitRate rate, FrameFormat format = {8, Parity::None, 2});
    ~DteJoint();
    DteJoint(const DteJoint&) = delete;
    DteJoint& operator=(const DteJoint&) = delete;

    // Plugs both in (the DCE first, so it sees the terminal's lines as they are).
    void join(Plug& dte, Plug& dce);
    void part();
    uint8_t dce_lines() const { return dce_lines_; }
    uint8_t dte_outputs() const { return dte_outputs_; }

private:
    class Side final : public Connector {
    public:
        Side(DteJoint& j, bool dte_side) : j_(j), dte_side_(dte_side) {}
        Clock& clock() override { return j_.clock_; }
        void receive(const Frame& f) override;
        void receive_break(Time t, bool on) override;
        void set_inputs(uint8_t lines) override;
        uint8_t inputs() const override;
        uint8_t outputs() const override;
        bool sending_break() const override { return false; }
        BitRate rate() const override { return j_.rate_; }
        FrameFormat format() const override { return j_.format_; }

    private:
        DteJoint& j_;
        bool dte_side_;
    };

    Clock& clock_;
    BitRate rate_;
    FrameFormat format_;
    Side dte_side_{*this, true};
    Side dce_side_{*this, false};
    Plug* dte_ = nullptr;
    Plug* dce_ = nullptr;
    uint8_t endpoint_lines_ = 0;  // what the terminal's endpoint reports
    uint8_t dte_outputs_ = 0;     // the terminal's DTR and RTS, as the DCE sees them
    uint8_t dce_lines_ = 0;
};

}  // namespace wire

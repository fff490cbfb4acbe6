// The null-modem cable: two ends, each plugged into a different connector. TX of one end
// feeds RX of the other (frames and breaks), RTS feeds the other's CTS, DTR the other's DSR
// and DCD; RI is not wired. While one end hangs free, whatever the other end's DTE sends
// is lost and that DTE's inputs are all off.
//
// Both connectors must run on the same clock: frames keep the sender's times.
#pragma once

#include "wire/connector.h"

namespace wire {

class NullModemCable {
public:
    NullModemCable();
    NullModemCable(const NullModemCable&) = delete;
    NullModemCable& operator=(const NullModemCable&) = delete;

    // End 0 or 1.
    Plug& end(int i);
    // The connector end i sits in, or nullptr.
    Connector* connector(int i) const;

private:
    class End final : public Plug {
    public:
        void plugged_into(Connector* c) override;
        void transmitted(const Frame& f) override;
        void break_changed(bool on) override;
        void outputs_changed(uint8_t lines) override;

        End* other = nullptr;
        Connector* conn = nullptr;
        bool break_sent = false;  // this end's DTE holds the other's RX at space

    private:
        void send_break(bool on);
    };
    End ends_[2];
};

}  // namespace wire

// The loopback plug: one plug that wires a connector back to itself. TX feeds RX (frames
// and breaks), RTS feeds CTS, DTR feeds DSR and DCD; RI is left unconnected (off).
#pragma once

#include "wire/connector.h"

namespace wire {

// The inputs a DTE reads when its own outputs are looped back to it.
constexpr uint8_t loopback_inputs(uint8_t outputs) {
    return uint8_t(((outputs & kRTS) ? kCTS : 0) | ((outputs & kDTR) ? (kDSR | kDCD) : 0));
}

class LoopbackPlug final : public Plug {
public:
    void plugged_into(Connector* c) override;
    void transmitted(const Frame& f) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;

    Connector* connector() const { return conn_; }

private:
    Connector* conn_ = nullptr;
};

}  // namespace wire

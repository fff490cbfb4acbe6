/*
 * Joins two connectors so that what one sends the other receives. Each End forwards frames, breaks
 * and output lines through its other pointer, and drops them while the far end is free. break_sent
 * records whether this end is holding a break on the far side, so that each change is passed on
 * once and can be undone when the plug is pulled.
 */
#include "wire/null_modem.h"

#include <stdexcept>

#include "wire/loopback.h"

namespace wire {

NullModemCable::NullModemCable() {
    // The ends point into this same object, which is why the cable cannot be copied.
    ends_[0].other = &ends_[1];
    ends_[1].other = &ends_[0];
}

Plug& NullModemCable::end(int i) {
    if (i != 0 && i != 1) throw std::out_of_range("null-modem cable has ends 0 and 1");
    return ends_[i];
}

Connector* NullModemCable::connector(int i) const {
    if (i != 0 && i != 1) throw std::out_of_range("null-modem cable has ends 0 and 1");
    return ends_[i].conn;
}

// The crossing is the same as a loopback's, towards the other end.
void NullModemCable::End::plugged_into(Connector* c) {
    if (!c) {
        // Pulled out: the other side loses our lines and any break we were holding.
        if (other->conn) {
            // Release the break while conn of the far end is still reachable from here; this DTE
            // can no longer end it.
            if (break_sent) other->conn->receive_break(other->conn->clock().now(), false);
            other->conn->set_inputs(0);
        }
        break_sent = false;
        other->break_sent = false;  // nothing reaches a free end
        conn = nullptr;
        return;
    }
    conn = c;
    break_sent = false;
    if (!other->conn) {
        conn->set_inputs(0);
        return;
    }
    other->conn->set_inputs(loopback_inputs(conn->outputs()));
    conn->set_inputs(loopback_inputs(other->conn->outputs()));
    // A break begun while the far end was free was not passed on, so both directions catch up
    // here.
    if (conn->sending_break()) send_break(true);
    if (other->conn->sending_break() && !other->break_sent) other->send_break(true);
}

void NullModemCable::End::send_break(bool on) {
    if (!other->conn) return;
    if (on == break_sent) return;
    break_sent = on;
    other->conn->receive_break(other->conn->clock().now(), on);
}

void NullModemCable::End::transmitted(const Frame& f) {
    if (conn && other->conn) other->conn->receive(f);
}

void NullModemCable::End::break_changed(bool on) {
    if (conn) send_break(on);
}

void NullModemCable::End::outputs_changed(uint8_t lines) {
    if (conn && other->conn) other->conn->set_inputs(loopback_inputs(lines));
}

}  // namespace wire

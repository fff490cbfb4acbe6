/*
 * Hands whatever the connector sends straight back to it. Plugging in also copies the current
 * outputs and a break already under way, since no change event will report those.
 */
#include "wire/loopback.h"

namespace wire {

void LoopbackPlug::plugged_into(Connector* c) {
    conn_ = c;
    if (!conn_) return;
    conn_->set_inputs(loopback_inputs(conn_->outputs()));
    if (conn_->sending_break()) conn_->receive_break(conn_->clock().now(), true);
}

void LoopbackPlug::transmitted(const Frame& f) {
    if (conn_) conn_->receive(f);
}

void LoopbackPlug::break_changed(bool on) {
    if (conn_) conn_->receive_break(conn_->clock().now(), on);
}

void LoopbackPlug::outputs_changed(uint8_t lines) {
    if (conn_) conn_->set_inputs(loopback_inputs(lines));
}

}  // namespace wire

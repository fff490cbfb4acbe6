/*
 * Hands each frame or break from one plug to the other through two Side connectors that share the
 * joint's plug pointers, and turns the lines set on the dte side into the outputs the dce plug is
 * told of.
 */
#include "wire/dte_joint.h"

namespace wire {

DteJoint::DteJoint(Clock& clock, BitRate rate, FrameFormat format) : clock_(clock), rate_(rate), format_(format) {}

DteJoint::~DteJoint() { part(); }

void DteJoint::join(Plug& dte, Plug& dce) {
    part();
    dte_ = &dte;
    dce_ = &dce;
    dce.plugged_into(&dce_side_);
    dte.plugged_into(&dte_side_);
}

void DteJoint::part() {
    Plug* dte = dte_;
    Plug* dce = dce_;
    // Cleared before the plugs are told, so whatever a plug sends from that callback finds no far
    // plug and is dropped.
    dte_ = dce_ = nullptr;
    if (dte) dte->plugged_into(nullptr);
    if (dce) dce->plugged_into(nullptr);
    // Zeroed last, so lines set during those callbacks do not last into the next join().
    endpoint_lines_ = dte_outputs_ = dce_lines_ = 0;
}

void DteJoint::Side::receive(const Frame& f) {
    Plug* to = dte_side_ ? j_.dce_ : j_.dte_;
    if (to) to->transmitted(f);
}

void DteJoint::Side::receive_break(Time t, bool on) {
    // The far plug hears of a break when it begins (or ends), as a UART's TX would tell it.
    auto tell = [this, on] {
        Plug* to = dte_side_ ? j_.dce_ : j_.dte_;
        if (to) to->break_changed(on);
    };
    // A later break looks up the far plug only when it falls due.
    if (t <= j_.clock_.now()) tell();
    else j_.clock_.schedule(t, tell);
}

void DteJoint::Side::set_inputs(uint8_t lines) {
    if (!dte_side_) {
        j_.dce_lines_ = lines;
        return;
    }
    j_.endpoint_lines_ = lines;
    uint8_t out = uint8_t(((lines & (kDSR | kDCD)) ? kDTR : 0) | ((lines & kCTS) ? kRTS : 0));
    // DSR becoming DSR plus DCD leaves just DTR on, so the DCE hears nothing.
    if (out == j_.dte_outputs_) return;
    j_.dte_outputs_ = out;
    if (j_.dce_) j_.dce_->outputs_changed(out);
}

uint8_t DteJoint::Side::inputs() const { return dte_side_ ? j_.endpoint_lines_ : j_.dce_lines_; }

uint8_t DteJoint::Side::outputs() const { return dte_side_ ? uint8_t(kDTR | kRTS) : j_.dte_outputs_; }

}  // namespace wire

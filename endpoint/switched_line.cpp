/*
 * Ties the life of a host fd to changes of DTR and derives the PC's modem inputs from it.
 * outputs_changed() opens through up() and closes through close_far(), while hung_up() handles a
 * far end that leaves by itself. update_lines() works the inputs out afresh from connected(),
 * out_full() and draining_, so it must run after these have changed.
 */
#include "endpoint/switched_line.h"

#include <cstring>

namespace endpoint {

namespace {
constexpr size_t kInCapacity = 4096, kOutCapacity = 4096;
}  // namespace

SwitchedLine::SwitchedLine(pc::EventLoop& m, TraceTo trace) : HostLine(m, trace, kInCapacity, kOutCapacity) {
    in_.on_idle = [this] {
        if (!draining_) return;
        draining_ = false;
        update_lines();
    };
}

SwitchedLine::~SwitchedLine() { close_far(); }

void SwitchedLine::shut() { close_far(); }

void SwitchedLine::plugged_into(wire::Connector* c) {
    HostLine::plugged_into(c);
    outputs_changed(c ? c->outputs() : 0);
}

void SwitchedLine::outputs_changed(uint8_t lines) {
    in_.pause(!(lines & wire::kRTS));
    bool dtr = lines & wire::kDTR;
    // Only a change of DTR acts, so a refused open is not retried until DTR drops and rises again.
    if (dtr == dtr_) return;
    dtr_ = dtr;
    if (dtr) up();
    else if (connected()) {
        note("close", "DTR off");
        close_far();
        update_lines();
    }
}

void SwitchedLine::up() {
    if (connected()) return;
    std::string why;
    int fd = open_far(why);
    if (fd < 0) {
        refusal_ = why;
        note("refused", far_name() + ": " + why);
        return;
    }
    refusal_.clear();
    // A reconnect cancels the drain, so a late on_idle leaves the new connection's lines alone.
    draining_ = false;
    dropping_ = false;
    clear_out_full();
    start_io(fd);
    note("open", far_name());
    update_lines();
}

void SwitchedLine::close_far() {
    if (!connected()) return;
    end_far();
    close_io();
    clear_out_full();
}

void SwitchedLine::update_lines() {
    uint8_t l = 0;
    if (connected()) l = uint8_t(wire::kDSR | wire::kDCD | (out_full() ? 0 : wire::kCTS));
    else if (draining_) l = uint8_t(wire::kDSR | wire::kDCD);
    set_inputs(l);
}

void SwitchedLine::got_input(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) push_in({p[i], 0});
}

void SwitchedLine::hung_up(int err) {
    note("gone", far_name() + (err ? std::string(": ") + std::strerror(err) : std::string()));
    close_far();
    drop_out();
    if (!in_.idle()) {
        // Set before want_idle(), since on_idle does nothing unless it finds this flag.
        draining_ = true;
        in_.want_idle();
    }
    update_lines();
}

void SwitchedLine::on_written(bool) {
    if (follow_waiting()) update_lines();
}

bool SwitchedLine::host_takes() {
    if (connected()) return true;
    // Noted once until up() next succeeds, though dropped_ keeps counting.
    if (!dropping_) note("drop", "tx: nothing is attached");
    dropping_ = true;
    dropped_ += out_.ready().size();
    return false;
}

}  // namespace endpoint

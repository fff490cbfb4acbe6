// The foreground's side of the clock: instruction boundaries that run what is due, the idle
// skip of a waiting foreground, the pacing of counted loops on the real clock, and the
// foreground away from the machine. The events and the host wait are the event loop's
// (pc/event_loop.h).
#include "pc/machine.h"

namespace pc {

void Machine::run_due() {
    if (running_events_) return;
    if (stop_ && depth_ == 0) {
        next_due_ = INT64_MIN;
        throw MachineStop{};
    }
    run_events();
}

// ---------------------------------------------------------------- idle

void Machine::idle_skip() {
    if (activity_ != idle_seen_activity_) {
        idle_seen_activity_ = activity_;
        idle_count_ = 0;
        return;
    }
    if (svc_depth_) return;  // a service at work: neither a wait nor the end of one
    if (++idle_count_ < kIdleBoundaries) return;
    idle_count_ = 0;
    // Nothing the foreground can see changes before the next device event: go there.
    if (!real_) {
        jump_to_next_event();
        return;
    }
    ++idle_waits_;
    Time target = next_event_at();
    if (target == INT64_MAX) {
        target = now_ + 50 * wire::kMilli;
        forget_wake_plan();
    } else {
        target = wake_at(target);
    }
    if (host_wait_) host_wait_(target);
    else wait_host(target);
}

void Machine::jump_to_next_event() {
    if (watching_host()) {
        // The virtual clock never sleeps on the host, but looks before it skips.
        uint64_t before = activity_;
        check_host();
        if (activity_ != before) return;
    }
    ++idle_waits_;
    Time target = next_event_at();
    if (target == INT64_MAX || target <= now_) return;
    now_ = target;
    run_due();
    if (int_pending_ && if_) deliver();
}

// Real clock: a counted loop (watched reads) runs no faster than one read per 10 us of the
// host's clock (an old PC's pace), sleeping whenever it gets ahead, so a busy delay does
// not burn a core. Calibration and the delays it times are paced alike, so both stay
// right. It sleeps in the host wait, so host input is taken in meanwhile.
void Machine::real_pace(Time) {
    Time h = host_now();
    if (paced_ < h) paced_ = h;
    paced_ += kRealPace;
    Time ahead = paced_ - h;
    if (ahead < 2 * wire::kMilli) return;
    ++idle_waits_;
    auto woke = [this] { idle_catch_up(host_now()); };
    sleep_host(ahead, woke);
    woke();
    looked_now();
}

uint64_t Machine::real_sleep_reads(uint64_t left) {
    Time h = host_now();
    if (paced_ < h) paced_ = h;
    // The loop's own end at its pace, or the next event, whichever comes first.
    Time end = left > uint64_t(INT64_MAX / 2 / kRealPace) ? INT64_MAX / 2 : paced_ + Time(left) * kRealPace;
    Time first = next_event_at();
    Time until = first < end ? first : end;
    if (until - h < 100 * wire::kMicro) return 0;  // too near for a sleep: real_pace paces it
    ++idle_waits_;
    Time target = until == end ? end : wake_at(until);
    if (until == end) forget_wake_plan();
    if (host_wait_) host_wait_(target);
    else wait_host(target);
    Time after = host_now();
    if (after <= paced_) return 0;
    uint64_t k = uint64_t((after - paced_) / kRealPace);
    if (k > left) k = left;
    paced_ += Time(k) * kRealPace;
    boundaries_ += k;
    return k;
}

void Machine::run_away(const std::atomic<int>& leave) {
    Waiting waiting(*this);
    uint32_t count = idle_count_;
    uint64_t seen = idle_seen_activity_;
    while (!leave.load(std::memory_order_acquire)) step();
    idle_count_ = count;
    idle_seen_activity_ = seen;
}

void Machine::run_until(Time t) {
    Waiting waiting(*this);
    uint64_t id = schedule(t, [] {});
    while (now_ < t) {
        step();
        // The foreground only waits here: on the virtual clock it needs no count of idle
        // boundaries to know it, and goes straight to the next event.
        if (real_ || depth_ != 0 || now_ >= t) continue;
        idle_count_ = 0;
        jump_to_next_event();
    }
    cancel(id);
}

}  // namespace pc

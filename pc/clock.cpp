// The machine's clock: device events in machine time, the virtual and the real clock, the
// idle skip of a waiting foreground, the pacing of counted loops on the real clock, and the
// idle wait on the host (pc/host_wait.h).
#include <time.h>

#include <algorithm>

#include "pc/host_wait.h"
#include "pc/machine.h"

namespace pc {

namespace {
// A pause a spin loop makes, so the core's other thread gets on meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

Time Machine::host_now() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Time(ts.tv_sec) * wire::kSecond + ts.tv_nsec - real_origin_;
}

uint64_t Machine::schedule(Time at, std::function<void()> fn) {
    if (at < now_) at = now_;
    uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = uint32_t(event_fns_.size());
        event_fns_.emplace_back();
        event_slot_id_.push_back(0);
    }
    uint64_t seq = ++event_seq_;
    uint64_t id = seq << 24 | slot;
    event_fns_[slot] = std::move(fn);
    event_slot_id_[slot] = id;
    events_.push({at, seq, id});
    if (at < next_due_) next_due_ = at;
    return id;
}

void Machine::cancel(uint64_t id) {
    uint32_t slot = uint32_t(id & 0xFFFFFF);
    if (slot >= event_slot_id_.size() || event_slot_id_[slot] != id) return;
    event_slot_id_[slot] = 0;
    event_fns_[slot] = nullptr;
    free_slots_.push_back(slot);
}

void Machine::request_stop() {
    stop_ = true;
    next_due_ = INT64_MIN;
}

void Machine::run_due() {
    if (running_events_) return;
    if (stop_ && depth_ == 0) {
        next_due_ = INT64_MIN;
        throw MachineStop{};
    }
    running_events_ = true;
    Time until = now_;
    // Host input first, so what it schedules for now runs in this same pass.
    if (now_ >= next_host_check_) check_host();
    while (!events_.empty()) {
        Event e = events_.top();
        uint32_t slot = uint32_t(e.id & 0xFFFFFF);
        if (event_slot_id_[slot] != e.id) {  // cancelled
            events_.pop();
            continue;
        }
        if (e.at > until) break;
        events_.pop();
        std::function<void()> fn = std::move(event_fns_[slot]);
        event_fns_[slot] = nullptr;
        event_slot_id_[slot] = 0;
        free_slots_.push_back(slot);
        now_ = e.at;
        ++activity_;
        fn();
    }
    now_ = until;
    next_due_ = events_.empty() ? INT64_MAX : events_.top().at;
    if (next_host_check_ < next_due_) next_due_ = next_host_check_;
    running_events_ = false;
    if (stop_) next_due_ = INT64_MIN;
}

// ---------------------------------------------------------------- host fds

uint64_t Machine::watch_fd(int fd, short events, std::function<void(short)> on_ready, bool quiet) {
    uint64_t id = host_fds_->watch(fd, events, std::move(on_ready), quiet);
    if (next_host_check_ == INT64_MAX) {
        next_host_check_ = now_ + kHostCheck;
        if (next_host_check_ < next_due_) next_due_ = next_host_check_;
    }
    return id;
}

void Machine::set_fd_events(uint64_t id, short events) { host_fds_->set_events(id, events); }

void Machine::unwatch_fd(uint64_t id) { host_fds_->unwatch(id); }

uint64_t Machine::add_wake_handler(std::function<void()> on_wake) {
    uint64_t id = host_fds_->add_wake_handler(std::move(on_wake));
    if (next_host_check_ == INT64_MAX) {
        next_host_check_ = now_ + kHostCheck;
        if (next_host_check_ < next_due_) next_due_ = next_host_check_;
    }
    return id;
}

void Machine::remove_wake_handler(uint64_t id) { host_fds_->remove_wake_handler(id); }

void Machine::wake_host() { host_fds_->wake(); }

// A look at the host while the foreground is busy (and at every idle skip of the virtual
// clock): costs a system call, so at most once per kHostCheck of machine time, and on the
// real clock also of host time (a machine catching up after a sleep does not look once per
// millisecond it makes up; one that lags behind a slow host still looks every millisecond).
void Machine::check_host() {
    next_host_check_ = next_look();
    if (real_) {
        Time h = host_now();
        if (h - last_look_ < kHostCheck) return;
        last_look_ = h;
    }
    if (host_fds_->wait(0)) ++activity_;
    if (!host_fds_->watching()) next_host_check_ = INT64_MAX;
}

void Machine::wait_host(Time until) {
    Time wait = 0;
    bool spin = wait_spin_, near = wait_near_;
    wait_spin_ = wait_near_ = false;
    if (real_) {
        // Behind the host: nothing to wait for (the periodic look covers the fds). The
        // foreground waits, so machine time goes straight on to the next device event,
        // as it would have after a sleep, rather than a boundary's cost at a time: a slow
        // host (a sanitizer build) otherwise never catches up and never sleeps again.
        wait = until - host_now();
        if (wait <= 0) {
            idle_catch_up(std::min(host_now(), until));
            return;
        }
    }
    auto woke = [this, until] {
        if (real_) idle_catch_up(std::min(host_now(), until));
    };
    Time slept_at = real_ ? host_now() : 0;
    Time spin_for = real_ && spin ? std::min(kWakeSpin, wait) : 0;
    if (host_fds_->wait(wait - spin_for, woke)) {
        ++activity_;
    } else if (spin_for) {
        Time end = slept_at + wait;
        while (host_now() < end) cpu_relax();
    }
    woke();
    if (real_) {
        ++host_sleeps_;
        Time h = host_now();
        near_waits_ = near || h - slept_at < kWakeWindow ? near_waits_ + 1 : 0;
        last_look_ = h;
    }
    next_host_check_ = next_look();
    if (next_host_check_ < next_due_) next_due_ = next_host_check_;
}

// When the next look is due: kHostCheck of machine time on.
Time Machine::next_look() const {
    if (!host_fds_->watching()) return INT64_MAX;
    return now_ + kHostCheck;
}

// ---------------------------------------------------------------- idle

void Machine::idle_check() {
    if (activity_ != idle_seen_activity_) {
        idle_seen_activity_ = activity_;
        idle_count_ = 0;
        return;
    }
    if (svc_depth_) return;  // a service at work: neither a wait nor the end of one
    if (++idle_count_ < kIdleBoundaries) return;
    idle_count_ = 0;
    if (!real_ && host_fds_->watching()) {
        // The virtual clock never sleeps on the host, but looks before it skips.
        check_host();
        if (activity_ != idle_seen_activity_) return;
    }
    // Nothing the foreground can see changes before the next device event: go there.
    ++idle_waits_;
    Time target = next_event_at();
    if (!real_) {
        if (target == INT64_MAX || target <= now_) return;
        now_ = target;
        run_due();
        if (int_pending_ && if_) deliver();
        return;
    }
    if (target == INT64_MAX) {
        target = now_ + 50 * wire::kMilli;
        wait_near_ = wait_spin_ = false;
    } else {
        target = wake_at(target);
    }
    if (host_wait_) host_wait_(target);
    else wait_host(target);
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
    if (host_fds_->wait(ahead, woke)) ++activity_;
    woke();
    // That was a look too: the next one is due a check interval after the sleep.
    if (next_host_check_ != INT64_MAX) {
        next_host_check_ = now_ + kHostCheck;
        last_look_ = host_now();
    }
}

// After a sleep on the real clock: machine time takes up where the host's clock is, up to
// the next device event (nothing was due before it), rather than catching up boundary by
// boundary; what the handlers of the wait do is stamped with the present.
void Machine::idle_catch_up(Time to) {
    Time next = next_event_at();
    if (next < to) to = next;
    if (to > now_) now_ = to;
}

Time Machine::next_event_at() {
    while (!events_.empty() && event_slot_id_[events_.top().id & 0xFFFFFF] != events_.top().id) events_.pop();
    return events_.empty() ? INT64_MAX : events_.top().at;
}

Time Machine::wake_at(Time first) {
    Time ahead = first - host_now();  // none: behind the host, no sleep, it catches up
    wait_near_ = ahead > 0 && ahead < kWakeWindow;
    wait_spin_ = ahead > 0 && near_waits_ < kStreamWaits;
    // A streaming line's near event: its sleep serves the next kWakeWindow too.
    return wait_near_ && near_waits_ >= kStreamWaits ? first + kWakeWindow : first;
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
    while (now_ < t) step();
    cancel(id);
}

}  // namespace pc

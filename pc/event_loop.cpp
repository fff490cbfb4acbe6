// The event loop: device events in machine time, the virtual and the real clock, the host
// fds and the one idle wait on the host (pc/host_wait.h).
#include "pc/event_loop.h"

#include <time.h>

#include <algorithm>

#include "pc/host_wait.h"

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

EventLoop::EventLoop(ClockMode clock) : real_(clock == ClockMode::Real), host_fds_(std::make_unique<HostWait>()) {
    if (real_) real_origin_ = host_now();
    host_seen_ = INT64_MIN / 2;  // that reading was on the host's own scale
}

EventLoop::~EventLoop() = default;

void EventLoop::start_real_clock() {
    if (!real_) return;
    real_origin_ = 0;
    real_origin_ = host_now();
    // Readings of the host's clock so far were on the old scale.
    host_seen_ = INT64_MIN / 2;
    last_look_ = INT64_MIN / 2;
}

Time EventLoop::host_now() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    host_seen_ = Time(ts.tv_sec) * wire::kSecond + ts.tv_nsec - real_origin_;
    return host_seen_;
}

uint64_t EventLoop::schedule(Time at, std::function<void()> fn) {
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

void EventLoop::cancel(uint64_t id) {
    uint32_t slot = uint32_t(id & 0xFFFFFF);
    if (slot >= event_slot_id_.size() || event_slot_id_[slot] != id) return;
    event_slot_id_[slot] = 0;
    event_fns_[slot] = nullptr;
    free_slots_.push_back(slot);
}

void EventLoop::run_events() {
    if (running_events_) return;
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

Time EventLoop::next_event_at() {
    while (!events_.empty() && event_slot_id_[events_.top().id & 0xFFFFFF] != events_.top().id) events_.pop();
    return events_.empty() ? INT64_MAX : events_.top().at;
}

bool EventLoop::serve_until(Time t) {
    uint64_t mark = schedule(t, [] {});  // no wait goes past t
    while (!stop_) {
        run_events();
        if (stop_ || now_ >= t) break;
        Time next = next_event_at();
        if (!real_) {
            // The virtual clock never sleeps on the host, but looks before it skips.
            if (watching_host()) check_host();
            if (next_event_at() < next) continue;
            if (next > now_) now_ = next;
            continue;
        }
        wait_host(wake_at(next));
    }
    cancel(mark);
    return !stop_;
}

// ---------------------------------------------------------------- host fds

uint64_t EventLoop::watch_fd(int fd, short events, std::function<void(short)> on_ready, bool quiet) {
    uint64_t id = host_fds_->watch(fd, events, std::move(on_ready), quiet);
    if (next_host_check_ == INT64_MAX) {
        next_host_check_ = now_ + kHostCheck;
        if (next_host_check_ < next_due_) next_due_ = next_host_check_;
    }
    return id;
}

void EventLoop::set_fd_events(uint64_t id, short events) { host_fds_->set_events(id, events); }

void EventLoop::unwatch_fd(uint64_t id) { host_fds_->unwatch(id); }

uint64_t EventLoop::add_wake_handler(std::function<void()> on_wake) {
    uint64_t id = host_fds_->add_wake_handler(std::move(on_wake));
    if (next_host_check_ == INT64_MAX) {
        next_host_check_ = now_ + kHostCheck;
        if (next_host_check_ < next_due_) next_due_ = next_host_check_;
    }
    return id;
}

void EventLoop::remove_wake_handler(uint64_t id) { host_fds_->remove_wake_handler(id); }

void EventLoop::wake_host() { host_fds_->wake(); }

uint64_t EventLoop::add_before_wait(std::function<void()> fn) {
    before_wait_.emplace_back(++before_wait_next_, std::move(fn));
    return before_wait_next_;
}

void EventLoop::remove_before_wait(uint64_t id) {
    for (auto& h : before_wait_)
        if (h.first == id) h.second = nullptr;  // dropped below, outside any run of them
    if (!running_before_wait_)
        before_wait_.erase(std::remove_if(before_wait_.begin(), before_wait_.end(),
                                          [](const auto& h) { return !h.second; }),
                           before_wait_.end());
}

void EventLoop::before_wait() {
    if (before_wait_.empty() || running_before_wait_) return;
    running_before_wait_ = true;
    for (size_t i = 0; i < before_wait_.size(); ++i)
        if (before_wait_[i].second) before_wait_[i].second();
    running_before_wait_ = false;
    before_wait_.erase(std::remove_if(before_wait_.begin(), before_wait_.end(),
                                      [](const auto& h) { return !h.second; }),
                       before_wait_.end());
}

bool EventLoop::watching_host() const { return host_fds_->watching(); }

// A look at the host while the foreground is busy (and at every idle skip of the virtual
// clock): costs a system call, so at most once per kHostCheck of machine time, and on the
// real clock also of host time (a machine catching up after a sleep does not look once per
// millisecond it makes up; one that lags behind a slow host still looks every millisecond).
void EventLoop::check_host() {
    next_host_check_ = next_look();
    if (real_) {
        Time h = host_now();
        if (h - last_look_ < kHostCheck) return;
        last_look_ = h;
        before_wait();
    }
    if (host_fds_->wait(0)) ++activity_;
    if (!host_fds_->watching()) next_host_check_ = INT64_MAX;
}

void EventLoop::wait_host(Time until) {
    Time wait = 0;
    bool spin = wait_spin_, near = wait_near_;
    wait_spin_ = wait_near_ = false;
    Time slept_at = 0;
    if (real_) {
        // Behind the host: nothing to wait for (the periodic look covers the fds). The
        // foreground waits, so machine time goes straight on to the next device event,
        // as it would have after a sleep, rather than a boundary's cost at a time: a slow
        // host (a sanitizer build) otherwise never catches up and never sleeps again.
        slept_at = host_now();
        wait = until - slept_at;
        if (wait > 0 && !before_wait_.empty()) {
            // Caught up: what the endpoints collected goes out first. When that changed
            // something in the machine (an event, a line and its interrupt), the foreground
            // sees it now, and waits again after.
            const uint64_t seq = event_seq_, seen = activity_;
            before_wait();
            if (event_seq_ != seq || activity_ != seen) return;
            slept_at = host_now();
            wait = until - slept_at;
        }
        if (wait <= 0) {
            idle_catch_up(std::min(slept_at, until));
            return;
        }
    }
    Time woke_at = 0;
    bool caught_up = false;
    auto woke = [this, until, &woke_at, &caught_up] {
        caught_up = true;
        if (!real_) return;
        woke_at = host_now();
        idle_catch_up(std::min(woke_at, until));
    };
    Time spin_for = real_ && spin ? std::min(kWakeSpin, wait) : 0;
    bool ran = host_fds_->wait(wait - spin_for, woke);
    if (ran) {
        ++activity_;
    } else if (spin_for) {
        Time end = slept_at + wait;
        while (host_now() < end) cpu_relax();
    }
    // The handlers ran after the poll's own reading of the clock; a spin ended past it.
    if (ran || spin_for || !caught_up) woke();
    if (real_) {
        ++host_sleeps_;
        Time h = woke_at;
        near_waits_ = near || h - slept_at < kWakeWindow ? near_waits_ + 1 : 0;
        last_look_ = h;
    }
    next_host_check_ = next_look();
    if (next_host_check_ < next_due_) next_due_ = next_host_check_;
}

bool EventLoop::sleep_host(Time ahead, const std::function<void()>& woke) {
    if (real_ && !before_wait_.empty()) {
        const uint64_t seq = event_seq_, seen = activity_;
        before_wait();
        if (event_seq_ != seq || activity_ != seen) return true;  // seen before any sleep
    }
    bool did = host_fds_->wait(ahead, woke);
    if (did) ++activity_;
    return did;
}

void EventLoop::looked_now() {
    if (next_host_check_ != INT64_MAX) {
        next_host_check_ = now_ + kHostCheck;
        last_look_ = host_now();
    }
}

// When the next look is due: kHostCheck of machine time on.
Time EventLoop::next_look() const {
    if (!host_fds_->watching()) return INT64_MAX;
    return now_ + kHostCheck;
}

void EventLoop::idle_catch_up(Time to) {
    Time next = next_event_at();
    if (next < to) to = next;
    if (to > now_) now_ = to;
}

Time EventLoop::wake_at(Time first) {
    Time ahead = first - host_now();  // none: behind the host, no sleep, it catches up
    wait_near_ = ahead > 0 && ahead < kWakeWindow;
    wait_spin_ = ahead > 0 && near_waits_ < kStreamWaits;
    // A streaming line's near event: its sleep serves the next kWakeWindow too.
    return wait_near_ && near_waits_ >= kStreamWaits ? first + stream_window() : first;
}

Time EventLoop::stream_window() const {
    if (near_waits_ >= 4 * kStreamWaits) return kStreamWindow[1];
    if (near_waits_ >= 2 * kStreamWaits) return kStreamWindow[0];
    return kWakeWindow;
}

}  // namespace pc

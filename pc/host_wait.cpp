/*
 * Gathers the watched descriptors and an eventfd into one ppoll() call and hands what it reports
 * to the registered handlers. Registration only edits lists; wait() copies them into a scratch
 * array and later finds each ready watch again by id, so handlers may change the lists as they
 * run. The lists have no lock and belong to the waiting thread, whereas wake() only writes to the
 * eventfd. Timer slack belongs to a thread, so its count and saved value are thread-local, shared
 * by the objects that sleep there.
 */
#include "pc/host_wait.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pc {

namespace {
constexpr unsigned long kTimerSlackNs = 1000;
thread_local int t_slack_users = 0;           // waits on this thread that tightened it
thread_local unsigned long t_saved_slack = 0;  // its value before the first
}  // namespace

// Non-blocking, so the draining read in wait() ends with an error once the counter is zero instead
// of hanging.
HostWait::HostWait() { wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

HostWait::~HostWait() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // Only this thread's own can be given back here; a runner thread that slept here ends with it.
    if (tightened_here() && --t_slack_users == 0) prctl(PR_SET_TIMERSLACK, t_saved_slack, 0, 0, 0);
}

bool HostWait::tightened_here() const {
    for (pthread_t t : slack_threads_)
        if (pthread_equal(t, pthread_self())) return true;
    return false;
}

void HostWait::tighten_timer_slack() {
    slack_threads_.push_back(pthread_self());
    // A second object sleeping on this thread only raises the count; saving again would record the
    // tightened 1000 as the value to restore.
    if (t_slack_users++ > 0) return;
    int was = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // A failed reading is kept as 0, which PR_SET_TIMERSLACK takes as a return to the thread's
    // default.
    t_saved_slack = was > 0 ? static_cast<unsigned long>(was) : 0;
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
}

uint64_t HostWait::watch(int fd, short events, std::function<void(short)> on_ready, bool quiet) {
    uint64_t id = ++next_id_;
    watches_.push_back({id, fd, events, std::make_shared<std::function<void(short)>>(std::move(on_ready)), quiet});
    return id;
}

void HostWait::set_events(uint64_t id, short events) {
    for (Watch& w : watches_)
        if (w.id == id) w.events = events;
}

void HostWait::unwatch(uint64_t id) {
    // The handler itself stays alive while it runs: wait() holds its own reference.
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; }),
                   watches_.end());
}

uint64_t HostWait::add_wake_handler(std::function<void()> on_wake) {
    uint64_t id = ++next_id_;
    wake_handlers_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(on_wake)));
    return id;
}

void HostWait::remove_wake_handler(uint64_t id) {
    wake_handlers_.erase(std::remove_if(wake_handlers_.begin(), wake_handlers_.end(),
                                        [id](const auto& h) { return h.first == id; }),
                         wake_handlers_.end());
}

void HostWait::wake() {
    if (wake_fd_ < 0) return;
    int saved = errno;  // a signal handler must leave errno as it found it
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
    errno = saved;
}

bool HostWait::wait(wire::Time timeout, const std::function<void()>& woke) {
    // A nested call must not clear fds_ and ready_ while the outer one still walks them; it does
    // not run `woke` either.
    if (waiting_) return false;
    waiting_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{waiting_};
    fds_.clear();
    for (const Watch& w : watches_) fds_.push_back({w.fd, w.events, 0});
    size_t n_watch = fds_.size();
    // Goes last, so that index i below n_watch means the same entry in fds_ and watches_.
    if (wake_fd_ >= 0) fds_.push_back({wake_fd_, POLLIN, 0});
    if (timeout < 0) timeout = 0;
    if (timeout > 0 && !tightened_here()) tighten_timer_slack();
    timespec ts{time_t(timeout / wire::kSecond), long(timeout % wire::kSecond)};
    int n = ppoll(fds_.data(), fds_.size(), &ts, nullptr);
    // Runs even when ppoll() fails or times out. It must leave watches_ alone, because the indices
    // are turned into ids only afterwards.
    if (woke) woke();
    bool ran = false;
    if (n > 0) {
        ready_.clear();
        for (size_t i = 0; i < n_watch; ++i)
            if (fds_[i].revents) ready_.emplace_back(watches_[i].id, fds_[i].revents);
        bool woken = false;
        if (n_watch < fds_.size() && (fds_[n_watch].revents & POLLIN)) {
            uint64_t count;
            while (::read(wake_fd_, &count, sizeof count) > 0) {
            }
            woken = true;
        }
        // By id: a handler may watch or unwatch others (or itself) before their turn.
        for (auto [id, revents] : ready_) {
            auto it = std::find_if(watches_.begin(), watches_.end(), [id = id](const Watch& w) { return w.id == id; });
            if (it == watches_.end()) continue;
            // Uses the events wanted now: if an earlier handler dropped POLLOUT, a reported
            // POLLIN|POLLOUT arrives as POLLIN alone.
            short wanted = short(it->events | POLLHUP | POLLERR | POLLNVAL);
            if (!(revents & wanted)) continue;
            // Copied out because the handler may add or remove watches, which invalidates `it`.
            auto fn = it->fn;
            bool quiet = it->quiet;
            (*fn)(short(revents & wanted));
            ran = ran || !quiet;
        }
        if (woken) {
            // Iterates over a copy, so a handler added during this round first runs at a later
            // wake.
            auto handlers = wake_handlers_;
            for (auto& [id, fn] : handlers) {
                auto still = std::find_if(wake_handlers_.begin(), wake_handlers_.end(),
                                          [id = id](const auto& h) { return h.first == id; });
                if (still == wake_handlers_.end()) continue;  // removed by an earlier handler
                (*fn)();
                ran = true;
            }
        }
    }
    return ran;
}

}  // namespace pc

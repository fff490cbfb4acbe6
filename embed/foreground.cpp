#include "embed/foreground.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "pc/machine.h"

namespace varnel::embed {

namespace {
thread_local int t_depth = 0;              // calls of this thread inside the machine
thread_local uint64_t t_waits_at = 0;      // the machine's idle waits as its outer call began
thread_local std::vector<int> t_away;      // the depths that away() let go of

void ring(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a counter at its limit is readable already
}

void drain(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}
}  // namespace

Foreground& Foreground::instance() {
    static Foreground* the = new Foreground;  // never destroyed: a call may come at exit
    return *the;
}

Foreground::Foreground() { wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

namespace {
// Made as the program starts, so its descriptor is there before the program counts its own.
[[maybe_unused]] Foreground& g_made_at_start = Foreground::instance();
}  // namespace

void Foreground::enter() {
    if (t_depth++ > 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    wanting_.store(int(next_ticket_ - serving_), std::memory_order_release);
    if (thread_holds_) ring(wake_fd_);
    turns_.wait(lock, [&] { return serving_ == ticket && !thread_holds_; });
    armed_.store(true, std::memory_order_relaxed);
    if (!machine_) return;
    if (std::chrono::steady_clock::now() - last_leave_ > kGap) machine_->forget_idle();
    t_waits_at = machine_->idle_waits();
}

void Foreground::leave() {
    if (--t_depth > 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (machine_) {
        if (machine_->idle_waits() != t_waits_at) notice();  // a call that waited ended
        last_leave_ = std::chrono::steady_clock::now();
    }
    ++serving_;
    wanting_.store(int(next_ticket_ - serving_), std::memory_order_release);
    turns_.notify_all();
}

void Foreground::away(bool starting) {
    if (!running_between_) return;
    if (starting) {
        t_away.push_back(t_depth);
        t_depth = 1;
        leave();
    } else {
        enter();
        t_depth = t_away.back();
        t_away.pop_back();
    }
}

void Foreground::attach(pc::Machine& m, bool run_between_calls) {
    machine_ = &m;
    m.set_notice([this] { notice(); });
    if (!run_between_calls) return;
    wake_watch_ = m.watch_fd(wake_fd_, POLLIN, [this](short) { drain(wake_fd_); }, true);
    m.set_away([this](bool starting) { away(starting); });
    quit_ = false;
    thread_error_.clear();
    running_between_ = true;
    thread_ = std::thread([this] { run(); });
}

void Foreground::detach() {
    if (!machine_) return;
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            turns_.notify_all();
        }
        thread_.join();  // it waits for its turn, which this call holds
        running_between_ = false;
    }
    if (wake_watch_) machine_->unwatch_fd(wake_watch_);
    wake_watch_ = 0;
    machine_->set_notice(nullptr);
    machine_->set_away(nullptr);
    machine_ = nullptr;
}

void Foreground::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nobody = [this] { return next_ticket_ == serving_; };
    while (!quit_) {
        turns_.wait(lock, [&] { return quit_ || nobody(); });
        if (quit_) break;
        // A program calling in a loop comes back at once: leave it the machine.
        if (turns_.wait_for(lock, kGap, [&] { return quit_ || !nobody(); })) continue;
        thread_holds_ = true;
        lock.unlock();
        try {
            machine_->run_away(wanting_);
        } catch (const std::exception& e) {
            thread_error_ = std::string("the PC stopped between calls: ") + e.what();
        } catch (...) {
            thread_error_ = "the PC stopped between calls";
        }
        lock.lock();
        thread_holds_ = false;
        turns_.notify_all();
        if (!thread_error_.empty()) break;
    }
}

int Foreground::event_fd() {
    if (!machine_) return -1;
    int fd = event_fd_.load(std::memory_order_acquire);
    if (fd < 0) {
        fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        event_fd_.store(fd, std::memory_order_release);
    }
    return fd;
}

void Foreground::notice() {
    int fd = event_fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    if (armed_.exchange(false, std::memory_order_acq_rel)) ring(fd);
}

std::string Foreground::thread_error() { return thread_error_; }

}  // namespace varnel::embed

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
    wanting_.fetch_add(1, std::memory_order_acq_rel);
    if (thread_running_.load(std::memory_order_acquire)) ring(wake_fd_);
    mutex_.lock();
    armed_.store(true, std::memory_order_relaxed);
    if (machine_) t_waits_at = machine_->idle_waits();
}

void Foreground::leave() {
    if (--t_depth > 0) return;
    if (machine_ && machine_->idle_waits() != t_waits_at) notice();  // a call that waited ended
    // Under the lock, so the thread's wait for the machine cannot miss it.
    wanting_.fetch_sub(1, std::memory_order_acq_rel);
    mutex_.unlock();
    handed_back_.notify_one();
}

void Foreground::away(bool starting) {
    if (!thread_running_.load(std::memory_order_relaxed)) return;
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
    wake_watch_ = m.watch_fd(wake_fd_, POLLIN, [this](short) { drain(wake_fd_); });
    m.set_away([this](bool starting) { away(starting); });
    quit_ = false;
    thread_error_.clear();
    thread_running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
}

void Foreground::detach() {
    if (!machine_) return;
    if (thread_.joinable()) {
        quit_ = true;
        // The thread waits for the lock or for the machine to come back: let it see quit_.
        mutex_.unlock();
        handed_back_.notify_all();
        thread_.join();
        mutex_.lock();
        thread_running_.store(false, std::memory_order_release);
    }
    if (wake_watch_) machine_->unwatch_fd(wake_watch_);
    wake_watch_ = 0;
    machine_->set_notice(nullptr);
    machine_->set_away(nullptr);
    machine_ = nullptr;
}

void Foreground::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (wanting_.load(std::memory_order_acquire) > 0) {
            handed_back_.wait(lock, [this] { return quit_ || wanting_.load(std::memory_order_acquire) == 0; });
            continue;
        }
        try {
            machine_->run_away(wanting_);
        } catch (const std::exception& e) {
            thread_error_ = std::string("the PC stopped between calls: ") + e.what();
            break;
        } catch (...) {
            thread_error_ = "the PC stopped between calls";
            break;
        }
    }
    thread_running_.store(false, std::memory_order_release);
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

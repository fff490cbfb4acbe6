// The machine's one wait on the host: every host file descriptor that something outside the
// PC watches (the terminal, endpoints) and a wake-up that any thread or signal handler can
// ring, in a single poll(). The machine sleeps here when its foreground is idle on the real
// clock, and looks here without sleeping while the foreground is busy.
//
// Handlers run on the thread that calls wait(), never re-entrantly: a wait() from inside a
// handler (a handler that reaches a machine boundary) returns at once.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "wire/connector.h"

namespace pc {

class HostWait {
public:
    HostWait();
    ~HostWait();
    HostWait(const HostWait&) = delete;
    HostWait& operator=(const HostWait&) = delete;

    // `on_ready(revents)` runs when fd is ready for `events` (POLLIN, POLLOUT); POLLHUP,
    // POLLERR and POLLNVAL are always reported, and a handler that sees them must unwatch
    // or change the fd, or the wait finds it ready again at once. Ids are never 0.
    // A `quiet` watch's handler does not count as something that happened (wait()'s result):
    // a wake-up that only hands the machine over.
    uint64_t watch(int fd, short events, std::function<void(short revents)> on_ready, bool quiet = false);
    void set_events(uint64_t id, short events);
    // Safe from inside a handler, also its own: it is not called again.
    void unwatch(uint64_t id);

    // `on_wake` runs after wake() was called, once however many times it was.
    uint64_t add_wake_handler(std::function<void()> on_wake);
    void remove_wake_handler(uint64_t id);
    // Thread-safe and async-signal-safe: a sleeping wait() returns at once, a later one finds it.
    void wake();

    // Something is watched or has a wake handler (a look is worth a system call).
    bool watching() const { return !watches_.empty() || !wake_handlers_.empty(); }

    // Polls for at most `timeout` (0: only looks), then runs the handlers of what is ready.
    // The kernel may end a timed sleep as late as the thread's timer slack (50 us unless
    // set, nearly half a character at 115200): the thread that sleeps here runs with 1 us
    // while some wait has slept on it, and gets its own value back when the last goes.
    // Whether a handler ran. `woke`, when given, runs as the poll returns, before them.
    bool wait(wire::Time timeout, const std::function<void()>& woke = nullptr);

private:
    void tighten_timer_slack();

    struct Watch {
        uint64_t id;
        int fd;
        short events;
        std::shared_ptr<std::function<void(short)>> fn;
        bool quiet;
    };
    std::vector<Watch> watches_;
    std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> wake_handlers_;
    std::vector<pollfd> fds_;                     // scratch for poll()
    std::vector<std::pair<uint64_t, short>> ready_;  // scratch: what poll() found
    int wake_fd_ = -1;
    uint64_t next_id_ = 0;
    bool waiting_ = false;
    bool tightened_here() const;
    std::vector<pthread_t> slack_threads_;  // the threads that slept here (the machine's
                                            // runner and the program's calling threads)
};

}  // namespace pc

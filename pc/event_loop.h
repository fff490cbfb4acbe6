// The clock and the event loop under the PC: device events in machine time on the virtual
// or the real clock, the host file descriptors that endpoints watch, and the one wait on the
// host (pc/host_wait.h) in which the process sleeps.
//
// Devices and endpoints are handed the loop, not the PC: they schedule their events, watch
// their fds and read the clock here. A PC (pc/machine.h) is a loop with a foreground on top:
// its instruction boundaries advance the clock and run what is due. Something with no PC
// behind it (varnel-modem's modem and its terminal side) runs on a loop alone (serve_until).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "wire/connector.h"

namespace pc {

using wire::Time;

class HostWait;

enum class ClockMode { Virtual, Real };

// Thrown out of the foreground by an instruction boundary after request_stop().
struct MachineStop {};

class EventLoop : public wire::Clock {
public:
    explicit EventLoop(ClockMode clock);
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool real_clock() const { return real_; }

    // ---- clock and events ----
    Time now() const final { return now_; }
    uint64_t schedule(Time at, std::function<void()> fn) final;
    void cancel(uint64_t id) final;
    // The host's clock on the machine's scale (real clock: what machine time follows).
    Time host_now() const;

    // Counts state changes (every event run, every host handler that did something, a
    // device's own changes): a PC's foreground that sees none for a while is idle.
    void note_activity() { ++activity_; }

    // ---- host file descriptors (pc/host_wait.h) ----
    // Watch a host fd: `on_ready(revents)` runs on the loop's thread, from its wait or, while
    // a PC's foreground is busy, from a zero-timeout look at most every kHostCheck (of machine
    // time; on the real clock, of host time, so catching up after a sleep does not look more
    // often); never re-entrantly. `events` is POLLIN and/or POLLOUT; POLLHUP, POLLERR and
    // POLLNVAL are always reported (the handler must then unwatch or change the fd). Works on
    // both clocks; the virtual clock never sleeps on it. Returns an id (never 0).
    // A `quiet` watch's handler is no activity (a PC's idle skip goes on).
    uint64_t watch_fd(int fd, short events, std::function<void(short revents)> on_ready, bool quiet = false);
    void set_fd_events(uint64_t id, short events);  // e.g. add POLLOUT while output is queued
    void unwatch_fd(uint64_t id);                   // safe from inside on_ready
    // `on_wake` runs on the loop's thread after wake_host() was called (once for any number
    // of calls).
    uint64_t add_wake_handler(std::function<void()> on_wake);
    void remove_wake_handler(uint64_t id);
    // Thread-safe and async-signal-safe: ends the host wait at once (a helper thread blocked
    // in the kernel or a signal handler calls it); the wake handlers then run.
    void wake_host();
    static constexpr Time kHostCheck = 1 * wire::kMilli;
    // `fn` runs on the loop's thread (real clock) before each sleep on the host and each
    // look while the foreground is busy: an endpoint writes there, in one system call, what
    // its line sent while the machine caught up after the last sleep (those characters are
    // late on the host's clock anyway). When it changes something in the machine, the wait
    // returns at once instead of sleeping.
    uint64_t add_before_wait(std::function<void()> fn);
    void remove_before_wait(uint64_t id);

    // Sleeps in one poll() over every watched fd and the wake-up until machine time `until`
    // at the latest (real clock; the virtual clock only looks), then runs the handlers of
    // what is ready. Machine time then takes up where the host's clock is, up to the next
    // event.
    void wait_host(Time until);

    // ---- stopping ----
    // Ends the run at the next chance: a PC's foreground at its next instruction boundary
    // outside any interrupt (that boundary throws MachineStop: how Ctrl-Break ends a
    // program), a loop alone at its next event (serve_until returns false). Safe to call
    // from an event or a host hook.
    void request_stop() {
        stop_ = true;
        next_due_ = INT64_MIN;
    }
    bool stop_requested() const { return stop_; }
    // Takes the request back once the run has ended, so that clean-up can run on the loop.
    void clear_stop() {
        stop_ = false;
        next_due_ = INT64_MIN;  // the next boundary finds the true next event again
    }

    // ---- a loop alone ----
    // Runs the events as they come due and the host fds in between, sleeping in the host
    // wait (real clock) or going straight to the next event (virtual clock), until machine
    // time t. False when it ended early at request_stop(). For a loop with no PC on top: a
    // PC's foreground drives its own loop with its boundaries.
    bool serve_until(Time t);
    bool serve_for(Time dt) { return serve_until(now_ + dt); }

    // Real clock: idle waits that slept (statistics for benchmarks).
    uint64_t host_sleeps() const { return host_sleeps_; }

protected:
    // Real clock: machine time 0 is now (a PC calls it once it is built, so that the time
    // it took to build is not time its clock is behind).
    void start_real_clock();
    // Runs every event due by now (host input first, so what it schedules for now runs in
    // the same pass); never re-entrantly.
    void run_events();
    // The first pending event (INT64_MAX: none).
    Time next_event_at();
    // A look at the host without sleeping (rate-limited on the real clock).
    void check_host();
    bool watching_host() const;
    // Real clock: sleeps in the host wait for at most `ahead`, then `woke`. Whether a
    // handler did something.
    bool sleep_host(Time ahead, const std::function<void()>& woke);
    // Real clock: when the idle sleep for the next event (at `first`) ends, and whether its
    // last moments are spent watching the clock.
    // - A streaming line ends a character each way every frame time. Once kStreamWaits
    //   waits in a row were each for an event less than kWakeWindow away, one sleep serves
    //   every event of the next kWakeWindow: they run that much late on the host's clock
    //   (in their order and at their own machine times, as after any late wake), and the
    //   host wakes a couple of times a millisecond instead of twice a character. A stream
    //   that goes on widens the window (kStreamWindow): the machine catches up the same
    //   characters in fewer wakes, each handler still run between them in machine time, so
    //   only what the far side sees comes later, by at most the window.
    // - Otherwise the sleep is for the event itself, and its last kWakeSpin is spent
    //   watching the clock: the host wakes a timed sleep 7-40 us late (an idle processor
    //   of a virtual machine more), a third of a character at 115200, and a lone
    //   character's round trip is what somebody at a terminal feels. A few such waits a
    //   character on a quiet line; an idle PC has one per timer edge.
    Time wake_at(Time first);
    void forget_wake_plan() { wait_near_ = wait_spin_ = false; }
    // After a sleep on the real clock: machine time takes up where the host's clock is, up
    // to the next event (nothing was due before it), rather than catching up step by step;
    // what the handlers of the wait do is stamped with the present.
    void idle_catch_up(Time to);
    // That was a look too: the next one is due a check interval after a sleep.
    void looked_now();

    static constexpr Time kWakeWindow = 500 * wire::kMicro;
    static constexpr int kStreamWaits = 4;
    // The window after kStreamWaits * 2^k near waits in a row (k = 1, 2), while they stay near.
    static constexpr Time kStreamWindow[2] = {1 * wire::kMilli, 2 * wire::kMilli};
    Time stream_window() const;
    static constexpr Time kWakeSpin = 30 * wire::kMicro;

    bool real_ = false;
    Time now_ = 0;
    Time next_due_ = INT64_MAX;  // the next event or look at the host (INT64_MIN: stop)
    Time real_origin_ = 0;
    mutable Time host_seen_ = INT64_MIN / 2;  // real clock: the host's clock at its last reading
    uint64_t activity_ = 0;
    bool stop_ = false;
    bool running_events_ = false;

private:
    Time next_look() const;
    void before_wait();

    struct Event {
        Time at;
        uint64_t seq;
        uint64_t id;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    std::vector<std::function<void()>> event_fns_;  // by slot
    std::vector<uint64_t> event_slot_id_;
    std::vector<uint32_t> free_slots_;
    uint64_t event_seq_ = 0;

    std::unique_ptr<HostWait> host_fds_;
    std::vector<std::pair<uint64_t, std::function<void()>>> before_wait_;
    uint64_t before_wait_next_ = 0;
    bool running_before_wait_ = false;
    Time next_host_check_ = INT64_MAX;  // INT64_MAX: nothing is watched
    Time last_look_ = INT64_MIN / 2;    // real clock: host time of the last look at the fds
    uint64_t host_sleeps_ = 0;
    int near_waits_ = 0;      // waits in a row for an event less than kWakeWindow away
    bool wait_near_ = false;  // the wait being planned is one
    bool wait_spin_ = false;  // its last kWakeSpin watches the clock
};

}  // namespace pc

// Who runs the embedded PC, and when. A DOS program's driver keeps working while the
// program computes or sleeps: on the real clock a thread of the library runs the machine
// whenever no library call is inside it (its foreground away, interrupts as the program
// left them). A library call enters the machine as its foreground under one lock, so calls
// from several threads are serialized; the thread hands the machine over within a boundary
// or a host wake-up. On the virtual clock nothing runs between calls: time moves only
// inside them, and runs stay deterministic.
//
// The program's own event loop learns that something happened through event_fd(): it
// becomes readable when the driver's interrupt handler served a port (input queued, output
// sent, a modem line changed) or a call that waited for the line or the clock ended, once
// since the program last entered the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace pc {
class Machine;
}

namespace varnel::embed {

class Foreground {
public:
    // The one of the process (it outlives every power-on).
    static Foreground& instance();

    // Power-on, inside a Call: the machine is `m` from now on; on the real clock the thread
    // starts, and runs it once the Call ends.
    void attach(pc::Machine& m, bool run_between_calls);
    // Power-off, inside a Call: the thread stops and the machine is nobody's.
    void detach();
    pc::Machine* machine() const { return machine_; }

    // A call begins (blocks until the machine is this thread's; threads get it in the
    // order they asked) and ends. Calls nest on one thread (a cancel callback that calls
    // the library).
    void enter();
    void leave();

    // The program's code inside a call (a cancel callback) runs with the machine let go.
    void away(bool starting);

    // Created on first use; -1 while no PC is on.
    int event_fd();
    // Something a program may wait for happened (whoever holds the machine).
    void notice();

    // Why the thread that ran the machine stopped, if it did ("" otherwise).
    std::string thread_error();

    // A call that comes sooner than this after the last one ended continues the program's
    // wait (a loop of calls that polls, as a DOS program would: the idle skip finds it);
    // later, the program did something else meanwhile. And the thread takes the machine
    // only once no call came for as long, so a program calling in a loop is not slowed by
    // hand-overs; the machine catches up, event by event, when it takes over.
    static constexpr auto kGap = std::chrono::microseconds(200);

private:
    Foreground();
    void run();

    std::mutex mutex_;  // guards the turns below (not the machine itself)
    std::condition_variable turns_;
    uint64_t next_ticket_ = 0, serving_ = 0;  // calls' turns, in the order they asked
    bool thread_holds_ = false;               // the thread is running the machine
    std::atomic<int> wanting_{0};             // calls waiting for the machine or holding it
    std::atomic<bool> armed_{true};           // the next notice writes the event fd
    std::chrono::steady_clock::time_point last_leave_{};
    pc::Machine* machine_ = nullptr;
    bool running_between_ = false;
    bool quit_ = false;
    std::thread thread_;
    int wake_fd_ = -1;  // rung by a call that wants the machine while the thread runs it
    uint64_t wake_watch_ = 0;
    std::atomic<int> event_fd_{-1};
    std::string thread_error_;
};

// A library call from the program: the machine is this thread's while it lasts.
class Call {
public:
    Call() { Foreground::instance().enter(); }
    ~Call() { Foreground::instance().leave(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

}  // namespace varnel::embed

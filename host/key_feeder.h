// Host keys on their way into the PC's keyboard buffer. The BIOS buffer holds 15 keystrokes;
// a user who types or pastes faster than the program takes them must lose none, so the
// launcher holds them here, in order, and moves them into the buffer as it has room (as a
// real keyboard's typing never outruns it). Header-only, no ncurses.
#pragma once

#include <cstddef>
#include <deque>

#include "host/keys.h"
#include "pc/keyboard.h"
#include "pc/machine.h"

namespace host {

class KeyFeeder {
public:
    void push(Keystroke k) { waiting_.push_back(k); }
    size_t waiting() const { return waiting_.size(); }

    // Moves waiting keys into m's BIOS keyboard buffer while it has room; how many went in.
    size_t feed(pc::Machine& m) {
        pc::Keyboard kb(m);
        size_t n = 0;
        while (!waiting_.empty() && kb.push_key(waiting_.front().ascii, waiting_.front().scan)) {
            waiting_.pop_front();
            ++n;
        }
        return n;
    }

private:
    std::deque<Keystroke> waiting_;
};

}  // namespace host

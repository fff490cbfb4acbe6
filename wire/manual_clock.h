// A stand-alone clock for testing wires without a PC: time moves only when advance()
// is called, and events run in time order (ties in the order they were scheduled).
#pragma once

#include <map>
#include <utility>

#include "wire/connector.h"

namespace wire {

class ManualClock final : public Clock {
public:
    Time now() const override { return now_; }
    uint64_t schedule(Time at, std::function<void()> fn) override {
        uint64_t id = ++next_id_;
        events_.emplace(std::make_pair(std::max(at, now_), id), std::move(fn));
        return id;
    }
    void cancel(uint64_t id) override {
        for (auto it = events_.begin(); it != events_.end(); ++it)
            if (it->first.second == id) {
                events_.erase(it);
                return;
            }
    }
    // Runs every event due up to t, then stands at t.
    void advance_to(Time t) {
        while (!events_.empty() && events_.begin()->first.first <= t) {
            auto node = events_.extract(events_.begin());
            now_ = node.key().first;
            node.mapped()();
        }
        if (t > now_) now_ = t;
    }
    void advance(Time dt) { advance_to(now_ + dt); }

private:
    Time now_ = 0;
    uint64_t next_id_ = 0;
    std::multimap<std::pair<Time, uint64_t>, std::function<void()>> events_;
};

}  // namespace wire

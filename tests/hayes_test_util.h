// Fake DTEs for the virtual Hayes modem on a manual clock: each DTE sends its characters
// as frames at its own rate and format and decodes what the modem sends with a receiver
// at that rate and format, as a UART would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/hayes_modem.h"
#include "wire/line.h"
#include "wire/manual_clock.h"
#include "wire/phone_exchange.h"

namespace hayes_test {

using namespace wire;

constexpr FrameFormat k8N1{8, Parity::None, 2};
constexpr FrameFormat k7E1{7, Parity::Even, 2};
constexpr FrameFormat k7O1{7, Parity::Odd, 2};
constexpr FrameFormat k7M1{7, Parity::Mark, 2};

class Dte final : public Connector {
public:
    struct InputChange {
        Time at;
        uint8_t lines;
    };

    Dte(ManualClock& clock, uint32_t bps, FrameFormat format)
        : clock_(clock), rate_(BitRate::from_bps(bps)), format_(format), rx_(rate_, format) {}
    ~Dte() override {
        if (plug_) plug_->plugged_into(nullptr);
    }

    Clock& clock() override { return clock_; }
    void receive(const Frame& f) override {
        EXPECT_GE(f.start, clock_.now()) << "frame handed over after its start";
        rx_.line().add(f);
    }
    void receive_break(Time t, bool on) override { rx_.line().set_break(t, on); }
    void set_inputs(uint8_t lines) override {
        inputs_ = lines;
        changes.push_back({clock_.now(), lines});
    }
    uint8_t inputs() const override { return inputs_; }
    uint8_t outputs() const override { return outputs_; }
    bool sending_break() const override { return false; }

    void plug(Plug& p) {
        plug_ = &p;
        p.plugged_into(this);
    }

    // Sends the characters back to back, after whatever is still going out. Returns the
    // start time of the first frame.
    Time send(std::string_view s) {
        Time first = std::max(clock_.now(), tx_free_);
        for (char c : s) {
            Frame f = Frame::make(std::max(clock_.now(), tx_free_), rate_, format_, uint8_t(c));
            tx_free_ = f.end;
            clock_.schedule(f.start, [this, f] { plug_->transmitted(f); });
        }
        return first;
    }
    Time tx_free() const { return tx_free_; }

    // The UART's rate and format, both ways.
    void set_line(uint32_t bps, FrameFormat format) {
        poll();
        rate_ = BitRate::from_bps(bps);
        format_ = format;
        rx_.set_format(rate_, format_);
    }
    uint32_t bps() const { return rate_.bps(); }

    void set_break(bool on) { plug_->break_changed(on); }
    void set_dtr(bool on) {
        outputs_ = on ? (outputs_ | kDTR) : (outputs_ & ~kDTR);
        plug_->outputs_changed(outputs_);
    }
    void set_rts(bool on) {
        outputs_ = on ? (outputs_ | kRTS) : (outputs_ & ~kRTS);
        plug_->outputs_changed(outputs_);
    }

    // What the receiver decoded by now, kept until take().
    std::string text() {
        poll();
        return text_;
    }
    std::string take() {
        poll();
        std::string t;
        t.swap(text_);
        return t;
    }
    // Every character decoded, with its time and error marks.
    const std::vector<Received>& log() {
        poll();
        return log_;
    }
    // When the decoded text first held `what` (searching from character `from` of the log).
    std::optional<Time> when(std::string_view what, size_t from = 0) {
        poll();
        std::string acc;
        for (size_t i = from; i < log_.size(); ++i) {
            acc += char(log_[i].data);
            if (acc.find(what) != std::string::npos) return log_[i].time;
        }
        return std::nullopt;
    }
    uint8_t lines() const { return inputs_; }

    std::vector<InputChange> changes;

private:
    void poll() {
        for (const Received& r : rx_.take_until(clock_.now())) {
            text_ += char(r.data);
            log_.push_back(r);
        }
    }

    ManualClock& clock_;
    BitRate rate_;
    FrameFormat format_;
    Receiver rx_;
    Plug* plug_ = nullptr;
    Time tx_free_ = 0;
    uint8_t inputs_ = 0;
    uint8_t outputs_ = kDTR | kRTS;
    std::string text_;
    std::vector<Received> log_;
};

// Modems on one exchange, each with its DTE; modem i has the number 555000(i+1).
struct Rig {
    ManualClock clock;
    PhoneExchange exchange;
    std::vector<std::unique_ptr<HayesModem>> modems;
    std::vector<std::unique_ptr<Dte>> dtes;

    ~Rig() { dtes.clear(); }  // the DTEs pull their plugs before the modems go

    Dte& add(uint32_t bps = 2400, FrameFormat format = k8N1, HayesModemSettings s = {},
             PhoneExchange* ex = nullptr, bool use_exchange = true) {
        int n = int(modems.size()) + 1;
        modems.push_back(std::make_unique<HayesModem>(use_exchange ? (ex ? ex : &exchange) : nullptr,
                                                      HayesModem::number_for_com(n), s));
        dtes.push_back(std::make_unique<Dte>(clock, bps, format));
        dtes.back()->plug(*modems.back());
        return *dtes.back();
    }
    HayesModem& modem(size_t i) { return *modems[i]; }
    Dte& dte(size_t i) { return *dtes[i]; }

    // Sends a command line with its carriage return, lets it run for `wait`, and returns
    // what came back (echo included).
    std::string command(size_t i, std::string_view line, Time wait = kSecond) {
        dte(i).take();
        dte(i).send(std::string(line) + "\r");
        clock.advance(wait);
        return dte(i).take();
    }
    // Runs in 10 ms steps until DTE i has received `what` (since its last take()) or
    // `limit` has passed; returns whether it has.
    bool run_until(size_t i, std::string_view what, Time limit) {
        Time end = clock.now() + limit;
        while (dte(i).text().find(what) == std::string::npos) {
            if (clock.now() >= end) return false;
            clock.advance(10 * kMilli);
        }
        return true;
    }
};

inline std::string ok() { return "\r\nOK\r\n"; }
inline std::string reply(std::string_view text) { return "\r\n" + std::string(text) + "\r\n"; }

// Modem 0 dials modem 1 (which answers by itself after one ring) and both connect.
inline void connect_pair(Rig& rig, std::string_view expect = "CONNECT 2400") {
    rig.command(1, "ATS0=1");
    rig.dte(0).take();
    rig.dte(0).send("ATDT555-0002\r");
    ASSERT_TRUE(rig.run_until(0, std::string(expect) + "\r\n", 20 * kSecond));
    ASSERT_TRUE(rig.run_until(1, std::string(expect) + "\r\n", kSecond));
    rig.clock.advance(100 * kMilli);
    rig.dte(0).take();
    rig.dte(1).take();
}

}  // namespace hayes_test

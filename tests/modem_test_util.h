// Fixture for the modem layer's tests: the PC fixture (a fresh virtual PC in virtual time)
// with a scripted modem around the test peer on COM1, port 1 open through level one,
// interrupts enabled, and a MODEM record.
//
// The scripted modem wraps a test peer (which records everything the DTE does) and reacts
// to what the DTE sends: it gathers the characters it can read at its own rate and format
// into command lines, optionally echoes them, and hands each line (ended by a carriage
// return, or by a second of silence for an escape sequence) to a script that answers.
// Whatever the script says goes out after the line, never overlapping what the modem is
// already sending.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "level1/level1.h"
#include "modem/modem.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_fixture.h"
#include "wire/test_peer.h"

namespace modemtest {

using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;
using namespace serial_reg;  // the UART's registers and bits

constexpr uint8_t kReady = wire::kCTS | wire::kDSR;  // a DCE that is on, no carrier

// Baud codes of level one and their rates.
inline uint32_t baud_bps(int code) {
    static const uint32_t kBps[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200};
    return code >= 0 && code <= 8 ? kBps[code] : 0;
}

// What the DTE sent, cut into lines as a modem sees them.
struct SentLine {
    Time start = 0;         // first character
    Time end = 0;           // end of the last character
    uint32_t bps = 0;       // the DTE's rate for the line
    std::string text;       // the characters as the DTE meant them, CR included
    bool understood = false;  // sent at the scripted modem's rate and format
};

class ScriptedModem final : public wire::Plug {
public:
    using Script = std::function<void(ScriptedModem&, const SentLine&)>;

    // Around `peer`, which listens and answers at its own rate and format.
    explicit ScriptedModem(wire::TestPeer& peer) : peer_(peer) {}

    wire::TestPeer& peer() { return peer_; }

    // Echo understood characters as they arrive (E1).
    bool echo = false;
    // Delay between the end of a line and the start of the answer.
    Time reply_delay = 20 * kMilli;
    // Called for each understood line; may call say(), say_bad(), set lines ...
    Script script;
    // Called when the DTE changes DTR, RTS, OUT1 or OUT2 (after the peer recorded it).
    std::function<void(ScriptedModem&, uint8_t lines)> on_outputs;

    // The modem answers: `text` after the line being handled (or now).
    void say(const std::string& text) { say_at(reply_at_, text); }
    void say_at(Time at, const std::string& text) {
        Time start = std::max({at, tx_free_, now()});
        tx_free_ = peer_.inject_run(start, text);
    }
    // One character with a bad stop bit (a framing error at the DTE).
    void say_bad(uint8_t byte) {
        Time start = std::max({reply_at_, tx_free_, now()});
        tx_free_ = peer_.inject(start, byte, false, true).end;
    }
    Time now() const { return peer_.connector() ? peer_.now() : 0; }

    // Every line the DTE sent (understood or not), complete ones and the one in progress.
    std::vector<SentLine> lines() const {
        std::vector<SentLine> all = lines_;
        if (!cur_.text.empty()) all.push_back(cur_);
        return all;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const SentLine& l : lines()) out.push_back(l.text);
        return out;
    }
    void forget() {
        lines_.clear();
        cur_ = {};
        peer_.clear_history();
    }

    // Plug
    void plugged_into(wire::Connector* c) override {
        peer_.plugged_into(c);
        if (!c) {
            for (uint64_t id : timers_) clock_->cancel(id);
            timers_.clear();
        }
        clock_ = c ? &c->clock() : nullptr;
    }
    void transmitted(const wire::Frame& f) override {
        peer_.transmitted(f);
        const bool understood = f.rate.same_as(peer_.rate()) && f.format == peer_.format();
        // A second of silence or a change of rate starts a new line.
        if (!cur_.text.empty() && (f.start - cur_.end > kSecond / 2 || f.rate.bps() != cur_.bps)) flush(false);
        if (cur_.text.empty()) {
            cur_.start = f.start;
            cur_.bps = f.rate.bps();
            cur_.understood = understood;
        }
        cur_.understood = cur_.understood && understood;
        cur_.text += char(f.data);
        cur_.end = f.end;
        if (understood && echo) say_at(f.end, std::string(1, char(f.data)));
        if (f.data == '\r') {
            schedule(f.end, [this] { flush(true); });
        } else {
            const size_t n = cur_.text.size();
            const Time end = f.end;
            schedule(f.end + kSecond, [this, n, end] {
                if (cur_.text.size() == n && cur_.end == end) flush(false);
            });
        }
    }
    void break_changed(bool on) override { peer_.break_changed(on); }
    void outputs_changed(uint8_t lines) override {
        peer_.outputs_changed(lines);
        reply_at_ = now();
        if (on_outputs) on_outputs(*this, lines);
    }

private:
    void schedule(Time at, std::function<void()> fn) {
        if (!clock_) return;
        timers_.push_back(clock_->schedule(at, std::move(fn)));
    }
    void flush(bool terminated) {
        if (cur_.text.empty()) return;
        // A CR ends the line only if it is still the last character.
        if (terminated && cur_.text.back() != '\r') return;
        SentLine line = cur_;
        cur_ = {};
        lines_.push_back(line);
        reply_at_ = line.end + reply_delay;
        if (line.understood && script) script(*this, line);
    }

    wire::TestPeer& peer_;
    wire::Clock* clock_ = nullptr;
    std::vector<uint64_t> timers_;
    std::vector<SentLine> lines_;
    SentLine cur_;
    Time tx_free_ = 0;
    Time reply_at_ = 0;
};

// Verbose result lines as a Hayes modem sends them.
inline std::string verbose(const std::string& text) { return "\r\n" + text + "\r\n"; }

// A cancel callback that says stop once machine time reaches g_cancel_at; counts calls.
inline Time g_cancel_at = INT64_MAX;
inline int g_cancel_calls = 0;
inline int16_t cancel_at_time() {
    ++g_cancel_calls;
    return pc::Machine::current().now() >= g_cancel_at ? 1 : 0;
}

class ModemTest : public pctest::PcFixture {
protected:
    static constexpr int16_t kInSize = 512;
    static constexpr int16_t kOutSize = 256;

    void SetUp() override { power_on(); }

    // A fresh PC; the scripted modem (listening at `bps`) on COM1, port 1 open at 2400
    // bit/s 8N1 with CTS and DSR on and no carrier; a MODEM record with the defaults.
    void power_on(uint32_t bps = 2400, pc::Config cfg = {}) {
        g_cancel_at = INT64_MAX;
        g_cancel_calls = 0;
        modem_ = nullptr;
        sm_ = nullptr;
        pctest::PowerOn p;
        p.cfg = cfg;
        p.coms = 1;
        p.rate = wire::BitRate::from_bps(bps);
        p.lines = kReady;
        p.sti = false;  // the port is opened first
        p.around = [this](int, wire::TestPeer& peer) {
            auto s = std::make_unique<ScriptedModem>(peer);
            sm_ = s.get();
            return s;
        };
        PcFixture::power_on(p);
        buf_ = m_->far_alloc(uint32_t(kInSize + kOutSize));
        ASSERT_FALSE(buf_.is_null());
        ASSERT_EQ(open_v1(1, kInSize, kOutSize, 0, 0, m_->host(buf_, 1)), RC_OK);
        m_->sti();
        delay_v1(0);  // calibrate now, so no wait of a test pays for it
        ASSERT_EQ(struc_hm(&modem_), RC_OK);
    }

    ScriptedModem& sm() { return *sm_; }
    wire::TestPeer& peer() { return sm_->peer(); }
    MODEM& md() { return *modem_; }

    // The cancel callback cancel_at_time says stop from machine time t on. A wake-up at t
    // lets an idle machine, which skips to its next event, stop there.
    void cancel_at(Time t) {
        g_cancel_at = t;
        m_->schedule(t, [] {});
    }

    // The scripted modem answers every understood line with what `answer` gives for the
    // line's text without its CR ("" : silence).
    void answer_with(std::function<std::string(const std::string&)> answer) {
        sm_->script = [answer](ScriptedModem& s, const SentLine& l) {
            std::string t = l.text;
            if (!t.empty() && t.back() == '\r') t.pop_back();
            const std::string reply = answer(t);
            if (!reply.empty()) s.say(reply);
        };
    }
    // A modem that answers OK to everything.
    void answer_ok() {
        answer_with([](const std::string&) { return verbose("OK"); });
    }

    // The peer sends `bytes` from now; the machine runs until they are in the queue.
    void feed(const std::string& bytes) { PcFixture::feed(1, bytes, kMilli); }

    int16_t baud() {
        int16_t v = -1;
        EXPECT_EQ(retop_v1(1, 1, &v), RC_OK);
        return v;
    }
    bool dtr() { return (m_->uart(1).mcr() & UART_MCR_DTR) != 0; }
    int16_t in_count() {
        int16_t n = 0;
        uint16_t st = 0;
        qsize_v1(1, &n, &st);
        return n;
    }
    std::string sent() { return peer().sent_text(); }
    // Machine time in ms since `from`.
    double ms_since(Time from) { return double(m_->now() - from) / double(kMilli); }

    ScriptedModem* sm_ = nullptr;  // the fixture's plug in COM1
    pc::FarPtr buf_;
    MODEM* modem_ = nullptr;
};

}  // namespace modemtest

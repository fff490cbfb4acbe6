// libFuzzer target: the virtual Hayes modem's command interpreter, fed arbitrary bytes from
// the DTE side at arbitrary rates, formats and pace, with a second modem on the phone
// exchange in the loop (it can be dialled, ring, answer, carry data and hang up), and a
// network with no sockets in it: hosts dialled by address or through a phone book, and
// connections offered to the modems as a listener offers them.
//
// The DTEs are the UARTs of COM1 and COM3, driven register by register (no driver): the
// input picks a side and then a step: characters back to back or spaced out, a new divisor
// and line control (rate, data bits, parity, stop bits), DTR/RTS/OUT changes, a break, or
// time passing (up to minutes, so rings, guard times, handshakes and carrier time-outs
// happen). An op byte with bits 3..6 all set is a network step instead: the far side of a
// modem's connection sends bytes, closes, or breaks off, or a connection comes in. A dial
// takes its outcome from the next input byte: up, refused, unreachable, no such host, no
// answer at all or no call made, after a delay, and perhaps closed by the far side later.
// What the modems send is read from the receiver as it comes. Checked after every step:
// - each modem's output queue stays within its bound: the longest answer one command line
//   can ask for plus the room for echo and far data;
// - every dialled address is a host name or address and a port, as a dialer is given it;
// - at most one connection per modem lives (a refused offer is closed by the caller), and
//   no event reaches a modem from a connection it has let go;
// - no fault recorded on the machine.
// Memory as a whole is held by -malloc_limit_mb / -rss_limit_mb.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "wire/hayes_modem.h"
#include "wire/net_call.h"
#include "wire/phone_book.h"
#include "wire/phone_exchange.h"

namespace {

using pc::Uart;
using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;
using namespace serial_reg;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_hayes", what);
}

// The longest answer of one command line: &V about twenty times over (40 command characters
// of two each), with every stored number at its full length, and the room for echo and far
// data besides.
constexpr size_t kOutputBound = 20 * 1800 + wire::HayesModem::kOutputRoom;

// Numbers of the book: hosts by name and address, both protocols, and one that is also a
// modem on the exchange (the exchange wins).
constexpr const char* kBook =
    "# fuzz book\n"
    "5551234 bbs.example:2323\n"
    "555-7777 [::1]:23 raw\n"
    "(555)4242 10.0.0.1 telnet\n"
    "5550003 shadowed.example\n";

// The far end of one connection, in machine time. What it sends waits here for the modem
// (at most kRoom bytes, as a socket not read holds a sender back); what the modem writes
// is counted and dropped. Events go out from events of their own, as the interface asks.
class FakeCall final : public wire::NetCall {
public:
    static constexpr size_t kRoom = 256;

    FakeCall(pc::Machine& m, std::vector<FakeCall*>& live, std::string peer, bool up, Events* events)
        : m_(m), live_(live), peer_(std::move(peer)), up_(up), events_(events) {
        live_.push_back(this);
    }
    ~FakeCall() override {
        *alive_ = false;
        live_.erase(std::find(live_.begin(), live_.end(), this));
    }

    void set_events(Events* e) override { events_ = e; }
    bool up() const override { return up_ && !closed_; }
    size_t read(uint8_t* p, size_t max) override {
        size_t n = std::min(max, in_.size());
        std::copy_n(in_.begin(), n, p);
        in_.erase(0, n);
        return n;
    }
    bool finished() const override { return closed_ && in_.empty(); }
    void write(const uint8_t*, size_t n) override { written_ += n; }
    void send_break() override {}
    std::string peer() const override { return peer_; }

    // The dial's outcome, `after` from now.
    void come_up(wire::Time after) {
        post(after, [this] {
            if (closed_ || up_) return;
            up_ = true;
            if (events_) events_->net_up();
        });
    }
    void fail(wire::Time after, wire::NetFailure why) {
        post(after, [this, why] {
            if (closed_ || up_) return;
            closed_ = true;
            if (events_) events_->net_failed(why);
        });
    }
    // The far side sends (what there is room for).
    void send(const std::string& bytes) {
        if (closed_) return;
        bool was_empty = in_.empty();
        in_ += bytes.substr(0, kRoom - std::min(kRoom, in_.size()));
        if (was_empty && !in_.empty()) post(0, [this] { if (events_) events_->net_readable(); });
    }
    // The far side closes (what it sent is still read), or the line breaks (it is lost).
    void close(wire::Time after, bool lose) {
        post(after, [this, lose] {
            if (closed_) return;
            closed_ = true;
            if (lose) in_.clear();
            if (events_) events_->net_closed();
        });
    }
    size_t held() const { return in_.size(); }

private:
    void post(wire::Time after, std::function<void()> fn) {
        std::shared_ptr<bool> alive = alive_;
        m_.schedule(m_.now() + after, [alive, fn = std::move(fn)] {
            if (*alive) fn();
        });
    }

    pc::Machine& m_;
    std::vector<FakeCall*>& live_;
    std::string peer_;
    bool up_;
    bool closed_ = false;
    Events* events_;
    std::string in_;
    uint64_t written_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One modem's dialer: each dial's outcome is the next input byte.
class FakeDialer final : public wire::NetDialer {
public:
    FakeDialer(pc::Machine& m, fuzz::Input& in) : m_(m), in_(in) {}

    std::unique_ptr<wire::NetCall> dial(const std::string& host, uint16_t port, bool,
                                        wire::NetCall::Events& events) override {
        bool ok = !host.empty() && port != 0;
        for (char c : host)
            ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':');
        check(ok, "dialled '" + host + "' port " + std::to_string(port));
        const uint8_t b = in_.byte();
        const wire::Time after = wire::Time(b >> 3) * 100 * kMilli;  // up to 3.1 s
        if ((b & 7) == 7) return nullptr;  // no call made at all
        auto call = std::make_unique<FakeCall>(m_, live, host + ":" + std::to_string(port), false, &events);
        switch (b & 7) {
        case 0: call->come_up(after); break;
        case 1: case 2:  // up, and closed (1) or broken off (2) by the far side later
            call->come_up(after);
            call->close(after + wire::Time(in_.byte()) * 50 * kMilli, (b & 7) == 2);
            break;
        case 3: call->fail(after, wire::NetFailure::Refused); break;
        case 4: call->fail(after, wire::NetFailure::Unreachable); break;
        case 5: call->fail(after, wire::NetFailure::NoHost); break;
        default: break;  // never answers: the modem gives up after S7
        }
        return call;
    }

    std::vector<FakeCall*> live;  // this modem's connections, dialled or offered

private:
    pc::Machine& m_;
    fuzz::Input& in_;
};

class Harness {
public:
    explicit Harness(fuzz::Input& in)
        : m_(std::make_unique<pc::Machine>()),
          dialers_{FakeDialer(*m_, in), FakeDialer(*m_, in)},
          modems_{std::make_unique<wire::HayesModem>(&exchange_, "5550001"),
                  std::make_unique<wire::HayesModem>(&exchange_, "5550003")} {
        std::string error;
        check(book_.parse(kBook, "book", error), "the harness's book: " + error);
        for (int s = 0; s < 2; ++s) modems_[s]->set_network({&dialers_[s], &book_, s == 0});
        m_->attach(1, modems_[0].get());
        m_->attach(3, modems_[1].get());
        for (int s = 0; s < 2; ++s) {
            set_line(s, 0x30, 0x03);  // 2400 bit/s 8N1, as a terminal starts
            out(s, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
        }
    }
    ~Harness() {
        m_->attach(1, nullptr);
        m_->attach(3, nullptr);
        modems_[0].reset();
        modems_[1].reset();
    }

    void run(fuzz::Input& in) {
        for (int step = 0; step < 80 && !in.empty(); ++step) {
            const uint8_t op = in.byte();
            const int s = op >> 7;
            if ((op & 0x78) == 0x78) {
                network_step(s, op & 3, in);
                verify();
                continue;
            }
            switch (op & 7) {
            case 0: case 1: case 2: send(s, in.bytes(1 + in.pick(40)), 0); break;
            case 3: send(s, in.bytes(1 + in.pick(8)), Time(in.byte()) * kMilli * 4); break;
            case 4: line_setting(s, in); break;
            case 5: out(s, UART_MCR, uint8_t(in.byte() & UART_MCR_OUTPUTS)); break;
            case 6: {
                const uint8_t lcr = m_->uart(com(s)).lcr();
                out(s, UART_LCR, uint8_t(lcr | UART_LCR_SBC));
                wait(s, Time(in.byte() + 1) * 10 * kMilli);
                out(s, UART_LCR, uint8_t(lcr & ~UART_LCR_SBC));
                break;
            }
            case 7: {
                static const Time kScale[] = {kMilli, 20 * kMilli, 250 * kMilli, 2 * kSecond};
                const uint8_t b = in.byte();
                wait(s, Time((b & 0x3F) + 1) * kScale[b >> 6]);
                break;
            }
            }
            verify();
        }
        wait(0, 3 * kSecond);
        verify();
    }

private:
    static int com(int s) { return s ? 3 : 1; }
    uint16_t base(int s) { return m_->uart(com(s)).base(); }
    void out(int s, uint8_t reg, uint8_t v) { m_->out(uint16_t(base(s) + reg), v); }
    uint8_t in(int s, uint8_t reg) { return m_->in(uint16_t(base(s) + reg)); }

    void set_line(int s, uint16_t divisor, uint8_t lcr) {
        out(s, UART_LCR, UART_LCR_DLAB);
        out(s, UART_DLL, uint8_t(divisor));
        out(s, UART_DLM, uint8_t(divisor >> 8));
        out(s, UART_LCR, uint8_t(lcr & ~UART_LCR_DLAB));
    }

    void line_setting(int s, fuzz::Input& in) {
        // The divisors of 110 .. 19200 bit/s, or any word at all.
        static const uint16_t kDivisors[] = {0x417, 0x180, 0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01};
        const uint8_t b = in.byte();
        const uint16_t w = in.word();
        set_line(s, b & 0x80 ? w : kDivisors[b % 9], uint8_t(w >> 8 & 0x3F));
    }

    // The far side of modem s's latest connection, or a new one offered to it.
    void network_step(int s, int what, fuzz::Input& in) {
        FakeCall* call = dialers_[s].live.empty() ? nullptr : dialers_[s].live.back();
        switch (what) {
        case 0:
            if (call) call->send(in.bytes(1 + in.pick(40)));
            break;
        case 1:
        case 2:
            if (call) call->close(Time(in.byte()) * 10 * kMilli, what == 2);
            break;
        case 3: {
            auto offer = std::make_unique<FakeCall>(*m_, dialers_[s].live, "192.0.2.7:40000", true, nullptr);
            FakeCall* raw = offer.get();
            if (modems_[s]->offer_net_call(std::move(offer)))
                if (in.byte() & 1) raw->send(in.bytes(1 + in.pick(8)));  // a caller that talks first
            break;
        }
        }
        wait(s, Time(in.byte()) * 4 * kMilli);
    }

    // Both receivers emptied (a terminal reads what comes).
    void drain() {
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 64 && (in(s, UART_LSR) & UART_LSR_DR); ++k) in(s, UART_RX);
    }

    // Time passes; what came in meanwhile is read at the end (the receivers overrun, which
    // is the DTE's business, not the modem's).
    void wait(int s, Time dt) {
        (void)s;
        m_->run_for(dt);
        drain();
    }

    // Characters from side s, each as soon as the holding register is free, or `gap` apart.
    // The look for a free register backs off (at a divisor near 65535 a character lasts
    // seconds), up to 10 ms apart: the receivers are read at least that often meanwhile.
    void send(int s, const std::string& bytes, Time gap) {
        for (char c : bytes) {
            Time look = 100 * kMicro;
            for (Time waited = 0; waited < 20 * kSecond && !(in(s, UART_LSR) & UART_LSR_THRE); waited += look) {
                m_->run_for(look);
                drain();
                look = std::min<Time>(look * 2, 10 * kMilli);
            }
            out(s, UART_TX, uint8_t(c));
            if (gap) wait(s, gap);
        }
        drain();
    }

    void verify() {
        for (int s = 0; s < 2; ++s)
            check(modems_[s]->queued_output() <= kOutputBound,
                  "modem " + std::to_string(s) + " holds " + std::to_string(modems_[s]->queued_output()) +
                      " characters for its DTE");
        for (int s = 0; s < 2; ++s) {
            check(dialers_[s].live.size() <= 1,
                  "modem " + std::to_string(s) + " keeps " + std::to_string(dialers_[s].live.size()) + " connections");
            for (const FakeCall* c : dialers_[s].live) check(c->held() <= FakeCall::kRoom, "far bytes beyond the room");
        }
        check(m_->faults().empty(), m_->faults().empty() ? "" : "machine fault: " + m_->faults().front());
    }

    std::unique_ptr<pc::Machine> m_;
    wire::PhoneExchange exchange_;
    wire::PhoneBook book_;
    std::array<FakeDialer, 2> dialers_;
    std::array<std::unique_ptr<wire::HayesModem>, 2> modems_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Harness h(in);
    h.run(in);
    return 0;
}

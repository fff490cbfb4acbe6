// libFuzzer target: the virtual Hayes modem's command interpreter, fed arbitrary bytes from
// the DTE side at arbitrary rates, formats and pace, with a second modem on the phone
// exchange in the loop (it can be dialled, ring, answer, carry data and hang up).
//
// The DTEs are the UARTs of COM1 and COM3, driven register by register (no driver): the
// input picks a side and then a step: characters back to back or spaced out, a new divisor
// and line control (rate, data bits, parity, stop bits), DTR/RTS/OUT changes, a break, or
// time passing (up to minutes, so rings, guard times, handshakes and carrier time-outs
// happen). What the modems send is read from the receiver as it comes. Checked after every
// step:
// - each modem's output queue stays within its bound: the longest answer one command line
//   can ask for plus the room for echo and far data;
// - no fault recorded on the machine.
// Memory as a whole is held by -malloc_limit_mb / -rss_limit_mb.
#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "wire/hayes_modem.h"
#include "wire/phone_exchange.h"

namespace {

using pc::Uart;
using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_hayes", what);
}

// The longest answer of one command line: &V about twenty times over (40 command characters
// of two each), with every stored number at its full length, and the room for echo and far
// data besides.
constexpr size_t kOutputBound = 20 * 1800 + wire::HayesModem::kOutputRoom;

class Harness {
public:
    Harness()
        : m_(std::make_unique<pc::Machine>()),
          modems_{std::make_unique<wire::HayesModem>(&exchange_, "5550001"),
                  std::make_unique<wire::HayesModem>(&exchange_, "5550003")} {
        m_->attach(1, modems_[0].get());
        m_->attach(3, modems_[1].get());
        for (int s = 0; s < 2; ++s) {
            set_line(s, 0x30, 0x03);  // 2400 bit/s 8N1, as a terminal starts
            out(s, Uart::MCR, 0x0B);
        }
    }
    ~Harness() {
        m_->attach(1, nullptr);
        m_->attach(3, nullptr);
    }

    void run(fuzz::Input& in) {
        for (int step = 0; step < 80 && !in.empty(); ++step) {
            const uint8_t op = in.byte();
            const int s = op >> 7;
            switch (op & 7) {
            case 0: case 1: case 2: send(s, in.bytes(1 + in.pick(40)), 0); break;
            case 3: send(s, in.bytes(1 + in.pick(8)), Time(in.byte()) * kMilli * 4); break;
            case 4: line_setting(s, in); break;
            case 5: out(s, Uart::MCR, uint8_t(in.byte() & 0x0F)); break;
            case 6: {
                const uint8_t lcr = m_->uart(com(s)).lcr();
                out(s, Uart::LCR, uint8_t(lcr | Uart::LCR_BREAK));
                wait(s, Time(in.byte() + 1) * 10 * kMilli);
                out(s, Uart::LCR, uint8_t(lcr & ~Uart::LCR_BREAK));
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
        out(s, Uart::LCR, Uart::LCR_DLAB);
        out(s, 0, uint8_t(divisor));
        out(s, 1, uint8_t(divisor >> 8));
        out(s, Uart::LCR, uint8_t(lcr & 0x7F));
    }

    void line_setting(int s, fuzz::Input& in) {
        // The divisors of 110 .. 19200 bit/s, or any word at all.
        static const uint16_t kDivisors[] = {0x417, 0x180, 0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01};
        const uint8_t b = in.byte();
        const uint16_t w = in.word();
        set_line(s, b & 0x80 ? w : kDivisors[b % 9], uint8_t(w >> 8 & 0x3F));
    }

    // Both receivers emptied (a terminal reads what comes).
    void drain() {
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 64 && (in(s, Uart::LSR) & Uart::LSR_DR); ++k) in(s, Uart::RBR);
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
            for (Time waited = 0; waited < 20 * kSecond && !(in(s, Uart::LSR) & Uart::LSR_THRE); waited += look) {
                m_->run_for(look);
                drain();
                look = std::min<Time>(look * 2, 10 * kMilli);
            }
            out(s, Uart::THR, uint8_t(c));
            if (gap) wait(s, gap);
        }
        drain();
    }

    void verify() {
        for (int s = 0; s < 2; ++s)
            check(modems_[s]->queued_output() <= kOutputBound,
                  "modem " + std::to_string(s) + " holds " + std::to_string(modems_[s]->queued_output()) +
                      " characters for its DTE");
        check(m_->faults().empty(), m_->faults().empty() ? "" : "machine fault: " + m_->faults().front());
    }

    std::unique_ptr<pc::Machine> m_;
    wire::PhoneExchange exchange_;
    std::array<std::unique_ptr<wire::HayesModem>, 2> modems_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Harness h;
    h.run(in);
    return 0;
}

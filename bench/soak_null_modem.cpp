// Soak: characters each way through a null-modem cable between COM1 and COM2 at 19200 bit/s
// 8N1, both ports open through level one with XON/XOFF both ways (obeyed and sent) and
// hardware flow control (RTS dropped at the nine-tenths mark, output only while CTS is on),
// in virtual time. Each side writes as much as its output queue takes; each reader stalls
// at random (up to a third of a second, long enough to cross every fill mark), and between
// the transfers come random option changes that keep both ends' formats equal (bit-7
// trimming of 7-bit data, the break length, the line format written again as it is, and
// now and then a change of rate on both ends with the line quiet) and random flushes.
//
// Data are a 95-symbol cycle of printable characters (never XON or XOFF), so a receiver
// tells a gap (lost characters) from a character out of its place (reordered). Flushed
// characters are counted apart from lost ones: an output flush records what the queue held
// (its count taken with interrupts off right before the flush), and the far receiver skips
// exactly those; an input flush counts what the input queue held and the reader goes on
// after them.
//
//   soak_null_modem [CHARACTERS_EACH_WAY (1000000)] [SEED (1)]
//
// Prints, for each direction and in total: characters queued, sent, received, lost,
// reordered, flushed; the driver's loss reports; machine time, host time and their ratio.
// Goal: 0 lost, 0 reordered, at least 300 times real time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "level1/level1.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "wire/null_modem.h"

namespace {

using wire::kMilli;
using wire::kSecond;
using wire::Time;
using namespace serial_reg;

constexpr int kSymbols = 95;
uint8_t symbol(uint64_t i) { return uint8_t(' ' + i % kSymbols); }

constexpr int16_t kInSize = 512, kOutSize = 256;
constexpr int16_t kBaud19200 = 8, kBaud9600 = 7;

struct Range {
    uint64_t from, to;  // [from, to) of the sender's sequence
};

struct Side {
    int16_t port;
    pc::FarPtr queues, txbuf, rxbuf;
    // As sender.
    uint64_t queued = 0;        // characters accepted by the output queue
    std::vector<Range> flushed_out;  // ranges taken back by output flushes
    uint64_t out_flushed = 0;
    // As receiver (of the other side's characters).
    uint64_t expect = 0;        // the sender's index of the next character
    size_t next_flush = 0;      // the sender's next flushed range to skip
    uint64_t received = 0, lost = 0, reordered = 0, garbled = 0, skipped = 0, in_flushed = 0;
    uint64_t driver_lost_reports = 0;
    Time stall_until = 0;
};

void die(const char* what, int rc) {
    std::fprintf(stderr, "soak: %s returned %d\n", what, rc);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 1;
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    pc::Machine m;
    wire::NullModemCable cable;
    m.attach(1, &cable.end(0));
    m.attach(2, &cable.end(1));
    m.sti();
    delay_v1(0);

    Side sides[2] = {{1, {}, {}, {}}, {2, {}, {}, {}}};
    for (Side& s : sides) {
        s.queues = m.far_alloc(kInSize + kOutSize);
        s.txbuf = m.far_alloc(kOutSize);
        s.rxbuf = m.far_alloc(kInSize);
        int rc = open_v1(s.port, kInSize, kOutSize, 0, 0, m.host(s.queues, kInSize + kOutSize));
        if (rc) die("open_v1", rc);
        const int16_t options[][2] = {{1, kBaud19200}, {2, 0}, {3, 3}, {4, 0}, {5, 1}, {6, 1}, {9, 1},
                                      {12, 2}, {13, 2}, {14, 0}};
        for (const auto& o : options)
            if ((rc = setop_v1(s.port, o[0], o[1]))) die("setop_v1", rc);
    }
    auto peer = [&](Side& s) -> Side& { return &s == &sides[0] ? sides[1] : sides[0]; };

    uint64_t option_changes = 0, rate_changes = 0, out_flushes = 0, in_flushes = 0;
    const auto host_start = std::chrono::steady_clock::now();
    const Time step = 2 * kMilli;
    Time give_up = Time(n / 1000 + 60) * 4 * kSecond;  // far beyond what the line needs

    // Characters the sender took back by a flush never come: the receiver's next expected
    // character is the first after them.
    auto skip_flushed = [&](Side& r) {
        Side& tx = peer(r);
        while (r.next_flush < tx.flushed_out.size() && tx.flushed_out[r.next_flush].from <= r.expect) {
            const Range& f = tx.flushed_out[r.next_flush++];
            if (f.to > r.expect) {
                r.skipped += f.to - r.expect;
                r.expect = f.to;
            }
        }
    };

    auto receive = [&](Side& r) {
        int16_t got = 0, left = 0;
        uint16_t status = 0;
        const int16_t rc = rdst_v1(r.port, kInSize, m.host(r.rxbuf, kInSize), &got, &left, &status);
        if (rc && rc != RC_INPUT_EMPTY) die("rdst_v1", rc);
        if (status & (S_LOST | S_OVERRUN | S_INTERNAL | S_FRAMING | S_PARITY)) {
            ++r.driver_lost_reports;
        }
        const uint8_t* p = static_cast<uint8_t*>(m.host(r.rxbuf, kInSize));
        for (int i = 0; i < got; ++i) {
            ++r.received;
            skip_flushed(r);
            const int d = (int(p[i]) - int(symbol(r.expect)) + kSymbols) % kSymbols;
            if (p[i] < ' ' || p[i] >= ' ' + kSymbols) {
                ++r.garbled;  // not of the data at all
            } else if (d == 0) {
                ++r.expect;
            } else if (d < kSymbols / 2) {
                r.lost += uint64_t(d);
                r.expect += uint64_t(d) + 1;
            } else {
                ++r.reordered;
            }
        }
    };

    auto transmit = [&](Side& s) {
        if (s.queued >= n) return;
        int16_t room = 0;
        oqsiz_v1(s.port, &room);
        room = int16_t(kOutSize - 2 - room);
        if (room <= 0) return;
        const uint64_t want = std::min<uint64_t>(uint64_t(room), n - s.queued);
        uint8_t* b = static_cast<uint8_t*>(m.host(s.txbuf, kOutSize));
        for (uint64_t i = 0; i < want; ++i) b[i] = symbol(s.queued + i);
        int16_t written = 0;
        const int16_t rc = wrtst_v1(s.port, int16_t(want), b, &written);
        if (rc && rc != RC_OUTPUT_FULL) die("wrtst_v1", rc);
        s.queued += uint64_t(written);
    };

    // Both ends to another rate once nothing is on the line or due on it.
    auto change_rate = [&](int16_t code) {
        const Time until = m.now() + 30 * kSecond;
        for (;;) {
            for (Side& s : sides) receive(s);
            bool quiet = true;
            for (Side& s : sides) {
                PORT* p = nullptr;
                pctrl_v1(s.port, &p);
                quiet = quiet && p->out_count == 0 && p->in_count == 0 &&
                        !(p->flags & (F_XONREQ | F_XOFFREQ | F_TXHELD)) &&
                        (m.uart(s.port).lsr_peek() & UART_LSR_TEMT);
            }
            if (quiet) break;
            if (m.now() > until) {
                std::fprintf(stderr, "soak: the line never went quiet for a change of rate\n");
                std::exit(1);
            }
            m.run_for(step);
        }
        for (Side& s : sides) setop_v1(s.port, 1, code);
        ++rate_changes;
    };

    // A flush of the input (2) or output (3) queue; returns how many characters it took. The
    // count is read from the PORT record with interrupts off and the flush made before they
    // are on again (qsize_v1 and oqsiz_v1 enable interrupts inside, as every service does
    // around its queue steps, so their count can be a character behind).
    auto flush = [&](Side& s, int sub) -> int16_t {
        PORT* p = nullptr;
        pctrl_v1(s.port, &p);
        const uint16_t flags = m.save_flags();
        m.cli();
        const int16_t count = int16_t(sub == 2 ? p->in_count : p->out_count);
        const int16_t rc = sub == 2 ? iflsh_v1(s.port) : oflsh_v1(s.port);
        m.restore_flags(flags);
        if (rc) die("flush", rc);
        return count;
    };

    int16_t rate = kBaud19200;
    while (true) {
        bool done = true;
        for (Side& s : sides) {
            skip_flushed(peer(s));
            done = done && s.queued >= n && peer(s).expect >= n;
        }
        if (done || m.now() > give_up) break;

        for (Side& s : sides) transmit(s);
        for (Side& r : sides) {
            if (m.now() < r.stall_until) continue;
            receive(r);
            if (chance(0.004)) r.stall_until = m.now() + Time(uniform(1, 330)) * kMilli;
        }

        if (chance(0.002)) {
            Side& s = sides[uniform(0, 1)];
            switch (uniform(0, 3)) {
            case 0: setop_v1(s.port, 7, int16_t(uniform(0, 1))); break;   // 7-bit data: no change
            case 1: setop_v1(s.port, 10, int16_t(uniform(0, 255))); break;
            case 2: setop_v1(s.port, 3, 3); setop_v1(s.port, 2, 0); setop_v1(s.port, 4, 0); break;
            case 3: setop_v1(s.port, 1, rate); break;  // the same rate written again
            }
            ++option_changes;
        }
        if (chance(0.00005)) change_rate(rate = rate == kBaud19200 ? kBaud9600 : kBaud19200);
        if (chance(0.0005)) {
            Side& s = sides[uniform(0, 1)];
            const int16_t count = flush(s, 3);
            if (count > 0) s.flushed_out.push_back({s.queued - uint64_t(count), s.queued});
            s.out_flushed += uint64_t(count);
            ++out_flushes;
        }
        if (chance(0.0005)) {
            Side& r = sides[uniform(0, 1)];
            const int16_t count = flush(r, 2);
            // The queue held the next `count` characters of the sender's sequence.
            for (int16_t k = 0; k < count; ++k) {
                skip_flushed(r);
                ++r.expect;
            }
            r.in_flushed += uint64_t(count);
            ++in_flushes;
        }
        m.run_for(step);
    }
    if (rate != kBaud19200) change_rate(kBaud19200);

    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    const double machine_s = double(m.now()) / double(kSecond);
    uint64_t total_lost = 0, total_reordered = 0;
    std::printf("soak_null_modem: %llu characters each way, 19200 bit/s 8N1, XON/XOFF and RTS/CTS, seed %u\n",
                (unsigned long long)n, seed);
    std::printf("%-9s %9s %9s %9s %6s %9s %7s %9s %7s\n", "", "queued", "sent", "received", "lost", "reordered",
                "garbled", "flushed", "drv-err");
    for (Side& s : sides) {
        Side& r = peer(s);
        const uint64_t flushed = s.out_flushed + r.in_flushed;
        std::printf("COM%d>COM%d %9llu %9llu %9llu %6llu %9llu %7llu %9llu %7llu\n", s.port, r.port,
                    (unsigned long long)s.queued, (unsigned long long)(s.queued - s.out_flushed),
                    (unsigned long long)r.received, (unsigned long long)r.lost, (unsigned long long)r.reordered,
                    (unsigned long long)r.garbled, (unsigned long long)flushed,
                    (unsigned long long)r.driver_lost_reports);
        total_lost += r.lost + r.garbled;
        total_reordered += r.reordered;
        if (r.expect < n) {
            std::printf("  COM%d received only up to character %llu of %llu\n", r.port,
                        (unsigned long long)r.expect, (unsigned long long)n);
            total_lost += n - r.expect;
        }
    }
    std::printf("option changes %llu, rate changes %llu, output flushes %llu, input flushes %llu\n",
                (unsigned long long)option_changes, (unsigned long long)rate_changes,
                (unsigned long long)out_flushes, (unsigned long long)in_flushes);
    std::printf("machine time %.1f s, host time %.2f s, %.0fx real time\n", machine_s, host_s, machine_s / host_s);
    std::printf("lost %llu, reordered %llu: %s\n", (unsigned long long)total_lost,
                (unsigned long long)total_reordered, total_lost == 0 && total_reordered == 0 ? "pass" : "FAIL");
    for (int com = 1; com <= 2; ++com) m.attach(com, nullptr);
    return total_lost == 0 && total_reordered == 0 ? 0 : 1;
}

// Soak: COM1-COM4 at 115200 bit/s 8N1, full duplex, through the driver, in virtual time,
// on levels 4, 3, 5 and 7 (as bench_pty_ports has them). On the virtual clock every
// boundary costs its modelled time, so this is the machine the real clock runs whenever
// it catches up after a host wait: a handler too slow for four lines shows here as
// overruns of the lowest levels, the same every run.
//
//   soak_four_ports [SECONDS (20)] [nocts] [program] [cables] [ps2]
//
// Output goes only while CTS is on (open's default); nocts: CTS is ignored (option 9 off).
// The foreground, by default free: the queues of each PORT record are emptied and filled by
// this program between slices of 500 us of machine time, at no machine time, so only the
// handlers cost and the table shows their load; program: bench_pty_ports's program, which
// once a tick tops every output queue up and reads every input queue through level one (at
// modelled cost a foreground cannot keep four such lines fed: this shows what it costs).
// The lines, by default a test peer on each port that sends its counting pattern in runs
// of 8 characters with a short gap before one run in four, and takes what the port sends:
// as on a pty, receiving and sending are out of step, and the step keeps moving; cables:
// null-modem cables join COM1 to COM2 and COM3 to COM4 (each port's receiver runs in step
// with the other port's transmitter). The machine is an "at", or with ps2 one that shares
// interrupts (and rearms them).
//
// Prints per port the characters sent to it and received, what was lost, the driver's
// loss count, and the port accesses and the machine time of its interrupt handler per
// character received; then the handlers' share of the machine time. Exits 1 when a line
// lost anything (the goal is 0).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "level1/level1.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "wire/null_modem.h"
#include "wire/test_peer.h"

namespace {

using wire::kSecond;
using wire::Time;

constexpr int16_t kQueue = 4096;
constexpr int16_t kBaud115200 = 11;
constexpr std::array<uint8_t, 4> kLevel{4, 3, 5, 7};
constexpr std::array<uint16_t, 4> kBase{0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The machine time of the interrupt handlers, each handler's own (what handlers of higher
// levels took inside it left out). A handler starts at its vector (a routine of ours put in
// front of it) and ends at its last port access: after its end of interrupt it makes none.
class HandlerClock {
public:
    explicit HandlerClock(pc::Machine& m) : m_(m) {}
    // A handler of `who` (0-3 a port, -1 anything else) starts at the present depth.
    void enter(int who) {
        const int d = m_.interrupt_depth();
        close_from(d);
        open_[d] = {true, who, m_.now() - m_.config().op_cost, m_.now(), 0};
    }
    // A port access at the present depth.
    void access() {
        const int d = m_.interrupt_depth();
        close_from(d + 1);
        if (d > 0 && d < kDepths && open_[d].on) open_[d].last = m_.now();
    }
    void finish() { close_from(1); }
    std::array<Time, 4> own{};  // per port

private:
    static constexpr int kDepths = 16;
    struct Run {
        bool on = false;
        int who = -1;
        Time start = 0, last = 0, nested = 0;
    };
    void close_from(int d) {
        for (int k = kDepths - 1; k >= d && k > 0; --k) {
            Run& r = open_[k];
            if (!r.on) continue;
            r.on = false;
            const Time span = r.last - r.start;
            if (r.who >= 0) own[r.who] += span - r.nested;
            if (k > 1 && open_[k - 1].on) open_[k - 1].nested += span;
        }
    }
    pc::Machine& m_;
    std::array<Run, kDepths> open_{};
};

// Counts the accesses made inside interrupt handlers, per register, and passes them on.
class Counting final : public pc::IoDevice {
public:
    Counting(pc::Machine& m, pc::IoDevice& dev, HandlerClock& clock) : m_(m), dev_(dev), clock_(clock) {}
    uint8_t io_read(uint16_t port) override {
        clock_.access();
        if (m_.interrupt_depth()) ++reads[port & 7];
        return dev_.io_read(port);
    }
    void io_write(uint16_t port, uint8_t value) override {
        clock_.access();
        if (m_.interrupt_depth()) ++writes[port & 7];
        dev_.io_write(port, value);
    }
    std::array<uint64_t, 8> reads{}, writes{};

private:
    pc::Machine& m_;
    pc::IoDevice& dev_;
    HandlerClock& clock_;
};

struct Port {
    int16_t port;
    uint8_t next = 0;    // the next byte of our pattern to queue
    uint8_t expect = 0;  // the next byte of the peer's pattern
    uint64_t queued = 0, received = 0, breaks = 0;  // breaks: places the pattern skipped
};

// The free foreground: the queues of the PORT record filled and emptied between slices of
// machine time, by the host, at no machine time (the machine does not run meanwhile).
void take_input(PORT* p, pc::Machine& m, Port& q) {
    while (p->in_head != p->in_tail) {
        p->in_head = uint16_t(p->in_head + 1 == p->in_end ? p->in_start : p->in_head + 1);
        const uint8_t c = m.peek8(pc::FarPtr(p->buf_seg, p->in_head));
        --p->in_count;
        if (c != q.expect) ++q.breaks;
        q.expect = uint8_t(c + 1);
        ++q.received;
    }
}
void fill_output(PORT* p, pc::Machine& m, Port& q) {
    for (;;) {
        const uint16_t n = uint16_t(p->out_tail + 1 == p->out_end ? p->out_start : p->out_tail + 1);
        if (n == p->out_head) return;
        m.poke8(pc::FarPtr(p->buf_seg, n), q.next++);
        p->out_tail = n;
        ++p->out_count;
        ++q.queued;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    bool cts = true, free_foreground = true, peers = true, ps2 = false;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "nocts") cts = false;
        else if (word == "program") free_foreground = false;
        else if (word == "cables") peers = false;
        else if (word == "ps2") ps2 = true;
        else {
            std::fprintf(stderr, "usage: soak_four_ports [SECONDS] [nocts] [program] [cables] [ps2]\n");
            return 2;
        }
    }

    pc::Config cfg;
    if (ps2) cfg.profile = pc::Profile::PS2;
    for (int i = 0; i < 4; ++i) cfg.uarts[i] = {kBase[i], kLevel[i]};
    pc::Machine m(cfg);
    wire::NullModemCable a, b;
    std::array<std::unique_ptr<wire::TestPeer>, 4> peer;
    const wire::BitRate rate = wire::BitRate::from_bps(115200);
    if (peers) {
        for (int i = 0; i < 4; ++i) {
            peer[i] = std::make_unique<wire::TestPeer>(rate);
            peer[i]->set_lines(wire::kCTS | wire::kDSR | wire::kDCD);
            m.attach(i + 1, peer[i].get());
        }
    } else {
        m.attach(1, &a.end(0));
        m.attach(2, &a.end(1));
        m.attach(3, &b.end(0));
        m.attach(4, &b.end(1));
    }
    // A peer's pattern: the next byte, the characters injected, when the last one ends.
    std::array<uint8_t, 4> peer_next{};
    std::array<uint64_t, 4> peer_sent{};
    std::array<Time, 4> peer_end{};
    std::mt19937 rng(1);
    auto peers_send = [&](Time until) {
        for (int i = 0; i < 4; ++i) {
            if (peer_end[i] == 0) peer_end[i] = m.now() + Time(i) * 23 * wire::kMicro;
            while (peer_end[i] < until) {
                char run[8];
                for (char& c : run) c = char(peer_next[i]++);
                // Now and then a gap of up to half a character, as a pty's bytes come: the
                // receiver's step against the transmitter's moves on.
                const Time gap = rng() % 4 ? 0 : Time(rng() % 44) * wire::kMicro;
                peer_end[i] = peer[i]->inject_run(peer_end[i] + gap, std::string_view(run, sizeof run));
                peer_sent[i] += sizeof run;
            }
            peer[i]->clear_history();
        }
    };
    HandlerClock clock(m);
    std::array<std::unique_ptr<Counting>, 4> uarts;
    for (int i = 0; i < 4; ++i) {
        uarts[i] = std::make_unique<Counting>(m, m.uart(i + 1), clock);
        m.map_io(kBase[i], 8, uarts[i].get());
    }
    Counting pic(m, m.pic(), clock);
    m.map_io(0x20, 2, &pic);
    m.sti();

    std::array<Port, 4> ports{{{1}, {2}, {3}, {4}}};
    std::array<uint8_t*, 4> buf{};
    std::array<PORT*, 4> rec{};
    for (int i = 0; i < 4; ++i) {
        pc::FarPtr q = m.far_alloc(2 * uint32_t(kQueue));
        buf[i] = static_cast<uint8_t*>(m.host(m.far_alloc(512), 512));
        int16_t rc = open_v1(ports[i].port, kQueue, kQueue, kLevel[i], kBase[i], m.host(q, 2 * uint32_t(kQueue)));
        if (!rc) rc = setop_v1(ports[i].port, 1, kBaud115200);
        if (!rc) rc = setop_v1(ports[i].port, 9, cts ? 1 : 0);
        if (!rc) rc = pctrl_v1(ports[i].port, &rec[i]);
        if (rc) {
            std::fprintf(stderr, "soak_four_ports: COM%d: open_v1/setop_v1 returned %d\n", i + 1, rc);
            return 1;
        }
    }
    // Every handler of the four levels and of the timer starts at a routine of ours.
    std::array<pc::FarPtr, 5> saved{};
    for (int i = 0; i < 5; ++i) {
        const uint8_t v = uint8_t(i < 4 ? 8 + kLevel[i] : 8);
        saved[i] = m.vector_read(v);
        const pc::FarPtr to = saved[i];
        const int who = i < 4 ? i : -1;
        m.vector_write(v, m.native_routine([&clock, to, who](pc::Regs&) {
            clock.enter(who);
            return pc::Exit::jump(to);
        }));
    }
    for (auto& u : uarts) u->reads = u->writes = {};
    pic.reads = pic.writes = {};

    auto receive = [&](Port& p, uint8_t* b) {
        for (;;) {
            int16_t n = 0, count = 0;
            uint16_t st = 0;
            if (rdst_v1(p.port, 512, b, &n, &count, &st) != RC_OK || n <= 0) return;
            for (int i = 0; i < n; ++i) {
                if (b[i] != p.expect) ++p.breaks;
                p.expect = uint8_t(b[i] + 1);
                ++p.received;
            }
        }
    };
    auto transmit = [&](Port& p, uint8_t* b) {
        for (;;) {
            int16_t queued = 0, w = 0;
            oqsiz_v1(p.port, &queued);
            int16_t room = int16_t(kQueue - 1 - queued);
            if (room > 512) room = 512;
            if (room < 64) return;
            for (int i = 0; i < room; ++i) b[i] = uint8_t(p.next + i);
            wrtst_v1(p.port, room, b, &w);
            if (w <= 0) return;
            p.queued += uint64_t(w);
            p.next = uint8_t(p.next + w);
        }
    };

    const auto host_start = std::chrono::steady_clock::now();
    const Time start = m.now(), stop = start + Time(seconds * double(kSecond));
    const Time slice = 500 * wire::kMicro;
    Time last_tick = start;
    // The free foreground's queue put does not start an idle transmitter: option 9 written
    // again (which kicks it) does, at a few boundaries.
    auto fill = [&](int i) {
        const bool idle = rec[i]->out_count == 0;
        fill_output(rec[i], m, ports[i]);
        if (idle) setop_v1(ports[i].port, 9, cts ? 1 : 0);
    };
    if (free_foreground)
        for (int i = 0; i < 4; ++i) fill(i);
    while (m.now() < stop) {
        // Far enough ahead for the longest stretch between two looks: a slice, or a tick
        // and its calls.
        if (peers) peers_send(m.now() + (free_foreground ? 2 * slice : 200 * wire::kMilli));
        if (free_foreground) {
            m.run_for(slice);
            for (int i = 0; i < 4; ++i) {
                take_input(rec[i], m, ports[i]);
                fill(i);
            }
            continue;
        }
        if (peers) {
            // The peers are topped up every slice, the queues once a tick.
            m.run_for(slice);
            if (m.now() - last_tick < 55 * wire::kMilli) continue;
            last_tick = m.now();
        } else {
            wait_v1(1);
        }
        for (int i = 0; i < 4; ++i) {
            transmit(ports[i], buf[i]);
            receive(ports[i], buf[i]);
        }
    }
    // Drain: no more queued; whatever is in the queues and on the lines arrives.
    for (int k = 0; k < 40; ++k) {
        m.run_for(50 * wire::kMilli);
        for (int i = 0; i < 4; ++i) {
            if (free_foreground) take_input(rec[i], m, ports[i]);
            else receive(ports[i], buf[i]);
        }
    }
    clock.finish();
    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    const double machine_s = double(m.now() - start) / double(kSecond);
    for (int i = 0; i < 5; ++i) m.vector_write(uint8_t(i < 4 ? 8 + kLevel[i] : 8), saved[i]);

    std::printf("soak_four_ports: COM1-COM4 of an \"%s\" at 115200 8N1 full duplex on %s, %s, %s foreground, %.0f s\n",
                ps2 ? "ps2" : "at", peers ? "test peers" : "null-modem cables",
                cts ? "output only while CTS is on" : "CTS ignored", free_foreground ? "free" : "level-one", machine_s);
    std::printf("%-5s %5s %9s %9s %7s %7s | handler per character received: accesses          and us\n", "",
                "level", "sent", "received", "lost", "driver");
    std::printf("%-5s %5s %9s %9s %7s %7s | %5s %5s %5s %5s %5s %5s %5s %6s\n", "", "", "", "", "", "", "RBR",
                "THR", "IIR", "LSR", "MSR", "other", "all", "time");
    uint64_t lost_total = 0, breaks_total = 0, received_total = 0;
    double load = 0;
    for (int i = 0; i < 4; ++i) {
        Port& p = ports[i];
        const uint64_t sent_by_peer = peers ? peer_sent[i] : ports[i ^ 1].queued - rec[i ^ 1]->out_count;
        const uint64_t lost = sent_by_peer > p.received ? sent_by_peer - p.received : 0;
        lost_total += lost;
        breaks_total += p.breaks;
        received_total += p.received;
        const Counting& u = *uarts[i];
        const double n = p.received ? double(p.received) : 1;
        uint64_t all = 0;
        for (int r = 0; r < 8; ++r) all += u.reads[r] + u.writes[r];
        const uint64_t other = all - u.reads[0] - u.writes[0] - u.reads[2] - u.reads[5] - u.reads[6];
        const double us = double(clock.own[i]) / double(wire::kMicro) / n;
        load += double(clock.own[i]);
        std::printf("COM%d  %5d %9llu %9llu %7llu %7u | %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %6.2f\n", i + 1,
                    kLevel[i], (unsigned long long)sent_by_peer, (unsigned long long)p.received,
                    (unsigned long long)lost, unsigned(rec[i]->lost_count), double(u.reads[0]) / n,
                    double(u.writes[0]) / n, double(u.reads[2]) / n, double(u.reads[5]) / n,
                    double(u.reads[6]) / n, double(other) / n, double(all) / n, us);
    }
    double pic_accesses = 0;
    for (int r = 0; r < 2; ++r) pic_accesses += double(pic.reads[r] + pic.writes[r]);
    std::printf("8259A accesses in the handlers per character received: %.2f\n",
                pic_accesses / double(received_total ? received_total : 1));
    std::printf("the four ports' handlers took %.1f %% of the machine time\n",
                100 * load / double(m.now() - start));
    std::printf("machine time %.1f s, host time %.2f s, %.0fx real time\n", machine_s, host_s, machine_s / host_s);
    const bool pass = lost_total == 0 && breaks_total == 0;
    std::printf("lost %llu, the pattern broken at %llu places: %s\n", (unsigned long long)lost_total,
                (unsigned long long)breaks_total, pass ? "pass" : "FAIL");
    for (int i = 0; i < 4; ++i) close_v1(ports[i].port);
    for (int i = 0; i < 4; ++i) m.map_io(kBase[i], 8, &m.uart(i + 1));
    m.map_io(0x20, 2, &m.pic());
    for (int com = 1; com <= 4; ++com) m.attach(com, nullptr);
    return pass ? 0 : 1;
}

// Two ports joined by a null-modem cable, traffic both ways at full rate, and a foreground
// that reads, writes, flushes and changes options at random moments, on machines whose bus
// and instruction costs differ from run to run (so interrupts strike at other places), both
// "at" and "ps2"; the 8259A's spurious level-7 interrupts come with the load. Every run is
// seeded and so repeats exactly.
#include <random>

#include "tests/driver_test_util.h"
#include "wire/null_modem.h"

namespace drvtest {
namespace {

// On both machines: "at" (no sharing) and "ps2" (sharing with rearm).
class DriverStress : public DriverTest, public ::testing::WithParamInterface<pc::Profile> {
public:
    // Counts the level-7 interrupts that reach the ROM's handler (none is anybody's here, so
    // all are the 8259A's spurious ones: a request that went away before the acknowledge).
    void count_spurious() {
        FarPtr rom = m().vector_read(0x0F);
        spurious = 0;
        m().vector_write(0x0F, m().native_routine([this, rom](pc::Regs&) {
            ++spurious;
            return pc::Exit::jump(rom);
        }));
    }
    int spurious = 0;
};

constexpr uint16_t kLineErrors = S_LOST | S_INTERNAL | S_PARITY | S_OVERRUN | S_FRAMING | S_BREAK;

// One direction of the traffic: every byte the sending port accepted and has not flushed,
// and how many of them the receiving side has read (or flushed) so far.
struct Direction {
    int from, to;
    std::string expected;
    size_t consumed = 0;
};

// XON and XOFF never occur in the data; a receiver without remote flow control stores them.
std::string data_only(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != char(kXon) && c != char(kXoff)) out += c;
    return out;
}

class Traffic {
public:
    // A character of 10 bits at `bps`.
    Traffic(DriverStress& t, uint32_t seed, uint8_t baud)
        : t_(t), rng_(seed), ct_(10 * kSecond / (baud == 8 ? 19200 : 9600)), baud_(baud) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    Direction& from(int port) { return dir_[port - 1]; }
    Direction& to(int port) { return dir_[2 - port]; }

    uint8_t data_byte() {
        for (;;) {
            uint8_t b = uint8_t(pick(0, 255));
            if (b != kXon && b != kXoff) return b;
        }
    }

    void check_invariants() {
        for (int n = 1; n <= 2; ++n) {
            ASSERT_EQ(t_.rec(n).status & S_INTERNAL, 0) << "port " << n;
            ASSERT_EQ(t_.rec(n).lost_count, 0) << "port " << n << " lost characters with room in its queue";
            ASSERT_EQ(t_.rec(n).flags & F_OPEN, F_OPEN);
        }
    }

    // What a port read: must be the next bytes sent its way.
    void received(int port, const std::string& raw, uint16_t status) {
        seen_status |= status;
        ASSERT_EQ(status & kLineErrors, 0) << "status " << std::hex << status;
        std::string got = data_only(raw);
        Direction& d = to(port);
        ASSERT_LE(d.consumed + got.size(), d.expected.size()) << "more arrived than was sent";
        ASSERT_EQ(got, d.expected.substr(d.consumed, got.size())) << "order broken at " << d.consumed;
        d.consumed += got.size();
        progress_ = true;
    }

    void write_some() {
        int port = pick(1, 2);
        std::string chunk;
        for (int i = pick(1, 60); i > 0; --i) chunk += char(data_byte());
        if (pick(0, 3) == 0) {
            uint8_t code = t_.putc(port, uint8_t(chunk[0]));
            ASSERT_TRUE(code == RC_OK || code == RC_OUTPUT_FULL);
            if (code == RC_OK) from(port).expected += chunk[0];
        } else {
            LEVEL0_REGS r = t_.write(port, chunk);
            ASSERT_TRUE(al(r) == RC_OK || al(r) == RC_OUTPUT_FULL);
            ASSERT_LE(r.cx, chunk.size());
            from(port).expected += chunk.substr(0, r.cx);
        }
    }

    void read_some() {
        int port = pick(1, 2);
        if (asleep_[port - 1]) return;
        if (pick(0, 2) == 0) {
            ReadResult r = t_.getc(port);
            ASSERT_TRUE(r.code == RC_OK || r.code == RC_INPUT_EMPTY);
            received(port, r.data, r.status);
        } else {
            ReadResult r = t_.read(port, uint16_t(pick(0, 60)));
            ASSERT_TRUE(r.code == RC_OK || r.code == RC_INPUT_EMPTY);
            received(port, r.data, r.status);
        }
    }

    // With interrupts held off the queue cannot change between looking at it and the flush.
    void flush_input() {
        int port = pick(1, 2);
        t_.m().cli();
        const PORT& p = t_.rec(port);
        std::string queued;
        for (uint16_t h = p.in_head; h != p.in_tail;) {
            h = uint16_t(h + 1) == p.in_end ? p.in_start : uint16_t(h + 1);
            queued += char(*t_.host(FarPtr(p.buf_seg, h)));
        }
        ASSERT_EQ(queued.size(), p.in_count);
        ASSERT_EQ(al(t_.ctrl(port, 2)), RC_OK);
        t_.m().sti();
        received(port, queued, 0);
    }

    void flush_output() {
        int port = pick(1, 2);
        t_.m().cli();
        uint16_t n = t_.rec(port).out_count;
        ASSERT_EQ(al(t_.ctrl(port, 3)), RC_OK);
        t_.m().sti();
        std::string& e = from(port).expected;
        ASSERT_LE(n, e.size() - from(port).consumed);
        e.erase(e.size() - n);
    }

    void options() {
        int port = pick(1, 2);
        switch (pick(0, 7)) {
        case 7: {
            // A line option set again to its present value: 8N1 at the run's rate.
            static constexpr uint8_t kPresent[5] = {0, 0, 0, 3, 0};
            uint8_t opt = uint8_t(pick(1, 4));
            ASSERT_EQ(t_.setop(port, opt, opt == 1 ? baud_ : kPresent[opt]), RC_OK);
            break;
        }
        case 0: ASSERT_EQ(t_.setop(port, 5, uint8_t(pick(0, 1))), RC_OK); break;
        case 1: ASSERT_EQ(t_.setop(port, 6, uint8_t(pick(0, 1))), RC_OK); break;
        case 2: ASSERT_EQ(t_.setop(port, 9, 1), RC_OK); break;
        case 3: ASSERT_EQ(t_.setop(port, 10, uint8_t(pick(0, 255))), RC_OK); break;
        case 4: ASSERT_EQ(t_.setop(port, 13, 3), RC_OK); break;
        case 5: ASSERT_EQ(t_.setop(port, 14, 0), RC_OK); break;
        default: {
            uint8_t opt = uint8_t(pick(1, 18));
            ASSERT_EQ(t_.retop(port, opt).first, RC_OK) << int(opt);
        }
        }
    }

    void pause() {
        Time ct = ct_;
        if (pick(0, 3) == 0) {
            // Interrupts held off for less than a character: the UART keeps what arrives.
            t_.m().cli();
            t_.run_for(pick(0, int(ct / 3)));
            t_.m().sti();
        } else {
            t_.run_for(pick(0, int(6 * ct)));
        }
    }

    void step() {
        for (int& s : asleep_)
            if (s) --s;
        int op = pick(0, 99);
        if (op < 35) write_some();
        else if (op < 60) read_some();
        else if (op < 80) pause();
        else if (op < 82) flush_input();
        else if (op < 84) flush_output();
        else if (op < 86) asleep_[pick(0, 1)] = pick(50, 400);  // a reader that looks away
        else options();
        for (int n = 1; n <= 2; ++n) {
            seen_status |= t_.rec(n).status;
            seen_hfc |= t_.rec(n).hfc_state;
        }
    }

    // Reads both ports until every byte sent has arrived. Reading alone must get it all: a
    // side left stopped by an XOFF that nothing will answer is a failure.
    void finish() {
        for (int n = 1; n <= 2; ++n) {
            ASSERT_EQ(t_.setop(n, 5, 1), RC_OK);
            ASSERT_EQ(t_.setop(n, 6, 1), RC_OK);
        }
        int still = 0;
        for (int round = 0; round < 2000; ++round) {
            progress_ = false;
            for (int n = 1; n <= 2; ++n) {
                ReadResult r = t_.read(n, 200);
                received(n, r.data, r.status);
                if (::testing::Test::HasFatalFailure()) return;
            }
            bool done = true;
            for (int n = 1; n <= 2; ++n)
                if (to(n).consumed != to(n).expected.size() || t_.rec(n).out_count) done = false;
            if (done) return;
            t_.run_for(4 * ct_);
            check_invariants();
            if (::testing::Test::HasFatalFailure()) return;
            still = progress_ ? 0 : still + 1;
            if (still > 20) break;
        }
        ADD_FAILURE() << "traffic stalled: " << to(1).consumed << "/" << to(1).expected.size() << " and "
                      << to(2).consumed << "/" << to(2).expected.size() << "; flags " << std::hex
                      << t_.rec(1).flags << " " << t_.rec(2).flags;
    }

    size_t total() const { return dir_[0].expected.size() + dir_[1].expected.size(); }
    uint16_t seen_status = 0;  // every status bit and flow-control state met on the way
    uint16_t seen_hfc = 0;

private:
    DriverStress& t_;
    std::mt19937 rng_;
    Direction dir_[2] = {{1, 2, {}}, {2, 1, {}}};
    bool progress_ = false;
    Time ct_;
    uint8_t baud_;
    int asleep_[2] = {0, 0};
};

TEST_P(DriverStress, BidirectionalTrafficArrivesWholeAndInOrder) {
    size_t total = 0;
    int spurious_runs = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 setup(seed * 7919);
        pc::Config cfg;
        cfg.profile = GetParam();
        cfg.io_cost = std::uniform_int_distribution<Time>(700, 6000)(setup);
        cfg.op_cost = std::uniform_int_distribution<Time>(200, 2500)(setup);
        power_on(cfg);
        count_spurious();
        wire::NullModemCable cable;
        struct Unplug {
            pc::Machine& m;
            ~Unplug() {
                m.attach(1, nullptr);
                m.attach(2, nullptr);
            }
        } unplug{m()};
        m().attach(1, &cable.end(0));
        m().attach(2, &cable.end(1));
        uint8_t baud = seed % 2 ? 8 : 7;  // 19200 or 9600
        for (int n = 1; n <= 2; ++n) {
            ASSERT_EQ(open(n, 100, 100), RC_OK);
            ASSERT_EQ(setop(n, 1, baud), RC_OK);
            ASSERT_EQ(setop(n, 5, 1), RC_OK);
            ASSERT_EQ(setop(n, 6, 1), RC_OK);
            ASSERT_EQ(setop(n, 14, 0), RC_OK);  // and drop DTR and RTS when nearly full
        }
        Traffic traffic(*this, seed, baud);
        for (int i = 0; i < 5000; ++i) {
            traffic.step();
            if (HasFatalFailure()) return;
            traffic.check_invariants();
            if (HasFatalFailure()) return;
        }
        traffic.finish();
        if (HasFatalFailure()) return;
        total += traffic.total();
        if (spurious) ++spurious_runs;
        EXPECT_TRUE(m().faults().empty());
    }
    // The foreground's own work costs machine time as on a PC (its writes no longer jump to
    // the next device event), so a run of 5000 steps moves some 4500 characters.
    EXPECT_GT(total, 20u * 4000) << "the runs moved too little to mean much";
    EXPECT_GT(spurious_runs, 10) << "spurious level-7 interrupts are part of the load";
}

// A close at every microsecond of a character time in the middle of a back-to-back stream:
// the ISR returns every time, what was queued is the stream's beginning as sent, the line
// settings are intact, and after a new open the rest of the stream arrives in order.
TEST_P(DriverStress, CloseWhileReceivingAtEveryMoment) {
    const std::string stream = letters(24);
    int spurious_runs = 0;
    Time ct = 0;
    for (Time o = 0; o == 0 || o <= ct; o += kMicro) {
        SCOPED_TRACE("close " + std::to_string(o / 1000) + " us into the 9th character");
        power_on(GetParam());
        count_spurious();
        peer(1).set_format(wire::BitRate::from_divisor(6), {});
        ct = char_time();
        ASSERT_EQ(open(1, 100, 100), RC_OK);
        ASSERT_EQ(setop(1, 1, 8), RC_OK);
        Time start = m().now() + 10 * kMicro;
        Time end = peer(1).inject_run(start, stream);
        m().run_until(start + 8 * ct + o);
        bool hung = false;
        PORT* p = &rec(1);
        uint64_t dog = isr_watchdog(1, m().now() + 20 * kMilli, hung);
        ASSERT_EQ(close(1), RC_OK);
        m().cancel(dog);
        ASSERT_FALSE(hung) << "the ISR never returned";
        EXPECT_EQ(m().interrupt_depth(), 0);
        EXPECT_EQ(rec(1).busy, 0);
        EXPECT_EQ(rec(1).lost_count, 0);
        EXPECT_EQ(uart(1).lcr(), 0x03);
        EXPECT_EQ(uart(1).divisor(), 6);
        uint16_t n = rec(1).in_count;
        EXPECT_GE(n, 7);
        EXPECT_LE(n, 10);
        std::string queued;
        for (uint16_t h = p->in_head; h != p->in_tail;) {
            h = uint16_t(h + 1) == p->in_end ? p->in_start : uint16_t(h + 1);
            queued += char(*host(FarPtr(p->buf_seg, h)));
        }
        EXPECT_EQ(queued, stream.substr(0, n));

        ASSERT_EQ(open(1, 100, 100), RC_OK);
        m().run_until(end + 200 * kMicro);
        std::string later = read(1, 100).data;
        EXPECT_GE(later.size(), 10u);
        EXPECT_EQ(later, stream.substr(stream.size() - later.size())) << "the rest arrives in order";
        if (spurious) ++spurious_runs;
        EXPECT_TRUE(m().faults().empty());
        if (HasFailure()) return;
    }
    EXPECT_GT(ct, 500 * kMicro);
    EXPECT_GT(spurious_runs, 0) << "spurious level-7 interrupts came by";
}

// COM1-COM4 at 115200 bit/s both ways at once, on levels 4, 3, 5 and 7 of an "at", each
// against a test peer that sends in runs of 8 with now and then a short gap before one (so
// that receiving and sending keep changing step, as on a pty). The handlers cost their
// modelled time, and four such lines take most of the machine: the lowest level must still
// be served within a character. Only the handlers run meanwhile: the output queues are
// filled beforehand, held by CTS, and the input queues are read afterwards.
using DriverLoad = DriverTest;

TEST_F(DriverLoad, FourPortsAt115200BothWaysLoseNothing) {
    constexpr uint16_t kIn = 24000, kOut = 28000;
    constexpr uint8_t kLevel[4] = {4, 3, 5, 7};
    const Time window = 1500 * kMilli;
    pc::Config cfg;
    cfg.uarts[2].irq = 5;
    cfg.uarts[3].irq = 7;
    power_on(cfg);
    std::string out[4], in[4], sent[4];
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("COM" + std::to_string(n));
        peer(n).set_format(wire::BitRate::from_bps(115200), {});
        peer(n).set_line(wire::kCTS, false);
        ASSERT_EQ(open(n, kIn, kOut, m().far_alloc(kIn + kOut), 0, kLevel[n - 1]), RC_OK);
        ASSERT_EQ(setop(n, 1, 11), RC_OK);
        for (int i = 0; i < kOut - 2; ++i) out[n - 1] += char(i * 7 + n);
        for (size_t at = 0; at < out[n - 1].size(); at += 0x1000)
            ASSERT_EQ(write(n, std::string_view(out[n - 1]).substr(at, 0x1000)).cx,
                      std::min<size_t>(0x1000, out[n - 1].size() - at));
        ASSERT_EQ(peer(n).sent().size(), 0u);
    }
    std::mt19937 rng(1);
    const Time start = m().now() + 10 * kMicro;
    Time at[4];
    for (int n = 1; n <= 4; ++n) {
        peer(n).set_line_at(start, wire::kCTS, true);
        at[n - 1] = start + (n - 1) * 23 * kMicro;
    }
    // The runs go on the lines a millisecond ahead, and what the ports sent is taken from
    // the peers as it comes (a peer's receiver keeps every frame it has not decoded).
    auto take_sent = [&] {
        for (int n = 1; n <= 4; ++n) {
            sent[n - 1] += peer(n).sent_text();
            peer(n).clear_history();
        }
    };
    for (Time t = start; t < start + window; t += 500 * kMicro) {
        for (int n = 1; n <= 4; ++n) {
            std::string& s = in[n - 1];
            while (at[n - 1] < t + kMilli) {
                std::string run;
                for (int k = 0; k < 8; ++k) run += char((s.size() + k) * 5 + n);
                at[n - 1] = peer(n).inject_run(at[n - 1] + (rng() % 4 ? 0 : Time(rng() % 44) * kMicro), run);
                s += run;
            }
        }
        m().run_until(t);
        take_sent();
    }
    m().run_until(*std::max_element(at, at + 4) + kMilli);
    take_sent();
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("COM" + std::to_string(n));
        std::string got;
        uint16_t status = 0;
        for (ReadResult r; (r = read(n, 0x1000)).code == RC_OK && !r.data.empty();) {
            got += r.data;
            status |= r.status;
        }
        EXPECT_EQ(rec(n).lost_count, 0);
        EXPECT_EQ(status & (S_LOST | S_OVERRUN), 0);
        EXPECT_TRUE(got == in[n - 1]) << got.size() << " of " << in[n - 1].size() << " characters arrived whole";
        const std::string& s = sent[n - 1];
        EXPECT_GT(s.size(), size_t(window / char_time(n)) * 99 / 100) << "the port sent at the line's rate";
        EXPECT_TRUE(s == out[n - 1].substr(0, s.size()));
    }
    EXPECT_TRUE(m().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(DriverStress, DriverStress, ::testing::Values(pc::Profile::AT, pc::Profile::PS2),
                         [](const auto& info) { return std::string(info.param == pc::Profile::AT ? "at" : "ps2"); });

}  // namespace
}  // namespace drvtest

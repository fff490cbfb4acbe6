// Two ports joined by a null-modem cable, traffic both ways at full rate, and a foreground
// that reads, writes, flushes and changes options at random moments, on machines whose bus
// and instruction costs differ from run to run (so interrupts strike at other places). Every
// run is seeded and so repeats exactly.
#include <random>

#include "tests/driver_test_util.h"
#include "wire/null_modem.h"

namespace drvtest {
namespace {

class DriverStress : public DriverTest {};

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
    Traffic(DriverStress& t, uint32_t seed, uint32_t bps) : t_(t), rng_(seed), ct_(10 * kSecond / bps) {}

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
        switch (pick(0, 6)) {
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

    // Reads both ports until every byte sent has arrived. An XOFF that went out after its
    // queue had emptied (it waited for CTS) is answered by nothing but a drain, so a side
    // that stalls with nothing to read is drained by an input flush, as an application would.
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
            if (still > 20) {
                for (int n = 1; n <= 2; ++n) {
                    if (t_.rec(n).in_count == 0) {
                        ASSERT_EQ(al(t_.ctrl(n, 2)), RC_OK);
                    }
                }
                ++stall_flushes;
                still = 0;
            }
        }
        ADD_FAILURE() << "traffic never completed: " << to(1).consumed << "/" << to(1).expected.size() << " and "
                      << to(2).consumed << "/" << to(2).expected.size();
    }

    size_t total() const { return dir_[0].expected.size() + dir_[1].expected.size(); }
    int stall_flushes = 0;
    uint16_t seen_status = 0;  // every status bit and flow-control state met on the way
    uint16_t seen_hfc = 0;

private:
    DriverStress& t_;
    std::mt19937 rng_;
    Direction dir_[2] = {{1, 2, {}}, {2, 1, {}}};
    bool progress_ = false;
    Time ct_;
    int asleep_[2] = {0, 0};
};

TEST_F(DriverStress, BidirectionalTrafficArrivesWholeAndInOrder) {
    size_t total = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 setup(seed * 7919);
        pc::Config cfg;
        cfg.io_cost = std::uniform_int_distribution<Time>(700, 6000)(setup);
        cfg.op_cost = std::uniform_int_distribution<Time>(200, 2500)(setup);
        power_on(cfg);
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
        Traffic traffic(*this, seed, baud == 8 ? 19200 : 9600);
        for (int i = 0; i < 5000; ++i) {
            traffic.step();
            if (HasFatalFailure()) return;
            traffic.check_invariants();
            if (HasFatalFailure()) return;
        }
        traffic.finish();
        if (HasFatalFailure()) return;
        total += traffic.total();
        EXPECT_TRUE(m().faults().empty());
    }
    // The foreground's own work costs machine time as on a PC (its writes no longer jump to
    // the next device event), so a run of 5000 steps moves some 4500 characters.
    EXPECT_GT(total, 20u * 4000) << "the runs moved too little to mean much";
}

}  // namespace
}  // namespace drvtest

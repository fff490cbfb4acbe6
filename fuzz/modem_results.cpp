// libFuzzer target: the modem layer's result handling. A scripted modem on COM1 answers
// arbitrary bytes to whatever reset_hm, init_hm, query_hm, dial_hm, ansr_hm, aansr_hm,
// cwait_hm, gocmd_hm and hngup_hm send, with line errors, breaks and carrier changes among
// them, and sometimes speaks unasked; the record's timing fields are arbitrary within small
// ranges.
//
// Input: a header (record fields, port options, echo), the number of calls and one
// descriptor per call, then the modem's answers: chunks of [control][length][bytes]. Control
// bit 7: the chunk goes out unasked after its delay, else after the next command line (a CR,
// or half a second of silence); bits 0-2 the delay; bit 3 its last character with a bad stop
// bit; bit 4 a break after it; bit 5 carrier toggled; bit 6 RI pulsed.
//
// Checked for every call: it returns within the bound that the layer's documented waits
// give for this record (machine time; a cancel callback ends the waits that have no limit);
// the return code is one the call can give; result codes are -1, 0-8 or 10; baud codes are
// -1 or a code of a connection (or of the record's list for reset_hm); no fault recorded on
// the machine.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "level1/level1.h"
#include "modem/modem.h"
#include "pc/machine.h"
#include "wire/test_peer.h"

namespace {

using wire::kMilli;
using wire::kSecond;
using wire::Time;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_modem_results", what);
}

Time g_cancel_at = INT64_MAX;
int16_t cancel_at_time() { return pc::Machine::current().now() >= g_cancel_at ? 1 : 0; }

struct Chunk {
    uint8_t ctl = 0;
    std::string bytes;
};

// A modem that speaks from the script: each chunk after the command line it waits for, or
// unasked after its delay.
class ScriptedPeer final : public wire::Plug {
public:
    ScriptedPeer(std::vector<Chunk> chunks, bool echo) : chunks_(std::move(chunks)), echo_(echo) {
        peer_.set_lines(wire::kCTS | wire::kDSR);
    }
    void plugged_into(wire::Connector* c) override {
        peer_.plugged_into(c);
        clock_ = c ? &c->clock() : nullptr;
        if (c) arm_unasked();
    }
    void transmitted(const wire::Frame& f) override {
        peer_.transmitted(f);
        if (!f.rate.same_as(peer_.rate()) || !(f.format == peer_.format())) return;
        const uint64_t n = ++chars_;
        if (echo_) send_at(f.end, std::string(1, char(f.data)));
        if (f.data == '\r') {
            clock_->schedule(f.end, [this] { line_ended(); });
        } else {
            clock_->schedule(f.end + kSecond / 2, [this, n] {
                if (chars_ == n) line_ended();
            });
        }
    }
    void break_changed(bool on) override { peer_.break_changed(on); }
    void outputs_changed(uint8_t lines) override { peer_.outputs_changed(lines); }

private:
    static Time delay(uint8_t ctl) {
        static const Time kDelay[] = {0, 5 * kMilli, 20 * kMilli, 100 * kMilli, 500 * kMilli,
                                      2 * kSecond, 7 * kSecond, 30 * kSecond};
        return kDelay[ctl & 7];
    }
    Time now() const { return clock_->now(); }

    void send_at(Time at, const std::string& s) { free_ = peer_.inject_run(std::max({at, free_, now()}), s); }

    void line_ended() {
        if (next_ < chunks_.size() && !(chunks_[next_].ctl & 0x80) && !pending_) {
            pending_ = true;
            clock_->schedule(now() + delay(chunks_[next_].ctl), [this] { speak(); });
        }
    }
    void arm_unasked() {
        if (next_ < chunks_.size() && (chunks_[next_].ctl & 0x80) && !pending_) {
            pending_ = true;
            clock_->schedule(std::max(now(), free_) + delay(chunks_[next_].ctl), [this] { speak(); });
        }
    }
    void speak() {
        pending_ = false;
        if (next_ >= chunks_.size()) return;
        const Chunk& c = chunks_[next_++];
        std::string s = c.bytes;
        if ((c.ctl & 0x08) && !s.empty()) {
            const uint8_t last = uint8_t(s.back());
            s.pop_back();
            send_at(now(), s);
            free_ = peer_.inject(std::max(free_, now()), last, false, true).end;
        } else {
            send_at(now(), s);
        }
        if (c.ctl & 0x10) free_ = peer_.inject_break(std::max(free_, now()), 60 * kMilli);
        if (c.ctl & 0x20) peer_.set_line_at(free_, wire::kDCD, !(peer_.lines() & wire::kDCD));
        if (c.ctl & 0x40) {
            peer_.set_line_at(free_, wire::kRI, true);
            peer_.set_line_at(free_ + kSecond, wire::kRI, false);
        }
        arm_unasked();
    }

    wire::TestPeer peer_;
    wire::Clock* clock_ = nullptr;
    std::vector<Chunk> chunks_;
    size_t next_ = 0;
    bool pending_ = false;
    bool echo_;
    uint64_t chars_ = 0;
    Time free_ = 0;
};

bool one_of(int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); }
bool result_code(int16_t c) { return c == -1 || (c >= 0 && c <= 8) || c == 10; }

// The layer's waits for this record, in milliseconds (generous where they depend on the
// line: a character counted at 110 bit/s).
struct Bounds {
    double ib, rd, qt, eg, dt, dcd;
    int attempts;
    static constexpr double kChar = 100, kCal = 120, kLine = 41;

    explicit Bounds(const MODEM& m)
        : ib(m.ib_delay), rd(m.resp_delay), qt(m.query_tout), eg(m.esc_guard), dt(m.dt_wait), dcd(m.dcd_wait),
          attempts(m.query_retry > 1 ? m.query_retry : 1) {}

    double write() const { return kLine * (ib + 1); }
    double drain() const { return kLine * kChar + (qt * 18 / 1000 + 2) * 55; }
    double resp() const { return 3 * (rd + kCal); }
    double query() const { return attempts * (write() + drain() + resp() + 50); }
    double gocmd() const { return 2 * (2 * eg + 3 * (ib + 1) + resp() + 50); }
    double hngup() const { return 200 + 60 + gocmd() + write(); }
    double reset() const { return 12 * (20 + gocmd() + write() + query()) + 100; }
    double init() const { return 4 * query() + 100; }
    // cwait_hm with a limit: the wait, the read, and on a time-out the hang-up.
    double cwait(double seconds) const { return (18 * seconds + seconds / 5 + 2) * 55 + resp() + query() + hngup() + 100; }
    // dial_hm and ansr_hm: what comes before their result wait of `seconds` (0: no limit).
    double dial_prefix() const { return write() + drain() + dt * 500 + 200; }
    double dial_seconds() const { return 2 * (dcd + dt); }
    double ansr_prefix() const { return cwait(10) + 150 + write() + 100; }
    double ansr_seconds() const { return 2 * dcd; }
    // A wait that the cancel callback ends at `cancel_ms` from the start, after `prefix`
    // that it cannot end: the clean-up (hang-up command and hngup_hm) after it.
    double cancelled(double cancel_ms, double prefix = 0) const {
        return std::max(cancel_ms, prefix) + 2 * (resp() + query() + hngup()) + 100;
    }
};

class Harness {
public:
    explicit Harness(fuzz::Input& in) {
        const uint8_t h[12] = {in.byte(), in.byte(), in.byte(), in.byte(), in.byte(), in.byte(),
                               in.byte(), in.byte(), in.byte(), in.byte(), in.byte(), in.byte()};
        calls_ = in.bytes(3 * (1 + h[11] % 6));
        std::vector<Chunk> chunks;
        while (!in.empty()) {
            Chunk c;
            c.ctl = in.byte();
            c.bytes = in.bytes(in.pick(48));
            chunks.push_back(std::move(c));
        }
        peer_ = std::make_unique<ScriptedPeer>(std::move(chunks), h[10] & 1);
        m_ = std::make_unique<pc::Machine>();
        m_->attach(1, peer_.get());
        buf_ = m_->far_alloc(768);
        check(open_v1(1, 512, 256, 0, 0, m_->host(buf_, 768)) == RC_OK, "open_v1");
        m_->sti();
        if (h[10] & 2) setop_v1(1, 5, 1);  // XON/XOFF from the modem obeyed
        if (h[10] & 4) setop_v1(1, 9, 0);  // output without CTS
        check(struc_hm(&md_) == RC_OK, "struc_hm");
        md_->ib_delay = uint16_t(h[0] % 31);
        md_->resp_delay = uint16_t(h[1] * 4);
        md_->query_retry = int16_t(h[2] % 8 - 2);
        md_->query_tout = uint16_t(h[3] * 16);
        md_->esc_guard = uint16_t(h[4] * 8);
        md_->dt_wait = uint16_t(h[5] % 16);
        md_->dcd_wait = uint16_t(h[6] % 64);
        md_->rings = uint16_t(h[7] % 8);
        md_->model = int16_t(h[8] % 6);
        if (h[9] & 0x80) md_->esc_char = char(h[9] & 0x7F);
        for (int i = 0; i < MODEM_BAUDS; ++i)
            if (h[10] & 0x80) md_->baud_codes[i] = int16_t(in_range(h[(i + 3) % 10], 10) - 1);
    }
    ~Harness() {
        m_->attach(1, nullptr);
    }

    void run() {
        for (size_t i = 0; i + 2 < calls_.size(); i += 3) call(uint8_t(calls_[i]), uint8_t(calls_[i + 1]), uint8_t(calls_[i + 2]));
    }

private:
    static int in_range(uint8_t b, int n) { return b % n; }

    void call(uint8_t op, uint8_t a, uint8_t b) {
        const Bounds bd(*md_);
        const Time start = m_->now();
        int16_t rc = 0, code = -2, baud = -2;
        double bound = 0;
        // The result waits of dial_hm and ansr_hm have no limit when their fields give 0
        // seconds: only the cancel callback ends them.
        const int kind = (op & 0x7F) % 9;
        const bool cancel = (op & 0x80) || (kind == 3 && bd.dial_seconds() == 0) || (kind == 4 && bd.ansr_seconds() == 0);
        // The cancel callback says stop from a time of the input on.
        const double cancel_ms = double((b & 0x3F) + 1) * 500;
        g_cancel_at = cancel ? start + Time(cancel_ms * double(kMilli)) : INT64_MAX;
        VARNEL_CANCEL cb = cancel ? cancel_at_time : nullptr;
        // The bound of a wait of `seconds` after `prefix`, with the cancel callback if any.
        auto wait_bound = [&](double prefix, double seconds) {
            const double cancelled = bd.cancelled(cancel_ms, prefix);
            if (seconds <= 0) return cancelled;
            const double limited = prefix + bd.cwait(seconds);
            return cancel ? std::min(limited, cancelled) : limited;
        };
        const char* name = "";
        char text[48] = {};
        char reply[64] = {};

        // Past its bound (and a second) the call is ended where it stands.
        const double ms_for = [&] {
            switch (kind) {
            case 0: return bd.reset();
            case 1: return bd.init();
            case 2: return bd.query();
            case 3: return wait_bound(bd.dial_prefix(), bd.dial_seconds());
            case 4: return wait_bound(bd.ansr_prefix(), bd.ansr_seconds()) + bd.hngup();
            case 5: return cancel ? bd.cancelled(cancel_ms) : bd.query() + bd.cwait(0);
            case 6: {
                const int16_t s = int16_t(int8_t(a));
                return s > 0 || cancel ? wait_bound(0, s) : 0.0;
            }
            case 7: return bd.gocmd();
            default: return bd.hngup();
            }
        }();
        bound = ms_for * 1.25 + 1000;
        const Time deadline = start + Time(bound * double(kMilli));
        const uint64_t stop = m_->schedule(deadline, [this] { m_->request_stop(); });
        try {
            switch (kind) {
            case 0:
                name = "reset_hm";
                rc = reset_hm(md_, &baud, &code);
                // 101: the escape of the second pass read OK through a line error.
                check(one_of(rc, {0, 2, 3, 4, 7, 18, 50, 101, 103, 105}), "reset_hm returned " + std::to_string(rc));
                // Found (0) is an OK at a code; 103 is no OK at any; anything else ended
                // the search after an OK (the port is open, so the first look succeeds).
                check((rc == 0) == (baud != -1), "reset_hm returned " + std::to_string(rc) + " with baud code " +
                                                     std::to_string(baud));
                check((rc == 103) == (code != 0), "reset_hm returned " + std::to_string(rc) + " with result code " +
                                                      std::to_string(code));
                if (baud != -1) {
                    bool listed = false;
                    for (int i = 0; i < MODEM_BAUDS && md_->baud_codes[i] != -1; ++i) listed |= md_->baud_codes[i] == baud;
                    check(listed, "reset_hm found the modem at a code not in the list: " + std::to_string(baud));
                }
                break;
            case 1:
                name = "init_hm";
                rc = init_hm(md_, &code, a & 1);
                check(one_of(rc, {0, 2, 3, 4, 7, 12, 18, 50, 101, 102, 105}), "init_hm returned " + std::to_string(rc));
                break;
            case 2:
                name = "query_hm";
                std::snprintf(text, sizeof text, "%s", (a & 1) ? "I0" : (a & 2) ? "S0?" : "");
                rc = query_hm(md_, text, reply, &code);
                check(one_of(rc, {0, 2, 3, 7, 12, 50, 101, 102, 105}), "query_hm returned " + std::to_string(rc));
                check(std::char_traits<char>::length(reply) <= 42, "query_hm answer longer than 42");
                break;
            case 3:
                name = "dial_hm";
                std::snprintf(text, sizeof text, "%s", (a & 1) ? "(555) 000-3 ext W" : (a & 2) ? "" : "5550003");
                rc = dial_hm(md_, text, &code, cb);
                check(one_of(rc, {0, 2, 3, 7, 12, 13, 50, 101, 102, 105}), "dial_hm returned " + std::to_string(rc));
                break;
            case 4:
                name = "ansr_hm";
                rc = ansr_hm(md_, a & 1, &baud, &code, cb);
                check(one_of(rc, {0, 2, 3, 7, 12, 13, 18, 50, 101, 102, 104, 105}), "ansr_hm returned " + std::to_string(rc));
                check(one_of(baud, {-1, 2, 4, 5}), "ansr_hm baud code " + std::to_string(baud));
                break;
            case 5:
                name = "aansr_hm";
                if (!cancel) {
                    // Without a cancel callback it waits for ever by design: only its refusals.
                    rc = aansr_hm(md_, 0, a & 1, &baud, &code, nullptr);
                    check(rc == 13, "aansr_hm with no rings returned " + std::to_string(rc));
                    break;
                }
                rc = aansr_hm(md_, int16_t(int8_t(a)), b & 0x40, &baud, &code, cb);
                check(one_of(rc, {0, 2, 3, 7, 12, 13, 18, 50, 101, 102, 104, 105}), "aansr_hm returned " + std::to_string(rc));
                check(one_of(baud, {-1, 2, 4, 5}), "aansr_hm baud code " + std::to_string(baud));
                break;
            case 6: {
                name = "cwait_hm";
                const int16_t s = int16_t(int8_t(a));
                if (s <= 0 && !cancel) break;  // no limit and nothing to end it: waits for ever by design
                rc = cwait_hm(md_, s, &code, cb);
                check(one_of(rc, {0, 2, 3, 7, 12, 13, 50, 101, 102, 105}), "cwait_hm returned " + std::to_string(rc));
                break;
            }
            case 7:
                name = "gocmd_hm";
                rc = gocmd_hm(md_, &code);
                check(one_of(rc, {0, 2, 3, 7, 50, 101, 105}), "gocmd_hm returned " + std::to_string(rc));
                break;
            default:
                name = "hngup_hm";
                rc = hngup_hm(md_);
                check(one_of(rc, {0, 2, 3, 7, 105}), "hngup_hm returned " + std::to_string(rc));
                break;
            }
        } catch (const pc::MachineStop&) {
            fuzz::fail("fuzz_modem_results", std::string(name) + " did not return within " +
                                                 std::to_string(int64_t(bound)) + " ms of machine time");
        }
        m_->cancel(stop);
        if (trace_)
            std::fprintf(stderr, "%s rc=%d code=%d baud=%d %.0f ms (bound %.0f)\n", name, rc, code, baud,
                         double(m_->now() - start) / 1e6, bound);
        check(!m_->stop_requested(), std::string(name) + " returned only after its bound");
        if (code != -2) check(result_code(code), std::string(name) + " gave result code " + std::to_string(code));
        check(m_->faults().empty(), m_->faults().empty() ? "" : "machine fault: " + m_->faults().front());
        g_cancel_at = INT64_MAX;
    }

    std::unique_ptr<ScriptedPeer> peer_;  // outlives the machine it is plugged into
    std::unique_ptr<pc::Machine> m_;
    pc::FarPtr buf_;
    MODEM* md_ = nullptr;
    std::string calls_;
    const bool trace_ = std::getenv("FUZZ_TRACE") != nullptr;  // each call and its time, for a replay
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Harness h(in);
    h.run();
    return 0;
}

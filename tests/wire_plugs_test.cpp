// The line model, the loopback plug, the null-modem cable and the test peer, on a manual
// clock and a fake DTE: no PC involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wire/line.h"
#include "wire/loopback.h"
#include "wire/manual_clock.h"
#include "wire/null_modem.h"
#include "wire/test_peer.h"

using namespace wire;

namespace {

// Divisor rates: their bit times are not whole nanoseconds, so bit edges fall between ticks.
const BitRate k9600 = BitRate::from_divisor(12);
// The rates are whole multiples of one another: divisor 48 gives bits four times as long as
// divisor 12, and divisor 6 gives bits half as long. The mismatch test relies on these wide gaps.
const BitRate k2400 = BitRate::from_divisor(48);
const BitRate k19200 = BitRate::from_divisor(6);
// The third field is the stop length in half bits, so 2 is one stop bit, 4 is two and 3 is one and
// a half.
constexpr FrameFormat k8N1{8, Parity::None, 2};
constexpr FrameFormat k7E1{7, Parity::Even, 2};
constexpr FrameFormat k8O2{8, Parity::Odd, 4};
constexpr FrameFormat k5N15{5, Parity::None, 3};

// The level of every slot of a frame (start bit first), sampled mid-slot: '1' mark, '0' space.
std::string slot_levels(const Frame& f) {
    std::string s;
    // Slot i spans half bits 2i to 2i + 2, so 2i + 1 is its middle. The loop includes f.slots,
    // which does not count the start bit: an 8N1 frame yields ten characters. The extra half of a
    // 1.5 stop is not sampled here.
    for (unsigned i = 0; i <= f.slots; ++i) s += f.level_at(f.rate.at(f.start, 2 * i + 1)) ? '1' : '0';
    return s;
}

// A DTE without a UART: records what reaches its RX and input lines, and plays its outputs.
class FakeDte final : public Connector {
public:
    struct Arrival {
        Time at;  // clock time of the call
        Frame frame;
    };
    // The two times are kept apart so that a test can tell when the call was made from the moment
    // the caller gave for the level change.
    struct BreakCall {
        Time at;  // clock time of the call
        Time t;
        bool on;
    };
    struct InputsCall {
        Time at;
        uint8_t lines;
    };

    // The clock is held by reference and has to outlive the DTE.
    explicit FakeDte(ManualClock& clock) : clock_(clock) {}

    Clock& clock() override { return clock_; }
    void receive(const Frame& f) override {
        // Each frame is kept twice: as a call with its time, and on the line, where a test can
        // sample it again as a receiver would.
        arrivals.push_back({clock_.now(), f});
        line.add(f);
    }
    void receive_break(Time t, bool on) override {
        break_calls.push_back({clock_.now(), t, on});
        line.set_break(t, on);
    }
    void set_inputs(uint8_t lines) override {
        inputs_ = lines;
        input_calls.push_back({clock_.now(), lines});
    }
    uint8_t inputs() const override { return inputs_; }
    uint8_t outputs() const override { return outputs_; }
    bool sending_break() const override { return break_; }

    // The plug gets this connector and may call back before the function returns, for instance to
    // set the inputs or start a break, so tests that count calls must allow for those made here.
    void plug(Plug& p) {
        plug_ = &p;
        p.plugged_into(this);
    }
    // Must only be called while a plug is in, as the pointer is used without a check. Clearing it
    // afterwards makes later output and break changes local to the DTE.
    void unplug() {
        plug_->plugged_into(nullptr);
        plug_ = nullptr;
    }
    void set_outputs(uint8_t lines) {
        // The new state is stored before the plug is told, so a plug that reads outputs() during
        // the call sees the new value. It is also stored with no plug in, which lets a plug that
        // arrives later pick it up.
        outputs_ = lines;
        if (plug_) plug_->outputs_changed(lines);
    }
    void set_break(bool on) {
        break_ = on;
        if (plug_) plug_->break_changed(on);
    }
    // The whole frame is handed over at the moment its start bit begins, and the clock does not
    // move. With no plug the frame is still built and returned, but goes nowhere.
    Frame send(uint8_t byte, BitRate rate = k9600, FrameFormat fmt = k8N1) {
        Frame f = Frame::make(clock_.now(), rate, fmt, byte);
        if (plug_) plug_->transmitted(f);
        return f;
    }
    // Back to back, as a UART with a full queue sends; the clock ends after the last frame.
    std::vector<Frame> send_run(std::string_view bytes, BitRate rate = k9600,
                                FrameFormat fmt = k8N1) {
        std::vector<Frame> out;
        for (char ch : bytes) {
            out.push_back(send(uint8_t(ch), rate, fmt));
            // Moving to the end of this frame makes the next one start exactly there. It also runs
            // whatever the clock has scheduled in between, so a peer's injected traffic can arrive
            // in the middle of a run.
            clock_.advance_to(out.back().end);
        }
        return out;
    }

    Line line;  // what arrived on RX
    std::vector<Arrival> arrivals;
    std::vector<BreakCall> break_calls;
    std::vector<InputsCall> input_calls;

private:
    ManualClock& clock_;
    // Null while nothing is plugged in.
    Plug* plug_ = nullptr;
    uint8_t inputs_ = 0;
    uint8_t outputs_ = 0;
    bool break_ = false;
};

// ---------------------------------------------------------------------------------------
// The line model

struct FrameCase {
    const char* name;
    FrameFormat format;
    uint8_t data;
    bool bad_parity, bad_stop;
    // Data bits go out lowest first. 0x41 becomes 0, then 10000010, then 1, which gives
    // "0100000101".
    const char* levels;   // start bit, data, parity, whole stop bits
    // 8N1 has 1 + 8 + 1 bits, so 20 halves; 8O2 has 1 + 8 + 1 + 2 bits, so 24; 5N1.5 has 2 + 10 +
    // 3 halves, so 15.
    uint64_t halves;      // frame length in half bits
    bool parity_ok, stop_ok;
};

TEST(WireLineFrame, MakeGivesTheLevelsAndEndOfEachFormat) {
    // In 7E1, 0x43 has three ones, so even parity adds a fourth and the parity slot is 1; the
    // bad-parity case flips just that slot. 0xC3 must give the same levels, because its top bit
    // does not fit in seven data bits. Odd parity over a zero byte also needs a 1.
    const FrameCase cases[] = {
        {"8N1 'A'", k8N1, 0x41, false, false, "0100000101", 20, true, true},
        {"8N1 bad stop", k8N1, 0x41, false, true, "0100000100", 20, true, false},
        {"7E1 three ones", k7E1, 0x43, false, false, "0110000111", 20, true, true},
        {"7E1 bad parity", k7E1, 0x43, true, false, "0110000101", 20, false, true},
        {"7E1 drops bit 7", k7E1, 0xC3, false, false, "0110000111", 20, true, true},
        {"8O2 zero", k8O2, 0x00, false, false, "000000000111", 24, true, true},
        {"5N1.5", k5N15, 0x15, false, false, "0101011", 15, true, true},
        {"5N1.5 masks to 5 bits", k5N15, 0xF5, false, false, "0101011", 15, true, true},
        {"5N1.5 bad stop", k5N15, 0x15, false, true, "0101010", 15, true, false},
    };
    const Time start = 1234567;
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = Frame::make(start, k9600, c.format, c.data, c.bad_parity, c.bad_stop);
        EXPECT_EQ(slot_levels(f), c.levels);
        EXPECT_EQ(f.end, k9600.at(start, c.halves));
        EXPECT_EQ(f.parity_ok(), c.parity_ok);
        EXPECT_EQ(f.stop_ok(), c.stop_ok);
        // A frame covers its start but not its end: the line is mark one tick before, space at the
        // start tick and mark again at the end tick. That is what lets another frame begin exactly
        // at the end.
        EXPECT_TRUE(f.level_at(start - 1));
        EXPECT_FALSE(f.level_at(start));
        EXPECT_TRUE(f.level_at(f.end));
        // The half stop bit of 1.5 is mark even after a bad first stop bit.
        if (c.format.stop_halves == 3) {
            // For 5N1.5 this is one tick past half bit 14 of 15, just inside the extra half that
            // slot_levels does not look at.
            EXPECT_TRUE(f.level_at(k9600.at(start, c.halves - 1) + 1));
        }
    }
}

TEST(WireLineNextFall, FindsEveryFallAcrossBackToBackFrames) {
    // 0xB5 and 0x5A have falls inside the frame; the second frame's start bit follows the
    // first one's stop bit with no idle time between.
    Line line;
    Frame a = Frame::make(5000, k9600, k8N1, 0xB5);
    Frame b = Frame::make(a.end, k9600, k8N1, 0x5A);
    line.add(a);
    line.add(b);

    std::vector<Time> scanned;
    // Brute force serves as the reference: every tick is compared with the one before it, and a
    // fall is the first space tick after a mark tick. The two frames hold eight falls, four each,
    // counting both start bits.
    for (Time t = 0; t <= b.end + 1000; ++t)
        if (line.level_at(t - 1) && !line.level_at(t)) scanned.push_back(t);

    std::vector<Time> found;
    for (Time from = 0;;) {
        auto f = line.next_fall(from);
        if (!f) break;
        found.push_back(*f);
        // The search resumes one tick after the fall just found, so that the same fall is not
        // reported again and the loop can end.
        from = *f + 1;
    }
    EXPECT_EQ(found, scanned);
    // Two empty lists would also compare equal, so the size and the two start bits are checked on
    // their own. The fall at b.start is the one with no idle time before it.
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found.front(), a.start);
    EXPECT_NE(std::find(found.begin(), found.end(), b.start), found.end());
}

// The bad_ flags say how the frame is damaged when it is made; the _error flags say what the
// receiver must then report.
struct SampleCase {
    const char* name;
    FrameFormat format;
    uint8_t data;
    bool bad_parity, bad_stop;
    bool parity_error, framing_error;
};

TEST(WireLineSample, ReportsParityAndFramingErrors) {
    const SampleCase cases[] = {
        {"clean", k7E1, 0x55, false, false, false, false},
        {"bad parity", k7E1, 0x55, true, false, true, false},
        {"bad stop", k8N1, 0xA5, false, true, false, true},
        {"bad stop, 1.5 stop bits", k5N15, 0x11, false, true, false, true},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        Frame f = Frame::make(1000, k9600, c.format, c.data, c.bad_parity, c.bad_stop);
        line.add(f);
        auto r = sample_char(line, f.start, k9600, c.format);
        ASSERT_TRUE(r);
        // The damaged characters must still deliver their data: an error flag comes with the byte
        // and does not replace it.
        EXPECT_EQ(r->data, f.data);
        EXPECT_EQ(r->parity_error, c.parity_error);
        EXPECT_EQ(r->framing_error, c.framing_error);
        // A bad stop bit after non-zero data is a framing error only; it must not be taken for a
        // break.
        EXPECT_FALSE(r->brk);
        EXPECT_EQ(r->time, char_complete_after(f.start, k9600, c.format));
    }
}

TEST(WireLineSample, BreakIsAZeroCharacterWithBreakAndFramingError) {
    Line line;
    const Time on = 2000;
    line.set_break(on, true);
    // An 8N1 character lasts about 1.04 ms at this rate, so 3 ms of space covers the start bit,
    // all data bits and the stop bit.
    line.set_break(on + 3 * kMilli, false);
    auto r = sample_char(line, on, k9600, k8N1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, 0);
    EXPECT_TRUE(r->brk);
    EXPECT_TRUE(r->framing_error);

    // A held break is one character: the receiver waits for mark before hunting again.
    Receiver rx(k9600, k8N1);
    rx.line().set_break(on, true);
    // The break is never ended here. 20 ms would hold about 19 characters, so a receiver that
    // started again on the continuing space would return many instead of one.
    auto got = rx.take_until(on + 20 * kMilli);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].brk);
}

// ---------------------------------------------------------------------------------------
// Loopback plug

struct MapCase {
    uint8_t outputs, inputs;
};
// Shared by the loopback and the null-modem tests, since both wire the lines alike: DTR drives DSR
// and DCD together, RTS drives CTS, and OUT1 and OUT2 lead nowhere.
const MapCase kLoopMap[] = {
    {0, 0},
    {kDTR, kDSR | kDCD},
    {kRTS, kCTS},
    {kOUT1 | kOUT2, 0},
    {kDTR | kRTS | kOUT1 | kOUT2, kCTS | kDSR | kDCD},
};

TEST(WirePlugsLoopback, FeedsOutputsBackAsInputs) {
    ManualClock clock;
    for (const MapCase& c : kLoopMap) {
        // Without the cast a uint8_t would be printed as a character, not as a number.
        SCOPED_TRACE(int(c.outputs));
        // On a change of the outputs...
        FakeDte dte(clock);
        LoopbackPlug plug;
        dte.plug(plug);
        dte.set_outputs(c.outputs);
        EXPECT_EQ(dte.inputs(), c.inputs);
        // ...and at once when plugged into a DTE whose outputs are already up.
        FakeDte ready(clock);
        // No plug is in yet, so this only stores the state; the plug has to read it when it goes
        // in.
        ready.set_outputs(c.outputs);
        ready.input_calls.clear();
        LoopbackPlug plug2;
        ready.plug(plug2);
        // Exactly one call is expected even when no output is up, so the plug must set the inputs
        // on going in whether or not they change.
        ASSERT_EQ(ready.input_calls.size(), 1u);
        EXPECT_EQ(ready.inputs(), c.inputs);
    }
}

TEST(WirePlugsLoopback, EchoesFramesAndBreaksAtOnce) {
    ManualClock clock;
    FakeDte dte(clock);
    LoopbackPlug plug;
    dte.plug(plug);
    EXPECT_EQ(plug.connector(), &dte);

    clock.advance_to(kMilli);
    Frame f = dte.send('Z');
    ASSERT_EQ(dte.arrivals.size(), 1u);
    // The echo arrives when the frame starts, not when its last bit is over; the times inside the
    // frame carry the rest.
    EXPECT_EQ(dte.arrivals[0].at, kMilli);
    EXPECT_EQ(dte.arrivals[0].frame.start, f.start);
    EXPECT_EQ(dte.arrivals[0].frame.data, 'Z');

    clock.advance_to(3 * kMilli);
    dte.set_break(true);
    clock.advance_to(5 * kMilli);
    dte.set_break(false);
    ASSERT_EQ(dte.break_calls.size(), 2u);
    EXPECT_EQ(dte.break_calls[0].t, 3 * kMilli);
    EXPECT_TRUE(dte.break_calls[0].on);
    EXPECT_EQ(dte.break_calls[1].t, 5 * kMilli);
    EXPECT_FALSE(dte.break_calls[1].on);
    // The break lasted 2 ms, longer than one character of about 1.04 ms, so it samples as a break.
    auto r = sample_char(dte.line, 3 * kMilli, k9600, k8N1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->brk);

    // Plugged into a DTE already holding a break: RX goes to space at once.
    FakeDte held(clock);
    held.set_break(true);
    LoopbackPlug plug2;
    held.plug(plug2);
    ASSERT_EQ(held.break_calls.size(), 1u);
    EXPECT_TRUE(held.break_calls[0].on);
    EXPECT_EQ(held.break_calls[0].t, clock.now());

    // Pulled out: nothing comes back.
    dte.unplug();
    dte.send('Q');
    // Still the one arrival from 'Z'.
    EXPECT_EQ(dte.arrivals.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Null-modem cable

TEST(WirePlugsNullModem, CrossesDataBreaksAndLinesBothWays) {
    ManualClock clock;
    FakeDte a(clock), b(clock);
    NullModemCable cable;
    a.plug(cable.end(0));
    b.plug(cable.end(1));
    EXPECT_EQ(cable.connector(0), &a);
    EXPECT_EQ(cable.connector(1), &b);

    for (const MapCase& c : kLoopMap) {
        SCOPED_TRACE(int(c.outputs));
        a.set_outputs(c.outputs);
        // Only one side has lines up at each check, so a cable that echoed a side's own outputs
        // would be caught by the zero expected on that side.
        b.set_outputs(0);
        EXPECT_EQ(b.inputs(), c.inputs);
        EXPECT_EQ(a.inputs(), 0);
        b.set_outputs(c.outputs);
        a.set_outputs(0);
        EXPECT_EQ(a.inputs(), c.inputs);
        EXPECT_EQ(b.inputs(), 0);
    }

    clock.advance_to(kMilli);
    a.send('x');
    clock.advance_to(2 * kMilli);
    b.send('y');
    ASSERT_EQ(b.arrivals.size(), 1u);
    ASSERT_EQ(a.arrivals.size(), 1u);
    EXPECT_EQ(b.arrivals[0].frame.data, 'x');
    EXPECT_EQ(b.arrivals[0].at, kMilli);
    EXPECT_EQ(a.arrivals[0].frame.data, 'y');
    EXPECT_EQ(a.arrivals[0].at, 2 * kMilli);

    clock.advance_to(3 * kMilli);
    a.set_break(true);
    clock.advance_to(4 * kMilli);
    a.set_break(false);
    // One side's break ends at the same tick as the other's begins. The counts below, two calls on
    // b and one on a, show that each side gets only the other's changes.
    b.set_break(true);
    ASSERT_EQ(b.break_calls.size(), 2u);
    EXPECT_EQ(b.break_calls[0].t, 3 * kMilli);
    EXPECT_TRUE(b.break_calls[0].on);
    EXPECT_EQ(b.break_calls[1].t, 4 * kMilli);
    EXPECT_FALSE(b.break_calls[1].on);
    ASSERT_EQ(a.break_calls.size(), 1u);
    EXPECT_EQ(a.break_calls[0].t, 4 * kMilli);
    EXPECT_TRUE(a.break_calls[0].on);
}

TEST(WirePlugsNullModem, AFreeEndLosesTrafficAndLeavesTheOtherInputsOff) {
    ManualClock clock;
    FakeDte a(clock), b(clock);
    NullModemCable cable;
    a.set_outputs(kDTR | kRTS);
    a.plug(cable.end(0));
    EXPECT_EQ(a.inputs(), 0);
    // The inputs start at 0 anyway, so the value alone proves nothing; a recorded call shows that
    // the cable did drive them.
    ASSERT_FALSE(a.input_calls.empty());
    a.send('x');
    a.set_break(true);
    // Ended before b comes, so b must not be told of it: further down, b's only break call is the
    // one from its second plugging in.
    a.set_break(false);
    EXPECT_TRUE(b.arrivals.empty());
    EXPECT_TRUE(b.break_calls.empty());

    // The other DTE comes with its lines up and a break held: both sides see it all at once.
    clock.advance_to(kMilli);
    b.set_outputs(kDTR | kRTS);
    b.set_break(true);
    b.plug(cable.end(1));
    EXPECT_EQ(a.inputs(), kCTS | kDSR | kDCD);
    EXPECT_EQ(b.inputs(), kCTS | kDSR | kDCD);
    ASSERT_EQ(a.break_calls.size(), 1u);
    EXPECT_TRUE(a.break_calls[0].on);
    EXPECT_EQ(a.break_calls[0].t, kMilli);

    // Pulled out again: A's inputs drop and the break it was getting ends.
    clock.advance_to(2 * kMilli);
    b.unplug();
    EXPECT_EQ(a.inputs(), 0);
    ASSERT_EQ(a.break_calls.size(), 2u);
    EXPECT_FALSE(a.break_calls[1].on);
    EXPECT_EQ(a.break_calls[1].t, 2 * kMilli);
    a.set_break(true);  // lost, but still held when B comes back
    // With b unplugged this reaches nobody. It keeps a from getting a new break when b returns,
    // which is why a's count stays at two.
    b.set_break(false);
    a.set_outputs(kRTS);
    b.plug(cable.end(1));
    EXPECT_EQ(b.inputs(), kCTS);
    ASSERT_EQ(b.break_calls.size(), 1u);
    EXPECT_TRUE(b.break_calls[0].on);
    EXPECT_EQ(a.break_calls.size(), 2u);
    // The ends are numbered 0 and 1.
    EXPECT_THROW(cable.end(2), std::out_of_range);
}

// ---------------------------------------------------------------------------------------
// Test peer

class WirePlugsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        dte.plug(peer);
        // Plugging in sets the inputs once; dropping that call lets the tests count only what they
        // cause themselves.
        dte.input_calls.clear();
    }
    ManualClock clock;
    // Declared after the clock, because members are built in order and the DTE binds to it.
    FakeDte dte{clock};
    TestPeer peer{k9600, k8N1};
};

TEST_F(WirePlugsPeer, InjectedCharactersArriveAtTheirTimesWithTheirMarks) {
    peer.set_format(k9600, k7E1);
    struct Case {
        Time at;
        uint8_t data;
        bool bad_parity, bad_stop;
    } cases[] = {
        {1 * kMilli, 'A', false, false},
        {2 * kMilli, 'B', true, false},
        {3 * kMilli, 'C', false, true},
        {4 * kMilli, 'D', true, true},
    };
    // A 7E1 character takes about 1.04 ms, a little more than the 1 ms between these, yet each one
    // must start at exactly the time asked for.
    for (const Case& c : cases) peer.inject(c.at, c.data, c.bad_parity, c.bad_stop);

    // One tick before the first character is due, nothing may have been delivered.
    clock.advance_to(kMilli - 1);
    EXPECT_TRUE(dte.arrivals.empty());
    clock.advance_to(10 * kMilli);
    ASSERT_EQ(dte.arrivals.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const Frame& f = dte.arrivals[i].frame;
        EXPECT_EQ(dte.arrivals[i].at, c.at);
        EXPECT_EQ(f.start, c.at);
        EXPECT_EQ(f.format, k7E1);
        EXPECT_TRUE(f.rate.same_as(k9600));
        auto r = sample_char(dte.line, f.start, k9600, k7E1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, c.data);
        EXPECT_EQ(r->parity_error, c.bad_parity);
        EXPECT_EQ(r->framing_error, c.bad_stop);
    }
}

TEST_F(WirePlugsPeer, InjectionIsNeverBeforeThePresent) {
    clock.advance_to(5 * kMilli);
    Frame f = peer.inject(kMilli, 'x');
    // A time already past is moved up to the present, and the returned frame shows the start
    // really used.
    EXPECT_EQ(f.start, 5 * kMilli);
    EXPECT_TRUE(dte.arrivals.empty());  // handed over by the clock, not from inside inject
    // Advancing by nothing still runs what is due at the current time.
    clock.advance(0);
    ASSERT_EQ(dte.arrivals.size(), 1u);
    EXPECT_EQ(dte.arrivals[0].at, 5 * kMilli);
}

TEST_F(WirePlugsPeer, RunIsBackToBackAndDecodes) {
    Time end = peer.inject_run(kMilli, "abc");
    clock.advance_to(end);
    ASSERT_EQ(dte.arrivals.size(), 3u);
    EXPECT_EQ(dte.arrivals[0].frame.start, kMilli);
    for (size_t i = 1; i < 3; ++i) {
        // Each frame begins where the one before it ended, and is handed over at its own start
        // rather than with the rest of the run.
        EXPECT_EQ(dte.arrivals[i].frame.start, dte.arrivals[i - 1].frame.end);
        EXPECT_EQ(dte.arrivals[i].at, dte.arrivals[i].frame.start);
    }
    EXPECT_EQ(end, dte.arrivals[2].frame.end);
    EXPECT_EQ(end - kMilli, 3 * peer.char_time());

    Receiver rx(k9600, k8N1);
    for (const auto& a : dte.arrivals) rx.line().add(a.frame);
    std::string got;
    for (const Received& r : rx.take_until(end)) got += char(r.data);
    EXPECT_EQ(got, "abc");
}

TEST_F(WirePlugsPeer, BreakLastsItsDuration) {
    // The second argument is a length, not an end time; the return value is when the line goes
    // back to mark, 1 + 5 = 6 ms.
    Time off = peer.inject_break(kMilli, 5 * kMilli);
    EXPECT_EQ(off, 6 * kMilli);
    clock.advance_to(kMilli - 1);
    EXPECT_TRUE(dte.break_calls.empty());
    clock.advance_to(10 * kMilli);
    ASSERT_EQ(dte.break_calls.size(), 2u);
    EXPECT_EQ(dte.break_calls[0].at, kMilli);
    EXPECT_EQ(dte.break_calls[0].t, kMilli);
    EXPECT_TRUE(dte.break_calls[0].on);
    EXPECT_EQ(dte.break_calls[1].at, 6 * kMilli);
    EXPECT_EQ(dte.break_calls[1].t, 6 * kMilli);
    EXPECT_FALSE(dte.break_calls[1].on);
    // The end is exclusive: space up to the last tick before 6 ms, mark from 6 ms on.
    EXPECT_FALSE(dte.line.level_at(6 * kMilli - 1));
    EXPECT_TRUE(dte.line.level_at(6 * kMilli));
    auto r = sample_char(dte.line, kMilli, k9600, k8N1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->brk);
}

TEST_F(WirePlugsPeer, InputLinesChangeAtTheirTimes) {
    peer.set_line(kDSR, true);
    peer.set_line_at(1 * kMilli, kCTS, true);
    peer.set_line_at(2 * kMilli, kDSR, false);
    // This replaces the whole set, where set_line_at changes only the lines named. So CTS, still
    // up after 2 ms, is gone at 3 ms without being cleared by name.
    peer.set_lines_at(3 * kMilli, kDCD | kRI);
    peer.set_line_at(4 * kMilli, kRI, false);
    clock.advance_to(10 * kMilli);

    const FakeDte::InputsCall want[] = {
        {0, kDSR},
        {1 * kMilli, kDSR | kCTS},
        {2 * kMilli, kCTS},
        {3 * kMilli, kDCD | kRI},
        {4 * kMilli, kDCD},
    };
    ASSERT_EQ(dte.input_calls.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dte.input_calls[i].at, want[i].at);
        EXPECT_EQ(dte.input_calls[i].lines, want[i].lines);
    }
    EXPECT_EQ(peer.lines(), kDCD);

    // Lines set while out are put on the DTE when the peer goes in.
    dte.unplug();
    // Setting lines is allowed with no DTE connected, unlike injecting a character, which throws.
    peer.set_lines(kCTS | kDSR);
    dte.plug(peer);
    EXPECT_EQ(dte.inputs(), kCTS | kDSR);
}

TEST_F(WirePlugsPeer, DecodesDteFramesAtAMatchingRate) {
    clock.advance_to(kMilli);
    std::vector<Frame> frames = dte.send_run("Hello");
    // The peer offers two views: the frames as the DTE handed them over, and the characters its
    // own receiver reads from the line levels. Only the second depends on the peer's rate and
    // format.
    EXPECT_EQ(peer.sent_text(), "Hello");
    ASSERT_EQ(peer.sent().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(peer.sent_start(i), frames[i].start);
        EXPECT_EQ(peer.sent()[i].data, frames[i].data);
    }
    // Asking past the last frame gives an empty result.
    EXPECT_FALSE(peer.sent_start(5));

    EXPECT_EQ(peer.decoded_text(), "Hello");
    const auto& got = peer.decoded();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].time, char_complete_after(frames[i].start, k9600, k8N1));
        EXPECT_FALSE(got[i].parity_error || got[i].framing_error || got[i].brk);
    }

    // A character counts only once the receiver has all of it.
    Frame f = dte.send('!');
    Time done = char_complete_after(f.start, k9600, k8N1);
    // The frame has already been handed over, but one tick before completion it must not show in
    // the decoded text.
    clock.advance_to(done - 1);
    EXPECT_EQ(peer.decoded_text(), "Hello");
    clock.advance_to(done);
    EXPECT_EQ(peer.decoded_text(), "Hello!");
}

TEST_F(WirePlugsPeer, AMismatchedRateDoesNotDecodeTheSameBytes) {
    const std::string text = "The quick brown fox";
    // 9000 is only about 6% slow, but the error adds up: the middle of the last data bit, 8.5 bits
    // in at 9000, falls 9.07 bits in at 9600, which is already the stop bit.
    const BitRate wrong[] = {k2400, k19200, BitRate::from_bps(9000)};
    for (const BitRate& rate : wrong) {
        SCOPED_TRACE(rate.bps());
        ManualClock clk;
        FakeDte d(clk);
        TestPeer p(rate, k8N1);
        d.plug(p);
        d.send_run(text);
        // The slowest receiver needs about 4.2 ms for a character, so it gets time to finish the
        // last one.
        clk.advance(20 * kMilli);
        EXPECT_EQ(p.sent_text(), text);
        EXPECT_NE(p.decoded_text(), text);
        // A receiver that returned nothing would also differ from the text, so some wrong
        // characters are required.
        EXPECT_FALSE(p.decoded().empty());
    }
}

TEST_F(WirePlugsPeer, ObservesOutputsAndBreaksWithTheirTimes) {
    clock.advance_to(1 * kMilli);
    dte.set_outputs(kDTR | kRTS);
    clock.advance_to(2 * kMilli);
    dte.set_outputs(kDTR);
    clock.advance_to(3 * kMilli);
    dte.set_break(true);
    clock.advance_to(6 * kMilli);
    dte.set_break(false);
    dte.set_outputs(kDTR | kRTS | kOUT2);
    clock.advance_to(10 * kMilli);

    EXPECT_EQ(peer.output_change(kDTR, true), 1 * kMilli);
    EXPECT_EQ(peer.output_change(kRTS, false), 2 * kMilli);
    // The third argument is where the search begins. One tick past 1 ms skips the first rise of
    // RTS and finds the second, at 6 ms.
    EXPECT_EQ(peer.output_change(kRTS, true, 1 * kMilli + 1), 6 * kMilli);
    EXPECT_EQ(peer.output_change(kOUT2, true), 6 * kMilli);
    // DTR went up once and stayed up, so no fall is found.
    EXPECT_FALSE(peer.output_change(kDTR, false));
    EXPECT_EQ(peer.dte_outputs(), kDTR | kRTS | kOUT2);

    std::vector<PeerEvent> breaks;
    for (const PeerEvent& e : peer.events())
        if (e.kind == PeerEvent::Break) breaks.push_back(e);
    ASSERT_EQ(breaks.size(), 2u);
    EXPECT_EQ(breaks[0].time, 3 * kMilli);
    EXPECT_TRUE(breaks[0].on);
    EXPECT_EQ(breaks[1].time, 6 * kMilli);
    EXPECT_FALSE(breaks[1].on);
    // The peer's receiver sees the break as one break character.
    ASSERT_EQ(peer.decoded().size(), 1u);
    EXPECT_TRUE(peer.decoded()[0].brk);
}

// One scenario touching every kind of event.
std::string run_scenario(Time shift) {
    ManualClock clock;
    FakeDte dte(clock);
    // Raised before plugging in, so that the trace's plug line shows DTR.
    dte.set_outputs(kDTR);
    TestPeer peer(k9600, k8N1);
    dte.plug(peer);
    peer.set_line_at(kMilli, kCTS, true);
    peer.inject(2 * kMilli + shift, 'p', false, true);
    peer.inject_break(5 * kMilli, kMilli);
    clock.advance_to(kMilli + 500 * kMicro);
    dte.set_outputs(kDTR | kRTS);
    // The two characters take from 1.5 ms to about 3.58 ms, so the character injected at 2 ms
    // arrives while they are being sent. Traffic in both directions is thus mixed in one trace.
    dte.send_run("ok");
    dte.set_break(true);
    clock.advance(2 * kMilli);
    dte.set_break(false);
    clock.advance_to(10 * kMilli);
    return peer.trace();
}

TEST_F(WirePlugsPeer, TraceIsTheSameForTheSameRun) {
    std::string a = run_scenario(0);
    EXPECT_EQ(a, run_scenario(0));
    // A move of a single nanosecond has to show in the trace.
    EXPECT_NE(a, run_scenario(1));
    // One line per event: plug, inputs at plug, CTS, outputs, 2 sent, 2 decoded, break on/off,
    // the break character, injected frame, injected break on/off.
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 14) << a;
    EXPECT_NE(a.find("0 plug out DTR\n"), std::string::npos) << a;
    EXPECT_NE(a.find("1000000 peer in CTS\n"), std::string::npos) << a;
    EXPECT_NE(a.find("1500000 dte out DTR+RTS\n"), std::string::npos) << a;
    EXPECT_NE(a.find("1500000 dte sent 0x6F 9600 8N1\n"), std::string::npos) << a;
    EXPECT_NE(a.find("2000000 peer sent 0x70 9600 8N1 bad-stop\n"), std::string::npos) << a;
    EXPECT_NE(a.find("5000000 peer break on\n"), std::string::npos) << a;
}

TEST_F(WirePlugsPeer, PullingOutCancelsWhatIsPending) {
    peer.inject(5 * kMilli, 'x');
    peer.inject_break(6 * kMilli, kMilli);
    peer.set_line_at(7 * kMilli, kDCD, true);
    clock.advance_to(kMilli);
    dte.unplug();
    clock.advance_to(20 * kMilli);
    EXPECT_TRUE(dte.arrivals.empty());
    EXPECT_TRUE(dte.break_calls.empty());
    // Pulling out makes no last call to the DTE's inputs either: the list has been empty since
    // SetUp.
    EXPECT_TRUE(dte.input_calls.empty());
    // The cancelled DCD change must not take effect on the peer's own state later on.
    EXPECT_EQ(peer.lines(), 0);
    // The time is still ahead, so it is the missing DTE that makes this throw.
    EXPECT_THROW(peer.inject(30 * kMilli, 'y'), std::logic_error);
    EXPECT_NE(peer.trace().find("1000000 unplug\n"), std::string::npos);
}

}  // namespace

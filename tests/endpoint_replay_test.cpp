// The replay wire: a session recorded through the trace tap (against the virtual modem or
// a scripted test peer) is played back to a PC that does the same, slower, or something
// else; and the trace reader's errors. Virtual time throughout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "endpoint/replay.h"
#include "endpoint/trace.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/hayes_modem.h"
#include "wire/phone_exchange.h"
#include "wire/test_peer.h"

namespace {

using endpoint::Recording;
using endpoint::Replay;
using endpoint::Trace;
using pc::Uart;
using pctest::kMilli;
using pctest::Time;
using namespace serial_reg;

// The PC's side of a session, polled through the UART's registers.
struct Program {
    // The machine is borrowed, not owned, and must outlive the Program. It has to stay declared
    // before `u`, because members are initialised in declaration order and `u` is built from it.
    pc::Machine& m;
    pctest::UartPorts u{m, 0x3F8};
    std::string got;  // everything received
    // One letter for each error bit seen, in the order the characters were read, so two sessions
    // can be compared as plain strings.
    std::string lsr_errors;

    void send(std::string_view s) {
        for (char c : s) {
            pctest::run_until_true(m, [&] { return u.rd(UART_LSR) & UART_LSR_THRE; }, 100 * kMilli);
            u.wr(UART_TX, uint8_t(c));
        }
    }
    bool read_until(std::string_view want, Time limit) {
        size_t from = got.size();
        return pctest::run_until_true(
            m,
            [&] {
                uint8_t lsr;
                while ((lsr = u.rd(UART_LSR)) & (UART_LSR_DR | UART_LSR_BI)) {
                    if (lsr & UART_LSR_PE) lsr_errors += 'P';
                    if (lsr & UART_LSR_FE) lsr_errors += 'F';
                    if (lsr & UART_LSR_BI) lsr_errors += 'B';
                    got += char(u.rd(UART_RX));
                }
                return got.find(want, from) != std::string::npos;
            },
            limit);
    }
    void idle(Time dt) { pctest::run_until_true(m, [] { return false; }, dt); }
};

// The usual PC program against a modem: 2400 8N1, DTR and RTS up, two commands each
// answered with OK, then DTR down. `pause` is how long it thinks before each command.
struct Script {
    Time pause = 100 * kMilli;
    // The UART's base rate is 115200, so 115200 / 48 gives 2400 bps; the rate case below uses 12
    // for 9600.
    uint16_t divisor = 48;
    uint8_t mcr = 0x0B;                              // DTR RTS OUT2
    std::vector<std::string> commands{"AT\r", "ATI0\r"};
    std::string after;                               // sent at the end
    bool hang_up = true;
};

void run_script(Program& p, const Script& s) {
    p.u.set_line(s.divisor, 0x03);
    p.u.wr(UART_MCR, s.mcr);
    for (const std::string& c : s.commands) {
        p.idle(s.pause);
        p.send(c);
        p.read_until("OK\r\n", 2000 * kMilli);
    }
    p.send(s.after);
    p.idle(50 * kMilli);
    if (s.hang_up) p.u.wr(UART_MCR, 0x08);
    p.idle(50 * kMilli);
}

std::string trace_text(const Trace& t) {
    std::string s = "# varnel line trace 1\n";
    for (const std::string& l : t.lines()) s += l + "\n";
    return s;
}

// One session on COM1 with `plug` behind a tap; the trace's lines.
template <class Plug, class Body>
std::vector<std::string> session(Plug& plug, Body body, Trace& trace) {
    // The tap is declared before the machine so that it is destroyed after it; the machine holds a
    // pointer to it while it is attached.
    endpoint::TraceTap tap(trace, 1, plug, "wire");
    pc::Machine m;
    m.attach(1, &tap);
    Program p{m};
    body(p);
    // Unplugged before the lines are collected, so the end of the connection belongs to the
    // session and its events are in the result.
    m.attach(1, nullptr);
    return trace.lines();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// parse the caller carries on with whatever `r` then holds.
Recording parse_ok(const std::string& text, int com = 1) {
    Recording r;
    std::string err = Recording::parse(text, "rec.trace", com, r);
    EXPECT_EQ(err, "");
    return r;
}

// The events of a trace without their times, the plug lines and the replay's own.
std::vector<std::string> played(const std::vector<std::string>& lines, bool with_time) {
    // Lines that do not parse are skipped as well. With `with_time` false, two sessions compare
    // equal when the same events came in the same order, whenever they came.
    std::vector<std::string> v;
    for (const std::string& l : lines) {
        Trace::Parsed p;
        if (!Trace::parse(l, p) || p.event == "open" || p.event == "close" || p.event == "plug" ||
            p.event == "unplug" || p.event == "replay")
            continue;
        v.push_back((with_time ? Trace::time_text(p.time) + " " : "") + p.event + " " + p.fields);
    }
    return v;
}

struct ModemRecording : ::testing::Test {
    // The exchange and the modem exist only in here. By the time a test replays, all that is left
    // of them is the recorded text, so the answers a replayed program gets can come only from the
    // recording.
    void SetUp() override {
        wire::PhoneExchange exchange;
        wire::HayesModem modem(&exchange, "5550001");
        Trace trace;
        recorded = session(modem, [&](Program& p) { run_script(p, Script{}); recorded_got = p.got; }, trace);
        text = trace_text(trace);
    }
    // Replays the recording to a program running `s`; the replay's trace and divergence.
    struct Result {
        std::vector<std::string> lines;
        std::string got, divergence;
        int reported = 0;
    };
    Result replay(const Script& s) {
        Result r;
        Trace trace;
        // The player and the tap in session() write to the same trace, so the player's own
        // `replay` events stand in sequence with the line events around them.
        Replay player(parse_ok(text), &trace, 1);
        player.on_divergence = [&](const std::string&) { ++r.reported; };
        r.lines = session(player, [&](Program& p) { run_script(p, s); r.got = p.got; }, trace);
        // Read only after session() has unplugged the player, because stopping short of the
        // recording's end shows up only when the plug is pulled.
        r.divergence = player.divergence();
        return r;
    }
    std::vector<std::string> recorded;
    std::string recorded_got, text;
};

TEST_F(ModemRecording, TheSameProgramGetsTheSameLineToTheNanosecond) {
    // Without this check a silent modem would let the test pass by comparing two empty sessions.
    ASSERT_NE(recorded_got.find("OK\r\n"), std::string::npos) << "the modem did not answer";
    Result r = replay(Script{});
    EXPECT_EQ(r.divergence, "");
    EXPECT_EQ(r.reported, 0);
    EXPECT_EQ(r.got, recorded_got);
    EXPECT_EQ(played(r.lines, true), played(recorded, true));
}

TEST_F(ModemRecording, ASlowerProgramGetsEachAnswerAsLongAfterItsRequest) {
    Script slow;
    slow.pause = 700 * kMilli;
    Result r = replay(slow);
    EXPECT_EQ(r.divergence, "");
    EXPECT_EQ(r.got, recorded_got);
    // Same events; each far-side event as long after the PC's event before it as recorded.
    auto gaps = [](const std::vector<std::string>& lines) {
        std::vector<std::string> v;
        // The PC's events are listed without times, since those are expected to move. A far-side
        // event carries its distance from the latest tx or out: an rx at 0.130 s after a tx at
        // 0.100 s is listed with a gap of 0.030 s, and keeps it if both move by the same amount.
        // Before the first PC event the gap counts from time 0.
        Time last_pc = 0;
        for (const std::string& l : lines) {
            Trace::Parsed p;
            if (!Trace::parse(l, p) || (p.event != "tx" && p.event != "rx" && p.event != "in" && p.event != "out"))
                continue;
            bool pc_side = p.event == "tx" || p.event == "out";
            v.push_back(p.event + " " + p.fields + (pc_side ? "" : " +" + std::to_string(p.time - last_pc)));
            if (pc_side) last_pc = p.time;
        }
        return v;
    };
    EXPECT_EQ(gaps(r.lines), gaps(recorded));
    EXPECT_NE(played(r.lines, true), played(recorded, true));  // the times did move
}

TEST_F(ModemRecording, TheFirstDifferenceIsReportedOnceAndTheFarSideGoesQuiet) {
    struct Case {
        const char* what;
        std::function<void(Script&)> change;
        std::string message;  // after "COM1 replay: diverged at TIME: "
    };
    // The recording's lines: 1 header, 2 plug, 3 line, 4 out, 5 in, 6 out DTR RTS OUT2.
    const std::vector<Case> cases = {
        {"one byte", [](Script& s) { s.commands[1] = "ATX0\r"; },
         "expected tx 49 'I' (rec.trace:LINE_I, recorded at TIME_I), got tx 58 'X' (character #6)"},
        {"rate", [](Script& s) { s.divisor = 12; },
         "expected tx 41 'A' at 2400 8N1 (rec.trace:LINE_A, recorded at TIME_A), got tx 41 'A' at 9600 8N1 "
         "(character #1)"},
        {"more than recorded", [](Script& s) { s.after = "+"; },
         "the recording (rec.trace) expects nothing more, got tx 2B '+' (character #9)"},
        {"DTR", [](Script& s) { s.mcr = 0x0A; }, "expected out DTR RTS (rec.trace:6, recorded at 0.000010000), got out RTS"},
        {"less than recorded", [](Script& s) { s.commands.pop_back(); },
         "pulled out where the recording goes on: expected tx 41 'A' (rec.trace:"},
    };
    // Where the first 'I' and the first 'A' are in the recording.
    Recording rec = parse_ok(text);
    // Puts the line number and time of the first recorded tx of `byte` in place of the two keys.
    // The padding in front of the time is cut off, since the message has none. If there is no such
    // event the keys stay in, and the comparison fails.
    auto locate = [&](uint8_t byte, std::string& msg, const char* line_key, const char* time_key) {
        for (const auto& e : rec.events)
            if (e.kind == Recording::Kind::Tx && e.byte == byte) {
                std::string t = Trace::time_text(e.time);
                t = t.substr(t.find_first_not_of(' '));
                msg.replace(msg.find(line_key), strlen(line_key), std::to_string(e.line));
                msg.replace(msg.find(time_key), strlen(time_key), t);
                return;
            }
    };
    // A copy, because locate() edits the message and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (c.message.find("LINE_I") != std::string::npos) locate('I', c.message, "LINE_I", "TIME_I");
        if (c.message.find("LINE_A") != std::string::npos) locate('A', c.message, "LINE_A", "TIME_A");
        Script s;
        c.change(s);
        Result r = replay(s);
        EXPECT_EQ(r.reported, 1);
        ASSERT_EQ(r.divergence.rfind("COM1 replay: diverged at ", 0), 0u) << r.divergence;
        // The search starts at 14 to pass the ": " at index 11, after "COM1 replay", and so finds
        // the one behind the time; adding 2 steps over it.
        std::string rest = r.divergence.substr(r.divergence.find(": ", 14) + 2);
        // Only the beginning is compared, so an expected message may stop short, as the "pulled
        // out" one does before its line number.
        EXPECT_EQ(rest.substr(0, c.message.size()), c.message) << r.divergence;
        // Nothing is played after the divergence.
        Time at = 0;
        for (const std::string& l : r.lines) {
            Trace::Parsed p;
            if (Trace::parse(l, p) && p.event == "replay") at = p.time;
        }
        for (const std::string& l : r.lines) {
            Trace::Parsed p;
            if (at && Trace::parse(l, p) && (p.event == "rx" || p.event == "in")) {
                // Events at the very moment of the divergence are allowed; later ones are not.
                EXPECT_LE(p.time, at) << l;
            }
        }
    }
}

// Every kind of far-side event a test peer can make, recorded and played back: the PC
// sees the same characters, errors, break and lines, and the replay traces the same.
TEST(EndpointReplay, ErrorMarksBreaksOtherRatesAndLinesPlayBackAsRecorded) {
    auto program = [](Program& p, std::string& seen) {
        p.u.set_line(48, 0x1A);  // 7E1
        p.u.wr(UART_MCR, 0x0B);
        p.idle(kMilli);
        p.send("A");
        p.read_until("never", 60 * kMilli);
        seen = p.got + "|" + p.lsr_errors + "|" + std::to_string(p.u.rd(UART_MSR) & UART_MSR_LINES);
        p.send("B");
        p.idle(20 * kMilli);
    };
    wire::TestPeer peer{wire::BitRate::from_bps(2400), {7, wire::Parity::Even, 2}};
    Trace recorded;
    std::string seen_recorded, seen_replayed;
    session(peer, [&](Program& p) {
        // The peer answers 'A' with a script of its own, timed from the PC's tx.
        peer.set_lines(wire::kDSR);
        Time t0 = p.m.now() + kMilli + 10 * pctest::kMicro;
        peer.inject(t0 + 2 * kMilli, 'x');
        peer.inject(t0 + 8 * kMilli, 'q', /*bad_parity=*/true);
        peer.inject(t0 + 14 * kMilli, 0x13, false, /*bad_stop=*/true);
        peer.inject_break(t0 + 20 * kMilli, 5 * kMilli);
        peer.set_lines_at(t0 + 30 * kMilli, wire::kCTS | wire::kDSR | wire::kDCD | wire::kRI);
        p.m.schedule(t0 + 34 * kMilli, [&] {
            peer.set_format(wire::BitRate::from_bps(9600), {8, wire::Parity::None, 2});
            peer.inject(p.m.now(), 'Z');
        });
        program(p, seen_recorded);
    }, recorded);
    std::string text = trace_text(recorded);
    for (const char* want : {"rx     71 'q' parity", "rx     13 XOFF framing", "rx     break on",
                             "rx     5A 'Z' @9600 8N1", "in     CTS DSR RI DCD"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;

    Trace replayed;
    Replay player(parse_ok(text), &replayed, 1);
    session(player, [&](Program& p) { program(p, seen_replayed); }, replayed);
    EXPECT_EQ(player.divergence(), "");
    EXPECT_TRUE(player.complete());
    EXPECT_EQ(seen_replayed, seen_recorded);
    EXPECT_EQ(played(replayed.lines(), true), played(recorded.lines(), true));
}

TEST(EndpointReplay, ReadsEveryFieldOfTheTrace) {
    Recording r = parse_ok(
        "# varnel line trace 1\n"
        "# a comment\n"
        "   1.000000000 COM2 plug   pty\n"
        "   1.000000000 COM2 line   1200 7E1 div 96\n"
        "   1.000000000 COM2 out    -\n"
        "   1.500000000 COM2 out    DTR OUT2\n"
        "   1.600000000 COM2 out    DTR OUT1 OUT2\n"
        "   2.000000000 COM2 tx     20 ' '\n"
        "   2.100000000 COM2 rx     41 'A' parity framing @300 8N2\n"
        "   2.200000000 COM2 rx     1B ESC\n"
        "   2.300000000 COM2 rx     break on\n"
        "   2.400000000 COM2 in     -\n"
        "   2.500000000 COM2 lost   3 tx far side not reading\n"
        "   2.600000000 COM2 tx     break off\n",
        1);
    EXPECT_EQ(r.com, 2);  // the only port in it
    // Event times are kept as written, not counted from the start: the last event is still at 2.6
    // s.
    EXPECT_EQ(r.start, wire::kSecond);
    using K = Recording::Kind;
    // The opening `out -` and the `lost` line make no event either, whereas `in -` does.
    ASSERT_EQ(r.events.size(), 7u);  // OUT1 alone is not a change that counts
    const auto& e = r.events;
    EXPECT_EQ(e[0].kind, K::Out);
    EXPECT_EQ(e[0].lines, wire::kDTR);
    EXPECT_EQ(e[0].line, 6);
    EXPECT_EQ(e[1].kind, K::Tx);
    EXPECT_EQ(e[1].byte, 0x20);
    // A tx carries no rate of its own in the text; it takes the one from the latest `line` event,
    // here divisor 96 for 1200 bps.
    EXPECT_TRUE(e[1].rate.same_as(wire::BitRate::from_divisor(96)));
    EXPECT_EQ(e[1].format, (wire::FrameFormat{7, wire::Parity::Even, 2}));
    EXPECT_EQ(e[2].kind, K::Rx);
    EXPECT_TRUE(e[2].bad_parity && e[2].bad_stop);
    EXPECT_EQ(e[2].rate.bps(), 300u);
    EXPECT_EQ(e[2].format, (wire::FrameFormat{8, wire::Parity::None, 4}));
    EXPECT_EQ(e[3].byte, 0x1B);
    EXPECT_FALSE(e[3].bad_parity);
    // The '@300 8N2' held for one character only; this one has no '@' and is back at the line's
    // 7E1.
    EXPECT_EQ(e[3].format.data_bits, 7);
    EXPECT_EQ(e[4].kind, K::RxBreak);
    EXPECT_TRUE(e[4].on);
    EXPECT_EQ(e[5].kind, K::In);
    EXPECT_EQ(e[5].lines, 0);
    EXPECT_EQ(e[6].kind, K::TxBreak);
    EXPECT_FALSE(e[6].on);
    EXPECT_EQ(e[6].time, 2600 * kMilli);
}

TEST(EndpointReplay, AMalformedTraceIsRefusedNamingFileAndLine) {
    const std::string h = "# varnel line trace 1\n";
    const std::string t = "   0.000000000 COM1 ";
    struct Case {
        std::string text, error;
    };
    // The messages quote the event with its padding reduced to one space, so an `out` without
    // fields is quoted with a trailing space. 41 'B' is refused because the shown character must
    // agree with the hex, and `parity` is a mark for rx but not for tx. In the last case two other
    // ports are present, so there is no single one to fall back on as there was with COM2 above.
    const std::vector<Case> cases = {
        {"", "rec.trace: empty (not a varnel line trace)"},
        {"   0.000000000 COM1 tx     41 'A'\n",
         "rec.trace:1: not a varnel line trace (the first line is not '# varnel line trace 1')"},
        {"# varnel line trace 2\n", "rec.trace:1: a line trace of version '2'; this build reads version 1"},
        {h, "rec.trace: no port's events in it"},
        {h + "# fine\n0.5 COM1 tx 41\n", "rec.trace:3: not 'TIME COMn EVENT [FIELDS]'"},
        {h + "   0.000000000 COM7 tx 41 'A'\n", "rec.trace:2: no such port COM7"},
        // Seconds beyond nine digits would not fit the clock (twenty overflowed it).
        {h + "2777777777777777777777.400000000 COM1 in -\n", "rec.trace:2: not 'TIME COMn EVENT [FIELDS]'"},
        {h + "1000000000.000000000 COM1 in -\n", "rec.trace:2: not 'TIME COMn EVENT [FIELDS]'"},
        {h + t + "tx     4G\n", "rec.trace:2: 'tx 4G': not 'tx HH [SHOW]' (HH in hex)"},
        {h + t + "rx     41 'B'\n", "rec.trace:2: 'rx 41 'B'': not 'rx HH [SHOW]' (HH in hex)"},
        {h + t + "rx     41 'A' loud\n", "rec.trace:2: 'rx 41 'A' loud': unknown mark 'loud'"},
        {h + t + "tx     41 'A' parity\n", "rec.trace:2: 'tx 41 'A' parity': unknown mark 'parity'"},
        {h + t + "rx     41 'A' @fast 8N1\n", "rec.trace:2: 'rx 41 'A' @fast 8N1': '@' needs 'BPS FMT', e.g. '@2400 8N1'"},
        {h + t + "tx     break maybe\n", "rec.trace:2: 'tx break maybe': not 'tx break on|off'"},
        {h + t + "in     CTS DTR\n", "rec.trace:2: 'in CTS DTR': not 'in CTS DSR RI DCD' (those on) or '-'"},
        {h + t + "out\n", "rec.trace:2: 'out ': not 'out DTR RTS OUT1 OUT2' (those on) or '-'"},
        {h + t + "line   2400 9N1 div 48\n", "rec.trace:2: 'line 2400 9N1 div 48': not 'line BPS FMT div N'"},
        {h + t + "wiggle\n", "rec.trace:2: unknown event 'wiggle'"},
        {h + "   0.000000000 COM2 in     -\n   0.000000000 COM3 in     -\n",
         "rec.trace: no COM1 in it to play (it has COM2, COM3)"},
    };
    for (const Case& c : cases) {
        Recording r;
        EXPECT_EQ(Recording::parse(c.text, "rec.trace", 1, r), c.error) << c.text;
    }
    Recording r;
    // The reason after the file name is the system's own text for a missing file.
    EXPECT_EQ(Recording::load("/nonexistent/rec.trace", 1, r), "/nonexistent/rec.trace: No such file or directory");
}

}  // namespace

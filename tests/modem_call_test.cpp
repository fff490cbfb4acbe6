// Result waits, dialling and answering: cwait_hm, dial_hm, ansr_hm, aansr_hm against
// scripted modems.
#include <cstring>
#include <string>
#include <vector>

#include "modem_test_util.h"
#include "pc/bios.h"

namespace modemtest {
namespace {

using ModemCall = ModemTest;

// One BIOS tick: 65536 / 1193182 s.
constexpr double kTickMs = 65536.0 * 1000.0 / 1193182.0;

double ms_between(Time a, Time b) { return double(b - a) / double(kMilli); }

// ---- cwait_hm ----

TEST_F(ModemCall, WaitWithoutLimitLastsUntilSomethingArrives) {
    for (int16_t seconds : {int16_t(0), int16_t(-1), int16_t(-30)}) {
        SCOPED_TRACE(seconds);
        iflsh_v1(1);
        g_cancel_calls = 0;
        const Time start = m().now();
        peer().inject_run(start + 200 * kSecond, verbose("RING"));
        int16_t code = 99;
        ASSERT_EQ(cwait_hm(modem_, seconds, &code, cancel_at_time), RC_OK);
        EXPECT_EQ(code, HM_RING);
        EXPECT_GE(ms_between(start, m().now()), 200000.0);
        EXPECT_GT(g_cancel_calls, 0);
    }
    EXPECT_EQ(sent(), "") << "a wait that ends with a result sends nothing";
}

TEST_F(ModemCall, TimeLimitIsEighteenPointTwoTicksASecond) {
    struct Case {
        int16_t seconds;
        uint32_t ticks;  // 18 s + s / 5
    };
    answer_ok();
    for (const Case& c : {Case{1, 18}, Case{4, 72}, Case{5, 91}, Case{10, 182}}) {
        SCOPED_TRACE(c.seconds);
        sm().forget();
        const Time start = m().now();
        int16_t code = 99;
        ASSERT_EQ(cwait_hm(modem_, c.seconds, &code, nullptr), RC_TIMEOUT);
        EXPECT_EQ(code, -1);
        // The wait ends at the tick that completes the limit, then the hang-up command goes.
        ASSERT_EQ(sm().texts(), std::vector<std::string>{"ATQ0H0\r"});
        const double waited = ms_between(start, sm().lines()[0].start);
        EXPECT_GE(waited, (c.ticks - 1) * kTickMs);
        EXPECT_LE(waited, (c.ticks + 0.5) * kTickMs);
        m().run_for(kSecond);
    }
}

TEST_F(ModemCall, TimedOutOrCancelledWaitTakesTheModemOffTheLine) {
    struct Case {
        const char* name;
        bool carrier;
        bool cancel;
        int16_t rc;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"time-out, no carrier", false, false, RC_TIMEOUT, {"ATQ0H0\r"}},
        {"cancelled, no carrier", false, true, RC_CANCELLED, {"ATQ0H0\r"}},
        // Carrier still up after the hang-up command: hngup_hm drops DTR, escapes and
        // sends the command again.
        {"time-out, carrier stays", true, false, RC_TIMEOUT, {"ATQ0H0\r", "+++", "ATQ0H0\r"}},
        {"cancelled, carrier stays", true, true, RC_CANCELLED, {"ATQ0H0\r", "+++", "ATQ0H0\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(power_on());
        answer_ok();
        peer().set_line(wire::kDCD, c.carrier);
        m().run_for(kMilli);
        const Time start = m().now();
        if (c.cancel) cancel_at(start + 3 * kSecond);
        int16_t code = 99;
        EXPECT_EQ(cwait_hm(modem_, 10, &code, cancel_at_time), c.rc);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(sm().texts(), c.lines);
        const double first = ms_between(start, sm().lines()[0].start);
        EXPECT_NEAR(first, c.cancel ? 3000.0 : 182 * kTickMs, c.cancel ? 5.0 : kTickMs);
        EXPECT_EQ(dtr(), !c.carrier) << "hngup_hm leaves DTR low";
    }
}

TEST_F(ModemCall, LineErrorDuringTheWaitGives101) {
    peer().inject(m().now() + kSecond, 'O', false, true);
    int16_t code = 99;
    EXPECT_EQ(cwait_hm(modem_, 10, &code, nullptr), RC_LINE_ERROR);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(sent(), "");
}

TEST_F(ModemCall, WaitOnAPortThatIsNotOpenGivesItsCode) {
    md().port_no = 2;
    int16_t code = 99;
    EXPECT_EQ(cwait_hm(modem_, 1, &code, nullptr), RC_NOT_OPEN);
    EXPECT_EQ(code, -1);
}

// ---- dial_hm ----

// A modem that echoes and answers a dial line with `result` `after` its end.
void dial_answerer(ScriptedModem& s, std::string result, Time after) {
    s.echo = true;
    s.script = [result, after](ScriptedModem& sm, const SentLine& l) {
        if (l.text.rfind("ATQ0DT", 0) == 0) sm.say_at(l.end + after, verbose(result));
        else sm.say(verbose("OK"));
    };
}

TEST_F(ModemCall, DialSendsTheNumberPausesFlushesAndWaits1164Ticks) {
    sm().echo = true;  // and says nothing else
    int16_t code = 99;
    const Time start = m().now();
    EXPECT_EQ(dial_hm(modem_, "5550003", &code, nullptr), RC_TIMEOUT);
    EXPECT_EQ(code, -1);
    EXPECT_STREQ(md().dial_string, "DT5550003");
    const auto lines = sm().lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ATQ0DT5550003\r");
    EXPECT_EQ(lines[1].text, "ATQ0H0\r") << "the time-out's clean-up";
    // 1000 ms pause (dt_wait 2 x 500), then 2 x (30 + 2) = 64 s: 1164 ticks.
    const double waited = ms_between(lines[0].end, lines[1].start);
    EXPECT_GE(waited, 1000.0 * 0.99 + 1163 * kTickMs);
    EXPECT_LE(waited, 1000.0 + 1165 * kTickMs + 20.0);
    EXPECT_LT(ms_between(start, lines[0].start), 1.0);
}

TEST_F(ModemCall, DialResultIsReadAfterTheEchoAndEarlyNoiseAreFlushed) {
    dial_answerer(sm(), "CONNECT 2400", 5 * kSecond);
    // Something the modem said before the pause was over is flushed with the echo.
    peer().inject_run(m().now() + 600 * kMilli, verbose("NO CARRIER"));
    int16_t code = 99;
    ASSERT_EQ(dial_hm(modem_, "5550003", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_CONNECT_2400);
    EXPECT_EQ(std::string(md().resp_string), verbose("CONNECT 2400"));
}

TEST_F(ModemCall, BusyComesBackWithCode0AndTheLineIsNotHungUp) {
    dial_answerer(sm(), "BUSY", 3 * kSecond);
    int16_t code = 99;
    ASSERT_EQ(dial_hm(modem_, "5550003", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_BUSY);
    m().run_for(5 * kSecond);
    EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0DT5550003\r"});
    EXPECT_TRUE(dtr());
}

TEST_F(ModemCall, DialKeepsOnlyDigitsAndDialCharacters) {
    struct Case {
        const char* number;
        const char* dial_string;
    };
    const std::vector<Case> cases = {
        {"(555) 123-4567", "DT(555)123-4567"},
        {"t 555 abc 0003", "DT5550003"},           // lower-case t is not a dial character
        {"T9,P555*0003#;", "DTT9,P555*0003#;"},
        {"9W5550003", "DT95550003"},                // W only after init_hm on models 3, 4
        {"R 1+2=3 \xB5", "DTR123"},
    };
    dial_answerer(sm(), "NO ANSWER", 2 * kSecond);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        sm().forget();
        int16_t code = 99;
        ASSERT_EQ(dial_hm(modem_, c.number, &code, nullptr), RC_OK);
        EXPECT_EQ(code, HM_NO_ANSWER);
        EXPECT_STREQ(md().dial_string, c.dial_string);
        EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0" + std::string(c.dial_string) + "\r"});
    }
    // Dial characters are the record's: with W added, W stays.
    std::strcat(md().dial_chars, "W");
    int16_t code = 99;
    sm().forget();
    ASSERT_EQ(dial_hm(modem_, "9W5550003", &code, nullptr), RC_OK);
    EXPECT_STREQ(md().dial_string, "DT9W5550003");
}

TEST_F(ModemCall, EmptyNumberDialsTheLastDialStringAgain) {
    dial_answerer(sm(), "NO ANSWER", 2 * kSecond);
    int16_t code = 99, n = 0;
    // On a fresh record the empty dial string makes cmd_hm send its last line again.
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    m().run_for(kSecond);
    sm().forget();
    dial_hm(modem_, "", &code, nullptr);
    EXPECT_EQ(sm().texts().front(), "ATQ0Z\r");
    EXPECT_STREQ(md().dial_string, "");

    ASSERT_EQ(dial_hm(modem_, "555-0003", &code, nullptr), RC_OK);
    sm().forget();
    ASSERT_EQ(dial_hm(modem_, "", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_NO_ANSWER);
    EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0DT555-0003\r"});
}

TEST_F(ModemCall, DialStringThatWouldNotFitIsRefusedWith105) {
    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    const std::string digits(40, '5');  // "DT" and 40 digits: 42 characters
    int16_t code = 99;
    EXPECT_EQ(dial_hm(modem_, digits.c_str(), &code, nullptr), RC_LINE_TOO_LONG);
    EXPECT_EQ(code, -1);
    EXPECT_STREQ(md().dial_string, "");
    EXPECT_FALSE(dtr()) << "refused before DTR is raised";
    m().run_for(kSecond);
    EXPECT_EQ(sent(), "");
}

TEST_F(ModemCall, DialRaisesDtrAndLeavesItRaised) {
    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    dial_answerer(sm(), "NO DIALTONE", 1500 * kMilli);
    int16_t code = 99;
    ASSERT_EQ(dial_hm(modem_, "5550003", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_NO_DIALTONE);
    EXPECT_TRUE(dtr());
}

TEST_F(ModemCall, DialCommandStuckInTheQueueEndsWithoutCleanUp) {
    struct Case {
        const char* name;
        bool cancel;
        int16_t rc;
    };
    for (const Case& c : {Case{"time-out", false, RC_TIMEOUT}, Case{"cancelled", true, RC_CANCELLED}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(power_on());
        answer_ok();
        peer().set_lines(wire::kDSR);  // CTS off: the dial line cannot leave
        if (c.cancel) cancel_at(m().now());
        int16_t code = 99;
        const uint32_t t0 = m().ticks();
        EXPECT_EQ(dial_hm(modem_, "5550003", &code, cancel_at_time), c.rc);
        EXPECT_EQ(code, -1);
        const uint32_t took = m().ticks() - t0;
        // The line takes 140 ms to queue (ib_delay), then drain_v1 gives up when the count
        // has stood still for more than 18 ticks, or at its first call of cancel.
        if (c.cancel) EXPECT_LE(took, 3u);
        else EXPECT_NEAR(double(took), 21.5, 1.0);
        // Once CTS comes back, only the dial line leaves: no hang-up command follows.
        peer().set_lines(kReady);
        m().run_for(5 * kSecond);
        EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0DT5550003\r"});
    }
}

TEST_F(ModemCall, CancelWhileWaitingForTheResultHangsUp) {
    sm().echo = true;
    answer_with([](const std::string& t) { return t == "ATQ0H0" ? verbose("OK") : ""; });
    const Time start = m().now();
    cancel_at(start + 10 * kSecond);
    int16_t code = 99;
    EXPECT_EQ(dial_hm(modem_, "5550003", &code, cancel_at_time), RC_CANCELLED);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(sm().texts(), (std::vector<std::string>{"ATQ0DT5550003\r", "ATQ0H0\r"}));
    EXPECT_NEAR(ms_between(start, sm().lines()[1].start), 10000.0, 5.0);
}

// ---- ansr_hm ----

// A modem whose line rings `ring_after` from now; it answers the answer command with
// `result` 3 s later, and OK to anything else.
void ringing_modem(ScriptedModem& s, Time ring_after, std::string result) {
    s.echo = true;
    s.say_at(s.now() + ring_after, verbose("RING"));
    s.script = [result](ScriptedModem& sm, const SentLine& l) {
        if (l.text == "ATQ0A\r") sm.say_at(l.end + 3 * kSecond, verbose(result));
        else sm.say(verbose("OK"));
    };
}

TEST_F(ModemCall, AnswerThroughRingToTheConnectionsBaudCode) {
    struct Case {
        const char* result;
        int16_t code;
        int16_t baud_code;
    };
    for (const Case& c : {Case{"CONNECT", 1, 2}, Case{"CONNECT 1200", 5, 4}, Case{"CONNECT 2400", 10, 5}}) {
        for (int16_t set_baud : {int16_t(0), int16_t(1)}) {
            SCOPED_TRACE(std::string(c.result) + (set_baud ? " set baud" : ""));
            ASSERT_NO_FATAL_FAILURE(power_on());
            ASSERT_EQ(setop_v1(1, 1, 5), RC_OK);
            ringing_modem(sm(), 2 * kSecond, c.result);
            int16_t code = 99, baud_code = 99;
            ASSERT_EQ(ansr_hm(modem_, set_baud, &baud_code, &code, nullptr), RC_OK);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(baud_code, c.baud_code);
            EXPECT_EQ(baud(), set_baud ? c.baud_code : 5);
            ASSERT_EQ(sm().texts(), std::vector<std::string>{"ATQ0A\r"});
            EXPECT_TRUE(dtr());
        }
    }
}

TEST_F(ModemCall, AnswerCommandFollowsTheRingAfterItsRead) {
    ringing_modem(sm(), kSecond, "CONNECT 2400");
    const Time ring_at = m().now() + kSecond;
    int16_t code = 99, baud_code = 99;
    ASSERT_EQ(ansr_hm(modem_, 0, &baud_code, &code, nullptr), RC_OK);
    // The RING is read in three reads of 400 ms, then 100 ms pass before the command.
    const double after_ring = ms_between(ring_at, sm().lines()[0].start);
    EXPECT_GE(after_ring, 1300.0 * 0.99);
    EXPECT_LE(after_ring, 1300.0 + 20.0);
}

TEST_F(ModemCall, AnswerWithoutARingGives104OrTheTimeOut) {
    // Something else than RING within 10 s: 104, and nothing is hung up.
    feed(verbose("OK"));
    int16_t code = 99, baud_code = 99;
    EXPECT_EQ(ansr_hm(modem_, 1, &baud_code, &code, nullptr), RC_UNEXPECTED_RESULT);
    EXPECT_EQ(code, HM_OK);
    EXPECT_EQ(baud_code, -1);
    m().run_for(kSecond);
    EXPECT_EQ(sent(), "");
    EXPECT_TRUE(dtr());

    // Nothing within 10 s: the wait's time-out, with its clean-up.
    answer_ok();
    const Time start = m().now();
    EXPECT_EQ(ansr_hm(modem_, 1, &baud_code, &code, nullptr), RC_TIMEOUT);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0H0\r"});
    EXPECT_NEAR(ms_between(start, sm().lines()[0].start), 182 * kTickMs, kTickMs);
}

TEST_F(ModemCall, AnsweredCallThatFailsIsHungUp) {
    struct Case {
        const char* result;
        int16_t code;
        int16_t rc;
    };
    for (const Case& c : {Case{"NO CARRIER", 3, RC_TIMEOUT}, Case{"ERROR", 4, RC_UNEXPECTED_RESULT}}) {
        SCOPED_TRACE(c.result);
        ASSERT_NO_FATAL_FAILURE(power_on());
        ringing_modem(sm(), kSecond, c.result);
        int16_t code = 99, baud_code = 99;
        EXPECT_EQ(ansr_hm(modem_, 1, &baud_code, &code, nullptr), c.rc);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(baud_code, -1);
        EXPECT_FALSE(dtr()) << "hngup_hm dropped DTR";
        EXPECT_EQ(baud(), 5);
    }
}

// ---- aansr_hm ----

// A modem that takes S0=n with `s0_answer` and then rings `rings` times, 6 s apart, and
// connects with `result` 3 s after the last ring.
void auto_answer_modem(ScriptedModem& s, std::string s0_answer, int rings, std::string result) {
    s.echo = true;
    s.script = [s0_answer, rings, result](ScriptedModem& sm, const SentLine& l) {
        if (l.text.rfind("ATQ0S0=", 0) == 0) {
            sm.say(verbose(s0_answer));
            if (s0_answer != "OK") return;
            Time t = l.end + 2 * kSecond;
            for (int i = 0; i < rings; ++i, t += 6 * kSecond) sm.say_at(t, verbose("RING"));
            if (!result.empty()) sm.say_at(t - 3 * kSecond, verbose(result));
        } else {
            sm.say(verbose("OK"));
        }
    };
}

TEST_F(ModemCall, AutoAnswerWaitsThroughRingsToTheConnection) {
    auto_answer_modem(sm(), "OK", 3, "CONNECT 1200");
    md().rings = 7;
    int16_t code = 99, baud_code = 99;
    ASSERT_EQ(aansr_hm(modem_, 3, 1, &baud_code, &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_CONNECT_1200);
    EXPECT_EQ(baud_code, 4);
    EXPECT_EQ(baud(), 4);
    EXPECT_EQ(md().rings, 7) << "the record's rings field is not changed";
    EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0S0=3\r"});
}

TEST_F(ModemCall, AutoAnswerWithZeroRingsDoesNothing) {
    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    int16_t code = 99, baud_code = 99;
    EXPECT_EQ(aansr_hm(modem_, 0, 1, &baud_code, &code, nullptr), RC_CANCELLED);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(baud_code, -1);
    m().run_for(kSecond);
    EXPECT_EQ(sent(), "");
    EXPECT_FALSE(dtr());
}

TEST_F(ModemCall, AutoAnswerStopsAtOnceWhenS0IsNotTaken) {
    auto_answer_modem(sm(), "ERROR", 0, "");
    int16_t code = 99, baud_code = 99;
    const Time start = m().now();
    ASSERT_EQ(aansr_hm(modem_, 2, 1, &baud_code, &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_ERROR);
    EXPECT_EQ(baud_code, -1);
    EXPECT_LT(ms_between(start, m().now()), 1500.0) << "one query, no wait";
}

TEST_F(ModemCall, AutoAnsweredCallThatFailsIsHungUp) {
    struct Case {
        const char* result;
        int16_t code;
        int16_t rc;
    };
    for (const Case& c : {Case{"NO CARRIER", 3, RC_OK}, Case{"BUSY", 7, RC_UNEXPECTED_RESULT}}) {
        SCOPED_TRACE(c.result);
        ASSERT_NO_FATAL_FAILURE(power_on());
        auto_answer_modem(sm(), "OK", 1, c.result);
        int16_t code = 99, baud_code = 99;
        EXPECT_EQ(aansr_hm(modem_, 1, 1, &baud_code, &code, nullptr), c.rc);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(baud_code, -1);
        EXPECT_FALSE(dtr());
    }
}

TEST_F(ModemCall, CancelledAutoAnswerCleansUpAndKeepsS0) {
    auto_answer_modem(sm(), "OK", 2, "");  // rings, never connects
    const Time start = m().now();
    cancel_at(start + 20 * kSecond);
    int16_t code = 99, baud_code = 99;
    EXPECT_EQ(aansr_hm(modem_, 2, 1, &baud_code, &code, cancel_at_time), RC_CANCELLED);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(baud_code, -1);
    EXPECT_EQ(sm().texts(), (std::vector<std::string>{"ATQ0S0=2\r", "ATQ0H0\r"}));
}


// ---- real modems: fast connections, caller ID, large fields ----

TEST_F(ModemCall, DialResultsOfRealModems) {
    struct Case {
        const char* result;
        int16_t code;
    };
    const std::vector<Case> cases = {
        {"CONNECT 4800", HM_CONNECT},  {"CONNECT 9600", HM_CONNECT}, {"CONNECT 14400", HM_CONNECT},
        {"CONNECT 9600/ARQ", HM_CONNECT}, {"CONNECT 2400", HM_CONNECT_2400}, {"NO CARRIER", HM_NO_CARRIER},
        {"NO DIAL TONE", HM_NO_DIALTONE}, {"BUSY", HM_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        ASSERT_NO_FATAL_FAILURE(power_on());
        dial_answerer(sm(), c.result, 4 * kSecond);
        int16_t code = 99;
        ASSERT_EQ(dial_hm(modem_, "5551001", &code, nullptr), RC_OK);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(std::string(md().resp_string), verbose(c.result));
    }
}

// Caller ID as modems send it once the first ring is over, before the second.
struct CallerId {
    const char* what;
    std::string block;
};
const std::vector<CallerId>& caller_id_blocks() {
    static const std::vector<CallerId> blocks = {
        {"date, time, number, name", "\r\nDATE = 1222\r\nTIME = 0700\r\nNMBR = 5551001\r\nNAME = JOHN DOE\r\n\r\n"},
        // The 42 characters of the first read end inside the number: the next read begins
        // with its last digit and a CR, which is no result.
        {"eight-digit number", "\r\nDATE = 1222\r\nTIME = 0700\r\nNMBR = 55510011\r\nNAME = JOHN DOE\r\n\r\n"},
        {"no name, time ending in 0", "\r\nDATE = 0101\r\nTIME = 1230\r\nNMBR = 5551230\r\n\r\n"},
        {"out of area, private", "\r\nDATE = 1222\r\nTIME = 2359\r\nNMBR = O\r\nNAME = P\r\n\r\n"},
        {"without spaces", "\r\nDATE=1222\r\nTIME=0700\r\nNMBR=5551001\r\n"},
    };
    return blocks;
}

// A line that rang once before the wait began: caller ID 1 s into the wait, then the
// rings 6 s apart from 5 s on. The modem answers the answer command (or, set to answer
// after 2 rings, answers by itself) with CONNECT 2400 3 s later; OK to anything else.
void caller_id_line(ScriptedModem& s, const std::string& block, int rings) {
    s.echo = true;
    const Time t0 = s.now();
    s.say_at(t0 + kSecond, block);
    if (rings > 0) {
        for (int i = 0; i < rings; ++i) s.say_at(t0 + 5 * kSecond + i * 6 * kSecond, verbose("RING"));
        s.say_at(t0 + 5 * kSecond + (rings - 1) * 6 * kSecond + 3 * kSecond, verbose("CONNECT 2400"));
    }
    s.script = [](ScriptedModem& sm, const SentLine& l) {
        if (l.text == "ATQ0A\r") sm.say_at(l.end + 3 * kSecond, verbose("CONNECT 2400"));
        else sm.say(verbose("OK"));
    };
}

TEST_F(ModemCall, AnswerPassesOverCallerIdBetweenTheRings) {
    for (const CallerId& b : caller_id_blocks()) {
        SCOPED_TRACE(b.what);
        ASSERT_NO_FATAL_FAILURE(power_on());
        caller_id_line(sm(), b.block, 0);
        sm().say_at(m().now() + 5 * kSecond, verbose("RING"));
        int16_t code = 99, baud_code = 99;
        ASSERT_EQ(ansr_hm(modem_, 1, &baud_code, &code, nullptr), RC_OK);
        EXPECT_EQ(code, HM_CONNECT_2400);
        EXPECT_EQ(baud_code, 5);
        EXPECT_EQ(baud(), 5);
        EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0A\r"}) << "answered at the ring, never hung up";
    }
}

TEST_F(ModemCall, AutoAnswerPassesOverCallerIdBetweenTheRings) {
    for (const CallerId& b : caller_id_blocks()) {
        SCOPED_TRACE(b.what);
        ASSERT_NO_FATAL_FAILURE(power_on());
        int16_t code = 99, baud_code = 99;
        // S0=2 goes out first; the line's events are timed from then.
        sm().echo = true;
        sm().script = [&b](ScriptedModem& sm, const SentLine& l) {
            sm.say(verbose("OK"));
            if (l.text == "ATQ0S0=2\r") caller_id_line(sm, b.block, 2);
        };
        ASSERT_EQ(aansr_hm(modem_, 2, 1, &baud_code, &code, nullptr), RC_OK);
        EXPECT_EQ(code, HM_CONNECT_2400);
        EXPECT_EQ(baud_code, 5);
        EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0S0=2\r"});
        EXPECT_TRUE(dtr());
    }
}

// Caller ID passed over still counts against the wait: the RING wait ends 10 s after it
// began, and a cancel stops the automatic answer when it says so.
TEST_F(ModemCall, CallerIdLeavesTheTimeOutAndTheCancelAsTheyWere) {
    const std::string block = caller_id_blocks()[0].block;
    caller_id_line(sm(), block, 0);
    sm().say_at(m().now() + 7 * kSecond, block);
    Time start = m().now();
    int16_t code = 99, baud_code = 99;
    EXPECT_EQ(ansr_hm(modem_, 0, &baud_code, &code, nullptr), RC_TIMEOUT);
    EXPECT_EQ(code, -1);
    ASSERT_EQ(sm().texts(), std::vector<std::string>{"ATQ0H0\r"});
    EXPECT_NEAR(ms_between(start, sm().lines()[0].start), 182 * kTickMs, kTickMs);

    ASSERT_NO_FATAL_FAILURE(power_on());
    sm().echo = true;
    sm().script = [&block](ScriptedModem& sm, const SentLine& l) {
        sm.say(verbose("OK"));
        if (l.text == "ATQ0S0=3\r") {
            sm.say_at(l.end + kSecond, verbose("RING"));
            sm.say_at(l.end + 2 * kSecond, block);
            sm.say_at(l.end + 7 * kSecond, verbose("RING"));
            sm.say_at(l.end + 8 * kSecond, block);
        }
    };
    start = m().now();
    cancel_at(start + 12 * kSecond);
    EXPECT_EQ(aansr_hm(modem_, 3, 1, &baud_code, &code, cancel_at_time), RC_CANCELLED);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(baud_code, -1);
    ASSERT_EQ(sm().texts(), (std::vector<std::string>{"ATQ0S0=3\r", "ATQ0H0\r"}));
    EXPECT_NEAR(ms_between(start, sm().lines()[1].start), 12000.0, 5.0);
}

// From machine time `from` on, the BIOS tick count runs `factor` times fast: at each
// tick's time, factor - 1 ticks more, counted as the clock interrupt counts them (back to
// 0 at midnight, with the midnight flag). A wait counted in ticks then takes a factor-th
// of its machine time.
class FastTicks {
public:
    FastTicks(pc::Machine& m, Time from, uint32_t factor) : m_(m), factor_(factor) { arm(from); }
    ~FastTicks() { m_.cancel(id_); }
    FastTicks(const FastTicks&) = delete;
    FastTicks& operator=(const FastTicks&) = delete;

private:
    static constexpr Time kTick = Time(65536ull * 1000000000ull / 1193182ull);
    void arm(Time at) {
        id_ = m_.schedule(at, [this, at] {
            uint32_t t = m_.peek32(pc::bda::kTicks) + (factor_ - 1);
            if (t >= pc::kTicksPerDay) {
                t -= pc::kTicksPerDay;
                m_.poke8(pc::bda::kMidnight, 1);
            }
            m_.poke32(pc::bda::kTicks, t);
            arm(at + kTick);
        });
    }
    pc::Machine& m_;
    uint32_t factor_;
    uint64_t id_ = 0;
};

// The result waits of dial_hm (2 x (dcd_wait + dt_wait) s) and ansr_hm (2 x dcd_wait s)
// at field values whose doubled sum leaves 16 bits: still the wait asked for, days long
// for the largest fields, never "no time limit". A sum of 0 is no limit.
TEST_F(ModemCall, LargeFieldsGiveALongFiniteResultWait) {
    constexpr uint32_t kFactor = 1000;
    struct Case {
        const char* what;
        bool dial;
        uint16_t dcd_wait, dt_wait;
    };
    const std::vector<Case> cases = {
        {"dial, 32766 s", true, 16383, 0},
        {"dial, 32768 s", true, 16384, 0},
        {"dial, 65536 s", true, 32768, 0},
        {"dial, largest fields: 262140 s", true, 65535, 65535},
        {"answer, 32768 s", false, 16384, 2},
        {"answer, largest field: 131070 s", false, 65535, 2},
    };
    std::unique_ptr<FastTicks> fast;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fast.reset();
        ASSERT_NO_FATAL_FAILURE(power_on());
        md().dcd_wait = c.dcd_wait;
        md().dt_wait = c.dt_wait;
        const uint32_t seconds = c.dial ? 2u * (c.dcd_wait + c.dt_wait) : 2u * c.dcd_wait;
        const uint32_t limit = 18 * seconds + seconds / 5;
        // The pause after the command is counted by a loop, not on ticks: the clock runs
        // fast from its end on (its upper bound: a long delay is counted a little short).
        const double pause_ms = c.dial ? c.dt_wait * 500.0 : 50.0;
        const Time pause = Time(pause_ms * double(kMilli));
        sm().echo = true;
        if (!c.dial) sm().say_at(m().now() + kSecond, verbose("RING"));
        sm().script = [&](ScriptedModem& s, const SentLine& l) {
            if (l.text == "ATQ0H0\r") s.say(verbose("OK"));
            else fast = std::make_unique<FastTicks>(m(), l.end + pause, kFactor);
        };
        // A wait without limit would go on: the cancel then ends it, an hour late.
        const double fast_ms = double(limit) / kFactor * kTickMs;
        cancel_at(m().now() + pause + Time(fast_ms * double(kMilli)) + 3600 * kSecond);
        int16_t code = 99, baud_code = 99;
        const int16_t rc = c.dial ? dial_hm(modem_, "5551001", &code, cancel_at_time)
                                  : ansr_hm(modem_, 0, &baud_code, &code, cancel_at_time);
        EXPECT_EQ(rc, RC_TIMEOUT);
        EXPECT_EQ(code, -1);
        const auto lines = sm().lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].text, "ATQ0H0\r");
        // The ticks of the limit: a few at the natural rate while the pause ended early,
        // the rest at the fast rate.
        const double early_ticks = pause_ms * 0.001 / kTickMs + 2;
        const double waited = ms_between(lines[0].end + pause, lines[1].start);
        EXPECT_GE(waited, (limit - early_ticks) / kFactor * kTickMs - 2 * kTickMs);
        EXPECT_LE(waited, fast_ms + 2 * kTickMs);
    }
    fast.reset();

    // dcd_wait + dt_wait = 0: no limit, as for cwait_hm with 0 seconds. The answer comes
    // after 11 million ticks (a week's worth).
    ASSERT_NO_FATAL_FAILURE(power_on());
    md().dcd_wait = 0;
    md().dt_wait = 0;
    dial_answerer(sm(), "NO ANSWER", 600 * kSecond);
    fast = std::make_unique<FastTicks>(m(), m().now(), kFactor);
    int16_t code = 99;
    EXPECT_EQ(dial_hm(modem_, "5551001", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_NO_ANSWER);
    EXPECT_EQ(sm().texts(), std::vector<std::string>{"ATQ0DT5551001\r"});
    fast.reset();
}
}  // namespace
}  // namespace modemtest

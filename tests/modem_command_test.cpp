// Command lines, responses and their recognition: cmd_hm, send_hm, resp_hm, rcode_hm,
// query_hm against scripted modems.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modem_test_util.h"

namespace modemtest {
namespace {

using ModemCommand = ModemTest;

// Runs the machine until what was queued has left the UART.
void settle(pc::Machine& m) { m.run_for(200 * kMilli); }

TEST_F(ModemCommand, CommandLineIsFramedUpperCasedAndStrippedOfBit7) {
    struct Case {
        const char* text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"atz", "ATQ0ATZ\r"},
        {"z", "ATQ0Z\r"},
        {"s0=1 &c1", "ATQ0S0=1 &C1\r"},
        // Only a-z change case; bit 7 goes after the case: 0xE1 becomes 'a', 0xDA 'Z'.
        {"d\xE1{x}\xDA", "ATQ0Da{X}Z\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        peer().clear_history();
        int16_t n = -1;
        ASSERT_EQ(cmd_hm(modem_, c.text, &n), RC_OK);
        EXPECT_EQ(n, int16_t(c.line.size()));
        EXPECT_EQ(std::string(md().cmd_string), c.line);
        settle(m());
        EXPECT_EQ(sent(), c.line);
    }
}

TEST_F(ModemCommand, FieldsFrameTheLineAsTheCallerSetThem) {
    std::strcpy(md().cmd_prefix, "at");
    std::strcpy(md().resp_on, "");
    std::strcpy(md().cmd_suffix, "\r\n");
    int16_t n = 0;
    ASSERT_EQ(cmd_hm(modem_, "h0", &n), RC_OK);
    settle(m());
    EXPECT_EQ(sent(), "ATH0\r\n");
    EXPECT_EQ(n, 6);
}

TEST_F(ModemCommand, CharactersArePacedByTheInterbyteDelay) {
    struct Case {
        uint16_t ib_delay;
        double min_gap_ms, max_gap_ms;
    };
    const double char_ms = double(peer().char_time()) / double(kMilli);  // 4.17 ms at 2400
    for (const Case& c : {Case{10, 9.9, 10.0 + char_ms}, Case{0, char_ms - 0.05, char_ms + 0.5},
                          Case{25, 24.9, 25.0 + char_ms}}) {
        SCOPED_TRACE(c.ib_delay);
        peer().clear_history();
        md().ib_delay = c.ib_delay;
        int16_t n = 0;
        ASSERT_EQ(cmd_hm(modem_, "dt5550003", &n), RC_OK);
        settle(m());
        ASSERT_EQ(sent(), "ATQ0DT5550003\r");
        for (size_t i = 1; i < 14; ++i) {
            double gap = double(*peer().sent_start(i) - *peer().sent_start(i - 1)) / double(kMilli);
            EXPECT_GE(gap, c.min_gap_ms) << "character " << i;
            EXPECT_LE(gap, c.max_gap_ms) << "character " << i;
        }
    }
}

TEST_F(ModemCommand, EmptyTextSendsTheLastLineAgainOrNothingOnAFreshRecord) {
    int16_t n = -1;
    ASSERT_EQ(cmd_hm(modem_, "", &n), RC_OK);
    EXPECT_EQ(n, 0);
    settle(m());
    EXPECT_EQ(sent(), "");

    ASSERT_EQ(cmd_hm(modem_, "atz", &n), RC_OK);
    ASSERT_EQ(cmd_hm(modem_, "", &n), RC_OK);
    EXPECT_EQ(n, 8);
    settle(m());
    EXPECT_EQ(sent(), "ATQ0ATZ\rATQ0ATZ\r");
    EXPECT_STREQ(md().cmd_string, "ATQ0ATZ\r");
}

TEST_F(ModemCommand, DtrIsRaisedForTheCommandAndLoweredOnlyIfItWasLow) {
    // DTR on (as open leaves it): it stays on throughout.
    int16_t n = 0;
    ASSERT_TRUE(dtr());
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    settle(m());
    EXPECT_TRUE(dtr());
    EXPECT_FALSE(peer().output_change(wire::kDTR, false).has_value());

    // DTR off: on before the first character, off again after the last was queued.
    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    const Time low = m().now();
    peer().clear_history();
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    settle(m());
    EXPECT_EQ(sent(), "ATQ0Z\r");
    auto on = peer().output_change(wire::kDTR, true, low);
    auto off = peer().output_change(wire::kDTR, false, low);
    ASSERT_TRUE(on && off);
    EXPECT_LE(*on, *peer().sent_start(0));
    EXPECT_GT(*off, *peer().sent_start(5));
    EXPECT_FALSE(dtr());
}

TEST_F(ModemCommand, PortThatIsNotOpenOrInvalidIsReportedWithoutTouchingDtr) {
    for (auto [port, rc] : {std::pair<uint16_t, int16_t>{2, RC_NOT_OPEN}, {7, RC_BAD_PORT}}) {
        SCOPED_TRACE(port);
        md().port_no = port;
        const uint8_t mcr2 = m().uart(2).mcr();
        int16_t n = 5;
        EXPECT_EQ(cmd_hm(modem_, "z", &n), rc);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(m().uart(2).mcr(), mcr2);
        EXPECT_STREQ(md().cmd_string, "");
    }
}

TEST_F(ModemCommand, LineThatWouldNotFitCmdStringIsRefusedWith105) {
    // "AT" "Q0" text CR: 36 characters of text make 41, the most cmd_string holds.
    const std::string fits(36, 'S');
    int16_t n = 0;
    ASSERT_EQ(cmd_hm(modem_, fits.c_str(), &n), RC_OK);
    EXPECT_EQ(std::strlen(md().cmd_string), 41u);
    settle(m());
    peer().clear_history();

    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    const std::string before = md().cmd_string;
    const std::vector<uint8_t> tail(reinterpret_cast<uint8_t*>(modem_), reinterpret_cast<uint8_t*>(modem_) + sizeof(MODEM));
    n = 9;
    EXPECT_EQ(cmd_hm(modem_, std::string(37, 'S').c_str(), &n), RC_LINE_TOO_LONG);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::memcmp(modem_, tail.data(), sizeof(MODEM)), 0) << "the record is unchanged";
    settle(m());
    EXPECT_EQ(sent(), "");
    EXPECT_FALSE(peer().output_change(wire::kDTR, true).has_value()) << "DTR untouched";

    // A prefix the caller lengthened counts too.
    std::strcpy(md().cmd_prefix, "ATATATA");
    EXPECT_EQ(cmd_hm(modem_, std::string(33, 'S').c_str(), &n), RC_LINE_TOO_LONG);
}

TEST_F(ModemCommand, FullOutputQueueStopsTheCommandWithItsCount) {
    ASSERT_EQ(close_v1(1), RC_OK);
    ASSERT_EQ(open_v1(1, 64, 8, 0, 0, m().host(buf_, 1)), RC_OK);  // 8 bytes hold 6
    peer().set_lines(wire::kDSR);  // CTS off: nothing leaves
    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    md().ib_delay = 0;
    int16_t n = 0;
    EXPECT_EQ(cmd_hm(modem_, "dt5550003", &n), RC_OUTPUT_FULL);
    EXPECT_EQ(n, 6);
    EXPECT_FALSE(dtr()) << "DTR restored after the failure";
}

// ---- responses ----

TEST_F(ModemCommand, EchoOfTheCommandIsRemovedFromTheResponse) {
    sm().echo = true;
    answer_ok();
    int16_t n = 0;
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    char buffer[43];
    int16_t got = 0;
    ASSERT_EQ(resp_hm(modem_, buffer, 42, &got), RC_OK);
    EXPECT_EQ(got, 12) << "echo, CR LF OK CR LF";
    EXPECT_EQ(std::string(buffer), "\r\nOK\r\n");
    EXPECT_EQ(std::string(md().resp_string), "\r\nOK\r\n");
    EXPECT_EQ(rcode_hm(buffer), HM_OK);
}

TEST_F(ModemCommand, ResponseEqualToTheCommandLineLeavesNothing) {
    sm().echo = true;
    int16_t n = 0;
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    char buffer[43];
    int16_t got = 0;
    ASSERT_EQ(resp_hm(modem_, buffer, 42, &got), RC_OK);
    EXPECT_EQ(got, 6);
    EXPECT_STREQ(buffer, "");
    EXPECT_STREQ(md().resp_string, "");
}

TEST_F(ModemCommand, BoundLimitsTheReadAndFixesHowManyWaitsItTakes) {
    struct Case {
        int16_t bound;
        int16_t queued;
        int16_t read;
        int waits;  // of resp_delay (400 ms)
    };
    const std::vector<Case> cases = {
        {100, 50, 42, 1},  // more than 42 counts as 42; the first read fills it
        {10, 50, 10, 1},
        {42, 0, 0, 3},     // reads that get nothing do not end the loop
        {0, 5, 0, 1},      // nothing is read, after one wait
        {-3, 5, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        iflsh_v1(1);
        std::string text;
        for (int i = 0; i < c.queued; ++i) text += char('a' + i % 26);
        feed(text);
        char buffer[128];
        std::memset(buffer, 'x', sizeof buffer);
        int16_t got = -1;
        const Time start = m().now();
        ASSERT_EQ(resp_hm(modem_, buffer, c.bound, &got), RC_OK);
        const double took = ms_since(start);
        EXPECT_EQ(got, c.read);
        EXPECT_EQ(std::string(buffer), text.substr(0, size_t(c.read)));
        EXPECT_EQ(std::string(md().resp_string), text.substr(0, std::min<size_t>(size_t(c.read), 41)))
            << "resp_string keeps at most 41 characters";
        EXPECT_EQ(in_count(), c.queued - c.read);
        // delay_v1 counts 55 ms to a tick of 54.9 ms: a little short, never long.
        EXPECT_GE(took, 396.0 * c.waits);
        EXPECT_LT(took, 400.0 * c.waits + 60.0);
    }
}

TEST_F(ModemCommand, ZeroResponseDelayStillCallsTheDelayThreeTimesAndRecalibrates) {
    // delay_v1(0) measures its loop against the next tick: each of the three costs one to
    // two ticks, where skipping the calls would cost nothing.
    md().resp_delay = 0;
    char buffer[43];
    int16_t got = 0;
    const Time start = m().now();
    ASSERT_EQ(resp_hm(modem_, buffer, 42, &got), RC_OK);
    const double took = ms_since(start);
    EXPECT_GE(took, 2.0 * 54.9);
    EXPECT_LE(took, 6.0 * 55.0);
}

TEST_F(ModemCommand, ThreeReadsSpacedByTheResponseDelayCollectAnAnswerInPieces) {
    const Time t0 = m().now();
    peer().inject_run(t0 + 100 * kMilli, "\r\nO");
    peer().inject_run(t0 + 700 * kMilli, "K\r\n");
    peer().inject_run(t0 + 1400 * kMilli, "\r\nRING\r\n");  // after the third read
    char buffer[43];
    int16_t got = 0;
    ASSERT_EQ(resp_hm(modem_, buffer, 42, &got), RC_OK);
    EXPECT_EQ(std::string(buffer), "\r\nOK\r\n");
    m().run_for(300 * kMilli);
    EXPECT_EQ(in_count(), 8);
}

TEST_F(ModemCommand, LineErrorEndsTheReadWith101AndKeepsTheEcho) {
    int16_t n = 0;
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    settle(m());
    std::strcpy(md().resp_string, "old");
    sm().script = nullptr;
    feed("ATQ");
    const Time t = m().now();
    peer().inject(t + 50 * kMilli, 'X', false, true);  // framing error
    char buffer[43];
    int16_t got = 0;
    EXPECT_EQ(resp_hm(modem_, buffer, 42, &got), RC_LINE_ERROR);
    EXPECT_GE(got, 3);
    EXPECT_EQ(std::string(buffer).substr(0, 3), "ATQ") << "the echo is not removed";
    EXPECT_EQ(buffer[got], '\0') << "terminated after what was read";
    EXPECT_STREQ(md().resp_string, "old");
}

TEST_F(ModemCommand, ResponseOnAPortThatIsNotOpenGivesItsCode) {
    md().port_no = 3;
    char buffer[43] = "keep";
    int16_t got = 7;
    EXPECT_EQ(resp_hm(modem_, buffer, 42, &got), RC_NOT_OPEN);
    EXPECT_EQ(got, 0);
}

// ---- recognition ----

TEST(ModemRcode, FirstHitInKindThenTableOrderWins) {
    struct Case {
        const char* text;
        int16_t code;
    };
    const std::vector<Case> cases = {
        {"\r\nOK\r\n", 0},
        {"\r\nCONNECT\r\n", 1},
        {"\r\nCONNECT 1200\r\n", 5},     // not 1: "CONNECT" must end the line
        {"\r\nCONNECT 2400\r\n", 10},
        {"\nNO DIAL TONE\r\n", 6},
        {"\r\nNO DIALTONE\r\n", 6},
        {"\r\nRING\r\n\r\nOK\r\n", 0},  // OK's row comes first, wherever it stands
        {"\r\nOK\r\n\r\nRING\r\n", 0},
        {"\r\nBUSY\r\n\r\nNO CARRIER\r\n", 3},
        {"10\r", 10},                    // a number is a line of its own: the 0 is part of 10
        {"\r10\r", 10},
        {"\r\nRING\r\n0\r", 2},          // numbers, framed or bare, after every verbose line
        {"3\r\r\n7\r", 3},               // bare numbers in table order
        {"\r7\r", 7},
        {"8\r", 8},
        {"\r\nRING\r\n3\r", 2},          // verbose before numeric
        {"OK", -1},                      // no line frame
        {"\r\nHELLO\r\n", -1},
        {"", -1},
        {"\r\nok\r\n", -1},              // case matters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rcode_hm(c.text), c.code) << "text: " << ::testing::PrintToString(std::string(c.text));
    }
    char text[] = "\r\nOK\r\n";
    rcode_hm(text);
    EXPECT_STREQ(text, "\r\nOK\r\n") << "the text is not changed";
}

// What real modems send: rates above 2400 bit/s, caller ID between the rings, numeric
// codes the table has no row for, and lines cut off by a read that ended (or began) in
// the middle of them. A number is a result only as a line of its own.
TEST(ModemRcode, RealModemAnswers) {
    struct Case {
        const char* text;
        int16_t code;
    };
    const std::vector<Case> cases = {
        // Fast connections: CONNECT, never OK (the 0 of the rate is no result).
        {"\r\nCONNECT 4800\r\n", HM_CONNECT},
        {"\r\nCONNECT 9600\r\n", HM_CONNECT},
        {"\r\nCONNECT 14400\r\n", HM_CONNECT},
        {"\r\nCONNECT 19200\r\n", HM_CONNECT},
        {"\r\nCONNECT 9600/ARQ\r\n", HM_CONNECT},
        {"\r\nCONNECT 1200\r\n", HM_CONNECT_1200},
        {"\r\nCONNECT 2400\r\n", HM_CONNECT_2400},
        {"\r\nRING\r\n\r\nCONNECT 9600\r\n", HM_RING},  // the table's verbose rows first
        {"\r\nCONNECT \r\n", HM_NONE},
        // Caller ID: DATE 1222 is no RING, TIME 0700 no OK, NMBR 5551001 no CONNECT.
        {"\r\nDATE = 1222\r\n", HM_NONE},
        {"\r\nTIME = 0700\r\n", HM_NONE},
        {"\r\nNMBR = 5551001\r\n", HM_NONE},
        {"\r\nNMBR = 5551007\r\n", HM_NONE},
        {"\r\nNAME = JOHN DOE\r\n", HM_NONE},
        {"\r\nDATE = 1222\r\nTIME = 0700\r\nNMBR = 5551001\r\nNAME = JOHN DOE\r\n", HM_NONE},
        {"\r\nRING\r\n\r\nDATE = 1222\r\nTIME = 0700\r\nNMBR = 5551001\r\nNAME = JOHN DOE\r\n", HM_RING},
        {"DATE=1222\r\nTIME=0700\r\nNMBR=5551001\r\n", HM_NONE},
        // Numeric codes of faster modems (12 CONNECT 9600, 13 CONNECT 14400 ...) are none
        // of the table's: not RING, not NO CARRIER.
        {"12\r", HM_NONE},
        {"13\r", HM_NONE},
        {"\r18\r", HM_NONE},
        {"0\r", HM_OK},
        {"\n5\r", HM_CONNECT_1200},
        // Cut off: the end of a line whose start another read took, a line without its end.
        {"240", HM_NONE},
        {"\r\n240", HM_NONE},
        {"400\r\n", HM_NONE},
        {"NNECT 2400\r\n", HM_NONE},
        {"\r\nCONNECT 9600\r", HM_NONE},
        {"\r\nCONNECT 96", HM_NONE},
        {"\r\nCONNECT 24", HM_NONE},
        {"001\r\nNAME = JOHN DOE\r\n", HM_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rcode_hm(c.text), c.code) << "text: " << ::testing::PrintToString(std::string(c.text));
    }
}

// ---- query ----

TEST_F(ModemCommand, QueryMakesItsAttemptsAndJudgesWhatCameBack) {
    struct Case {
        const char* name;
        int16_t retry;
        std::vector<std::string> answers;  // per attempt; "" silence
        int16_t rc;
        int16_t code;
        size_t lines;
    };
    const std::vector<Case> cases = {
        {"silent, 0 attempts count as one", 0, {}, RC_NO_RESPONSE, -1, 1},
        {"silent twice", 2, {}, RC_NO_RESPONSE, -1, 2},
        {"silent three times", 3, {}, RC_NO_RESPONSE, -1, 3},
        {"negative counts as one", -2, {}, RC_NO_RESPONSE, -1, 1},
        {"OK at once", 2, {verbose("OK")}, RC_OK, 0, 1},
        {"garbage, then OK", 2, {"\x7F\x01zz", verbose("OK")}, RC_OK, 0, 2},
        {"garbage twice", 2, {"\x7F\x01zz", "huh?"}, RC_OK, -1, 2},
        {"silence, then ERROR", 2, {"", verbose("ERROR")}, RC_OK, 4, 2},
        {"garbage, then silence", 2, {"huh?", ""}, RC_NO_RESPONSE, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sm().forget();
        md().query_retry = c.retry;
        size_t attempt = 0;
        auto answers = c.answers;
        answer_with([&attempt, answers](const std::string&) {
            size_t i = attempt++;
            return i < answers.size() ? answers[i] : std::string();
        });
        char buffer[43];
        int16_t code = 99;
        EXPECT_EQ(query_hm(modem_, "z", buffer, &code), c.rc);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(sm().lines().size(), c.lines);
        for (const std::string& t : sm().texts()) EXPECT_EQ(t, "ATQ0Z\r");
        m().run_for(kSecond);
    }
}

TEST_F(ModemCommand, QueryDiscardsWhatWaitedBeforeTheCommand) {
    feed(verbose("RING"));
    sm().echo = true;
    answer_ok();
    char buffer[43];
    int16_t code = -1;
    ASSERT_EQ(query_hm(modem_, "z", buffer, &code), RC_OK);
    EXPECT_EQ(code, HM_OK);
    EXPECT_EQ(std::string(buffer), "\r\nOK\r\n");
}

// A caller that wants only the result passes null for what it does not want: the answer is
// still kept in resp_string, and nothing is written through the null pointers.
TEST_F(ModemCommand, NullOutputsAreLeftOutAndTheAnswerIsStillKept) {
    sm().echo = true;
    answer_ok();
    ASSERT_EQ(query_hm(modem_, "z", nullptr, nullptr), RC_OK);
    EXPECT_EQ(std::string(md().resp_string), "\r\nOK\r\n");
    answer_ok();
    ASSERT_EQ(cmd_hm(modem_, "z", nullptr), RC_OK);
    ASSERT_EQ(resp_hm(modem_, nullptr, 42, nullptr), RC_OK);
    EXPECT_EQ(std::string(md().resp_string), "\r\nOK\r\n");
    ASSERT_EQ(send_hm(modem_, "x", nullptr), RC_OK);
}

TEST_F(ModemCommand, CommandThatCannotLeaveTheQueueTimesOutAfterTheQueryTimeout) {
    peer().set_lines(wire::kDSR);  // CTS off
    md().ib_delay = 0;
    char buffer[43];
    int16_t code = 5;
    const uint32_t t0 = m().ticks();
    EXPECT_EQ(query_hm(modem_, "z", buffer, &code), RC_TIMEOUT);
    EXPECT_EQ(code, -1);
    const uint32_t took = m().ticks() - t0;
    EXPECT_GE(took, 19u);  // 1000 ms: 18 ticks, strictly exceeded
    EXPECT_LE(took, 21u);
    EXPECT_EQ(sent(), "");
}

}  // namespace
}  // namespace modemtest

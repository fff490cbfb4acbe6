// The virtual Hayes modem and the phone exchange, driven by fake DTEs on a manual clock
// (hayes_test_util.h): command line, autobaud, calls, escape, DTR and DCD.
#include "hayes_test_util.h"

using namespace wire;
using namespace hayes_test;

namespace {

// ------------------------------------------------------------------ commands

TEST(HayesModemCommand, AnswersEachLine) {
    struct Case {
        const char* line;
        std::string answer;  // after the echo of the line and its carriage return
    };
    // One command line can hold several commands, and each register query adds its own framed
    // reply before the single OK. Values are decimal: 256 is too large for S7, and S3 refuses 128
    // although it would fit in a byte. ATE0V1M1 is still echoed in full because its characters had
    // gone back before E0 ran.
    const Case cases[] = {
        {"AT", ok()},
        {"at", ok()},
        {"ATI0", reply("240") + ok()},
        {"ATI", reply("240") + ok()},
        {"ATS0?", reply("000") + ok()},
        {"ATS2?S3?S4?S5?", reply("043") + reply("013") + reply("010") + reply("008") + ok()},
        {"ATS6?S7?S12?", reply("002") + reply("030") + reply("050") + ok()},
        {"ATS7=45S7?", reply("045") + ok()},
        {"AT S7 = 45 S0=2 S7? S0?", reply("045") + reply("002") + ok()},
        {"ATS9=12?", reply("012") + ok()},  // ? reads the register selected last
        {"ATS7?S7=9S7?", reply("030") + reply("009") + ok()},
        {"ATQ0S0=0S2=43S6=2S7=30S12=75S12?", reply("075") + ok()},
        {"AT S7=45 S0=0 L1 V1 X4 &c1 E1 Q0", ok()},  // a terminal program's default init line
        {"ATQ0V1H0", ok()},                          // a getty's reset line
        {"AT&FX4", ok()},
        {"ATE0V1M1", ok()},  // echo off only from the next line
        {"ATM0L3X0&C0&D0H0", ok()},
        {"ATZ", ok()},
        {"ATZ0", ok()},
        {"ATO", reply("NO CARRIER")},  // no call to go back to
        {"ATS13=1", ok()},
        {"ATS28=1", reply("ERROR")},
        {"ATS28?", reply("ERROR")},
        {"ATS7=256", reply("ERROR")},
        {"ATS3=128", reply("ERROR")},
        {"ATX5", reply("ERROR")},
        {"ATE2", reply("ERROR")},
        {"ATK", reply("ERROR")},
        {"AT&", reply("ERROR")},
        {"AT&Z", reply("ERROR")},
        {"AT&D4", reply("ERROR")},
        {"ATI0K", reply("240") + reply("ERROR")},  // commands before the error ran
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each row gets a new modem, so S7=45 or E0 in one row can't alter the defaults that a
        // later row expects.
        Rig rig;
        rig.add();
        EXPECT_EQ(rig.command(0, c.line), std::string(c.line) + "\r" + c.answer);
    }
}

TEST(HayesModemCommand, ErrorEndsTheLineAfterWhatRan) {
    Rig rig;
    rig.add();
    // S7=45 has taken effect by the time K is refused, and S7=50 behind it is never reached, so
    // the register tells exactly where the line stopped.
    EXPECT_EQ(rig.command(0, "ATS7=45K S7=50"), "ATS7=45K S7=50\r" + reply("ERROR"));
    EXPECT_EQ(rig.modem(0).s_register(7), 45);
}

TEST(HayesModemCommand, IdentAndFactoryProfileAreSettings) {
    Rig rig;
    HayesModemSettings s;
    s.ident = "1234";
    rig.add(2400, k8N1, s);
    EXPECT_EQ(rig.command(0, "ATI0"), "ATI0\r" + reply("1234") + ok());
    // This moves two registers, echo and the result form away from the factory values, so the next
    // two lines can show that &F restores all of them.
    rig.command(0, "ATS7=5S12=9E0V0");
    // The echo was decided as the characters arrived, under E0. The result is formed after &F has
    // run, so it is already verbose.
    EXPECT_EQ(rig.command(0, "AT&F"), ok());  // not echoed (E0), answered verbose (V1 again)
    EXPECT_EQ(rig.command(0, "ATS7?S12?"), "ATS7?S12?\r" + reply("030") + reply("050") + ok());
}

TEST(HayesModemCommand, LineLengthLimit) {
    Rig rig;
    rig.add();
    // Twenty E1 are 40 characters, not counting the AT. One more character makes 41, and the whole
    // line is answered with ERROR.
    std::string forty = "AT";
    for (int i = 0; i < 20; ++i) forty += "E1";
    EXPECT_EQ(rig.command(0, forty), forty + "\r" + ok());
    std::string more = forty + "E";
    EXPECT_EQ(rig.command(0, more), more + "\r" + reply("ERROR"));
    // Spaces do not count.
    std::string spaced = "AT";
    // This line has 60 characters after AT, but the 20 spaces are left out of the count, which
    // leaves the 40 that are allowed.
    for (int i = 0; i < 20; ++i) spaced += " E1";
    EXPECT_EQ(rig.command(0, spaced), spaced + "\r" + ok());
}

TEST(HayesModemCommand, EchoAsCharactersArrive) {
    Rig rig;
    Dte& d = rig.add();
    // No carriage return is sent yet. The four characters take about 17 ms at 2400 bit/s, so after
    // 100 ms they must have come back one by one without waiting for the end of the line.
    d.send("ATS7");
    rig.clock.advance(100 * kMilli);
    EXPECT_EQ(d.take(), "ATS7");
    d.send("?\r");
    rig.clock.advance(kSecond);
    EXPECT_EQ(d.take(), "?\r" + reply("030") + ok());
}

TEST(HayesModemCommand, BackspaceEditsTheLine) {
    Rig rig;
    rig.add();
    // The X is wiped on the screen by backspace, space, backspace, and the line the modem runs is
    // ATS7=45?. The ? then reads the register that was just set.
    EXPECT_EQ(rig.command(0, "ATS7=4X\b5?"), "ATS7=4X\b \b5?\r" + reply("045") + ok());
    // Backspace on an empty line does nothing, and the line still works.
    EXPECT_EQ(rig.command(0, "AT\b\bS7?"), "ATS7?\r" + reply("045") + ok());
}

TEST(HayesModemCommand, S3EndsTheLine) {
    Rig rig;
    Dte& d = rig.add();
    // 35 is '#'. The line still ends with the carriage return that was in force when it was typed,
    // but the result already uses the new character in both places where a carriage return would
    // stand.
    EXPECT_EQ(rig.command(0, "ATS3=35"), "ATS3=35\r#\nOK#\n");
    d.send("ATS7?\r");  // carriage return is now an ordinary character
    rig.clock.advance(kSecond);
    EXPECT_EQ(d.take(), "ATS7?\r");
    // The '#' is echoed and ends the line, so the answer begins with two of them: the echo and the
    // first character of the reply frame. The carriage return sent earlier is inside the line and
    // does not stop S7? from running.
    d.send("#");
    rig.clock.advance(kSecond);
    EXPECT_EQ(d.take(), "##\n030#\n#\nOK#\n");
}

TEST(HayesModemCommand, RepeatLastLine) {
    Rig rig;
    Dte& d = rig.add();
    rig.command(0, "ATS7=20");
    EXPECT_EQ(rig.command(0, "ATS7?"), "ATS7?\r" + reply("020") + ok());
    // The repeat runs at the slash. It brings back 020 because it repeats the line before it, the
    // query, and not the earlier assignment.
    d.send("A/");  // no carriage return
    rig.clock.advance(kSecond);
    EXPECT_EQ(d.take(), "A/" + reply("020") + ok());
}

TEST(HayesModemCommand, EchoVerboseNumericQuiet) {
    struct Case {
        const char* setup;
        const char* line;
        std::string answer;  // everything the line brings back, echo included
    };
    // In numeric form a result is a digit and a carriage return, with 0 for OK and 4 for ERROR.
    // Information text loses its leading CR LF but keeps the one behind it. Q1 silences results
    // and nothing else.
    const Case cases[] = {
        {"ATV0", "AT", "AT\r0\r"},
        {"ATV0", "ATI0", "ATI0\r240\r\n0\r"},
        {"ATV0", "ATK", "ATK\r4\r"},
        {"ATV0", "ATS7?", "ATS7?\r030\r\n0\r"},
        {"ATQ1", "AT", "AT\r"},
        {"ATQ1", "ATK", "ATK\r"},
        {"ATQ1", "ATI0", "ATI0\r" + reply("240")},  // information text still comes
        {"ATE0", "AT", ok()},
        {"ATE0", "ATS7?", reply("030") + ok()},
        {"ATE0V0", "AT", "0\r"},
        {"ATE0Q1", "AT", ""},
        {"ATE0V0", "ATE1", "0\r"},  // echo comes back from the next line on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " then " + c.line);
        Rig rig;
        rig.add();
        rig.command(0, c.setup);
        // The set-up ran as a line of its own, so its echo and result are not part of this
        // comparison.
        EXPECT_EQ(rig.command(0, c.line), c.answer);
    }
}

// ------------------------------------------------------------------ autobaud

TEST(HayesModemAutobaud, AnswersAtTheRateAndFormatOfTheLine) {
    struct Case {
        uint32_t bps;
        FrameFormat format;
        const char* line;
    };
    // Both cases of the letters are tried because their parity differs. 'A' (0x41) has two one
    // bits and 'T' (0x54) three, so even parity sends 0 then 1, odd 1 then 0, and mark 1 and 1.
    // For 'a' and 't' the counts are three and four, which swaps even and odd.
    const Case cases[] = {
        {300, k8N1, "AT"},    {1200, k8N1, "AT"},   {2400, k8N1, "AT"},   {300, k8N1, "at"},
        {1200, k7E1, "ATI0"}, {2400, k7E1, "ati0"}, {300, k7E1, "ATI0"},  {2400, k7O1, "ATI0"},
        {1200, k7O1, "ati0"}, {2400, k7M1, "ATI0"}, {1200, k8N1, "ati0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " " + std::to_string(c.format.data_bits) +
                     char('0' + int(c.format.parity)) + " " + c.line);
        Rig rig;
        Dte& d = rig.add(c.bps, c.format);
        // A bare AT brings just OK, while the longer lines ask for the ident as well.
        std::string want = std::string(c.line) + "\r" +
                           (std::string_view(c.line).size() > 2 ? reply("240") : "") + ok();
        // At 300 bit/s about 30 characters go by each second, so the slow rows need the two
        // seconds.
        EXPECT_EQ(rig.command(0, c.line, 2 * kSecond), want);
        // The text alone would hide a wrong parity bit or a bad stop bit, so the flags of the
        // received characters are checked, echo included.
        for (const Received& r : d.log()) {
            EXPECT_FALSE(r.parity_error) << "in " << char(r.data);
            EXPECT_FALSE(r.framing_error) << "in " << char(r.data);
        }
    }
}

TEST(HayesModemAutobaud, UnsupportedRatesGetGarbage) {
    struct Case {
        uint32_t bps;
        uint32_t top;
    };
    // Three rows use rates above 2400, and the last two lower the modem's own top rate, which
    // makes 2400 and 1200 just as unreadable for it.
    const Case cases[] = {{4800, 2400}, {9600, 2400}, {19200, 2400}, {2400, 1200}, {1200, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " to a modem with top rate " + std::to_string(c.top));
        Rig rig;
        HayesModemSettings s;
        s.top_bps = c.top;
        Dte& d = rig.add(c.bps, k8N1, s);
        std::string got = rig.command(0, "ATI0", 2 * kSecond);
        // What the garbage looks like isn't fixed. The checks ask that it contains no OK, no ident
        // and no clean echo, any of which would mean that the modem had understood the line.
        EXPECT_EQ(got.find("OK"), std::string::npos) << got;
        EXPECT_EQ(got.find("240"), std::string::npos) << got;
        EXPECT_NE(got, "ATI0\r");
        // The same DTE at the modem's top rate is understood.
        d.set_line(c.top, k8N1);
        EXPECT_EQ(rig.command(0, "AT", 2 * kSecond), "AT\r" + ok());
    }
}

TEST(HayesModemAutobaud, FollowsTheDteFromLineToLine) {
    Rig rig;
    Dte& d = rig.add(2400);
    EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok());
    // The DTE changes rate and format between two lines without telling the modem, which has to
    // work out both anew from the next AT.
    d.set_line(300, k7E1);
    EXPECT_EQ(rig.command(0, "ATS7?", 2 * kSecond), "ATS7?\r" + reply("030") + ok());
    d.set_line(1200, k8N1);
    EXPECT_EQ(rig.command(0, "AT", 2 * kSecond), "AT\r" + ok());
    // The modem stays at 1200 bit/s: what a DTE at 2400 sends that is no command line is
    // sampled and echoed at 1200, garbage both ways.
    d.set_line(2400, k8N1);
    d.send("xyz");
    rig.clock.advance(kSecond);
    std::string echo = d.take();
    // Something must come back, but not what was sent: the modem echoes in command mode even when
    // it has misread the characters.
    EXPECT_NE(echo, "xyz");
    EXPECT_FALSE(echo.empty());
}

// ------------------------------------------------------------------ calls

TEST(HayesModemCall, AutoAnswerDataBothWaysAndHangUp) {
    Rig rig;
    Dte& a = rig.add();
    Dte& b = rig.add();
    // While idle the modem holds CTS and DSR, but not DCD, since &C1 ties that line to the
    // carrier.
    EXPECT_EQ(a.lines(), kCTS | kDSR);
    rig.command(1, "ATS0=1");
    // The hyphen is not dialled, so the number is 5550002, which is modem 1. The time is kept to
    // measure how long the call takes to come up.
    Time sent = a.send("ATDT555-0002\r");
    ASSERT_TRUE(rig.run_until(0, "CONNECT 2400\r\n", 20 * kSecond));
    ASSERT_TRUE(rig.run_until(1, "CONNECT 2400\r\n", kSecond));
    EXPECT_EQ(a.take(), "ATDT555-0002\r" + reply("CONNECT 2400"));
    EXPECT_EQ(b.take(), reply("RING") + reply("CONNECT 2400"));
    // S1 counts the rings, and with S0=1 the modem answered after the first.
    EXPECT_EQ(rig.modem(1).s_register(1), 1);
    EXPECT_TRUE(rig.modem(0).online());
    EXPECT_EQ(rig.modem(0).line_bps(), 2400u);

    // The ring: RI on for 2 s, then the answer, then DCD with the carrier.
    ASSERT_GE(b.changes.size(), 3u);
    const auto& ch = b.changes;
    // Skips the line changes made before the call and stops at the first one with RI on. If there
    // were none, the index would equal the size and the assertion below would fail instead of
    // reading past the end.
    size_t on = 0;
    while (on < ch.size() && !(ch[on].lines & kRI)) ++on;
    ASSERT_LT(on + 2, ch.size());
    EXPECT_EQ(ch[on + 1].at - ch[on].at, 2 * kSecond);
    EXPECT_FALSE(ch[on + 1].lines & kRI);
    EXPECT_TRUE(ch.back().lines & kDCD);
    EXPECT_EQ(a.lines(), kCTS | kDSR | kDCD);
    EXPECT_EQ(b.lines(), kCTS | kDSR | kDCD);
    // Dialling and the handshake take seconds, not minutes.
    Time connect_at = *rig.dte(0).when("CONNECT 2400");
    EXPECT_GT(connect_at - sent, 5 * kSecond);
    EXPECT_LT(connect_at - sent, 10 * kSecond);

    // Data both ways, each character one transfer time (at 2400) after it left the DTE.
    Time char_time = BitRate::from_bps(2400).at(0, 20);
    // The log keeps what take() has already removed from the text, so its size is the index of the
    // next character to arrive, the h of hello.
    size_t b_before = b.log().size();
    Time h_at = a.send("hello");
    b.send("world");
    rig.clock.advance(kSecond);
    EXPECT_EQ(b.take(), "hello");
    EXPECT_EQ(a.take(), "world");
    Time h_in = b.log()[b_before].time;
    // Two transfer times is the least possible: one from the DTE into its modem and one from the
    // far modem to the far DTE. The third is the margin for the way in between.
    EXPECT_GE(h_in - h_at, 2 * char_time);
    EXPECT_LE(h_in - h_at, 3 * char_time);

    // A escapes, hangs up: B loses the carrier.
    rig.clock.advance(1500 * kMilli);
    // The 1.5 s of silence before this is more than the one second guard time.
    a.send("+++");
    ASSERT_TRUE(rig.run_until(0, "OK\r\n", 3 * kSecond));
    EXPECT_EQ(rig.command(0, "ATH0"), "ATH0\r" + ok());
    EXPECT_EQ(a.lines(), kCTS | kDSR);
    ASSERT_TRUE(rig.run_until(1, "NO CARRIER\r\n", 3 * kSecond));
    // The plus signs went across as data before the modem knew they were an escape, so the far
    // side sees them ahead of NO CARRIER.
    EXPECT_EQ(b.take(), "+++" + reply("NO CARRIER"));
    EXPECT_EQ(b.lines(), kCTS | kDSR);
    EXPECT_FALSE(rig.modem(1).off_hook());
    // Both are back in command mode.
    EXPECT_EQ(rig.command(1, "AT"), "AT\r" + ok());
}

TEST(HayesModemCall, RingsCountedUntilS0) {
    Rig rig;
    rig.add();
    Dte& b = rig.add();
    rig.command(1, "ATS0=3");
    rig.dte(0).send("ATDT5550002\r");
    ASSERT_TRUE(rig.run_until(1, "CONNECT 2400\r\n", 30 * kSecond));
    EXPECT_EQ(b.take(), reply("RING") + reply("RING") + reply("RING") + reply("CONNECT 2400"));
    std::vector<Time> rises;
    uint8_t prev = 0;
    for (const auto& c : b.changes) {
        // Counts a change only when RI goes from off to on, so changes of other lines during a
        // ring are not taken for a new one.
        if ((c.lines & kRI) && !(prev & kRI)) rises.push_back(c.at);
        prev = c.lines;
    }
    ASSERT_EQ(rises.size(), 3u);
    // Rings start 6 s apart. Each is on for 2 s, as the test above measures, which leaves 4 s of
    // pause.
    EXPECT_EQ(rises[1] - rises[0], 6 * kSecond);
    EXPECT_EQ(rises[2] - rises[1], 6 * kSecond);
    EXPECT_EQ(rig.modem(1).s_register(1), 3);
    // The caller gets its CONNECT a little after the called modem, so it has a wait of its own.
    ASSERT_TRUE(rig.run_until(0, "CONNECT 2400\r\n", 4 * kSecond));
}

TEST(HayesModemCall, GettyAnswersAfterRing) {
    Rig rig;
    Dte& a = rig.add();
    Dte& b = rig.add();
    EXPECT_EQ(rig.command(1, "ATQ0V1H0"), "ATQ0V1H0\r" + ok());
    EXPECT_EQ(rig.command(1, "AT"), "AT\r" + ok());
    a.send("ATDT5550002\r");
    ASSERT_TRUE(rig.run_until(1, "RING\r\n", 10 * kSecond));
    // The pattern is two complete replies back to back, so it matches only once a second RING has
    // followed the first with nothing in between.
    ASSERT_TRUE(rig.run_until(1, "RING\r\n" + reply("RING"), 10 * kSecond));  // S0=0: it rings on
    EXPECT_EQ(rig.modem(1).s_register(1), 2);
    b.take();
    // The answer is given by hand. S0 is 0, so the modem would go on ringing until the caller gave
    // up.
    b.send("ATA\r");
    ASSERT_TRUE(rig.run_until(1, "CONNECT 2400\r\n", 5 * kSecond));
    EXPECT_EQ(b.take(), "ATA\r" + reply("CONNECT 2400"));
    ASSERT_TRUE(rig.run_until(0, "CONNECT 2400\r\n", kSecond));
}

TEST(HayesModemCall, ConnectionRate) {
    struct Case {
        uint32_t a_bps, b_bps;      // the rates of each DTE's command lines
        uint32_t a_top, b_top;      // the modems' top rates
        const char* a_setup;
        std::string a_result, b_result;
        uint32_t line_bps;
    };
    // The line takes the lowest of four rates: the two at which the DTEs last gave commands and
    // the two top rates. A 2400 caller and a DTE at 1200 meet at 1200. At 300 the result is a
    // plain CONNECT. The numeric codes are 1 for that, 5 for 1200 and 10 for 2400.
    const Case cases[] = {
        {2400, 2400, 2400, 2400, "AT", reply("CONNECT 2400"), reply("CONNECT 2400"), 2400},
        {2400, 1200, 2400, 2400, "AT", reply("CONNECT 1200"), reply("CONNECT 1200"), 1200},
        {1200, 2400, 2400, 2400, "AT", reply("CONNECT 1200"), reply("CONNECT 1200"), 1200},
        {300, 2400, 2400, 2400, "AT", reply("CONNECT"), reply("CONNECT"), 300},
        {2400, 1200, 2400, 1200, "AT", reply("CONNECT 1200"), reply("CONNECT 1200"), 1200},
        {300, 2400, 300, 2400, "AT", reply("CONNECT"), reply("CONNECT"), 300},
        {2400, 2400, 2400, 2400, "ATX0", reply("CONNECT"), reply("CONNECT 2400"), 2400},
        {1200, 1200, 2400, 2400, "ATX1", reply("CONNECT 1200"), reply("CONNECT 1200"), 1200},
        {2400, 2400, 2400, 2400, "ATV0", "10\r", reply("CONNECT 2400"), 2400},
        {1200, 2400, 2400, 2400, "ATV0", "5\r", reply("CONNECT 1200"), 1200},
        {300, 300, 2400, 2400, "ATV0", "1\r", reply("CONNECT"), 300},
        {2400, 2400, 2400, 2400, "ATQ1", "", reply("CONNECT 2400"), 2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a_bps) + "/" + std::to_string(c.a_top) + " calls " +
                     std::to_string(c.b_bps) + "/" + std::to_string(c.b_top) + " after " + c.a_setup);
        Rig rig;
        HayesModemSettings sa, sb;
        sa.top_bps = c.a_top;
        sb.top_bps = c.b_top;
        Dte& a = rig.add(c.a_bps, k8N1, sa);
        Dte& b = rig.add(c.b_bps, k8N1, sb);
        // Two seconds leave room for the DTEs at 300 bit/s to send the line and take the answer.
        rig.command(0, c.a_setup, 2 * kSecond);
        rig.command(1, "ATS0=1", 2 * kSecond);
        a.send("ATDT5550002\r");
        // The wait is on the called modem because in the Q1 row the caller prints nothing that
        // could be waited for.
        ASSERT_TRUE(rig.run_until(1, c.b_result, 20 * kSecond));
        rig.clock.advance(kSecond);
        std::string at = a.take();
        // The result can be read although the DTE may be faster than the line: it is sent at the
        // rate of the command line, and the new rate applies to the data after it.
        EXPECT_EQ(at, "ATDT5550002\r" + c.a_result);
        EXPECT_EQ(b.take(), reply("RING") + c.b_result);
        EXPECT_EQ(rig.modem(0).line_bps(), c.line_bps);
        EXPECT_EQ(rig.modem(1).line_bps(), c.line_bps);
        // Online both sides talk at the line rate: DTEs still elsewhere follow it.
        a.set_line(c.line_bps, k8N1);
        // Both DTEs are moved to the line rate before they send. Without this, one left at 2400 on
        // a 1200 line would be misread.
        b.set_line(c.line_bps, k8N1);
        a.send("ab");
        b.send("yz");
        rig.clock.advance(kSecond);
        EXPECT_EQ(b.take(), "ab");
        EXPECT_EQ(a.take(), "yz");
    }
}

TEST(HayesModemCall, SevenBitDtesOnline) {
    Rig rig;
    Dte& a = rig.add(2400, k7E1);
    Dte& b = rig.add(2400, k7E1);
    connect_pair(rig);
    a.send("Hi there");
    rig.clock.advance(kSecond);
    EXPECT_EQ(b.take(), "Hi there");
    // The flag is checked for the whole log, since text with a wrong parity bit would still
    // compare equal.
    for (const Received& r : b.log()) EXPECT_FALSE(r.parity_error) << char(r.data);
}

TEST(HayesModemCall, BreakPassesThrough) {
    Rig rig;
    Dte& a = rig.add();
    Dte& b = rig.add();
    connect_pair(rig);
    // Marks the end of the log before the break, so the entry at this index is the first thing
    // that arrives afterwards.
    size_t from = b.log().size();
    a.set_break(true);
    // 100 ms is far longer than a character of about 4 ms, so it can't be taken for data, and it
    // is too short to make a modem hang up.
    rig.clock.advance(100 * kMilli);
    a.set_break(false);
    rig.clock.advance(100 * kMilli);
    b.send("ok");
    rig.clock.advance(kSecond);
    ASSERT_GT(b.log().size(), from);
    EXPECT_TRUE(b.log()[from].brk);
    EXPECT_EQ(a.take(), "ok");  // the line is back to data after the break
}

TEST(HayesModemCall, WaitForQuietAnswer) {
    struct Case {
        const char* caller_setup;
        const char* number;
        const char* result;
        Time earliest, latest;  // after the dial line left the DTE
    };
    // Ringing is no silence: NO ANSWER after S7. Nobody there is silence: dialling goes
    // on after 5 s, then S7 seconds without carrier. Tone digits take 0.19 s each.
    const Case cases[] = {
        {"ATS7=10", "5550002@", "NO ANSWER", 11 * kSecond, 12 * kSecond},
        {"ATS7=10X0", "5550002@", "NO CARRIER", 12 * kSecond, 14 * kSecond},  // blind: S6 s
        {"ATS7=10", "5559999@1", "NO CARRIER", 17 * kSecond, 17500 * kMilli},
    };
    // First row: 0.5 s of dial tone, 7 x 0.19 = 1.33 s of digits and S7 = 10 s give 11.83 s. Blind
    // dialling waits 2 s in place of the tone: 13.33 s. For the number nobody has, 5 s of silence
    // and one more digit are added before S7 starts: 0.5 + 1.33 + 5 + 0.19 + 10 = 17.02 s.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caller_setup) + " D" + c.number);
        Rig rig;
        Dte& a = rig.add();
        rig.add();
        rig.command(0, c.caller_setup);
        // The search for the result starts here, so text from the set-up line can't be found by
        // mistake.
        size_t from = a.log().size();
        a.send(std::string("ATDT") + c.number + "\r");
        Time sent = a.tx_free();
        ASSERT_TRUE(rig.run_until(0, std::string(c.result) + "\r\n", 20 * kSecond));
        Time at = *a.when(c.result, from);
        EXPECT_GE(at - sent, c.earliest);
        EXPECT_LE(at - sent, c.latest);
    }
}

TEST(HayesModemCall, BusyOrNoCarrier) {
    struct Case {
        const char* callee_setup;  // how modem 1 (555-0002) is kept busy
        bool third_calls;          // modem 2 is in a call with modem 1
        const char* caller_setup;
        const char* result;
        Time earliest, latest;     // after the dial line left the DTE
    };
    // The last two rows must outlast S7. With a dial tone the end is due at 0.5 + 1.33 + 10 =
    // 11.83 s; X0 dials blind after 2 s, which gives 13.33 s.
    const Case cases[] = {
        {"ATH1", false, "AT", "BUSY", 2 * kSecond, 6 * kSecond},
        {"ATS0=1", true, "AT", "BUSY", 2 * kSecond, 6 * kSecond},
        {"ATH1", false, "ATX3", "BUSY", 2 * kSecond, 6 * kSecond},
        // Without busy detection the modem waits for a carrier until S7 runs out.
        {"ATH1", false, "ATX2S7=10", "NO CARRIER", 11 * kSecond, 13 * kSecond},
        {"ATH1", false, "ATX0S7=10", "NO CARRIER", 11 * kSecond, 16 * kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.callee_setup) + " / " + c.caller_setup);
        Rig rig;
        Dte& a = rig.add();
        rig.add();
        // The line can be busy for two reasons: modem 1 was taken off hook by hand, or it has
        // answered modem 2. The second needs its call complete before the caller dials.
        if (c.third_calls) {
            rig.add();
            rig.command(1, c.callee_setup);
            rig.dte(2).send("ATDT5550002\r");
            ASSERT_TRUE(rig.run_until(2, "CONNECT 2400\r\n", 20 * kSecond));
        } else {
            rig.command(1, c.callee_setup);
        }
        rig.command(0, c.caller_setup);
        size_t from = a.log().size();
        a.send("ATDT5550002\r");
        Time sent = a.tx_free();
        ASSERT_TRUE(rig.run_until(0, std::string(c.result) + "\r\n", 30 * kSecond));
        Time at = *a.when(c.result, from);
        EXPECT_GE(at - sent, c.earliest);
        EXPECT_LE(at - sent, c.latest);
        // A failed call must leave the modem on hook and ready for commands, whatever ended it.
        EXPECT_FALSE(rig.modem(0).off_hook());
        EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok());
    }
}

TEST(HayesModemCall, UnknownNumberNoCarrierAfterS7) {
    Rig rig;
    Dte& a = rig.add();
    rig.command(0, "ATS7=10");
    a.send("ATDT 555 9999\r");
    Time sent = a.tx_free();
    // Dial tone and seven tone digits take 0.5 + 7 x 0.19 s; then S7 seconds of silence.
    Time dialled = sent + 500 * kMilli + 7 * 190 * kMilli;
    // Stops 10 ms before the S7 time is up, counted from the last digit and not from the dial
    // command. The modem must still be silent and hold the line.
    rig.clock.advance_to(dialled + 10 * kSecond - 10 * kMilli);
    EXPECT_EQ(a.text().find("NO CARRIER"), std::string::npos);
    EXPECT_TRUE(rig.modem(0).off_hook());
    ASSERT_TRUE(rig.run_until(0, "NO CARRIER\r\n", 200 * kMilli));
    EXPECT_FALSE(rig.modem(0).off_hook());
}

TEST(HayesModemCall, CallerGivesUpWhileRinging) {
    Rig rig;
    Dte& a = rig.add();
    Dte& b = rig.add();
    rig.command(0, "ATS7=14");
    a.send("ATDT5550002\r");
    // Dialling ends at 1.83 s, so S7=14 gives up at about 15.8 s. Rings start at about 2.3, 8.3
    // and 14.3 s, which makes three; the fourth would come at 20.3 s.
    ASSERT_TRUE(rig.run_until(0, "NO CARRIER\r\n", 20 * kSecond));
    // The extra 20 s would show any ring that was still to come, and they are well over the 8 s
    // after which the count in S1 is cleared.
    rig.clock.advance(20 * kSecond);
    EXPECT_EQ(b.take(), reply("RING") + reply("RING") + reply("RING"));
    EXPECT_FALSE(b.lines() & kRI);
    EXPECT_EQ(rig.modem(1).s_register(1), 0);  // cleared 8 s after the last ring
    // The line is free again: the call can be made anew.
    rig.command(1, "ATS0=1");
    a.take();
    a.send("ATDT5550002\r");
    ASSERT_TRUE(rig.run_until(0, "CONNECT 2400\r\n", 20 * kSecond));
}

TEST(HayesModemCall, KeyAbortsDialling) {
    Rig rig;
    Dte& a = rig.add();
    Dte& b = rig.add();
    a.send("ATDT5550002\r");
    ASSERT_TRUE(rig.run_until(1, "RING\r\n", 10 * kSecond));
    a.take();
    // Any character ends the attempt. The space itself is not echoed, so the answer is NO CARRIER
    // alone.
    a.send(" ");
    rig.clock.advance(kSecond);
    EXPECT_EQ(a.take(), reply("NO CARRIER"));
    EXPECT_FALSE(rig.modem(0).off_hook());
    // Ten seconds are longer than the 6 s from ring to ring, so a second RING would have shown up
    // by now.
    rig.clock.advance(10 * kSecond);
    EXPECT_EQ(b.take(), reply("RING"));  // no more rings after the caller left
}

TEST(HayesModemCall, NoPhoneLine) {
    struct Case {
        const char* setup;
        const char* result;
        Time earliest, latest;
    };
    // X4 and X2 look for a dial tone and give up after 5 s without one. X3 does not look, so it
    // waits S6, dials into nothing and waits S7: 2 + 1.33 + 5 = 8.33 s.
    const Case cases[] = {
        {"AT", "NO DIALTONE", 5 * kSecond, 6 * kSecond},
        {"ATX2", "NO DIALTONE", 5 * kSecond, 6 * kSecond},
        // Blind dialling: S6 seconds, the digits, then S7 seconds.
        {"ATX3S6=2S7=5", "NO CARRIER", 8 * kSecond, 9 * kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        Rig rig;
        // The last argument leaves the modem without a phone line, so it has no dial tone to hear.
        Dte& a = rig.add(2400, k8N1, {}, nullptr, false);
        rig.command(0, c.setup);
        a.send("ATDT5550002\r");
        Time sent = a.tx_free();
        ASSERT_TRUE(rig.run_until(0, std::string(c.result) + "\r\n", 20 * kSecond));
        Time at = *a.when(c.result);
        EXPECT_GE(at - sent, c.earliest);
        EXPECT_LE(at - sent, c.latest);
    }
}

TEST(HayesModemCall, DialModifiersTakeTheirTime) {
    struct Case {
        std::vector<std::string> lines;  // dial lines sent one after another
        Time ring_after;                  // first RING at the callee, after the last line
    };
    // Dial tone 0.5 s, tone digit 0.19 s, pulse digit n x 0.1 s + 0.75 s, "," 2 s,
    // first ring 0.5 s after the last digit.
    const Time tone7 = 7 * 190 * kMilli;
    // A pulse digit sends as many pulses as its value, and 0 sends ten. The sum is 47 pulses, or
    // 4.7 s, plus 7 x 0.75 = 5.25 s for the digits themselves: 9.95 s in all.
    const Time pulse5550002 = (5 + 5 + 5 + 10 + 10 + 10 + 2) * 100 * kMilli + 7 * 750 * kMilli;
    // A plain tone call rings after 0.5 + 1.33 + 0.5 = 2.33 s, and brackets, spaces and hyphens
    // add nothing. Without T or P the modem dials by tone. In the split row the timing starts at
    // the second line, with four digits and no new dial tone: 0.76 + 0.5 = 1.26 s.
    const Case cases[] = {
        {{"ATDT5550002"}, 500 * kMilli + tone7 + 500 * kMilli},
        {{"ATD5550002"}, 500 * kMilli + tone7 + 500 * kMilli},
        {{"ATDP5550002"}, 500 * kMilli + pulse5550002 + 500 * kMilli},
        {{"ATDT555,0002"}, 500 * kMilli + tone7 + 2 * kSecond + 500 * kMilli},
        {{"ATDT(555) 000-2"}, 500 * kMilli + tone7 + 500 * kMilli},
        {{"ATS8=5DTW555,0002"}, 1000 * kMilli + tone7 + 5 * kSecond + 500 * kMilli},
        {{"ATDT555;", "ATDT0002"}, 4 * 190 * kMilli + 500 * kMilli},  // still off hook
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        Rig rig;
        Dte& a = rig.add();
        Dte& b = rig.add();
        // Runs all lines but the last. A semicolon at the end brings the modem back to command
        // mode with OK while it keeps the line.
        for (size_t i = 0; i + 1 < c.lines.size(); ++i)
            EXPECT_EQ(rig.command(0, c.lines[i], 3 * kSecond), c.lines[i] + "\r" + ok());
        a.send(c.lines.back() + "\r");
        Time sent = a.tx_free();
        ASSERT_TRUE(rig.run_until(1, "RING\r\n", 30 * kSecond));
        Time ring = *b.when("RING");
        // The modem takes the line at the middle of the carriage return's stop bit, and
        // RING is complete some characters after the ring begins.
        Time delay = ring - sent;
        EXPECT_GE(delay, c.ring_after) << delay;
        // The framed RING is 8 characters, about 33 ms at 2400 bit/s, which has to fit into the 50
        // ms allowed.
        EXPECT_LE(delay, c.ring_after + 50 * kMilli) << delay;
    }
}

TEST(HayesModemCall, AnswerWithoutCallGivesNoCarrier) {
    Rig rig;
    Dte& a = rig.add();
    rig.command(0, "ATS7=5");
    a.take();
    a.send("ATA\r");
    // Just before S7=5 runs out the modem has sent nothing but the echo and is off hook, waiting
    // for a carrier that nobody sends.
    rig.clock.advance(4900 * kMilli);
    EXPECT_EQ(a.take(), "ATA\r");
    EXPECT_TRUE(rig.modem(0).off_hook());
    ASSERT_TRUE(rig.run_until(0, "NO CARRIER\r\n", kSecond));
    EXPECT_FALSE(rig.modem(0).off_hook());
}

// ------------------------------------------------------------------ escape

TEST(HayesModemEscape, GuardTimeBeforeAndAfter) {
    struct Step {
        Time pause;        // silence before this piece
        const char* text;  // sent back to back
    };
    struct Case {
        const char* name;
        const char* setup;  // before the call
        std::vector<Step> steps;
        bool escapes;
        const char* far_gets;  // what the other DTE receives meanwhile
    };
    const Time s = kSecond, ms = kMilli;
    // S12 counts fiftieths of a second: 50 is 1 s, 10 is 0.2 s and 100 is 2 s, so a pause of 1.1 s
    // is enough for the first but not for the last. Three characters must come together with
    // silence on both sides; a fourth, or a pause among them, spoils the escape. S2=200 is above
    // 127 and turns it off.
    const Case cases[] = {
        {"guarded", "AT", {{1100 * ms, "+++"}}, true, "+++"},
        {"data just before", "AT", {{1100 * ms, "x"}, {100 * ms, "+++"}}, false, "x+++"},
        {"data just after", "AT", {{1100 * ms, "+++"}, {500 * ms, "y"}}, false, "+++y"},
        {"pause inside", "AT", {{1100 * ms, "++"}, {1100 * ms, "+"}}, false, "+++"},
        {"pause then three", "AT", {{1100 * ms, "++"}, {1100 * ms, "+++"}}, true, "+++++"},
        {"short guard", "ATS12=10", {{300 * ms, "+++"}}, true, "+++"},
        {"long guard", "ATS12=100", {{1100 * ms, "+++"}}, false, "+++"},
        {"other character", "ATS2=64", {{1100 * ms, "+++"}, {1100 * ms, "@@@"}}, true, "+++@@@"},
        {"disabled", "ATS2=200", {{1100 * ms, "+++"}}, false, "+++"},
        {"four", "AT", {{1100 * ms, "++++"}}, false, "++++"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Dte& a = rig.add();
        Dte& b = rig.add();
        rig.command(0, c.setup);
        connect_pair(rig);
        for (const Step& st : c.steps) {
            // The pause is counted from the end of the piece before it, not from the moment it was
            // handed over, so it is true silence on the line.
            rig.clock.advance_to(std::max(rig.clock.now(), a.tx_free()) + st.pause);
            a.send(st.text);
        }
        // Three seconds cover the longest guard time in the table, 2 s, and the OK after it.
        rig.clock.advance_to(a.tx_free() + 3 * s);
        EXPECT_EQ(a.take(), c.escapes ? ok() : "");
        // The far side gets the characters in every row, whether they turn out to be an escape or
        // not, because the modem can't know before the guard time has passed.
        EXPECT_EQ(b.take(), c.far_gets);
        EXPECT_EQ(rig.modem(0).online(), !c.escapes);
        EXPECT_TRUE(rig.modem(0).carrier());
        EXPECT_TRUE(rig.modem(1).online());
        if (c.escapes) {
            // Back online with O; the call was kept all along.
            EXPECT_EQ(rig.command(0, "ATO"), "ATO\r" + reply("CONNECT 2400"));
            a.send("z");
            rig.clock.advance(s);
            EXPECT_EQ(b.take(), "z");
        }
    }
}

TEST(HayesModemEscape, NotInCommandMode) {
    Rig rig;
    Dte& a = rig.add();
    // Gives the silence an escape would need, so that the missing OK is due to the mode and not to
    // a guard time that was too short.
    rig.clock.advance(2 * kSecond);
    a.send("+++");
    rig.clock.advance(3 * kSecond);
    EXPECT_EQ(a.take(), "+++");  // only echoed
}

// ------------------------------------------------------------------ DTR and DCD

TEST(HayesModemLines, DtrDrop) {
    struct Case {
        const char* setup;
        std::string a_gets;  // after DTR drops
        bool call_kept;
        bool a_online;
    };
    const Case cases[] = {
        {"AT", reply("NO CARRIER"), false, false},
        {"AT&D2", reply("NO CARRIER"), false, false},
        {"AT&D3", reply("NO CARRIER"), false, false},
        {"AT&D1", ok(), true, false},
        {"AT&D0", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        Rig rig;
        Dte& a = rig.add();
        Dte& b = rig.add();
        rig.command(0, c.setup);
        // S7 is moved off its default so that a profile reset can be seen at the end: 40 means
        // that the profile was kept.
        rig.command(0, "ATS7=40");
        connect_pair(rig);
        a.set_dtr(false);
        rig.clock.advance(200 * kMilli);
        EXPECT_EQ(a.take(), c.a_gets);
        EXPECT_EQ(rig.modem(0).online(), c.a_online);
        EXPECT_EQ(rig.modem(0).carrier(), c.call_kept);
        EXPECT_EQ(bool(a.lines() & kDCD), c.call_kept);
        // The far side notices after S10 (1.4 s).
        rig.clock.advance(kSecond);
        // 1.2 s after the drop the far modem still holds its carrier, as S10 allows 1.4 s without
        // it. At 2.2 s the time has run out.
        EXPECT_EQ(b.text(), "");
        EXPECT_TRUE(b.lines() & kDCD);
        rig.clock.advance(kSecond);
        EXPECT_EQ(b.take(), c.call_kept ? "" : reply("NO CARRIER"));
        EXPECT_EQ(bool(b.lines() & kDCD), c.call_kept);
        EXPECT_EQ(rig.modem(1).carrier(), c.call_kept);
        a.set_dtr(true);
        // &D3 also reset the profile (S7 back to 30).
        EXPECT_EQ(rig.modem(0).s_register(7), std::string_view(c.setup) == "AT&D3" ? 30 : 40);
    }
}

TEST(HayesModemLines, DcdPerAndC) {
    Rig rig;
    Dte& a = rig.add();
    EXPECT_EQ(a.lines(), kCTS | kDSR);
    rig.command(0, "AT&C0");
    // &C0 forces DCD on without a call, and &C1 hands it back to the carrier, which is absent, so
    // it goes off.
    EXPECT_EQ(a.lines(), kCTS | kDSR | kDCD);
    rig.command(0, "AT&C1");
    EXPECT_EQ(a.lines(), kCTS | kDSR);
}

TEST(HayesModemLines, NoAutoAnswerWhileDtrOff) {
    Rig rig;
    rig.add();
    Dte& b = rig.add();
    rig.command(1, "ATS0=1");
    b.set_dtr(false);
    rig.dte(0).send("ATDT5550002\r");
    // Rings begin about 2.3, 8.3 and 14.3 s after the dial line, so 15 s see three of them. S0=1
    // would have answered the first had DTR been on.
    rig.clock.advance(15 * kSecond);
    EXPECT_EQ(b.take(), reply("RING") + reply("RING") + reply("RING"));
    b.set_dtr(true);  // answers at the end of the next ring
    ASSERT_TRUE(rig.run_until(1, "CONNECT 2400\r\n", 10 * kSecond));
}

// ------------------------------------------------------------------ the exchange

TEST(HayesModemExchange, NumbersByDigits) {
    PhoneExchange ex;
    // A modem enters its number in the exchange when it is built and leaves when it is destroyed,
    // as the count and the lookups after the reset further down show. The exchange is declared
    // first, so it outlives both modems.
    auto m1 = std::make_unique<HayesModem>(&ex, HayesModem::number_for_com(1));
    auto m3 = std::make_unique<HayesModem>(&ex, "555-0003");
    EXPECT_EQ(HayesModem::number_for_com(1), "5550001");
    EXPECT_EQ(ex.lines(), 2u);
    EXPECT_EQ(ex.find("5550001"), m1.get());
    // Lookup compares digits alone, on both sides: the T, the hyphens and the brackets are
    // skipped. All digits must match, so a number that is one short finds nothing, and neither
    // does an empty one.
    EXPECT_EQ(ex.find("T555-0003"), m3.get());
    EXPECT_EQ(ex.find("(555) 0003"), m3.get());
    EXPECT_EQ(ex.find("5550002"), nullptr);
    EXPECT_EQ(ex.find("555000"), nullptr);
    EXPECT_EQ(ex.find(""), nullptr);
    m1.reset();
    EXPECT_EQ(ex.find("5550001"), nullptr);
    EXPECT_EQ(ex.lines(), 1u);
}

TEST(HayesModemExchange, UnpluggedModemRingsUnanswered) {
    Rig rig;
    Dte& a = rig.add();
    rig.add();
    rig.command(1, "ATS0=1");
    // S0=1 was set before the DTE went, so the modem would pick up after one ring if it still
    // could.
    rig.dtes[1].reset();  // modem 1 pulled out of its DTE: it cannot answer
    // S7=8 ends the call about 10 s after the dial line, inside the 15 s allowed.
    rig.command(0, "ATS7=8");
    a.send("ATDT5550002\r");
    ASSERT_TRUE(rig.run_until(0, "NO CARRIER\r\n", 15 * kSecond));
}

TEST(HayesModemExchange, HangUpInTheMiddleOfACallByDestruction) {
    Rig rig;
    rig.add();
    Dte& b = rig.add();
    connect_pair(rig);
    // Nobody sends a hang-up command here. The far modem notices the lost carrier after S10, as in
    // an ordinary hang-up, and drops DCD.
    rig.dtes[0].reset();  // the caller's DTE goes, unplugging modem 0: the call ends
    ASSERT_TRUE(rig.run_until(1, "NO CARRIER\r\n", 3 * kSecond));
    EXPECT_FALSE(b.lines() & kDCD);
}

}  // namespace

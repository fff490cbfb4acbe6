// The virtual Hayes modem's 2400 bit/s command set beyond the basics (stored profiles and
// numbers, identification, the & options and their effects on the lines, long-space
// disconnect, the loopback test, the bit-mapped S-registers), and the bounds on what it
// queues for its DTE.
#include <algorithm>
#include <cctype>

#include "hayes_test_util.h"

using namespace wire;
using namespace hayes_test;

namespace {

// ------------------------------------------------------------------ the command set

TEST(HayesModemClass, EachCommandAnswersAsA2400Modem) {
    // Every row runs on a rig of its own, so what one line sets or stores (a profile, a number, a
    // register) cannot change the answer to the next row.
    struct Case {
        const char* line;
        std::string answer;  // after the echo of the line and its carriage return
    };
    const std::string error = reply("ERROR");
    const Case cases[] = {
        // What terminal programs and gettys send at start-up.
        {"ATZ", ok()},
        {"AT&F", ok()},
        {"ATQ0 V1 E1 S0=0 &C1 &D2", ok()},
        {"AT&F&C1&D2&S0", ok()},
        {"ATE1Q0V1X4&C1&D2S0=0S7=60", ok()},
        {"AT&K3", error},  // flow control came with later modems
        // The 2400 bit/s set, each in its range.
        {"ATB0", ok()}, {"ATB1", ok()}, {"ATB2", error},
        {"ATY0", ok()}, {"ATY1", ok()}, {"ATY2", error},
        {"ATI2", ok()}, {"ATI4", error}, {"ATI9", error},
        {"AT&G0&G1&G2", ok()}, {"AT&G3", error},
        {"AT&J0&J1", ok()}, {"AT&J2", error},
        {"AT&L0&L1", ok()}, {"AT&L2", error},
        {"AT&M0&M1&M2&M3&M0", ok()}, {"AT&M4", error},
        {"AT&P0&P1", ok()}, {"AT&P2", error},
        {"AT&R0&R1", ok()}, {"AT&R2", error},
        {"AT&S0&S1", ok()}, {"AT&S2", error},
        {"AT&T0", ok()}, {"AT&T4", ok()}, {"AT&T5", ok()},
        {"AT&T3", error}, {"AT&T6", error}, {"AT&T7", error}, {"AT&T8", error}, {"AT&T9", error},
        {"AT&W", ok()}, {"AT&W0", ok()}, {"AT&W1", ok()}, {"AT&W2", error},
        {"AT&Y0", ok()}, {"AT&Y1", ok()}, {"AT&Y2", error},
        {"AT&X0&X1&X2", ok()}, {"AT&X3", error},
        {"AT&Z=5551234", ok()}, {"AT&Z3=T555,1234", ok()}, {"AT&Z0=", ok()},
        {"AT&Z4=1", error}, {"AT&Z0", error}, {"AT&Z", error},
        {"AT&Z=123456789012345678901234567890123456", ok()},     // 36 characters
        {"AT&Z=1234567890123456789012345678901234567", error},   // 37
        {"AT&V1", error},
        {"ATZ0", ok()}, {"ATZ1", ok()}, {"ATZ2", error},
        {"ATS13=7S13?", reply("007") + ok()},
        {"ATS18?S25?S26?", reply("000") + reply("005") + reply("001") + ok()},
        {"ATS27?", reply("064") + ok()},
        {"ATS28=0", error},
        // Commands of later modems.
        {"AT&Q5", error}, {"AT\\N3", error}, {"AT%C1", error}, {"AT&B1", error},
        {"ATN1", error}, {"ATW1", error}, {"AT&A1", error}, {"AT&E1", error},
        {"AT+FCLASS=0", error}, {"ATI0&K0", reply("240") + error},
    };
    // The whole output is compared, echo included, so a stray extra result code fails the row just
    // as a wrong one does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Rig rig;
        rig.add();
        EXPECT_EQ(rig.command(0, c.line), std::string(c.line) + "\r" + c.answer);
    }
}

// reply() puts a carriage return and line feed on both sides of its text, and the offsets used
// below depend on that. The second modem is there to show that the checksum does not vary between
// units.
TEST(HayesModemClass, Identification) {
    Rig rig;
    rig.add();
    rig.add();
    std::string i1 = rig.command(0, "ATI1");
    // 5 characters of echo, 7 of framed checksum and 6 of framed OK make 18. This is an ASSERT
    // because the substr below needs a string at least that long.
    ASSERT_EQ(i1.size(), std::string("ATI1\r").size() + reply("123").size() + ok().size()) << i1;
    // The echo "ATI1" with its carriage return takes indexes 0 to 4 and the opening CR LF takes 5
    // and 6, so the three digits start at 7.
    std::string sum = i1.substr(7, 3);
    EXPECT_TRUE(std::all_of(sum.begin(), sum.end(), [](char c) { return std::isdigit(uint8_t(c)); })) << i1;
    EXPECT_EQ(i1, "ATI1\r" + reply(sum) + ok());
    EXPECT_EQ(rig.command(1, "ATI1"), i1) << "the checksum of the firmware, the same on every unit";
    std::string i3 = rig.command(0, "ATI3");
    EXPECT_NE(i3.find("VARNEL"), std::string::npos) << i3;
    EXPECT_EQ(i3.substr(i3.size() - ok().size()), ok());
    // Numeric results frame information text as a 2400 modem does.
    EXPECT_EQ(rig.command(0, "ATV0I1I2"), "ATV0I1I2\r" + sum + "\r\n0\r");
}

// ------------------------------------------------------------------ profiles and numbers

TEST(HayesModemProfile, StoredProfilesAndReset) {
    // The lines of a row run on one modem and build on each other. The outcome is read from the
    // modem itself and not from its answers, because a row may leave the echo off.
    struct Case {
        std::vector<const char*> lines;  // run in order
        uint8_t s7;                      // S7 after them
        bool echo;
    };
    // &W stores the active settings and &Y picks the profile that a plain Z loads. In
    // "ATS7=45E0&W1&Y1", 45 and E0 go to profile 1; S7=10 and E1 then change only the active
    // settings, so Z brings back 45 with the echo off. A digit after Z overrides &Y, as the row
    // with ATZ0 shows.
    const Case cases[] = {
        {{"ATS7=45E0", "ATZ"}, 30, true},                     // nothing stored: factory
        {{"ATS7=45&W", "ATS7=10", "ATZ"}, 45, true},          // Z takes profile 0 back
        {{"ATS7=45&W1", "ATS7=10", "ATZ"}, 30, true},         // &Y0: profile 0 (factory)
        {{"ATS7=45&W1", "ATS7=10", "ATZ1"}, 45, true},
        {{"ATS7=45E0&W1&Y1", "ATS7=10E1", "ATZ"}, 45, false},
        {{"ATS7=45&W1&Y1", "ATS7=10", "ATZ0"}, 30, true},
        {{"ATS7=45&W", "ATS7=10", "AT&F"}, 30, true},         // &F: factory, not the stored
    };
    for (const Case& c : cases) {
        std::string name;
        for (const char* l : c.lines) name += std::string(l) + " ";
        SCOPED_TRACE(name);
        Rig rig;
        rig.add();
        for (const char* l : c.lines) rig.command(0, l);
        EXPECT_EQ(rig.modem(0).s_register(7), c.s7);
        EXPECT_EQ(rig.modem(0).profile().echo, c.echo);
    }
}

// &D3 is set before &W, so it is part of the stored profile too. S7=12 changes only the active
// settings, so reading 45 afterwards proves that the DTR drop loaded the profile.
TEST(HayesModemProfile, ResetByDtrTakesTheStoredProfile) {
    Rig rig;
    Dte& a = rig.add();
    rig.command(0, "ATS7=45&D3&W");
    rig.command(0, "ATS7=12");
    a.set_dtr(false);
    // 200 ms is well past the 50 ms that S25 holds by default, so the drop is long enough to
    // count.
    rig.clock.advance(200 * kMilli);
    a.set_dtr(true);
    EXPECT_EQ(rig.modem(0).s_register(7), 45);
    // The stored profile outlives a pull of the plug.
    rig.dtes[0].reset();
    // The reset above destroyed the object that `a` refers to, so `a` must not be used from here
    // on. The modem belongs to the rig and lives on while its DTE is replaced.
    rig.dtes[0] = std::make_unique<Dte>(rig.clock, 2400, k8N1);
    rig.dtes[0]->plug(rig.modem(0));
    rig.command(0, "ATS7=12");
    // S7? gets no answer because Z drops the rest of the line, so the register has to be read
    // directly afterwards.
    EXPECT_EQ(rig.command(0, "ATZS7?"), "ATZS7?\r" + ok()) << "Z ends the line";
    EXPECT_EQ(rig.modem(0).s_register(7), 45);
}

TEST(HayesModemProfile, ViewListsActiveStoredAndNumbers) {
    Rig rig;
    rig.add();
    // The order within the line matters: &W1 stores S7=45 before S7=50, L2, Y1 and &S1 are set.
    // The listing must therefore show those four in the active profile only, 45 in profile 1 and
    // the factory 30 in profile 0.
    rig.command(0, "ATS7=45&W1S7=50L2Y1&S1&Z2=5550002");  // &Z takes the rest of the line
    // The listing is around 700 characters, which takes about 3 s at 240 characters a second,
    // hence the longer wait.
    std::string v = rig.command(0, "AT&V", 6 * kSecond);
    ASSERT_GE(v.size(), ok().size());
    EXPECT_EQ(v.substr(v.size() - ok().size()), ok());
    std::vector<std::string> lines;
    std::string body = v.substr(std::string("AT&V\r").size());
    // Splits the answer at each CR LF. The answer opens with one, so the first entry is empty, and
    // text after the last CR LF would be dropped.
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    const std::vector<std::string> want = {
        "",
        "ACTIVE PROFILE:",
        "B1 E1 L2 M1 Q0 V1 X4 Y1 &C1 &D2 &G0 &J0 &L0 &M0 &P0 &R1 &S1 &T4 &X0",
        "S00:000 S01:000 S02:043 S03:013 S04:010 S05:008 S06:002 S07:050",
        "S08:002 S09:006 S10:014 S11:095 S12:050 S18:000 S25:005 S26:001",
        "",
        "STORED PROFILE 0:",
        "B1 E1 L1 M1 Q0 V1 X4 Y0 &C1 &D2 &G0 &J0 &L0 &M0 &P0 &R1 &S0 &T4 &X0",
        "S00:000 S02:043 S06:002 S07:030 S08:002 S09:006 S10:014 S11:095",
        "S12:050 S18:000 S25:005 S26:001",
        "",
        "STORED PROFILE 1:",
        "B1 E1 L1 M1 Q0 V1 X4 Y0 &C1 &D2 &G0 &J0 &L0 &M0 &P0 &R1 &S0 &T4 &X0",
        "S00:000 S02:043 S06:002 S07:045 S08:002 S09:006 S10:014 S11:095",
        "S12:050 S18:000 S25:005 S26:001",
        "",
        "TELEPHONE NUMBERS:",
        "0=                                      1=",
        "2=5550002                               3=",
        "",
        "OK",
    };
    EXPECT_EQ(lines, want);
}

// Modem 1 answers on the first ring, so a number that was put together correctly ends in CONNECT.
// A row that dials nothing must end in NO CARRIER with the other DTE hearing nothing.
TEST(HayesModemProfile, DialsAStoredNumber) {
    struct Case {
        const char* store;
        const char* dial;
        bool rings;       // modem 1 (555-0002) is called
        bool error;
    };
    // S with no digit means number 0. In "ATDTS2,0002" the stored 555 is followed by a pause and
    // 0002, which makes 5550002, the number of modem 1.
    const Case cases[] = {
        {"AT&Z1=555-0002", "ATDS1", true, false},
        {"AT&Z1=555-0002", "ATDS=1", true, false},
        {"AT&Z0=5550002", "ATDS", true, false},
        {"AT&Z0=5550002", "ATDTS", true, false},
        {"AT&Z2=555", "ATDTS2,0002", true, false},  // a stored number inside a dial string
        {"AT&Z1=5550002", "ATDS0", false, false},  // nothing stored there
        {"AT&Z1=5550002", "ATDS4", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.store) + " " + c.dial);
        Rig rig;
        Dte& a = rig.add();
        rig.add();
        rig.command(0, c.store);
        // S7 is the wait for a carrier in seconds. Lowered from 30 to 12, it lets a call that
        // reaches nobody report NO CARRIER within the 20 s allowed below.
        rig.command(0, "ATS7=12");
        rig.command(1, "ATS0=1");
        // An ERROR comes straight after the line, so a short wait catches it. The result of a real
        // call takes seconds and is awaited further down.
        std::string got = rig.command(0, c.dial, 100 * kMilli);
        if (c.error) {
            EXPECT_EQ(got, std::string(c.dial) + "\r" + reply("ERROR"));
            continue;
        }
        if (c.rings) {
            EXPECT_TRUE(rig.run_until(0, "CONNECT 2400\r\n", 20 * kSecond)) << a.text();
        } else {
            EXPECT_TRUE(rig.run_until(0, "NO CARRIER\r\n", 20 * kSecond)) << a.text();
            EXPECT_EQ(rig.dte(1).text(), "");
        }
    }
}

// ------------------------------------------------------------------ registers

TEST(HayesModemRegisters, BitMappedRegistersShowTheOptions) {
    // The register is read from the modem directly and, where the setup leaves normal echo and
    // word results, also through the S command.
    struct Case {
        uint32_t bps;
        FrameFormat format;
        const char* setup;
        int reg;
        int value;
    };
    // Each value is a sum of option fields. For S22, L is in bits 0-1, M in bits 2-3, a code for X
    // in bits 4-6 and &P in bit 7: L1 M1 X4 gives 0x01 + 0x04 + 0x70 = 0x75, and L3 M2 X2 &P1
    // gives 0x03 + 0x08 + 0x50 + 0x80 = 0xDB. For S23, &T4 gives 0x01, 2400 bit/s 0x06 and no
    // parity 0x30, together 0x37.
    const Case cases[] = {
        {2400, k8N1, "AT", 14, 0x0A},            // E1 V1, tone, not an originating call
        {2400, k8N1, "ATE0Q1V0P", 14, 0x24},
        {2400, k8N1, "AT", 21, 0x34},            // &R1 &D2 &C1
        {2400, k8N1, "AT&J1&R0&D3&C0&S1Y1", 21, 0xD9},
        {2400, k8N1, "AT", 22, 0x75},            // L1 M1 X4
        {2400, k8N1, "ATL3M2X2&P1", 22, 0xDB},
        {2400, k8N1, "ATX0L0M0", 22, 0x00},
        {2400, k8N1, "AT", 23, 0x37},            // &T4, 2400 bit/s, no parity, &G0
        {1200, k7E1, "AT&T5&G2", 23, 0x84},      // 1200 bit/s, even parity
        {300, k7O1, "AT", 23, 0x21},
        {2400, k8N1, "AT", 27, 0x40},            // B1
        {2400, k8N1, "ATB0&M3&L1&X2", 27, 0x27},
        // A write sets the options the bits stand for.
        {2400, k8N1, "ATS22=0", 22, 0x00},
        {2400, k8N1, "ATS21=196", 21, 0xC4},
        {2400, k8N1, "ATS27=0", 27, 0x00},
        {2400, k8N1, "ATS14=2", 14, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " S" + std::to_string(c.reg));
        Rig rig;
        rig.add(c.bps, c.format);
        // At 300 bit/s only 30 characters pass in a second, so the wait is longer than the faster
        // rows need.
        rig.command(0, c.setup, 2 * kSecond);
        EXPECT_EQ(rig.modem(0).s_register(c.reg), c.value);
        const HayesProfile& p = rig.modem(0).profile();
        // The string expected below has an echo and a framed OK, so it cannot be checked after a
        // setup such as E0, Q1 or V0. ATS14=2 is such a case too, since it leaves only the echo
        // bit set.
        if (!p.echo || !p.verbose || p.quiet) continue;
        char want[8];
        // Registers print as three decimal digits with leading zeros, so 0x0A is expected as
        // "010".
        std::snprintf(want, sizeof want, "%03d", c.value);
        std::string line = "ATS" + std::to_string(c.reg) + "?";
        EXPECT_EQ(rig.command(0, line, 2 * kSecond), line + "\r" + reply(want) + ok());
    }
}

TEST(HayesModemRegisters, WrittenBitsTakeEffect) {
    Rig rig;
    Dte& a = rig.add();
    rig.add();
    // Values no option has.
    EXPECT_EQ(rig.command(1, "ATS22=16"), "ATS22=16\r" + reply("ERROR"));  // X code 1
    // 48 is 0x30, which puts 3 into bits 4-5, where &X is kept and only 0 to 2 exist.
    EXPECT_EQ(rig.command(1, "ATS27=48"), "ATS27=48\r" + reply("ERROR"));  // &X3
    // S22 = 0: X0 reports a plain CONNECT; S21 bit 6: DSR with the carrier.
    EXPECT_EQ(rig.command(0, "ATS22=0S21=116"), "ATS22=0S21=116\r" + ok());
    // 116 is 0x74: the default 0x34 (&R1 &D2 &C1) with bit 6 added for &S1, so the other options
    // of S21 stay as they were.
    EXPECT_EQ(rig.modem(0).profile().x, 0);
    EXPECT_FALSE(a.lines() & kDSR);
    rig.command(1, "ATS0=1");
    a.take();
    a.send("ATDT5550002\r");
    // The line end in the awaited text matters: "CONNECT 2400" would not match it, so this passes
    // only on the plain X0 result.
    ASSERT_TRUE(rig.run_until(0, "CONNECT\r\n", 20 * kSecond));
    EXPECT_EQ(a.take(), "ATDT5550002\r" + reply("CONNECT"));
    EXPECT_TRUE(a.lines() & kDSR);
    // Bit 7 of S14 tells the two ends of one call apart: set on the modem that dialled, clear on
    // the one that answered.
    EXPECT_EQ(rig.modem(0).s_register(14) & 0x80, 0x80) << "an originating call";
    EXPECT_EQ(rig.modem(1).s_register(14) & 0x80, 0);
}

// ------------------------------------------------------------------ lines

TEST(HayesModemLines, DsrPerAndS) {
    Rig rig;
    Dte& a = rig.add();
    rig.add();
    EXPECT_TRUE(a.lines() & kDSR);
    rig.command(0, "AT&S1");
    EXPECT_FALSE(a.lines() & kDSR);
    connect_pair(rig);
    EXPECT_TRUE(a.lines() & kDSR);
    a.set_dtr(false);  // &D2: hang up
    // 200 ms outlasts S25, so the modem hangs up, and under &S1 DSR goes off together with the
    // carrier.
    rig.clock.advance(200 * kMilli);
    EXPECT_FALSE(a.lines() & kDSR);
    a.set_dtr(true);
    rig.command(0, "AT&S0");
    EXPECT_TRUE(a.lines() & kDSR);
}

TEST(HayesModemLines, CtsPerAndR) {
    Rig rig;
    Dte& a = rig.add();
    EXPECT_TRUE(a.lines() & kCTS);
    a.set_rts(false);
    EXPECT_TRUE(a.lines() & kCTS) << "&R1: CTS always on";
    rig.command(0, "AT&R0");
    EXPECT_FALSE(a.lines() & kCTS);
    a.set_rts(true);
    // RTS came on just before, so the checks at 9 ms and at 9 + 2 = 11 ms lie on either side of
    // the 10 ms delay.
    rig.clock.advance(9 * kMilli);
    EXPECT_FALSE(a.lines() & kCTS) << "S26: CTS 10 ms after RTS";
    rig.clock.advance(2 * kMilli);
    EXPECT_TRUE(a.lines() & kCTS);
    // S26 counts in units of 10 ms, so 50 means 500 ms. The checks below fall at 490 and 510 ms.
    rig.command(0, "ATS26=50");
    a.set_rts(false);
    EXPECT_FALSE(a.lines() & kCTS) << "off with RTS at once";
    a.set_rts(true);
    rig.clock.advance(490 * kMilli);
    EXPECT_FALSE(a.lines() & kCTS);
    rig.clock.advance(20 * kMilli);
    EXPECT_TRUE(a.lines() & kCTS);
    // With RTS off, CTS can come on below only because of &R1.
    a.set_rts(false);
    rig.command(0, "AT&R1");
    EXPECT_TRUE(a.lines() & kCTS);
}

// S25 counts in units of 10 ms. The default 5 ignores a drop of 40 ms and acts on one of 60 ms; 20
// moves the limit to 200 ms, between 150 and 250; with 0 even 1 ms hangs up.
TEST(HayesModemLines, DtrDropShorterThanS25IsIgnored) {
    struct Case {
        const char* setup;
        Time drop;
        bool hangs_up;
    };
    const Case cases[] = {
        {"AT", 40 * kMilli, false},
        {"AT", 60 * kMilli, true},
        {"ATS25=20", 150 * kMilli, false},
        {"ATS25=20", 250 * kMilli, true},
        {"ATS25=0", 1 * kMilli, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " " + std::to_string(c.drop / kMilli) + " ms");
        Rig rig;
        Dte& a = rig.add();
        rig.add();
        rig.command(0, c.setup);
        connect_pair(rig);
        a.set_dtr(false);
        rig.clock.advance(c.drop);
        a.set_dtr(true);
        // Leaves time for NO CARRIER to arrive: its 14 characters take about 58 ms at 2400 bit/s.
        rig.clock.advance(200 * kMilli);
        EXPECT_EQ(rig.modem(0).carrier(), !c.hangs_up);
        EXPECT_EQ(a.take(), c.hangs_up ? reply("NO CARRIER") : "");
    }
}

// ------------------------------------------------------------------ calls

TEST(HayesModemCall, LongSpaceDisconnect) {
    // Hang-up with Y1: four seconds of space first, then on hook and OK.
    {
        Rig rig;
        Dte& a = rig.add();
        Dte& b = rig.add();
        rig.command(0, "ATY1");
        connect_pair(rig);
        // The escape needs silence before it. S12 is 50 by default, in fiftieths of a second, so
        // 1.5 s exceeds the 1 s guard time; sent sooner, the +++ would be plain data.
        rig.clock.advance(1500 * kMilli);
        a.send("+++");
        ASSERT_TRUE(rig.run_until(0, "OK\r\n", 3 * kSecond));
        // Marks where the far DTE's log stands now, so that the first entry after it can be
        // checked for the break.
        size_t from = b.log().size();
        a.take();
        a.send("ATH0\r");
        // After 3 s the four seconds of space are still running, so only the echo may have arrived
        // and the modem must still be off hook.
        rig.clock.advance(3 * kSecond);
        EXPECT_EQ(a.take(), "ATH0\r");
        EXPECT_TRUE(rig.modem(0).off_hook());
        a.send("AT\r");  // not taken while hanging up
        ASSERT_TRUE(rig.run_until(0, "OK\r\n", 2 * kSecond));
        EXPECT_EQ(a.take(), ok()) << "OK once on hook, and nothing of the AT sent meanwhile";
        EXPECT_FALSE(rig.modem(0).off_hook());
        ASSERT_TRUE(rig.run_until(1, "NO CARRIER\r\n", 3 * kSecond));
        ASSERT_GT(b.log().size(), from);
        EXPECT_TRUE(b.log()[from].brk) << "the far DTE saw the long space";
        EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok());
    }
    // The far modem with Y1 hangs up on 1.6 s of space, not on a shorter break.
    struct Case {
        Time brk;
        bool far_hangs_up;
    };
    // The two breaks, 1 s and 2 s, lie on either side of the 1.6 s limit.
    for (const Case& c : {Case{1000 * kMilli, false}, Case{2000 * kMilli, true}}) {
        SCOPED_TRACE(c.brk / kMilli);
        Rig rig;
        Dte& a = rig.add();
        Dte& b = rig.add();
        rig.command(1, "ATY1");
        connect_pair(rig);
        a.set_break(true);
        rig.clock.advance(c.brk);
        a.set_break(false);
        rig.clock.advance(100 * kMilli);
        EXPECT_EQ(rig.modem(1).carrier(), !c.far_hangs_up);
        if (c.far_hangs_up) {
            EXPECT_NE(b.text().find("NO CARRIER\r\n"), std::string::npos);
        }
        rig.clock.advance(2 * kSecond);  // S10: the caller notices the lost carrier
        EXPECT_EQ(rig.modem(0).carrier(), !c.far_hangs_up);
        // After the break the line carries data again (or is quiet, hung up).
        b.take();
        // This shows that the shorter break did the call no harm. After the long one both ends
        // have hung up, so the character must not reach the far DTE.
        a.send("x");
        rig.clock.advance(kSecond);
        EXPECT_EQ(b.take(), c.far_hangs_up ? "" : "x");
    }
}

// With &L1 the modem goes off to wait for a carrier without dialling, and gives up after S7. The
// same dial command is repeated under &L0 to show that the number does ring otherwise.
TEST(HayesModemCall, LeasedLineDialsNoNumber) {
    Rig rig;
    Dte& a = rig.add();
    Dte& b = rig.add();
    rig.command(0, "AT&L1S7=5");
    size_t from = a.log().size();
    a.send("ATDT5550002\r");
    // tx_free() is when the last character of the command has left the DTE, so the 5 s of S7 are
    // measured from the end of the line and not from the call to send().
    Time sent = a.tx_free();
    ASSERT_TRUE(rig.run_until(0, "NO CARRIER\r\n", 10 * kSecond));
    Time at = *a.when("NO CARRIER", from);
    EXPECT_GE(at - sent, 5 * kSecond);
    EXPECT_LE(at - sent, 5100 * kMilli);
    EXPECT_EQ(b.text(), "") << "no ringing at the number";
    rig.command(0, "AT&L0");
    a.take();
    a.send("ATDT5550002\r");
    ASSERT_TRUE(rig.run_until(1, "RING\r\n", 10 * kSecond));
}

// &Z0= stands last in its line because it takes everything after it as the number. The mode is set
// before DTR drops, so the next rise of DTR is what dials stored number 0.
TEST(HayesModemCall, SynchronousMode2DialsOnDtr) {
    Rig rig;
    Dte& a = rig.add();
    rig.add();
    rig.command(1, "ATS0=1");
    rig.command(0, "AT&M2&Z0=5550002");
    a.set_dtr(false);
    rig.clock.advance(kSecond);
    EXPECT_FALSE(rig.modem(0).off_hook());
    a.take();
    a.set_dtr(true);
    ASSERT_TRUE(rig.run_until(0, "CONNECT 2400\r\n", 20 * kSecond));
    // &M0: DTR coming on does nothing.
    rig.clock.advance(1500 * kMilli);
    a.send("+++");
    ASSERT_TRUE(rig.run_until(0, "OK\r\n", 3 * kSecond));
    // H0 ends the call and &M0 leaves the mode in one line, so the DTR cycle that follows has to
    // leave the modem on hook.
    rig.command(0, "ATH0&M0");
    a.set_dtr(false);
    rig.clock.advance(kSecond);
    a.set_dtr(true);
    rig.clock.advance(5 * kSecond);
    EXPECT_FALSE(rig.modem(0).off_hook());
}

// ------------------------------------------------------------------ tests

TEST(HayesModemTest, LocalAnalogLoopback) {
    Rig rig;
    Dte& a = rig.add();
    EXPECT_EQ(rig.command(0, "AT&T1"), "AT&T1\r" + reply("CONNECT 2400"));
    EXPECT_TRUE(rig.modem(0).in_test());
    EXPECT_EQ(rig.modem(0).s_register(16), 1);
    a.send("hello, loop");
    // The looped text needs only some 46 ms. The rest of the wait is the silence that the +++
    // below must have before it.
    rig.clock.advance(1500 * kMilli);
    EXPECT_EQ(a.take(), "hello, loop");
    a.send("+++");
    ASSERT_TRUE(rig.run_until(0, "OK\r\n", 3 * kSecond));
    // The three plus signs come back as looped data before the modem recognises them as the escape
    // and answers OK.
    EXPECT_EQ(a.take(), "+++" + ok());
    EXPECT_EQ(rig.command(0, "ATO"), "ATO\r" + reply("CONNECT 2400"));  // back into the loop
    a.send("again");
    rig.clock.advance(1500 * kMilli);
    EXPECT_EQ(a.take(), "again");
    a.send("+++");
    ASSERT_TRUE(rig.run_until(0, "OK\r\n", 3 * kSecond));
    EXPECT_EQ(rig.command(0, "AT&T0"), "AT&T0\r" + ok());
    EXPECT_FALSE(rig.modem(0).in_test());
    EXPECT_EQ(rig.modem(0).s_register(16), 0);
    // ATO returned to the loop earlier only because the test was still on. Once &T0 has ended it,
    // there is nothing to go back to.
    EXPECT_EQ(rig.command(0, "ATO"), "ATO\r" + reply("NO CARRIER"));
}

TEST(HayesModemTest, LoopbackEndsByTimerAndNotInACall) {
    Rig rig;
    Dte& a = rig.add();
    rig.add();
    // S18 limits a test in seconds. The &T1 command below uses up part of the 3 s, so the test is
    // still on after a further 1.5 s and over one second later.
    rig.command(0, "ATS18=3");
    EXPECT_EQ(rig.command(0, "AT&T1"), "AT&T1\r" + reply("CONNECT 2400"));
    rig.clock.advance(1500 * kMilli);
    EXPECT_TRUE(rig.modem(0).in_test());
    rig.clock.advance(kSecond);
    EXPECT_EQ(a.take(), ok()) << "S18 ends the test";
    EXPECT_FALSE(rig.modem(0).in_test());
    EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok());
    // No loopback while a call is up.
    connect_pair(rig);
    rig.clock.advance(1500 * kMilli);
    a.send("+++");
    ASSERT_TRUE(rig.run_until(0, "OK\r\n", 3 * kSecond));
    // The escape leaves the call up, so &T1 must be refused and the carrier must survive the
    // refusal.
    EXPECT_EQ(rig.command(0, "AT&T1"), "AT&T1\r" + reply("ERROR"));
    EXPECT_TRUE(rig.modem(0).carrier());
}

// ------------------------------------------------------------------ bounds

// The largest answer one command line can bring: 20 identifications and OK.
const std::string kTwentyIdents = [] {
    std::string s = "AT";
    for (int i = 0; i < 20; ++i) s += "I0";
    return s;
}();

// A command line typed while the answer to the last one is still going out is carried out
// once that answer is out, echo and all; a second one typed meanwhile is lost (one line
// waits, no more).
TEST(HayesModemBounds, LineTypedDuringAnAnswerIsTakenOnceTheAnswerIsOut) {
    // The times assume 2400 bit/s with 10 bits to a character, about 4.2 ms each. The answer to
    // ATI0 is 13 characters, or 54 ms, so a start at 52 ms falls into its last character. A start
    // at 40 ms with a line of 16 characters ends at about 107 ms, well after the answer.
    struct Case {
        const char* name;
        std::string first;  // its answer is going out when...
        Time after;         // ...this long after the first line's end...
        std::string next;   // ...these characters start
        std::string expect; // everything the DTE receives
    };
    const std::string idents = "ATI0I0I0I0";  // an answer of 34 characters, 142 ms
    const std::string four = reply("240") + reply("240") + reply("240") + reply("240") + ok();
    const Case cases[] = {
        {"whole line within the answer", "ATI0", 10 * kMilli, "ATS7?\r",
         "ATI0\r" + reply("240") + ok() + "ATS7?\r" + reply("030") + ok()},
        {"line starting in the answer's last character", "ATI0", 52 * kMilli, "ATS7?\r",
         "ATI0\r" + reply("240") + ok() + "ATS7?\r" + reply("030") + ok()},
        {"line starting during the answer, ending after it", "ATI0", 40 * kMilli, "AT S7? S0? S12?\r",
         "ATI0\r" + reply("240") + ok() + "AT S7? S0? S12?\r" + reply("030") + reply("000") + reply("050") +
             ok()},
        {"a second line meanwhile is lost", idents, 10 * kMilli, "ATS7?\rATS0?\r",
         idents + "\r" + four + "ATS7?\r" + reply("030") + ok()},
        {"A/ repeats once the answer is out", "ATS7?", 10 * kMilli, "A/",
         "ATS7?\r" + reply("030") + ok() + "A/" + reply("030") + ok()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Dte& a = rig.add();
        rig.clock.advance(100 * kMilli);
        a.send(c.first + "\r");
        // Runs the clock to the end of the first line's carriage return and then `after` further,
        // which places the next line within the answer.
        rig.clock.advance(a.tx_free() - rig.clock.now() + c.after);
        a.send(c.next);
        rig.clock.advance(2 * kSecond);
        EXPECT_EQ(a.take(), c.expect);
        EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok()) << "ready for the next line";
    }
}

TEST(HayesModemBounds, RepeatedLinesDoNotQueueAnswers) {
    Rig rig;
    Dte& a = rig.add();
    // 20 framed identifications of 7 characters and an OK of 6 make 146 characters, about 0.6 s of
    // output.
    const size_t answer = 20 * reply("240").size() + ok().size();
    EXPECT_EQ(rig.command(0, kTwentyIdents, 2 * kSecond).size(), kTwentyIdents.size() + 1 + answer);
    // Five seconds of "A/" back to back.
    std::string burst;
    for (int i = 0; i < 600; ++i) burst += "A/";
    a.send(burst);
    Time stop = a.tx_free();
    size_t most = 0;
    Time last_change = rig.clock.now();
    size_t seen = 0;
    // The minute after the last repeat is there to expose a backlog: answers queued for each
    // repeat would keep the log growing and move last_change far beyond the limit below.
    while (rig.clock.now() < stop + 60 * kSecond) {
        rig.clock.advance(10 * kMilli);
        most = std::max(most, rig.modem(0).queued_output());
        size_t n = a.log().size();
        if (n != seen) {
            seen = n;
            last_change = rig.clock.now();
        }
    }
    EXPECT_LE(most, answer + HayesModem::kOutputRoom);
    EXPECT_LE(last_change - stop, 2 * kSecond) << "quiet soon after the DTE stops";
    // While answering the modem took nothing: far fewer answers than repeats.
    std::string got = a.take();
    size_t oks = 0;
    // The echo of the burst holds only "A" and "/", so each OK found is the end of one answer.
    for (size_t at = got.find("OK"); at != std::string::npos; at = got.find("OK", at + 1)) ++oks;
    EXPECT_GE(oks, 3u);
    // One answer lasts about 0.6 s, so 5 s of repeats leave room for some eight of them, while
    // answering each of the 600 repeats would give 600.
    EXPECT_LE(oks, 10u);
    // And it is ready for the next line.
    EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok());
}

TEST(HayesModemBounds, FloodsStayBounded) {
    struct Case {
        const char* name;
        uint32_t bps;   // the flooding DTE
        bool online;    // into a call (the far DTE receives) or in command mode
        std::string pattern;  // repeated for 20 s
    };
    const Case cases[] = {
        // Each line brings more back than it took to send.
        {"command lines", 2400, false, "AT\r"},
        {"command lines, slow", 300, false, "ATI0\r"},
        // Each backspace echoes three characters.
        {"backspaces", 2400, false, [] {
             // 200 pairs of a character and a backspace leave the line as short as it was, so the
             // flood goes on within one command line without filling it.
             std::string s = "AT";
             for (int i = 0; i < 200; ++i) s += "x\b";
             return s;
         }()},
        {"a line that never ends", 2400, false, "ATxA/+a\x7f"},
        // A DTE 4 % fast is still understood, and its characters come in faster than
        // they can go out again.
        {"echo of a fast DTE", 2500, false, "ATxA/+a\x7f"},
        {"online, a fast DTE", 2500, true, "ATxA/+a\x7f"},
        {"too fast", 19200, false, "ATxA/+a\x7f"},
        {"online, too fast", 19200, true, "ATxA/+a\x7f"},
        {"online", 2400, true, "ATxA/+a\x7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Dte& a = rig.add();
        Dte& b = rig.add();
        if (c.online) connect_pair(rig);
        rig.clock.advance(kSecond);
        // The rate changes only after the call is set up, and only on the DTE, so the modem meets
        // characters at a speed it was not set to.
        a.set_line(c.bps, k8N1);
        // At 10 bits to a character, bps / 10 characters go out each second, so bps * 2 of them
        // last 20 s.
        size_t chars = size_t(c.bps) * 2;
        std::string flood;
        for (size_t i = 0; i < chars; ++i) flood += c.pattern[i % c.pattern.size()];
        a.send(flood);
        Time stop = a.tx_free();
        size_t most = 0;
        while (rig.clock.now() < stop) {
            rig.clock.advance(50 * kMilli);
            // Both modems are sampled, since in a call the flood is queued for output at the far
            // one.
            most = std::max({most, rig.modem(0).queued_output(), rig.modem(1).queued_output()});
            a.take();
            b.take();
        }
        EXPECT_LE(most, HayesModem::kOutputRoom + 8);
        // Once the flood stops, whatever is queued has to drain: an empty queue on both sides
        // shows that no modem goes on producing output by itself.
        rig.clock.advance(2 * kSecond);
        EXPECT_EQ(rig.modem(0).queued_output(), 0u);
        EXPECT_EQ(rig.modem(1).queued_output(), 0u);
        if (!c.online) {
            // The line the flood left open ends with its carriage return, then the modem
            // takes commands again.
            rig.command(0, "", 2 * kSecond);
            // Back to 2400 bit/s for the rows that flooded at another rate. The output of the next
            // empty line is dropped, so the exact comparison after it starts from a clean line.
            a.set_line(2400, k8N1);
            rig.command(0, "");
            EXPECT_EQ(rig.command(0, "AT"), "AT\r" + ok());
        }
    }
}

}  // namespace

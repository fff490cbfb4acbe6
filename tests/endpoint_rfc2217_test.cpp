// The RFC 2217 client core on its own: the UART's settings, outputs and breaks become
// COM-PORT-OPTION commands; the server's notifications become input lines and character
// errors; servers that answer more, less or early than asked, or refuse, are lived with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/rfc2217.h"

using namespace endpoint;
using namespace std::string_literals;
using wire::FrameFormat;
using wire::Parity;

namespace {

std::string cmd(uint8_t verb, uint8_t opt) { return {char(kTelnetIAC), char(verb), char(opt)}; }
// A COM-PORT-OPTION subnegotiation as it is on the wire (0xFF in the body doubled).
std::string cp(const std::string& body) {
    // The header and the closing IAC SE go out as they are; only the body is doubled. A rate of
    // 511, body bytes 00 00 01 ff after its code, ends in ff ff before the closing ff f0.
    std::string s{char(kTelnetIAC), char(kTelnetSB), char(kTelnetComPort)};
    for (char c : body) {
        s += c;
        if (uint8_t(c) == kTelnetIAC) s += c;
    }
    return s + char(kTelnetIAC) + char(kTelnetSE);
}
// The command code is put in front of the value and becomes part of the body, so both go through
// the same doubling.
std::string cp(uint8_t code, const std::string& value) { return cp(std::string(1, char(code)) + value); }
std::string control(uint8_t v) { return cp(kCpSetControl, std::string(1, char(v))); }

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    // The loop variable is unsigned because a signed char of 0x80 or more would give a negative
    // index into the digit table.
    for (unsigned char c : s) {
        if (!h.empty()) h += ' ';
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Everything the client hands back, as one log (data, marked characters, lines, modes in
// the order they came; data runs joined however they were cut) and the bytes it wrote.
struct Recorder final : Rfc2217Client::Events {
    std::string out;
    std::vector<std::string> notices;
    // Pending data is moved into the log first, so text received last is not missed. The reference
    // lets agree() empty the log in place.
    std::string& log() {
        flush();
        return log_;
    }
    void port_data(const uint8_t* p, size_t n) override { data_.append(reinterpret_cast<const char*>(p), n); }
    // Flushing before the entry keeps a marked character behind the plain data that came before
    // it. The flags are written in a fixed order, parity, framing, break, whichever arrived first.
    void port_char(uint8_t c, uint8_t e) override {
        flush();
        log_ += "char '" + std::string(1, char(c)) + "'" + (e & kLineParity ? " parity" : "") +
               (e & kLineFraming ? " framing" : "") + (e & kLineBreak ? " break" : "") + "; ";
    }
    // Written bytes are kept apart from the log, so these tests do not check how output
    // interleaves with events.
    void port_output(const uint8_t* p, size_t n) override { out.append(reinterpret_cast<const char*>(p), n); }
    void port_modem_lines(uint8_t l) override {
        flush();
        log_ += "lines " + std::to_string(l) + "; ";
    }
    // Only the mode's name enters the log; the explanation goes to notices, where tests look for a
    // phrase in it instead of matching the whole text.
    void port_mode(Rfc2217Client::Mode m, std::string_view why) override {
        flush();
        log_ += std::string("mode ") + mode_name(m) + "; ";
        notices.emplace_back(why);
    }

private:
    // Data gathers here until another kind of event, or a reader of the log, closes the run. That
    // makes "he" + "llo" and "hello" log alike, which the cut stream test depends on. An empty run
    // leaves no entry.
    void flush() {
        if (!data_.empty()) log_ += "data '" + data_ + "'; ";
        data_.clear();
    }
    std::string log_, data_;
};

// The last field counts half stop bits: 2 is one stop bit, 3 is one and a half, 4 is two, as the
// expected stop size commands below show.
const FrameFormat k8N1{8, Parity::None, 2};

class Rfc2217 : public ::testing::Test {
protected:
    // The recorder must be declared before the client, which is constructed with a reference to
    // it; members are built in order of declaration.
    Recorder r;
    Rfc2217Client c{r};

    void feed(const std::string& s) { c.receive(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // Started, and the server agrees to everything; what was sent so far is forgotten.
    void agree() {
        // The answers only make sense after start() has made the offers. COM-PORT-OPTION is agreed
        // last, and the assertion stops this helper, though not the calling test, if the mode did
        // not change.
        c.start();
        feed(cmd(kTelnetDO, kTelnetBinary) + cmd(kTelnetWILL, kTelnetBinary) + cmd(kTelnetDO, kTelnetSga) +
             cmd(kTelnetWILL, kTelnetSga) + cmd(kTelnetDO, kTelnetComPort));
        ASSERT_EQ(c.mode(), Rfc2217Client::Mode::ComPort);
        r.out.clear();
        // log() flushes before the clear, so data not yet logged is forgotten too.
        r.log().clear();
    }
};

TEST_F(Rfc2217, AgreementSendsTheMasksThenEverySettingTheUartAlreadyHas) {
    // Settings made before start() must be remembered, since nothing can be sent for them until
    // the server agrees.
    c.set_line(9600, k8N1);
    c.set_outputs(wire::kDTR | wire::kRTS);
    c.start();
    const std::string offers = cmd(kTelnetWILL, kTelnetBinary) + cmd(kTelnetDO, kTelnetBinary) +
                               cmd(kTelnetWILL, kTelnetSga) + cmd(kTelnetDO, kTelnetSga) +
                               cmd(kTelnetWILL, kTelnetComPort);
    EXPECT_EQ(hex(r.out), hex(offers)) << "nothing but offers before the server agrees";
    r.out.clear();
    feed(cmd(kTelnetDO, kTelnetComPort));
    // The order is part of the check: masks, flow control, rate, format, then outputs. Mask 0x1c
    // is 0x04 + 0x08 + 0x10, the parity, framing and break bits. The rate is four bytes, high byte
    // first: 9600 is 0x2580. It needs the s suffix because a plain literal would end at its first
    // zero byte.
    EXPECT_EQ(hex(r.out), hex(cp(kCpSetModemstateMask, "\xff") + cp(kCpSetLinestateMask, "\x1c") +
                              control(kCtlNoFlowControl) + cp(kCpSetBaudrate, "\x00\x00\x25\x80"s) +
                              cp(kCpSetDatasize, "\x08") + cp(kCpSetParity, "\x01") + cp(kCpSetStopsize, "\x01") +
                              control(kCtlDtrOn) + control(kCtlRtsOn)));
    EXPECT_EQ(r.log(), "mode remote port; ");
}

TEST_F(Rfc2217, EachChangeSendsOnlyWhatChanged) {
    agree();
    // This gives the client a known rate and format, so the first row, 1200 with the same format,
    // differs in the rate alone.
    c.set_line(2400, k8N1);
    r.out.clear();
    struct Case {
        const char* name;
        uint32_t bps;
        FrameFormat f;
        std::string want;
    };
    // Each row is compared with the state the row before left, so the rows cannot be reordered or
    // removed alone. The row with five bits, for example, keeps the space parity set earlier and
    // expects only data size and stop size.
    const std::vector<Case> cases = {
        {"rate", 1200, k8N1, cp(kCpSetBaudrate, "\x00\x00\x04\xb0"s)},
        {"odd parity", 1200, {8, Parity::Odd, 2}, cp(kCpSetParity, "\x02")},
        {"even parity", 1200, {8, Parity::Even, 2}, cp(kCpSetParity, "\x03")},
        {"mark parity", 1200, {8, Parity::Mark, 2}, cp(kCpSetParity, "\x04")},
        {"space parity", 1200, {8, Parity::Space, 2}, cp(kCpSetParity, "\x05")},
        {"two stop bits", 1200, {8, Parity::Space, 4}, cp(kCpSetStopsize, "\x02")},
        {"five bits, one and a half", 1200, {5, Parity::Space, 3}, cp(kCpSetDatasize, "\x05") + cp(kCpSetStopsize, "\x03")},
        {"seven bits none one", 1200, {7, Parity::None, 2},
         cp(kCpSetDatasize, "\x07") + cp(kCpSetParity, "\x01") + cp(kCpSetStopsize, "\x01")},
        {"nothing changed", 1200, {7, Parity::None, 2}, ""},
        {"a rate with 0xFF in it is escaped", 511, {7, Parity::None, 2}, cp(kCpSetBaudrate, "\x00\x00\x01\xff"s)},
        {"115200", 115200, {7, Parity::None, 2}, cp(kCpSetBaudrate, "\x00\x01\xc2\x00"s)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.set_line(k.bps, k.f);
        EXPECT_EQ(hex(r.out), hex(k.want));
        // Without this the next row would also see the commands of this one.
        r.out.clear();
    }
}

TEST_F(Rfc2217, DtrRtsAndBreakBecomeSetControl) {
    agree();
    struct Step {
        uint8_t outputs;
        bool brk;
        std::string want;
    };
    // The steps build on one another, starting with both outputs off and no break. Dropping from
    // DTR and RTS to RTS alone sends just DTR off, and a break that is already on is not sent
    // again.
    const std::vector<Step> steps = {
        {wire::kDTR | wire::kRTS, false, control(kCtlDtrOn) + control(kCtlRtsOn)},
        {wire::kDTR | wire::kRTS | wire::kOUT2, false, ""},  // OUT1/OUT2 stay in the PC
        {wire::kRTS, false, control(kCtlDtrOff)},
        {0, false, control(kCtlRtsOff)},
        {0, true, control(kCtlBreakOn)},
        {0, true, ""},
        {wire::kDTR, false, control(kCtlDtrOn) + control(kCtlBreakOff)},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Outputs are set before the break, which is why the last step expects DTR on ahead of
        // break off.
        c.set_outputs(steps[i].outputs);
        c.set_break(steps[i].brk);
        EXPECT_EQ(hex(r.out), hex(steps[i].want));
        r.out.clear();
    }
}

TEST_F(Rfc2217, AServerThatNeverAnswersDoesNotHoldBackLaterChanges) {
    agree();
    // No reply is fed between the changes. Going back to 300 must send the rate again, so the
    // comparison has to be with the last rate asked for, not with one the server confirmed.
    for (uint32_t bps : {300u, 19200u, 300u}) {
        c.set_line(bps, k8N1);
        const std::string v{char(bps >> 24), char(bps >> 16), char(bps >> 8), char(bps)};
        // Only the front of the output is compared, so other settings sent behind the rate do not
        // matter. For 19200 the value is 00 00 4b 00.
        EXPECT_EQ(hex(r.out).substr(0, hex(cp(kCpSetBaudrate, v)).size()), hex(cp(kCpSetBaudrate, v)));
        r.out.clear();
    }
}

TEST_F(Rfc2217, ModemStateSetsTheInputLinesAndLineStateMarksTheNextCharacter) {
    agree();
    // The low four bits of a modem state are changes and are dropped: 0xb1 gives 0xb0, or 176, so
    // the following 0xb0 is no news. Line states add up until a character takes them: 0x08 and
    // then 0x10 mark the NUL with both framing and break. The mark is then used up, so 'c' is
    // plain, and 0x62 marks nothing, which leaves 'c' and 'd' in one run.
    feed(cp(kCpServer + kCpNotifyModemstate, "\xb1") +  // DCD DSR CTS, delta CTS
         cp(kCpServer + kCpNotifyModemstate, "\xb0") +  // the same lines: nothing new
         cp(kCpServer + kCpNotifyLinestate, "\x04") + "ab" +
         cp(kCpServer + kCpNotifyLinestate, "\x08") + cp(kCpServer + kCpNotifyLinestate, "\x10") + "\0c"s +
         cp(kCpServer + kCpNotifyLinestate, "\x62") + "d" +  // overrun, THRE, TEMT: not a character's
         cp(kCpServer + kCpNotifyModemstate, "\x40") + "\xff\xff");
    EXPECT_EQ(r.log(),
              "lines 176; char 'a' parity; data 'b'; char '\0' framing break; data 'cd'; lines 64; "
              "data '\xff'; "s);
    EXPECT_EQ(c.modem_lines(), wire::kRI);
}

TEST_F(Rfc2217, NotificationsBeforeAgreementAreTaken) {
    c.start();
    // The agreement comes last in the stream, so the log must show the lines (0x30 is 48) and the
    // marked character ahead of the mode change.
    feed(cp(kCpServer + kCpNotifyModemstate, "\x30") + cp(kCpServer + kCpNotifyLinestate, "\x04") + "x" +
         cmd(kTelnetDO, kTelnetComPort));
    EXPECT_EQ(r.log(), "lines 48; char 'x' parity; mode remote port; ");
}

TEST_F(Rfc2217, AnswersToMoreThanWasAskedChangeNothing) {
    agree();
    // Values longer than needed are read from the front: the rate takes 00 00 25 80 and ignores 99
    // 99, the data size takes 07. The second rate command carries the client's own code, without
    // kCpServer, and must not replace 9600 by 1. An empty body and an unknown code must pass
    // quietly too.
    feed(cp(kCpServer + kCpSetBaudrate, "\x00\x00\x25\x80\x99\x99"s) + cp(kCpServer + kCpSetDatasize, "\x07\x01") +
         cp(kCpServer + kCpSetParity, "\x03") + cp(kCpServer + kCpSetStopsize, "") +
         cp(kCpServer + kCpPurgeData, "\x03") + cp(kCpServer + kCpSetControl, "\x01") +
         cp(kCpServer + kCpSetLinestateMask, "\xff") + cp(kCpServer + kCpSetModemstateMask, "\x00") +
         cp(kCpServer + kCpFlowResume, "") + cp(kCpSetBaudrate, "\x00\x00\x00\x01"s) + cp("") +
         cp(kCpServer + 99, "junk") + "ok");
    EXPECT_EQ(r.log(), "data 'ok'; ");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(c.mode(), Rfc2217Client::Mode::ComPort);
    EXPECT_EQ(c.reported().bps, 9600u);
    EXPECT_EQ(c.reported().datasize, 7);
    EXPECT_EQ(c.reported().parity, 3);
    // An empty stop size answer leaves the value unset instead of storing a zero.
    EXPECT_FALSE(c.reported().stopsize);
}

TEST_F(Rfc2217, FlowControlSuspendAndResumeAreNoted) {
    agree();
    feed(cp(kCpServer + kCpFlowSuspend, ""));
    EXPECT_TRUE(c.suspended());
    feed(cp(kCpServer + kCpFlowResume, ""));
    EXPECT_FALSE(c.suspended());
}

TEST_F(Rfc2217, SignatureAskedForIsGivenAndTheServersIsKeptBounded) {
    agree();
    // An empty signature is a request and gets ours in reply; one with text is the server's own
    // and is stored, cut to kMaxSignature.
    feed(cp(kCpServer + kCpSignature, ""));
    EXPECT_EQ(r.out, cp(kCpSignature, "VARNEL remote port client"));
    feed(cp(kCpServer + kCpSignature, std::string(1000, 's')));
    EXPECT_EQ(c.reported().signature, std::string(Rfc2217Client::kMaxSignature, 's'));
}

TEST_F(Rfc2217, ARefusingServerLeavesAPlainTelnetLineWithAMessage) {
    c.set_line(9600, k8N1);
    c.start();
    r.out.clear();
    // The text follows the refusal in the same call, so it shows that data goes on flowing after
    // the change of mode.
    feed(cmd(kTelnetDONT, kTelnetComPort) + "hi");
    EXPECT_EQ(c.mode(), Rfc2217Client::Mode::PlainTelnet);
    EXPECT_EQ(r.log(), "mode plain telnet; data 'hi'; ");
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_NE(r.notices[0].find("does not speak RFC 2217"), std::string::npos) << r.notices[0];
    c.set_line(300, {7, Parity::Even, 2});
    c.set_outputs(0);
    c.set_break(true);
    // The output was last cleared before the refusal, so this covers both the refusal, which gets
    // no reply, and the three changes after it.
    EXPECT_EQ(r.out, "");
}

TEST_F(Rfc2217, NoAnswerInTimeGivesAPlainLineUntilALateAgreement) {
    c.set_line(300, k8N1);
    c.start();
    // The test reports the missing answer itself, so it runs without waiting and without a clock.
    c.no_answer();
    EXPECT_EQ(c.mode(), Rfc2217Client::Mode::PlainTelnet);
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_NE(r.notices[0].find("did not answer"), std::string::npos);
    r.out.clear();
    feed(cmd(kTelnetDO, kTelnetComPort));
    EXPECT_EQ(c.mode(), Rfc2217Client::Mode::ComPort);
    // The rate set before start() must still be sent on a late agreement: 300 is 0x012c. A search
    // is enough here because other settings are sent around it.
    EXPECT_NE(r.out.find(cp(kCpSetBaudrate, "\x00\x00\x01\x2c"s)), std::string::npos);
}

TEST_F(Rfc2217, OverlongSubnegotiationIsDroppedAndTheNextOneTaken) {
    agree();
    feed(cp(kCpServer + kCpNotifyModemstate, std::string(30000, '\x80')) + "a" +
         cp(kCpServer + kCpNotifyModemstate, "\x80") + "b");
    EXPECT_EQ(r.log(), "data 'a'; lines 128; data 'b'; ");
}

// One whole session from the server's side, cut at every position: the same events.
TEST(Rfc2217Stream, ASessionCutAnywhereGivesTheSame) {
    // The stream mixes negotiations, subnegotiations, doubled 0xFF, a marked character and CR NUL,
    // so that cuts fall inside each kind of sequence.
    const std::string stream =
        cp(kCpServer + kCpNotifyModemstate, "\x30") + cmd(kTelnetWILL, kTelnetEcho) +
        cmd(kTelnetDO, kTelnetBinary) + cmd(kTelnetWILL, kTelnetBinary) + cmd(kTelnetDO, kTelnetComPort) +
        cp(kCpServer + kCpSetBaudrate, "\x00\x00\x25\x80"s) + "hello\xff\xff" +
        cp(kCpServer + kCpNotifyLinestate, "\x0c") + "xy\r\0z"s + cp(kCpServer + kCpSignature, "") +
        cp(kCpServer + kCpNotifyModemstate, "\xb0") + cmd(kTelnetDO, 24) + "end";
    auto run = [&](const std::vector<size_t>& cuts) {
        Recorder r;
        Rfc2217Client c(r);
        c.set_line(9600, k8N1);
        c.start();
        size_t from = 0;
        // Cuts are ascending offsets into the stream; the call after the loop feeds what is left,
        // which is everything when there are no cuts.
        for (size_t to : cuts) {
            c.receive(reinterpret_cast<const uint8_t*>(stream.data()) + from, to - from);
            from = to;
        }
        c.receive(reinterpret_cast<const uint8_t*>(stream.data()) + from, stream.size() - from);
        // Events and written bytes are joined so that one comparison covers both.
        return r.log() + "|" + hex(r.out);
    };
    const std::string whole = run({});
    // This guards against every run being equally wrong. Line state 0x0c marks 'x' with parity and
    // framing, and the NUL after CR stays because the server's BINARY was agreed earlier.
    EXPECT_NE(whole.find("char 'x' parity framing; data 'y\r\0z'"s), std::string::npos) << whole;
    std::vector<size_t> all;
    for (size_t i = 1; i < stream.size(); ++i) {
        ASSERT_EQ(run({i}), whole) << "cut at " << i;
        all.push_back(i);
    }
    EXPECT_EQ(run(all), whole) << "byte by byte";
}

}  // namespace

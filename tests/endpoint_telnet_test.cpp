// The telnet protocol core on its own: byte streams from a far side in, data, replies and
// events out. Every stream is also fed cut at every position (and byte by byte), which
// must change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/telnet.h"

using namespace endpoint;
using namespace std::string_literals;

namespace {

std::string cmd(uint8_t verb, uint8_t opt) { return {char(kTelnetIAC), char(verb), char(opt)}; }
std::string iac(uint8_t c) { return {char(kTelnetIAC), char(c)}; }
// The body is not escaped here, so a case that wants a 0xFF inside must write it doubled. That
// lets the cases spell out the exact bytes on the wire.
std::string sb(uint8_t opt, const std::string& body) {
    return std::string{char(kTelnetIAC), char(kTelnetSB), char(opt)} + body + iac(kTelnetSE);
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        if (!h.empty()) h += ' ';
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

struct Recorder final : Telnet::Events {
    // Data, output and events are gathered separately, so a case checks the order within each but
    // not between them.
    std::string data, out, log;
    void telnet_data(const uint8_t* p, size_t n) override { data.append(reinterpret_cast<const char*>(p), n); }
    void telnet_output(const uint8_t* p, size_t n) override { out.append(reinterpret_cast<const char*>(p), n); }
    void telnet_option(uint8_t opt, bool local, bool on) override {
        log += std::string(local ? "local " : "remote ") + std::to_string(opt) + (on ? " on; " : " off; ");
    }
    void telnet_refused(uint8_t opt, bool local) override {
        log += std::string("refused ") + (local ? "local " : "remote ") + std::to_string(opt) + "; ";
    }
    // The body is logged as hex, which keeps control bytes readable and shows that a doubled 0xFF
    // arrives as a single ff.
    void telnet_subnegotiation(uint8_t opt, const uint8_t* p, size_t n) override {
        log += "sb " + std::to_string(opt) + " [" + hex(std::string(reinterpret_cast<const char*>(p), n)) + "]; ";
    }
    void telnet_command(uint8_t c) override { log += "cmd " + std::to_string(c) + "; "; }
    // The reason is left out of the log; the test of a failed line reads it through failure()
    // instead.
    void telnet_failed(std::string_view) override { log += "failed; "; }
};

struct Outcome {
    std::string data, out, log;
    // Comparing all three strings lets one assertion check that a cut changed neither data,
    // replies nor events.
    bool operator==(const Outcome&) const = default;
};

// A fresh line (started or not, its start-up offers forgotten), fed `stream` in the pieces
// that `cuts` (ascending positions) make.
Outcome run(bool com_port, bool started, const std::string& stream, const std::vector<size_t>& cuts = {}) {
    Recorder r;
    Telnet t(r, com_port);
    // Starting matters to the replies: a DO that answers our offer gets none, while the same DO on
    // a line not started is a request and is answered with WILL or WONT.
    if (started) t.start();
    r.out.clear();
    size_t from = 0;
    // Each call feeds from the end of the previous piece up to the given position, so positions
    // must ascend.
    auto feed = [&](size_t to) {
        t.receive(reinterpret_cast<const uint8_t*>(stream.data()) + from, to - from);
        from = to;
    };
    for (size_t c : cuts) feed(c);
    // The remainder is always fed, which with no cuts is the whole stream in one call.
    feed(stream.size());
    return {r.data, r.out, r.log};
}

// Cuts worth trying: all of them for short streams, the ends and a sample of long ones.
std::vector<size_t> cut_positions(size_t n) {
    std::vector<size_t> v;
    // Streams of up to 600 bytes get every inner position. Longer ones get the first 299, the last
    // 299 and multiples of 509 between: a stream of 20010 bytes is cut at 636 places instead of
    // 20009, which keeps the test quick while still covering the commands near both ends.
    for (size_t i = 1; i < n; ++i)
        if (n <= 600 || i < 300 || i + 300 > n || i % 509 == 0) v.push_back(i);
    return v;
}

void expect_cut_anywhere(bool com_port, bool started, const std::string& stream, const Outcome& whole) {
    for (size_t c : cut_positions(stream.size()))
        ASSERT_EQ(run(com_port, started, stream, {c}), whole) << "cut at " << c;
    // The run byte by byte is limited to the same length as the full set of cuts; it catches state
    // that survives one cut but not many in a row.
    if (stream.size() <= 600) {
        std::vector<size_t> all;
        for (size_t i = 1; i < stream.size(); ++i) all.push_back(i);
        ASSERT_EQ(run(com_port, started, stream, all), whole) << "byte by byte";
    }
}

struct StreamCase {
    const char* name;
    bool com_port;
    bool started;
    std::string stream;
    Outcome want;
};

// Long enough that the cases below expect a subnegotiation with this body to be dropped.
const std::string kLong(20000, 'x');

// Each row gives a name, whether COM-PORT-OPTION is offered, whether the line is started, the
// stream, and the expected data, replies and events. Both stream tests use the same rows.
std::vector<StreamCase> stream_cases() {
    // Some rows turn on small details. In the withdrawn option, DO answers our offer, the first
    // DONT is acknowledged with WONT, and the repeat gets nothing, since the option is already
    // off. The subnegotiation cut to four bytes, ff fa 2c 01, has no IAC SE, so the IAC WILL
    // behind it must both end it and still be carried out. Literals are split after \xff where a
    // letter such as b follows, because b would be read as another hex digit.
    return {
        {"plain data", false, false, "hello", {"hello", "", ""}},
        {"IAC IAC is one 0xFF data byte", false, false, "a\xff\xff" "b\xff\xff\xff\xff", {"a\xff" "b\xff\xff", "", ""}},
        {"our offers agreed: no replies", false, true,
         cmd(kTelnetDO, kTelnetBinary) + cmd(kTelnetWILL, kTelnetBinary) + cmd(kTelnetDO, kTelnetSga) +
             cmd(kTelnetWILL, kTelnetSga) + "ok",
         {"ok", "", "local 0 on; remote 0 on; local 3 on; remote 3 on; "}},
        {"far side offers first: agreed", false, false,
         cmd(kTelnetWILL, kTelnetBinary) + cmd(kTelnetDO, kTelnetSga),
         {"", cmd(kTelnetDO, kTelnetBinary) + cmd(kTelnetWILL, kTelnetSga), "remote 0 on; local 3 on; "}},
        {"ECHO is the server's, never ours", false, false,
         cmd(kTelnetWILL, kTelnetEcho) + cmd(kTelnetDO, kTelnetEcho),
         {"", cmd(kTelnetDO, kTelnetEcho) + cmd(kTelnetWONT, kTelnetEcho), "remote 1 on; "}},
        {"other options refused, COM-PORT-OPTION too on a plain line", false, false,
         cmd(kTelnetDO, 24) + cmd(kTelnetWILL, 31) + cmd(kTelnetDO, kTelnetComPort) + cmd(kTelnetWILL, 86),
         {"", cmd(kTelnetWONT, 24) + cmd(kTelnetDONT, 31) + cmd(kTelnetWONT, kTelnetComPort) + cmd(kTelnetDONT, 86),
          ""}},
        {"refusals of our offers are seen and not answered", true, true,
         cmd(kTelnetDONT, kTelnetComPort) + cmd(kTelnetWONT, kTelnetBinary) + cmd(kTelnetDONT, kTelnetSga),
         {"", "", "refused local 44; refused remote 0; refused local 3; "}},
        {"an agreed option withdrawn", false, true,
         cmd(kTelnetDO, kTelnetBinary) + cmd(kTelnetDONT, kTelnetBinary) + cmd(kTelnetDONT, kTelnetBinary),
         {"", cmd(kTelnetWONT, kTelnetBinary), "local 0 on; local 0 off; "}},
        {"repeated agreement starts no loop", true, true,
         cmd(kTelnetDO, kTelnetComPort) + cmd(kTelnetDO, kTelnetComPort) + cmd(kTelnetWILL, kTelnetSga) +
             cmd(kTelnetWILL, kTelnetSga),
         {"", "", "local 44 on; remote 3 on; "}},
        {"commands between data", false, false,
         "a" + iac(kTelnetNOP) + "b" + iac(kTelnetGA) + "c" + iac(kTelnetBRK) + "d",
         {"abcd", "", "cmd 241; cmd 249; cmd 243; "}},
        {"subnegotiation with IAC IAC undone", false, false, "<" + sb(44, "x\xff\xffy") + ">",
         {"<>", "", "sb 44 [78 ff 79]; "}},
        {"empty and unknown subnegotiations", false, false, sb(44, "") + sb(200, "abc") + "z",
         {"z", "", "sb 44 []; sb 200 [61 62 63]; "}},
        {"IAC and a non-command inside a subnegotiation ends it", false, false,
         sb(44, "\x01").substr(0, 4) + cmd(kTelnetWILL, kTelnetEcho) + "q",
         {"q", cmd(kTelnetDO, kTelnetEcho), "sb 44 [01]; remote 1 on; "}},
        {"overlong subnegotiation dropped up to its end", false, false, "a" + sb(44, kLong) + "tail",
         {"atail", "", ""}},
        {"overlong subnegotiation with escaped 0xFF in its tail", false, false,
         sb(44, kLong + "\xff\xff" + kLong) + "tail", {"tail", "", ""}},
        {"overlong subnegotiation cut short by a negotiation", false, false,
         iac(kTelnetSB) + "\x2c" + kLong + cmd(kTelnetWILL, kTelnetEcho) + "next",
         {"next", cmd(kTelnetDO, kTelnetEcho), "remote 1 on; "}},
        {"a network virtual terminal: CR NUL is CR", false, false, "a\r\0b\r\nc\r\r\0d"s,
         {"a\rb\r\nc\r\rd", "", ""}},
        {"binary: CR NUL stays", false, true, cmd(kTelnetWILL, kTelnetBinary) + "a\r\0b"s,
         {"a\r\0b"s, "", "remote 0 on; "}},
        {"compression we never offered fails the line", false, false,
         "before" + sb(86, "") + "x\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15" + "after",
         {"before", "", "sb 86 []; failed; "}},
        {"a stream that ends inside a command", false, false, "ab\xff", {"ab", "", ""}},
    };
}

TEST(TelnetCore, StreamsGiveTheirDataRepliesAndEvents) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        Outcome whole = run(c.com_port, c.started, c.stream);
        // Data and replies are compared as hex so that a failure shows control bytes legibly; the
        // log is text already.
        EXPECT_EQ(hex(whole.data), hex(c.want.data));
        EXPECT_EQ(hex(whole.out), hex(c.want.out));
        EXPECT_EQ(whole.log, c.want.log);
    }
}

TEST(TelnetCore, StreamsCutAnywhereGiveTheSame) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        // The reference is the uncut run, not the expected column, so a failure here means that
        // cutting made a difference, whatever the row expects.
        expect_cut_anywhere(c.com_port, c.started, c.stream, run(c.com_port, c.started, c.stream));
    }
}

TEST(TelnetCore, StartOffersBinaryAndSgaBothWaysAndComPortWhenAsked) {
    for (bool com_port : {false, true}) {
        Recorder r;
        Telnet t(r, com_port);
        t.start();
        std::string want = cmd(kTelnetWILL, kTelnetBinary) + cmd(kTelnetDO, kTelnetBinary) +
                           cmd(kTelnetWILL, kTelnetSga) + cmd(kTelnetDO, kTelnetSga);
        if (com_port) want += cmd(kTelnetWILL, kTelnetComPort);
        EXPECT_EQ(hex(r.out), hex(want));
        // The offer has been made but not answered, so it has to count as pending.
        EXPECT_TRUE(t.pending_local(kTelnetBinary));
        // A second start() must leave the output as it was, with no offer repeated.
        t.start();  // once only
        EXPECT_EQ(hex(r.out), hex(want));
    }
}

TEST(TelnetCore, SendEscapesIacAndWritesBareCrAsCrNulUntilBinary) {
    Recorder r;
    Telnet t(r, false);
    t.start();
    r.out.clear();
    // The text holds a 0xFF, a CR followed by LF, and a CR at the very end, where no next byte is
    // there to decide by.
    const std::string text = "a\xff" "b\r\nc\r";
    t.send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Until BINARY is agreed each CR gets a NUL, even the one before LF: 0d 0a goes out as 0d 00
    // 0a.
    EXPECT_EQ(hex(r.out), hex("a\xff\xff" "b\r\0\nc\r\0"s));

    // DO agrees to our side sending binary, the direction that send() depends on. A WILL from the
    // far side would concern what we receive.
    const std::string agree = cmd(kTelnetDO, kTelnetBinary);
    t.receive(reinterpret_cast<const uint8_t*>(agree.data()), agree.size());
    ASSERT_TRUE(t.local(kTelnetBinary));
    r.out.clear();
    t.send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // CR now goes out alone, but 0xFF is still doubled, since BINARY does not change the meaning
    // of IAC.
    EXPECT_EQ(hex(r.out), hex("a\xff\xff" "b\r\nc\r"s));

    r.out.clear();
    // Two 0xFF at the end are the hard case: they become four, directly followed by the closing ff
    // f0, so a missed doubling would shift where the subnegotiation ends.
    const uint8_t body[] = {1, 0, 0, 0xFF, 0xFF};
    t.send_subnegotiation(kTelnetComPort, body, sizeof body);
    EXPECT_EQ(hex(r.out), hex("\xff\xfa\x2c\x01\x00\x00\xff\xff\xff\xff\xff\xf0"s));
}

TEST(TelnetCore, AFailedLineTakesInAndSendsNothingMore) {
    Recorder r;
    Telnet t(r, false);
    // The failure comes from the empty subnegotiation of option 86; the text behind it in the same
    // call must already be discarded.
    const std::string s = sb(86, "") + "garbage";
    t.receive(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    ASSERT_TRUE(t.failed());
    EXPECT_NE(t.failure().find("compression"), std::string::npos);
    r.out.clear();
    // The DO for option 24 would get a WONT on a working line, so silence here shows that
    // negotiation has stopped as well as data.
    const std::string more = "more" + cmd(kTelnetDO, 24);
    t.receive(reinterpret_cast<const uint8_t*>(more.data()), more.size());
    t.send(reinterpret_cast<const uint8_t*>(more.data()), more.size());
    // The data was never cleared, so this also covers the text that followed the failure in the
    // first call.
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.out, "");
}

}  // namespace

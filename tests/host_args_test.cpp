// The probax launcher's parts that need no terminal: the command line, the code page 437
// table, host keys as PC keystrokes, attributes as colours, and the rig of PC and wires
// (in virtual time) with the clean-up after Ctrl-C.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/args.h"
#include "host/attrs.h"
#include "host/cp437.h"
#include "host/keys.h"
#include "wiring/rig.h"
#include "level1/level1.h"
#include "pc/keyboard.h"

namespace {

using wiring::WireKind;

// These helpers build the expected wires by position: kind, peer port, modem number. Fields after
// those, such as the path, host and port, keep their defaults and still take part in the
// comparison, so a stray value there fails a test.
wiring::Wire loopback() { return {WireKind::Loopback, 0, {}}; }
wiring::Wire none() { return {WireKind::None, 0, {}}; }
// The peer is a COM number counted from 1, while the ports array counts from 0: cable(4) in
// ports[2] joins COM3 to COM4.
wiring::Wire cable(int peer) { return {WireKind::NullModem, peer, {}}; }
wiring::Wire modem(std::string n) { return {WireKind::Modem, 0, std::move(n)}; }

// The arguments are views, so the text behind them has to outlive the call. The tests pass
// literals or a named string.
host::ParseResult parse(std::vector<std::string_view> args) { return host::parse_args(args); }

// ---------------------------------------------------------------- command line

TEST(HostArgs, DefaultsWireEveryPortSoAllFourWorkAtOnce) {
    host::ParseResult r = parse({});
    // This has to be an ASSERT, not an EXPECT: options is empty after a parse error, and the next
    // line dereferences it.
    ASSERT_TRUE(r.options) << r.error;
    const wiring::Wiring& o = *r.options;
    EXPECT_EQ(o.profile, pc::Profile::AT);
    EXPECT_FALSE(o.help);
    const uint16_t bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    const uint8_t irqs[4] = {4, 3, 5, 7};  // four distinct levels
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(o.ports[i].base, bases[i]) << "COM" << i + 1;
        EXPECT_EQ(o.ports[i].irq, irqs[i]) << "COM" << i + 1;
    }
    EXPECT_EQ(o.ports[0].wire, modem("5550001"));
    EXPECT_EQ(o.ports[1].wire, loopback());
    EXPECT_EQ(o.ports[2].wire, cable(4));
    EXPECT_EQ(o.ports[3].wire, cable(3));
}

// One command line and the state of the four ports it must lead to. Ports the line does not
// mention are listed too, so a change that spills over to another port is caught. A case that
// leaves out irqs and profile expects the default levels and the AT.
struct GoodCase {
    std::vector<std::string_view> args;
    std::array<wiring::Wire, 4> wires;
    std::array<uint8_t, 4> irqs{4, 3, 5, 7};
    pc::Profile profile = pc::Profile::AT;
};

TEST(HostArgs, WiresLevelsAndProfiles) {
    const wiring::Wire com1 = modem("5550001");
    // A cable has two ends, so wiring one port can change others. "--com1 null:com3" makes COM3
    // point back at COM1 and leaves its default partner COM4 with no wire. Keywords match in
    // either case, while paths and commands keep their text: in the exec case the comma before
    // "crlf" stays in the command and only the trailing ",irq=4" is taken off as a setting.
    const std::vector<GoodCase> cases = {
        {{"--com3", "loopback,irq=4"}, {com1, loopback(), loopback(), none()}, {4, 3, 4, 7}},
        {{"--com2=none"}, {com1, none(), cable(4), cable(3)}},
        {{"--com1", "null:com2"}, {cable(2), cable(1), cable(4), cable(3)}},
        {{"--com1", "null:com3"}, {cable(3), loopback(), cable(1), none()}},
        {{"--com4", "null:com1", "--com1", "null:com4"}, {cable(4), loopback(), none(), cable(1)}},
        {{"--com3", "null:com4,irq=2", "--com4", "null:com3"}, {com1, loopback(), cable(4), cable(3)}, {4, 3, 2, 7}},
        {{"--com2", "LoopBack,IRQ=6"}, {com1, loopback(), cable(4), cable(3)}, {4, 6, 5, 7}},
        {{"--machine", "ps2"}, {com1, loopback(), cable(4), cable(3)}, {4, 3, 5, 7}, pc::Profile::PS2},
        {{"--machine=at", "--com1", "none"}, {none(), loopback(), cable(4), cable(3)}},
        {{"--com1", "modem:555-1234"}, {modem("555-1234"), loopback(), cable(4), cable(3)}, },
        {{"--com2", "modem"}, {com1, modem("5550002"), cable(4), cable(3)}, },
        {{"--com1", "loopback", "--com3", "modem,irq=4"}, {loopback(), loopback(), modem("5550003"), none()},
         {4, 3, 4, 7}},
        {{"--com2", "replay:/tmp/a b.trace,irq=5"},
         {com1, {WireKind::Replay, 0, {}, "/tmp/a b.trace"}, cable(4), cable(3)}, {4, 5, 5, 7}},
        {{"--com2", "unix:/tmp/vm.sock"}, {com1, {WireKind::Unix, 0, {}, "/tmp/vm.sock"}, cable(4), cable(3)}},
        {{"--com3=exec:socat - TCP:localhost:23,crlf,irq=4", "--com4", "none"},
         {com1, loopback(), {WireKind::Exec, 0, {}, "socat - TCP:localhost:23,crlf"}, none()}, {4, 3, 4, 7}},
    };
    for (const GoodCase& c : cases) {
        std::string line;
        // The command line is put together again only to label failures, since the cases share one
        // loop.
        for (auto a : c.args) line += std::string(a) + " ";
        host::ParseResult r = parse(c.args);
        // A case that does not parse ends the whole test here, because the checks below read
        // through options.
        ASSERT_TRUE(r.options) << line << ": " << r.error;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(r.options->ports[i].wire, c.wires[i]) << line << "COM" << i + 1 << " is "
                                                            << wiring::wire_name(r.options->ports[i].wire);
            EXPECT_EQ(r.options->ports[i].irq, c.irqs[i]) << line << "COM" << i + 1;
        }
        EXPECT_EQ(r.options->profile, c.profile) << line;
    }
}

TEST(HostArgs, BadArgumentsSayWhatIsWrong) {
    // The path comes to 121 bytes, the slash and 120 letters, which is over the limit of 107. It
    // needs a named string declared before the table, because the table holds just a view of it.
    const std::string long_unix = "unix:/" + std::string(120, 'x');
    struct BadCase {
        std::vector<std::string_view> args;
        std::string message;  // part of the error
    };
    // A clash between two options is an error, unlike a clash with a default wire, which gives
    // way: "--com1 null:com2" is fine alone but not beside "--com2 loopback". Modem numbers are
    // compared by their digits, so 12 and 1-2 are the same number.
    const std::vector<BadCase> cases = {
        {{"--com5", "loopback"}, "unknown option '--com5'"},
        {{"--com1"}, "--com1 needs a WIRE"},
        {{"--com1="}, "--com1 needs a WIRE"},
        {{"--com2", "bogus"}, "--com2: unknown wire 'bogus'"},
        {{"--com1", "null:com1"}, "cannot join COM1 to itself"},
        {{"--com1", "null:com7"}, "com1 .. com4"},
        {{"--com1", "null:"}, "com1 .. com4"},
        {{"--com3", "loopback,irq=9"}, "from 2 to 7"},
        {{"--com3", "loopback,irq=1"}, "from 2 to 7"},
        {{"--com3", "loopback,irq="}, "from 2 to 7"},
        {{"--com3", "loopback,speed=9600"}, "unknown setting 'speed=9600'"},
        {{"--com1", "null:com2", "--com2", "loopback"}, "a null-modem cable takes both ports"},
        {{"--com1", "null:com2", "--com2", "null:com3"}, "a null-modem cable takes both ports"},
        {{"--com1", "loopback", "--com1", "none"}, "--com1 is given twice"},
        {{"--machine", "xt"}, "unknown profile 'xt'"},
        {{"--machine"}, "--machine needs a profile"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"-x"}, "unexpected argument '-x'"},
        {{"--com1", "modem:abc"}, "may hold only digits"},
        {{"--com1", "exec:"}, "--com1: exec: needs a COMMAND"},
        {{"--com1", "unix"}, "--com1: unix: needs the socket's PATH"},
        {{"--com1", long_unix}, "longer than a socket's 107 bytes"},
        {{"--com1", "unix:/tmp/a", "--com2", "unix:/tmp/a"}, "COM1 and COM2 both use unix:/tmp/a"},
        {{"--com1", "modem:--"}, "has no digits"},
        {{"--com1", "modem:12", "--com2", "modem:1-2"}, "COM1 and COM2 have the same number"},
        {{"--com1", "replay:"}, "--com1: replay: needs the FILE of a line trace"},
        {{"--com1", "tty:"}, "--com1: tty: needs the device's PATH"},
    };
    for (const BadCase& c : cases) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        host::ParseResult r = parse(c.args);
        EXPECT_FALSE(r.options) << line;
        // Just a part of the message is looked for, so the wording around it can change without
        // touching the table.
        EXPECT_NE(r.error.find(c.message), std::string::npos) << line << ": got \"" << r.error << "\"";
    }
}

// The two empty fields in the middle are the modem number and the path, which network wires do not
// use.
wiring::Wire net(WireKind k, std::string host, uint16_t port) { return {k, 0, {}, {}, std::move(host), port}; }

TEST(HostArgs, NetworkWires) {
    struct Case {
        std::string_view wire;
        wiring::Wire want;
        // The written-back name is in a normal form: the keyword in lower case, the host filled
        // in, brackets put back round an IPv6 address, and no irq setting.
        std::string name;  // as written back
    };
    const std::vector<Case> good = {
        {"tcp:example.org:2323", net(WireKind::Tcp, "example.org", 2323), "tcp:example.org:2323"},
        {"TCP:10.0.0.1:1,irq=2", net(WireKind::Tcp, "10.0.0.1", 1), "tcp:10.0.0.1:1"},
        {"listen:5000", net(WireKind::Listen, "127.0.0.1", 5000), "listen:127.0.0.1:5000"},
        {"listen:0.0.0.0:23", net(WireKind::Listen, "0.0.0.0", 23), "listen:0.0.0.0:23"},
        {"listen:0", net(WireKind::Listen, "127.0.0.1", 0), "listen:127.0.0.1:0"},
        {"telnet:[::1]:23", net(WireKind::Telnet, "::1", 23), "telnet:[::1]:23"},
        {"rfc2217:portserver:7001", net(WireKind::Rfc2217, "portserver", 7001), "rfc2217:portserver:7001"},
    };
    for (const Case& c : good) {
        host::ParseResult r = parse({"--com2", c.wire});
        ASSERT_TRUE(r.options) << c.wire << ": " << r.error;
        EXPECT_EQ(r.options->ports[1].wire, c.want) << c.wire;
        EXPECT_EQ(wiring::wire_name(r.options->ports[1].wire), c.name);
    }
    // An IPv6 address has colons of its own, so "::1:23" without brackets does not show where the
    // host ends and the port begins.
    const std::vector<std::pair<std::string_view, std::string>> bad = {
        {"tcp:5000", "give HOST:PORT"},
        {"tcp::5000", "the host is missing"},
        {"telnet:host:0", "from 1 to 65535"},
        {"rfc2217:host:65536", "from 1 to 65535"},
        {"listen:host:x", "from 0 to 65535"},
        {"tcp:::1:23", "in brackets"},
    };
    for (const auto& [wire, message] : bad) {
        host::ParseResult r = parse({"--com2", wire});
        EXPECT_FALSE(r.options) << wire;
        EXPECT_NE(r.error.find(message), std::string::npos) << wire << ": got \"" << r.error << "\"";
        // rfind with a start position of 0 can match only at the front, so this checks that the
        // message begins with the option at fault.
        EXPECT_EQ(r.error.rfind("--com2: ", 0), 0u) << r.error;
    }
}

// A listener the rig cannot open (its port is taken) is an error before anything runs; one
// it can is plugged in, on 127.0.0.1.
TEST(HostNetRig, NetworkLinesOpenBeforeThePcRuns) {
    wiring::Wiring o = wiring::default_wiring();
    // Port 0 lets the system choose a free port, so the test does not depend on a fixed number
    // being unused on the machine it runs on.
    o.ports[1].wire = net(WireKind::Listen, "127.0.0.1", 0);
    wiring::Rig first(o, pc::ClockMode::Virtual);
    // net() takes the COM number, counted from 1, so net(2) belongs to ports[1].
    ASSERT_NE(first.net(2), nullptr);
    const uint16_t taken = first.net(2)->local_port();
    EXPECT_EQ(first.net(2)->describe(), "listen 127.0.0.1:" + std::to_string(taken));
    // The same wiring now names the port that the first rig holds. That rig lives to the end of
    // the test, so the port is still taken when the second one is built.
    o.ports[1].wire.port = taken;
    try {
        // The constructor itself opens the listener and reports failure by throwing, so reaching
        // the next line means that the second listener opened.
        wiring::Rig second(o, pc::ClockMode::Virtual);
        ADD_FAILURE() << "a second listener on port " << taken << " opened";
    } catch (const wiring::SetupError& e) {
        // The message names the option and the wire in its written-back form, so a user can tell
        // which argument to change.
        EXPECT_NE(std::string(e.what()).find("--com2 listen:127.0.0.1:" + std::to_string(taken) + ": cannot listen"),
                  std::string::npos)
            << e.what();
    }
}

TEST(HostArgs, HelpWinsAndShowsTheDefaultWiring) {
    // The bad wire comes first on the line and would be an error without --help, so this shows
    // that help is honoured even after a fault.
    host::ParseResult r = parse({"--com1", "bogus", "--help"});
    ASSERT_TRUE(r.options);
    EXPECT_TRUE(r.options->help);
    const std::string u = host::usage();
    for (const char* line : {"COM2  0x02F8   3      loopback plug", "COM3  0x03E8   5      null-modem cable to COM4",
                             "COM4  0x02E8   7      null-modem cable to COM3", "--com3 loopback,irq=4"})
        EXPECT_NE(u.find(line), std::string::npos) << line << "\n" << u;
    EXPECT_NE(u.find("COM1  0x03F8   4      virtual Hayes modem, number 5550001"), std::string::npos) << u;
}

// --version wins over a bad wire, --help over --version.
TEST(HostArgs, VersionWinsOverAllButHelp) {
    // The version flag sits in the result itself, not in the options, but options is still filled
    // in, so a caller that tests options first does not take this for an error.
    host::ParseResult v = parse({"--com1", "bogus", "--version"});
    ASSERT_TRUE(v.options) << v.error;
    EXPECT_TRUE(v.version);
    EXPECT_FALSE(v.options->help);
    host::ParseResult h = parse({"--version", "--help"});
    ASSERT_TRUE(h.options);
    EXPECT_TRUE(h.options->help);
    EXPECT_FALSE(parse({"--com1", "loopback"}).version);
}

// README.md's wiring table says what the launcher does.
TEST(HostArgs, ReadmeWiringTableMatchesTheDefaults) {
    // The source tree from the environment, else from where this file was compiled.
    std::string src;
    // A set environment variable wins. Otherwise the path of this source file is cut at its last
    // "/tests/", so "/w/tests/host_args_test.cpp" gives "/w". A path without that part leaves src
    // empty.
    if (const char* env = std::getenv("VARNEL_SOURCE_DIR")) src = env;
    else if (std::string file = __FILE__; file.rfind("/tests/") != std::string::npos)
        src = file.substr(0, file.rfind("/tests/"));
    std::ifstream f(src + "/README.md");
    // A missing file skips the test only when the tree's place was worked out from the source
    // path. Once the variable is set, the same miss is a failure at the next check.
    if (!f && !std::getenv("VARNEL_SOURCE_DIR")) GTEST_SKIP() << "the source tree is not known: set VARNEL_SOURCE_DIR";
    ASSERT_TRUE(f) << "no README.md in " << src;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string readme = ss.str();
    // The match is tied to the very start of the file, so a title or blank line put above the two
    // commands breaks it.
    EXPECT_EQ(readme.rfind("```\n./probax\n./run-tests\n```\n", 0), 0u) << "the first lines are the two commands";
    const wiring::Wiring o = wiring::default_wiring();
    const char* addr[4] = {"0x3F8", "0x2F8", "0x3E8", "0x2E8"};
    for (int i = 0; i < 4; ++i) {
        // The level and the wire text come from the default wiring, so changing a default means
        // changing the README row with it, down to the spaces round the bars. The addresses are
        // spelled out here, as the table writes them without a leading zero.
        std::string row = "| COM" + std::to_string(i + 1) + " | " + addr[i] + " | " + std::to_string(o.ports[i].irq) +
                          " | " + wiring::describe_wire(o.ports[i].wire) + " |";
        EXPECT_NE(readme.find(row), std::string::npos) << "README.md lacks the row: " << row;
    }
}

// ---------------------------------------------------------------- code page 437

TEST(HostCp437, GlyphsOfTheWholeCodePage) {
    struct G {
        uint8_t code;
        char32_t glyph;
    };
    // The sample takes in the codes below 0x20 and 0x7F, which have glyphs on the PC screen where
    // ASCII has control codes. The values are compared as plain integers so that a failure prints
    // code points.
    for (G g : std::vector<G>{{0x00, U' '},      {0x01, U'\u263A'}, {0x07, U'\u2022'}, {0x0D, U'\u266A'},
                              {0x1B, U'\u2190'}, {0x41, U'A'},      {0x7F, U'\u2302'}, {0x80, U'\u00C7'},
                              {0x9E, U'\u20A7'}, {0xB0, U'\u2591'}, {0xB3, U'\u2502'}, {0xC9, U'\u2554'},
                              {0xCD, U'\u2550'}, {0xDB, U'\u2588'}, {0xE1, U'\u00DF'}, {0xE3, U'\u03C0'},
                              {0xF8, U'\u00B0'}, {0xFB, U'\u221A'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'}})
        EXPECT_EQ(uint32_t(host::cp437_to_unicode(g.code)), uint32_t(g.glyph)) << std::hex << int(g.code);
}

TEST(HostCp437, EveryCodeHasItsOwnGlyphAndTypesBack) {
    std::set<char32_t> seen;
    // Code 0 is left out because it shows as a space, as 0x20 does, so it could not have a glyph
    // of its own or map back.
    for (int c = 1; c < 256; ++c) {
        char32_t u = host::cp437_to_unicode(uint8_t(c));
        // insert() reports false for a glyph already in the set, which means that two codes share
        // it.
        EXPECT_TRUE(seen.insert(u).second) << "code " << std::hex << c << " repeats U+" << uint32_t(u);
        auto back = host::unicode_to_cp437(u);
        ASSERT_TRUE(back) << std::hex << c;
        EXPECT_EQ(*back, c);
    }
    EXPECT_FALSE(host::unicode_to_cp437(U'\u2603'));  // a snowman: not on the PC
}

TEST(HostCp437, Utf8AndAsciiForms) {
    // The space after \xBB also ends the hex escape. With the A right behind it, the compiler
    // would read the A as one more hex digit.
    EXPECT_EQ(host::cp437_to_utf8("\xC9\xCD\xBB A\x01"), "\u2554\u2550\u2557 A\u263A");
    std::string ascii;
    // A plain char may be signed, so the cast is needed to get 0xC9 as 201 and not as a negative
    // number.
    for (char c : std::string("\xC9\xCD\xBB\xBA\xB3\xC4\xDB\x82 x")) ascii += host::cp437_ascii_fallback(uint8_t(c));
    // Corners become +, double and single horizontal lines = and -, both kinds of vertical line |,
    // the full block #, and an accented e loses its accent.
    EXPECT_EQ(ascii, "+=+||-#e x");
}

// ---------------------------------------------------------------- keys

TEST(HostKeys, HostKeysBecomeBiosKeystrokes) {
    using K = host::HostKey;
    struct Case {
        K key;
        // The scan code is in the high byte and the character in the low byte, as INT 16h returns
        // them in AX. No value means that the key gives no keystroke.
        std::optional<uint16_t> word;
    };
    // One key may reach the host in several forms, such as Enter as a key, CR or LF, and they must
    // give the same word. Keys without a character have a zero low byte. Function keys count up
    // from 0x3B, so F10 is 0x3B + 9 = 0x44, and F11 has no keystroke. Ctrl-A keeps the scan code
    // of A, 0x1E, with character 1.
    const std::vector<Case> cases = {
        {{K::Enter}, 0x1C0D},     {{K::Char, U'\r'}, 0x1C0D}, {{K::Char, U'\n'}, 0x1C0D},
        {{K::Backspace}, 0x0E08}, {{K::Char, 0x7F}, 0x0E08},  {{K::Char, 0x08}, 0x0E08},
        {{K::Escape}, 0x011B},    {{K::Char, 0x1B}, 0x011B},  {{K::Tab}, 0x0F09},
        {{K::Char, U'\t'}, 0x0F09}, {{K::BackTab}, 0x0F00},   {{K::Up}, 0x4800},
        {{K::Down}, 0x5000},      {{K::Left}, 0x4B00},        {{K::Right}, 0x4D00},
        {{K::Home}, 0x4700},      {{K::End}, 0x4F00},         {{K::PageUp}, 0x4900},
        {{K::PageDown}, 0x5100},  {{K::Insert}, 0x5200},      {{K::Delete}, 0x5300},
        {{K::Function, 0, 1}, 0x3B00}, {{K::Function, 0, 10}, 0x4400}, {{K::Function, 0, 11}, std::nullopt},
        {{K::Char, U'a'}, 0x1E61}, {{K::Char, U'A'}, 0x1E41}, {{K::Char, U'1'}, 0x0231},
        {{K::Char, U' '}, 0x3920}, {{K::Char, U'x'}, 0x2D78}, {{K::Char, 0x01}, 0x1E01},
        {{K::Char, U'\u00E9'}, 0x0082},  // é is 0x82, typed with no scan code
        {{K::Char, U'\u2603'}, std::nullopt}, {{K::Char, 0x03}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto ks = host::pc_keystroke(c.key);
        std::string what = "kind " + std::to_string(int(c.key.kind)) + " ch " + std::to_string(uint32_t(c.key.ch)) +
                           " fn " + std::to_string(c.key.fn);
        // Both must hold a value or both be empty. Stopping here otherwise keeps the comparison
        // below from reading an empty c.word.
        ASSERT_EQ(ks.has_value(), c.word.has_value()) << what;
        if (ks) {
            EXPECT_EQ(ks->word(), *c.word) << what << std::hex << " got " << ks->word();
        }
    }
    // Ctrl-C gives no keystroke in the table above. It is recognised here instead, so a caller has
    // to ask is_interrupt as well as pc_keystroke.
    EXPECT_TRUE(host::is_interrupt({K::Char, 0x03}));
    EXPECT_FALSE(host::is_interrupt({K::Char, U'c'}));
}

// ---------------------------------------------------------------- attributes

TEST(HostAttrs, AttributesAsTerminalColours) {
    struct Case {
        uint8_t attr;
        int colours;
        host::CellStyle style;
    };
    // The PC has blue in bit 0 and red in bit 2 of a colour, and terminals have them the other way
    // round, so the two bits trade places. For 0x1E the foreground 0xE is 6 plus bright, 6 becomes
    // 3, and 3 + 8 = 11; the background 1 becomes 4. A colour of -1 stands for none set, when the
    // terminal has no colours.
    const std::vector<Case> cases = {
        {0x07, 16, {7, 0, false, false}},   // light grey on black
        {0x70, 16, {0, 7, false, false}},   // black on light grey
        {0x0C, 16, {9, 0, false, false}},   // light red: bright red
        {0x1E, 16, {11, 4, false, false}},  // yellow on blue
        {0x31, 16, {4, 6, false, false}},   // blue on cyan
        {0x8F, 16, {15, 8, false, false}},  // the blink bit brightens the background
        {0x0C, 256, {9, 0, false, false}},
        {0x0C, 8, {1, 0, true, false}},  // 8 colours: bright as bold
        {0x8F, 8, {7, 0, true, false}},  // and no bright background
        {0x62, 8, {2, 3, false, false}},  // green on brown
        {0x70, 0, {-1, -1, false, true}},  // no colours: light background as reverse
        {0x0F, 0, {-1, -1, true, false}},
    };
    for (const Case& c : cases) {
        host::CellStyle s = host::style_for(c.attr, c.colours);
        EXPECT_EQ(s, c.style) << std::hex << "attr " << int(c.attr) << std::dec << " with " << c.colours
                              << " colours: fg " << s.fg << " bg " << s.bg << " bold " << s.bold << " reverse "
                              << s.reverse;
    }
}

TEST(HostAttrs, CursorTypeAsShape) {
    using S = host::CursorStyle;
    EXPECT_EQ(host::cursor_style(0x06, 0x07), S::Underline);  // the power-on cursor
    EXPECT_EQ(host::cursor_style(0x00, 0x07), S::Block);
    EXPECT_EQ(host::cursor_style(0x04, 0x07), S::Block);
    EXPECT_EQ(host::cursor_style(0x05, 0x07), S::Underline);
    EXPECT_EQ(host::cursor_style(0x20, 0x00), S::Hidden);  // bit 5 of the start line
    EXPECT_EQ(host::cursor_style(0x26, 0x07), S::Hidden);
    EXPECT_EQ(host::cursor_style(0x07, 0x01), S::Block);  // wraps round the cell
}

// ---------------------------------------------------------------- the rig

class HostRig : public ::testing::Test {
protected:
    // A queue buffer in PC memory for each port.
    void* buffer(pc::Machine& m) { return m.host(m.far_alloc(116), 116); }

    // Drains the port one character at a time until rdch_v1 returns something other than RC_OK. An
    // empty queue and a failed call look alike here, so a port that is not open also reads as an
    // empty string.
    static std::string read_all(int16_t port) {
        std::string s;
        uint8_t ch;
        int16_t in_count;
        uint16_t status;
        while (rdch_v1(port, &ch, &in_count, &status) == RC_OK) s += char(ch);
        return s;
    }
};

TEST_F(HostRig, DefaultWiringCarriesDataOnEveryPortAtOnce) {
    wiring::Rig rig(wiring::default_wiring(), pc::ClockMode::Virtual);
    pc::Machine& m = rig.machine();
    EXPECT_EQ(m.config().uarts[2].irq, 5);
    EXPECT_EQ(m.config().uarts[3].irq, 7);
    // The ports work through hardware interrupts, so the processor has to accept them before
    // virtual time runs.
    m.sti();
    const uint16_t addr[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    const int16_t irq[4] = {4, 3, 5, 7};
    // Port numbers start at 1 and the arrays at 0, hence p - 1. The level and address given to
    // open_v1 must be those the rig gave the UART.
    for (int16_t p = 1; p <= 4; ++p) ASSERT_EQ(open_v1(p, 50, 50, irq[p - 1], addr[p - 1], buffer(m)), RC_OK) << p;

    int16_t n = 0;
    // The four writes are made before run_for, so the ports have traffic in the same stretch of
    // time and a mix-up between levels would show in the reads below.
    ASSERT_EQ(wrtst_v1(2, 4, "loop", &n), RC_OK);
    ASSERT_EQ(wrtst_v1(3, 3, "3-4", &n), RC_OK);
    ASSERT_EQ(wrtst_v1(4, 3, "4-3", &n), RC_OK);
    ASSERT_EQ(wrtst_v1(1, 3, "AT\r", &n), RC_OK);
    m.run_for(2 * wire::kSecond);

    EXPECT_EQ(read_all(2), "loop");
    // The cable crosses over: what COM3 sent is read at COM4, and the other way round on the next
    // line. The two texts differ so that a port hearing itself would be noticed.
    EXPECT_EQ(read_all(4), "3-4");
    EXPECT_EQ(read_all(3), "4-3");
    // The answer is searched and not compared whole, which leaves open what else the modem sends
    // around the OK.
    EXPECT_NE(read_all(1).find("OK"), std::string::npos) << "the modem answers AT";
    for (int16_t p = 1; p <= 4; ++p) EXPECT_EQ(close_v1(p), RC_OK) << p;
}

TEST_F(HostRig, CtrlCInAKeyWaitClosesTheOpenPortsAndUnhooksThem) {
    wiring::Rig rig(wiring::default_wiring(), pc::ClockMode::Virtual);
    pc::Machine& m = rig.machine();
    m.sti();
    // Hardware level 3 is interrupt 0x08 + 3 = 0x0B, and a real-mode vector takes four bytes, so
    // its entry is at 0x2C. It has to be read before open_v1 replaces it.
    const pc::FarPtr vector_before = m.peek_far(0x0B * 4);
    ASSERT_EQ(open_v1(2, 50, 50, 3, 0x2F8, buffer(m)), RC_OK);
    ASSERT_NE(m.peek_far(0x0B * 4).dword(), vector_before.dword()) << "open hooks level 3";

    // Ctrl-C arrives while the program waits for a key (INT 16h, interrupts off in there).
    pc::Keyboard(m).set_wait_hook([&] { m.request_stop(); });
    pc::Regs r;
    // AH = 0 asks INT 16h to wait for a key. No key has been typed, so the call goes into the wait
    // where the hook runs.
    r.ax = 0x0000;
    // The stop leaves int86 as an exception, so the code after the wait is skipped and COM2 is
    // still open at this point.
    EXPECT_THROW(m.int86(0x16, r), pc::MachineStop);

    // The result is the number of ports closed, here just COM2. The clean-up also withdraws the
    // stop request and turns interrupts back on, which the next two lines check.
    EXPECT_EQ(wiring::close_ports_after_stop(m), 1);
    EXPECT_FALSE(m.stop_requested());
    EXPECT_TRUE(m.interrupts_enabled());
    EXPECT_EQ(m.peek_far(0x0B * 4).dword(), vector_before.dword()) << "the level-3 vector is given back";
    // Asking Level 1 itself shows that its own record of the port was cleared, not just the
    // vector.
    EXPECT_EQ(close_v1(2), RC_NOT_OPEN);
    m.run_for(100 * wire::kMilli);  // the machine runs on
}

TEST_F(HostRig, CommandLineLevelsReachTheUarts) {
    host::ParseResult p = parse({"--com3", "loopback,irq=4", "--machine", "ps2"});
    ASSERT_TRUE(p.options);
    wiring::Rig rig(*p.options, pc::ClockMode::Virtual);
    pc::Machine& m = rig.machine();
    EXPECT_EQ(m.profile(), pc::Profile::PS2);
    // Changing the wire and the level leaves the port's address at its default.
    EXPECT_EQ(m.config().uarts[2].base, 0x3E8);
    EXPECT_EQ(m.config().uarts[2].irq, 4);
    m.sti();
    // COM3's loopback plug on level 4, shared with COM1.
    ASSERT_EQ(open_v1(3, 50, 50, 4, 0x3E8, buffer(m)), RC_OK);
    int16_t n = 0;
    ASSERT_EQ(wrtst_v1(3, 2, "ok", &n), RC_OK);
    m.run_for(wire::kSecond);
    // Getting the text back shows that the level from the command line reached the UART as well as
    // the configuration, since open_v1 was told to use level 4 and not the default 5.
    EXPECT_EQ(read_all(3), "ok");
    EXPECT_EQ(close_v1(3), RC_OK);
}

}  // namespace

// <varnel/machine.h> as a C program uses it: the configuration string (good and bad words
// with their results and messages), power-on and power-off over and over, far-heap blocks,
// the library's waits in virtual time, and every public function without a PC.
#include <gtest/gtest.h>

#include <varnel/level1.h>
#include <varnel/level2.h>
#include <varnel/machine.h>
#include <varnel/modem.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "host/args.h"
#include "pc/machine.h"

namespace {

// Drives the embedding interface from the caller's side: a configuration string goes into
// varnel_power_on(), the level 1 and 2 calls then work the ports it wired, and the tests compare
// return codes, the text of varnel_last_error() and what is left after power-off. The PC is shared
// by the whole process, so the fixture switches it off after a test, even one that a failed ASSERT
// cut short. The tests mostly choose the virtual clock, where waits inside library calls move the
// machine on; the cancel-callback test needs the real one. The last test powers nothing on and
// compares source text instead.
class PowerOn : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. A test may have powered off by itself already, which is fine
    // because a second power-off does nothing.
    void TearDown() override { varnel_power_off(); }
};

// Tail of the messages about a bad key. The table compares messages whole, so this must match the
// library's wording to the character.
const std::string kKeys = "(keys: machine, clock, com1 .. com4, trace, phonebook)";
// Built from the program's own list of wire words, so the expected messages follow that list when
// it changes.
const std::string kWires = std::string("(") + wiring::wire_words() + ")";

using pc::ClockMode;
using pc::Profile;

// One row of the table below. The last two fields are looked at just for rows that expect RC_OK,
// so refused strings leave them at their defaults.
struct ConfigCase {
    // Borrowed pointer, null for the row that passes nullptr. Rows made from a std::string need
    // that string to outlive the table.
    const char* config;
    int rc;
    std::string message;  // varnel_last_error() afterwards
    Profile profile = Profile::AT;
    ClockMode clock = ClockMode::Real;
};

// Each string on a fresh process state: the result, the message, no PC left behind after
// a refusal, and a good power-on right after it.
TEST_F(PowerOn, GoodAndBadConfigurationStrings) {
    // The file names below are appended directly, which relies on TempDir() ending in a path
    // separator.
    const std::string dir = ::testing::TempDir();
    const std::string trace = dir + "power_on_table.trace", bad = dir + "power_on_table_bad.trace";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a power-on reads it. The unknown event stands on the second line, hence the ':2:' in
    // the message expected for it.
    std::ofstream(bad) << "# varnel line trace 1\n   0.000000000 COM1 wiggle\n";
    // A valid trace to begin with. The row that uses it as trace= comes before the row that
    // replays it, so the replay reads what that earlier power-on wrote; keep that in mind when
    // moving rows.
    std::ofstream(trace) << "# varnel line trace 1\n   0.000000000 COM1 in     CTS\n";
    const std::string book_file = dir + "power_on_table.book";
    std::ofstream(book_file) << "5551234 127.0.0.1:23\n";
    // Named strings rather than temporaries, because the table keeps their c_str() pointers until
    // the loop has ended.
    const std::string book = "com1=modem phonebook=" + book_file;
    const std::string traced = "trace=" + trace + " com1=loopback", bad_trace = "trace=/nonexistent/x.trace",
                      replay = "clock=virtual com2=replay:" + trace, replay_bad = "com1=replay:" + bad,
                      replay_self = "trace=" + trace + " com1=replay:" + trace, replay_dir = "com1=replay:" + dir;
    // Some rules the rows pin down: keys are case-sensitive ('Com1' is refused) while values are
    // not ('LOOPBACK', 'Virtual'); blanks and tabs both separate words; modem numbers are compared
    // without punctuation, so 555 and 5-5-5 clash; and a key may appear once, even when the second
    // value differs from the first.
    const ConfigCase cases[] = {
        {"", RC_OK, ""},
        {nullptr, RC_OK, ""},
        {"clock=virtual", RC_OK, "", Profile::AT, ClockMode::Virtual},
        {"clock=Virtual machine=PS2", RC_OK, "", Profile::PS2, ClockMode::Virtual},
        {"clock=real machine=at", RC_OK, ""},
        {"  machine=ps2\tclock=virtual com1=LOOPBACK  com3=null:com4 ", RC_OK, "", Profile::PS2, ClockMode::Virtual},
        {"com1=modem:5550001 com3=modem:555-0003,irq=4 com2=none", RC_OK, ""},
        {"com2=loopback,irq=7 com4=null:com1", RC_OK, ""},
        {"com9=loopback", RC_BAD_CONFIG, "unknown key 'com9' in 'com9=loopback' " + kKeys},
        {"Com1=loopback", RC_BAD_CONFIG, "unknown key 'Com1' in 'Com1=loopback' " + kKeys},
        {"=loopback", RC_BAD_CONFIG, "unknown key '' in '=loopback' " + kKeys},
        {"clock=virtual loopback", RC_BAD_CONFIG, "'loopback' is not KEY=VALUE " + kKeys},
        {"com1=bogus", RC_BAD_CONFIG, "com1: unknown wire 'bogus' " + kWires},
        {"com2=", RC_BAD_CONFIG, "com2 needs a WIRE " + kWires},
        {"com1=--help", RC_BAD_CONFIG, "com1: unknown wire '--help' " + kWires},
        {"com1=loopback,irq=9", RC_BAD_CONFIG, "com1: 'irq=9': the interrupt level must be a number from 2 to 7"},
        {"com1=loopback,speed=9600", RC_BAD_CONFIG,
         "com1: unknown setting 'speed=9600' after the wire (irq=N; for a modem also listen=[ADDR:]PORT, raw)"},
        {"com3=null:com3", RC_BAD_CONFIG, "com3: a null-modem cable cannot join COM3 to itself"},
        {"com3=null:com7", RC_BAD_CONFIG, "com3: 'null:com7': the cable's other end must be com1 .. com4"},
        {"com1=null:com2 com2=loopback", RC_BAD_CONFIG,
         "com1 is null:com2 but com2 is loopback: a null-modem cable takes both ports"},
        {"com1=modem:555 com2=modem:5-5-5", RC_BAD_CONFIG, "the modems on COM1 and COM2 have the same number 555"},
        {"com1=modem:none", RC_BAD_CONFIG,
         "com1: modem number 'none' may hold only digits, '-', '.', '(', ')' and blanks"},
        {"machine=pc", RC_BAD_CONFIG, "machine: unknown profile 'pc' (at or ps2)"},
        {"machine=", RC_BAD_CONFIG, "machine needs a profile: at or ps2"},
        {"clock=fast", RC_BAD_CONFIG, "clock: unknown clock 'fast' (real or virtual)"},
        {"clock=virtual clock=real", RC_BAD_CONFIG, "'clock' is given twice"},
        {"com1=loopback com1=none", RC_BAD_CONFIG, "'com1' is given twice"},
        {traced.c_str(), RC_OK, ""},
        {"com1=pty com2=loopback", RC_OK, ""},
        {replay.c_str(), RC_OK, "", Profile::AT, ClockMode::Virtual},
        {bad_trace.c_str(), RC_BAD_CONFIG, "trace /nonexistent/x.trace: No such file or directory"},
        {"trace=", RC_BAD_CONFIG, "trace needs a FILE to write the line trace to"},
        {book.c_str(), RC_OK, ""},
        {"com1=modem phonebook=/nonexistent/book", RC_BAD_CONFIG, "phonebook /nonexistent/book: cannot read: No such file or directory"},
        {"phonebook=", RC_BAD_CONFIG, "phonebook needs a FILE"},
        {"com1=\"exec:cat -u\" com2=\"unix:/tmp/a \\\"b\\\".sock\"", RC_OK, ""},
        {"com1=\"exec:cat", RC_BAD_CONFIG, "'com1=\"exec:cat' has a quote that does not end"},
        {"com1=tty:/nonexistent", RC_BAD_CONFIG, "com1 tty:/nonexistent: No such file or directory"},
        {"com1=tty:", RC_BAD_CONFIG, "com1: tty: needs the device's PATH, e.g. tty:/dev/ttyUSB0"},
        {"com1=replay:/nonexistent.trace", RC_BAD_CONFIG, "com1 replay:/nonexistent.trace: No such file or directory"},
        {replay_bad.c_str(), RC_BAD_CONFIG, "com1 replay:" + bad + ":2: unknown event 'wiggle'"},
        {"com1=replay:", RC_BAD_CONFIG, "com1: replay: needs the FILE of a line trace, e.g. replay:session.trace"},
        {replay_dir.c_str(), RC_BAD_CONFIG, "com1 replay:" + dir + ": Is a directory"},
        {"com1=tty:/dev/null", RC_BAD_CONFIG, "com1 tty:/dev/null: not a terminal device"},
        {replay_self.c_str(), RC_BAD_CONFIG,
         "com1 replay:" + trace + ": it is the trace file too (the trace would overwrite it)"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(null)");
        EXPECT_EQ(varnel_power_on(c.config), c.rc);
        // One side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(varnel_last_error(), c.message);
        if (c.rc != RC_OK) {
            EXPECT_EQ(pc::Machine::current_or_null(), nullptr) << "a refused string left a PC on";
            // A known good string straight after the refusal shows that the refused one left no
            // half-made state in the way. It also puts a PC on, so both branches reach the
            // power-off below in the same state.
            ASSERT_EQ(varnel_power_on("clock=virtual com2=loopback"), RC_OK) << varnel_last_error();
            // The message of the refusal must be gone once a power-on succeeds.
            EXPECT_STREQ(varnel_last_error(), "");
        } else {
            // An ASSERT, because the two checks after it need a machine to ask.
            ASSERT_NE(pc::Machine::current_or_null(), nullptr);
            EXPECT_EQ(pc::Machine::current().profile(), c.profile);
            EXPECT_EQ(pc::Machine::current().config().clock, c.clock);
        }
        // Needed between rows: with a PC still on, the next string would get RC_ALREADY_ON
        // whatever its contents.
        varnel_power_off();
        EXPECT_EQ(pc::Machine::current_or_null(), nullptr);
    }
}

// Counts the entries of /proc/self/fd, so it works on Linux. The descriptor that the directory
// iterator itself holds is counted too, but equally in each call, so comparing two counts is
// sound.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A string refused after some of it was opened (a pty with its link, the trace file)
// closes all of it again: no descriptor, link or PC is left, and the same ports and
// trace work in the next power-on.
TEST_F(PowerOn, ARefusalLateInTheStringLeavesNothingOpen) {
    const std::string dir = ::testing::TempDir();
    const std::string link = dir + "power_on_half_open.pty", trace = dir + "power_on_half_open.trace";
    // A link left by an earlier run that was aborted would make the is_symlink() checks fail for
    // the wrong reason.
    std::filesystem::remove(link);
    struct Late {
        std::string config, message;
    };
    // In these rows the failing word comes last, after a pty with its link and, in the second row,
    // a trace file. The third message stops at '/dev/pts/' because the number that follows depends
    // on the system.
    const Late cases[] = {
        {"com1=pty:" + link + " com2=tty:/nonexistent", "com2 tty:/nonexistent: No such file or directory"},
        {"trace=" + trace + " com1=pty:" + link + " com2=loopback com3=tty:/dev/null",
         "com3 tty:/dev/null: not a terminal device"},
        {"com1=pty:" + link + " com2=pty:" + dir + "no/such/dir/link",
         "com2 pty:" + dir + "no/such/dir/link: cannot make the link to /dev/pts/"},
    };
    for (const Late& c : cases) {
        SCOPED_TRACE(c.config);
        // Taken while no PC is on, so it is the baseline both after the refusal and after the
        // later power-off.
        const size_t before = open_descriptors();
        EXPECT_EQ(varnel_power_on(c.config.c_str()), RC_BAD_CONFIG);
        // rfind(text, 0) looks at position 0 alone, so a result of 0 means 'starts with' and
        // whatever follows the prefix is not compared.
        EXPECT_EQ(std::string(varnel_last_error()).rfind(c.message, 0), 0u) << varnel_last_error();
        EXPECT_EQ(pc::Machine::current_or_null(), nullptr);
        EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
        EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the pty's link was left behind";
        // Uses the same link and trace names again: a leftover of the refused string would get in
        // the way here. The link must exist while the PC is on and go with it at power-off.
        ASSERT_EQ(varnel_power_on(("trace=" + trace + " com1=pty:" + link).c_str()), RC_OK) << varnel_last_error();
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        varnel_power_off();
        EXPECT_FALSE(std::filesystem::is_symlink(link));
        EXPECT_EQ(open_descriptors(), before);
    }
}

// COM1's side of a short session: open, one command, what comes back in half a second
// of machine time, close.
std::string command_session(const std::string& command) {
    // The block of 256 bytes holds the two queues of 128. EXPECT is used throughout because ASSERT
    // returns without a value and cannot stand in a function that returns a string.
    EXPECT_EQ(open_v1(1, 128, 128, 0, 0, varnel_far_alloc(256)), RC_OK);
    int16_t n = 0, left = 0;
    uint16_t status = 0;
    EXPECT_EQ(wrtst_v1(1, int16_t(command.size()), command.data(), &n), RC_OK);
    // On the virtual clock this wait is what carries the command out and the answer back; without
    // it the read would come too early.
    delay_v1(500);
    char got[128] = {};
    // Asks for one byte less than the array holds, so there is room for a terminating zero. The
    // returned string takes its length from n, the count the read reported.
    rdst_v1(1, sizeof got - 1, got, &n, &left, &status);
    EXPECT_EQ(close_v1(1), RC_OK);
    return std::string(got, size_t(n));
}

// A session recorded with trace= is a fixture for replay:, and varnel_last_error() gives
// the first difference as soon as it happens, and still after power-off; a program that
// stops short of the recording differs at power-off.
TEST_F(PowerOn, ATraceWrittenHereReplaysAndTheFirstDifferenceIsTheError) {
    const std::string trace = ::testing::TempDir() + "power_on_session.trace";
    // The recording run. Its trace is read back after power-off, when the file has been completed.
    ASSERT_EQ(varnel_power_on(("clock=virtual com1=modem trace=" + trace).c_str()), RC_OK) << varnel_last_error();
    const std::string answer = command_session("AT\r");
    varnel_power_off();
    ASSERT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
    std::ifstream in(trace);
    int line_of_t = 0;
    std::string recorded_at;
    // Finds the line on which the 'T' of the command was sent. Its line number and time stamp are
    // part of the message expected when a replay sends something else there.
    for (std::string line; std::getline(in, line);) {
        ++line_of_t;
        if (line.find(" COM1 tx     54 'T'") != std::string::npos) {
            // Cuts out the time stamp: from the first non-blank up to ' COM1'. For a line
            // beginning '   0.000000000 COM1' the start is 3 and ' COM1' is found at 14, so 11
            // characters are taken: '0.000000000'.
            recorded_at = line.substr(line.find_first_not_of(' '), line.find(" COM1") - line.find_first_not_of(' '));
            break;
        }
    }
    ASSERT_FALSE(recorded_at.empty()) << "no tx 'T' in " << trace;
    const std::string replay = "clock=virtual com1=replay:" + trace;

    // First replay: the same command must get the same answer, and the error must stay empty even
    // after power-off, when a recording not played to its end would be reported.
    ASSERT_EQ(varnel_power_on(replay.c_str()), RC_OK) << varnel_last_error();
    EXPECT_EQ(command_session("AT\r"), answer);
    varnel_power_off();
    EXPECT_STREQ(varnel_last_error(), "") << "the same session";

    ASSERT_EQ(varnel_power_on(replay.c_str()), RC_OK);
    // Second replay: 'A' matches the recording and its echo comes back, then 'X' arrives where 'T'
    // (hex 54) was recorded. That is the second character sent, hence '#2' in the text expected
    // below.
    EXPECT_EQ(command_session("AX\r"), "A") << "the far side goes quiet after the difference";
    const std::string differs = varnel_last_error();
    const std::string want = "expected tx 54 'T' (" + trace + ":" + std::to_string(line_of_t) + ", recorded at " +
                             recorded_at + "), got tx 58 'X' (character #2)";
    // The message is checked in two parts, its start and the text in want, because the time of the
    // divergence between them is not predicted here.
    EXPECT_EQ(differs.rfind("COM1 replay: diverged at ", 0), 0u) << differs;
    EXPECT_NE(differs.find(want), std::string::npos) << differs << "\nwanted: " << want;
    // A failing call's own message comes first; one that succeeds leaves the difference.
    EXPECT_EQ(close_v1(3), RC_NOT_OPEN);
    EXPECT_EQ(varnel_last_error(), "close_v1: COM3: port not open (RC 3); " + differs);
    int16_t queued = 0;
    EXPECT_EQ(oqsiz_v1(4, &queued), RC_NOT_OPEN);
    EXPECT_EQ(varnel_last_error(), "oqsiz_v1: COM4: port not open (RC 3); " + differs);
    // A successful call adds no message of its own, so what remains is the difference without a
    // prefix.
    EXPECT_GT(delay_v1(1), 0u);
    EXPECT_EQ(varnel_last_error(), differs);
    varnel_power_off();
    EXPECT_EQ(varnel_last_error(), differs) << "the first difference stays the one reported";

    // Third replay: the port is opened and closed but nothing is sent. Up to power-off the program
    // could still send the expected 'A' (hex 41), so the error is empty until then and is set by
    // the power-off itself.
    ASSERT_EQ(varnel_power_on(replay.c_str()), RC_OK);
    EXPECT_EQ(open_v1(1, 128, 128, 0, 0, varnel_far_alloc(256)), RC_OK);
    EXPECT_EQ(close_v1(1), RC_OK);
    EXPECT_STREQ(varnel_last_error(), "");
    varnel_power_off();
    const std::string short_of = varnel_last_error();
    // The expected text ends at the colon before the line number, so where in the trace that
    // character stands is left open.
    EXPECT_NE(short_of.find(": pulled out where the recording goes on: expected tx 41 'A' (" + trace + ":"),
              std::string::npos)
        << short_of;
    EXPECT_NE(short_of.find("got nothing"), std::string::npos) << short_of;
}

TEST_F(PowerOn, TwiceIsRefusedAndAfterPowerOffItPowersOnAgain) {
    ASSERT_EQ(varnel_power_on("clock=virtual"), RC_OK);
    // Kept to show by address that the refused second power-on did not replace the machine.
    pc::Machine* first = pc::Machine::current_or_null();
    EXPECT_EQ(varnel_power_on("clock=virtual"), RC_ALREADY_ON);
    EXPECT_STREQ(varnel_last_error(), "a PC is powered on already (varnel_power_off first)");
    EXPECT_EQ(pc::Machine::current_or_null(), first) << "the refusal must leave the PC that is on";
    // Round 0 switches off a PC with no port open; rounds 1 and 2 switch off one whose COM1 is
    // still open. The open succeeding again in those rounds shows that the port's state does not
    // outlive the PC.
    for (int round = 0; round < 3; ++round) {
        varnel_power_off();
        varnel_power_off();  // a second one does nothing
        ASSERT_EQ(varnel_power_on("clock=virtual com1=loopback"), RC_OK) << round;
        void* buffer = varnel_far_alloc(256);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(open_v1(1, 128, 128, 0, 0, buffer), RC_OK) << "round " << round << ": the port open last time";
    }
}

// Which ports the string wires: named ones, and a cable's far end; every other port has
// nothing plugged in (a byte written there never comes back).
TEST_F(PowerOn, WiresThePortsTheStringNamesAndNothingElse) {
    ASSERT_EQ(varnel_power_on("clock=virtual com1=loopback com3=null:com4"), RC_OK) << varnel_last_error();
    // One block cut into four pieces of 256 bytes, each holding a port's input and output queues
    // of 128.
    uint8_t* heap = static_cast<uint8_t*>(varnel_far_alloc(4 * 256));
    ASSERT_NE(heap, nullptr);
    const int16_t levels[4] = {0, 0, 5, 7};  // COM3 and COM4 have no default level
    for (int16_t port = 1; port <= 4; ++port)
        ASSERT_EQ(open_v1(port, 128, 128, levels[port - 1], 0, heap + (port - 1) * 256), RC_OK) << port;
    // A byte written at one port and the port where it is looked for, with whether it should turn
    // up there.
    struct Hop {
        int16_t from, to;
        bool arrives;
    };
    // COM1's plug returns the byte to its sender, the cable is tried in both directions, and COM2,
    // which the string does not mention, must stay silent. COM4 is wired although the string names
    // it just as the far end of COM3's cable.
    for (Hop h : {Hop{1, 1, true}, Hop{3, 4, true}, Hop{4, 3, true}, Hop{2, 2, false}}) {
        SCOPED_TRACE("COM" + std::to_string(h.from) + " to COM" + std::to_string(h.to));
        ASSERT_EQ(wrtch_v1(h.from, 'V'), RC_OK);
        uint16_t status = 0;
        // Virtual clock: the wait runs the machine, so the byte crosses the wire meanwhile.
        int16_t rc = iwait_v1(h.to, 5, &status, nullptr);
        uint8_t ch = 0;
        int16_t count = 0;
        if (h.arrives) {
            EXPECT_EQ(rc, RC_OK);
            EXPECT_EQ(rdch_v1(h.to, &ch, &count, &status), RC_OK);
            EXPECT_EQ(ch, 'V');
        } else {
            // Silence has to show twice: the wait runs its 5 ticks out, and the read afterwards
            // finds the queue empty instead of returning a stale byte.
            EXPECT_EQ(rc, RC_TIMEOUT);
            EXPECT_EQ(rdch_v1(h.to, &ch, &count, &status), RC_INPUT_EMPTY);
        }
    }
    EXPECT_EQ(wait_v1(18), 18) << "a second of virtual time";
}

TEST_F(PowerOn, FarHeapBlocksUntilTheHeapIsSpent) {
    ASSERT_EQ(varnel_power_on("clock=virtual"), RC_OK);
    // A request for nothing gives null, not a pointer to an empty block.
    EXPECT_EQ(varnel_far_alloc(0), nullptr);
    uint8_t* a = static_cast<uint8_t*>(varnel_far_alloc(100));
    uint8_t* b = static_cast<uint8_t*>(varnel_far_alloc(100));
    ASSERT_TRUE(a && b);
    // Expects the second block above the first, so this checks both the order of allocation and
    // that the 100 bytes asked for do not overlap.
    EXPECT_GE(b - a, 100) << "blocks must not overlap";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0) << "zero-filled";
    EXPECT_TRUE(pc::Machine::current().in_memory(a, 100)) << "a block the driver can address";
    int blocks = 0;
    while (varnel_far_alloc(60000)) ++blocks;
    // The loop ends at the first null, so a positive count shows that the heap served blocks of
    // this size before it ran out and the failure is not about the size itself.
    EXPECT_GT(blocks, 0);
    EXPECT_STREQ(varnel_last_error(), "varnel_far_alloc: the far heap has no block of 60000 bytes left");
    varnel_power_off();
    ASSERT_EQ(varnel_power_on("clock=virtual"), RC_OK);
    // The same size that had just failed works again on a new PC, so the caller has no blocks to
    // free one by one.
    EXPECT_NE(varnel_far_alloc(60000), nullptr) << "power-off frees the heap";
}

// Cancel callback for calls that take one: 0 means keep waiting. count_after_a_nap below returns 1
// and so ends its call with RC_CANCELLED.
int16_t never_cancel() { return 0; }

// A function, a call of it and the value it must give. The result is a long so that small return
// codes, tick counts and 0x8000, which a signed 16-bit value cannot hold, compare without changing
// sign.
struct NoPcCase {
    const char* function;
    std::function<long()> call;
    long result;
};

// Before power-on and after power-off: every function gives its documented value, touches
// none of its outputs, and varnel_last_error() names it.
TEST_F(PowerOn, EveryFunctionWithoutAPcGivesItsDocumentedValue) {
    // Recognisable values in the variables used as outputs. A call that wrote a zero or a status
    // before refusing would show up in the checks after the loop.
    uint8_t ch = 0x5A;
    int16_t n = 77, count = 77, found = 77, line = 77, modem_status = 77, code = 77, value = 77;
    uint16_t status = 0x1234;
    char text[64] = "ATZ";
    PORT* block = nullptr;
    volatile uint16_t* flag = nullptr;
    MODEM* slot = nullptr;
    MODEM record{};
    // The record carries its tag, so that the missing PC is what the modem calls have to report
    // rather than an unmarked record.
    record.tag = MODEM_TAG;
    PORT_OPTIONS options{};
    // The lambdas capture by reference, so both passes work on the same variables. Functions that
    // return something other than a level 1 code have their own value for 'no PC': 0x8000 or 0x80
    // for a status, 0 for a count of ticks or time, null for a pointer (turned into 0 here).
    const NoPcCase cases[] = {
        {"open_v1", [&] { return open_v1(1, 64, 64, 0, 0, text); }, RC_NO_PC},
        {"close_v1", [&] { return close_v1(1); }, RC_NO_PC},
        {"wrtch_v1", [&] { return wrtch_v1(1, 'A'); }, RC_NO_PC},
        {"wrtst_v1", [&] { return wrtst_v1(1, 3, text, &n); }, RC_NO_PC},
        {"wrtbk_v1", [&] { return wrtbk_v1(1, 3, 0, text, &n); }, RC_NO_PC},
        {"oqsiz_v1", [&] { return oqsiz_v1(1, &count); }, RC_NO_PC},
        {"rdch_v1", [&] { return rdch_v1(1, &ch, &count, &status); }, RC_NO_PC},
        {"rdst_v1", [&] { return rdst_v1(1, 10, text, &n, &count, &status); }, RC_NO_PC},
        {"rdtrm_v1", [&] { return rdtrm_v1(1, 10, '\r', text, &found, &n, &count, &status); }, RC_NO_PC},
        {"qsize_v1", [&] { return qsize_v1(1, &count, &status); }, RC_NO_PC},
        {"iflsh_v1", [&] { return iflsh_v1(1); }, RC_NO_PC},
        {"oflsh_v1", [&] { return oflsh_v1(1); }, RC_NO_PC},
        {"setop_v1", [&] { return setop_v1(1, 1, 7); }, RC_NO_PC},
        {"retop_v1", [&] { return retop_v1(1, 11, &value); }, RC_NO_PC},
        {"break_v1", [&] { return break_v1(1); }, RC_NO_PC},
        {"pctrl_v1", [&] { return pctrl_v1(1, &block); }, RC_NO_PC},
        {"bflag_v1", [&] { return bflag_v1(1, &n, &flag); }, RC_NO_PC},
        {"init_v1", [&] { return init_v1(1, 7, 0, 1, 8, &line, &modem_status); }, 0x8000},
        {"stat_v1", [&] { return stat_v1(1, &line, &modem_status); }, 0x8000},
        {"sndch_v1", [&] { return sndch_v1(1, 'A'); }, 0x80},
        {"rcvch_v1", [&] { return rcvch_v1(1, &ch); }, 0x80},
        {"delay_loop", [&] { return long(delay_loop(1000)); }, 0},
        {"delay_v1", [&] { return long(delay_v1(10)); }, 0},
        {"wait_v1", [&] { return long(wait_v1(18)); }, 0},
        {"drain_v1", [&] { return drain_v1(1, 18, never_cancel); }, RC_NO_PC},
        {"iwait_v1", [&] { return iwait_v1(1, 18, &status, never_cancel); }, RC_NO_PC},
        {"open_v2", [&] { return open_v2(1, 64, 64, 0, 0); }, RC_NO_PC},
        {"close_v2", [&] { return close_v2(1); }, RC_NO_PC},
        {"setop_v2", [&] { return setop_v2(1, &options); }, RC_NO_PC},
        {"retop_v2", [&] { return retop_v2(1, &options); }, RC_NO_PC},
        {"hflow_v2", [&] { return hflow_v2(1, 1, 0); }, RC_NO_PC},
        {"rdtrm_v2", [&] { return rdtrm_v2(1, 10, '\r', text, 18, nullptr, &found, &n, &count, &status); }, RC_NO_PC},
        {"struc_hm", [&] { return struc_hm(&slot); }, RC_NO_PC},
        {"cmd_hm", [&] { return cmd_hm(&record, "Z", &n); }, RC_NO_PC},
        {"send_hm", [&] { return send_hm(&record, "Z", &n); }, RC_NO_PC},
        {"resp_hm", [&] { return resp_hm(&record, text, 10, &n); }, RC_NO_PC},
        {"query_hm", [&] { return query_hm(&record, "Z", text, &code); }, RC_NO_PC},
        {"gocmd_hm", [&] { return gocmd_hm(&record, &code); }, RC_NO_PC},
        {"reset_hm", [&] { return reset_hm(&record, &n, &code); }, RC_NO_PC},
        {"init_hm", [&] { return init_hm(&record, &code, 0); }, RC_NO_PC},
        {"isdcd_hm", [&] { return isdcd_hm(&record, &n); }, RC_NO_PC},
        {"hngup_hm", [&] { return hngup_hm(&record); }, RC_NO_PC},
        {"cwait_hm", [&] { return cwait_hm(&record, 1, &code, nullptr); }, RC_NO_PC},
        {"dial_hm", [&] { return dial_hm(nullptr, "5550001", &code, nullptr); }, RC_NO_PC},
        {"ansr_hm", [&] { return ansr_hm(&record, 0, &n, &code, nullptr); }, RC_NO_PC},
        {"aansr_hm", [&] { return aansr_hm(&record, 1, 0, &n, &code, nullptr); }, RC_NO_PC},
        {"varnel_far_alloc", [&] { return long(varnel_far_alloc(16) != nullptr); }, 0},
    };
    for (bool after_power_off : {false, true}) {
        if (after_power_off) {
            ASSERT_EQ(varnel_power_on("clock=virtual com1=loopback"), RC_OK);
            // Leaves a port open across the power-off, so the second pass also shows that calls do
            // not reach a port of the PC that is gone.
            ASSERT_EQ(open_v2(1, 64, 64, 0, 0), RC_OK);
            varnel_power_off();
        }
        std::set<std::string> names;
        for (const NoPcCase& c : cases) {
            SCOPED_TRACE(std::string(c.function) + (after_power_off ? " after power-off" : " before power-on"));
            EXPECT_EQ(c.call(), c.result);
            // The message starts with the name of the function called, so a check wired to the
            // wrong name fails here.
            EXPECT_EQ(varnel_last_error(), std::string(c.function) + ": no PC is powered on (varnel_power_on first)");
            names.insert(c.function);
        }
        // A set drops duplicates, so a row copied without changing its name makes the sizes
        // differ.
        EXPECT_EQ(names.size(), std::size(cases));
        EXPECT_EQ(ch, 0x5A);
        EXPECT_EQ(status, 0x1234);
        EXPECT_TRUE(n == 77 && count == 77 && found == 77 && line == 77 && modem_status == 77 && code == 77 &&
                    value == 77);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(rcode_hm("\r\nCONNECT 2400\r\n"), HM_CONNECT_2400) << "rcode_hm needs no PC";
    }
}

// Asks with a timeout of 0, so it returns at once, and it does not read, so the descriptor stays
// readable until clear() empties it.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Reads until read() gives nothing more. This needs a non-blocking descriptor: on a blocking one
// the last read would wait for the next event.
void clear(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

// On the virtual clock events happen only inside calls: the fd tells of them after the
// call, once until the program calls the library again; a call that waited counts too.
TEST_F(PowerOn, TheEventFdTellsOfInputAndOfACallThatWaitedOnTheVirtualClock) {
    EXPECT_EQ(varnel_event_fd(), -1);
    ASSERT_EQ(varnel_power_on("clock=virtual com1=loopback"), RC_OK);
    const int fd = varnel_event_fd();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(open_v1(1, 64, 64, 0, 0, varnel_far_alloc(128)), RC_OK);
    // Without this the FALSE check below would see the events of opening the port.
    clear(fd);  // what opening the port did
    int16_t in = 0;
    uint16_t status = 0;
    // qsize_v1 looks at the queue without waiting, so on the virtual clock no time passes and
    // nothing can happen on the line.
    EXPECT_EQ(qsize_v1(1, &in, &status), RC_OK);
    EXPECT_FALSE(readable(fd)) << "nothing happened on the line";
    EXPECT_EQ(wrtch_v1(1, 'a'), RC_OK);
    delay_v1(20);  // the character goes out and comes back through the plug
    EXPECT_TRUE(readable(fd));
    clear(fd);
    EXPECT_EQ(qsize_v1(1, &in, &status), RC_OK);
    EXPECT_EQ(in, 1);
    EXPECT_FALSE(readable(fd)) << "a call that did not wait";
    // Nothing is on its way over the line any more, so it is the finished wait itself that has to
    // make the descriptor readable.
    wait_v1(2);
    EXPECT_TRUE(readable(fd)) << "a call that waited for the clock ended";
    EXPECT_EQ(varnel_event_fd(), fd) << "one descriptor for the process";
    varnel_power_off();
    EXPECT_EQ(varnel_event_fd(), -1);
}

// A cancel callback runs on the thread of the call that was given it, may call the library,
// and while it runs the PC goes on: what the plug sends back arrives meanwhile.
std::thread::id g_callback_thread;
// Doubles as a flag: negative means the callback has not taken its nap yet, otherwise it is the
// number of characters it found waiting.
int16_t g_in_callback = -1;
int16_t count_after_a_nap() {
    g_callback_thread = std::this_thread::get_id();
    // Naps and counts on the first call alone, so a further call would neither delay the test
    // again nor overwrite the count.
    if (g_in_callback < 0) {
        // At 9600 bit/s a character of 10 bits takes about 1.04 ms, so 100 of them take 104 ms;
        // 300 ms leaves room for a slow host.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 100 characters take 104 ms
        uint16_t status = 0;
        qsize_v1(1, &g_in_callback, &status);
    }
    // Non-zero asks the waiting call to give up, which drain_v1 reports as RC_CANCELLED.
    return 1;
}

TEST_F(PowerOn, ACancelCallbackRunsOnTheCallersThreadWhileThePcGoesOn) {
    // Runs on the real clock, the default. On the virtual clock the machine moves just inside
    // library calls, so nothing would arrive while the callback sleeps.
    ASSERT_EQ(varnel_power_on("com1=loopback"), RC_OK);
    // Queues of 256 bytes take the 100 characters going out, and the same 100 coming back while no
    // one reads them.
    ASSERT_EQ(open_v1(1, 256, 256, 0, 0, varnel_far_alloc(512)), RC_OK);
    ASSERT_EQ(setop_v1(1, 1, 7), RC_OK);  // 9600 bit/s
    char text[100];
    std::memset(text, 'c', sizeof text);
    int16_t n = 0;
    ASSERT_EQ(wrtst_v1(1, 100, text, &n), RC_OK);
    g_in_callback = -1;
    // The call is made from a thread of its own, so a library that ran the callback on the thread
    // that powered the PC on would be noticed. The join comes before g_in_callback is read, so the
    // two threads do not touch it at the same time.
    std::thread([] {
        // The limit of 100 ticks is over five seconds, far longer than the nap, so the callback
        // and not the time limit ends the wait.
        EXPECT_EQ(drain_v1(1, 100, count_after_a_nap), RC_CANCELLED);
        EXPECT_EQ(g_callback_thread, std::this_thread::get_id());
    }).join();
    // All 100 characters had come back while drain_v1 was still inside its callback, so the
    // callback did not hold up the PC.
    EXPECT_EQ(g_in_callback, 100);
}

// A trace that could not be written whole is said after power-off (a full disk here).
TEST_F(PowerOn, ATraceWriteErrorIsTheErrorAfterPowerOff) {
    // /dev/full can be opened, but writes to it fail with 'No space left on device'. Power-on
    // therefore succeeds and the error appears when the buffered trace is written out.
    ASSERT_EQ(varnel_power_on("clock=virtual trace=/dev/full com1=loopback"), RC_OK) << varnel_last_error();
    ASSERT_EQ(open_v1(1, 64, 64, 0, 0, varnel_far_alloc(128)), RC_OK);
    // The results are not looked at: what counts is that enough line events are traced to overflow
    // the buffer.
    for (int i = 0; i < 2000; ++i) wrtch_v1(1, 'x');  // more than the trace's buffer holds
    delay_v1(50);
    varnel_power_off();
    EXPECT_EQ(std::string(varnel_last_error()).rfind("trace /dev/full: cannot write: No space left on device", 0), 0u)
        << varnel_last_error();
}

// The public headers and embed/guarded.def agree: every function a C program can call
// that needs a PC has its check (rcode_hm and the machine's own functions need none).
TEST(PowerOnGuards, EveryPublicFunctionIsGuarded) {
    // Gives an empty string for a file it cannot open, which is why the headers are checked for
    // being non-empty before they are searched.
    auto read = [](const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    // VARNEL_SOURCE_DIR has to be defined by the build as the root of the source tree, since the
    // test reads the sources at run time.
    const std::string root = VARNEL_SOURCE_DIR;
    std::set<std::string> declared, guarded;
    // Matches a declaration that starts in the first column with one of the listed return types
    // and has its name and opening bracket on the same line; 'int16_t close_v1(' yields close_v1.
    // A public function with a new return type is not seen until that type is added here.
    const std::regex decl(R"(^(?:int16_t|uint16_t|uint8_t|uint32_t|int|void\*?|const char\*)\s+([a-z0-9_]+)\()");
    for (const char* h : {"level1", "level2", "modem", "machine"}) {
        std::string text = read(root + "/include/varnel/" + h + ".h");
        ASSERT_FALSE(text.empty()) << h;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, decl)) declared.insert(m[1]);
        }
    }
    std::istringstream def(read(root + "/embed/guarded.def"));
    for (std::string line; std::getline(def, line);) {
        std::smatch m;
        // Takes the second argument of the macro: 'VARNEL_GUARDED(int16_t, close_v1,' would yield
        // close_v1. The entry has to start its line, with exactly one blank after the first comma.
        if (std::regex_search(line, m, std::regex(R"(^VARNEL_GUARDED\([^,]+, ([a-z0-9_]+),)"))) guarded.insert(m[1]);
    }
    // Without a lower bound, a pattern that stopped matching the headers would leave the loop
    // below with nothing to check and let it pass.
    EXPECT_GT(declared.size(), 40u);
    for (const std::string& f : declared) {
        // Exempt names must be absent from the list, not merely optional. varnel_far_alloc still
        // refuses without a PC, as the table above shows, but does so outside guarded.def.
        bool exempt = f == "rcode_hm" || f.rfind("varnel_", 0) == 0;
        EXPECT_EQ(guarded.count(f), exempt ? 0u : 1u) << f;
    }
    // The reverse direction: catches an entry whose function was renamed or removed from the
    // headers, or whose declaration the pattern above does not match.
    for (const std::string& f : guarded) EXPECT_EQ(declared.count(f), 1u) << f << " is guarded but not public";
}

}  // namespace

// The files a user names: phone books and replayed traces are read with bounded lines
// (/dev/zero, one endless line), FIFOs refused before anything waits on them, and what a
// message quotes from a file kept short and escaped; the line trace refuses a FIFO, says
// when a write failed (/dev/full), and probax's rig opens it only once all else is set up.
// Every wait on a FIFO is bounded: a watchdog releases the FIFO after kLimit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "endpoint/net_modem.h"
#include "endpoint/replay.h"
#include "endpoint/text_file.h"
#include "endpoint/trace.h"
#include "wiring/rig.h"
#include "wire/phone_book.h"
#include "wire/quote.h"

namespace {

using wiring::WireKind;
using namespace std::chrono_literals;
constexpr auto kLimit = 10s;

class Dir {
public:
    Dir() {
        char t[] = "/tmp/varnel-files-XXXXXX";
        path_ = mkdtemp(t) ? t : "";
    }
    ~Dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name, const std::string& text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string fifo(const std::string& name) const {
        std::string p = path_ + "/" + name;
        return mkfifo(p.c_str(), 0600) == 0 ? p : std::string();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs `f` on a thread of its own; if it has not returned within kLimit, `release` is
// called (it unblocks whatever `f` waits on) and the test fails. Either way it returns.
template <class F>
auto bounded(F f, const std::function<void()>& release) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << kLimit.count() << " s";
        release();
    }
    return done.get();
}

// The two readers of a user's file, each giving "" or its error.
std::string read_book(const std::string& path, size_t* entries = nullptr) {
    wire::PhoneBook book;
    std::string error;
    bool ok = endpoint::load_phone_book(path, book, error);
    if (entries) *entries = book.size();
    return ok ? std::string() : error;
}
std::string read_trace(const std::string& path) {
    endpoint::Recording r;
    return endpoint::Recording::load(path, 1, r);
}

// No message carries a byte that is not printable ASCII, nor grows with what it quotes.
void expect_tame(const std::string& message) {
    EXPECT_LT(message.size(), 400u) << message.substr(0, 400);
    for (char c : message)
        ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "a raw byte " << int(uint8_t(c)) << " in: " << wire::shown_text(message, 400);
}

// ---------------------------------------------------------------- quoting

TEST(EndpointFiles, QuotedTextIsAShortEscapedPrefix) {
    EXPECT_EQ(wire::quoted_text("plain words"), "'plain words'");
    EXPECT_EQ(wire::quoted_text("\x1b[2J\r\n\x7f\xff\\"), "'\\x1b[2J\\x0d\\x0a\\x7f\\xff\\\\'");
    EXPECT_EQ(wire::quoted_text(std::string(100, 'a'), 8), "'aaaaaaaa...'");
    EXPECT_EQ(wire::quoted_text(std::string(8, 'a'), 8), "'aaaaaaaa'");
    EXPECT_EQ(wire::quoted_text(std::string(1000, '\0')).size(), 64 * 4 + 5u);
}

// ---------------------------------------------------------------- the readers

// Each bad input given to both readers: the same bound, the same refusal, never a wait.
TEST(EndpointFiles, BadInputsAreRefusedByBothReadersAtOnce) {
    Dir d;
    ASSERT_FALSE(d.path().empty());
    const std::string endless = d.file("endless", std::string(50u << 20, 'x'));
    const std::string second = d.file("second", "5550100 host.example\n" + std::string(9000, 'y'));
    const std::string limit = std::to_string(endpoint::kMaxLine);
    struct Case {
        std::string what, path;
        std::string book, trace;  // the start of each reader's error
    };
    const std::vector<Case> cases = {
        {"/dev/zero", "/dev/zero", "/dev/zero:1: the line is longer than " + limit + " bytes: '\\x00\\x00",
         "/dev/zero:1: the line is longer than " + limit + " bytes: '\\x00\\x00"},
        {"one 50 MB line", endless, endless + ":1: the line is longer than " + limit + " bytes: 'xxxx",
         endless + ":1: the line is longer than " + limit + " bytes: 'xxxx"},
        // Read before it is parsed: the bound comes first.
        {"a long second line", second, second + ":2: the line is longer than " + limit + " bytes: 'yyy",
         second + ":2: the line is longer than " + limit + " bytes: 'yyy"},
        {"a directory", d.path(), d.path() + ": cannot read: Is a directory", d.path() + ": Is a directory"},
        {"no such file", d.path() + "/none", d.path() + "/none: cannot read: No such file or directory",
         d.path() + "/none: No such file or directory"},
        {"/dev/null", "/dev/null", "", "/dev/null: empty (not a varnel line trace)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string book = read_book(c.path), trace = read_trace(c.path);
        EXPECT_EQ(book.substr(0, c.book.size()), c.book);
        EXPECT_EQ(trace.substr(0, c.trace.size()), c.trace);
        if (c.book.empty()) {
            EXPECT_EQ(book, "");
        }
        expect_tame(book);
        expect_tame(trace);
    }
}

TEST(EndpointFiles, AFifoIsRefusedWithoutWaitingForAWriter) {
    Dir d;
    const std::string fifo = d.fifo("fifo");
    ASSERT_FALSE(fifo.empty());
    // Held open for writing here, so a reader that read it would wait for bytes; the
    // release closes it (the reader sees the end), and a writer that comes and goes
    // releases a reader still waiting in open().
    auto read_bounded = [&](const std::function<std::string()>& f) {
        int w = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(w, 0);
        std::string got = bounded(f, [&] {
            close(w);
            w = -1;
            int poke = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (poke >= 0) close(poke);
        });
        if (w >= 0) close(w);
        return got;
    };
    EXPECT_EQ(read_bounded([&] { return read_book(fifo); }),
              fifo + ": cannot read: a FIFO, not a file (it is read from a regular file)");
    EXPECT_EQ(read_bounded([&] { return read_trace(fifo); }),
              fifo + ": a FIFO, not a file (it is read from a regular file)");
}

// A device is read up to a bound, not to its end: random bytes make short lines forever.
TEST(EndpointFiles, ADeviceIsReadUpToABound) {
    std::string text, error;
    EXPECT_FALSE(endpoint::read_text_file("/dev/urandom", text, error));
    EXPECT_EQ(error, "/dev/urandom: more than 64 MiB from a device (it is read from a regular file)");
    EXPECT_TRUE(text.empty());
}

// The longest line allowed is read, one byte more is not; a CR LF file reads as LF.
TEST(EndpointFiles, TheLineBoundIsExact) {
    Dir d;
    const size_t n = endpoint::kMaxLine;
    std::string text, error;
    const std::string fits = d.file("fits", "#" + std::string(n - 1, 'c') + "\n5551 h\n");
    EXPECT_TRUE(endpoint::read_text_file(fits, text, error)) << error;
    EXPECT_EQ(text.size(), n + 8);
    size_t entries = 0;
    EXPECT_EQ(read_book(fits, &entries), "");
    EXPECT_EQ(entries, 1u);
    const std::string over = d.file("over", "5551 h\r\n#" + std::string(n, 'c') + "\n");
    EXPECT_FALSE(endpoint::read_text_file(over, text, error));
    EXPECT_EQ(error.substr(0, over.size() + 3), over + ":2:");
    const std::string last = d.file("last", "5551 h\n#" + std::string(n, 'c'));  // no break at the end
    EXPECT_FALSE(endpoint::read_text_file(last, text, error));
    EXPECT_EQ(error.substr(0, last.size() + 3), last + ":2:");
}

// What a bad line holds reaches the message escaped and cut short, in both readers.
TEST(EndpointFiles, ErrorsQuoteAShortEscapedPrefixOfTheLine) {
    Dir d;
    const std::string esc = "\x1b]0;owned\x07\x1b[2J";
    const std::string header = "# varnel line trace 1\n";
    const std::string t = "   0.000000000 COM1 ";
    struct Case {
        std::string what, text, trace_error, book_error;  // each error after "FILE:"
    };
    const std::vector<Case> cases = {
        {"an escape as a trace's event", header + t + esc + "\n",
         "2: unknown event '\\x1b]0;owned\\x07\\x1b[2J'", ""},
        {"an escape as a mark", header + t + "rx     41 'A' " + esc + "\n",
         "2: 'rx 41 'A' \\x1b]0;owned\\x07\\x1b[2J': unknown mark '\\x1b]0;owned\\x07\\x1b[2J'", ""},
        {"a long event", header + t + std::string(5000, 'e') + "\n", "2: unknown event '" + std::string(64, 'e') + "...'",
         ""},
        {"an escape in a version", "# varnel line trace " + esc + "\n",
         "1: a line trace of version '\\x1b]0;owned\\x07\\x1b[2J'; this build reads version 1", ""},
        {"an escape as a book's host", "5551 " + esc + "\n", "",
         "1: '\\x1b]0;owned\\x07\\x1b[2J' is no HOST[:PORT]"},
        {"an escape as a protocol", "5551 h " + esc + "\n", "", "1: unknown protocol '\\x1b]0;owned\\x07\\x1b[2J'"},
        {"an escape in a line of one word", "\n" + esc + "\n", "",
         "2: expected NUMBER HOST[:PORT] [telnet|raw], found '\\x1b]0;owned\\x07\\x1b[2J'"},
        {"a long line of too many words", "1 2 3 " + std::string(5000, 'w') + "\n", "",
         "1: expected NUMBER HOST[:PORT] [telnet|raw], found '1 2 3 " + std::string(58, 'w') + "...'"},
        {"an escape in a number twice", "5\x1b" "1 a\n5\x1b" "1 b\n", "", "2: the number 5\\x1b1 is in the book twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = d.file("f", c.text);
        if (!c.trace_error.empty()) {
            std::string e = read_trace(path);
            EXPECT_EQ(e, path + ":" + c.trace_error);
            expect_tame(e);
        }
        if (!c.book_error.empty()) {
            std::string e = read_book(path);
            EXPECT_EQ(e.substr(0, path.size() + 1 + c.book_error.size()), path + ":" + c.book_error);
            expect_tame(e);
        }
    }
}

// A large book loads, every entry reachable: its reader does each line's work once (the
// time it takes is measured by bench/bench_phone_book.cpp).
TEST(EndpointFiles, ALargePhoneBookLoadsWhole) {
    Dir d;
    constexpr int kEntries = 100000;
    std::string text = "# a large book\n";
    for (int i = 0; i < kEntries; ++i)
        text += std::to_string(5000000 + i) + " host" + std::to_string(i) + ".example:" + std::to_string(1 + i % 65535) +
                (i % 2 ? " raw\n" : "\n");
    const std::string path = d.file("book", text);
    wire::PhoneBook book;
    std::string error;
    ASSERT_TRUE(endpoint::load_phone_book(path, book, error)) << error;
    ASSERT_EQ(book.size(), size_t(kEntries));
    for (int i : {0, 1, kEntries / 2, kEntries - 1}) {
        const std::string number = std::to_string(5000000 + i);
        const wire::PhoneBook::Entry* e = book.find(number.substr(0, 3) + "-" + number.substr(3));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->address.host, "host" + std::to_string(i) + ".example");
        EXPECT_EQ(e->address.port, 1 + i % 65535);
        EXPECT_EQ(e->telnet.has_value(), i % 2 == 1);
    }
    EXPECT_EQ(book.find("4999999"), nullptr);
    // The last line repeats the first number: the book is refused at that line.
    const std::string twice = d.file("twice", text + "5000000 again\n");
    EXPECT_EQ(read_book(twice), twice + ":" + std::to_string(kEntries + 2) + ": the number 5000000 is in the book twice");
}

// ---------------------------------------------------------------- the trace written

TEST(EndpointFiles, TheTraceRefusesAFifoAtOnceAndLeavesItAlone) {
    Dir d;
    const std::string fifo = d.fifo("fifo");
    ASSERT_FALSE(fifo.empty());
    const std::string refusal =
        fifo + ": a FIFO: the trace is written to a regular file (or a character device such as /dev/null)";
    // Nobody reads it (an open that waited for a reader would wait for ever: the watchdog
    // opens it for reading to release it).
    int r = -1;
    auto release = [&] { r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
    std::string error;
    EXPECT_FALSE(bounded([&] { endpoint::Trace t; return t.open_file(fifo, error); }, release));
    EXPECT_EQ(error, refusal);
    // Somebody reads it: refused all the same, and nothing is written to it.
    if (r < 0) r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(r, 0);
    endpoint::Trace t;
    error.clear();
    EXPECT_FALSE(t.open_file(fifo, error));
    EXPECT_EQ(error, refusal);
    char buf[8];
    EXPECT_LE(read(r, buf, sizeof buf), 0);
    close(r);

    EXPECT_FALSE(t.open_file(d.path(), error));
    EXPECT_EQ(error, d.path() + ": Is a directory");
    EXPECT_FALSE(t.open_file(d.path() + "/no/such", error));
    EXPECT_EQ(error, d.path() + "/no/such: No such file or directory") << "no option name: the caller adds its own";
}

TEST(EndpointFiles, TheTraceSaysOnceThatAWriteFailed) {
    endpoint::Trace t;
    t.event(0, 1, "plug", "loopback");  // before the file: kept, written after the header
    std::string error;
    ASSERT_TRUE(t.open_file("/dev/full", error)) << error;
    EXPECT_EQ(t.write_error(), "");
    for (int i = 0; i < 10000; ++i) t.event(i, 1, "tx", "41 'A'");  // past any buffer
    const std::string want = "/dev/full: cannot write: No space left on device (the trace ends early)";
    EXPECT_EQ(t.write_error(), want);
    t.flush();
    EXPECT_FALSE(t.close());
    EXPECT_EQ(t.write_error(), want);
    EXPECT_FALSE(t.close()) << "a second close tells the same";

    // The same with too little for the buffer to overflow: the close finds it.
    endpoint::Trace small;
    ASSERT_TRUE(small.open_file("/dev/full", error)) << error;
    small.event(0, 1, "plug", "loopback");
    EXPECT_EQ(small.write_error(), "");
    EXPECT_FALSE(small.close());
    EXPECT_EQ(small.write_error(), want);

    endpoint::Trace null;
    ASSERT_TRUE(null.open_file("/dev/null", error)) << error;
    null.event(0, 1, "plug", "loopback");
    EXPECT_TRUE(null.close());
    EXPECT_EQ(null.write_error(), "");
}

TEST(EndpointFiles, TheTraceHoldsWhatCameBeforeItsFileWasOpen) {
    Dir d;
    const std::string path = d.file("t.trace", "an earlier trace\n");
    endpoint::Trace t;
    t.event(0, 2, "plug", "loopback");
    t.event(1000, 2, "out", "DTR");
    std::string error;
    ASSERT_TRUE(t.open_file(path, error)) << error;
    t.event(2000, 2, "unplug", "loopback");
    ASSERT_TRUE(t.close());
    EXPECT_EQ(slurp(path),
              "# varnel line trace 1\n"
              "   0.000000000 COM2 plug   loopback\n"
              "   0.000001000 COM2 out    DTR\n"
              "   0.000002000 COM2 unplug loopback\n");
}

// ---------------------------------------------------------------- probax's rig

wiring::Wiring traced(const std::string& trace) {
    wiring::Wiring o = wiring::default_wiring();
    o.trace = trace;
    return o;
}

// A run that cannot start leaves the trace of an earlier run as it was, whichever part of
// the setup fails; one that starts writes what its setup traced.
TEST(EndpointFiles, RigOpensTheTraceOnlyOnceAllElseIsSetUp) {
    Dir d;
    const std::string earlier = "# varnel line trace 1\n   0.000000000 COM1 plug   modem:5550001\n";
    const std::string trace = d.file("t.trace", earlier);
    const std::string bad_book = d.file("book", "5551\n");
    struct Case {
        std::string what;
        std::function<void(wiring::Wiring&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a device that is not there",
         [](wiring::Wiring& o) { o.ports[1].wire = {WireKind::Tty, 0, {}, "/nonexistent/ttyUSB9"}; },
         "--com2 tty:/nonexistent/ttyUSB9: "},
        {"a bad phone book", [&](wiring::Wiring& o) { o.phonebook = bad_book; }, "--phonebook " + bad_book + ":1: "},
        {"a replay that is no trace", [&](wiring::Wiring& o) { o.ports[3].wire = {WireKind::Replay, 0, {}, bad_book}; },
         "--com4 replay:" + bad_book + ":1: not a varnel line trace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wiring::Wiring o = traced(trace);
        c.change(o);
        try {
            wiring::Rig rig(o, pc::ClockMode::Virtual);
            ADD_FAILURE() << "the rig was set up";
        } catch (const wiring::SetupError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
        }
        EXPECT_EQ(slurp(trace), earlier);
    }
    {
        wiring::Rig rig(traced(trace), pc::ClockMode::Virtual);
        rig.machine().run_for(10 * wire::kMilli);
        EXPECT_EQ(rig.close(), "");
    }
    const std::string now = slurp(trace);
    EXPECT_EQ(now.rfind("# varnel line trace 1\n", 0), 0u) << now;
    for (const char* want : {"COM1 plug   modem:5550001", "COM2 plug   loopback", "COM3 plug   null:com4",
                             "COM4 plug   null:com3", "COM2 unplug loopback"})
        EXPECT_NE(now.find(want), std::string::npos) << want << "\n" << now;
}

TEST(EndpointFiles, RigReportsTheTraceFilesProblems) {
    Dir d;
    // A FIFO: refused at setup, promptly.
    const std::string fifo = d.fifo("fifo");
    ASSERT_FALSE(fifo.empty());
    int r = -1;
    auto release = [&] { r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
    std::string error = bounded(
        [&] {
            try {
                wiring::Rig rig(traced(fifo), pc::ClockMode::Virtual);
            } catch (const wiring::SetupError& e) {
                return std::string(e.what());
            }
            return std::string("set up");
        },
        release);
    EXPECT_EQ(error, "--trace " + fifo +
                         ": a FIFO: the trace is written to a regular file (or a character device such as /dev/null)");
    if (r >= 0) close(r);

    // A full disk: the run goes on, and close() tells (once the rig is closed, nothing more).
    wiring::Rig rig(traced("/dev/full"), pc::ClockMode::Virtual);
    rig.machine().run_for(10 * wire::kMilli);
    const std::string want = "--trace /dev/full: cannot write: No space left on device (the trace ends early)";
    EXPECT_EQ(rig.close(), want);
    EXPECT_EQ(rig.trace_error(), want);
}

}  // namespace

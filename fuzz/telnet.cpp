// libFuzzer target: the telnet and RFC 2217 stream decoder, fed what a far side could send.
//
// Input: one control byte (bit 0: an RFC 2217 client rather than a telnet line; bit 1: the
// offers were made first; the rest seeds how the stream is cut), then the stream. Checked:
// - the stream cut into random pieces gives exactly what it gives whole;
// - data bytes come out only as the stream carries them: exactly the data of a plain
//   reading of the stream below (however long its subnegotiations), up to where the line
//   failed and none after; a NUL after CR may be dropped (a network virtual terminal);
// - what the decoder writes back stays within a fixed multiple of what it was sent
//   (memory as a whole is held by -malloc_limit_mb / -rss_limit_mb).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "endpoint/rfc2217.h"
#include "endpoint/telnet.h"

namespace {

struct Log {
    std::string data, events, out;
    bool failed = false;
    bool data_after_failure = false;
    bool operator==(const Log& o) const { return data == o.data && events == o.events && out == o.out; }
    void add_data(const uint8_t* p, size_t n) {
        if (failed && n) data_after_failure = true;
        data.append(reinterpret_cast<const char*>(p), n);
    }
    void event(std::string e) {
        // Data runs may be cut differently; an event marks where in the data it came.
        events += std::to_string(data.size()) + ":" + e + ";";
    }
};

struct TelnetSink final : endpoint::Telnet::Events {
    Log& log;
    explicit TelnetSink(Log& l) : log(l) {}
    void telnet_data(const uint8_t* p, size_t n) override { log.add_data(p, n); }
    void telnet_output(const uint8_t* p, size_t n) override { log.out.append(reinterpret_cast<const char*>(p), n); }
    void telnet_option(uint8_t opt, bool local, bool on) override {
        log.event("o" + std::to_string(opt) + (local ? "l" : "r") + (on ? "1" : "0"));
    }
    void telnet_refused(uint8_t opt, bool local) override { log.event("r" + std::to_string(opt) + (local ? "l" : "r")); }
    void telnet_subnegotiation(uint8_t opt, const uint8_t*, size_t n) override {
        log.event("s" + std::to_string(opt) + "/" + std::to_string(n));
    }
    void telnet_command(uint8_t c) override { log.event("c" + std::to_string(c)); }
    void telnet_failed(std::string_view) override {
        log.event("f");
        log.failed = true;
    }
};

struct PortSink final : endpoint::Rfc2217Client::Events {
    Log& log;
    explicit PortSink(Log& l) : log(l) {}
    void port_data(const uint8_t* p, size_t n) override { log.add_data(p, n); }
    void port_char(uint8_t c, uint8_t e) override {
        log.event("e" + std::to_string(e));
        log.add_data(&c, 1);
    }
    void port_output(const uint8_t* p, size_t n) override { log.out.append(reinterpret_cast<const char*>(p), n); }
    void port_modem_lines(uint8_t l) override { log.event("l" + std::to_string(l)); }
    void port_mode(endpoint::Rfc2217Client::Mode m, std::string_view) override {
        log.event("m" + std::to_string(int(m)));
        if (m == endpoint::Rfc2217Client::Mode::Failed) log.failed = true;
    }
    void port_command(uint8_t c) override { log.event("c" + std::to_string(c)); }
};

// Feeds `s` in pieces of 1..64 bytes drawn from `seed` (0: whole).
template <class Decoder>
void feed(Decoder& d, const uint8_t* s, size_t n, uint32_t seed) {
    size_t at = 0;
    while (at < n) {
        size_t len = n - at;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            size_t piece = 1 + ((seed >> 16) & 63);
            if (piece < len) len = piece;
        }
        d.receive(s + at, len);
        at += len;
    }
}

Log run(bool com_port, bool started, const uint8_t* s, size_t n, uint32_t seed) {
    Log log;
    if (com_port) {
        PortSink sink(log);
        endpoint::Rfc2217Client c(sink);
        if (started) c.start();
        feed(c, s, n, seed);
    } else {
        TelnetSink sink(log);
        endpoint::Telnet t(sink, false);
        if (started) t.start();
        feed(t, s, n, seed);
    }
    return log;
}

// The data of a telnet stream (RFC 854/855) read plainly, with no limit on subnegotiations:
// IAC IAC is a 0xFF; IAC WILL/WONT/DO/DONT take one option byte; IAC SB takes an option
// byte and runs to IAC SE, or to IAC and another byte, which is then a command of its own.
// libtelnet reads the subnegotiations of TERMINAL-TYPE, ENVIRON, NEW-ENVIRON, MSSP and ZMP
// itself, and when one of those is cut short that way it may lose the command byte and
// read on from the wrong state; `exact` is false from there on.
struct PlainReading {
    std::string data;
    bool exact = true;
};

PlainReading plain_data(const uint8_t* s, size_t n) {
    enum { Data, Iac, Opt, SbOpt, Sb, SbIac } st = Data;
    PlainReading r;
    std::string& d = r.data;
    uint8_t sb_opt = 0;
    for (size_t i = 0; i < n && r.exact; ++i) {
        const uint8_t b = s[i];
        switch (st) {
        case Data:
            if (b == 255) st = Iac;
            else d += char(b);
            break;
        case SbIac:
            if (b == 255) {
                st = Sb;
                break;
            }
            if (b == 240) {
                st = Data;
                break;
            }
            if (sb_opt == 24 || sb_opt == 36 || sb_opt == 39 || sb_opt == 70 || sb_opt == 93) r.exact = false;
            [[fallthrough]];  // the subnegotiation ends; b is a command
        case Iac:
            if (b == 255) {
                d += char(b);
                st = Data;
            } else if (b >= 251) {
                st = Opt;
            } else if (b == 250) {
                st = SbOpt;
            } else {
                st = Data;
            }
            break;
        case Opt: st = Data; break;
        case SbOpt:
            sb_opt = b;
            st = Sb;
            break;
        case Sb:
            if (b == 255) st = SbIac;
            break;
        }
    }
    return r;
}

bool subsequence(const std::string& d, const uint8_t* s, size_t n) {
    size_t j = 0;
    for (size_t i = 0; i < n && j < d.size(); ++i)
        if (uint8_t(d[j]) == s[i]) ++j;
    return j == d.size();
}

// Without the NULs after a CR (whether the decoder dropped one of them depends on BINARY).
std::string without_nul_after_cr(const std::string& d) {
    std::string o;
    bool cr = false;
    for (char c : d) {
        if (c == 0 && cr) continue;
        cr = c == '\r';
        o += c;
    }
    return o;
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_telnet: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 1) return 0;
    const bool com_port = in[0] & 1, started = in[0] & 2;
    const uint32_t seed = (uint32_t(in[0] >> 2) << 8) | 1;
    const uint8_t* s = in + 1;
    const size_t n = size - 1;

    Log whole = run(com_port, started, s, n, 0);
    Log cut = run(com_port, started, s, n, seed);
    check(whole == cut, "cut into pieces, the stream gave something else than whole");
    check(!whole.data_after_failure && !cut.data_after_failure, "data after the line failed");
    const PlainReading plain = plain_data(s, n);
    const std::string got = without_nul_after_cr(whole.data), want = without_nul_after_cr(plain.data);
    check(subsequence(whole.data, s, n), "data that is not in the stream");
    // Exact where the reading is; else both agree as far as both go, a failed line giving
    // no more than the reading and an inexact reading no more than the line.
    const size_t common = got.size() < want.size() ? got.size() : want.size();
    check(got.compare(0, common, want, 0, common) == 0, "data not as the stream carries it");
    if (!whole.failed) check(plain.exact ? got.size() == want.size() : got.size() >= want.size(), "data missing");
    if (plain.exact) check(got.size() <= want.size(), "data added");
    check(whole.out.size() <= 128 + 6 * n, "too much written back");
    return 0;
}

// libFuzzer target: the decoder of a PARMRK device's input (endpoint/tty_settings.h).
//
// Input: one control byte (bit 0: the port uses parity; bit 1: the rest is a list of
// characters as the device saw them, to be marked as the kernel marks them, rather than a
// raw stream; the rest seeds how the stream is cut into reads), then the bytes. Checked:
// - cut into reads anywhere, the stream gives exactly what it gives in one read, and the
//   decoder is mid-escape at the end exactly when it is then;
// - from the kernel's marking of characters (FF as FF FF, a character with an error as
//   FF 00 c, a break as FF 00 00) the decoder gives back those characters and marks;
// - from any stream: no more characters than bytes, only the three marks and each alone,
//   a break as NUL, an error mark of the kind the port's parity says, and every byte that
//   is not FF or part of an escape is delivered as it came, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "endpoint/pacer.h"
#include "endpoint/tty_settings.h"
#include "fuzz/fuzz_check.h"

namespace {

using endpoint::HostChar;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_parmrk", what);
}

bool same(const std::vector<HostChar>& a, const std::vector<HostChar>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].byte != b[i].byte || a[i].marks != b[i].marks) return false;
    return true;
}

// The stream in reads of 1..16 bytes, their lengths from a small generator seeded by `seed`.
std::vector<HostChar> decode_cut(const std::vector<uint8_t>& s, bool parity, uint8_t seed, bool& mid) {
    endpoint::ParmrkDecoder d;
    d.set_parity(parity);
    std::vector<HostChar> out;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t at = 0; at < s.size();) {
        x = x * 1103515245u + 12345u;
        size_t n = 1 + (x >> 16) % 16;
        if (n > s.size() - at) n = s.size() - at;
        d.feed(s.data() + at, n, out);
        at += n;
    }
    mid = d.mid_escape();
    return out;
}

std::vector<HostChar> decode_whole(const std::vector<uint8_t>& s, bool parity, bool& mid) {
    endpoint::ParmrkDecoder d;
    d.set_parity(parity);
    std::vector<HostChar> out;
    d.feed(s.data(), s.size(), out);
    mid = d.mid_escape();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t ctl = data[0];
    const bool parity = ctl & 1;
    const uint8_t error_mark = parity ? endpoint::kMarkParity : endpoint::kMarkFraming;
    std::vector<uint8_t> stream;
    std::vector<HostChar> sent;  // what the device saw, when the stream is made from it

    if (ctl & 2) {
        // Pairs of bytes: a kind (0-5 a plain character, 6 one with an error, 7 a break) and
        // the character.
        for (size_t i = 1; i + 1 < size; i += 2) {
            const uint8_t kind = data[i] & 7, c = data[i + 1];
            if (kind == 7) {
                stream.insert(stream.end(), {0xFF, 0x00, 0x00});
                sent.push_back({0, endpoint::kMarkBreak});
            } else if (kind == 6 && c != 0) {  // an error on NUL reads as a break, as the device gives it
                stream.insert(stream.end(), {0xFF, 0x00, c});
                sent.push_back({c, error_mark});
            } else if (c == 0xFF) {
                stream.insert(stream.end(), {0xFF, 0xFF});
                sent.push_back({c, 0});
            } else {
                stream.push_back(c);
                sent.push_back({c, 0});
            }
        }
    } else {
        stream.assign(data + 1, data + size);
    }

    bool mid_whole = false, mid_cut = false;
    const std::vector<HostChar> whole = decode_whole(stream, parity, mid_whole);
    const std::vector<HostChar> cut = decode_cut(stream, parity, uint8_t(ctl >> 2), mid_cut);
    check(same(whole, cut), "the stream cut into reads decodes otherwise than in one read");
    check(mid_whole == mid_cut, "mid-escape at the end depends on the reads");

    if (ctl & 2) {
        check(same(whole, sent), "the kernel's marking of characters does not decode to them");
        check(!mid_whole, "a complete marked stream leaves the decoder mid-escape");
        return 0;
    }

    check(whole.size() <= stream.size(), "more characters than bytes");
    std::string plain_in, plain_out;
    for (const HostChar& c : whole) {
        check(c.marks == 0 || c.marks == endpoint::kMarkBreak || c.marks == error_mark,
              "a character marked " + std::to_string(c.marks));
        if (c.marks == endpoint::kMarkBreak) check(c.byte == 0, "a break that is not NUL");
        if (c.marks == 0 && c.byte != 0xFF) plain_out += char(c.byte);
    }
    // The bytes outside escapes: an FF begins one; FF FF is a data FF; FF 00 x takes x.
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] != 0xFF) {
            plain_in += char(stream[i]);
            continue;
        }
        if (i + 1 < stream.size() && stream[i + 1] == 0xFF) ++i;
        else if (i + 1 < stream.size() && stream[i + 1] == 0x00) i += 2;
    }
    check(plain_in == plain_out, "bytes outside escapes are not delivered as they came");
    return 0;
}

// libFuzzer target: varnel-modem's command line (vmodem/args.h).
//
// Input: the arguments, separated by NUL bytes (at most 24). Checked:
// - a parse gives options or an error, never both; an error is one line (arguments are
//   quoted into it as given);
// - accepted options are ones the program can run: one terminal side at most, a link only
//   to a pty, a rate of 300, 1200 or 2400;
// - the options written back as a command line parse to the same options.
// Only the parse is run: nothing is opened, bound or created from the input.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "vmodem/args.h"

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_vmodem_args", what);
}

vmodem::ParseResult parse(const std::vector<std::string>& args) {
    std::vector<std::string_view> v(args.begin(), args.end());
    return vmodem::parse_args(v);
}

std::vector<std::string> command_line(const vmodem::Options& o) {
    std::vector<std::string> a;
    if (!o.link.empty()) a.push_back("--link=" + o.link);
    if (!o.tty.empty()) a.push_back("--tty=" + o.tty);
    if (!o.tcp_addr.empty()) a.push_back("--tcp=[" + o.tcp_addr + "]:" + std::to_string(o.tcp_port));
    a.push_back("--speed=" + std::to_string(o.bps));
    if (!o.listen_addr.empty()) a.push_back("--listen=[" + o.listen_addr + "]:" + std::to_string(o.listen_port));
    if (o.raw) a.push_back("--raw");
    if (!o.phonebook.empty()) a.push_back("--phonebook=" + o.phonebook);
    if (!o.trace.empty()) a.push_back("--trace=" + o.trace);
    return a;
}

bool same(const vmodem::Options& a, const vmodem::Options& b) {
    return a.link == b.link && a.tty == b.tty && a.tcp_addr == b.tcp_addr && a.tcp_port == b.tcp_port &&
           a.bps == b.bps && a.listen_addr == b.listen_addr && a.listen_port == b.listen_port && a.raw == b.raw &&
           a.phonebook == b.phonebook && a.trace == b.trace && a.help == b.help;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = fuzz::arguments(data, size);

    const vmodem::ParseResult r = parse(args);
    check(r.options.has_value() != !r.error.empty(), "options and an error, or neither");
    if (!r.options) {
        check(fuzz::adds_no_line(r.error, args), "an error of more than one line: " + r.error);
        return 0;
    }
    const vmodem::Options& o = *r.options;
    if (o.help || o.version) return 0;
    check(o.tty.empty() || o.tcp_addr.empty(), "two terminal sides");
    check(o.link.empty() || (o.tty.empty() && o.tcp_addr.empty()), "a link with no pty");
    check(o.bps == 300 || o.bps == 1200 || o.bps == 2400, "a rate of " + std::to_string(o.bps));

    const vmodem::ParseResult again = parse(command_line(o));
    check(again.options.has_value(), "the options written back are refused: " + again.error);
    check(same(*again.options, o), "the options written back parse to other options");
    return 0;
}

// The virtual Hayes modem's command side: the command line as it is typed (editing, length
// limit, the end of the line) and the execution of its commands.
//
// The command set of a 2400 bit/s modem. "n" is a digit; a missing digit is 0.
//   A          answer (the rest of the line is not looked at)
//   Bn  0-1    V.22 or Bell 212A at 1200 bit/s: kept (S27), no effect on this line
//   D...       dial (the rest of the line); "S", "S=n" or "Sn" in it dials stored number n
//   En  0-1    echo            Hn 0-1  on/off hook       Ln 0-3  speaker volume (kept)
//   In  0      the identification (settings), 1 the ROM checksum, 2 the ROM test (just
//              OK), 3 the firmware text; 4 and above ERROR
//   Mn  0-3    speaker (kept)  On 0-1  back online (to a call or a loopback test)
//   P T        pulse / tone    Qn 0-1  quiet             Vn 0-1  words / digits
//   Xn  0-4    result set and dial-tone / busy detection
//   Yn  0-1    Y1: 4 s of space sent before hanging up; 1.6 s of space from the far
//              modem ends the call
//   Zn  -,0-1  reset to the stored profile &Y names (Z) or to profile n
//   Sn  0-27   select; Sn=v, Sn?, =v, ? (see hayes_registers.h)
//   &Cn 0-1    DCD on / with the carrier     &Dn 0-3  DTR ignored / command / hang up / reset
//   &F         factory profile               &Gn 0-2  guard tone (kept)
//   &Jn 0-1    jack type (kept)              &Ln 0-1  &L1 leased line: no dialling, and
//                                                     no leased pair here: NO CARRIER
//   &Mn 0-3    asynchronous / synchronous modes (kept); &M2 also dials stored number 0
//              when DTR comes on
//   &Pn 0-1    pulse make/break ratio (kept) &Rn 0-1  CTS follows RTS after S26 / always on
//   &Sn 0-1    DSR always on / with the carrier
//   &Tn        0 ends a test, 1 local analog loopback (what the DTE sends comes back;
//              escape, O and &T0 as online; S18 ends it), 4/5 grant/deny a remote
//              loopback (kept); 3, 6, 7, 8 (digital and remote loopbacks, self tests)
//              ERROR: this modem does not have those tests
//   &V         the active profile, both stored profiles and the stored numbers
//   &Wn 0-1    store the active profile      &Xn 0-2  synchronous clock source (kept)
//   &Yn 0-1    the profile taken at power-on and by Z
//   &Zn=text   store telephone number n (0-3, at most 36 characters; the rest of the line)
// Later modems' commands answer ERROR here, as a 2400 bit/s modem answers them: flow
// control and error control (&K, &Q, \N, \Q, %C, &B), N, W, &A, &E, +F..., and any
// other letter.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/hayes_detail.h"
#include "wire/hayes_modem.h"

namespace wire {

using namespace hayes;

namespace {

constexpr size_t kMaxLine = 40;  // command characters after "AT", spaces not counted

}  // namespace

void HayesModem::line_char(uint8_t raw) {
    uint8_t c = raw & 0x7F;
    if (c == p_.s[3]) {
        echo(raw);
        rx_ = Rx::Hunt;
        take_line(false);
        return;
    }
    if (c == p_.s[5]) {
        if (!buf_.empty()) {
            buf_.pop_back();
            overflow_ = false;
            if (p_.echo && txq_.size() < kOutputRoom) {
                put(p_.s[5]);
                put(' ');
                put(p_.s[5]);
            }
        }
        return;
    }
    echo(raw);
    if (c <= ' ' || c == 127) return;  // spaces and control characters are not kept
    if (buf_.size() >= kMaxLine) {
        overflow_ = true;
        return;
    }
    buf_ += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// ------------------------------------------------------------------ commands

namespace {

constexpr const char* kFirmware = "VARNEL Virtual Modem 2400 firmware 1.04";

// The ROM checksum that I1 shows: the firmware's own, the same on every unit.
unsigned rom_checksum() {
    unsigned sum = 0;
    for (const char* p = kFirmware; *p; ++p) sum = (sum * 31 + unsigned(uint8_t(*p))) % 1000;
    return sum;
}

std::string reg_text(int n, uint8_t v) {
    char t[12];
    std::snprintf(t, sizeof t, "S%02d:%03u", n, unsigned(v));
    return t;
}

}  // namespace

void HayesModem::load_profile(const HayesProfile& p) {
    p_ = p;
    sreg_sel_ = 0;
    update_inputs();
}

void HayesModem::reset_profile() { load_profile(nvram_.profiles[nvram_.power_on & 1]); }

HayesProfile::State HayesModem::reg_state() const {
    HayesProfile::State st;
    st.originate = originate_;
    st.test = test_ == Test::AnalogLoop ? 0x01 : 0;
    uint8_t rate = cmd_bps_ >= 2400 ? 3 : cmd_bps_ >= 1200 ? 2 : cmd_bps_ >= 600 ? 1 : 0;
    uint8_t parity = fmt_.data_bits == 8 ? 3 : fmt_.parity == Parity::Even ? 0
                   : fmt_.parity == Parity::Space ? 1 : fmt_.parity == Parity::Odd ? 2 : 3;
    st.dte_bits = uint8_t(rate << 1 | parity << 4);
    return st;
}

int HayesModem::connect_code(uint32_t bps) const {
    if (p_.x == 0) return kConnect;
    return bps >= 2400 ? kConnect2400 : bps >= 1200 ? kConnect1200 : kConnect;
}

// &V: as a 2400 bit/s modem lists it.
void HayesModem::show_profile() {
    auto line = [&](const std::string& text) {
        put_text(text);
        put(p_.s[3]);
        put(p_.s[4]);
    };
    auto regs = [&](const std::vector<int>& list, auto value) {
        std::string text;
        for (size_t k = 0; k < list.size(); ++k) {
            if (k && k % 8 == 0) {
                line(text);
                text.clear();
            }
            if (!text.empty()) text += ' ';
            text += reg_text(list[k], value(list[k]));
        }
        line(text);
    };
    if (p_.verbose) line("");
    line("ACTIVE PROFILE:");
    line(p_.options_text());
    HayesProfile::State st = reg_state();
    regs({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 18, 25, 26},
         [&](int n) { return p_.get_s(n, st); });
    for (int k = 0; k < 2; ++k) {
        const HayesProfile& sp = nvram_.profiles[size_t(k)];
        line("");
        line("STORED PROFILE " + std::to_string(k) + ":");
        line(sp.options_text());
        regs({0, 2, 6, 7, 8, 9, 10, 11, 12, 18, 25, 26}, [&](int n) { return sp.s[size_t(n)]; });
    }
    line("");
    line("TELEPHONE NUMBERS:");
    for (size_t k = 0; k < HayesNvram::kNumbers; k += 2) {
        std::string left = std::to_string(k) + "=" + nvram_.numbers[k];
        left.resize(HayesNvram::kNumberLength + 4, ' ');
        line(left + std::to_string(k + 1) + "=" + nvram_.numbers[k + 1]);
    }
}

// Replaces each "S", "S=n" or "Sn" of a dial string by stored number n (0 when no digit
// follows). False for a number that is not stored anywhere (n above 3).
bool HayesModem::expand_stored(std::string& dial) const {
    std::string out;
    for (size_t i = 0; i < dial.size();) {
        if (dial[i] != 'S') {
            out += dial[i++];
            continue;
        }
        ++i;
        if (i < dial.size() && dial[i] == '=') ++i;
        size_t n = 0;
        if (i < dial.size() && is_digit(dial[i])) n = size_t(dial[i++] - '0');
        if (n >= HayesNvram::kNumbers) return false;
        out += nvram_.numbers[n];
    }
    dial = out;
    return true;
}

bool HayesModem::start_test(int n) {
    switch (n) {
    case 0:
        end_test();
        return true;
    case 1: {
        if (off_hook_ || call_ != Call::None || test_ != Test::None) return false;
        // Local analog loopback: the modem's transmitter is turned back into its receiver.
        test_ = Test::AnalogLoop;
        line_bps_ = cmd_bps_;
        mode_ = Mode::Online;
        plus_count_ = 0;
        last_rx_end_ = std::max(last_rx_end_, now());
        result(connect_code(line_bps_));
        cur_rate_ = BitRate::from_bps(line_bps_);
        if (p_.s[18] != 0)
            arm(test_timer_, now() + Time(p_.s[18]) * kSecond, [this] {
                bool online = mode_ == Mode::Online;
                end_test();
                if (online) result(kOk);
            });
        return true;
    }
    case 4:
    case 5:
        p_.grant_rdl = n == 4;
        return true;
    default:
        return false;
    }
}

void HayesModem::end_test() {
    if (test_ == Test::None) return;
    test_ = Test::None;
    disarm(test_timer_);
    disarm(escape_timer_);
    if (mode_ == Mode::Online) {
        mode_ = Mode::Command;
        rx_ = Rx::Hunt;
    }
    plus_count_ = 0;
}

// Runs one command line (what followed "AT", upper case, no spaces). Commands run in
// order; the first that fails answers ERROR and ends the line.
void HayesModem::execute(const std::string& s) {
    size_t i = 0;
    auto has_digit = [&] { return i < s.size() && is_digit(s[i]); };
    auto number = [&]() -> unsigned {
        unsigned v = 0;
        while (has_digit()) v = std::min(v * 10 + unsigned(s[i++] - '0'), 1000u);
        return v;
    };
    auto set_sreg = [&](int n, unsigned v) {
        if (!p_.set_s(n, v)) return false;
        if (n == 21) update_inputs();
        return true;
    };
    auto show_sreg = [&](int n) {
        char text[8];
        std::snprintf(text, sizeof text, "%03u", unsigned(p_.get_s(n, reg_state())));
        info(text);
    };
    auto in_call = [&] {
        return off_hook_ || call_ == Call::Ringback || call_ == Call::Handshake || call_ == Call::Connected;
    };

    while (i < s.size()) {
        char c = s[i++];
        unsigned v = 0;
        switch (c) {
        case 'A':  // the rest of the line is not looked at
            if (!answer()) result(kError);
            return;
        case 'B':
            if ((v = number()) > 1) return result(kError);
            p_.bell = v;
            break;
        case 'D': {
            // A host (name or address, with or without a port) is called over the network;
            // a stored number may hold one too.
            // Without a network every dial string is a number, as it always was.
            std::string number_text = s.substr(i);
            bool bad = false;
            std::optional<NetAddress> addr;
            if (network_.dialer) addr = dial_address(number_text, bad);
            if (!addr && !bad) {
                if (!expand_stored(number_text)) return result(kError);
                if (network_.dialer) addr = dial_address(number_text, bad);
            }
            if (bad || !dial(number_text, addr)) result(kError);
            return;
        }
        case 'E':
            if ((v = number()) > 1) return result(kError);
            p_.echo = v;
            break;
        case 'H':
            if ((v = number()) > 1) return result(kError);
            if (v == 0) {
                if (in_call() && hang_up(kOk)) return;  // answered when on hook
                if (in_call() || test_ != Test::None) drop_call();
            } else {
                if (call_ == Call::Incoming) drop_call();
                end_test();
                off_hook_ = true;
            }
            break;
        case 'I':
            switch (v = number()) {
            case 0: info(settings_.ident); break;
            case 1: {
                char text[8];
                std::snprintf(text, sizeof text, "%03u", rom_checksum());
                info(text);
                break;
            }
            case 2: break;  // the ROM test passes: the line's OK says so
            case 3: info(kFirmware); break;
            default: return result(kError);
            }
            break;
        case 'L':
            if ((v = number()) > 3) return result(kError);
            p_.volume = uint8_t(v);
            break;
        case 'M':
            if ((v = number()) > 3) return result(kError);
            p_.speaker = uint8_t(v);
            break;
        case 'O':
            if ((v = number()) > 1) return result(kError);
            if (test_ == Test::None && (call_ != Call::Connected || !carrier_)) return result(kNoCarrier);
            mode_ = Mode::Online;
            plus_count_ = 0;
            result(connect_code(line_bps_));
            cur_rate_ = BitRate::from_bps(line_bps_);
            net_pull();
            return;
        case 'P':
            p_.pulse = true;
            break;
        case 'T':
            p_.pulse = false;
            break;
        case 'Q':
            if ((v = number()) > 1) return result(kError);
            p_.quiet = v;
            break;
        case 'V':
            if ((v = number()) > 1) return result(kError);
            p_.verbose = v;
            break;
        case 'X':
            if ((v = number()) > 4) return result(kError);
            p_.x = uint8_t(v);
            break;
        case 'Y':
            if ((v = number()) > 1) return result(kError);
            p_.long_space = v;
            break;
        case 'Z': {
            bool which = has_digit();
            if ((v = number()) > 1) return result(kError);
            if (in_call() || test_ != Test::None) drop_call();
            load_profile(nvram_.profiles[which ? v : nvram_.power_on & 1]);
            result(kOk);
            return;
        }
        case 'S': {
            unsigned n = number();
            if (n >= unsigned(kSRegs)) return result(kError);
            sreg_sel_ = int(n);
            if (i < s.size() && s[i] == '=') {
                ++i;
                if (!set_sreg(sreg_sel_, number())) return result(kError);
            } else if (i < s.size() && s[i] == '?') {
                ++i;
                show_sreg(sreg_sel_);
            }
            break;
        }
        case '=':
            if (!set_sreg(sreg_sel_, number())) return result(kError);
            break;
        case '?':
            show_sreg(sreg_sel_);
            break;
        case '&': {
            if (i >= s.size()) return result(kError);
            char d = s[i++];
            if (d == 'Z') {
                // &Zn=number: the rest of the line is the number.
                if ((v = number()) >= HayesNvram::kNumbers) return result(kError);
                if (i >= s.size() || s[i] != '=') return result(kError);
                std::string text = s.substr(i + 1);
                if (text.size() > HayesNvram::kNumberLength) return result(kError);
                nvram_.numbers[v] = text;
                result(kOk);
                return;
            }
            v = number();
            switch (d) {
            case 'C':
                if (v > 1) return result(kError);
                p_.dcd_mode = uint8_t(v);
                update_inputs();
                break;
            case 'D':
                if (v > 3) return result(kError);
                p_.dtr_mode = uint8_t(v);
                break;
            case 'F':
                if (v != 0) return result(kError);
                load_profile(HayesProfile{});
                break;
            case 'G':
                if (v > 2) return result(kError);
                p_.guard_tone = uint8_t(v);
                break;
            case 'J':
                if (v > 1) return result(kError);
                p_.jack = uint8_t(v);
                break;
            case 'L':
                if (v > 1) return result(kError);
                p_.leased = v;
                break;
            case 'M':
                if (v > 3) return result(kError);
                p_.sync = uint8_t(v);
                break;
            case 'P':
                if (v > 1) return result(kError);
                p_.pulse_33 = v;
                break;
            case 'R':
                if (v > 1) return result(kError);
                p_.cts_forced = v;
                update_inputs();
                break;
            case 'S':
                if (v > 1) return result(kError);
                p_.dsr_carrier = v;
                update_inputs();
                break;
            case 'T':
                if (v > 8 || !start_test(int(v))) return result(kError);
                if (v == 1) return;  // answered CONNECT
                break;
            case 'V':
                if (v != 0) return result(kError);
                show_profile();
                break;
            case 'W':
                if (v > 1) return result(kError);
                nvram_.profiles[v] = p_.stored();
                break;
            case 'X':
                if (v > 2) return result(kError);
                p_.clock = uint8_t(v);
                break;
            case 'Y':
                if (v > 1) return result(kError);
                nvram_.power_on = uint8_t(v);
                break;
            default:
                return result(kError);
            }
            break;
        }
        default:
            return result(kError);
        }
    }
    result(kOk);
}

}  // namespace wire

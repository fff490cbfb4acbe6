// The virtual Hayes modem's command side: the command line as it is typed (editing, length
// limit, the end of the line) and the execution of its commands.
#include <algorithm>
#include <cstdio>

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
        if (p_.echo) put_raw(raw);
        rx_ = Rx::Hunt;
        last_line_ = buf_;
        if (overflow_) result(kError);
        else execute(buf_);
        return;
    }
    if (c == p_.s[5]) {
        if (!buf_.empty()) {
            buf_.pop_back();
            overflow_ = false;
            if (p_.echo) {
                put(p_.s[5]);
                put(' ');
                put(p_.s[5]);
            }
        }
        return;
    }
    if (p_.echo) put_raw(raw);
    if (c <= ' ' || c == 127) return;  // spaces and control characters are not kept
    if (buf_.size() >= kMaxLine) {
        overflow_ = true;
        return;
    }
    buf_ += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// ------------------------------------------------------------------ commands

void HayesModem::reset_profile() {
    p_ = Profile{};
    sreg_sel_ = 0;
    update_inputs();
}

int HayesModem::connect_code(uint32_t bps) const {
    if (p_.x == 0) return kConnect;
    return bps >= 2400 ? kConnect2400 : bps >= 1200 ? kConnect1200 : kConnect;
}

// Runs one command line (what followed "AT", upper case, no spaces). Commands run in
// order; the first that fails answers ERROR and ends the line.
void HayesModem::execute(const std::string& s) {
    size_t i = 0;
    auto number = [&]() -> unsigned {
        unsigned v = 0;
        while (i < s.size() && is_digit(s[i])) v = std::min(v * 10 + unsigned(s[i++] - '0'), 1000u);
        return v;
    };
    auto set_sreg = [&](int n, unsigned v) { return p_.set_s(n, v); };
    auto show_sreg = [&](int n) {
        char text[8];
        std::snprintf(text, sizeof text, "%03u", unsigned(p_.s[n]));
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
        case 'D':
            if (!dial(s.substr(i))) result(kError);
            return;
        case 'E':
            if ((v = number()) > 1) return result(kError);
            p_.echo = v;
            break;
        case 'H':
            if ((v = number()) > 1) return result(kError);
            if (v == 0) {
                if (in_call()) drop_call();
            } else {
                if (call_ == Call::Incoming) drop_call();
                off_hook_ = true;
            }
            break;
        case 'I':
            if ((v = number()) != 0) return result(kError);
            info(settings_.ident);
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
            if (call_ != Call::Connected || !carrier_) return result(kNoCarrier);
            mode_ = Mode::Online;
            plus_count_ = 0;
            result(connect_code(line_bps_));
            cur_rate_ = BitRate::from_bps(line_bps_);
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
        case 'Z':
            if (number() != 0) return result(kError);
            if (in_call()) drop_call();
            reset_profile();
            result(kOk);
            return;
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
            v = number();
            if (d == 'C' && v <= 1) {
                p_.dcd_mode = uint8_t(v);
                update_inputs();
            } else if (d == 'D' && v <= 3) {
                p_.dtr_mode = uint8_t(v);
            } else if (d == 'F' && v == 0) {
                p_ = Profile{};
                update_inputs();
            } else {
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

/*
 * Turns a UART's rate and frame into termios2 fields, reads those fields back, and decodes marked
 * device input into characters with error marks. A divisor becomes bit/s, then a speed code, and
 * one table serves both directions. The conversions keep no state, but the decoder does, so it
 * must get a device's bytes in order.
 */
#include "endpoint/tty_settings.h"

#include <cstdlib>

namespace endpoint {

namespace {

struct Speed {
    uint32_t bps;
    tcflag_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

}  // namespace

uint32_t divisor_bps(uint16_t divisor) {
    // Divisor 0 counts as 65536, which also avoids dividing by zero; it gives 147968 / 65536 = 2
    // bit/s.
    uint32_t d = divisor ? divisor : 65536;
    // Adding half the divisor rounds to nearest: 11 gives 115205 / 11 = 10473, not 10472.
    return (115200 + d / 2) / d;
}

tcflag_t speed_code(uint32_t bps) {
    // Signed 64-bit values let the difference go negative. 9504 to 9696 match B9600, while 50
    // matches only exactly, since a difference of 1 gives 100 > 50.
    for (const Speed& s : kSpeeds)
        if (std::abs(int64_t(bps) - int64_t(s.bps)) * 100 <= int64_t(s.bps)) return s.code;
    return BOTHER;
}

struct termios2 device_settings(const struct termios2& base, wire::BitRate rate, const wire::FrameFormat& f) {
    struct termios2 t = base;
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                           IMAXBEL | IUCLC);
    t.c_iflag |= INPCK | PARMRK;
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Old size, parity and speed bits must go first, or the ORs below would mix with them.
    t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CBAUD | (CBAUD << IBSHIFT) | CRTSCTS |
                           CLOCAL | HUPCL);
    t.c_cflag |= CREAD;
    static constexpr tcflag_t kSize[4] = {CS5, CS6, CS7, CS8};
    // The clamp keeps the index within 0..3: 4 data bits become CS5, 9 become CS8.
    t.c_cflag |= kSize[(f.data_bits < 5 ? 5 : f.data_bits > 8 ? 8 : f.data_bits) - 5];
    if (f.stop_halves > 2) t.c_cflag |= CSTOPB;
    switch (f.parity) {
    case wire::Parity::None: break;
    case wire::Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case wire::Parity::Even: t.c_cflag |= PARENB; break;
    case wire::Parity::Mark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case wire::Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    uint32_t bps = rate.bps();
    tcflag_t code = speed_code(bps);
    t.c_cflag |= code;  // input speed 0 in the IBSHIFT field: the same as the output speed
    t.c_ispeed = t.c_ospeed = code == BOTHER ? bps : 0;
    // The table's rate replaces the requested one, so 9650 is stored as 9600, in step with its
    // code.
    if (code != BOTHER)
        for (const Speed& s : kSpeeds)
            if (s.code == code) t.c_ispeed = t.c_ospeed = s.bps;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

uint32_t settings_bps(const struct termios2& t) {
    tcflag_t code = t.c_cflag & CBAUD;
    if (code == BOTHER) return t.c_ospeed;
    for (const Speed& s : kSpeeds)
        if (s.code == code) return s.bps;
    // A code outside the table, such as B0, reads back as 0.
    return 0;
}

wire::FrameFormat settings_format(const struct termios2& t) {
    wire::FrameFormat f;
    switch (t.c_cflag & CSIZE) {
    case CS5: f.data_bits = 5; break;
    case CS6: f.data_bits = 6; break;
    case CS7: f.data_bits = 7; break;
    default: f.data_bits = 8; break;
    }
    f.stop_halves = (t.c_cflag & CSTOPB) ? (f.data_bits == 5 ? 3 : 4) : 2;
    if (!(t.c_cflag & PARENB)) f.parity = wire::Parity::None;
    else if (t.c_cflag & CMSPAR) f.parity = (t.c_cflag & PARODD) ? wire::Parity::Mark : wire::Parity::Space;
    else f.parity = (t.c_cflag & PARODD) ? wire::Parity::Odd : wire::Parity::Even;
    return f;
}

void ParmrkDecoder::feed(const uint8_t* p, size_t n, std::vector<HostChar>& out) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (state_) {
        case 0:
            if (b == 0xFF) state_ = 1;
            else out.push_back({b, 0});
            break;
        case 1:
            if (b == 0x00) {
                state_ = 2;
            } else {
                // FF FF is a data FF; anything else after FF cannot come from the device, so
                // the FF stands for itself and the byte is read afresh.
                out.push_back({0xFF, 0});
                state_ = 0;
                // At i = 0 the index wraps, and the loop's ++i brings it back to 0, so the byte is
                // still read again.
                if (b != 0xFF) --i;
            }
            break;
        case 2:
            // The third byte is taken literally: FF 00 FF is one bad FF, not a new escape.
            state_ = 0;
            if (b == 0x00) out.push_back({0, kMarkBreak});
            else out.push_back({b, uint8_t(parity_ ? kMarkParity : kMarkFraming)});
            break;
        }
    }
}

}  // namespace endpoint

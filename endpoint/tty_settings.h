// The parts of a termios serial device that need no device: how a UART's divisor and line
// control register become the device's rate and frame, and how the device's marked input
// (PARMRK) becomes characters with the error marks a UART's line status would show.
//
// Linux only: the kernel's termios2 (TCGETS2/TCSETS2) carries any rate through BOTHER, and
// CMSPAR gives mark and space parity. This header uses the kernel's termios, not libc's.
#pragma once

#include <asm/termbits.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "endpoint/pacer.h"
#include "wire/connector.h"

namespace endpoint {

// The rate of a divisor on the PC's 1.8432 MHz clock, in bit/s (rounded).
uint32_t divisor_bps(uint16_t divisor);

// The termios speed constant for a rate within 1 % of a standard one (B50 .. B115200 and the
// faster standard rates), else BOTHER (the rate goes in c_ispeed/c_ospeed).
tcflag_t speed_code(uint32_t bps);

// The device's settings for the UART's rate and format, on top of `base`: raw (no echo,
// no line editing, no output processing, no host flow control), receiver on, modem lines
// honoured (no CLOCAL: the UART reads them itself), INPCK and PARMRK so errors and breaks
// come through marked. 1.5 stop bits (5 data bits) map to CSTOPB, as 8250s do.
struct termios2 device_settings(const struct termios2& base, wire::BitRate rate, const wire::FrameFormat& f);

// The rate and format termios settings stand for (to read them back).
uint32_t settings_bps(const struct termios2& t);
wire::FrameFormat settings_format(const struct termios2& t);

// Decodes what a device opened with PARMRK (and neither IGNPAR nor ISTRIP) delivers:
//   FF FF    a data byte FF
//   FF 00 c  c with a parity or framing error: the device does not say which, so it is a
//            parity error when the port uses parity and a framing error when not
//   FF 00 00 a break
// An escape may be split across reads; the decoder keeps its place between feeds.
class ParmrkDecoder {
public:
    void set_parity(bool on) { parity_ = on; }
    void feed(const uint8_t* p, size_t n, std::vector<HostChar>& out);
    bool mid_escape() const { return state_ != 0; }
    void reset() { state_ = 0; }

private:
    int state_ = 0;  // 0 plain, 1 after FF, 2 after FF 00
    bool parity_ = false;
};

}  // namespace endpoint

// Fixture for the level-0 driver tests: the PC fixture (a fresh virtual PC in virtual time
// with a test peer in every COM connector, a queue buffer per port in PC memory) with a
// scratch block in PC memory, and helpers that drive the driver through level0_call with a
// LEVEL0_REGS image and look at its PORT records, the UARTs and what crossed the lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "driver/level0.h"
#include "driver/port.h"
#include "level1/return_codes.h"
#include "pc/bios.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "tests/pc_fixture.h"
#include "wire/serial_reg.h"
#include "wire/test_peer.h"

namespace drvtest {

using pc::FarPtr;
using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// What the peer drives by default: CTS, DSR and DCD on (a DCE that is ready).
using pctest::kPeerReady;

// The UART's registers and bits: UART_MCR_DTR, UART_LSR_THRE ...
using namespace serial_reg;

constexpr uint32_t kPortBufBytes = 0x1000;
// Stands for "the port's own buffer" where a helper takes a queue buffer.
constexpr FarPtr kOwnBuf{0xFFFF, 0xFFFF};

inline LEVEL0_REGS make_regs(uint8_t fn, uint8_t port) {
    LEVEL0_REGS r{};
    r.ax = uint16_t(port << 8 | fn);
    return r;
}
inline uint8_t al(const LEVEL0_REGS& r) { return uint8_t(r.ax); }
inline uint8_t ah(const LEVEL0_REGS& r) { return uint8_t(r.ax >> 8); }
inline uint8_t bh(const LEVEL0_REGS& r) { return uint8_t(r.bx >> 8); }

inline std::string regs_text(const LEVEL0_REGS& r) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X", r.ax,
                  r.bx, r.cx, r.dx, r.si, r.di, r.ds, r.es);
    return buf;
}

struct ReadResult {
    uint8_t code = 0;
    std::string data;     // block mode: the bytes stored; one-character mode: AH if CX is 1
    uint16_t status = 0;  // DX
    uint16_t left = 0;    // BX: in_count after the read
    LEVEL0_REGS regs{};
};

// What the driver keeps in a UART's registers (read without side effects).
struct UartState {
    uint16_t divisor;
    uint8_t lcr, mcr, ier;
    bool operator==(const UartState&) const = default;
};

class DriverTest : public pctest::PcFixture {
public:
    void SetUp() override { power_on(); }

    // A fresh PC: every COM connector gets a new test peer at 2400 bit/s 8N1 (the UARTs'
    // reset setting) that drives CTS, DSR and DCD; interrupts are enabled in the foreground.
    using PcFixture::power_on;
    void power_on(pc::Config cfg = {}) {
        pctest::PowerOn p;
        p.cfg = cfg;
        p.port_buf_bytes = kPortBufBytes;
        p.sti = false;
        power_on(p);
        scratch_ = m_->far_alloc(0x1000);
        m_->sti();
    }
    void power_on(pc::Profile profile) {
        pc::Config cfg;
        cfg.profile = profile;
        power_on(cfg);
    }

    UartState uart_state(int com) {
        pc::Uart& u = uart(com);
        return {u.divisor(), u.lcr(), u.mcr(), u.ier()};
    }
    FarPtr buf(int port) const { return port_buf(port); }
    uint8_t* host(FarPtr p, uint32_t n = 1) { return static_cast<uint8_t*>(m_->host(p, n)); }

    // ---- the PORT records ----
    PORT& rec(int n) { return *varnel::driver::port_record(n); }
    std::vector<uint8_t> rec_bytes(int n) {
        auto* p = reinterpret_cast<const uint8_t*>(&rec(n));
        return {p, p + sizeof(PORT)};
    }
    SHARE_HEADER& stub(int n) { return *varnel::driver::stub_header(n); }

    // ---- calls ----
    LEVEL0_REGS call(LEVEL0_REGS r) {
        level0_call(&r);
        return r;
    }
    // The first call of all: initialises the records and refuses the code.
    void init_driver() { call(make_regs(12, 1)); }

    uint8_t open(int port, uint16_t in, uint16_t out, FarPtr b = kOwnBuf, uint16_t addr = 0, uint8_t level = 0,
                 uint8_t dh = 0) {
        if (b == kOwnBuf) b = buf(port);
        LEVEL0_REGS r = make_regs(L0_OPEN, uint8_t(port));
        r.di = addr;
        r.dx = uint16_t(dh << 8 | level);
        r.bx = in;
        r.cx = out;
        r.ds = b.seg;
        r.si = b.off;
        return al(call(r));
    }
    uint8_t close(int port) { return al(call(make_regs(L0_CLOSE, uint8_t(port)))); }
    uint8_t setop(int port, uint8_t opt, uint8_t value) {
        LEVEL0_REGS r = make_regs(L0_SETOP, uint8_t(port));
        r.bx = uint16_t(value << 8 | opt);
        return al(call(r));
    }
    // {code, BH}; BH is 0xEE when the service left it alone.
    std::pair<uint8_t, uint8_t> retop(int port, uint8_t opt) {
        LEVEL0_REGS r = make_regs(L0_RETOP, uint8_t(port));
        r.bx = uint16_t(0xEE00 | opt);
        r = call(r);
        return {al(r), bh(r)};
    }
    uint8_t retval(int port, uint8_t opt) {
        auto [code, v] = retop(port, opt);
        EXPECT_EQ(code, RC_OK) << "option " << int(opt);
        return v;
    }
    LEVEL0_REGS ctrl(int port, uint8_t sub) {
        LEVEL0_REGS r = make_regs(L0_CTRL, uint8_t(port));
        r.bx = sub;
        return call(r);
    }
    uint8_t putc(int port, uint8_t c) {
        LEVEL0_REGS r = make_regs(L0_WRITE, uint8_t(port));
        r.bx = uint16_t(0x0100 | c);
        return al(call(r));
    }
    // Block write from a scratch block in PC memory.
    LEVEL0_REGS write(int port, std::string_view s, uint8_t mode = 0, uint8_t term = 0) {
        std::memcpy(host(scratch_, 0x1000), s.data(), std::min<size_t>(s.size(), 0x1000));
        LEVEL0_REGS r = make_regs(L0_WRITE, uint8_t(port));
        r.bx = uint16_t(mode << 8 | term);
        r.cx = uint16_t(s.size());
        r.ds = scratch_.seg;
        r.si = scratch_.off;
        return call(r);
    }
    // Block read into a scratch block in PC memory.
    ReadResult read(int port, uint16_t max, uint8_t mode = 0, uint8_t term = 0) {
        std::memset(host(scratch_, 0x1000), 0, 0x1000);
        LEVEL0_REGS r = make_regs(L0_READ, uint8_t(port));
        r.bx = uint16_t(mode << 8 | term);
        r.cx = max;
        r.ds = scratch_.seg;
        r.si = scratch_.off;
        r = call(r);
        ReadResult res;
        res.code = al(r);
        res.regs = r;
        res.status = r.dx;
        res.left = r.bx;
        if (r.cx <= 0x1000) res.data.assign(reinterpret_cast<const char*>(host(scratch_, 0x1000)), r.cx);
        return res;
    }
    ReadResult getc(int port) {
        LEVEL0_REGS r = make_regs(L0_READ, uint8_t(port));
        r.bx = 0x0100;
        r = call(r);
        ReadResult res;
        res.code = al(r);
        res.regs = r;
        res.status = r.dx;
        res.left = r.bx;
        if (r.cx == 1) res.data.assign(1, char(ah(r)));
        return res;
    }

    // ---- time and the line ----
    Time char_time(int com = 1) { return peer(com).char_time(); }
    void feed_byte(int com, uint8_t c, bool bad_parity = false, bool bad_stop = false) {
        wire::Frame f = peer(com).inject(m_->now(), c, bad_parity, bad_stop);
        m_->run_until(f.end + 200 * kMicro);
    }
    // n characters 'A', 'B', ... (letters only: never XON or XOFF).
    static std::string letters(size_t n, size_t from = 0) {
        std::string s;
        for (size_t i = from; i < from + n; ++i) s += char('A' + i % 26);
        return s;
    }
    size_t sent_count(int com, uint8_t byte) {
        const std::string s = peer(com).sent_text();
        return size_t(std::count(s.begin(), s.end(), char(byte)));
    }
    // Lets the output of a port leave: until its queue is empty and the UART idle.
    void drain(int com, int port) {
        for (int i = 0; i < 5000; ++i) {
            if (rec(port).out_count == 0 && (uart(com).lsr_peek() & UART_LSR_TEMT)) return;
            run_for(char_time(com));
        }
        ADD_FAILURE() << "output of port " << port << " never drained";
    }

    // Ends an ISR of port n (on COMn) that would never return: at `at` the port is marked
    // closed, which ends the ISR's loop, and the UART's interrupt output is gated off (OUT2),
    // so that no rearm brings it back; `fired` tells. Cancel it once the call watched is back.
    uint64_t isr_watchdog(int n, Time at, bool& fired) {
        fired = false;
        return m_->schedule(at, [this, n, &fired] {
            fired = true;
            rec(n).flags = 0;
            pc::Uart& u = uart(n);
            u.io_write(uint16_t(rec(n).uart_base + UART_MCR), uint8_t(u.mcr() & ~UART_MCR_OUT2));
        });
    }

    // ---- PC memory ----
    std::vector<uint8_t> memory() { return {m_->mem(), m_->mem() + pc::kMemorySize}; }
    struct Range {
        uint32_t first, bytes;
    };
    // Linear addresses that differ between two images, outside the ranges given and the
    // BIOS clock (tick count and midnight flag, which the timer keeps changing).
    static std::vector<uint32_t> changed_outside(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                                 std::vector<Range> allowed) {
        allowed.push_back({pc::bda::kTicks, 5});
        std::vector<uint32_t> out;
        for (auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin()); x != a.end();
             std::tie(x, y) = std::mismatch(x + 1, a.end(), y + 1)) {
            uint32_t i = uint32_t(x - a.begin());
            bool ok = false;
            for (const Range& r : allowed)
                if (i >= r.first && i - r.first < r.bytes) ok = true;
            if (!ok) out.push_back(i);
        }
        return out;
    }
    Range rec_range(int n) { return {varnel::driver::port_far(n).linear(), uint32_t(sizeof(PORT))}; }

    FarPtr scratch_;
};

}  // namespace drvtest

// Fixture for the tests of level one and level two: the PC fixture (a fresh virtual PC in
// virtual time with a test peer in every COM connector that drives CTS, DSR and DCD, a
// queue buffer per port in PC memory) with a spy on level one's call of the level-0 driver
// that records the register image passed and returned, can run code inside the call, or
// stand in for the driver altogether.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "driver/level0.h"
#include "driver/port.h"
#include "level1/level1.h"
#include "level1/seam.h"
#include "level2/level2.h"
#include "pc/bios.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_fixture.h"
#include "wire/serial_reg.h"
#include "wire/test_peer.h"

namespace leveltest {

using pc::FarPtr;
using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;

using pctest::kPeerReady;
using namespace serial_reg;  // the UART's registers and bits
// One BIOS tick: 65536 / 1193182 s.
constexpr Time kTick = Time(65536ull * 1000000000ull / 1193182ull);

inline std::string regs_text(const LEVEL0_REGS& r) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X", r.ax, r.bx,
                  r.cx, r.dx, r.si, r.di, r.ds, r.es);
    return buf;
}
inline bool same(const LEVEL0_REGS& a, const LEVEL0_REGS& b) { return regs_text(a) == regs_text(b); }

// Replaces level one's level-0 call while it lives.
class Level0Spy {
public:
    struct Call {
        LEVEL0_REGS passed{};
        LEVEL0_REGS returned{};
        Time at = 0;  // machine time when the call came back
    };

    Level0Spy() {
        instance_ = this;
        varnel::level1::level0_hook = &hook;
    }
    ~Level0Spy() {
        varnel::level1::level0_hook = level0_call;
        instance_ = nullptr;
    }
    Level0Spy(const Level0Spy&) = delete;
    Level0Spy& operator=(const Level0Spy&) = delete;

    std::vector<Call> calls;
    // Runs inside every call, before the driver (or the stand-in).
    std::function<void(const LEVEL0_REGS&)> during;
    // When set, the driver is not called: the stand-in sets the registers returned.
    std::function<void(LEVEL0_REGS&)> stand_in;

    size_t count(uint8_t function) const {
        size_t n = 0;
        for (const Call& c : calls)
            if (uint8_t(c.passed.ax) == function) ++n;
        return n;
    }

private:
    static uint16_t hook(LEVEL0_REGS* r) {
        Level0Spy& s = *instance_;
        Call c;
        c.passed = *r;
        if (s.during) s.during(*r);
        if (s.stand_in) s.stand_in(*r);
        else level0_call(r);
        c.returned = *r;
        c.at = pc::Machine::current().now();
        s.calls.push_back(c);
        return r->ax;
    }
    static inline Level0Spy* instance_ = nullptr;
};

class LevelTest : public pctest::PcFixture {
public:
    void SetUp() override { power_on(); }

    // A fresh PC; every connector gets a new peer at 2400 bit/s 8N1 (the UARTs' setting
    // after power-on); the foreground runs with interrupts enabled.
    using PcFixture::power_on;
    void power_on(pc::Config cfg = {}) {
        spy_.reset();
        pctest::PowerOn p;
        p.cfg = cfg;
        p.port_buf_bytes = 0x400;
        power_on(p);
    }

    PORT& rec(int n) { return *varnel::driver::port_record(n); }
    // Port n's queue buffer in PC memory (host view).
    void* buf(int n) { return m_->host(port_buf(n), 0x400); }
    FarPtr buf_far(int n) const { return port_buf(n); }
    Level0Spy& spy() {
        if (!spy_) spy_ = std::make_unique<Level0Spy>();
        return *spy_;
    }
    void drop_spy() { spy_.reset(); }

    int16_t open(int port, int16_t in = 100, int16_t out = 100) { return open_v1(int16_t(port), in, out, 0, 0, buf(port)); }

    static double ms(Time t) { return double(t) / double(kMilli); }

    std::unique_ptr<Level0Spy> spy_;
};

// A cancel callback that counts its calls and says stop from call `stop_at` on (0: never).
struct CancelProbe {
    static inline int calls = 0;
    static inline int stop_at = 0;
    static inline std::function<void()> on_call;
    static void reset(int stop = 0) {
        calls = 0;
        stop_at = stop;
        on_call = nullptr;
    }
    static int16_t fn() {
        ++calls;
        if (on_call) on_call();
        return int16_t(stop_at && calls >= stop_at ? 1 : 0);
    }
};

}  // namespace leveltest

/*
 * Drives one port through the driver's register-level entry point on a simulated PC with a
 * loopback plug: open, write five characters, let simulated time carry them round, read them back,
 * close.
 */
#include <gtest/gtest.h>
#include "driver/driver.h"
#include "driver/machine_interface.h"
#include "pc/machine.h"
#include "wire/loopback.h"
using namespace varnel;
TEST(DriverSmoke, LoopbackEcho) {
    wire::LoopbackPlug plug;  // outlives the machine that holds it
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    m.attach(1, &plug);
    m.sti();
    pc::FarPtr buf = m.far_alloc(200);
    LEVEL0_REGS r{};
    // AH is the port and AL the function: 9 opens, 2 writes, 3 reads, 1 closes. AL comes back as
    // the result code, 0 for success.
    r.ax = 0x0109; r.bx = 100; r.cx = 100; r.ds = buf.seg; r.si = buf.off;
    level0_call(&r);
    ASSERT_EQ(r.ax & 0xFF, 0);
    const char* s = "hello";
    pc::FarPtr src = m.far_alloc(16);
    memcpy(m.host(src, 5), s, 5);
    r = {}; r.ax = 0x0102; r.cx = 5; r.ds = src.seg; r.si = src.off;
    level0_call(&r);
    EXPECT_EQ(r.ax & 0xFF, 0); EXPECT_EQ(r.cx, 5);
    m.run_for(50 * wire::kMilli);
    pc::FarPtr dst = m.far_alloc(16);
    r = {}; r.ax = 0x0103; r.cx = 10; r.ds = dst.seg; r.si = dst.off;
    level0_call(&r);
    EXPECT_EQ(r.cx, 5);
    EXPECT_EQ(std::string((char*)m.host(dst, 5), 5), "hello");
    r = {}; r.ax = 0x0101; level0_call(&r); EXPECT_EQ(r.ax & 0xFF, 0);
    EXPECT_TRUE(m.faults().empty());
}

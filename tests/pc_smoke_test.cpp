/*
 * Checks a fresh machine's COM1 port address and timer interrupt.
 */
#include <gtest/gtest.h>

#include "pc/bios.h"
#include "pc/machine.h"
#include "pc/uart.h"

TEST(PcSmoke, PowersOnAndTicks) {
    pc::Machine m;
    EXPECT_EQ(m.peek16(0x400), 0x3F8);
    m.sti();
    m.run_for(wire::kSecond);
    // At about 18.2 Hz, one second completes 18 ticks.
    EXPECT_EQ(m.peek32(pc::bda::kTicks), 18u);
    EXPECT_TRUE(m.faults().empty());
}

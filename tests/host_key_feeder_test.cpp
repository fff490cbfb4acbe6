// The launcher's key feeder: host keys that find the BIOS keyboard buffer full wait, in
// order, and go in as the program takes keys out; none is lost.
#include <gtest/gtest.h>

#include <vector>

#include "host/key_feeder.h"
#include "pc/keyboard.h"
#include "pc/machine.h"

namespace {

using host::Keystroke;

uint16_t read_key(pc::Machine& m) {
    pc::Regs r;
    r.ax = 0x0000;
    m.int86(0x16, r);
    return r.ax;
}

TEST(HostKeyFeeder, APasteLongerThanTheBufferArrivesWholeAndInOrder) {
    pc::Machine m;
    m.sti();
    host::KeyFeeder feeder;
    std::vector<Keystroke> typed;
    for (int i = 0; i < 40; ++i) {
        // Characters, and an extended key (Up) now and then.
        Keystroke k = i % 7 == 6 ? Keystroke{0, pc::scan::kUp}
                                 : Keystroke{uint8_t('a' + i % 26), pc::scan_code_for(uint8_t('a' + i % 26))};
        typed.push_back(k);
        feeder.push(k);
    }
    EXPECT_EQ(feeder.feed(m), 15u) << "the BIOS buffer holds 15";
    EXPECT_EQ(pc::Keyboard(m).buffered(), 15);
    EXPECT_EQ(feeder.waiting(), 25u);
    EXPECT_EQ(feeder.feed(m), 0u) << "a full buffer takes nothing; nothing is dropped";
    EXPECT_EQ(feeder.waiting(), 25u);

    std::vector<uint16_t> got;
    for (int i = 0; i < 6; ++i) got.push_back(read_key(m));
    EXPECT_EQ(feeder.feed(m), 6u) << "as much as was taken out";
    while (pc::Keyboard(m).key_waiting() || feeder.waiting()) {
        got.push_back(read_key(m));
        feeder.feed(m);
    }
    ASSERT_EQ(got.size(), typed.size());
    for (size_t i = 0; i < typed.size(); ++i) EXPECT_EQ(got[i], typed[i].word()) << "key " << i;
    EXPECT_EQ(feeder.feed(m), 0u);
}

}  // namespace

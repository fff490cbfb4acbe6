// Level two: the validated open with its queue buffer from the far heap, the close that
// releases it, and the ten-field option record.
#include <cstring>

#include "tests/level_test_util.h"

namespace leveltest {
namespace {

// Exercises open_v2, close_v2, setop_v2 and retop_v2 on the virtual PC and compares return codes
// with what is left in the heap, the port records, the UART and the level-0 spy's call list. SetUp
// first powers the PC on, then stores the heap figures, so each open and close can be measured as
// a difference from them. The queue_buffers slot of a port (port 1 in slot 0) shows whether level
// two holds a heap buffer. The option tests use ports opened through level one and leave the heap
// alone.
class Level2Open : public LevelTest {
public:
    void SetUp() override {
        LevelTest::SetUp();
        blocks0_ = m().heap_used_blocks();
        free0_ = m().heap_free_bytes();
    }
    uint32_t blocks0_ = 0, free0_ = 0;
};

TEST_F(Level2Open, ArgumentsCheckedInOrderBeforeAnythingIsAllocated) {
    struct Row {
        const char* what;
        int16_t port, in, out, irq;
        int16_t rc;
    };
    // Several rows break more than one argument, so the code returned shows which check comes
    // first. Port 1 with 7, 7 and level 8 must report the input size, though output and level are
    // wrong too.
    const Row rows[] = {
        {"port 0, sizes wrong too", 0, 4, 4, 9, RC_BAD_PORT},
        {"port 5, input 4", 5, 4, 100, 0, RC_BAD_PORT},
        {"input 7, output 7, level 8", 1, 7, 7, 8, RC_INPUT_TOO_SMALL},
        {"input -100", 1, -100, 100, 0, RC_INPUT_TOO_SMALL},
        {"output 7, level -1", 1, 8, 7, -1, RC_OUTPUT_TOO_SMALL},
        {"level -1", 1, 8, 8, -1, RC_BAD_IRQ},
        {"level 8", 1, 8, 8, 8, RC_BAD_IRQ},
    };
    // The first call of spy() installs the hook, so it has to come before the opens whose driver
    // calls are to be seen.
    Level0Spy& s = spy();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(open_v2(r.port, r.in, r.out, r.irq, 0), r.rc);
        EXPECT_EQ(m().heap_used_blocks(), blocks0_);
        EXPECT_TRUE(s.calls.empty());
    }
    // An open port: 9, found before allocating and without disturbing the port.
    ASSERT_EQ(open(1), RC_OK);
    void* before = queue_buffers[0];
    // The successful open above went through the spy as well; without clearing, its own L0_OPEN
    // would be counted below.
    s.calls.clear();
    EXPECT_EQ(open_v2(1, 50, 50, 0, 0), RC_ALREADY_OPEN);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_);
    EXPECT_EQ(queue_buffers[0], before);
    EXPECT_EQ(s.count(L0_OPEN), 0u);
    EXPECT_EQ(rec(1).buf_seg, buf_far(1).seg);
}

TEST_F(Level2Open, BufferFromTheFarHeapHoldsSixAndSix) {
    ASSERT_EQ(open_v2(1, 8, 8, 0, 0), RC_OK);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_ + 1);
    // 8 + 8 bytes of queue plus 4 more make 20, and the heap hands out whole 16-byte paragraphs,
    // so 32 bytes disappear.
    EXPECT_EQ(free0_ - m().heap_free_bytes(), 32u);  // 20 bytes: two paragraphs
    ASSERT_NE(queue_buffers[0], nullptr);
    EXPECT_EQ(*m().far_of(queue_buffers[0]), FarPtr(rec(1).buf_seg, rec(1).in_start));
    EXPECT_EQ(rec(1).in_size, 8);
    EXPECT_EQ(rec(1).out_size, 8);
    const uint8_t* b = static_cast<const uint8_t*>(queue_buffers[0]);
    // The zero fill is also what gives the check of the last four bytes further down its meaning.
    EXPECT_TRUE(std::all_of(b, b + 20, [](uint8_t c) { return c == 0; }));

    // Output: six fit while CTS holds them back.
    peer(1).set_line(wire::kCTS, false);
    run_for(kMilli);
    int16_t n = 0;
    // Each 8-byte queue takes two characters fewer than its size, so of ten offered n reports 6
    // accepted.
    EXPECT_EQ(wrtst_v1(1, 10, "0123456789", &n), RC_OUTPUT_FULL);
    EXPECT_EQ(n, 6);
    // Input: six are stored, the rest lost.
    feed(1, "abcdefghij");
    char out[10];
    int16_t count = 0;
    uint16_t status = 0;
    EXPECT_EQ(rdst_v1(1, 10, out, &n, &count, &status), RC_OK);
    EXPECT_EQ(std::string(out, size_t(n)), "abcdef");
    EXPECT_EQ(status & S_LOST, S_LOST);
    // The four bytes behind the queues are never touched.
    EXPECT_TRUE(std::all_of(b + 16, b + 20, [](uint8_t c) { return c == 0; }));

    EXPECT_EQ(close_v2(1), RC_OK);
    EXPECT_EQ(queue_buffers[0], nullptr);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_);
    EXPECT_EQ(close_v2(1), RC_NOT_OPEN);
}

TEST_F(Level2Open, NoMemoryAndFailedOpensLeaveNothingAllocated) {
    m().heap_limit(16);  // the 20 bytes of an 8/8 buffer do not fit
    // Taken after the limit is set, so that the comparison below shows only what the refused open
    // did.
    uint32_t free_limited = m().heap_free_bytes();
    EXPECT_EQ(open_v2(1, 8, 8, 0, 0), RC_NO_MEMORY);
    EXPECT_EQ(queue_buffers[0], nullptr);
    EXPECT_EQ(m().heap_free_bytes(), free_limited);
    EXPECT_EQ(rec(1).flags, 0);

    power_on();
    // power_on starts a fresh PC, so the figures SetUp stored no longer apply and new ones are
    // taken for the rows below.
    uint32_t blocks = m().heap_used_blocks();
    uint32_t free_bytes = m().heap_free_bytes();
    struct Row {
        const char* what;
        int16_t port;
        uint16_t address;
        int16_t irq;
        int16_t rc;
    };
    // The first row names level 4 explicitly so that only the address can fail. The second passes
    // level 0, which asks for the default, at an address that has none.
    const Row rows[] = {
        {"no UART at the address", 1, 0x0100, 4, RC_NO_UART},
        {"no default level for the address", 3, 0x03E8, 0, RC_NO_LEVEL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(open_v2(r.port, 50, 50, r.irq, r.address), r.rc);
        EXPECT_EQ(queue_buffers[r.port - 1], nullptr);
        EXPECT_EQ(m().heap_used_blocks(), blocks);
        EXPECT_EQ(m().heap_free_bytes(), free_bytes);
    }
    // The BIOS table holds one 16-bit word per port, so COM2's is at offset 2. Address 0 in the
    // call below makes open_v2 depend on that word.
    m().poke16(pc::bda::kComBase + 2, 0);  // the BIOS knows no COM2
    EXPECT_EQ(open_v2(2, 50, 50, 0, 0), RC_NO_ADDRESS);
    EXPECT_EQ(m().heap_used_blocks(), blocks);

    m().heap_limit(32);
    EXPECT_EQ(open_v2(1, 8, 8, 0, 0), RC_OK);  // two paragraphs are enough
}

TEST_F(Level2Open, OpenTwiceKeepsTheFirstBuffer) {
    ASSERT_EQ(open_v2(1, 50, 50, 0, 0), RC_OK);
    void* first = queue_buffers[0];
    // The sizes differ from the first open's, so in_size still being 50 at the end proves that the
    // record was not rewritten.
    EXPECT_EQ(open_v2(1, 60, 60, 0, 0), RC_ALREADY_OPEN);
    EXPECT_EQ(queue_buffers[0], first);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_ + 1);
    EXPECT_EQ(wrtch_v1(1, 'k'), RC_OK);
    // One character at 2400 bit/s 8N1 is 10 bits, about 4.2 ms, so 20 ms is ample for it to reach
    // the peer.
    run_for(20 * kMilli);
    EXPECT_EQ(peer(1).decoded_text(), "k");
    EXPECT_EQ(rec(1).in_size, 50);
}

TEST_F(Level2Open, MixedLevelsOpenAndClose) {
    // open_v1, close_v2: closed, and nothing of level two's to release.
    ASSERT_EQ(open(1), RC_OK);
    EXPECT_EQ(close_v2(1), RC_OK);
    EXPECT_EQ(rec(1).flags, 0);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_);

    // open_v2, close_v1: the buffer stays until the next open_v2 or close_v2 of the port.
    ASSERT_EQ(open_v2(1, 50, 50, 0, 0), RC_OK);
    void* first = queue_buffers[0];
    EXPECT_EQ(close_v1(1), RC_OK);
    EXPECT_EQ(queue_buffers[0], first);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_ + 1);
    EXPECT_EQ(close_v2(1), RC_NOT_OPEN);  // a failed close keeps it
    EXPECT_EQ(queue_buffers[0], first);
    ASSERT_EQ(open_v2(1, 80, 80, 0, 0), RC_OK);  // the old one released, a new one taken
    // A first buffer left behind would make this blocks0_ + 2.
    EXPECT_EQ(m().heap_used_blocks(), blocks0_ + 1);
    EXPECT_EQ(rec(1).in_size, 80);

    // open_v2, close_v1, open_v1: level two's buffer stays until close_v2 releases it.
    EXPECT_EQ(close_v1(1), RC_OK);
    // The port now runs on the fixture's own buffer, while slot 0 still holds the heap block from
    // the earlier open_v2.
    ASSERT_EQ(open(1), RC_OK);
    EXPECT_EQ(close_v2(1), RC_OK);
    EXPECT_EQ(queue_buffers[0], nullptr);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_);
}

// A close that cannot unhook its handler (someone hooked the vector after the open, with
// no sharing header) closes the port all the same but gives 4: the buffer stays.
TEST_F(Level2Open, CloseThatCannotUnhookKeepsTheBuffer) {
    ASSERT_EQ(open_v2(1, 50, 50, 0, 0), RC_OK);
    void* first = queue_buffers[0];
    // Vector 0x0C is IRQ 4, the level COM1 uses by default. The foreign routine jumps on to the
    // handler saved here, so that handler stays reachable after the close.
    FarPtr ours = m().vector_read(0x0C);
    FarPtr foreign = m().native_routine([ours](pc::Regs&) { return pc::Exit::jump(ours); });
    m().vector_write(0x0C, foreign);
    EXPECT_EQ(close_v2(1), RC_INVALID);
    EXPECT_EQ(rec(1).flags, 0);
    EXPECT_EQ(queue_buffers[0], first);
    EXPECT_EQ(m().heap_used_blocks(), blocks0_ + 1);
    ASSERT_EQ(open_v2(1, 50, 50, 0, 0), RC_OK);
    // The kept buffer does not pile up: after the reopen there is again just one block above the
    // baseline.
    EXPECT_EQ(m().heap_used_blocks(), blocks0_ + 1);
    EXPECT_EQ(*m().far_of(queue_buffers[0]), FarPtr(rec(1).buf_seg, 0));
}

// ---------------------------------------------------------------- option record

class Level2Options : public LevelTest {
public:
    // Every field is in range here, so a row's error code can come only from the fields its spoil
    // function changes.
    static PORT_OPTIONS valid() { return {9600, 2, 8, 1, 0, 0, 0, 0, 1, 250}; }
};

TEST_F(Level2Options, EveryFieldCheckedInOrderBeforeAnyPort) {
    struct Row {
        const char* what;
        std::function<void(PORT_OPTIONS&)> spoil;
        int16_t rc;
    };
    const Row rows[] = {
        {"baud 9601", [](PORT_OPTIONS& o) { o.baud_rate = 9601; }, RC_BAD_BAUD_RATE},
        {"baud 0 and parity 9", [](PORT_OPTIONS& o) { o.baud_rate = 0; o.parity = 9; }, RC_BAD_BAUD_RATE},
        {"parity 7 and data bits 9", [](PORT_OPTIONS& o) { o.parity = 7; o.data_bits = 9; }, RC_BAD_PARITY},
        {"parity -1", [](PORT_OPTIONS& o) { o.parity = -1; }, RC_BAD_PARITY},
        {"data bits 4", [](PORT_OPTIONS& o) { o.data_bits = 4; }, RC_BAD_DATA_BITS},
        {"data bits 9 and stop 0", [](PORT_OPTIONS& o) { o.data_bits = 9; o.stop_bits = 0; }, RC_BAD_DATA_BITS},
        {"stop bits 3", [](PORT_OPTIONS& o) { o.stop_bits = 3; }, RC_BAD_STOP_BITS},
        {"remote flow 2", [](PORT_OPTIONS& o) { o.remote_flow = 2; }, RC_BAD_REMOTE_FLOW},
        {"local flow -1", [](PORT_OPTIONS& o) { o.local_flow = -1; }, RC_BAD_LOCAL_FLOW},
        {"trimming 2", [](PORT_OPTIONS& o) { o.bit_trimming = 2; }, RC_BAD_TRIMMING},
        {"forcing 2", [](PORT_OPTIONS& o) { o.bit_forcing = 2; }, RC_BAD_FORCING},
        {"require CTS 2", [](PORT_OPTIONS& o) { o.require_cts = 2; }, RC_BAD_REQUIRE_CTS},
        {"break 0", [](PORT_OPTIONS& o) { o.break_length = 0; }, RC_BAD_BREAK_LENGTH},
        {"break 256", [](PORT_OPTIONS& o) { o.break_length = 256; }, RC_BAD_BREAK_LENGTH},
    };
    ASSERT_EQ(open(1), RC_OK);
    std::vector<uint8_t> rec_before(reinterpret_cast<uint8_t*>(&rec(1)),
                                    reinterpret_cast<uint8_t*>(&rec(1)) + sizeof(PORT));
    uint8_t lcr = uart(1).lcr();
    uint16_t divisor = uart(1).divisor();
    // Installed after open(1), so the list starts empty and stays so only if none of the 42
    // refused calls (14 rows on 3 ports) reaches the driver.
    Level0Spy& s = spy();
    for (const Row& r : rows) {
        // The same code is expected on all three ports; a port check made first would give
        // RC_NOT_OPEN for 2 and RC_BAD_PORT for 9.
        for (int16_t port : {int16_t(1), int16_t(2), int16_t(9)}) {  // open, closed, bad
            SCOPED_TRACE(std::string(r.what) + " on port " + std::to_string(port));
            PORT_OPTIONS o = valid();
            r.spoil(o);
            EXPECT_EQ(setop_v2(port, &o), r.rc);
        }
    }
    EXPECT_TRUE(s.calls.empty());
    std::vector<uint8_t> rec_after(reinterpret_cast<uint8_t*>(&rec(1)),
                                   reinterpret_cast<uint8_t*>(&rec(1)) + sizeof(PORT));
    EXPECT_EQ(rec_after, rec_before);
    EXPECT_EQ(uart(1).lcr(), lcr);
    EXPECT_EQ(uart(1).divisor(), divisor);

    PORT_OPTIONS o = valid();
    EXPECT_EQ(setop_v2(2, &o), RC_NOT_OPEN);
    EXPECT_EQ(setop_v2(9, &o), RC_BAD_PORT);
    // One driver call for each of the two setop_v2 calls above: the first failure ends the
    // sequence, and the remaining options are not sent.
    EXPECT_EQ(s.calls.size(), 2u);  // only option 1 was tried
}

TEST_F(Level2Options, RecordRoundTrips) {
    // Break lengths 1 and 255 are the ends of the accepted range, since 0 and 256 are refused.
    const PORT_OPTIONS records[] = {
        {9600, 2, 8, 1, 0, 0, 0, 0, 1, 250},
        {110, 1, 5, 2, 1, 1, 1, 1, 0, 1},
        {19200, 4, 7, 1, 0, 1, 0, 1, 0, 255},
        {300, 3, 6, 2, 1, 0, 1, 0, 1, 100},
    };
    ASSERT_EQ(open(1), RC_OK);
    for (const PORT_OPTIONS& in : records) {
        SCOPED_TRACE(in.baud_rate);
        EXPECT_EQ(setop_v2(1, &in), RC_OK);
        PORT_OPTIONS out;
        // The fill pattern makes a field that retop_v2 fails to write show up in the comparison.
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(retop_v2(1, &out), RC_OK);
        EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0)
            << out.baud_rate << " " << out.parity << " " << out.data_bits << " " << out.stop_bits << " "
            << out.remote_flow << " " << out.local_flow << " " << out.bit_trimming << " " << out.bit_forcing
            << " " << out.require_cts << " " << out.break_length;
    }
    // The first record's line settings in the UART: 9600 bit/s, even parity, 8 bits, 1 stop bit.
    EXPECT_EQ(setop_v2(1, &records[0]), RC_OK);
    // 115200 / 9600 = 12, or 0x000C.
    EXPECT_EQ(uart(1).divisor(), 0x000C);
    // 0x1B is binary 00011011: bits 0 and 1 select 8 data bits, bit 2 clear means one stop bit,
    // bit 3 enables parity and bit 4 makes it even.
    EXPECT_EQ(uart(1).lcr(), 0x1B);
    EXPECT_EQ(rec(1).break_ms, 250);
}

TEST_F(Level2Options, RecordUntouchedWhenTheRateCannotBeRead) {
    ASSERT_EQ(open(1), RC_OK);
    // 1800 bit/s (divisor 0x0040) is none of the nine rates.
    m().out(0x3F8 + UART_LCR, 0x83);
    m().out(0x3F8 + UART_DLL, 0x40);
    m().out(0x3F8 + UART_DLM, 0x00);
    m().out(0x3F8 + UART_LCR, 0x03);
    PORT_OPTIONS out;
    std::memset(&out, 0x5A, sizeof out);
    // A copy of the filled record, to show that none of the three failing reads below writes even
    // part of it.
    PORT_OPTIONS marks = out;
    EXPECT_EQ(retop_v2(1, &out), RC_BAD_DIVISOR);
    EXPECT_EQ(std::memcmp(&out, &marks, sizeof out), 0);
    EXPECT_EQ(retop_v2(2, &out), RC_NOT_OPEN);
    EXPECT_EQ(retop_v2(0, &out), RC_BAD_PORT);
    EXPECT_EQ(std::memcmp(&out, &marks, sizeof out), 0);
}

}  // namespace
}  // namespace leveltest

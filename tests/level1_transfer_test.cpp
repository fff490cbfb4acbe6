// Opening, closing and queue transfer at level one, through the real driver and the test
// peer: what reaches the line, what the queues hold, and the outputs of each function;
// and how callers' blocks outside PC memory are staged through the far heap.
#include <array>
#include <cstring>

#include "tests/level_test_util.h"

namespace leveltest {
namespace {

class Level1Transfer : public LevelTest {};

TEST_F(Level1Transfer, CountedWriteQueuesZeroBytesToo) {
    ASSERT_EQ(open(1), RC_OK);
    const uint8_t text[10] = {'a', 'b', 'c', 0, 'x', 0, 0xFF, 'y', 'z', 0};
    int16_t n = -1;
    EXPECT_EQ(wrtst_v1(1, 10, text, &n), RC_OK);
    EXPECT_EQ(n, 10);
    run_for(100 * kMilli);
    EXPECT_EQ(peer(1).decoded_text(), std::string(reinterpret_cast<const char*>(text), 10));
}

TEST_F(Level1Transfer, BlockWriteStopsAtTheTerminator) {
    struct Row {
        const char* block;
        int16_t bound;
        uint8_t terminator;
        const char* sent;
    };
    const Row rows[] = {
        {"HELLO\rXYZ", 9, '\r', "HELLO"},  // at k = 5: five characters
        {"\rHELLO", 6, '\r', ""},          // at k = 0: none
        {"HELLO\r", 4, '\r', "HELL"},      // beyond the bound: bound characters
        {"HELLO", 5, '\r', "HELLO"},       // no terminator at all
    };
    ASSERT_EQ(open(1), RC_OK);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.block);
        peer(1).clear_history();
        int16_t n = -1;
        EXPECT_EQ(wrtbk_v1(1, r.bound, r.terminator, r.block, &n), RC_OK);
        EXPECT_EQ(n, int16_t(std::strlen(r.sent)));
        run_for(100 * kMilli);
        EXPECT_EQ(peer(1).sent_text(), r.sent);
    }
}

TEST_F(Level1Transfer, FullOutputQueueReportsWhatWentIn) {
    ASSERT_EQ(open(1, 50, 8), RC_OK);
    peer(1).set_line(wire::kCTS, false);  // CTS required and off: nothing leaves
    run_for(kMilli);
    int16_t n = -1, count = -1;
    EXPECT_EQ(wrtst_v1(1, 10, "0123456789", &n), RC_OUTPUT_FULL);
    EXPECT_EQ(n, 6);  // a queue of 8 holds 6
    EXPECT_EQ(oqsiz_v1(1, &count), RC_OK);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(wrtbk_v1(1, 3, '\r', "ab\r", &n), RC_OUTPUT_FULL);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(wrtch_v1(1, 'x'), RC_OUTPUT_FULL);
    EXPECT_EQ(oflsh_v1(1), RC_OK);
    EXPECT_EQ(oqsiz_v1(1, &count), RC_OK);
    EXPECT_EQ(count, 0);
    // What went in leaves once CTS comes on; what was flushed never does.
    EXPECT_EQ(wrtch_v1(1, 'x'), RC_OK);
    peer(1).set_line(wire::kCTS, true);
    run_for(50 * kMilli);
    EXPECT_EQ(peer(1).decoded_text(), "x");
}

TEST_F(Level1Transfer, TerminatorReadStopsAtTerminatorOrEmptyQueue) {
    struct Row {
        const char* queued;
        int16_t result, n_read, found, left;
        const char* read;
    };
    const Row rows[] = {
        {"AB", RC_OK, 2, 1, 0, "AB"},
        {"AX", RC_OK, 2, 0, 0, "AX"},
        {"", RC_INPUT_EMPTY, 0, 0, 0, ""},
        {"ABX", RC_OK, 2, 1, 1, "AB"},  // X stays queued
    };
    ASSERT_EQ(open(1), RC_OK);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.queued);
        ASSERT_EQ(iflsh_v1(1), RC_OK);
        feed(1, r.queued);
        char out[10] = {};
        int16_t found = -1, n = -1, left = -1;
        uint16_t status = 0xEEEE;
        EXPECT_EQ(rdtrm_v1(1, 10, 'B', out, &found, &n, &left, &status), r.result);
        EXPECT_EQ(n, r.n_read);
        EXPECT_EQ(found, r.found);
        EXPECT_EQ(left, r.left);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::string(out, size_t(n < 0 ? 0 : n)), r.read);
    }
}

TEST_F(Level1Transfer, TerminatorReadCollectsStatusAndRefusesBoundZero) {
    ASSERT_EQ(open(1), RC_OK);
    // Even parity on both sides; the second character comes with a parity error.
    ASSERT_EQ(setop_v1(1, 2, 2), RC_OK);
    peer(1).set_format(peer(1).rate(), wire::FrameFormat{8, wire::Parity::Even, 2});
    wire::Frame a = peer(1).inject(now(), 'A');
    wire::Frame b = peer(1).inject(a.end, 'B', true);
    peer(1).inject(b.end, 'C');
    run_for(20 * kMilli);

    char out[10] = {};
    int16_t found = 7, n = 7, left = 7;
    uint16_t status = 7;
    EXPECT_EQ(rdtrm_v1(1, 0, '\r', out, &found, &n, &left, &status), RC_INVALID);
    EXPECT_EQ(rdtrm_v1(1, -3, '\r', out, &found, &n, &left, &status), RC_INVALID);
    EXPECT_EQ(found, 7);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(status, 7);

    EXPECT_EQ(rdtrm_v1(1, 2, '\r', out, &found, &n, &left, &status), RC_OK);  // stops at the bound
    EXPECT_EQ(std::string(out, 2), "AB");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(status & S_PARITY, S_PARITY);
}

TEST_F(Level1Transfer, QueueSizeIsNeverEmptyAndConsumesTheStatusWord) {
    ASSERT_EQ(open(1), RC_OK);
    int16_t count = -1;
    uint16_t status = 0xEEEE;
    EXPECT_EQ(qsize_v1(1, &count, &status), RC_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(status, 0);

    run_until(peer(1).inject_break(now(), 20 * kMilli) + kMilli);
    EXPECT_EQ(qsize_v1(1, &count, &status), RC_OK);
    EXPECT_EQ(count, 1);  // a break arrives as a zero character
    EXPECT_EQ(status & S_BREAK, S_BREAK);
    EXPECT_EQ(qsize_v1(1, &count, &status), RC_OK);
    EXPECT_EQ(status, 0);  // the first call took the events

    // rdst_v1 with bound 0 is the same query; with a bound on an empty queue it is 10.
    int16_t n = -1;
    char out[5];
    EXPECT_EQ(iflsh_v1(1), RC_OK);
    EXPECT_EQ(rdst_v1(1, 0, out, &n, &count, &status), RC_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(rdst_v1(1, 5, out, &n, &count, &status), RC_INPUT_EMPTY);
    EXPECT_EQ(n, 0);
    feed(1, "hello!");
    EXPECT_EQ(rdst_v1(1, 5, out, &n, &count, &status), RC_OK);
    EXPECT_EQ(std::string(out, 5), "hello");
    EXPECT_EQ(count, 1);
    uint8_t ch = 0;
    EXPECT_EQ(rdch_v1(1, &ch, &count, &status), RC_OK);
    EXPECT_EQ(ch, '!');
    EXPECT_EQ(count, 0);
    EXPECT_EQ(rdch_v1(1, &ch, &count, &status), RC_INPUT_EMPTY);
    EXPECT_EQ(ch, 0);
}

// Every function but open_v1 on a closed port gives 3; every function on port 0 or 5
// gives 2; the outputs of the read functions are all 0.
TEST_F(Level1Transfer, ClosedPortAndBadPortNumbers) {
    char b[8] = {};
    struct Fn {
        const char* name;
        std::function<int16_t(int16_t, int16_t*, uint16_t*, uint8_t*)> call;
    };
    const Fn fns[] = {
        {"close_v1", [](int16_t p, int16_t*, uint16_t*, uint8_t*) { return close_v1(p); }},
        {"wrtch_v1", [](int16_t p, int16_t*, uint16_t*, uint8_t*) { return wrtch_v1(p, 'a'); }},
        {"wrtst_v1", [&](int16_t p, int16_t* n, uint16_t*, uint8_t*) { return wrtst_v1(p, 3, b, n); }},
        {"wrtbk_v1", [&](int16_t p, int16_t* n, uint16_t*, uint8_t*) { return wrtbk_v1(p, 3, 0, b, n); }},
        {"oqsiz_v1", [](int16_t p, int16_t* n, uint16_t*, uint8_t*) { return oqsiz_v1(p, n); }},
        {"rdch_v1", [](int16_t p, int16_t* n, uint16_t* s, uint8_t* c) { return rdch_v1(p, c, n, s); }},
        {"rdst_v1", [&](int16_t p, int16_t* n, uint16_t* s, uint8_t*) { return rdst_v1(p, 3, b, n, n + 1, s); }},
        {"qsize_v1", [](int16_t p, int16_t* n, uint16_t* s, uint8_t*) { return qsize_v1(p, n, s); }},
        {"rdtrm_v1",
         [&](int16_t p, int16_t* n, uint16_t* s, uint8_t*) { return rdtrm_v1(p, 3, 0, b, n, n + 1, n + 2, s); }},
        {"iflsh_v1", [](int16_t p, int16_t*, uint16_t*, uint8_t*) { return iflsh_v1(p); }},
        {"oflsh_v1", [](int16_t p, int16_t*, uint16_t*, uint8_t*) { return oflsh_v1(p); }},
    };
    ASSERT_EQ(open(2), RC_OK);  // another port open, to be sure nothing reaches it
    for (const Fn& f : fns) {
        for (int16_t port : {int16_t(1), int16_t(0), int16_t(5)}) {
            SCOPED_TRACE(std::string(f.name) + " on port " + std::to_string(port));
            int16_t n[3] = {-5, -5, -5};
            uint16_t s = 0xEEEE;
            uint8_t c = 0xEE;
            EXPECT_EQ(f.call(port, n, &s, &c), port == 1 ? RC_NOT_OPEN : RC_BAD_PORT);
            const std::string name = f.name;
            bool reads = name.starts_with("rd") || name == "qsize_v1";
            bool counts = reads || name == "wrtst_v1" || name == "wrtbk_v1" || name == "oqsiz_v1";
            if (counts) {
                EXPECT_EQ(n[0], 0);
            }
            if (reads) {
                EXPECT_EQ(s, 0);
            }
            if (name == "rdch_v1") {
                EXPECT_EQ(c, 0);
            }
        }
    }
    EXPECT_EQ(open_v1(0, 50, 50, 0, 0, buf(1)), RC_BAD_PORT);
    EXPECT_EQ(open_v1(5, 50, 50, 0, 0, buf(1)), RC_BAD_PORT);
}

TEST_F(Level1Transfer, OpenTwiceChangesNothing) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&rec(1)), reinterpret_cast<uint8_t*>(&rec(1)) + sizeof(PORT));
    uint8_t mcr = uart(1).mcr();
    EXPECT_EQ(open_v1(1, 80, 80, 0, 0, buf(3)), RC_ALREADY_OPEN);
    std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(&rec(1)), reinterpret_cast<uint8_t*>(&rec(1)) + sizeof(PORT));
    EXPECT_EQ(before, after);
    EXPECT_EQ(uart(1).mcr(), mcr);
    // A failed open leaves the port closed: no UART at the address.
    EXPECT_EQ(open_v1(3, 50, 50, 0, 0x0100, buf(3)), RC_NO_UART);
    EXPECT_EQ(rec(3).flags, 0);
    EXPECT_EQ(close_v1(1), RC_OK);
    EXPECT_EQ(close_v1(1), RC_NOT_OPEN);
}

// ---------------------------------------------------------------- staging

class Level1Staging : public LevelTest {};

// A queue buffer outside PC memory has no far address: the driver gets 0:0 and refuses it
// after its checks of the port number and of a port already open.
TEST_F(Level1Staging, QueueBufferOutsidePcMemoryIsRefused) {
    static uint8_t host_buffer[200];
    Level0Spy& s = spy();
    void* const refused[] = {host_buffer, nullptr, m().mem() + pc::kMemorySize - 150};  // the last runs past the end
    for (void* b : refused) {
        s.calls.clear();
        EXPECT_EQ(open_v1(1, 100, 100, 0, 0, b), RC_BAD_BUFFER);
        ASSERT_EQ(s.calls.size(), 1u);
        EXPECT_EQ(s.calls[0].passed.ds, 0);
        EXPECT_EQ(s.calls[0].passed.si, 0);
        EXPECT_EQ(rec(1).flags, 0);
    }
    EXPECT_EQ(open_v1(0, 100, 100, 0, 0, nullptr), RC_BAD_PORT);
    EXPECT_EQ(open_v1(5, 100, 100, 0, 0, host_buffer), RC_BAD_PORT);
    ASSERT_EQ(open(2), RC_OK);
    EXPECT_EQ(open_v1(2, 100, 100, 0, 0, host_buffer), RC_ALREADY_OPEN);
    EXPECT_EQ(rec(2).buf_seg, buf_far(2).seg);
}

TEST_F(Level1Staging, HostTextIsCopiedThroughTheFarHeap) {
    ASSERT_EQ(open(1), RC_OK);
    uint32_t blocks = m().heap_used_blocks();
    const std::array<char, 6> text = {'s', 't', 'a', 'g', 'e', 'd'};
    std::string seen;
    Level0Spy& s = spy();
    s.during = [&](const LEVEL0_REGS& r) {
        seen.assign(static_cast<const char*>(m().host(FarPtr(r.ds, r.si), r.cx)), r.cx);
        EXPECT_EQ(m().heap_used_blocks(), blocks + 1);
    };
    int16_t n = -1;
    EXPECT_EQ(wrtst_v1(1, 6, text.data(), &n), RC_OK);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(seen, "staged");
    EXPECT_EQ(m().heap_used_blocks(), blocks);
    run_for(50 * kMilli);
    EXPECT_EQ(peer(1).decoded_text(), "staged");
}

TEST_F(Level1Staging, BlockWriteStagesOnlyUpToTheTerminator) {
    ASSERT_EQ(open(1), RC_OK);
    // Three bytes with a bound of 2000: only the bytes up to the terminator are read.
    auto block = std::make_unique<char[]>(3);
    std::memcpy(block.get(), "ok\r", 3);
    uint32_t free_before = m().heap_free_bytes();
    uint32_t free_during = 0;
    spy().during = [&](const LEVEL0_REGS&) { free_during = m().heap_free_bytes(); };
    int16_t n = -1;
    EXPECT_EQ(wrtbk_v1(1, 2000, '\r', block.get(), &n), RC_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(free_before - free_during, 16u);  // one paragraph
    run_for(50 * kMilli);
    EXPECT_EQ(peer(1).decoded_text(), "ok");
}

TEST_F(Level1Staging, HostReadBufferGetsWhatWasStoredAndNoMore) {
    ASSERT_EQ(open(1), RC_OK);
    feed(1, "abc");
    uint32_t blocks = m().heap_used_blocks();
    std::array<char, 8> out;
    out.fill('#');
    int16_t n = -1, count = -1;
    uint16_t status = 0xEEEE;
    EXPECT_EQ(rdst_v1(1, 8, out.data(), &n, &count, &status), RC_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(out.data(), 8), "abc#####");
    EXPECT_EQ(m().heap_used_blocks(), blocks);
    // A terminator read stores into any buffer itself, a character at a time.
    feed(1, "xy\n");
    int16_t found = 0;
    EXPECT_EQ(rdtrm_v1(1, 8, '\n', out.data(), &found, &n, &count, &status), RC_OK);
    EXPECT_EQ(std::string(out.data(), 8), "xy\n#####");
    EXPECT_EQ(found, 1);
}

TEST_F(Level1Staging, NoFarHeapForStagingGivesNoMemory) {
    ASSERT_EQ(open(1), RC_OK);
    feed(1, "abc");
    m().heap_limit(0);
    Level0Spy& s = spy();
    const std::array<char, 4> text = {'t', 'e', 'x', 't'};
    std::array<char, 4> out = {'#', '#', '#', '#'};
    int16_t n = -7, count = -7;
    uint16_t status = 0xEEEE;
    EXPECT_EQ(wrtst_v1(1, 4, text.data(), &n), RC_NO_MEMORY);
    EXPECT_EQ(wrtbk_v1(1, 4, 0, text.data(), &n), RC_NO_MEMORY);
    EXPECT_EQ(rdst_v1(1, 4, out.data(), &n, &count, &status), RC_NO_MEMORY);
    EXPECT_EQ(n, -7);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(status, 0xEEEE);
    EXPECT_TRUE(s.calls.empty());
    // A block in PC memory needs no staging; a zero-length query needs no block at all.
    std::memcpy(buf(2), "pc", 2);
    EXPECT_EQ(wrtst_v1(1, 2, buf(2), &n), RC_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(rdst_v1(1, 0, out.data(), &n, &count, &status), RC_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(s.calls.back().passed.ds, 0);
    EXPECT_EQ(s.calls.back().passed.si, 0);
}

TEST_F(Level1Staging, NullBlockWithABoundIsInvalid) {
    ASSERT_EQ(open(1), RC_OK);
    Level0Spy& s = spy();
    int16_t n = -7, count = -7, found = -7;
    uint16_t status = 0xEEEE;
    EXPECT_EQ(wrtst_v1(1, 1, nullptr, &n), RC_INVALID);
    EXPECT_EQ(wrtbk_v1(1, 1, 0, nullptr, &n), RC_INVALID);
    EXPECT_EQ(rdst_v1(1, 1, nullptr, &n, &count, &status), RC_INVALID);
    EXPECT_EQ(rdtrm_v1(1, 1, 0, nullptr, &found, &n, &count, &status), RC_INVALID);
    EXPECT_EQ(n, -7);
    EXPECT_EQ(found, -7);
    EXPECT_TRUE(s.calls.empty());
    EXPECT_EQ(wrtst_v1(1, 0, nullptr, &n), RC_OK);  // the output-size query
    EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace leveltest

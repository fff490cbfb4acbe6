// The ring queues (layout, fill marks, capacity, wrap), the transfer services, flow control
// in both directions as seen on the line, and the line events recorded in the status word.
#include "tests/driver_test_util.h"

namespace drvtest {
namespace {

class DriverQueue : public DriverTest {};
class DriverFlow : public DriverTest {};
class DriverLineStatus : public DriverTest {
protected:
    // COM1 takes a parity error that was fed ('p') and then a framing error ('f'): each
    // character is kept and read with its own status.
    void expect_parity_then_framing() {
        ReadResult r = getc(1);
        EXPECT_EQ(r.data, "p");
        EXPECT_EQ(r.status, S_PARITY);
        feed_byte(1, 'f', false, true);
        r = getc(1);
        EXPECT_EQ(r.data, "f");
        EXPECT_EQ(r.status & (S_FRAMING | S_PARITY), S_FRAMING);
    }
};

// ---------------------------------------------------------------------------------------
// Queues

TEST_F(DriverQueue, OpenLaysOutBothQueuesAndTheFillMarks) {
    // The expected marks follow integer arithmetic: half is size/2, three quarters is size/2 +
    // size/4, and nine tenths is size - size/10. The small sizes pin down the rounding: for 3 they
    // give 1, 1 + 0 = 1 and 3 - 0 = 3, where 3*3/4 would give 2. For 101 they give 50, 75 and 91.
    struct Marks {
        uint16_t size, half, three_quarters, nine_tenths;
    };
    const Marks table[] = {
        {50, 25, 37, 45}, {2, 1, 1, 2},   {3, 1, 1, 3},     {10, 5, 7, 9},
        {30, 15, 22, 27}, {100, 50, 75, 90}, {101, 50, 75, 91}, {1000, 500, 750, 900},
    };
    for (const Marks& t : table) {
        SCOPED_TRACE(t.size);
        power_on();
        // The block starts at a nonzero offset so that pointers counted from 0 instead of from the
        // block would show up. With size 50 the input queue runs from 0x20 to 0x51, and the output
        // queue follows directly from 0x52 to 0x79, both ends inclusive.
        FarPtr b = buf(1) + 0x20;
        ASSERT_EQ(open(1, t.size, 40, b), RC_OK);
        const PORT& p = rec(1);
        EXPECT_EQ(p.in_mark1, t.half);
        EXPECT_EQ(p.in_mark2, t.three_quarters);
        EXPECT_EQ(p.in_mark3, t.nine_tenths);
        EXPECT_EQ(p.buf_seg, b.seg);
        EXPECT_EQ(p.in_size, t.size);
        EXPECT_EQ(p.in_start, 0x20);
        EXPECT_EQ(p.in_head, 0x20);
        EXPECT_EQ(p.in_tail, 0x20);
        EXPECT_EQ(p.in_end, 0x20 + t.size - 1);
        EXPECT_EQ(p.out_size, 40);
        EXPECT_EQ(p.out_start, 0x20 + t.size);
        EXPECT_EQ(p.out_head, 0x20 + t.size);
        EXPECT_EQ(p.out_tail, 0x20 + t.size);
        EXPECT_EQ(p.out_end, 0x20 + t.size + 39);
        EXPECT_EQ(p.in_count, 0);
        EXPECT_EQ(p.out_count, 0);
    }
}

TEST_F(DriverQueue, OpenSetsTheRestOfTheRecord) {
    init_driver();
    rec(1).lost_count = 9;
    rec(1).status = 0x1234;
    rec(1).hfc_state = 3;
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    const PORT& p = rec(1);
    EXPECT_EQ(p.port_no, 1);
    EXPECT_EQ(p.uart_base, 0x3F8);
    EXPECT_EQ(p.rearm_port, 0);
    EXPECT_EQ(p.busy, 0);
    EXPECT_EQ(p.flags, F_OPEN | F_NEEDCTS | F_DCD) << "carrier detect is on";
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.lost_count, 0);
    EXPECT_EQ(p.break_ms, 250);
    EXPECT_EQ(p.pic_mask, 0x10);
    EXPECT_EQ(p.pic_unmask, 0xEF);
    EXPECT_EQ(p.vector_no, 0x0C);
    EXPECT_EQ(p.hfc_state, 0);
    EXPECT_EQ(p.hfc_mask, 0x0B);
    EXPECT_EQ(p.hfc_closed, 0x00);
    EXPECT_EQ(p.hfc_unready, 0x0B);
    EXPECT_EQ(p.hfc_ready, 0x0B);
    EXPECT_EQ(p.sim_msr, kPeerReady) << "line states, no change bits";
    EXPECT_EQ(uart(1).mcr(), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_EQ(uart(1).ier(), 0x0F);
    EXPECT_EQ(m().pic().imr() & 0x10, 0);

    // Without carrier the flag word is exactly open and CTS required.
    power_on();
    peer(1).set_lines(wire::kCTS | wire::kRI);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    EXPECT_EQ(rec(1).flags, F_OPEN | F_NEEDCTS);
    EXPECT_EQ(rec(1).sim_msr, wire::kCTS | wire::kRI);
}

// Two bytes of a queue are not available for data: its last byte is left unused, and one more slot
// stays free because equal head and tail pointers mean empty. A queue of size 2 is therefore legal
// but holds nothing, so its read reports an empty queue while still handing over S_LOST.
TEST_F(DriverQueue, InputQueueHoldsTwoLessThanItsSize) {
    struct Capacity {
        uint16_t size, holds;
    };
    for (Capacity c : {Capacity{2, 0}, {3, 1}, {4, 2}, {50, 48}}) {
        SCOPED_TRACE(c.size);
        power_on();
        ASSERT_EQ(open(1, c.size, 50), RC_OK);
        // Three characters more than fit are sent. They are dropped on arrival and counted, and
        // what was stored earlier is kept, so the read returns the first c.holds letters.
        feed(1, letters(c.holds + 3u));
        EXPECT_EQ(rec(1).in_count, c.holds);
        EXPECT_EQ(rec(1).lost_count, 3);
        EXPECT_TRUE(rec(1).flags & F_OVERFLOW);
        ReadResult r = read(1, 100);
        EXPECT_EQ(r.data, letters(c.holds));
        EXPECT_EQ(r.status & S_LOST, S_LOST);
        EXPECT_EQ(r.code, c.holds ? RC_OK : RC_INPUT_EMPTY);
    }
}

TEST_F(DriverQueue, OutputQueueHoldsTwoLessThanItsSize) {
    struct Capacity {
        uint16_t size, holds;
    };
    for (Capacity c : {Capacity{2, 0}, {3, 1}, {4, 2}, {50, 48}}) {
        SCOPED_TRACE(c.size);
        power_on();
        peer(1).set_lines(wire::kDSR);  // CTS off: nothing leaves
        ASSERT_EQ(open(1, 50, c.size), RC_OK);
        LEVEL0_REGS r = write(1, letters(c.holds + 2u));
        // A block that does not fit is taken in part: the call reports a full queue and cx tells
        // the caller how many characters were accepted. With size 4 and four letters offered, two
        // go in.
        EXPECT_EQ(al(r), RC_OUTPUT_FULL);
        EXPECT_EQ(r.cx, c.holds);
        EXPECT_EQ(r.bx, c.holds);
        EXPECT_EQ(putc(1, '!'), RC_OUTPUT_FULL);
        peer(1).set_lines(kPeerReady);
        drain(1, 1);
        // Once CTS is on, just the accepted letters appear on the line; neither the surplus of the
        // block nor the refused '!' got into the queue.
        EXPECT_EQ(peer(1).sent_text(), letters(c.holds));
    }
}

TEST_F(DriverQueue, RingsWrapAndNeverUseTheirLastByte) {
    FarPtr b = buf(1);
    std::memset(host(b, 12), 0xEE, 12);
    // Size 6 leaves five ring positions and room for four characters. Moving 3 in and 4 out per
    // round, neither of which divides 5, makes the pointers pass the wrap at changing positions.
    // Twenty rounds give 60 / 5 = 12 laps of the input ring and 80 / 5 = 16 of the output ring.
    ASSERT_EQ(open(1, 6, 6, b), RC_OK);
    std::string sent, got;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::string in = letters(3, size_t(round) * 3);
        feed(1, in);
        ReadResult r = read(1, 10);
        ASSERT_EQ(r.code, RC_OK);
        got += r.data;
        std::string out = letters(4, size_t(round) * 4 + 7);
        ASSERT_EQ(write(1, out).cx, 4) << "room for four";
        sent += out;
        drain(1, 1);
        const PORT& p = rec(1);
        EXPECT_GE(p.in_tail, p.in_start);
        // The end pointer addresses the last byte itself, so a pointer must wrap before reaching
        // it: strictly less, not less or equal.
        EXPECT_LT(p.in_tail, p.in_end);
        EXPECT_GE(p.out_head, p.out_start);
        EXPECT_LT(p.out_head, p.out_end);
    }
    EXPECT_EQ(got, letters(60));
    EXPECT_EQ(peer(1).sent_text(), sent);
    // The 0xEE filler is not a letter, so finding it intact after many laps shows that no
    // character was stored in that byte.
    EXPECT_EQ(host(b)[5], 0xEE) << "input queue's last byte";
    EXPECT_EQ(host(b)[11], 0xEE) << "output queue's last byte";
}

TEST_F(DriverQueue, OverflowFlagClearsAtTheNextStoredCharacterButLostStays) {
    // Size 3 holds one character: 'A' is stored and 'B' is lost, which sets the overflow flag and
    // S_LOST together.
    ASSERT_EQ(open(1, 3, 50), RC_OK);
    feed(1, "AB");
    EXPECT_EQ(rec(1).flags & F_OVERFLOW, F_OVERFLOW);
    EXPECT_EQ(rec(1).flags & F_EVENT, F_EVENT);
    EXPECT_EQ(rec(1).status & S_LOST, S_LOST);
    ASSERT_EQ(al(ctrl(1, 2)), RC_OK);  // the flush makes room and leaves the status alone
    feed(1, "C");
    EXPECT_EQ(rec(1).flags & F_OVERFLOW, 0);
    ReadResult r = getc(1);
    EXPECT_EQ(r.data, "C");
    EXPECT_EQ(r.status, S_LOST);
    // Reading clears the status word but not the running count of lost characters; that goes back
    // to 0 at open.
    EXPECT_EQ(rec(1).lost_count, 1);
}

TEST_F(DriverQueue, BlockWriteStopsAtItsTerminator) {
    peer(1).set_lines(wire::kDSR);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    LEVEL0_REGS r = write(1, "abc;ef", 0x02, ';');
    // Stopping at the terminator is a success, not a short write. The ';' is neither queued nor
    // counted, and \"ef\" after it is not looked at, which the final text on the line confirms.
    EXPECT_EQ(al(r), RC_OK);
    EXPECT_EQ(r.cx, 3);
    EXPECT_EQ(r.bx, 3);
    // Other mode bits are ignored; without bit 1 the terminator is data.
    r = write(1, "g;h", 0xFC, ';');
    EXPECT_EQ(r.cx, 3);
    peer(1).set_lines(kPeerReady);
    drain(1, 1);
    EXPECT_EQ(peer(1).sent_text(), "abcg;h");
}

TEST_F(DriverQueue, BlockReadStopsAtItsTerminatorOrWhenTheQueueRunsEmpty) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, "ab;cd;");
    ReadResult r = read(1, 10, 0x02, ';');
    EXPECT_EQ(r.code, RC_OK);
    EXPECT_EQ(r.data, "ab");
    // Three characters left the queue though two were returned: \"ab\" plus the ';', so 6 - 3 = 3
    // remain.
    EXPECT_EQ(r.left, 3) << "the terminator is taken";
    r = read(1, 1, 0x02, ';');
    EXPECT_EQ(r.data, "c") << "the maximum ends it too";
    r = read(1, 10);
    // Without the terminator mode the ';' is plain data. Running out after two of the ten
    // characters asked for still counts as success; the empty code is for a read that found
    // nothing at all.
    EXPECT_EQ(r.data, "d;");
    EXPECT_EQ(r.code, RC_OK);
    r = read(1, 10);
    EXPECT_EQ(r.code, RC_INPUT_EMPTY);
    EXPECT_EQ(r.regs.cx, 0);
}

TEST_F(DriverQueue, OneCharacterModeIgnoresTheBlockArguments) {
    peer(1).set_lines(wire::kDSR);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, "xy");
    LEVEL0_REGS r = make_regs(L0_READ, 1);
    // The high byte of bx is the mode and the low byte the terminator: 0x03 sets both the
    // one-character bit and the terminator bit, and 0x79 is 'y'. The one-character bit wins.
    r.bx = 0x0379;  // one character, with a terminator 'y' that one-character mode ignores
    r.cx = 0;
    r.ds = 0;  // a block nobody may touch
    r.si = 0;
    auto before = memory();
    r = call(r);
    EXPECT_EQ(al(r), RC_OK);
    // In this mode the character comes back in ah, so a zero count and a null block address do not
    // matter.
    EXPECT_EQ(ah(r), 'x');
    EXPECT_EQ(r.cx, 1);
    r = make_regs(L0_READ, 1);
    r.bx = 0x0379;
    r = call(r);
    EXPECT_EQ(ah(r), 'y') << "a terminator is a character in one-character mode";
    r = make_regs(L0_WRITE, 1);
    r.bx = 0x033B;
    r.cx = 0;
    r = call(r);
    EXPECT_EQ(al(r), RC_OK);
    EXPECT_EQ(r.bx, 1);
    // The snapshot dates from before the first read, so this covers both reads and the write
    // together. Only the port record and the 100 bytes of its two queues may differ.
    EXPECT_TRUE(changed_outside(before, memory(), {rec_range(1), {buf(1).linear(), 100}}).empty());
}

// The caller's block is used where the caller put it: segment 0 is memory like any other.
TEST_F(DriverQueue, BlocksInSegmentZeroAreUsedAsGiven) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    const FarPtr low(0, 0x0600);
    feed(1, "abcd");
    LEVEL0_REGS r = make_regs(L0_READ, 1);
    r.cx = 4;
    r.ds = low.seg;
    r.si = low.off;
    r = call(r);
    EXPECT_EQ(al(r), RC_OK);
    EXPECT_EQ(r.cx, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host(low, 4)), 4), "abcd");

    // The block gets new text before the write, so the peer can see \"wxyz\" only if the driver
    // really fetched it from this address.
    std::memcpy(host(low, 4), "wxyz", 4);
    r = make_regs(L0_WRITE, 1);
    r.cx = 4;
    r.ds = low.seg;
    r.si = low.off;
    r = call(r);
    EXPECT_EQ(al(r), RC_OK);
    EXPECT_EQ(r.cx, 4);
    drain(1, 1);
    EXPECT_EQ(peer(1).sent_text(), "wxyz");
}

// Every read past port validation hands over the status word, wherever its block lies; on an
// empty queue nothing else is looked at.
TEST_F(DriverQueue, ReadOfAnEmptyQueueGives10AndTheStatusWhereverItsBlockLies) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    // The three places are a null address, an ordinary one in segment 0, and one where ten bytes
    // would run past the end of the segment: 0xFFFA + 10 = 0x10004.
    for (FarPtr at : {FarPtr(0, 0), FarPtr(0, 0x0600), FarPtr(buf(2).seg, 0xFFFA)}) {
        SCOPED_TRACE(std::to_string(at.seg) + ":" + std::to_string(at.off));
        rec(1).status = S_BREAK;
        LEVEL0_REGS r = make_regs(L0_READ, 1);
        r.cx = 10;
        r.ds = at.seg;
        r.si = at.off;
        r = call(r);
        EXPECT_EQ(al(r), RC_INPUT_EMPTY);
        EXPECT_EQ(r.dx, S_BREAK);
        EXPECT_EQ(rec(1).status, 0);
    }
}

TEST_F(DriverQueue, EveryReadReturnsAndClearsTheStatusWord) {
    struct Kind {
        const char* name;
        const char* waiting;  // what the input queue holds
        bool one_char;
        uint16_t max;
        uint8_t code;
    };
    // Asking for 0 characters succeeds even on an empty queue, since nothing was wanted; asking
    // for 10 there gives the empty code. The status word is handed over in both cases.
    const Kind kinds[] = {
        {"one character", "a", true, 0, RC_OK},
        {"one character, empty", "", true, 0, RC_INPUT_EMPTY},
        {"block", "abc", false, 10, RC_OK},
        {"block of 0", "abc", false, 0, RC_OK},
        {"block of 0, empty", "", false, 0, RC_OK},
        {"block, empty", "", false, 10, RC_INPUT_EMPTY},
    };
    const uint16_t events = S_LOST | S_PARITY | S_OVERRUN | S_FRAMING | S_BREAK | S_XOFFRCVD;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        power_on();
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        feed(1, k.waiting);
        // The status is written after the feed, so the expected value is exactly this set of bits
        // whatever the arrival recorded.
        rec(1).status = events;
        ReadResult r = k.one_char ? getc(1) : read(1, k.max);
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(r.status, events);
        EXPECT_EQ(rec(1).status, 0);
        // The repeat may find the queue empty, so its code is not checked; what matters is that no
        // event is reported twice.
        r = k.one_char ? getc(1) : read(1, k.max);
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(DriverQueue, CountAndPointersInDisagreementGiveAnInternalError) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    // The count says more than the pointers hold: found when the pointers run empty.
    feed(1, "abc");
    // Three characters come out before the pointers meet with the count still at 2. The read keeps
    // what it got, reports the internal error and sets the count to 0, so the two agree again.
    rec(1).in_count = 5;
    ReadResult r = read(1, 10);
    EXPECT_EQ(r.code, RC_INTERNAL);
    EXPECT_EQ(r.data, "abc");
    EXPECT_EQ(r.status & S_INTERNAL, S_INTERNAL);
    EXPECT_EQ(rec(1).in_count, 0);
    EXPECT_EQ(rec(1).status, 0) << "returned and cleared";

    // The pointers hold a character the count does not know of.
    feed(1, "d");
    // An empty check based on the count alone would report an empty queue here and leave the stray
    // character unnoticed.
    rec(1).in_count = 0;
    r = getc(1);
    EXPECT_EQ(r.code, RC_INTERNAL);
    EXPECT_EQ(r.status & S_INTERNAL, S_INTERNAL);
    EXPECT_EQ(rec(1).in_count, 0);
}

// ---------------------------------------------------------------------------------------
// Flow control

// In 50: marks 25, 37 and 45; nobody reads.
TEST_F(DriverFlow, LocalFlowControlAtTheFillMarksAndReleaseAtDrain) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    ASSERT_EQ(setop(1, 14, 0), RC_OK);  // hardware flow control: DTR and RTS off when nearly full
    for (int n = 1; n <= 50; ++n) {
        SCOPED_TRACE("character " + std::to_string(n));
        feed_byte(1, uint8_t('A' + (n - 1) % 26));
        size_t xoffs = n < 26 ? 0 : n < 38 ? 1 : n < 46 ? 2 : 3;
        EXPECT_EQ(sent_count(1, kXoff), xoffs);
        EXPECT_EQ(peer(1).sent().size(), xoffs) << "nothing but XOFF";
        uint8_t lines = n < 46 ? (UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2) : UART_MCR_OUT2;
        EXPECT_EQ(peer(1).dte_outputs(), lines);
        EXPECT_EQ(bool(rec(1).hfc_state & HS_UNREADY), n >= 46);
        EXPECT_EQ(rec(1).in_count, std::min(n, 48));
        EXPECT_EQ(rec(1).lost_count, std::max(0, n - 48));
        EXPECT_EQ(bool(rec(1).status & S_LOST), n >= 49);
        EXPECT_EQ(bool(rec(1).flags & F_EVENT), n >= 26) << "the XOFF sent is the first event";
    }
    EXPECT_EQ(rec(1).flags & F_XOFFSENT, F_XOFFSENT);

    std::string got;
    for (int n = 1; n <= 48; ++n) {
        SCOPED_TRACE("read " + std::to_string(n));
        ReadResult r = getc(1);
        ASSERT_EQ(r.code, RC_OK);
        got += r.data;
        if (n == 1) EXPECT_EQ(r.status, S_LOST | S_XOFFSENT);
        else if (n < 48) EXPECT_EQ(r.status, 0);
        else EXPECT_EQ(r.status, S_XONSENT) << "XON sent, XOFF no longer";
        run_for(char_time());
        EXPECT_EQ(sent_count(1, kXon), n == 48 ? 1u : 0u);
        EXPECT_EQ(peer(1).dte_outputs(), n == 48 ? (UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2) : UART_MCR_OUT2);
    }
    EXPECT_EQ(got, letters(48));
    EXPECT_EQ(peer(1).sent_text(), "\x13\x13\x13\x11");
    // The read releases the remote first and the lines second.
    auto dropped = peer(1).output_change(wire::kDTR, false);
    ASSERT_TRUE(dropped);
    auto raised = peer(1).output_change(wire::kDTR, true, *dropped);
    ASSERT_TRUE(raised);
    EXPECT_LE(*peer(1).sent_start(3), *raised);
    EXPECT_EQ(rec(1).hfc_state & HS_UNREADY, 0);
    EXPECT_EQ(rec(1).flags & (F_XOFFSENT | F_XONREQ | F_XOFFREQ), 0);
}

TEST_F(DriverFlow, XoffIsRequestedByEveryCharacterPastTheHalfMarkUntilItHasGoneOut) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, letters(30));
    // Switching the option on sends nothing by itself. The next character finds 30 queued, which
    // is past 25, and that triggers the XOFF.
    ASSERT_EQ(setop(1, 6, 1), RC_OK);  // switched on above the half mark
    EXPECT_EQ(peer(1).sent_text(), "");
    feed(1, "x");
    EXPECT_EQ(peer(1).sent_text(), "\x13");

    // Held back by CTS, the request stays due and is made again by every character.
    power_on();
    peer(1).set_lines(wire::kDSR);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    feed(1, letters(26));
    EXPECT_EQ(rec(1).flags & F_XOFFREQ, F_XOFFREQ);
    // The flag is cleared by hand so that the next check can tell a fresh request from the one
    // already pending.
    rec(1).flags &= uint16_t(~F_XOFFREQ);
    feed(1, "x");
    EXPECT_EQ(rec(1).flags & F_XOFFREQ, F_XOFFREQ) << "the 27th asks again";
    peer(1).set_lines(kPeerReady);
    run_for(3 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13") << "one XOFF for all the requests";
    // This makes 27 + 10 = 37 characters, the last of which finds 36 queued, one short of the
    // second mark.
    feed(1, letters(10));  // up to 37: no new XOFF once it went out
    EXPECT_EQ(peer(1).sent_text(), "\x13");
    feed(1, "y");  // the 38th
    EXPECT_EQ(peer(1).sent_text(), "\x13\x13");
}

// An XON due from a drain and an XOFF due from new characters, both held back by CTS.
// Output held by CTS whose return another reader of the modem status took (a BIOS status
// call does, and with it the interrupt that would have restarted the output): the next
// character received restarts it.
TEST_F(DriverFlow, CtsTakenByAnotherReaderIsFoundAtTheNextCharacterReceived) {
    peer(1).set_lines(wire::kDSR);  // CTS off: nothing leaves
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(al(write(1, "abc")), RC_OK);
    run_for(3 * char_time());
    ASSERT_EQ(peer(1).sent_text(), "");
    m().cli();
    peer(1).set_lines(kPeerReady);
    m().in(uint16_t(0x3F8 + serial_reg::UART_MSR));  // the change is taken, its interrupt gone
    m().sti();
    run_for(5 * char_time());
    ASSERT_EQ(peer(1).sent_text(), "") << "nothing else restarts it";
    feed(1, "x");
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "abc");
}

// An XON due from a drain and an XOFF due from new characters, both held back by CTS.
TEST_F(DriverFlow, XoffGoesBeforeXon) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    feed(1, letters(26));
    ASSERT_EQ(peer(1).sent_text(), "\x13");
    peer(1).set_line(wire::kCTS, false);
    // The status reports the XON when it is requested, not when it leaves: CTS is off, and the
    // wire still shows just the first XOFF.
    EXPECT_EQ(read(1, 100).status & (S_XONSENT | S_XOFFSENT), S_XONSENT) << "requested";
    EXPECT_EQ(rec(1).flags & F_XONREQ, F_XONREQ);
    // The queue was emptied, so the 26th new character again finds 25 and asks for an XOFF. The
    // waiting XON is not cancelled by it; both stay due until CTS returns.
    feed(1, letters(26));
    EXPECT_EQ(rec(1).flags & (F_XONREQ | F_XOFFREQ), F_XONREQ | F_XOFFREQ);
    run_for(3 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13");
    peer(1).set_line(wire::kCTS, true);
    run_for(3 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13\x13\x11");
    EXPECT_EQ(rec(1).flags & (F_XONREQ | F_XOFFREQ | F_XOFFSENT), F_XOFFSENT);
    EXPECT_EQ(rec(1).flags & F_XONSENT, F_XONSENT);
}

// An XOFF held back by CTS while the reader empties the queue: once the queue has drained
// the XOFF is stale, and sent when CTS returns it would stop the far end with nothing left
// to send the XON. It is dropped: a far end that obeys XOFF and XON (stopped exactly when
// the last of them it got was XOFF) is never left stopped, and the next fill works as ever.
struct HeldXoffCase {
    const char* name;
    size_t before_cts_off;  // characters taken in while CTS is on
    size_t while_cts_off;   // then with CTS off: the half mark (26th) or the repeat (38th) due
    // Nothing is expected in the first case, because no XOFF reached the far end and so no XON is
    // owed. In the second the 26th character's XOFF went out and needs its XON, while the repeat
    // due at 26 + 12 = 38 must vanish.
    const char* wire_after_drain;
};

class DriverFlowHeldXoff : public DriverTest, public ::testing::WithParamInterface<HeldXoffCase> {
public:
    // XON or XOFF last sent: whether the far end is stopped.
    bool far_end_stopped() {
        std::string s = peer(1).sent_text();
        // find_last_of treats its argument as a set of characters, so this finds the last of
        // either kind and skips any data around it. If neither was sent, the far end was not
        // stopped.
        size_t at = s.find_last_of("\x11\x13");
        return at != std::string::npos && s[at] == char(kXoff);
    }
};

TEST_P(DriverFlowHeldXoff, IsDroppedWhenTheQueueDrains) {
    const HeldXoffCase& c = GetParam();
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    feed(1, letters(c.before_cts_off));
    peer(1).set_line(wire::kCTS, false);
    feed(1, letters(c.while_cts_off, c.before_cts_off));
    ASSERT_EQ(rec(1).flags & F_XOFFREQ, F_XOFFREQ) << "an XOFF is due and held";
    std::string got = read(1, 100).data;
    EXPECT_EQ(got, letters(c.before_cts_off + c.while_cts_off));
    EXPECT_EQ(rec(1).flags & F_XOFFREQ, 0) << "dropped at the drain";
    peer(1).set_line(wire::kCTS, true);
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), c.wire_after_drain);
    EXPECT_FALSE(far_end_stopped()) << "the far end is left stopped with an empty queue";

    // The next fill stops the far end again, the next drain releases it.
    size_t sent = peer(1).sent().size();
    feed(1, letters(26));
    EXPECT_EQ(peer(1).sent_text().substr(sent), "\x13");
    EXPECT_EQ(read(1, 100).data, letters(26));
    run_for(3 * char_time());
    EXPECT_EQ(peer(1).sent_text().substr(sent), "\x13\x11");
    EXPECT_FALSE(far_end_stopped());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(DriverFlow, DriverFlowHeldXoff,
                         ::testing::Values(HeldXoffCase{"first_xoff_held", 0, 26, ""},
                                           HeldXoffCase{"repeated_xoff_held", 26, 12, "\x13\x11"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverFlow, XoffGoesBeforeQueuedOutput) {
    ASSERT_EQ(open(1, 50, 100), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    std::string out = std::string(60, 'o');
    for (size_t i = 0; i < out.size(); ++i) out[i] = char('a' + i % 26);
    ASSERT_EQ(write(1, out).cx, 60);
    feed(1, letters(25));
    feed_byte(1, 'Z');  // the XOFF is due from here
    size_t started = peer(1).sent().size();
    // Guards the test itself: some of the 60 characters must still be waiting, or there would be
    // nothing for the XOFF to overtake.
    ASSERT_LT(started, 40u);
    drain(1, 1);
    std::string line = peer(1).sent_text();
    size_t at = line.find(char(kXoff));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 10u);
    // Positions count from 0, so the started characters occupy 0 to started - 1. One more may
    // already sit in the transmitter at position started, which puts the XOFF at started + 1 at
    // the latest.
    EXPECT_LE(at, started + 1) << "right after the characters already in the UART";
    std::string data = line;
    data.erase(at, 1);
    // With the XOFF taken out the text must be unchanged, so it was inserted between characters
    // and replaced none.
    EXPECT_EQ(data, out);
    EXPECT_EQ(sent_count(1, kXoff), 1u);
}

TEST_F(DriverFlow, RemoteXoffHoldsQueuedOutputButNotADueXoffOrXon) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 5, 1), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    feed_byte(1, kXoff);
    EXPECT_EQ(rec(1).flags & F_TXHELD, F_TXHELD);
    EXPECT_EQ(rec(1).status & S_XOFFRCVD, S_XOFFRCVD);
    EXPECT_EQ(rec(1).in_count, 0) << "XOFF is not data";
    ASSERT_EQ(al(write(1, "hello")), RC_OK);
    run_for(10 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "");
    EXPECT_EQ(rec(1).out_count, 5);

    feed(1, letters(26));
    run_for(2 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13") << "a due XOFF leaves while held";
    ReadResult r = read(1, 100);
    EXPECT_EQ(r.data, letters(26));
    // The comparison is exact: S_XONSENT has taken the place of S_XOFFSENT, because the drain in
    // this same read requested the XON before the status was handed over.
    EXPECT_EQ(r.status, S_XOFFRCVD | S_XONSENT);
    run_for(2 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13\x11") << "a due XON leaves while held";

    feed_byte(1, kXon);
    run_for(6 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13\x11hello");
    EXPECT_EQ(rec(1).flags & F_TXHELD, 0);
    EXPECT_EQ(rec(1).in_count, 0) << "XON is not data";
    EXPECT_EQ(getc(1).status, S_XONRCVD);
}

TEST_F(DriverFlow, OnlyExactXonAndXoffUnderRemoteFlowControlAreObeyed) {
    struct Case {
        uint8_t remote_flow;
        std::string bytes;
    };
    // The first set is XOFF, XON, XOFF with the top bit set (0x13 + 0x80 = 0x93), which a
    // seven-bit comparison would wrongly obey. Both sets end on the XOFF form, so output would
    // stay held if the driver acted on them.
    for (const Case& c : {Case{1, "\x93\x91\x93"}, Case{0, "\x13\x11\x13"}}) {
        SCOPED_TRACE(int(c.remote_flow));
        power_on();
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        ASSERT_EQ(setop(1, 5, c.remote_flow), RC_OK);
        feed(1, c.bytes);
        EXPECT_EQ(rec(1).flags & F_TXHELD, 0);
        ASSERT_EQ(putc(1, 'x'), RC_OK);
        run_for(2 * char_time());
        EXPECT_EQ(peer(1).sent_text(), "x");
        ReadResult r = read(1, 10);
        EXPECT_EQ(r.data, c.bytes) << "stored as data";
        EXPECT_EQ(r.status & (S_XOFFRCVD | S_XONRCVD), 0);
    }
}

TEST_F(DriverFlow, RemoteFlowControlOffReleasesHeldOutput) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 5, 1), RC_OK);
    feed_byte(1, kXoff);
    ASSERT_EQ(al(write(1, "abc")), RC_OK);
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "");
    ASSERT_EQ(setop(1, 5, 0), RC_OK);
    // The hold must go together with the option: with remote flow control off, an arriving XON is
    // plain data and could no longer release the output.
    EXPECT_EQ(rec(1).flags & (F_TXHELD | F_RFLOW), 0);
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "abc");
}

TEST_F(DriverFlow, WithCtsRequiredAndOffNothingLeavesUntilCtsComesOn) {
    peer(1).set_lines(wire::kDSR | wire::kDCD);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    ASSERT_EQ(al(write(1, "abc")), RC_OK);
    feed(1, letters(26));
    run_for(10 * char_time());
    // CTS is stricter than a remote XOFF: that one lets flow control characters through, while
    // missing CTS stops them as well.
    EXPECT_EQ(peer(1).sent_text(), "") << "not even the XOFF";
    EXPECT_EQ(rec(1).flags & F_XOFFREQ, F_XOFFREQ);
    peer(1).set_line(wire::kCTS, true);  // the modem-status interrupt restarts output
    run_for(5 * char_time());
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \\x13 escape.
    EXPECT_EQ(peer(1).sent_text(), "\x13" "abc");
}

TEST_F(DriverFlow, NotRequiringCtsStartsHeldOutputAtOnce) {
    peer(1).set_lines(wire::kDSR | wire::kDCD);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(al(write(1, "abc")), RC_OK);
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "");
    // CTS does not change here, so no modem-status interrupt will come to restart output; the
    // option call has to start it itself.
    ASSERT_EQ(setop(1, 9, 0), RC_OK);
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "abc");
    ASSERT_EQ(setop(1, 9, 1), RC_OK);
    ASSERT_EQ(al(write(1, "def")), RC_OK);
    run_for(5 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "abc");
}

TEST_F(DriverFlow, InputFlushAfterAnXoffSendsXonAndRaisesTheLines) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    ASSERT_EQ(setop(1, 14, 0), RC_OK);
    feed(1, letters(46));
    ASSERT_EQ(peer(1).sent_text(), "\x13\x13\x13");
    ASSERT_EQ(peer(1).dte_outputs(), UART_MCR_OUT2);
    ASSERT_EQ(al(ctrl(1, 2)), RC_OK);
    run_for(2 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "\x13\x13\x13\x11");
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    // The flush raises the lines first and releases the remote second.
    auto dropped = peer(1).output_change(wire::kDTR, false);
    ASSERT_TRUE(dropped);
    auto raised = peer(1).output_change(wire::kDTR, true, *dropped);
    ASSERT_TRUE(raised);
    EXPECT_LE(*raised, *peer(1).sent_start(3));
    EXPECT_EQ(rec(1).in_count, 0);
    EXPECT_EQ(rec(1).in_tail, rec(1).in_head);
    EXPECT_EQ(rec(1).hfc_state & HS_UNREADY, 0);
    ReadResult r = read(1, 10);
    EXPECT_EQ(r.code, RC_INPUT_EMPTY);
    EXPECT_EQ(r.status & (S_XONSENT | S_XOFFSENT), S_XONSENT);
    // A second flush has no XOFF to answer.
    ASSERT_EQ(al(ctrl(1, 2)), RC_OK);
    run_for(2 * char_time());
    EXPECT_EQ(sent_count(1, kXon), 1u);
}

TEST_F(DriverFlow, AnXoffSentBeforeLocalFlowWentOffIsStillAnswered) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 6, 1), RC_OK);
    feed(1, letters(26));
    ASSERT_EQ(peer(1).sent_text(), "\x13");
    ASSERT_EQ(setop(1, 6, 0), RC_OK);
    feed(1, letters(20));  // past the other marks: no XOFF without local flow control
    EXPECT_EQ(peer(1).sent_text(), "\x13");
    EXPECT_EQ(read(1, 100).data.size(), 46u);
    run_for(2 * char_time());
    // Whether an XON is owed depends on an XOFF having been sent, not on the option's present
    // setting. Otherwise switching local flow control off would leave the far end stopped.
    EXPECT_EQ(peer(1).sent_text(), "\x13\x11");
}

TEST_F(DriverFlow, WithoutHardwareFlowControlTheNineTenthsMarkLeavesTheLinesAlone) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, letters(46));
    EXPECT_EQ(rec(1).hfc_state, HS_UNREADY);
    EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_EQ(peer(1).sent_text(), "") << "no XOFF without local flow control";
    read(1, 100);
    EXPECT_EQ(rec(1).hfc_state, 0);
}

// A fill mark counts only if a character can find the queue at it: m <= size - 3.
TEST_F(DriverFlow, MarksBeyondTheQueuesCapacityAreNeverReached) {
    struct Case {
        uint16_t size;
        size_t xoffs;
        bool lines_drop;
    };
    const Case cases[] = {{4, 0, false}, {5, 1, false},  {8, 1, false},
                          {9, 2, false}, {29, 2, false}, {30, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        power_on();
        ASSERT_EQ(open(1, c.size, 50), RC_OK);
        ASSERT_EQ(setop(1, 6, 1), RC_OK);
        ASSERT_EQ(setop(1, 14, 0), RC_OK);
        for (int i = 0; i < c.size + 2; ++i) feed_byte(1, 'a');
        EXPECT_EQ(sent_count(1, kXoff), c.xoffs);
        EXPECT_EQ(bool(rec(1).hfc_state & HS_UNREADY), c.lines_drop);
        EXPECT_EQ(peer(1).dte_outputs() & (UART_MCR_DTR | UART_MCR_RTS), c.lines_drop ? 0 : UART_MCR_DTR | UART_MCR_RTS);
    }
}

// ---------------------------------------------------------------------------------------
// Line status

TEST_F(DriverLineStatus, ParityAndFramingErrorsAreRecordedAndTheCharacterKept) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 2, 2), RC_OK);  // even parity
    peer(1).set_format(wire::BitRate::from_divisor(0x30), {8, wire::Parity::Even, 2});
    feed_byte(1, 'p', true, false);
    EXPECT_EQ(rec(1).flags & F_EVENT, F_EVENT);
    expect_parity_then_framing();
    feed_byte(1, 'k');
    ReadResult r = getc(1);
    EXPECT_EQ(r.data, "k");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rec(1).lost_count, 0) << "errors lose nothing";
}

TEST_F(DriverLineStatus, BreakIsRecorded) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    Time end = peer(1).inject_break(m().now(), 50 * kMilli);
    m().run_until(end + char_time());
    EXPECT_EQ(rec(1).flags & F_EVENT, F_EVENT);
    ReadResult r = read(1, 10);
    EXPECT_EQ(r.status & S_BREAK, S_BREAK);
    ASSERT_FALSE(r.data.empty()) << "the break character is stored like any other";
    // Just the first byte is checked: a break arrives as a zero byte with the break condition
    // recorded beside it.
    EXPECT_EQ(r.data[0], '\0');
}

// While the port sends, its transmitter's interrupts come between the characters received
// (and the transmit handler leaves the line status alone): every error is still recorded,
// the overrun counted once, and the output goes on whole.
TEST_F(DriverLineStatus, ErrorsAreRecordedWhileThePortSends) {
    ASSERT_EQ(open(1, 50, 200), RC_OK);
    ASSERT_EQ(setop(1, 2, 2), RC_OK);  // even parity
    peer(1).set_format(wire::BitRate::from_divisor(0x30), {8, wire::Parity::Even, 2});
    const std::string out = letters(120);
    ASSERT_EQ(write(1, out).cx, out.size());
    feed_byte(1, 'p', true, false);
    expect_parity_then_framing();
    m().cli();  // the ISR cannot run: the UART overruns, and its transmitter runs dry
    feed(1, "123");
    m().sti();
    run_for(kMilli);
    ReadResult r = read(1, 10);
    EXPECT_EQ(r.data, "3");
    EXPECT_EQ(r.status, S_OVERRUN);
    EXPECT_EQ(rec(1).lost_count, 1);
    ASSERT_GT(rec(1).out_count, 0) << "the errors came while the port was sending";
    drain(1, 1);
    EXPECT_EQ(peer(1).sent_text(), out);
}

TEST_F(DriverLineStatus, OverrunIsRecordedAndCountedAsLost) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    m().cli();  // the ISR cannot run: the UART overruns
    feed(1, "123");
    m().sti();
    run_for(kMilli);
    // With interrupts off, 2 overwrites 1 and 3 overwrites 2 in the receiver. Two characters are
    // gone, but the UART keeps a single overrun bit, so the driver sees one error and counts 1.
    // S_LOST stays clear, as it belongs to a full queue.
    EXPECT_EQ(rec(1).lost_count, 1) << "one per overrun error";
    ReadResult r = read(1, 10);
    EXPECT_EQ(r.data, "3");
    EXPECT_EQ(r.status, S_OVERRUN);
}

}  // namespace
}  // namespace drvtest

// Everything a caller can pass that the driver must refuse: its code, the order in which the
// checks are made, and that a refusal changes nothing (PC memory, the UARTs, the 8259A).
#include "tests/driver_test_util.h"

namespace drvtest {
namespace {

// The tests work by comparing snapshots: state() copies PC memory, the four UARTs and the
// interrupt mask before a call, and expect_unchanged() compares them afterwards. busy_port_1()
// gives the refusals something to damage, since an idle port could hide a stray flush or reset.
class DriverBadInput : public DriverTest {
public:
    // Port 1 open with characters waiting in both queues and a few flags set; port 2 closed.
    void busy_port_1() {
        // Must come before the write below: open leaves F_NEEDCTS on, so the missing CTS is what
        // keeps the six characters in the output queue.
        peer(1).set_lines(wire::kDSR | wire::kDCD);  // CTS off: output stays queued
        ASSERT_EQ(open(1, 100, 100), RC_OK);
        ASSERT_EQ(setop(1, 6, 1), RC_OK);
        ASSERT_EQ(setop(1, 13, 1), RC_OK);
        feed(1, "waiting");
        ASSERT_EQ(write(1, "queued").cx, 6);
        // Planted straight into the record, so that a later read can show that no refused call
        // consumed the status.
        rec(1).status = S_PARITY;
    }

    struct Machine {
        std::vector<uint8_t> mem;
        std::array<UartState, 4> uarts;
        uint8_t imr;
    };
    Machine state() { return {memory(), {uart_state(1), uart_state(2), uart_state(3), uart_state(4)}, m().pic().imr()}; }
    // Nothing changed but what `allowed` names.
    void expect_unchanged(const Machine& before, std::vector<Range> allowed = {}) {
        // The usual case is no change at all, so memory is compared in place first and copied only
        // when it differs. In the equal case `after.mem` stays empty and must not be handed to
        // changed_outside().
        bool same = std::memcmp(before.mem.data(), m().mem(), pc::kMemorySize) == 0;
        Machine after = same ? Machine{{}, {uart_state(1), uart_state(2), uart_state(3), uart_state(4)},
                                       m().pic().imr()}
                             : state();
        std::vector<uint32_t> diff = same ? std::vector<uint32_t>{} : changed_outside(before.mem, after.mem, allowed);
        if (!diff.empty()) {
            char where[32];
            std::snprintf(where, sizeof where, "%05X", diff.front());
            ADD_FAILURE() << diff.size() << " bytes of PC memory changed, the first at " << where;
        }
        for (int n = 0; n < 4; ++n) EXPECT_TRUE(before.uarts[size_t(n)] == after.uarts[size_t(n)]) << "COM" << n + 1;
        EXPECT_EQ(before.imr, after.imr);
    }
};

// One row of the table: the registers to call with and the return code expected in AL.
struct Refusal {
    const char* name;
    LEVEL0_REGS in;
    uint8_t code;
};

// For the option services BL is the option number and BH the value, so BX = 0x0901 means option 1
// with value 9. DS:SI is not set here; with_block() adds it for the calls that take a buffer.
LEVEL0_REGS R(uint8_t fn, uint8_t port, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t di = 0,
              uint16_t es = 0) {
    LEVEL0_REGS r = make_regs(fn, port);
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    r.di = di;
    r.es = es;
    return r;
}

// Every refused call, with the block and buffer arguments pointed at memory that must stay as
// it is.
std::vector<Refusal> refusals(FarPtr block) {
    std::vector<Refusal> v;
    auto with_block = [&](LEVEL0_REGS r) {
        r.ds = block.seg;
        r.si = block.off;
        return r;
    };
    for (uint8_t port : {0, 5, 6, 0x7F, 0x80, 0x81, 0xC0, 0xFE, 0xFF}) {
        v.push_back({"popen, bad port", with_block(R(L0_POPEN, port, 50, 50, 0x43F8)), RC_BAD_PORT});
        v.push_back({"open, bad port", with_block(R(L0_OPEN, port, 50, 50)), RC_BAD_PORT});
        v.push_back({"close, bad port", R(L0_CLOSE, port), RC_BAD_PORT});
        v.push_back({"write one, bad port", R(L0_WRITE, port, 0x0141), RC_BAD_PORT});
        v.push_back({"write block, bad port", with_block(R(L0_WRITE, port, 0, 20)), RC_BAD_PORT});
        v.push_back({"read one, bad port", R(L0_READ, port, 0x0100), RC_BAD_PORT});
        v.push_back({"read block, bad port", with_block(R(L0_READ, port, 0, 20)), RC_BAD_PORT});
        v.push_back({"read size, bad port", with_block(R(L0_READ, port, 0, 0)), RC_BAD_PORT});
        v.push_back({"set option, bad port", R(L0_SETOP, port, 0x0107), RC_BAD_PORT});
        v.push_back({"set flow value, bad port", R(L0_SETOP, port, 0x030D), RC_BAD_PORT});
        v.push_back({"return option, bad port", R(L0_RETOP, port, 0x0001), RC_BAD_PORT});
        v.push_back({"return MSR, bad port", R(L0_RETOP, port, 0x0011), RC_BAD_PORT});
        for (uint8_t sub = 1; sub <= 5; ++sub)
            v.push_back({"control, bad port", R(L0_CTRL, port, sub), RC_BAD_PORT});
    }
    // Port 2 is closed.
    v.push_back({"close, closed", R(L0_CLOSE, 2), RC_NOT_OPEN});
    v.push_back({"write one, closed", R(L0_WRITE, 2, 0x0141), RC_NOT_OPEN});
    v.push_back({"write block, closed", with_block(R(L0_WRITE, 2, 0, 20)), RC_NOT_OPEN});
    v.push_back({"read one, closed", R(L0_READ, 2, 0x0100), RC_NOT_OPEN});
    v.push_back({"read block, closed", with_block(R(L0_READ, 2, 0, 20)), RC_NOT_OPEN});
    v.push_back({"set option, closed", R(L0_SETOP, 2, 0x0009), RC_NOT_OPEN});
    v.push_back({"set flow value, closed", R(L0_SETOP, 2, 0x000C), RC_NOT_OPEN});
    v.push_back({"return option, closed", R(L0_RETOP, 2, 0x0012), RC_NOT_OPEN});
    for (uint8_t sub = 1; sub <= 5; ++sub) v.push_back({"control, closed", R(L0_CTRL, 2, sub), RC_NOT_OPEN});
    // Values out of range, before the port is looked at.
    for (uint8_t port : {1, 2, 0, 9, 0xFF}) {
        v.push_back({"baud 12", R(L0_SETOP, port, 0x0C01), RC_BAD_VALUE});
        v.push_back({"parity 5", R(L0_SETOP, port, 0x0502), RC_BAD_VALUE});
        v.push_back({"data bits 4", R(L0_SETOP, port, 0x0403), RC_BAD_VALUE});
        v.push_back({"stop bits 2", R(L0_SETOP, port, 0x0204), RC_BAD_VALUE});
        for (uint8_t opt = 5; opt <= 9; ++opt)
            v.push_back({"flag option 2", R(L0_SETOP, port, uint16_t(0x0200 | opt)), RC_BAD_VALUE});
        v.push_back({"flag option 0xFF", R(L0_SETOP, port, 0xFF05), RC_BAD_VALUE});
    }
    // Option and sub-function numbers, before the port and the value.
    for (uint8_t port : {1, 2, 0, 0xFF}) {
        for (uint8_t opt : {0, 16, 17, 18, 19, 0xFF})
            v.push_back({"set option number", R(L0_SETOP, port, uint16_t(0x0900 | opt)), RC_INVALID});
        for (uint8_t opt : {0, 19, 20, 0xFF})
            v.push_back({"return option number", R(L0_RETOP, port, opt), RC_INVALID});
        for (uint8_t sub : {0, 6, 7, 0xFF})
            v.push_back({"control sub-function", R(L0_CTRL, port, sub), RC_INVALID});
        for (uint8_t fn : {10, 11, 12, 0x80, 0xFF}) v.push_back({"function code", R(fn, port), RC_INVALID});
    }
    // Open's reserved arguments, before the port number and before "already open".
    for (uint8_t port : {1, 2, 0, 9, 0xFF}) {
        v.push_back({"open, DH = 2", with_block(R(L0_OPEN, port, 50, 50, 0x0200)), RC_INVALID});
        v.push_back({"open, DH = 0x81", with_block(R(L0_OPEN, port, 50, 50, 0x8100)), RC_INVALID});
        v.push_back({"open, ES = 1", with_block(R(L0_OPEN, port, 50, 50, 0, 0, 1)), RC_INVALID});
        v.push_back({"open, ES = 0xFFFF", with_block(R(L0_OPEN, port, 50, 50, 0, 0, 0xFFFF)), RC_INVALID});
    }
    // An address inside a UART's eight registers but not its first (a divisor or line
    // control register that answers the probe) is no UART: nothing is written there.
    for (uint16_t a : {0x2F9, 0x2FB, 0x2FF})
        v.push_back({"open at an address inside a UART", with_block(R(L0_OPEN, 2, 50, 50, 3, a)), RC_NO_UART});
    v.push_back({"open, already open", with_block(R(L0_OPEN, 1, 50, 50)), RC_ALREADY_OPEN});
    v.push_back({"popen, already open", with_block(R(L0_POPEN, 1, 50, 50, 0x43F8)), RC_ALREADY_OPEN});
    v.push_back({"open, already open, no address", with_block(R(L0_OPEN, 1, 0, 0, 0, 0x3220)),
                 RC_ALREADY_OPEN});
    return v;
}

TEST_F(DriverBadInput, EveryRefusalGivesItsCodeAndChangesNothing) {
    busy_port_1();
    FarPtr block = m().far_alloc(256);
    // A known non-zero fill, so that a refused read that stored or cleared anything in the block
    // would show up as a change.
    std::memset(host(block, 256), 0x5A, 256);
    for (const Refusal& r : refusals(block)) {
        SCOPED_TRACE(std::string(r.name) + ": " + regs_text(r.in));
        // Taken anew for each row, so a change is reported against the call that made it and not
        // against the ones after it.
        Machine before = state();
        LEVEL0_REGS out = call(r.in);
        EXPECT_EQ(al(out), r.code);
        expect_unchanged(before);
        // These two refusals also promise to hand the other registers back as they came.
        if (r.code == RC_BAD_PORT || r.code == RC_NOT_OPEN) {
            uint8_t fn = uint8_t(r.in.ax);
            // Control sub-function 5 returns the port address in registers even when it refuses,
            // so it is left out of the register check. TheBaseOfTheChecks looks at what it gives.
            bool address = fn == L0_CTRL && r.in.bx == 5;
            if (!address) {
                EXPECT_EQ(out.bx, r.in.bx) << "no results";
                EXPECT_EQ(out.cx, r.in.cx);
                EXPECT_EQ(out.dx, r.in.dx);
                EXPECT_EQ(out.es, r.in.es);
            }
        }
    }
    // Port 1 goes on as before.
    peer(1).set_lines(kPeerReady);
    // With CTS back, the characters held since busy_port_1() can leave; had a refused call flushed
    // or added output, the text would differ.
    drain(1, 1);
    EXPECT_EQ(peer(1).sent_text(), "queued");
    ReadResult got = read(1, 100);
    EXPECT_EQ(got.data, "waiting");
    EXPECT_EQ(got.status, S_PARITY);
}

TEST_F(DriverBadInput, TheBaseOfTheChecks) {
    init_driver();
    // 18 before 2 before 3.
    EXPECT_EQ(setop(9, 2, 5), RC_BAD_VALUE);
    // Parity 4 is the highest value option 2 takes, so with the value accepted the bad port is
    // what remains; on the next line the port is valid but closed.
    EXPECT_EQ(setop(9, 2, 4), RC_BAD_PORT);
    EXPECT_EQ(setop(2, 2, 4), RC_NOT_OPEN);
    // The option number comes first of all.
    EXPECT_EQ(setop(9, 16, 5), RC_INVALID);
    EXPECT_EQ(retop(9, 19).first, RC_INVALID);
    EXPECT_EQ(al(ctrl(9, 6)), RC_INVALID);
    // Option 11 looks at no port; options 12 to 15 have no bad value.
    EXPECT_EQ(setop(9, 11, 0), RC_OK);
    // Only bits 0 and 1 of the hardware flow values count, so even 0xFF passes the value check and
    // the port decides the result.
    EXPECT_EQ(setop(9, 12, 0xFF), RC_BAD_PORT);
    EXPECT_EQ(setop(2, 15, 0xFF), RC_NOT_OPEN);
    EXPECT_EQ(retop(0x80, 11).first, RC_OK);
    // The port address of a bad port still fills its registers.
    LEVEL0_REGS r = ctrl(0xFF, 5);
    // AL is 2, the bad port code. BX came in as 5 and goes out changed, unlike the other port
    // refusals.
    EXPECT_EQ(r.ax, 0x0402);
    EXPECT_EQ(r.bx, 0x0500);
    EXPECT_EQ(r.ds, 0);
    EXPECT_EQ(r.si, 0);
    EXPECT_EQ(r.dx, 0);
}

// Options 5 and 9 start held output, but only for a value and a port they accept.
TEST_F(DriverBadInput, RefusedOptionsDoNotRestartOutput) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(setop(1, 5, 1), RC_OK);
    // With option 5 on, a received XOFF sets F_TXHELD, so the write below is accepted into the
    // queue but nothing is sent.
    feed_byte(1, kXoff);
    ASSERT_EQ(al(write(1, "held")), RC_OK);
    EXPECT_EQ(setop(1, 5, 2), RC_BAD_VALUE);
    EXPECT_EQ(setop(1, 9, 2), RC_BAD_VALUE);
    EXPECT_EQ(setop(2, 9, 1), RC_NOT_OPEN);
    // Longer than the four queued characters need, so output wrongly restarted by one of the
    // refused calls would have reached the peer.
    run_for(10 * char_time());
    EXPECT_EQ(peer(1).sent_text(), "");
    EXPECT_EQ(rec(1).flags & F_TXHELD, F_TXHELD);
}

TEST_F(DriverBadInput, QueueSizesZeroAndOneAreRefused) {
    struct Sizes {
        uint16_t in, out;
        uint8_t code;
    };
    // Each queue needs at least two bytes, and both sizes are checked. 0xFFFF with 1 adds up to
    // 0x10000, which is 0 in 16 bits, so a check on the sum alone could be misled.
    const Sizes table[] = {{0, 50, RC_BAD_BUFFER}, {1, 50, RC_BAD_BUFFER}, {50, 0, RC_BAD_BUFFER},
                           {50, 1, RC_BAD_BUFFER}, {0, 0, RC_BAD_BUFFER},  {1, 1, RC_BAD_BUFFER},
                           {0xFFFF, 1, RC_BAD_BUFFER}, {2, 2, RC_OK}};
    for (const Sizes& s : table) {
        SCOPED_TRACE(std::to_string(s.in) + "/" + std::to_string(s.out));
        // A fresh machine for each row keeps a record left by one open from affecting the next.
        power_on();
        init_driver();
        std::memset(host(buf(2), 0x100), 0x5A, 0x100);
        Machine before = state();
        EXPECT_EQ(open(2, s.in, s.out), s.code);
        if (s.code == RC_OK) continue;
        // A failed open may leave what it wrote into the record; nothing else changes.
        expect_unchanged(before, {rec_range(2)});
        // Whatever else the failed open left in the record, F_OPEN must not be set, or the port
        // would count as open.
        EXPECT_EQ(rec(2).flags, 0);
    }
}

TEST_F(DriverBadInput, BuffersThatDoNotFitTheirSegmentAreRefused) {
    init_driver();
    // 128 KB, so a whole 64 KB segment starting at big.seg lies inside the allocation and the
    // accepted cases overwrite nothing else.
    FarPtr big = m().far_alloc(0x20000);
    ASSERT_FALSE(big.is_null());
    struct Case {
        const char* name;
        FarPtr at;
        uint16_t in, out;
        uint8_t code;
    };
    // The last byte used, offset + in + out - 1, must not pass 0xFFFF. From 0xFFEC two queues of
    // 10 end exactly at 0xFFFF; from 0xFFED they need one byte more. The wrapping rows come out
    // small in 16 bits: 0x10 + 0xFFF8 + 0x20 is 0x10028, which would look like 0x0028. Segment 0
    // is refused at either offset.
    const Case cases[] = {
        {"segment 0", FarPtr(0, 0x0500), 50, 50, RC_BAD_BUFFER},
        {"segment 0, offset 0", FarPtr(0, 0), 50, 50, RC_BAD_BUFFER},
        {"ends on the last byte", FarPtr(big.seg, 0xFFEC), 10, 10, RC_OK},
        {"output one past", FarPtr(big.seg, 0xFFED), 10, 10, RC_BAD_BUFFER},
        {"input reaches the end", FarPtr(big.seg, 0xFFF6), 10, 10, RC_BAD_BUFFER},
        {"input past the end", FarPtr(big.seg, 0xFFF8), 10, 10, RC_BAD_BUFFER},
        {"input wraps in 16 bits", FarPtr(big.seg, 0xFFF0), 0x20, 10, RC_BAD_BUFFER},
        {"output wraps in 16 bits", FarPtr(big.seg, 0), 0xFFF0, 0x20, RC_BAD_BUFFER},
        {"largest input", FarPtr(big.seg, 0), 0xFFFE, 2, RC_OK},
        {"sizes wrap in 16 bits", FarPtr(big.seg, 0x10), 0xFFF8, 0x20, RC_BAD_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case leaves the port open, and the next open would then give RC_ALREADY_OPEN
        // instead of judging its buffer.
        if (rec(1).flags & F_OPEN) {
            ASSERT_EQ(close(1), RC_OK);
        }
        Machine before = state();
        EXPECT_EQ(open(1, c.in, c.out, c.at), c.code);
        if (c.code == RC_OK) {
            // The output queue follows the input queue directly, so its last byte is at offset +
            // in + out - 1, for example 0xFFEC + 10 + 10 - 1 = 0xFFFF.
            EXPECT_EQ(rec(1).out_end, uint16_t(c.at.off + c.in + c.out - 1));
            continue;
        }
        expect_unchanged(before, {rec_range(1)});
        EXPECT_EQ(rec(1).flags, 0);
    }
}

// What the services may touch: the port's own record, its queue buffer and the caller's block.
TEST_F(DriverBadInput, TransfersTouchOnlyTheRecordTheQueuesAndTheCallersBlock) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    // Port 2 is open only as a neighbour: its record and queues are not in the allowed ranges, so
    // a write that strays into them is caught.
    ASSERT_EQ(open(2, 50, 50), RC_OK);
    FarPtr block = m().far_alloc(64);
    feed(1, "abcdefgh");
    // The 100 bytes are the input queue of 50 and the output queue of 50 right after it.
    std::vector<Range> mine = {rec_range(1), {buf(1).linear(), 100}};

    auto before = memory();
    LEVEL0_REGS r = make_regs(L0_READ, 1);
    r.cx = 3;
    r.ds = block.seg;
    // Starting inside the block leaves bytes on both sides of the target, so a store that begins
    // early or runs on is seen.
    r.si = block.off + 8;
    r = call(r);
    ASSERT_EQ(r.cx, 3);
    auto caller = std::vector<Range>(mine);
    caller.push_back({(block + 8).linear(), 3});
    EXPECT_TRUE(changed_outside(before, memory(), caller).empty()) << "read stores exactly CX bytes";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host(block + 8, 3)), 3), "abc");

    before = memory();
    r = make_regs(L0_READ, 1);
    r.bx = 0x027A;  // up to a terminator that is not there
    r.cx = 40;
    r.ds = block.seg;
    r.si = block.off + 20;
    r = call(r);
    // Three of the eight characters were taken above, so five are left; the missing terminator and
    // the limit of 40 do not hold the call up.
    ASSERT_EQ(r.cx, 5);
    caller = mine;
    caller.push_back({(block + 20).linear(), 5});
    EXPECT_TRUE(changed_outside(before, memory(), caller).empty());

    // Filled before the snapshot, so the test's own store does not count as a change made by the
    // write.
    std::memcpy(host(block, 8), "12345678", 8);
    before = memory();
    r = make_regs(L0_WRITE, 1);
    r.cx = 8;
    r.ds = block.seg;
    r.si = block.off;
    r = call(r);
    ASSERT_EQ(r.cx, 8);
    EXPECT_TRUE(changed_outside(before, memory(), mine).empty()) << "write reads the block only";
    drain(1, 1);
    EXPECT_EQ(peer(1).sent_text(), "12345678");

    for (uint8_t sub = 1; sub <= 5; ++sub) {
        SCOPED_TRACE(int(sub));
        // A break duration of 0 lets sub-function 1, the break, finish at once.
        ASSERT_EQ(setop(1, 10, 0), RC_OK);
        before = memory();
        ASSERT_EQ(al(ctrl(1, sub)), RC_OK);
        EXPECT_TRUE(changed_outside(before, memory(), mine).empty());
    }
    for (uint8_t opt = 1; opt <= 18; ++opt) {
        // Option 11 changes an interrupt vector and the driver's globals, which lie outside the
        // ranges allowed here.
        if (opt == 11) continue;
        SCOPED_TRACE(int(opt));
        before = memory();
        auto [code, value] = retop(1, opt);
        ASSERT_EQ(code, RC_OK);
        EXPECT_TRUE(changed_outside(before, memory(), mine).empty());
        before = memory();
        // Options 16 to 18 are only returned. The others are set to the value just read, which is
        // known to be in range, except that option 1 gets 7 and option 10 gets 0.
        if (opt <= 15) {
            ASSERT_EQ(setop(1, opt, opt == 1 ? 7 : opt == 10 ? 0 : uint8_t(value)), RC_OK);
        }
        EXPECT_TRUE(changed_outside(before, memory(), mine).empty());
    }
}

}  // namespace
}  // namespace drvtest

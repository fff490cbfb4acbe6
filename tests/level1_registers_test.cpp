// The register images of the level-one functions: what each passes to the level-0 call
// (every register it does not name is 0), how it turns what comes back into its return
// value and outputs, and that only the low eight bits of `port` travel in AH.
#include <cstring>

#include "tests/level_test_util.h"

namespace leveltest {
namespace {

// Every output a level-one function can have, filled with marks beforehand so that an
// output a function must not write shows.
struct Outs {
    // The marks are values no row of the table expects, so a field that still holds one was never
    // written. An expected Outs starts from the same marks, so a row names just the outputs its
    // function writes.
    int16_t n = -1111, count = -1111, value = -1111, busy = -1111, line = -1111, modem = -1111;
    uint16_t status = 0xEEEE;
    uint8_t ch = 0xEE;
    PORT* block = reinterpret_cast<PORT*>(uintptr_t(8));
    volatile uint16_t* flag = reinterpret_cast<volatile uint16_t*>(uintptr_t(8));
    // Pointers compare by address, so a write to the wrong output fails a row as surely as a wrong
    // value does.
    bool operator==(const Outs&) const = default;
};

// The test framework prints a failed comparison of two Outs through this.
std::ostream& operator<<(std::ostream& os, const Outs& o) {
    // `ch` is widened to print as a number, and `flag` loses its volatile because a pointer to
    // volatile could otherwise be printed as a bool.
    return os << "n=" << o.n << " count=" << o.count << " value=" << o.value << " busy=" << o.busy
              << " line=" << o.line << " modem=" << o.modem << " status=" << o.status << " ch=" << int(o.ch)
              << " block=" << static_cast<void*>(o.block) << " flag=" << const_cast<uint16_t*>(o.flag);
}

// Arguments follow the member order of LEVEL0_REGS, so DS and ES come last, after SI and DI. The
// zero defaults let a row stop at its last register that matters and still demand 0 in the rest.
LEVEL0_REGS regs(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t si = 0, uint16_t di = 0,
                 uint16_t ds = 0, uint16_t es = 0) {
    return LEVEL0_REGS{ax, bx, cx, dx, si, di, ds, es};
}

// One row of the table: a single call, the registers expected on the way in, those handed back,
// and what the caller must then see.
struct Case {
    const char* name;
    std::function<int(Outs&)> run;   // the call; returns its return value
    LEVEL0_REGS passed;              // the image it must hand over
    // Often holds junk on purpose, such as a count beside an error code, to show that the function
    // ignores it.
    LEVEL0_REGS back;                // what the stand-in driver returns
    int result;                      // the return value expected
    std::function<void(Outs&)> outs; // the outputs expected, from the marks
};

class Level1Registers : public LevelTest {};

// Port 0x0103 everywhere: AH must carry 3, the low eight bits.
constexpr int16_t kPort = 0x0103;

TEST_F(Level1Registers, EachFunctionPassesItsImageAndTakesBackItsResults) {
    FarPtr b = buf_far(1);
    void* pcbuf = buf(1);
    FarPtr rec3 = varnel::driver::port_far(3);
    PORT* rec3_host = static_cast<PORT*>(m().host(rec3, sizeof(PORT)));
    // Ten bytes into that record; bflag_v1 gets this address back in ES:BX.
    FarPtr busy3 = rec3 + 10;
    auto* busy3_host = static_cast<volatile uint16_t*>(m().host(busy3, 2));

    // For the functions of the driver's own interface, the return value is AL alone: open_v1 gets
    // 0x770F back and must return 15, dropping the 0x77. The last four rows, with AX 0x0007,
    // differ: init_v1 and stat_v1 return the whole of AX, while sndch_v1 and rcvch_v1 return AH.
    std::vector<Case> cases = {
        {"open_v1: high byte of AX dropped from the code",
         [&](Outs&) { return open_v1(kPort, 50, 60, 0x1205, 0x03F8, pcbuf); },
         regs(0x0309, 50, 60, 0x0005, b.off, 0x03F8, b.seg, 0), regs(0x770F), 15, [](Outs&) {}},
        {"close_v1", [](Outs&) { return close_v1(kPort); }, regs(0x0301), regs(0x5503), 3, [](Outs&) {}},
        {"wrtch_v1", [](Outs&) { return wrtch_v1(kPort, 0xA5); }, regs(0x0302, 0x01A5), regs(0x0000, 4), 0,
         [](Outs&) {}},
        {"wrtst_v1 full queue: the count that went in",
         [&](Outs& o) { return wrtst_v1(kPort, 10, pcbuf, &o.n); }, regs(0x0302, 0, 10, 0, b.off, 0, b.seg),
         regs(0x0607, 8, 6), 7, [](Outs& o) { o.n = 6; }},
        {"wrtst_v1 closed port: no count", [&](Outs& o) { return wrtst_v1(kPort, 10, pcbuf, &o.n); },
         regs(0x0302, 0, 10, 0, b.off, 0, b.seg), regs(0x0303, 0, 6), 3, [](Outs& o) { o.n = 0; }},
        {"wrtbk_v1", [&](Outs& o) { return wrtbk_v1(kPort, 10, 'Z', pcbuf, &o.n); },
         regs(0x0302, 0x025A, 10, 0, b.off, 0, b.seg), regs(0x0400, 4, 4), 0, [](Outs& o) { o.n = 4; }},
        {"oqsiz_v1", [](Outs& o) { return oqsiz_v1(kPort, &o.count); }, regs(0x0302), regs(0x0000, 5), 0,
         [](Outs& o) { o.count = 5; }},
        {"rdch_v1", [](Outs& o) { return rdch_v1(kPort, &o.ch, &o.count, &o.status); }, regs(0x0303, 0x0100),
         regs(0x4100, 7, 1, 0x0010), 0,
         [](Outs& o) {
             // AX 0x4100 splits into the character 0x41 in AH and the code 0 in AL; the count left
             // comes from BX and the status from DX.
             o.ch = 'A';
             o.count = 7;
             o.status = 0x0010;
         }},
        {"rdch_v1 empty: no character", [](Outs& o) { return rdch_v1(kPort, &o.ch, &o.count, &o.status); },
         regs(0x0303, 0x0100), regs(0x410A, 0, 0, 0x0020), 10,
         [](Outs& o) {
             // AH still holds 0x41, but with code 10 it is no character and must become 0. The
             // status is real even so and is passed on.
             o.ch = 0;
             o.count = 0;
             o.status = 0x0020;
         }},
        {"rdch_v1 closed port: all zero", [](Outs& o) { return rdch_v1(kPort, &o.ch, &o.count, &o.status); },
         regs(0x0303, 0x0100), regs(0x4103, 9, 1, 0x0010), 3,
         [](Outs& o) {
             // CX is 1 here, as in the successful read, so it has to be the code 3 that clears the
             // outputs.
             o.ch = 0;
             o.count = 0;
             o.status = 0;
         }},
        {"rdst_v1", [&](Outs& o) { return rdst_v1(kPort, 5, pcbuf, &o.n, &o.count, &o.status); },
         regs(0x0303, 0, 5, 0, b.off, 0, b.seg), regs(0x0300, 2, 3, 0x0080), 0,
         [](Outs& o) {
             // The number of bytes read is in CX and the number still queued in BX; unequal values
             // catch a swap.
             o.n = 3;
             o.count = 2;
             o.status = 0x0080;
         }},
        {"rdst_v1 bad port: all zero", [&](Outs& o) { return rdst_v1(kPort, 5, pcbuf, &o.n, &o.count, &o.status); },
         regs(0x0303, 0, 5, 0, b.off, 0, b.seg), regs(0x0302, 2, 3, 0x0080), 2,
         [](Outs& o) {
             o.n = 0;
             o.count = 0;
             o.status = 0;
         }},
        {"qsize_v1", [](Outs& o) { return qsize_v1(kPort, &o.count, &o.status); }, regs(0x0303),
         regs(0x0000, 4, 0, 0x1000), 0,
         [](Outs& o) {
             o.count = 4;
             o.status = 0x1000;
         }},
        {"qsize_v1 closed port: all zero", [](Outs& o) { return qsize_v1(kPort, &o.count, &o.status); },
         regs(0x0303), regs(0x0003, 4, 0, 0x1000), 3,
         [](Outs& o) {
             o.count = 0;
             o.status = 0;
         }},
        {"iflsh_v1", [](Outs&) { return iflsh_v1(kPort); }, regs(0x0306, 2), regs(0x0300, 2), 0, [](Outs&) {}},
        {"oflsh_v1", [](Outs&) { return oflsh_v1(kPort); }, regs(0x0306, 3), regs(0x0300, 3), 0, [](Outs&) {}},
        {"setop_v1: low bytes of option and value", [](Outs&) { return setop_v1(kPort, 0x010C, 0x0207); },
         regs(0x0304, 0x070C), regs(0x0312, 0x070C), 18, [](Outs&) {}},
        {"retop_v1", [](Outs& o) { return retop_v1(kPort, 0x0111, &o.value); }, regs(0x0305, 0x0011),
         regs(0x0300, 0xC811), 0, [](Outs& o) { o.value = 200; }},
        {"retop_v1 failed: value 0", [](Outs& o) { return retop_v1(kPort, 1, &o.value); }, regs(0x0305, 0x0001),
         regs(0x0311, 0x5501), 17, [](Outs& o) { o.value = 0; }},
        {"pctrl_v1 closed port: the address all the same", [](Outs& o) { return pctrl_v1(kPort, &o.block); },
         regs(0x0306, 5), regs(0x0403, 0x0500, 0, 0, rec3.off, 0, rec3.seg), 3,
         [&](Outs& o) { o.block = rec3_host; }},
        {"pctrl_v1 bad port: no address", [](Outs& o) { return pctrl_v1(kPort, &o.block); }, regs(0x0306, 5),
         regs(0x0402, 0x0500, 0, 0, rec3.off, 0, rec3.seg), 2, [](Outs& o) { o.block = nullptr; }},
        {"bflag_v1 busy", [](Outs& o) { return bflag_v1(kPort, &o.busy, &o.flag); }, regs(0x0306, 4),
         regs(0x0300, busy3.off, 0, 0x00FF, 0, 0, 0, busy3.seg), 0,
         [&](Outs& o) {
             // DX 0x00FF must come out as -1, not as 255.
             o.busy = -1;
             o.flag = busy3_host;
         }},
        {"bflag_v1 idle", [](Outs& o) { return bflag_v1(kPort, &o.busy, &o.flag); }, regs(0x0306, 4),
         regs(0x0300, busy3.off, 0, 0, 0, 0, 0, busy3.seg), 0,
         [&](Outs& o) {
             o.busy = 0;
             o.flag = busy3_host;
         }},
        {"bflag_v1 closed port: nothing", [](Outs& o) { return bflag_v1(kPort, &o.busy, &o.flag); },
         regs(0x0306, 4), regs(0x0303, busy3.off, 0, 0x00FF, 0, 0, 0, busy3.seg), 3,
         [](Outs& o) {
             // The registers are those of the busy row except for the code, yet both outputs are
             // cleared. pctrl_v1 differs: it keeps its address on a closed port.
             o.busy = 0;
             o.flag = nullptr;
         }},
        {"init_v1: whole port number in DX, parameter in CL",
         [](Outs& o) { return init_v1(kPort, 7, 2, 0, 3, &o.line, &o.modem); }, regs(0x0007, 0, 0x00FB, 0x0103),
         regs(0x6130, 0, 0x00FB, 0x0102), 0x6130,
         [](Outs& o) {
             // AH 0x61 is the line status and AL 0x30 the modem status. The 0xFB expected in CL is
             // 7 in the top three bits, 3 in bits 4-3 for the argument 2, 0 in bit 2 and 3 in the
             // low two bits.
             o.line = 0x61;
             o.modem = 0x30;
         }},
        {"stat_v1", [](Outs& o) { return stat_v1(2, &o.line, &o.modem); }, regs(0x0007, 0, 0x0300, 2),
         regs(0x60B0, 0, 0x0300, 1), 0x60B0,
         [](Outs& o) {
             // Modem status 0xB0 has its top bit set and must arrive as 176, without sign
             // extension. In this row and the next two, CH selects the operation: 3 for status, 1
             // to send, 2 to receive.
             o.line = 0x60;
             o.modem = 0xB0;
         }},
        {"sndch_v1", [](Outs&) { return sndch_v1(2, 'Q'); }, regs(0x0007, 0, 0x0151, 2), regs(0x8051), 0x80,
         [](Outs&) {}},
        {"rcvch_v1: the character also on time-out", [](Outs& o) { return rcvch_v1(2, &o.ch); },
         regs(0x0007, 0, 0x0200, 2), regs(0x8041), 0x80, [](Outs& o) { o.ch = 0x41; }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs an empty call record, because exactly one call is demanded below.
        drop_spy();
        Level0Spy& s = spy();
        // The whole image is replaced, so registers a row leaves out of `back` return as 0, not as
        // they were passed.
        s.stand_in = [&](LEVEL0_REGS& r) { r = c.back; };
        Outs got, want;
        int result = c.run(got);
        c.outs(want);
        // Fatal, since the next check reads calls[0]; a function that makes no call, or two, ends
        // the test at that row.
        ASSERT_EQ(s.calls.size(), 1u);
        // Compared as text so that a mismatch shows both images.
        EXPECT_EQ(regs_text(s.calls[0].passed), regs_text(c.passed));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got, want);
    }
}

// The same port numbers through the real driver: 257 is port 1, 256 is port 0.
TEST_F(Level1Registers, Port257IsPort1) {
    // 257 is 0x0101, whose low byte is 1. The open must succeed before anything below means
    // something, so it is fatal.
    ASSERT_EQ(open_v1(257, 50, 50, 0, 0, buf(1)), RC_OK);
    EXPECT_TRUE(rec(1).flags & F_OPEN);
    EXPECT_EQ(wrtch_v1(257, 'Z'), RC_OK);
    // The character leaves only as the machine's time advances, so the peer is read after this.
    run_for(20 * kMilli);
    EXPECT_EQ(peer(1).decoded_text(), "Z");
    // Starts at -1 so that the 0 below proves the output was written.
    int16_t count = -1;
    EXPECT_EQ(oqsiz_v1(257, &count), RC_OK);
    EXPECT_EQ(count, 0);
    // 256 is 0x0100, whose low byte is 0, and port 0 is refused although port 1 is open.
    EXPECT_EQ(wrtch_v1(256, 'Z'), RC_BAD_PORT);
    EXPECT_EQ(close_v1(257), RC_OK);
    // Closing through 257 has cleared the record of port 1 itself.
    EXPECT_EQ(rec(1).flags, 0);
}

}  // namespace
}  // namespace leveltest

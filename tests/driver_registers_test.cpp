// The register contract of the level-0 entry: what every service gives back in which
// register (and what it must give back unchanged), the first call, the two function codes
// that only level0_call serves, and the caller's interrupt state.
#include <functional>

#include "tests/driver_test_util.h"

namespace drvtest {
namespace {

using varnel::driver::entry_address;
using varnel::driver::globals;
using varnel::driver::isr_stub;
using varnel::driver::port_far;

// Adds nothing to DriverTest but a name to group these tests. In the AX values below, the port is
// in AH and the function code in AL going in, and AL holds the result code coming back: 0x0201
// closes port 2, and 0x0203 answers it with code 3, not open.
class DriverRegisters : public DriverTest {};

// Every register holds a value of its own, so a register that a service changes by
// mistake shows.
LEVEL0_REGS filled(uint16_t ax) { return {ax, 0x1BB1, 0x2CC2, 0x3DD3, 0x4EE4, 0x5FF5, 0x6AA6, 0x7BB7}; }

// Bits for ContractCase::free. A register marked here is left out of the comparison, so a case can
// set both at once by OR-ing them.
constexpr uint8_t kFreeSi = 1, kFreeCx = 2;

// One service call, described by what it is given and by which registers it changes. Registers
// that `out` doesn't mention are expected back exactly as passed.
struct ContractCase {
    const char* name;
    // May be null, in which case the test skips it. It runs after port 1 is opened and before `in`
    // builds the registers.
    std::function<void(DriverRegisters&)> prepare;  // port 1 is open (600/600), CTS off
    std::function<void(DriverRegisters&, LEVEL0_REGS&)> in;
    // Because it edits a copy of the input, it needs to set just the registers the service answers
    // in; the rest stay as the expected "unchanged" values.
    std::function<void(DriverRegisters&, LEVEL0_REGS&)> out;  // applied to a copy of `in`
    uint8_t free = 0;  // registers outside the contract: kFreeSi after a block transfer,
                       // kFreeCx after a one-character write into a full queue
};

// Copies `data` into the scratch area and points DS:SI at it. The read cases pass an empty string:
// nothing is copied then, and the call just sets DS:SI to where the block is to go. No terminating
// null is added, so the length must go in CX.
void block_at_scratch(DriverRegisters& t, LEVEL0_REGS& r, std::string_view data) {
    std::memcpy(t.host(t.scratch_, 0x1000), data.data(), data.size());
    r.ds = t.scratch_.seg;
    r.si = t.scratch_.off;
}

// The table is built on the first call and shared afterwards. The cases don't depend on each
// other, as the test powers on a fresh machine for each one, so they can be reordered or extended
// freely.
const std::vector<ContractCase>& contract_cases() {
    static const std::vector<ContractCase> cases = {
        {"close", nullptr, [](auto&, LEVEL0_REGS& r) { r = filled(0x0101); },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0100; }},
        {"close of a closed port", nullptr, [](auto&, LEVEL0_REGS& r) { r = filled(0x0201); },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0203; }},
        {"write one character", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0102);
             // BH selects the mode: 1 is a single character, 0 a block of CX characters, 2 a block
             // that ends at the terminator in BL. Here BL = 0x41 is 'A', the character to write.
             r.bx = 0x0141;
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0000;  // AH = 0 in one-character mode
             // BX answers with the number of characters now in the output queue.
             e.bx = 1;
         }},
        {"write one character into a full queue",
         [](auto& t) {
             // A queue opened with 600 takes 598 characters, each of these writes being accepted;
             // the one under test is the 599th. CTS is off, so nothing drains in the meantime.
             for (int i = 0; i < 598; ++i) ASSERT_EQ(t.putc(1, 'x'), RC_OK);
         },
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0102);
             r.bx = 0x0141;
         },
         [](auto&, LEVEL0_REGS& e) {
             // The refusal still clears AH as in one-character mode, and BX reports the unchanged
             // queue count.
             e.ax = 0x0007;
             e.bx = 598;
         },
         kFreeCx},
        {"write to a closed port", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             // Port 2 was never opened. The refusal must keep AH as the port and leave BX and CX
             // alone, unlike a refusal for a full queue.
             r = filled(0x0202);
             r.bx = 0x0141;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0203; }},
        {"write a block of 300", nullptr,
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0102);
             r.bx = 0x0000;
             r.cx = 300;
             block_at_scratch(t, r, std::string(300, 'w'));
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0100;  // 300 = 0x012C with AL replaced by the code
             e.cx = 300;
             // CX is the number of characters taken by this call and BX the number now queued;
             // they agree here because the queue was empty before.
             e.bx = 300;
         },
         kFreeSi},
        {"write a block up to its terminator", nullptr,
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0102);
             // BH = 2 asks for a terminated block, and BL = 0x3B is the ';' that ends it.
             r.bx = 0x023B;
             r.cx = 7;
             block_at_scratch(t, r, "abc;def");
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0000;
             // Of the 7 characters offered, "abc" is written. The ';' is neither counted nor
             // queued, which is why BX is 3 as well.
             e.cx = 3;
             e.bx = 3;
         },
         kFreeSi},
        {"write a block of 0: the output size",
         [](auto& t) {
             // Two queued characters give the zero-length write below something to report: it
             // writes nothing, so CX is 0, and BX returns 2.
             ASSERT_EQ(t.putc(1, 'x'), RC_OK);
             ASSERT_EQ(t.putc(1, 'y'), RC_OK);
         },
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0102);
             r.bx = 0x0000;
             r.cx = 0;
             block_at_scratch(t, r, "");
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0000;
             e.cx = 0;
             e.bx = 2;
         },
         kFreeSi},
        {"read one character", [](auto& t) { t.feed(1, "Z"); },
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0103);
             r.bx = 0x0100;
         },
         [](auto&, LEVEL0_REGS& e) {
             // AH carries the character read, 'Z' = 0x5A, and AL the result code 0.
             e.ax = 0x5A00;
             // For reads, BX is what remains in the input queue and CX how many characters were
             // delivered.
             e.bx = 0;
             e.cx = 1;
             e.dx = 0;
         }},
        {"read one character from an empty queue", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0103);
             r.bx = 0x0100;
         },
         [](auto&, LEVEL0_REGS& e) {
             // With nothing to read, AL is 0x0A and AH is 0. BX, CX and DX are still written, so
             // the caller's old values don't come back.
             e.ax = 0x000A;
             e.bx = 0;
             e.cx = 0;
             e.dx = 0;
         }},
        {"read from a closed port", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0203);
             r.bx = 0x0100;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0203; }},
        {"read a block of 300", [](auto& t) { t.feed(1, DriverTest::letters(300)); },
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0103);
             r.bx = 0x0000;
             // Asks for more than is queued: the 300 waiting characters are delivered with code 0,
             // and the shortfall is not an error.
             r.cx = 400;
             block_at_scratch(t, r, "");
         },
         [](auto&, LEVEL0_REGS& e) {
             // AH is again the high byte of the count: 300 = 0x012C, with 0x2C replaced by the
             // result code.
             e.ax = 0x0100;
             e.cx = 300;
             e.bx = 0;
             e.dx = 0;
         },
         kFreeSi},
        {"read a block up to its terminator", [](auto& t) { t.feed(1, "abc;de"); },
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0103);
             r.bx = 0x023B;
             r.cx = 100;
             block_at_scratch(t, r, "");
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0000;
             e.cx = 3;
             // The terminator is taken out of the queue but not counted: of the 6 characters in
             // "abc;de", 3 are delivered and the ';' is dropped, which leaves "de".
             e.bx = 2;
             e.dx = 0;
         },
         kFreeSi},
        {"read a block of 0: the input size", [](auto& t) { t.feed(1, "abc"); },
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0103);
             r.bx = 0x0000;
             r.cx = 0;
             block_at_scratch(t, r, "");
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0000;
             e.cx = 0;
             // The characters stay queued. A zero-length read succeeds and reports the count,
             // whereas a read of 10 from an empty queue, in the next case, answers 0x0A.
             e.bx = 3;
             e.dx = 0;
         },
         kFreeSi},
        {"read a block from an empty queue", nullptr,
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0103);
             r.bx = 0x0000;
             r.cx = 10;
             block_at_scratch(t, r, "");
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x000A;
             e.cx = 0;
             e.bx = 0;
             e.dx = 0;
         },
         kFreeSi},
        {"set an option", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0104);
             // BL is the option number and BH its new value: option 7 is set to 1. On success AL
             // changes and BX comes back as passed.
             r.bx = 0x0107;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0100; }},
        {"set an option to a bad value", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0104);
             // Value 12 for option 1 is out of range, so AL becomes 0x12 while AH and BX are kept.
             r.bx = 0x0C01;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0112; }},
        {"return an option", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0105);
             r.bx = 0x000A;
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0100;
             e.bx = 0xFA0A;  // break_ms 250 in BH
         }},
        {"return an option of a closed port", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0205);
             r.bx = 0x000A;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0203; }},
        {"control: break", [](auto& t) { ASSERT_EQ(t.setop(1, 10, 0), RC_OK); },
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0106);
             // BL picks the control function, 1 to 5 in these cases. The preparation sets option
             // 10, the break length, to 0, so this break doesn't hold for the initial 250 ms.
             r.bx = 0x0001;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0100; }},
        {"control: input flush", [](auto& t) { t.feed(1, "abc"); },
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0106);
             r.bx = 0x0002;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0100; }},
        {"control: output flush", [](auto& t) { ASSERT_EQ(t.putc(1, 'x'), RC_OK); },
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0106);
             r.bx = 0x0003;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0100; }},
        {"control: busy flag", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0106);
             r.bx = 0x0004;
         },
         [](auto&, LEVEL0_REGS& e) {
             // The answer is a far pointer in ES:BX to the `busy` field inside the port's own
             // record, so a caller can watch the flag without further calls.
             FarPtr busy = port_far(1) + int(offsetof(PORT, busy));
             e.ax = 0x0100;
             e.es = busy.seg;
             e.bx = busy.off;
             e.dx = 0;
         }},
        {"control: PORT address", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0106);
             r.bx = 0x0005;
         },
         [](auto&, LEVEL0_REGS& e) {
             // This service replaces AH too, so the port number is not given back here.
             e.ax = 0x0400;
             e.bx = 0x0500;
             e.ds = port_far(1).seg;
             e.si = port_far(1).off;
             // DX holds the UART's base address while the port is open, and 0 for a closed port,
             // as the next case shows.
             e.dx = 0x3F8;
         }},
        {"control: PORT address of a closed port", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0206);
             r.bx = 0x0005;
         },
         [](auto&, LEVEL0_REGS& e) {
             // AL says the port isn't open, yet DS:SI still points at its record. Port 0 has no
             // record, so the case after this one expects a null pointer.
             e.ax = 0x0403;
             e.bx = 0x0500;
             e.ds = port_far(2).seg;
             e.si = port_far(2).off;
             e.dx = 0;
         }},
        {"control: PORT address of port 0", nullptr,
         [](auto&, LEVEL0_REGS& r) {
             r = filled(0x0006);
             r.bx = 0x0005;
         },
         [](auto&, LEVEL0_REGS& e) {
             e.ax = 0x0402;
             e.bx = 0x0500;
             e.ds = 0;
             e.si = 0;
             e.dx = 0;
         }},
        {"open", nullptr,
         [](auto& t, LEVEL0_REGS& r) {
             // Uses port 2 because the test has already opened port 1. A successful open changes
             // AL alone; the buffer pointer and the sizes come back as passed.
             r = filled(0x0209);
             r.di = 0;
             r.dx = 0;
             r.bx = 50;
             r.cx = 50;
             r.ds = t.buf(2).seg;
             r.si = t.buf(2).off;
             r.es = 0;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0200; }},
        {"open of an open port", nullptr,
         [](auto& t, LEVEL0_REGS& r) {
             // Port 1 is open already, so the answer is code 9 with the other registers untouched.
             r = filled(0x0109);
             r.di = 0;
             r.dx = 0;
             r.bx = 50;
             r.cx = 50;
             r.ds = t.buf(2).seg;
             r.si = t.buf(2).off;
             r.es = 0;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0109; }},
        {"popen gives DX, DI and ES back", nullptr,
         [](auto& t, LEVEL0_REGS& r) {
             r = filled(0x0200);
             // DX packs the interrupt level and the address: 3 and 0x2F8. DI and ES keep their
             // filler values, so the case shows both that this function accepts them as they are
             // and that it returns them unchanged.
             r.dx = 0x32F8;
             r.bx = 50;
             r.cx = 50;
             r.ds = t.buf(2).seg;
             r.si = t.buf(2).off;
         },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0200; }},
        {"function 10", nullptr, [](auto&, LEVEL0_REGS& r) { r = filled(0x010A); },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0104; }},
        {"function 255", nullptr, [](auto&, LEVEL0_REGS& r) { r = filled(0x01FF); },
         [](auto&, LEVEL0_REGS& e) { e.ax = 0x0104; }},
    };
    return cases;
}

// Runs each case on a fresh machine and compares the whole register set as text, so one failure
// message shows all the differences at once.
TEST_F(DriverRegisters, EveryServiceAnswersInItsOwnRegistersAndKeepsTheRest) {
    for (const ContractCase& c : contract_cases()) {
        SCOPED_TRACE(c.name);
        power_on();
        peer(1).set_lines(wire::kDSR | wire::kDCD);  // CTS off: what is written stays queued
        // This is also the first call after power-on, so the records are already initialised when
        // the service under test runs.
        ASSERT_EQ(open(1, 600, 600), RC_OK);
        if (c.prepare) c.prepare(*this);
        LEVEL0_REGS in{};
        c.in(*this, in);
        LEVEL0_REGS want = in;
        c.out(*this, want);
        LEVEL0_REGS got = call(in);
        // Copying the expected value over the returned one makes a free register compare equal,
        // without a second form of comparison.
        if (c.free & kFreeSi) got.si = want.si;
        if (c.free & kFreeCx) got.cx = want.cx;
        EXPECT_EQ(regs_text(got), regs_text(want)) << "passed " << regs_text(in);
    }
}

// The top four bits of DX are the interrupt level and the low twelve the UART address. Values
// other than the usual pairing are used, so that a fixed level for port 2 would show.
TEST_F(DriverRegisters, PopenSplitsDxIntoLevelAndAddress) {
    LEVEL0_REGS r = filled(0x0200);
    r.dx = 0x52F8;  // level 5, address 0x2F8
    r.bx = 50;
    r.cx = 50;
    r.ds = buf(2).seg;
    r.si = buf(2).off;
    r = call(r);
    ASSERT_EQ(al(r), RC_OK);
    EXPECT_EQ(rec(2).uart_base, 0x2F8);
    // Hardware levels 0 to 7 are served through vectors 8 to 15, so level 5 gives 8 + 5 = 13.
    EXPECT_EQ(rec(2).vector_no, 13);
    // The bit for level 5 is 1 << 5 = 0x20, and the unmask value is its complement, 0xDF.
    EXPECT_EQ(rec(2).pic_mask, 0x20);
    EXPECT_EQ(rec(2).pic_unmask, 0xDF);
    EXPECT_EQ(m().vector_read(13), isr_stub(2));
}

// The first call of all initialises the four records, whatever it asks for.
TEST_F(DriverRegisters, FirstCallInitialisesTheRecordsWhateverItsCode) {
    struct First {
        uint16_t ax, bx;
        uint8_t code;
    };
    // Each of these calls is refused, since initialisation must not depend on the service
    // succeeding. Two also fix the order of checks: a bad value is reported ahead of port 9 being
    // invalid, and an unknown control function ahead of port 1 being closed.
    const First firsts[] = {
        {0x010C, 0, RC_INVALID},      // AL = 12
        {0x0101, 0, RC_NOT_OPEN},     // close of a closed port
        {0x0003, 0, RC_BAD_PORT},     // read from port 0
        {0x0105, 0x0001, RC_NOT_OPEN},
        {0x0904, 0x0C01, RC_BAD_VALUE},  // option 1 = 12 on port 9
        {0x0106, 0x0006, RC_INVALID},
        {0xFFFF, 0, RC_INVALID},
    };
    for (const First& f : firsts) {
        SCOPED_TRACE(regs_text({f.ax, f.bx}));
        // Leaves `first_call` at 0 again, so the next call counts as the first one.
        power_on();
        // Whatever the records held before, the first call sets them afresh.
        for (int n = 1; n <= 4; ++n) std::memset(&rec(n), 0xA5, sizeof(PORT));
        globals()->api_hooked = 0xA5A5;
        LEVEL0_REGS r = make_regs(0, 0);
        r.ax = f.ax;
        r.bx = f.bx;
        // The same call must both initialise the records and return its own result code.
        EXPECT_EQ(al(call(r)), f.code);
        EXPECT_EQ(globals()->first_call, 1);
        EXPECT_EQ(uint16_t(globals()->api_hooked), 0);  // a copy: the fields are packed
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE("port " + std::to_string(n));
            // Starts from zeros: apart from the port number, the ISR entry address and the break
            // length, the fields of a fresh record are 0.
            PORT want{};
            want.port_no = uint16_t(n);
            want.isr_entry_off = isr_stub(n).off;
            want.isr_entry_seg = isr_stub(n).seg;
            want.break_ms = 250;
            auto* w = reinterpret_cast<const uint8_t*>(&want);
            // Comparing raw bytes covers the whole record, so a field the initialisation skipped
            // would show up as leftover 0xA5.
            EXPECT_EQ(rec_bytes(n), std::vector<uint8_t>(w, w + sizeof(PORT)));
        }
    }
}

TEST_F(DriverRegisters, LaterCallsDoNotInitialiseAgain) {
    init_driver();
    // Planted values that initialisation would overwrite, with 250 and 0 respectively; if they
    // survive the refused calls below, it didn't run again.
    rec(1).break_ms = 7;
    rec(3).lost_count = 0x1234;
    EXPECT_EQ(al(call(make_regs(12, 1))), RC_INVALID);
    EXPECT_EQ(al(call(make_regs(L0_CLOSE, 1))), RC_NOT_OPEN);
    EXPECT_EQ(rec(1).break_ms, 7);
    EXPECT_EQ(rec(3).lost_count, 0x1234);
    EXPECT_EQ(retop(9, 10).first, RC_BAD_PORT);
}

TEST_F(DriverRegisters, TickCountGoesToTheBiosWithoutEnteringTheDriver) {
    pc::Config cfg;
    // Two ticks before midnight. At about 18.2 ticks a second, 300 ms brings some 5 ticks, so the
    // count wraps to 0 and ends near 3, and the BIOS sets its midnight flag.
    cfg.start_ticks = pc::kTicksPerDay - 2;
    power_on(cfg);
    run_for(300 * kMilli);  // about 5 ticks: past midnight
    LEVEL0_REGS in = filled(0x0108);
    LEVEL0_REGS r = call(in);
    uint32_t now = m().peek32(pc::bda::kTicks);
    EXPECT_LT(now, 5u);
    // The count comes back as a 32-bit value with its high word in CX and its low word in DX.
    EXPECT_EQ(uint32_t(r.cx) << 16 | r.dx, now);
    EXPECT_EQ(r.ax, 0x0001);  // AX = 0, then AL = the midnight flag
    EXPECT_EQ(r.bx, in.bx);
    EXPECT_EQ(r.si, in.si);
    EXPECT_EQ(r.di, in.di);
    EXPECT_EQ(r.ds, in.ds);
    EXPECT_EQ(r.es, in.es);
    EXPECT_EQ(call(filled(0x0108)).ax, 0x0000);  // the BIOS cleared the flag
    // The driver was never entered: its records are still uninitialised.
    EXPECT_EQ(globals()->first_call, 0);
    EXPECT_EQ(rec(1).port_no, 0);
}

TEST_F(DriverRegisters, SerialFunctionGoesToTheBiosWithCxAsAxAndPortMinusOne) {
    // CH = 0 (initialise), CL = 0xE3: 9600 bit/s, no parity, one stop bit, 8 data bits.
    LEVEL0_REGS r = filled(0x0007);
    r.cx = 0x00E3;
    // Ports count from 1 here and from 0 in the BIOS, so 2 must reach the second UART.
    r.dx = 2;
    r = call(r);
    // The divisor is 115200 / 9600 = 12.
    EXPECT_EQ(uart(2).divisor(), 0x000C);
    EXPECT_EQ(uart(2).lcr(), 0x03);
    // Divisor 48 is 2400 bit/s, the rate COM1 had before; a missing "minus one" would have changed
    // another port than COM2.
    EXPECT_EQ(uart(1).divisor(), 0x0030) << "COM1 untouched";
    // Bits 5 and 6 of the line status say that the transmitter's holding and shift registers are
    // empty.
    EXPECT_EQ(ah(r) & 0x60, 0x60) << "AH = line status";
    // The low four bits record line changes since the last read, so the mask keeps just the
    // present state of the lines.
    EXPECT_EQ(al(r) & 0xF0, kPeerReady) << "AL = modem status";

    // CH = 1: send CL.
    peer(2).set_format(wire::BitRate::from_divisor(0x0C), {});
    r = filled(0x0007);
    // CH = 1 becomes the BIOS send function and CL = 0x41 is the character 'A'.
    r.cx = 0x0141;
    r.dx = 2;
    r = call(r);
    EXPECT_EQ(ah(r) & 0x80, 0) << "no time-out";
    // A character of 10 bits takes about 1 ms at 9600 bit/s, so 5 ms lets it arrive complete.
    run_for(5 * kMilli);
    EXPECT_EQ(peer(2).sent_text(), "A");
    EXPECT_EQ(peer(2).decoded_text(), "A");

    // CH = 3: status of COM1.
    r = filled(0x0007);
    r.cx = 0x0300;
    r.dx = 1;
    r = call(r);
    EXPECT_EQ(ah(r) & 0x60, 0x60);
    EXPECT_EQ(al(r) & 0xF0, kPeerReady);

    EXPECT_EQ(globals()->first_call, 0) << "the driver was entered";
}

// Calls the driver's far entry directly, without level0_call, which would pass codes 7 and 8 on to
// the BIOS. The entry must answer them as invalid, even for port 0 in the last value.
TEST_F(DriverRegisters, TheEntryItselfRefusesTheBiosCodes) {
    for (uint16_t ax : {0x0107, 0x0108, 0x0007}) {
        SCOPED_TRACE(ax);
        pc::Regs r;
        r.ax = ax;
        // Were code 7 passed on, this would send 'A' on COM1, so an empty peer record below shows
        // that it wasn't.
        r.cx = 0x0141;
        r.dx = 1;
        m().far_call(entry_address(), r);
        EXPECT_EQ(r.al(), RC_INVALID);
        EXPECT_EQ(r.ah(), uint8_t(ax >> 8));
        EXPECT_EQ(r.cx, 0x0141);
        EXPECT_EQ(r.dx, 1);
    }
    // Gives a character sent by mistake time to reach the peer before the check.
    run_for(10 * kMilli);
    EXPECT_EQ(peer(1).sent_text(), "") << "nothing reached the BIOS";
    EXPECT_EQ(globals()->first_call, 1);
}

// Every service returns with the caller's interrupt-enable state, whatever it did with it.
TEST_F(DriverRegisters, CallerInterruptStateIsRestored) {
    struct Step {
        const char* name;
        std::function<void(DriverRegisters&)> run;
    };
    // The order matters, as the steps of a pass share one machine: "open" must come first, the
    // reads expect an empty input queue, and "refused" relies on the "close" before it.
    const Step steps[] = {
        {"open", [](auto& t) { EXPECT_EQ(t.open(1, 50, 50), RC_OK); }},
        {"write", [](auto& t) { EXPECT_EQ(t.putc(1, 'a'), RC_OK); }},
        {"write block", [](auto& t) { EXPECT_EQ(al(t.write(1, "bcd")), RC_OK); }},
        {"read", [](auto& t) { EXPECT_EQ(t.getc(1).code, RC_INPUT_EMPTY); }},
        {"read block", [](auto& t) { EXPECT_EQ(t.read(1, 0).code, RC_OK); }},
        {"remote flow on", [](auto& t) { EXPECT_EQ(t.setop(1, 5, 1), RC_OK); }},
        {"require CTS", [](auto& t) { EXPECT_EQ(t.setop(1, 9, 1), RC_OK); }},
        {"baud", [](auto& t) { EXPECT_EQ(t.setop(1, 1, 7), RC_OK); }},
        {"hardware flow", [](auto& t) { EXPECT_EQ(t.setop(1, 13, 3), RC_OK); }},
        {"modem status", [](auto& t) { EXPECT_EQ(t.retop(1, 16).first, RC_OK); }},
        {"baud read", [](auto& t) { EXPECT_EQ(t.retop(1, 1).first, RC_OK); }},
        {"break", [](auto& t) {
             // Cuts the break from its initial 250 ms to 2 ms, so the step stays short.
             EXPECT_EQ(t.setop(1, 10, 2), RC_OK);
             EXPECT_EQ(al(t.ctrl(1, 1)), RC_OK);
         }},
        {"input flush", [](auto& t) { EXPECT_EQ(al(t.ctrl(1, 2)), RC_OK); }},
        {"output flush", [](auto& t) { EXPECT_EQ(al(t.ctrl(1, 3)), RC_OK); }},
        {"busy", [](auto& t) { EXPECT_EQ(al(t.ctrl(1, 4)), RC_OK); }},
        {"close", [](auto& t) { EXPECT_EQ(t.close(1), RC_OK); }},
        {"refused", [](auto& t) { EXPECT_EQ(t.close(1), RC_NOT_OPEN); }},
    };
    for (bool enabled : {false, true}) {
        // Each pass needs port 1 closed at the start for its "open" step, and so gets a fresh
        // machine.
        power_on();
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(s.name) + (enabled ? " (IF on)" : " (IF off)"));
            // Set again before each step, so that a service that leaves the wrong state fails its
            // own step and not the following ones.
            if (enabled) m().sti();
            else m().cli();
            s.run(*this);
            EXPECT_EQ(m().interrupts_enabled(), enabled);
        }
        m().sti();
    }
}

}  // namespace
}  // namespace drvtest

// Opening and closing ports: hooking the level's vector, sharing it with other handlers
// through their sharing headers ("ps2"), unhooking from the middle of a chain, the reset
// routine, the machine without sharing ("at"), and the waits for the transmitter.
#include <functional>

#include "tests/driver_test_util.h"

namespace drvtest {
namespace {

using varnel::driver::isr_stub;

class DriverSharing : public DriverTest {};
class DriverOpenClose : public DriverTest {};

constexpr uint8_t kVec4 = 0x0C;  // level 4: COM1, and COM3 in these tests

// A handler of another program on a shared level: an 18-byte sharing header in a block of
// its own, its code (a native routine) at +18, a RETF at +22 for its reset routine. When its
// device did not interrupt it jumps to the handler that its header names, read afresh on
// every interrupt, since a close may rewrite it.
struct Foreign {
    // Start of the block and also what goes on the vector: the jump in the header's first two
    // bytes leads to the code at +18.
    FarPtr at;
    int calls = 0;
    std::function<bool()> mine;  // its device interrupted: handle it

    SHARE_HEADER& header(pc::Machine& m) { return *static_cast<SHARE_HEADER*>(m.host(at, 18)); }
    FarPtr prev(pc::Machine& m) { return FarPtr(header(m).prev_handler_seg, header(m).prev_handler_off); }
};

// Hooks `f` on vector v: the header's prev is what v held.
void hook_foreign(pc::Machine& m, uint8_t v, Foreign& f, bool signature = true) {
    // The native routine below keeps references to `m` and `f`, so both must live as long as an
    // interrupt can still reach this handler.
    f.at = m.far_alloc(32);
    SHARE_HEADER& h = f.header(m);
    // Read before the vector is overwritten at the end, or the header would name the handler
    // itself and chaining would never finish.
    FarPtr old = m.vector_read(v);
    h.entry_jump[0] = 0xEB;
    // A short jump counts from the instruction after it: 0 + 2 + 0x10 = 18, just past the header.
    h.entry_jump[1] = 0x10;
    h.prev_handler_off = old.off;
    h.prev_handler_seg = old.seg;
    // With 'XX' the block still works as a handler, but a walk along the chain has no sharing
    // header to recognise.
    h.signature[0] = signature ? 'K' : 'X';
    h.signature[1] = signature ? 'B' : 'X';
    h.chain_flags = 0;
    h.reset_jump[0] = 0xEB;
    h.reset_jump[1] = 0x0B;  // to +22
    m.poke8((f.at + 22).linear(), 0xCB);
    m.install_native(f.at + 18, [&m, &f](pc::Regs&) {
        ++f.calls;
        if (f.mine && f.mine()) {
            // Only the handler that claims the interrupt sends the end-of-interrupt; one that
            // chains leaves it to the next in line.
            m.out(0x20, 0x20);
            return pc::Exit::iret();
        }
        return pc::Exit::jump(f.prev(m));
    });
    // Done last, when header and code are both complete, since an interrupt may arrive through the
    // vector from here on.
    m.vector_write(v, f.at);
}

FarPtr stub_prev(SHARE_HEADER& h) { return FarPtr(h.prev_handler_seg, h.prev_handler_off); }

// ---------------------------------------------------------------------------------------

TEST_F(DriverSharing, StubHeadersBeforeAnyOpen) {
    init_driver();
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        // In order: the jump over the header to +18, an empty prev pointer, the signature, 0x80
        // for the last of a chain, and the reset jump at +9, which lands at 9 + 2 + 0x14 = 31.
        const uint8_t want[18] = {0xEB, 0x10, 0, 0, 0, 0, 'K', 'B', 0x80, 0xEB, 0x14, 0, 0, 0, 0, 0, 0, 0};
        const uint8_t* got = host(isr_stub(n), 18);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 18), std::vector<uint8_t>(want, want + 18));
        EXPECT_EQ(FarPtr(rec(n).isr_entry_seg, rec(n).isr_entry_off), isr_stub(n));
    }
}

// Each case starts a fresh machine, puts a different handler on the vector and opens COM1 over it.
// The chain flag drops to 0 only when a machine that shares finds a real handler there; a ROM
// default or a bare IRET counts as nobody, so the stub stays last with 0x80.
TEST_F(DriverSharing, OpenJoinsTheChainAsTheMachineAllows) {
    enum Prev { RomDefault, Iret, SharingHandler, PlainHandler };
    struct Case {
        const char* name;
        pc::Profile profile;
        Prev prev;
        uint8_t chain_flags;
        // Where levels are shared the rearm port is 0x2F0 plus the level, so 0x2F4 for level 4; 0
        // means that nothing is rearmed.
        uint16_t rearm;
    };
    const Case cases[] = {
        {"ps2, ROM handler", pc::Profile::PS2, RomDefault, 0x80, 0x2F4},
        {"ps2, IRET", pc::Profile::PS2, Iret, 0x80, 0x2F4},
        {"ps2, sharing handler", pc::Profile::PS2, SharingHandler, 0x00, 0x2F4},
        {"ps2, plain handler", pc::Profile::PS2, PlainHandler, 0x00, 0x2F4},
        {"at, ROM handler", pc::Profile::AT, RomDefault, 0x80, 0},
        {"at, sharing handler", pc::Profile::AT, SharingHandler, 0x80, 0},
        {"at, plain handler", pc::Profile::AT, PlainHandler, 0x80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power_on(c.profile);
        Foreign f;
        if (c.prev == Iret) {
            FarPtr b = m().far_alloc(16);
            m().poke8(b.linear(), 0xCF);
            m().vector_write(kVec4, b);
        } else if (c.prev == SharingHandler) {
            hook_foreign(m(), kVec4, f);
        } else if (c.prev == PlainHandler) {
            m().vector_write(kVec4, m().native_routine([](pc::Regs&) { return pc::Exit::iret(); }));
        }
        FarPtr old = m().vector_read(kVec4);
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        EXPECT_EQ(stub(1).chain_flags, c.chain_flags);
        EXPECT_EQ(stub_prev(stub(1)), old);
        EXPECT_EQ(rec(1).rearm_port, c.rearm);
        EXPECT_EQ(m().vector_read(kVec4), isr_stub(1));
        feed(1, "ok");
        EXPECT_EQ(read(1, 10).data, "ok") << "served";
    }
}

// Whether the machine shares interrupt levels: from the ROM model byte and the BIOS system
// configuration, asked once.
TEST_F(DriverSharing, SharingMachineIsToldByTheRomAndAskedOnce) {
    enum Change { None, FeatureMca, Model25, ModelAbove, ModelBelow, TableDiffers, NoConfig };
    struct Case {
        const char* name;
        pc::Profile profile;
        Change change;
        bool shares;
    };
    // A feature bit or a model byte turns an "at" into a sharing machine; on the "ps2" a model
    // byte outside the accepted range, a table that names another model or a failing service is
    // enough to turn sharing off.
    const Case cases[] = {
        {"at", pc::Profile::AT, None, false},
        {"at with Micro Channel", pc::Profile::AT, FeatureMca, true},
        {"model FA", pc::Profile::AT, Model25, true},
        {"ps2", pc::Profile::PS2, None, true},
        {"model FD", pc::Profile::PS2, ModelAbove, false},
        {"model EF", pc::Profile::PS2, ModelBelow, false},
        {"table of another model", pc::Profile::PS2, TableDiffers, false},
        {"no configuration service", pc::Profile::PS2, NoConfig, false},
    };
    const uint32_t table = pc::Bios::kConfigTable.linear();
    const uint32_t model = pc::Bios::kModelByte.linear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power_on(c.profile);
        switch (c.change) {
        case None: break;
        // Bit 1 of the table's first feature byte, at offset 5, stands for a Micro Channel bus.
        case FeatureMca: m().poke8(table + 5, uint8_t(m().peek8(table + 5) | 0x02)); break;
        case Model25:
            // The ROM byte and the table's model byte change together, as a mismatch between them
            // is a case of its own (`TableDiffers`).
            m().poke8(model, 0xFA);
            m().poke8(table + 2, 0xFA);
            break;
        case ModelAbove:
            m().poke8(model, 0xFD);
            m().poke8(table + 2, 0xFD);
            break;
        case ModelBelow:
            m().poke8(model, 0xEF);
            m().poke8(table + 2, 0xEF);
            break;
        case TableDiffers: m().poke8(table + 2, 0xF8); break;
        case NoConfig: {
            FarPtr bios15 = m().vector_read(0x15);
            // Fails only function 0xC0, with AH = 0x86 and carry set as a BIOS without that
            // service answers; other functions still go to the old INT 15h handler.
            m().vector_write(0x15, m().native_routine([bios15](pc::Regs& r) {
                if (r.ah() != 0xC0) return pc::Exit::jump(bios15);
                r.set_ah(0x86);
                r.set_cf(true);
                return pc::Exit::iret();
            }));
            break;
        }
        }
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        EXPECT_EQ(rec(1).rearm_port, c.shares ? 0x2F4 : 0);
        // Asked once: a changed ROM is not looked at again.
        m().poke8(table + 5, uint8_t(m().peek8(table + 5) ^ 0x02));
        m().poke8(model, 0xFA);
        ASSERT_EQ(open(2, 50, 50), RC_OK);
        EXPECT_EQ(rec(2).rearm_port, c.shares ? 0x2F3 : 0);
    }
}

TEST_F(DriverSharing, TwoPortsOnOneLevelAreBothServed) {
    power_on(pc::Profile::PS2);
    ASSERT_EQ(open(1, 200, 200), RC_OK);
    // The level is given because COM3's address has no default one; 4 puts it on the vector that
    // port 1 already holds.
    ASSERT_EQ(open(3, 200, 200, kOwnBuf, 0, 4), RC_OK);
    EXPECT_EQ(stub_prev(stub(3)), isr_stub(1));
    EXPECT_EQ(stub(3).chain_flags, 0);
    EXPECT_EQ(stub(1).chain_flags, 0x80);
    std::string one = letters(150), three = letters(150, 7);
    Time t = m().now();
    peer(1).inject_run(t, one);
    // Starting 3 microseconds after the other stream keeps the two ports' interrupts close
    // together, so that one can be pending while the other is served.
    Time end = peer(3).inject_run(t + 3 * kMicro, three);
    ASSERT_EQ(al(write(1, letters(120, 3))), RC_OK);
    ASSERT_EQ(al(write(3, letters(120, 5))), RC_OK);
    m().run_until(end + kMilli);
    drain(1, 1);
    drain(3, 3);
    EXPECT_EQ(read(1, 200).data, one);
    EXPECT_EQ(read(3, 200).data, three);
    EXPECT_EQ(peer(1).sent_text(), letters(120, 3));
    EXPECT_EQ(peer(3).sent_text(), letters(120, 5));
    EXPECT_EQ(rec(1).lost_count + rec(3).lost_count, 0);
}

TEST_F(DriverSharing, CloseUnlinksFromTheMiddleOfTheChain) {
    power_on(pc::Profile::PS2);
    FarPtr rom = m().vector_read(kVec4);
    ASSERT_EQ(open(1, 100, 100), RC_OK);
    ASSERT_EQ(open(3, 100, 100, kOwnBuf, 0, 4), RC_OK);
    Foreign f;  // hooked after both: foreign -> stub 3 -> stub 1 -> ROM
    hook_foreign(m(), kVec4, f);
    feed(1, "one");
    feed(3, "three");
    EXPECT_GT(f.calls, 0);
    EXPECT_EQ(read(1, 10).data, "one");
    EXPECT_EQ(read(3, 10).data, "three");
    uint8_t imr = m().pic().imr();

    // Stub 1 is neither on the vector nor next to it, so close has to walk from the foreign header
    // to stub 3 and hand stub 1's prev and chain flag to it.
    ASSERT_EQ(close(1), RC_OK);
    EXPECT_EQ(m().vector_read(kVec4), f.at) << "vector untouched";
    EXPECT_EQ(m().pic().imr(), imr) << "mask untouched";
    EXPECT_EQ(stub_prev(stub(3)), rom) << "stub 3 now chains past stub 1";
    EXPECT_EQ(stub(3).chain_flags, 0x80) << "and is last in the chain";
    EXPECT_EQ(f.prev(m()), isr_stub(3));
    EXPECT_EQ(rec(1).flags, 0);
    feed(3, "still");
    EXPECT_EQ(read(3, 10).data, "still");

    // Now the foreign block is the one in front, so its header takes stub 3's prev, and the vector
    // stays because it points to the foreign block.
    ASSERT_EQ(close(3), RC_OK);
    EXPECT_EQ(m().vector_read(kVec4), f.at);
    EXPECT_EQ(m().pic().imr(), imr);
    EXPECT_EQ(f.prev(m()), rom);
    EXPECT_EQ(f.header(m()).chain_flags, 0x80);
}

TEST_F(DriverSharing, HandlerWithoutSignatureInFrontGives4AndThePortClosesAllTheSame) {
    power_on(pc::Profile::PS2);
    ASSERT_EQ(open(1, 100, 100), RC_OK);
    Foreign f;
    // Chaining still works, as the block jumps to its prev by itself; what is lost is the mark by
    // which close recognises a header that it may rewrite.
    hook_foreign(m(), kVec4, f, false);
    feed(1, "ab");
    EXPECT_EQ(read(1, 10).data, "ab") << "served through the plain handler";
    uint8_t imr = m().pic().imr();
    auto chain = std::vector<uint8_t>(host(f.at, 18), host(f.at, 18) + 18);
    // The error reports that stub 1 stays linked. The port is shut down all the same, and the
    // foreign header, the vector and the mask stay as they were, since the other program still
    // depends on them.
    ASSERT_EQ(close(1), RC_INVALID);
    EXPECT_EQ(rec(1).flags, 0);
    EXPECT_EQ(rec(1).status, 0);
    EXPECT_EQ(uart(1).ier(), 0);
    EXPECT_EQ(uart(1).mcr() & (UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2), 0);
    EXPECT_EQ(m().vector_read(kVec4), f.at);
    EXPECT_EQ(std::vector<uint8_t>(host(f.at, 18), host(f.at, 18) + 18), chain);
    EXPECT_EQ(m().pic().imr(), imr);
    EXPECT_EQ(close(1), RC_NOT_OPEN);
}

TEST_F(DriverSharing, UnclaimedInterruptChainsOnlyWhereTheMachineShares) {
    struct Case {
        pc::Profile profile;
        int foreign_calls;
    };
    for (Case c : {Case{pc::Profile::PS2, 1}, Case{pc::Profile::AT, 0}}) {
        SCOPED_TRACE(c.profile == pc::Profile::PS2 ? "ps2" : "at");
        power_on(c.profile);
        Foreign f;  // owns COM3, which the driver does not know
        // Bit 0 of the IIR is clear while an interrupt is pending. Reading it also takes back a
        // transmitter-empty interrupt, so the UART's request ends here.
        f.mine = [this] { return (m().in(0x3E8 + UART_IIR) & UART_IIR_NO_INT) == 0; };
        // Hooked before the open, so it lies behind stub 1 and is reached only if the stub chains.
        hook_foreign(m(), kVec4, f);
        ASSERT_EQ(open(1, 100, 100), RC_OK);
        int before = f.calls;
        m().out(0x3E8 + UART_IER, UART_IER_THRI);  // COM3: transmitter-empty interrupt
        m().out(0x3E8 + UART_MCR, UART_MCR_OUT2);
        run_for(kMilli);
        // With sharing the stub finds nothing from COM1 and chains, and the foreign handler sends
        // the end-of-interrupt; without it the stub sends that itself and the foreign handler is
        // not called.
        EXPECT_EQ(f.calls - before, c.foreign_calls);
        EXPECT_EQ(m().pic().isr(), 0) << "the interrupt was ended";
    }
}

// COM4 on level 7, where the 8259A also delivers a request that went away before it was
// acknowledged. One arrives while another program's handler on level 3 runs: the port's
// handler must not end level 3's service with an end-of-interrupt of its own.
TEST_F(DriverSharing, SpuriousLevel7EndsNoOtherLevelsService) {
    constexpr int kSource = 20;  // an interrupt source of the test's own
    for (pc::Profile profile : {pc::Profile::AT, pc::Profile::PS2}) {
        SCOPED_TRACE(profile == pc::Profile::PS2 ? "ps2" : "at");
        pc::Config cfg;
        cfg.profile = profile;
        cfg.uarts[3].irq = 7;
        power_on(cfg);
        ASSERT_EQ(open(4, 50, 50, kOwnBuf, 0, 7), RC_OK);
        FarPtr stub4 = m().vector_read(0x0F);
        ASSERT_EQ(stub4, isr_stub(4));
        int level7 = 0;
        m().vector_write(0x0F, m().native_routine([&](pc::Regs&) {
            ++level7;
            return pc::Exit::jump(stub4);
        }));
        uint8_t isr_after = 0xFF;
        FarPtr other = m().native_routine([&](pc::Regs&) {
            m().sti();
            m().cli();
            // Interrupts are off while the request is raised, and level 1 outranks level 3, so the
            // controller announces it to the processor. Once the line has dropped, the acknowledge
            // after sti finds no request, and the 8259A answers with level 7 without setting its
            // in-service bit.
            m().pic().set_line(1, kSource, true);  // level 1 asks, and is gone before the acknowledge
            m().step();
            m().pic().set_line(1, kSource, false);
            m().sti();
            m().step();
            m().cli();
            // 0x08 is bit 3: a stray non-specific end-of-interrupt from the stub would have
            // cleared it, as level 3 is the only one in service.
            isr_after = m().pic().isr();
            m().pic().set_line(3, kSource, false);
            m().out(0x20, 0x20);
            return pc::Exit::iret();
        });
        m().vector_write(0x0B, other);
        m().out(0x21, uint8_t(m().in(0x21) & ~0x0A));  // levels 1 and 3
        m().pic().set_line(3, kSource, true);
        run_for(kMilli);
        EXPECT_EQ(level7, 1);
        EXPECT_EQ(isr_after, 0x08) << "level 3 no longer in service";
        EXPECT_EQ(m().pic().isr(), 0);
        m().vector_write(0x0F, stub4);
        feed(4, "ok");
        EXPECT_EQ(read(4, 10).data, "ok") << "the port still interrupts";
    }
}

TEST_F(DriverSharing, ResetRoutineQuiescesThePortAndLeavesItHooked) {
    struct Case {
        pc::Profile profile;
        int entry;  // +31 the routine itself, +9 the header's jump to it
        bool interrupts;
    };
    // The cases also vary the interrupt flag, which the routine must hand back as it found it,
    // along with the registers.
    const Case cases[] = {{pc::Profile::PS2, 31, true}, {pc::Profile::PS2, 9, false}, {pc::Profile::AT, 31, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        power_on(c.profile);
        ASSERT_EQ(open(1, 100, 100), RC_OK);
        ASSERT_EQ(setop(1, 15, 1), RC_OK);  // DTR stays on when closed
        uint8_t imr = m().pic().imr();
        if (c.interrupts) m().sti();
        else m().cli();
        pc::Regs r;
        r.ax = 0x1234;
        r.bx = 0x5678;
        m().far_call(isr_stub(1) + c.entry, r);
        EXPECT_EQ(m().interrupts_enabled(), c.interrupts);
        EXPECT_EQ(r.ax, 0x1234);
        EXPECT_EQ(r.bx, 0x5678);
        m().sti();
        EXPECT_EQ(rec(1).flags, 0);
        EXPECT_EQ(uart(1).ier(), 0);
        // Option 15 keeps only DTR; RTS and OUT2 drop, and without OUT2 the UART's interrupt does
        // not reach the controller.
        EXPECT_EQ(uart(1).mcr(), UART_MCR_DTR);
        EXPECT_EQ(m().vector_read(kVec4), isr_stub(1)) << "still hooked";
        EXPECT_EQ(m().pic().imr(), imr) << "level still enabled";
        feed(1, "x");
        EXPECT_EQ(rec(1).in_count, 0);
        if (c.profile == pc::Profile::AT) {
            // An interrupt of the quiesced port is not serviced, only ended. (With rearming
            // its UART, which nobody empties now, would interrupt again at once.)
            m().out(0x3F8 + UART_IER, UART_IER_RDI);
            m().out(0x3F8 + UART_MCR, UART_MCR_OUT2);
            feed(1, "y");
            EXPECT_EQ(rec(1).in_count, 0);
            EXPECT_EQ(m().pic().isr(), 0);
            EXPECT_EQ(m().pic().imr(), imr);
        }
        // The routine cleared the open flag, so close refuses and leaves the stub on the vector.
        EXPECT_EQ(close(1), RC_NOT_OPEN);
        EXPECT_EQ(m().vector_read(kVec4), isr_stub(1));
    }
}

TEST_F(DriverSharing, CloseOfTheHandlerOnTheVectorMasksTheLevelOnlyWithoutSharing) {
    struct Case {
        pc::Profile profile;
        bool masked;
    };
    for (Case c : {Case{pc::Profile::AT, true}, Case{pc::Profile::PS2, false}}) {
        SCOPED_TRACE(c.profile == pc::Profile::PS2 ? "ps2" : "at");
        power_on(c.profile);
        FarPtr rom = m().vector_read(kVec4);
        ASSERT_EQ(open(1, 100, 100), RC_OK);
        ASSERT_EQ(open(3, 100, 100, kOwnBuf, 0, 4), RC_OK);
        ASSERT_EQ(close(3), RC_OK);
        EXPECT_EQ(m().vector_read(kVec4), isr_stub(1));
        // Bit 4 is level 4. Without sharing, close masks the level whoever else uses it, so port 1
        // receives nothing afterwards; with sharing it finds stub 1 behind it and leaves the level
        // on.
        EXPECT_EQ(bool(m().pic().imr() & 0x10), c.masked) << "even though port 1 is open on it";
        feed(1, "z");
        EXPECT_EQ(rec(1).in_count, c.masked ? 0 : 1);
        ASSERT_EQ(close(1), RC_OK);
        EXPECT_EQ(m().vector_read(kVec4), rom);
        EXPECT_EQ(m().pic().imr() & 0x10, 0x10);
    }
}

// ---------------------------------------------------------------------------------------
// Open and close

TEST_F(DriverOpenClose, CloseRestoresTheVectorMasksTheLevelAndDropsTheLines) {
    FarPtr rom = m().vector_read(kVec4);
    uint8_t imr = m().pic().imr();
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    EXPECT_EQ(m().pic().imr(), imr & 0xEF);
    ASSERT_EQ(close(1), RC_OK);
    EXPECT_EQ(m().vector_read(kVec4), rom);
    EXPECT_EQ(m().pic().imr(), imr);
    EXPECT_EQ(uart(1).ier(), 0);
    EXPECT_EQ(peer(1).dte_outputs(), 0);
    EXPECT_EQ(rec(1).flags, 0);
    EXPECT_EQ(close(1), RC_NOT_OPEN);
    EXPECT_EQ(stub_prev(stub(1)), rom) << "the stub's prev is left for the next open";
}

TEST_F(DriverOpenClose, CloseWithAnEmptyQueueWaitsUntilTheTransmitterIsIdle) {
    for (uint8_t code : {7, 0}) {  // 9600 and 110 bit/s: two characters take 180 ms at 110
        SCOPED_TRACE(int(code));
        power_on();
        ASSERT_EQ(open(1, 50, 50), RC_OK);
        ASSERT_EQ(setop(1, 1, code), RC_OK);
        ASSERT_EQ(putc(1, 'x'), RC_OK);
        ASSERT_EQ(putc(1, 'y'), RC_OK);
        // One character is in the shift register and one in the holding register, so close finds
        // an empty queue and has only the UART to wait for.
        ASSERT_EQ(rec(1).out_count, 0) << "both are in the UART";
        ASSERT_EQ(close(1), RC_OK);
        ASSERT_EQ(peer(1).sent().size(), 2u);
        EXPECT_GE(m().now(), peer(1).sent()[1].end) << "returned before the last character left";
        EXPECT_EQ(uart(1).lsr_peek() & 0x60, 0x60);
    }
}

TEST_F(DriverOpenClose, CloseWithQueuedOutputReturnsAtOnceAndDiscardsIt) {
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    ASSERT_EQ(write(1, letters(20)).cx, 20);
    m().cli();  // what has left the queue so far is all that may go out
    // With 18 characters still queued, `taken` is 20 - 18 = 2, the most that may ever reach the
    // peer.
    size_t taken = 20 - rec(1).out_count;
    ASSERT_GT(rec(1).out_count, 10);
    Time before = m().now();
    ASSERT_EQ(close(1), RC_OK);
    m().sti();
    EXPECT_LT(m().now() - before, 2 * char_time()) << "waited for the queue";
    // Long enough for all 20 characters, so anything that close failed to discard would show up.
    run_for(25 * char_time());
    EXPECT_LE(peer(1).sent().size(), taken);
    EXPECT_EQ(peer(1).sent_text(), letters(peer(1).sent().size()));
}

// A UART whose transmitter never empties: the waits of open and close give up.
class StuckUart final : public pc::IoDevice {
public:
    uint8_t io_read(uint16_t port) override {
        ++reads;
        switch (port & 7) {
        // With LCR bit 7 set, offsets 0 and 1 are the divisor latch instead of data and interrupt
        // enable.
        case 0: return (lcr & 0x80) ? uint8_t(divisor) : 0;
        case 1: return (lcr & 0x80) ? uint8_t(divisor >> 8) : ier;
        case 2: return 0x01;
        case 3: return lcr;
        case 4: return mcr;
        case 5: return 0x00;  // never THRE, never TEMT
        case 6: return 0x00;
        default: return 0;
        }
    }
    void io_write(uint16_t port, uint8_t v) override {
        switch (port & 7) {
        case 0:
            // Written a byte at a time: 0x0030 with a low byte of 0x0C becomes 0x000C. A character
            // written with the latch closed is dropped.
            if (lcr & 0x80) divisor = uint16_t((divisor & 0xFF00) | v);
            break;
        case 1:
            if (lcr & 0x80) divisor = uint16_t((divisor & 0x00FF) | v << 8);
            else ier = v;
            break;
        case 3: lcr = v; break;
        case 4: mcr = v; break;
        default: break;
        }
    }
    // 115200 / 48 = 2400 bit/s, about 4 ms for a character of 10 bits, so a few character times
    // stay below the 100 ms minimum.
    uint16_t divisor = 0x30;
    uint8_t lcr = 0x03, mcr = 0, ier = 0;
    uint64_t reads = 0;
};

// Owner's decision: both waits are bounded, by a few character times at the programmed
// rate and never less than 100 ms.
TEST_F(DriverOpenClose, WaitsForTheTransmitterAreBounded) {
    StuckUart stuck;
    m().unmap_io(0x2E8, 8);
    m().map_io(0x2E8, 8, &stuck);
    Time t0 = m().now();
    ASSERT_EQ(open(4, 50, 50, kOwnBuf, 0x2E8, 3), RC_OK);
    Time open_took = m().now() - t0;
    EXPECT_GE(open_took, 100 * kMilli);
    EXPECT_LT(open_took, kSecond);
    t0 = m().now();
    ASSERT_EQ(close(4), RC_OK);
    Time close_took = m().now() - t0;
    EXPECT_GE(close_took, 100 * kMilli);
    EXPECT_LT(close_took, kSecond);
    // The map holds a pointer to `stuck`, a local, while the machine outlives this test body.
    m().unmap_io(0x2E8, 8);
}

// Owner's decision: levels above 7 are refused before anything changes.
TEST_F(DriverOpenClose, LevelsAbove7AreRefusedBeforeAnythingChanges) {
    init_driver();
    for (uint8_t level : {8, 9, 15, 16, 0x7F, 0xFF}) {
        SCOPED_TRACE(int(level));
        auto before = memory();
        UartState u = uart_state(1);
        uint8_t imr = m().pic().imr();
        EXPECT_EQ(open(1, 50, 50, kOwnBuf, 0x3F8, level), RC_INVALID);
        EXPECT_TRUE(changed_outside(before, memory(), {}).empty());
        EXPECT_TRUE(uart_state(1) == u);
        EXPECT_EQ(m().pic().imr(), imr);
    }
    // Starts at 1, since level 0 asks for the default. Level 3, for example, gives vector 11, mask
    // 0x08 and unmask 0xF7.
    for (uint8_t level = 1; level <= 7; ++level) {
        SCOPED_TRACE(int(level));
        ASSERT_EQ(open(2, 50, 50, kOwnBuf, 0x2F8, level), RC_OK);
        EXPECT_EQ(rec(2).vector_no, level + 8);
        EXPECT_EQ(rec(2).pic_mask, 1 << level);
        EXPECT_EQ(rec(2).pic_unmask, uint8_t(~(1 << level)));
        EXPECT_EQ(m().vector_read(uint8_t(level + 8)), isr_stub(2));
        ASSERT_EQ(close(2), RC_OK);
    }
}

TEST_F(DriverOpenClose, DefaultLevelsOfTheStandardAddresses) {
    struct Case {
        uint16_t base;
        uint8_t level;
    };
    const Case cases[] = {{0x3F8, 4}, {0x2F8, 3}, {0x3220, 3}, {0x3228, 3},
                          {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3}};
    for (Case c : cases) {
        SCOPED_TRACE(c.base);
        pc::Config cfg;
        // The first two UARTs already answer at 0x3F8 and 0x2F8, so for those the third stays at
        // 0x3E8; for the other addresses it moves to the one under test.
        cfg.uarts[2] = {c.base == 0x3F8 || c.base == 0x2F8 ? uint16_t(0x3E8) : c.base, 5};
        power_on(cfg);
        ASSERT_EQ(open(3, 50, 50, kOwnBuf, c.base, 0), RC_OK);
        EXPECT_EQ(rec(3).uart_base, c.base);
        EXPECT_EQ(rec(3).vector_no, c.level + 8);
    }
}

TEST_F(DriverOpenClose, OpenFailuresGiveTheirCodes) {
    init_driver();
    // The BIOS data area keeps one word per port, so +2 is COM2's base.
    m().poke16(pc::bda::kComBase + 2, 0);  // the BIOS knows no COM2
    EXPECT_EQ(open(2, 50, 50), RC_NO_ADDRESS);
    EXPECT_EQ(open(3, 50, 50), RC_NO_LEVEL) << "0x3E8 has no default level";
    EXPECT_EQ(rec(3).uart_base, 0x3E8) << "written before the failing step";
    EXPECT_EQ(open(3, 50, 50, kOwnBuf, 0x3E8, 4), RC_OK);
    EXPECT_EQ(open(2, 50, 50, kOwnBuf, 0x3220, 3), RC_NO_UART);
    EXPECT_EQ(rec(2).flags, 0);
    EXPECT_EQ(rec(3).flags, F_OPEN | F_NEEDCTS | F_DCD);

    // Opening an open port changes nothing.
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    feed(1, "ab");
    auto port = rec_bytes(1);
    auto before = memory();
    // Other sizes and another buffer, so that any part of the request that took hold would alter
    // the record or the queue.
    EXPECT_EQ(open(1, 80, 80, buf(2)), RC_ALREADY_OPEN);
    EXPECT_EQ(rec_bytes(1), port);
    EXPECT_TRUE(changed_outside(before, memory(), {}).empty());
}

TEST_F(DriverOpenClose, OpenDiscardsWhatTheUartHeldBefore) {
    feed(1, "q");  // in the UART's receive buffer, nobody to take it
    ASSERT_EQ(uart(1).lsr_peek() & UART_LSR_DR, 0x01);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    run_for(kMilli);
    EXPECT_EQ(rec(1).in_count, 0);
    EXPECT_EQ(uart(1).lsr_peek() & UART_LSR_DR, 0);
    feed(1, "r");
    EXPECT_EQ(read(1, 10).data, "r");
}

TEST_F(DriverOpenClose, OpenLeavesTheLineSettingsAndOptionallyTheLines) {
    // Bit 7 opens the divisor latch and the later 0x1A closes it again; a divisor of 12 is 9600
    // bit/s.
    m().out(0x3F8 + UART_LCR, 0x9A);  // 7E1 with the latch open
    m().out(0x3F8 + UART_DLL, 0x0C);
    m().out(0x3F8 + UART_DLM, 0x00);
    m().out(0x3F8 + UART_LCR, 0x1A);
    m().out(0x3F8 + UART_MCR, UART_MCR_DTR);  // DTR only
    ASSERT_EQ(open(1, 50, 50, kOwnBuf, 0, 0, 0x01), RC_OK);
    EXPECT_EQ(uart(1).divisor(), 0x000C);
    EXPECT_EQ(uart(1).lcr(), 0x1A);
    EXPECT_EQ(uart(1).mcr(), UART_MCR_DTR) << "DH bit 0: the lines are left alone";
    // All four interrupt sources are enabled all the same; the option spares only the modem
    // control lines.
    EXPECT_EQ(uart(1).ier(), 0x0F);
    ASSERT_EQ(close(1), RC_OK);
    ASSERT_EQ(open(1, 50, 50), RC_OK);
    EXPECT_EQ(uart(1).mcr(), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
}

}  // namespace
}  // namespace drvtest

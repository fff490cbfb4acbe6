// The virtual PC's core: far addresses and host pointers, the far heap, the interrupt flag
// and dispatch through the vector table, events, power-on, the I/O bus, guest mistakes
// (faults, never aborts) and the idle skip of a polling foreground.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/machine_interface.h"
#include "pc/bios.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"

namespace {

using pc::FarPtr;
using pc::Regs;
using pctest::kMicro;
using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;
using namespace serial_reg;

// ---------------------------------------------------------------- memory

TEST(PcMachineMemory, HostPointersAndFarAddresses) {
    pc::Machine m;
    uint8_t* base = m.mem();
    // The linear address comes back in normalized form: the segment takes the upper 16 bits and
    // the offset the low 4, so 0xB8123 becomes B812:0003. Comparing far pointers therefore
    // compares one spelling of an address, while B800:0123 below names the same byte and differs
    // as a pair.
    std::optional<FarPtr> f = m.far_of(base + 0xB8123);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, FarPtr(0xB812, 0x0003));
    EXPECT_EQ(m.host(*f), base + 0xB8123);
    EXPECT_EQ(m.host(FarPtr(0xB800, 0x0123)), base + 0xB8123) << "another segment:offset, same byte";
    EXPECT_EQ(m.far_of(base + pc::kMemorySize - 1), FarPtr(0xFFFF, 0x000F));

    int on_stack = 0;
    std::vector<uint8_t> on_heap(16);
    const void* outside[] = {&on_stack, on_heap.data(), base - 1, base + pc::kMemorySize};
    for (const void* p : outside) {
        EXPECT_FALSE(m.far_of(p)) << p;
        EXPECT_FALSE(m.in_memory(p));
    }
    EXPECT_FALSE(m.in_memory(base + pc::kMemorySize - 4, 8)) << "a range running off the end";
    EXPECT_TRUE(m.in_memory(base, pc::kMemorySize));

    struct Range {
        FarPtr p;
        uint32_t bytes;
        bool ok;
    };
    // A range counts as valid when it is not empty and its last byte still lies inside the 1 MiB.
    // FFFF:0000 is linear 0xFFFF0, so 16 bytes end exactly at 0xFFFFF and 17 do not fit. FFFF:0008
    // with 16 bytes would end at 0x100007. Zero bytes are refused even at a valid address.
    const Range ranges[] = {
        {FarPtr(0xFFFF, 0x0000), 16, true},   {FarPtr(0xFFFF, 0x0000), 17, false},
        {FarPtr(0xFFFF, 0x000F), 1, true},    {FarPtr(0xFFFF, 0x0008), 16, false},
        {FarPtr(0xF000, 0xFFF0), 0x20, false}, {FarPtr(0x0000, 0x0000), 0, false},
        {FarPtr(0x0000, 0x0000), pc::kMemorySize, true}, {FarPtr(0x0000, 0x0001), pc::kMemorySize, false},
        {FarPtr(0x0000, 0x0000), 0xFFFFFFFF, false},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.p.seg << ":" << r.p.off << " +" << r.bytes);
        EXPECT_EQ(m.host(r.p, r.bytes) != nullptr, r.ok);
    }
    // Without a length the address is reduced to 20 bits: 0xFFFF0 + 0x10 = 0x100000, which becomes
    // 0. The form with a length never wraps in the table above; it returns null instead.
    EXPECT_EQ(m.host(FarPtr(0xFFFF, 0x0010)), base) << "addresses wrap at 1 MiB as on an 8086";

    pc::Far<uint32_t> ticks{FarPtr(0x0040, 0x006C)};
    EXPECT_EQ(ticks.get(m), m.host(FarPtr(0x0000, 0x046C)));
    // A typed far pointer checks the whole object. Four bytes from linear 0xFFFFE would need two
    // bytes beyond the end, so the result is null rather than a value split across the wrap.
    pc::Far<uint32_t> past_end{FarPtr(0xFFFF, 0x000E)};
    EXPECT_EQ(past_end.get(m), nullptr);
}

TEST(PcMachineMemory, FarHeapAllocatesParagraphsAndRefusesBogusFrees) {
    pc::Machine m;
    FarPtr a = m.far_alloc(100);
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a.off, 0);
    // Dirty the block now, so that the zero count after it has been freed and allocated again
    // proves that the allocator clears memory it hands out a second time.
    std::memset(m.host(a, 100), 0xAA, 100);
    FarPtr b = m.far_alloc(1);
    ASSERT_FALSE(b.is_null());
    EXPECT_GE(b.seg, a.seg + 7) << "100 bytes take 7 paragraphs";
    EXPECT_LT(b.linear(), 0xA0000u) << "conventional memory";

    const uint32_t free_before = m.heap_free_bytes();
    const uint32_t used_before = m.heap_used_blocks();
    // Near misses of a real block: one byte into it, its second paragraph, an address at the top
    // of conventional memory that was never handed out, null, and a segment above the heap. A free
    // has to name the exact start of a live block, and a refused one must leave both heap counters
    // as they were.
    const FarPtr bogus[] = {a + 1, FarPtr(uint16_t(a.seg + 1), 0), FarPtr(0x9FFF, 0), FarPtr(), FarPtr(0xB800, 0)};
    for (FarPtr p : bogus) {
        SCOPED_TRACE(testing::Message() << p.seg << ":" << p.off);
        EXPECT_FALSE(m.far_free(p));
    }
    EXPECT_EQ(m.heap_free_bytes(), free_before);
    EXPECT_EQ(m.heap_used_blocks(), used_before);

    EXPECT_TRUE(m.far_free(a));
    EXPECT_FALSE(m.far_free(a)) << "freed twice";
    FarPtr again = m.far_alloc(100);
    EXPECT_EQ(again, a);
    const uint8_t* bytes = static_cast<const uint8_t*>(m.host(again, 100));
    EXPECT_EQ(std::count(bytes, bytes + 100, 0), 100) << "zero-filled";
    EXPECT_TRUE(m.far_alloc(0x100000).is_null()) << "more than memory";
}

TEST(PcMachineMemory, HeapLimitRunsOutAndItsReserveCannotBeFreed) {
    pc::Machine m;
    m.heap_limit(0);
    EXPECT_TRUE(m.far_alloc(1).is_null());
    EXPECT_FALSE(m.far_free(FarPtr(pc::kHeapSeg, 0))) << "the cut-off part is nobody's block";
    EXPECT_TRUE(m.far_alloc(1).is_null());
    EXPECT_EQ(m.heap_free_bytes(), 0u);

    pc::Machine fresh;
    // The limit is 21 paragraphs and the three blocks take 10 + 10 + 1, so they fit with nothing
    // to spare. After a and b are freed, 320 bytes need all 20 of their paragraphs in one piece,
    // which works only if the two holes join; c still holds the last paragraph.
    fresh.heap_limit(21 * 16);
    FarPtr a = fresh.far_alloc(160), b = fresh.far_alloc(160), c = fresh.far_alloc(16);
    ASSERT_FALSE(a.is_null() || b.is_null() || c.is_null());
    EXPECT_TRUE(fresh.far_alloc(1).is_null()) << "exhausted";
    EXPECT_TRUE(fresh.far_free(a));
    EXPECT_TRUE(fresh.far_free(b));
    EXPECT_EQ(fresh.far_alloc(320), a) << "neighbouring free blocks merge";
}

TEST(PcMachineMemory, ProgramImagesAreStableUntilPowerOff) {
    pc::Machine m;
    uint16_t a = m.image("driver", 1000);
    ASSERT_NE(a, 0);
    m.poke8(uint32_t(a) * 16, 0x5A);
    // Asking again under the same name returns the same segment and leaves its contents alone, as
    // the 0x5A byte shows. The next image must start at least 63 paragraphs later, since 1000
    // bytes round up to (1000 + 15) / 16 = 63. An image that cannot fit yields segment 0.
    EXPECT_EQ(m.image("driver", 1000), a);
    EXPECT_EQ(m.peek8(uint32_t(a) * 16), 0x5A);
    uint16_t b = m.image("console", 16);
    EXPECT_GE(b, a + (1000 + 15) / 16);
    EXPECT_EQ(m.image("too big", 0x100000), 0);
}

// ---------------------------------------------------------------- CPU

TEST(PcMachineCpu, InterruptFlagAndSoftwareInterrupts) {
    pc::Machine m;
    EXPECT_FALSE(m.interrupts_enabled()) << "off at power-on";
    m.sti();
    EXPECT_TRUE(m.interrupts_enabled());
    uint16_t saved = m.save_flags();
    EXPECT_EQ(saved & Regs::IF, Regs::IF);
    m.cli();
    EXPECT_EQ(m.save_flags() & Regs::IF, 0);
    m.restore_flags(saved);
    EXPECT_TRUE(m.interrupts_enabled());

    // Starts as true so that the check after the call also fails if the handler never ran.
    bool if_inside = true;
    pctest::hook(m, 0x61, [&](Regs& r) {
        if_inside = m.interrupts_enabled();
        r.ax = uint16_t(r.ax + 1);
        r.set_cf(true);
    });
    Regs r;
    r.ax = 41;
    // The handler works on the caller's registers, so AX comes back as 42. The carry flag it sets
    // also reaches the caller, although IF goes back to its value from before the interrupt.
    m.int86(0x61, r);
    EXPECT_FALSE(if_inside) << "INT clears IF";
    EXPECT_TRUE(m.interrupts_enabled()) << "IRET restores it";
    EXPECT_EQ(r.ax, 42);
    EXPECT_TRUE(r.cf());
}

TEST(PcMachineCpu, FarCallsAndChainingJumps) {
    pc::Machine m;
    std::string order;
    // A sharing handler at 2000:0000: its header holds the previous handler at +2, and it
    // chains there by a far jump.
    FarPtr prev = m.native_routine([&](Regs&) {
        order += "prev ";
        return pc::Exit::iret();
    });
    // The leading EB 10 jumps 0x10 bytes past its own two, to offset 0x12, just behind this
    // 18-byte header. That is where the native part must be installed; the double word at +2 is
    // filled in separately.
    const uint8_t header[18] = {0xEB, 0x10, 0, 0, 0, 0, 'K', 'B', 0x00, 0xEB, 0x00, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(m.host(FarPtr(0x2000, 0), 18), header, 18);
    m.poke_far(FarPtr(0x2000, 2).linear(), prev);
    m.install_native(FarPtr(0x2000, 0x12), [&](Regs&) {
        order += "sharer ";
        // The link is read from guest memory on each call, not captured beforehand, so a changed
        // link would take effect at the next interrupt.
        return pc::Exit::jump(m.peek_far(FarPtr(0x2000, 2).linear()));
    });
    m.vector_write(0x62, FarPtr(0x2000, 0));
    Regs r;
    m.int86(0x62, r);
    EXPECT_EQ(order, "sharer prev ");

    // A far-called routine ends with RETF; the flags are its own business.
    FarPtr routine = m.native_routine([&](Regs& rr) {
        m.sti();
        rr.bx = 0x1234;
        return pc::Exit::retf();
    });
    Regs c;
    m.far_call(routine, c);
    EXPECT_EQ(c.bx, 0x1234);
    EXPECT_TRUE(m.interrupts_enabled()) << "RETF pops no flags";
    EXPECT_TRUE(m.faults().empty());
}

// What dispatch makes of the bytes a vector points at.
struct CodeCase {
    const char* name;
    std::vector<uint8_t> code;  // at 2000:0000
    FarPtr native;              // where a counting routine sits, or null
    // Expected calls for a single dispatch. The test dispatches the same code twice, once by INT
    // and once by IRQ, and so ends with double this number.
    int calls;
    const char* fault;          // nullptr: none
};

class PcMachineDispatch : public ::testing::TestWithParam<CodeCase> {};

TEST_P(PcMachineDispatch, FollowsTheBytesOrRecordsAFault) {
    const CodeCase& c = GetParam();
    pc::Machine m;
    // An empty case must skip the copy, because asking for a host pointer to zero bytes gives
    // null.
    if (!c.code.empty()) std::memcpy(m.host(FarPtr(0x2000, 0), uint32_t(c.code.size())), c.code.data(), c.code.size());
    int calls = 0;
    // Installed after the copy, since some cases put the routine inside the copied bytes:
    // short_jumps_back has it at offset 2 of a 12-byte sequence.
    if (!c.native.is_null()) m.install_native(c.native, [&](Regs&) {
        ++calls;
        return pc::Exit::iret();
    });
    // As a software interrupt ...
    m.vector_write(0x60, FarPtr(0x2000, 0));
    Regs r;
    m.int86(0x60, r);
    EXPECT_EQ(calls, c.calls);
    // ... and as the handler of a hardware interrupt.
    m.vector_write(0x0D, FarPtr(0x2000, 0));
    pctest::unmask(m, 5);
    m.sti();
    // Level 5 arrives through vector 0x08 + 5 = 0x0D, set just above. The line is never lowered
    // and no EOI is sent, which is enough here because a single delivery is wanted.
    m.pic().set_line(5, 20, true);
    m.step();
    EXPECT_EQ(calls, 2 * c.calls);
    // These hold for the fault cases too: code that cannot be followed still ends its interrupt,
    // leaving no nesting behind and IF as it was.
    EXPECT_EQ(m.interrupt_depth(), 0);
    EXPECT_TRUE(m.interrupts_enabled());
    if (c.fault) {
        ASSERT_EQ(m.faults().size(), 2u);
        EXPECT_NE(m.faults()[0].find(c.fault), std::string::npos) << m.faults()[0];
    } else {
        EXPECT_TRUE(m.faults().empty()) << m.faults()[0];
    }
}

// Short jumps count from the byte after the two-byte instruction, with a signed displacement. EB
// 04 at 0 goes to 6 and EB 20 to 0x22. In short_jumps_back, EB 08 goes to 0x0A, where EB F6 (-10)
// goes from 0x0C back to 2. EB FE (-2) lands on itself. EA is followed by offset and then segment,
// low bytes first, so 00 00 00 30 means 3000:0000.
INSTANTIATE_TEST_SUITE_P(
    PcMachine, PcMachineDispatch,
    ::testing::Values(
        CodeCase{"iret", {0xCF}, {}, 0, nullptr},
        CodeCase{"native_trap", {}, FarPtr(0x2000, 0), 1, nullptr},
        CodeCase{"short_jump_forward", {0xEB, 0x04, 0x90, 0x90, 0x90, 0x90}, FarPtr(0x2000, 6), 1, nullptr},
        CodeCase{"short_jumps_back", {0xEB, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0xEB, 0xF6}, FarPtr(0x2000, 2), 1, nullptr},
        CodeCase{"far_jump", {0xEA, 0x00, 0x00, 0x00, 0x30}, FarPtr(0x3000, 0), 1, nullptr},
        CodeCase{"sharing_header",
                 {0xEB, 0x10, 0, 0, 0, 0, 'K', 'B', 0x80, 0xEB, 0x00, 0, 0, 0, 0, 0, 0, 0},
                 FarPtr(0x2000, 0x12), 1, nullptr},
        CodeCase{"garbage_byte", {0x90}, {}, 0, "no code at 2000:0000 (byte 90)"},
        CodeCase{"jump_into_zeroes", {0xEB, 0x20}, {}, 0, "no code at 2000:0022"},
        CodeCase{"endless_short_jump", {0xEB, 0xFE}, {}, 0, "endless jump"},
        CodeCase{"far_jump_to_itself", {0xEA, 0x00, 0x00, 0x00, 0x20}, {}, 0, "endless jump"},
        CodeCase{"trap_naming_no_routine", {0x0F, 0xFF, 0xFF, 0x7F}, {}, 0, "no code"},
        CodeCase{"0F_without_FF", {0x0F, 0x0B}, {}, 0, "no code"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcMachineCpu, NativeThatJumpsToItselfIsAnEndlessLoopFault) {
    pc::Machine m;
    // Declared before the routine exists and captured by reference, because its address is known
    // only once native_routine has returned. A capture by value would jump to null.
    FarPtr self;
    self = m.native_routine([&](Regs&) { return pc::Exit::jump(self); });
    m.vector_write(0x63, self);
    Regs r;
    m.int86(0x63, r);
    ASSERT_EQ(m.faults().size(), 1u);
    EXPECT_EQ(m.faults()[0], "endless jump");
}

// An interrupt requested while the interrupt flag is set strikes at the next machine
// operation, whichever it is, and before that operation takes effect; plain memory
// accesses are no operations.
TEST(PcMachineCpu, EveryMachineOperationIsAnInstructionBoundary) {
    struct Op {
        const char* name;
        std::function<void(pc::Machine&)> run;
        bool boundary;
    };
    // Static storage lets the lambda below use it without a capture.
    static uint32_t watched = 0;
    const Op ops[] = {
        {"in", [](pc::Machine& m) { m.in(0x3FD); }, true},
        {"out", [](pc::Machine& m) { m.out(0x3FF, 1); }, true},
        {"vector_read", [](pc::Machine& m) { m.vector_read(0x60); }, true},
        {"vector_write", [](pc::Machine& m) { m.vector_write(0x60, FarPtr()); }, true},
        {"ticks", [](pc::Machine& m) { m.ticks(); }, true},
        {"watch_read32", [](pc::Machine& m) { m.watch_read32(&watched); }, true},
        {"step", [](pc::Machine& m) { m.step(); }, true},
        {"save_flags", [](pc::Machine& m) { m.save_flags(); }, true},
        {"cli", [](pc::Machine& m) { m.cli(); }, true},
        {"int86", [](pc::Machine& m) { Regs r; m.int86(0x60, r); }, true},
        {"far_call", [](pc::Machine& m) { Regs r; m.far_call(pc::Bios::kDummyIret, r); }, true},
        {"peek_poke", [](pc::Machine& m) { m.poke8(0x500, uint8_t(m.peek8(0x500) + 1)); }, false},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        // A new machine for each operation, so that no pending request, mask or vector carries
        // over from the one before.
        pc::Machine m;
        int calls = 0;
        pctest::hook(m, 0x0D, [&](Regs&) {
            ++calls;
            m.pic().set_line(5, 20, false);
            m.out(0x20, 0x20);
        });
        pctest::unmask(m, 5);
        m.sti();
        // The line rises after sti, so the request is still pending when the operation starts. For
        // cli this shows the order: the interrupt is taken first and IF is cleared afterwards,
        // giving one call instead of none.
        m.pic().set_line(5, 20, true);
        op.run(m);
        EXPECT_EQ(calls, op.boundary ? 1 : 0);
    }
}

// ---------------------------------------------------------------- clock and power-on

TEST(PcMachineClock, EventsRunInTimeOrderAtTheirOwnTime) {
    pc::Machine m;
    Time t0 = m.now();
    std::vector<std::pair<std::string, Time>> ran;
    auto at = [&](Time dt, std::string name) {
        // The name is captured by value because the event runs long after this call has returned
        // and its parameter is gone.
        return m.schedule(t0 + dt, [&, name] { ran.emplace_back(name, m.now()); });
    };
    at(10 * kMicro, "c");
    at(5 * kMicro, "a");
    uint64_t gone = at(7 * kMicro, "cancelled");
    at(10 * kMicro, "d");  // same time: after c
    // An event due in the past neither gets lost nor turns the clock back: it runs first, at the
    // current time t0.
    m.schedule(t0 - kSecond, [&] { ran.emplace_back("past", m.now()); });
    m.cancel(gone);
    m.cancel(gone);  // twice is harmless
    m.run_for(20 * kMicro);
    using P = std::pair<std::string, Time>;
    EXPECT_EQ(ran, (std::vector<P>{P{"past", t0}, P{"a", t0 + 5 * kMicro}, P{"c", t0 + 10 * kMicro},
                                  P{"d", t0 + 10 * kMicro}}));
}

TEST(PcMachinePowerOn, TheCurrentMachineNeverDangles) {
    // Some other machine may already be on when the test starts, so the end state is compared with
    // this value and not with null.
    pc::Machine* outer = pc::Machine::current_or_null();
    auto a = std::make_unique<pc::Machine>();
    auto b = std::make_unique<pc::Machine>();
    auto c = std::make_unique<pc::Machine>();
    EXPECT_EQ(&pc::Machine::current(), c.get());
    EXPECT_GT(c->power_on_id(), b->power_on_id());
    b.reset();  // powered off out of order
    EXPECT_EQ(pc::Machine::current_or_null(), c.get());
    c.reset();
    EXPECT_EQ(pc::Machine::current_or_null(), a.get()) << "b is gone; a is the one still on";
    a.reset();
    EXPECT_EQ(pc::Machine::current_or_null(), outer);

    auto d = std::make_unique<pc::Machine>();
    auto e = std::make_unique<pc::Machine>();
    d.reset();
    e.reset();
    EXPECT_EQ(pc::Machine::current_or_null(), outer) << "powered off in the order they came on";
}

TEST(PcMachinePowerOn, AFreshMachineKeepsNothing) {
    {
        pc::Machine m;
        m.vector_write(0x0C, FarPtr(0x2000, 0));
        m.poke32(0x46C, 12345);
        // DLAB has to be set first: it puts the divisor latch at the base port, where the next
        // write would otherwise go to the transmitter.
        m.out(0x3F8 + UART_LCR, UART_LCR_DLAB);
        m.out(0x3F8 + UART_DLL, 0x01);
        m.out(0x21, 0x00);
        m.far_alloc(1000);
    }
    pc::Machine m;
    EXPECT_EQ(m.vector_read(0x0C), pc::Bios::kDefaultIrq);
    EXPECT_EQ(m.peek32(0x46C), 0u);
    EXPECT_EQ(m.uart(1).divisor(), 0x30);
    // 0xB8 is 1011 1000 in binary, so levels 0, 1, 2 and 6 start unmasked and the other four
    // masked.
    EXPECT_EQ(m.in(0x21), 0xB8);
    EXPECT_EQ(m.heap_used_blocks(), 0u);
}

// The operations the driver reaches the machine through.
TEST(PcMachineInterface, OperationsReachTheMachineTheDriverIsHanded) {
    pc::Config cfg;
    cfg.profile = pc::Profile::PS2;
    // Index 3 is the fourth port. With base 0 it counts as absent, and its lookup gives the same 0
    // as the out-of-range numbers 0 and 5.
    cfg.uarts[3].base = 0;
    pc::Machine m(cfg);
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    EXPECT_EQ(varnel::bda_com_base(1), 0x3F8);
    EXPECT_EQ(varnel::bda_com_base(2), 0x2F8);
    EXPECT_EQ(varnel::bda_com_base(3), 0x3E8);
    EXPECT_EQ(varnel::bda_com_base(4), 0);
    EXPECT_EQ(varnel::bda_com_base(0), 0);
    EXPECT_EQ(varnel::bda_com_base(5), 0);

    varnel::uart_write(0x3F8, UART_SCR, 0x42);
    EXPECT_EQ(m.in(0x3F8 + UART_SCR), 0x42);
    EXPECT_EQ(varnel::uart_read(0x3F8, UART_LSR), 0x60);
    varnel::pic_write_mask(0xA5);
    EXPECT_EQ(m.in(0x21), 0xA5);
    EXPECT_EQ(varnel::pic_read_mask(), 0xA5);
    // The mask 0xA5 has bit 0 set, which blocks the timer. It must be opened again here, or the
    // tick count checked after the one-second run would stand still.
    varnel::pic_write_mask(0xB8);
    varnel::vector_write(0x66, FarPtr(0x1234, 0x5678));
    // A vector is stored with the offset in the low word and the segment in the high word, at four
    // times its number: 0x66 * 4 = 0x198.
    EXPECT_EQ(m.peek32(0x66 * 4), 0x12345678u);
    EXPECT_EQ(varnel::vector_read(0x66), FarPtr(0x1234, 0x5678));

    EXPECT_EQ(varnel::ints_save() & 0x0200, 0);
    varnel::ints_enable();
    uint16_t saved = varnel::ints_save();
    EXPECT_EQ(saved & 0x0200, 0x0200);
    varnel::ints_disable();
    EXPECT_FALSE(m.interrupts_enabled());
    varnel::ints_restore(saved);
    EXPECT_TRUE(m.interrupts_enabled());

    m.run_for(kSecond);
    EXPECT_EQ(varnel::bda_ticks(), m.peek32(0x46C));
    EXPECT_GE(varnel::bda_ticks(), 18u);

    // The rearm port of level 5: a fresh edge while the level's line is high.
    varnel::ints_disable();
    m.out(0x21, 0xDF);
    m.pic().set_line(5, 20, true);
    // With interrupts off the test plays the CPU. Acknowledging consumes the latched edge and the
    // EOI ends the service, yet the line is still high, so IRR stays clear until the port at 0x2F0
    // + 5 supplies another edge.
    m.pic().acknowledge();
    m.out(0x20, 0x20);
    EXPECT_EQ(m.pic().irr() & 0x20, 0);
    varnel::io_write(0x2F5, 0x20);
    EXPECT_EQ(m.pic().irr() & 0x20, 0x20);
}

// ---------------------------------------------------------------- I/O bus

TEST(PcMachineIo, UnmappedPortsReadFFAndIgnoreWrites) {
    pc::Machine m;  // "at": no rearm ports
    for (uint16_t port : {0x0000, 0x0022, 0x02F0, 0x02F4, 0x02F7, 0x03F0, 0x03F7, 0x0400, 0x8000,
                          0xFFFF}) {
        SCOPED_TRACE(port);
        m.out(port, 0x00);
        EXPECT_EQ(m.in(port), 0xFF);
    }
    EXPECT_EQ(m.in16(0x0400), 0xFFFF);
    EXPECT_EQ(m.in(0x21), 0xB8) << "the PIC is untouched";
    EXPECT_TRUE(m.faults().empty());
}

// Arbitrary guest behaviour: random port writes and reads, vectors and code bytes, software
// interrupts with random registers. Whatever it does, the machine records faults and goes on.
TEST(PcMachineGuest, NothingAGuestDoesAborts) {
    pc::Machine m;
    uint32_t seed = 12345;
    auto rnd = [&] {
        // A fixed seed makes each run identical, so a failure can be repeated. The low 8 bits are
        // dropped because in a generator of this kind they repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const uint16_t ports[] = {0x20, 0x21, 0x2F0, 0x2F4, 0x3F8, 0x3F9, 0x3FA, 0x3FB, 0x3FC, 0x3FD, 0x3FE,
                              0x2F8, 0x2F9, 0x2FB, 0x2FC, 0x3E9, 0x2EC};
    const uint8_t services[] = {0x14, 0x15, 0x1A, 0x60, 0x61, 0x62};
    for (int i = 0; i < 20000; ++i) {
        uint32_t x = rnd();
        switch (x % 9) {
        case 0: m.out(ports[(x >> 4) % std::size(ports)], uint8_t(x >> 12)); break;
        case 1: m.out(uint16_t(x >> 4), uint8_t(x >> 20)); break;
        case 2: m.in(uint16_t(x >> 4)); break;
        // The random bytes go to the same 64 bytes at 2000:0000 that half of the random vectors
        // and all the far calls point into, so dispatch keeps meeting half-formed jumps and traps.
        case 3: m.poke8(0x20000 + (x >> 4) % 64, uint8_t(x >> 12)); break;
        case 4: {
            // Odd values pick one of the hardware vectors 0x08 to 0x0F, even ones a software
            // vector 0x60 to 0x62.
            uint8_t v = uint8_t(x >> 4) % 2 ? uint8_t(0x08 + (x >> 5) % 8) : uint8_t(0x60 + (x >> 5) % 3);
            FarPtr to = (x >> 8) % 2 ? FarPtr(0x2000, uint16_t((x >> 9) % 64)) : FarPtr::from_dword(rnd());
            m.vector_write(v, to);
            break;
        }
        case 5: {
            Regs r;
            r.ax = uint16_t(rnd());
            r.bx = uint16_t(rnd());
            // The wait is CX:DX microseconds, so these limits allow at most 3 * 65536 + 7 =
            // 196615, about 0.2 s.
            r.cx = uint16_t(rnd() % 4);  // INT 15h AH=86h waits at most a few seconds
            r.dx = uint16_t(rnd() % 8);
            m.int86(services[(x >> 4) % std::size(services)], r);
            break;
        }
        case 6: (x >> 4) % 2 ? m.sti() : m.cli(); break;
        case 7: {
            Regs r;
            m.far_call(FarPtr(0x2000, uint16_t((x >> 4) % 64)), r);
            break;
        }
        default: m.step(); break;
        }
    }
    EXPECT_LE(m.faults().size(), 100u) << "the fault log is bounded";
    EXPECT_EQ(m.interrupt_depth(), 0);
}

// ---------------------------------------------------------------- idle skip

TEST(PcMachineIdle, APollingForegroundReachesAMinuteInFewBoundaries) {
    pc::Machine m;
    // Needed for the loop to end: the count advances in the timer's interrupt handler, which
    // cannot run while IF is clear.
    m.sti();
    // A tick lasts 65536 / 1193182 s, about 54.925 ms, so 1092 of them take about 59.98 s. That is
    // where the two time bounds below come from.
    while (m.ticks() < 1092) {
    }
    EXPECT_GE(m.now(), Time(59.97 * kSecond));
    EXPECT_LT(m.now(), 60 * kSecond);
    EXPECT_LT(m.boundaries(), 300000u) << "a minute of 1 us operations would be 60 000 000";
    EXPECT_TRUE(m.faults().empty());
}

// When each new tick value is first seen, with and without the skip.
std::vector<std::pair<uint32_t, Time>> tick_sightings(bool watched, uint32_t until, uint64_t* boundaries) {
    pc::Machine m;
    auto* count = reinterpret_cast<volatile uint32_t*>(m.mem() + 0x46C);
    m.sti();
    // Seeded with tick 0, so that entry i holds tick i as long as no value is missed.
    std::vector<std::pair<uint32_t, Time>> seen{{0, m.now()}};
    while (seen.back().first < until) {
        uint32_t t = watched ? m.watch_read32(count) : m.ticks();
        if (t != seen.back().first) seen.emplace_back(t, m.now());
    }
    *boundaries = m.boundaries();
    return seen;
}

TEST(PcMachineIdle, SkippingGivesTheSameTicksAsWatching) {
    uint64_t skipping_boundaries = 0, watching_boundaries = 0;
    auto skipping = tick_sightings(false, 40, &skipping_boundaries);
    auto watching = tick_sightings(true, 40, &watching_boundaries);
    ASSERT_EQ(skipping.size(), watching.size());
    for (size_t i = 0; i < skipping.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(skipping[i].first, uint32_t(i));
        EXPECT_EQ(skipping[i].first, watching[i].first);
        // The two loops poll at different moments, so a new tick may be noticed a few microseconds
        // apart, but no more than 5.
        EXPECT_LE(std::abs(skipping[i].second - watching[i].second), 5 * kMicro);
    }
    EXPECT_LT(skipping_boundaries * 100, watching_boundaries) << "the polling loop skipped";
    Time elapsed = watching.back().second;
    EXPECT_NEAR(double(watching_boundaries), double(elapsed / kMicro), elapsed / kMicro * 0.01)
        << "the watched loop spent every microsecond";
}

// A counted loop: iterations of a watched read per tick.
std::vector<uint32_t> iterations_per_tick(int ticks) {
    pc::Machine m;
    auto* count = reinterpret_cast<volatile uint32_t*>(m.mem() + 0x46C);
    m.sti();
    uint32_t last = m.watch_read32(count);
    // Wait for a change first, so that counting starts at the edge of a tick and the partial first
    // tick is left out.
    while (m.watch_read32(count) == last) {
    }
    last = m.watch_read32(count);
    std::vector<uint32_t> per_tick;
    uint32_t n = 0;
    while (int(per_tick.size()) < ticks) {
        // Counted before the read, so the read that finds the new value belongs to the tick just
        // ended.
        ++n;
        uint32_t t = m.watch_read32(count);
        if (t != last) {
            per_tick.push_back(n);
            n = 0;
            last = t;
        }
    }
    return per_tick;
}

TEST(PcMachineIdle, ACountedLoopWithWatchedReadsNeverSkips) {
    std::vector<uint32_t> first = iterations_per_tick(12);
    std::vector<uint32_t> second = iterations_per_tick(12);
    EXPECT_EQ(first, second) << "the same on every run";
    const double tick_us = 65536.0 * 1e6 / 1193182.0;  // 54 925 us
    // The tolerance of 0.1% is about 55 reads in 54925. It covers the time taken by the timer's
    // handler and the reads spent around the first edge.
    for (uint32_t n : first) EXPECT_NEAR(double(n), tick_us, tick_us * 0.001);
}

// A counting loop's reads taken in one step (watch_while) are the reads one by one: each
// change is seen after as many reads, at the same machine time and boundary count, with
// the timer's interrupts taken in between; so is a count of n reads of a value that
// nothing changes. Only the host's work differs.
TEST(PcMachineIdle, ReadsWhileUnchangedMatchTheReadsOneByOne) {
    struct Sighting {
        uint64_t reads;
        Time at;
        uint64_t boundaries;
        bool operator==(const Sighting&) const = default;
    };
    auto run = [](bool in_one_step) {
        pc::Machine m;
        auto* count = reinterpret_cast<volatile uint32_t*>(m.mem() + 0x46C);
        volatile uint32_t one = 1;
        auto reads = [&](const volatile uint32_t* p, uint32_t v, uint64_t n) {
            if (in_one_step) return m.watch_while(p, v, n);
            uint64_t same = 0;
            while (same < n && m.watch_read32(p) == v) ++same;
            return same;
        };
        m.sti();
        std::vector<Sighting> seen;
        for (int i = 0; i < 6; ++i) {
            uint32_t v = m.watch_read32(count);
            // The members of a braced list are evaluated from left to right, so the reads are
            // finished before the time and the boundary count are taken. Reordering the fields of
            // Sighting would break this.
            seen.push_back({reads(count, v, UINT64_MAX), m.now(), m.boundaries()});
        }
        seen.push_back({reads(&one, 1, 3000000), m.now(), m.boundaries()});  // 55 ticks
        // Six changes bring the count to 6, and 3000000 reads of 1 us last about 54.6 ticks, which
        // adds at least 54. Reaching 60 proves that the timer kept interrupting during the long
        // count.
        EXPECT_GE(m.peek32(0x46C), 60u);
        return seen;
    };
    const std::vector<Sighting> one_by_one = run(false);
    const std::vector<Sighting> in_one_step = run(true);
    ASSERT_EQ(one_by_one.size(), in_one_step.size());
    for (size_t i = 0; i < one_by_one.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(one_by_one[i].reads, in_one_step[i].reads);
        EXPECT_EQ(one_by_one[i].at, in_one_step[i].at);
        EXPECT_EQ(one_by_one[i].boundaries, in_one_step[i].boundaries);
    }
    EXPECT_EQ(in_one_step.back().reads, 3000000u);
}

}  // namespace

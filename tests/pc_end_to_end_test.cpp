// COM1 and COM2 of one virtual PC joined by a null-modem cable, each served by an
// interrupt handler hooked through the vector table, while the foreground only polls; and
// the same runs repeated on fresh machines give the same line traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/machine_interface.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/null_modem.h"
#include "wire/test_peer.h"

namespace {

using pc::FarPtr;
using pc::Regs;
using pctest::kMilli;
using pctest::kSecond;
using pctest::run_until_true;
using pctest::Time;

// One serial port driven by interrupts: everything the handler does goes through the
// machine interface the driver uses.
struct Port {
    uint16_t base;
    int level;
    std::string to_send;
    // Index of the next character of to_send. The handler advances it, and in peer_session the
    // foreground does too.
    size_t next = 0;
    std::string received;
    int line_errors = 0;
    int interrupts = 0;
    std::string* trace = nullptr;

    void install(pc::Machine& m) {
        // The handler keeps a pointer to this Port and a reference to the machine, so the Port
        // must stay at the same address while the machine runs.
        FarPtr isr = m.native_routine([this, &m](Regs&) {
            ++interrupts;
            // Serves causes until bit 0 of the identification register says none is pending.
            // Returning earlier could leave the UART's request line high, and an edge-triggered
            // interrupt controller would then see no new edge.
            for (;;) {
                uint8_t iir = varnel::uart_read(base, 2);
                if (iir & 1) break;
                // Each cause is cleared by its own access: reading the line status, reading the
                // data, or reading the modem status in the default branch. A transmitter-empty
                // cause is cleared by the identification read itself, so having nothing left to
                // send does not loop.
                switch (iir & 0x06) {
                case 0x06:
                    ++line_errors;
                    varnel::uart_read(base, 5);
                    break;
                case 0x04: {
                    char c = char(varnel::uart_read(base, 0));
                    received += c;
                    if (trace) *trace += std::to_string(m.now()) + " rx " + std::to_string(base) + " " + c + "\n";
                    break;
                }
                case 0x02:
                    if (next < to_send.size()) varnel::uart_write(base, 0, uint8_t(to_send[next++]));
                    break;
                default: varnel::uart_read(base, 6); break;
                }
            }
            varnel::pic_eoi();
            return pc::Exit::iret();
        });
        varnel::vector_write(uint8_t(0x08 + level), isr);
    }
    void open(uint16_t divisor, uint8_t lcr) {
        // Bit 7 turns registers 0 and 1 into the divisor latch. It must be cleared again before
        // the interrupt enable write, which would otherwise change the divisor.
        varnel::uart_write(base, 3, uint8_t(0x80 | lcr));
        varnel::uart_write(base, 0, uint8_t(divisor));
        varnel::uart_write(base, 1, uint8_t(divisor >> 8));
        varnel::uart_write(base, 3, lcr);
        varnel::uart_write(base, 4, 0x0B);  // DTR, RTS, OUT2
        // Enabling the transmitter interrupt while the transmitter is empty raises one at once,
        // and that sends the first character.
        varnel::uart_write(base, 1, 0x07);  // received data, THR empty, line status
        varnel::pic_write_mask(uint8_t(varnel::pic_read_mask() & ~(1 << level)));
    }
};

std::string text(size_t n, unsigned seed) {
    std::string s;
    // Steps of 7 run through all 256 values before repeating, so a lost or swapped byte changes
    // the text.
    for (size_t i = 0; i < n; ++i) s += char((i * 7 + seed) & 0xFF);
    return s;
}

// frame_bits is the whole frame: 7E2 has 1 start, 7 data, 1 parity and 2 stop bits, 11 in all.
struct RunCase {
    const char* name;
    uint16_t divisor;
    uint8_t lcr;
    unsigned frame_bits;
};

struct Outcome {
    std::string trace;
    Port com1, com2;
    std::vector<wire::Frame> frames1, frames2;
    bool done = false;
    Time took = 0;
    size_t faults = 0;
};

Outcome exchange(const RunCase& c, size_t n1, size_t n2) {
    Outcome out;
    wire::NullModemCable cable;
    pctest::Tap tap1(cable.end(0), "com1", out.trace), tap2(cable.end(1), "com2", out.trace);
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    m.attach(1, &tap1);
    m.attach(2, &tap2);
    unsigned mask = (1u << (5 + (c.lcr & 3))) - 1;  // the word length
    out.com1 = Port{0x3F8, 4, text(n1, 1)};
    out.com2 = Port{0x2F8, 3, text(n2, 100)};
    for (char& ch : out.com1.to_send) ch = char(ch & mask);
    for (char& ch : out.com2.to_send) ch = char(ch & mask);
    out.com1.trace = out.com2.trace = &out.trace;
    out.com1.install(m);
    out.com2.install(m);
    out.com1.open(c.divisor, c.lcr);
    out.com2.open(c.divisor, c.lcr);
    Time t0 = m.now();
    varnel::ints_enable();
    // The foreground only polls the clock.
    out.done = run_until_true(m, [&] {
        return out.com2.received.size() == n1 && out.com1.received.size() == n2;
    }, 10 * kSecond);
    out.took = m.now() - t0;
    out.frames1 = tap1.frames();
    out.frames2 = tap2.frames();
    out.faults = m.faults().size();
    return out;
}

class PcEndToEnd : public ::testing::TestWithParam<RunCase> {};

TEST_P(PcEndToEnd, InterruptHandlersExchangeEveryByteInOrderOverANullModem) {
    const RunCase& c = GetParam();
    const size_t n1 = 400, n2 = 250;
    Outcome o = exchange(c, n1, n2);
    ASSERT_TRUE(o.done) << "COM2 got " << o.com2.received.size() << ", COM1 got " << o.com1.received.size();
    EXPECT_EQ(o.com2.received, o.com1.to_send);
    EXPECT_EQ(o.com1.received, o.com2.to_send);
    EXPECT_EQ(o.com1.line_errors, 0);
    EXPECT_EQ(o.com2.line_errors, 0) << "no overrun, no framing error";
    EXPECT_EQ(o.faults, 0u);
    // The handlers kept each transmitter busy: every frame starts where the one before ended.
    for (const auto* frames : {&o.frames1, &o.frames2}) {
        for (size_t i = 1; i < frames->size(); ++i) ASSERT_EQ((*frames)[i].start, (*frames)[i - 1].end) << i;
    }
    ASSERT_EQ(o.frames1.size(), n1);
    double frame_ns = double(c.frame_bits) * c.divisor * 1e9 / 115200;
    // COM1 sends the longer text and so sets the duration. At divisor 12 a frame takes 10 * 12 /
    // 115200 s, about 1.04 ms, and 400 of them about 417 ms.
    EXPECT_NEAR(double(o.took), n1 * frame_ns, frame_ns * 2);
    EXPECT_GT(o.com1.interrupts, int(n2)) << "a receive interrupt for every byte, at least";
}

INSTANTIATE_TEST_SUITE_P(PcEndToEnd, PcEndToEnd,
                         ::testing::Values(RunCase{"b9600_8N1", 0x000C, 0x03, 10},
                                           RunCase{"b115200_8N1", 0x0001, 0x03, 10},
                                           RunCase{"b2400_7E2", 0x0030, 0x1E, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

// A test peer on COM1 sends characters, errors and a break and works the modem lines while
// the handler echoes what it receives; the peer's trace of the line, twice.
std::string peer_session() {
    wire::TestPeer peer{wire::BitRate::from_divisor(0x0C)};
    pc::Machine m;
    varnel::OnDriverPc on_pc{m};  // as the driver's entry points hand it
    m.attach(1, &peer);
    Port com1{0x3F8, 4};
    std::string log;
    com1.trace = &log;
    com1.install(m);
    com1.open(0x0C, 0x03);
    varnel::uart_write(0x3F8, 1, 0x0F);
    varnel::ints_enable();
    Time t = m.now() + kMilli;
    t = peer.inject_run(t, "hello");
    peer.inject(t + 3 * kMilli, 'x', false, true);
    peer.inject_break(t + 10 * kMilli, 4 * kMilli);
    peer.set_lines_at(t + 20 * kMilli, wire::kCTS | wire::kDSR);
    peer.set_line_at(t + 25 * kMilli, wire::kRI, true);
    peer.set_line_at(t + 26 * kMilli, wire::kRI, false);
    peer.inject_run(t + 30 * kMilli, "bye");
    // Echo from the foreground, as a program polling its receive buffer would.
    size_t echoed = 0;
    run_until_true(m, [&] {
        if (echoed < com1.received.size()) {
            com1.to_send += com1.received[echoed++];
            if (com1.next + 1 == com1.to_send.size() && (varnel::uart_read(0x3F8, 5) & 0x20)) {
                varnel::uart_write(0x3F8, 0, uint8_t(com1.to_send[com1.next++]));
            }
        }
        return m.now() > t + 60 * kMilli;
    }, kSecond);
    return peer.trace() + log + "errors " + std::to_string(com1.line_errors) + "\n";
}

TEST(PcEndToEndDeterminism, TheSameRunGivesTheSameLineTrace) {
    const RunCase c{"b115200_8N1", 0x0001, 0x03, 10};
    Outcome a = exchange(c, 120, 80);
    Outcome b = exchange(c, 120, 80);
    ASSERT_TRUE(a.done);
    EXPECT_GT(a.trace.size(), 200u * 10);
    EXPECT_EQ(a.trace, b.trace);

    std::string first = peer_session();
    std::string second = peer_session();
    // Shows that the break and the echo really happened; two traces that both lacked them would
    // still compare equal.
    EXPECT_NE(first.find("peer break on"), std::string::npos) << first;
    EXPECT_NE(first.find("dte sent 0x65"), std::string::npos) << "the echo went out";
    EXPECT_EQ(first, second);
}

}  // namespace

// The virtual PC's own costs: one instruction boundary, and a full-duplex null-modem
// transfer at 19200 bit/s 8N1 with interrupt-driven handlers on both ports.
#include <benchmark/benchmark.h>

#include <string>

#include "pc/machine.h"
#include "pc/uart.h"
#include "wire/null_modem.h"

namespace {

// Cost of one instruction boundary with nothing due: the foreground stepping.
void BM_InstructionBoundary(benchmark::State& state) {
    pc::Machine m;
    m.cli();  // nothing is delivered; the timer's edges still come due
    for (auto _ : state) m.step();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstructionBoundary);

// A port I/O boundary (an IIR read of an idle UART).
void BM_PortRead(benchmark::State& state) {
    pc::Machine m;
    m.cli();
    for (auto _ : state) benchmark::DoNotOptimize(m.in(0x3FA));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortRead);

// Each port sends an endless pattern and receives the other's, by interrupts; the
// foreground only polls. Reports virtual seconds per host second.
struct DuplexPort {
    uint16_t base;
    uint8_t next = 0;
    uint64_t received = 0;
    uint8_t expect = 0;
    uint64_t errors = 0;
};

pc::Exit serve(pc::Machine& m, DuplexPort& p) {
    m.sti();
    for (;;) {
        uint8_t id = m.in(uint16_t(p.base + 2));
        if (id & 1) break;
        if (id == 4) {
            uint8_t c = m.in(p.base);
            if (c != p.expect) ++p.errors;
            p.expect = uint8_t(c + 1);
            ++p.received;
        } else if (id == 2) {
            m.out(p.base, p.next++);
        } else if (id == 6) {
            m.in(uint16_t(p.base + 5));
        } else {
            m.in(uint16_t(p.base + 6));
        }
    }
    m.cli();
    m.out(0x20, 0x20);
    return pc::Exit::iret();
}

void setup(pc::Machine& m, DuplexPort& p, uint8_t level) {
    uint16_t b = p.base;
    m.out(uint16_t(b + 3), 0x80);
    m.out(b, 6);  // 19200 bit/s
    m.out(uint16_t(b + 1), 0);
    m.out(uint16_t(b + 3), 0x03);
    m.out(uint16_t(b + 4), 0x0B);  // DTR, RTS, OUT2
    m.vector_write(uint8_t(8 + level), m.native_routine([&m, &p](pc::Regs&) { return serve(m, p); }));
    m.out(0x21, uint8_t(m.in(0x21) & ~(1 << level)));
    m.out(uint16_t(b + 1), 0x03);  // received data, THR empty
}

void BM_NullModemDuplex19200(benchmark::State& state) {
    const wire::Time kSpan = 60 * wire::kSecond;
    uint64_t chars = 0, errors = 0;
    for (auto _ : state) {
        pc::Machine m;
        wire::NullModemCable cable;
        m.attach(1, &cable.end(0));
        m.attach(2, &cable.end(1));
        DuplexPort a{0x3F8}, b{0x2F8};
        setup(m, a, 4);
        setup(m, b, 3);
        m.sti();
        wire::Time until = m.now() + kSpan;
        while (m.now() < until) m.step();
        chars += a.received + b.received;
        errors += a.errors + b.errors;
    }
    state.counters["virtual_s_per_iter"] = 60;
    state.counters["chars_per_iter"] = benchmark::Counter(double(chars) / state.iterations());
    state.counters["errors"] = double(errors);
}
BENCHMARK(BM_NullModemDuplex19200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

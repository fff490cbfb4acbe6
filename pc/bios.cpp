#include "pc/bios.h"

#include "wire/serial_reg.h"

#include <time.h>

#include "pc/dos.h"
#include "pc/pic.h"
#include "pc/uart.h"

namespace pc {

using namespace serial_reg;

namespace {
constexpr int kTimerSource = 31;  // the PIC source bit of timer channel 0
constexpr uint16_t kSerialDivisor[8] = {0x0417, 0x0300, 0x0180, 0x00C0, 0x0060, 0x0030, 0x0018, 0x000C};
}  // namespace

// Ports 0x40-0x43 of the 8253/8254 timer: channel 0's count can be latched and read
// (what a program times itself with while interrupts are off). Its mode and reload are
// fixed as the BIOS programs them.
class TimerPorts final : public IoDevice {
public:
    explicit TimerPorts(const Bios& bios) : bios_(bios) {}
    uint8_t io_read(uint16_t port) override {
        if (port != 0x40) return 0xFF;
        uint16_t v = latched_ ? latch_ : bios_.timer0_count();
        uint8_t b = high_next_ ? uint8_t(v >> 8) : uint8_t(v);
        if (high_next_) latched_ = false;
        high_next_ = !high_next_;
        return b;
    }
    void io_write(uint16_t port, uint8_t v) override {
        if (port != 0x43) return;
        if ((v & 0xC0) == 0x00 && (v & 0x30) == 0x00) {  // latch channel 0
            latch_ = bios_.timer0_count();
            latched_ = true;
            high_next_ = false;
        } else if ((v & 0xC0) == 0x00) {
            high_next_ = false;  // channel 0 reprogrammed: the read order starts again
        }
    }

private:
    const Bios& bios_;
    uint16_t latch_ = 0;
    bool latched_ = false;
    bool high_next_ = false;
};

Bios::Bios(Machine& m) : m_(m) {}

uint16_t Bios::timer0_count() const {
    Time since = m_.now() - timer_origin_;
    if (since < 0) since = 0;
    auto clocks = uint64_t((unsigned __int128)since * 1193182ull / 1000000000ull);
    return uint16_t(65536 - 2 * (clocks % 32768));
}

FarPtr Bios::set_service(uint8_t n, Native fn) {
    FarPtr at(0xF000, uint16_t(rom_next_));
    rom_next_ += 8;
    m_.install_native(at, std::move(fn));
    m_.poke_far(uint32_t(n) * 4, at);
    return at;
}

void Bios::power_on() {
    Machine& m = m_;
    // ROM bytes that other programs look at.
    m.poke8(kDummyIret.linear(), 0xCF);
    m.poke8(kModelByte.linear(), 0xFC);
    m.install_native(kDefaultIrq, [this](Regs& r) { return default_irq(r); });
    bool ps2 = m.profile() == Profile::PS2;
    if (ps2) m.poke16(kDefaultIrqWord.linear(), kDefaultIrq.off);
    const uint8_t table[10] = {8, 0, 0xFC, uint8_t(ps2 ? 0x04 : 0x01), 0x00,
                               uint8_t(ps2 ? 0x76 : 0x70), 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) m.poke8(kConfigTable.linear() + i, table[i]);

    install_vectors();

    // BIOS data area.
    int ports = 0;
    for (int i = 0; i < 4; ++i) {
        uint16_t base = m.config().uarts[i].base;
        m.poke16(bda::kComBase + 2 * i, base);
        if (base) ++ports;
        m.poke8(bda::kComTimeout + i, 1);
    }
    m.poke16(bda::kEquipment, uint16_t(ports << 9));
    m.poke16(bda::kKbdHead, 0x1E);
    m.poke16(bda::kKbdTail, 0x1E);
    m.poke16(bda::kKbdStart, 0x1E);
    m.poke16(bda::kKbdEnd, 0x3E);
    m.poke32(bda::kTicks, m.config().start_ticks % kTicksPerDay);
    install_console_services(m);  // INT 10h, 16h, 21h and the screen

    // Every UART at 2400 bit/s, 8 data bits, no parity, one stop bit (its reset state).
    // The 8259A: timer, keyboard, cascade and diskette levels enabled.
    m.pic().io_write(0x21, 0xB8);
    timer_ports_ = std::make_unique<TimerPorts>(*this);
    m.map_io(0x40, 4, timer_ports_.get());
    start_timer();
}

void Bios::install_vectors() {
    Machine& m = m_;
    for (int n = 0; n < 256; ++n) m.poke_far(uint32_t(n) * 4, kDummyIret);
    for (int n = 0x09; n <= 0x0F; ++n) m.poke_far(uint32_t(n) * 4, kDefaultIrq);
    set_service(0x08, [this](Regs& r) { return int08(r); });
    set_service(0x14, [this](Regs& r) { return int14(r); });
    set_service(0x15, [this](Regs& r) { return int15(r); });
    set_service(0x1A, [this](Regs& r) { return int1a(r); });
}

// ---------------------------------------------------------------- timer

Time Bios::tick_time(uint64_t k) const {
    return timer_origin_ + Time((unsigned __int128)k * 65536ull * 1000000000ull / 1193182ull);
}

void Bios::start_timer() {
    if (m_.config().clock == ClockMode::Real) {
        // The tick count starts from the host's time since local midnight.
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local;
        time_t secs = ts.tv_sec;
        localtime_r(&secs, &local);
        Time since_midnight = (Time(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * wire::kSecond +
                              ts.tv_nsec;
        auto ticks = (unsigned __int128)since_midnight * 1193182ull / (65536ull * 1000000000ull);
        m_.poke32(bda::kTicks, uint32_t(ticks % kTicksPerDay));
        // Place the phase so the next tick falls where the host's clock says.
        Time next = Time((ticks + 1) * 65536ull * 1000000000ull / 1193182ull);
        timer_origin_ = 0;
        timer_origin_ = m_.now() + (next - since_midnight) - tick_time(1);
    }
    timer_k_ = 1;
    m_.schedule(tick_time(timer_k_), [this] { timer_edge(true); });
}

// Channel 0 runs in square-wave mode: its output rises once a period and falls halfway.
void Bios::timer_edge(bool rise) {
    m_.pic().set_line(0, kTimerSource, rise);
    if (rise) {
        ++ticks_raised_;
        Time half = (tick_time(timer_k_ + 1) - tick_time(timer_k_)) / 2;
        m_.schedule(m_.now() + half, [this] { timer_edge(false); });
    } else {
        ++timer_k_;
        m_.schedule(tick_time(timer_k_), [this] { timer_edge(true); });
    }
}

Exit Bios::int08(Regs&) {
    Machine& m = m_;
    m.sti();
    uint32_t t = m.peek32(bda::kTicks) + 1;
    if (t >= kTicksPerDay) {
        t = 0;
        m.poke8(bda::kMidnight, 1);
    }
    m.poke32(bda::kTicks, t);
    Regs user;
    m.int86(0x1C, user);
    m.cli();
    m.out(0x20, 0x20);
    return Exit::iret();
}

// An interrupt nobody hooked: remember its level, mask it and end it. A spurious one (no
// level in service) only returns.
Exit Bios::default_irq(Regs&) {
    Machine& m = m_;
    m.out(0x20, 0x0B);
    uint8_t isr = m.in(0x20);
    if (!isr) {
        m.poke8(bda::kIntrFlag, 0xFF);
        return Exit::iret();
    }
    int level = __builtin_ctz(isr);
    m.poke8(bda::kIntrFlag, isr);
    if (level != 0) m.out(0x21, uint8_t(m.in(0x21) | 1 << level));
    m.out(0x20, 0x20);
    return Exit::iret();
}

// ---------------------------------------------------------------- services

template <class Cond>
bool Bios::wait_for(Cond cond, uint8_t seconds) {
    Time deadline = m_.now() + Time(seconds ? seconds : 1) * wire::kSecond;
    uint64_t wake = m_.schedule(deadline, [] {});
    Machine::Waiting waiting(m_);  // the ROM polls the line until it is ready or time is up
    bool ok = false;
    for (;;) {
        if (cond()) {
            ok = true;
            break;
        }
        if (m_.now() >= deadline) break;
    }
    m_.cancel(wake);
    return ok;
}

Exit Bios::int14(Regs& r) {
    Machine& m = m_;
    m.sti();
    if (r.dx > 3) return Exit::iret();
    uint16_t base = m.peek16(bda::kComBase + 2 * r.dx);
    if (!base) return Exit::iret();
    uint8_t timeout = m.peek8(bda::kComTimeout + r.dx);
    auto reg = [base](uint8_t offset) { return uint16_t(base + offset); };
    // INT 14h's time-out bit: bit 7 of the line status it returns.
    constexpr uint8_t kTimedOut = 0x80;
    auto status = [&] {
        uint8_t lsr = m.in(reg(UART_LSR));
        uint8_t msr = m.in(reg(UART_MSR));
        r.ax = uint16_t(lsr << 8 | msr);
    };
    switch (r.ah()) {
    case 0: {
        uint16_t div = kSerialDivisor[r.al() >> 5];
        // The divisor latch is selected with interrupts off: a driver's handler for the
        // port would read the latch as received data, data ready would never clear, and
        // its loop would never end.
        m.cli();
        m.out(reg(UART_LCR), UART_LCR_DLAB);
        m.out(reg(UART_DLL), uint8_t(div));
        m.out(reg(UART_DLM), uint8_t(div >> 8));
        m.out(reg(UART_LCR), uint8_t(r.al() & (UART_LCR_WLEN | UART_LCR_STOP | UART_LCR_PARITY | UART_LCR_EPAR)));
        m.sti();
        m.out(reg(UART_IER), 0);
        status();
        break;
    }
    case 1: {
        uint8_t ch = r.al();
        m.out(reg(UART_MCR), UART_MCR_DTR | UART_MCR_RTS);  // OUT2 off, as the ROM does
        constexpr uint8_t dsr_cts = UART_MSR_DSR | UART_MSR_CTS;
        bool ok = wait_for([&] { return (m.in(reg(UART_MSR)) & dsr_cts) == dsr_cts; }, timeout) &&
                  wait_for([&] { return (m.in(reg(UART_LSR)) & UART_LSR_THRE) != 0; }, timeout);
        uint8_t lsr = m.in(reg(UART_LSR));
        if (ok) m.out(reg(UART_TX), ch);
        else lsr |= kTimedOut;
        r.ax = uint16_t(lsr << 8 | ch);
        break;
    }
    case 2: {
        m.out(reg(UART_MCR), UART_MCR_DTR);
        // The status read that shows data ready carries the character's errors (the read
        // cleared them in the UART), so it is the one returned.
        uint8_t lsr = 0;
        bool dsr = wait_for([&] { return (m.in(reg(UART_MSR)) & UART_MSR_DSR) != 0; }, timeout);
        bool ok = dsr && wait_for([&] {
            lsr = m.in(reg(UART_LSR));
            return (lsr & UART_LSR_DR) != 0;
        }, timeout);
        if (!dsr) lsr = m.in(reg(UART_LSR));
        uint8_t ch = ok ? m.in(reg(UART_RX)) : 0;
        lsr &= UART_LSR_BRK_ERROR_BITS;
        if (!ok) lsr |= kTimedOut;
        r.ax = uint16_t(lsr << 8 | ch);
        break;
    }
    case 3: status(); break;
    default: break;
    }
    return Exit::iret();
}

Exit Bios::int15(Regs& r) {
    Machine& m = m_;
    switch (r.ah()) {
    case 0xC0:
        r.es = kConfigTable.seg;
        r.bx = kConfigTable.off;
        r.set_ah(0);
        r.set_cf(false);
        return Exit::iret();
    case 0x86: {
        m.sti();
        Time us = Time(uint32_t(r.cx) << 16 | r.dx);
        m.run_until(m.now() + us * wire::kMicro);
        r.set_ah(0);
        r.set_cf(false);
        return Exit::iret();
    }
    default:
        r.set_ah(0x86);
        r.set_cf(true);
        return Exit::iret();
    }
}

Exit Bios::int1a(Regs& r) {
    Machine& m = m_;
    switch (r.ah()) {
    case 0: {
        uint32_t t = m.peek32(bda::kTicks);
        r.cx = uint16_t(t >> 16);
        r.dx = uint16_t(t);
        r.ax = m.peek8(bda::kMidnight);
        m.poke8(bda::kMidnight, 0);
        r.set_cf(false);
        break;
    }
    case 1:
        m.poke32(bda::kTicks, (uint32_t(r.cx) << 16 | r.dx) % kTicksPerDay);
        m.poke8(bda::kMidnight, 0);
        r.set_cf(false);
        break;
    default: r.set_cf(true); break;
    }
    return Exit::iret();
}

}  // namespace pc

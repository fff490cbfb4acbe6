// Small helpers for the tests of the virtual PC: register access by name, waiting in
// machine time, and interrupt handlers that are native routines hooked through the vector
// table.
//
// A plug (test peer, cable) must outlive the Machine it is plugged into: declare it first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "wire/connector.h"
#include "wire/serial_reg.h"

namespace pctest {

// A machine whose time follows the host's clock (tests of host endpoints).
inline pc::Config real_clock() {
    pc::Config cfg;
    cfg.clock = pc::ClockMode::Real;
    return cfg;
}

using wire::kMicro;
using wire::kMilli;
using wire::kSecond;
using wire::Time;

// The registers of the UART at `base`, reached through the I/O bus (each access is an
// instruction boundary, as on the real machine).
struct UartPorts {
    pc::Machine& m;
    uint16_t base;
    uint8_t rd(uint8_t off) const { return m.in(uint16_t(base + off)); }
    void wr(uint8_t off, uint8_t v) const { m.out(uint16_t(base + off), v); }
    // Divisor latch and line control in the usual order.
    void set_line(uint16_t divisor, uint8_t lcr) const {
        using namespace serial_reg;
        wr(UART_LCR, uint8_t(lcr | UART_LCR_DLAB));
        wr(UART_DLL, uint8_t(divisor));
        wr(UART_DLM, uint8_t(divisor >> 8));
        wr(UART_LCR, lcr);
    }
};

// The foreground runs instruction boundaries until cond() holds or `limit` of machine time
// has passed; whether cond() held. A wake-up at the limit lets the idle skip reach it.
template <class Cond>
bool run_until_true(pc::Machine& m, Cond cond, Time limit) {
    Time end = m.now() + limit;
    uint64_t wake = m.schedule(end, [] {});
    bool ok = false;
    while (!(ok = cond()) && m.now() < end) m.step();
    m.cancel(wake);
    return ok;
}

// Points vector n at a native routine that runs body and returns with IRET.
inline pc::FarPtr hook(pc::Machine& m, uint8_t vector, std::function<void(pc::Regs&)> body) {
    pc::FarPtr at = m.native_routine([body = std::move(body)](pc::Regs& r) {
        body(r);
        return pc::Exit::iret();
    });
    m.vector_write(vector, at);
    return at;
}

// The 8259A's in-service register, read the way a program reads it (OCW3, then port 0x20);
// the read mode goes back to the request register afterwards.
inline uint8_t read_isr(pc::Machine& m) {
    m.out(0x20, 0x0B);
    uint8_t v = m.in(0x20);
    m.out(0x20, 0x0A);
    return v;
}

inline void unmask(pc::Machine& m, int level) { m.out(0x21, uint8_t(m.in(0x21) & ~(1 << level))); }
inline void mask(pc::Machine& m, int level) { m.out(0x21, uint8_t(m.in(0x21) | 1 << level)); }

// Sits between a UART and another plug (a cable end) and writes down what the UART puts on
// its lines, with machine times, before passing it on.
class Tap final : public wire::Plug {
public:
    Tap(wire::Plug& inner, std::string name, std::string& trace) : inner_(inner), name_(std::move(name)), trace_(trace) {}
    const std::vector<wire::Frame>& frames() const { return frames_; }

    void plugged_into(wire::Connector* c) override {
        conn_ = c;
        if (c) note("plugged, out %02X", c->outputs());
        inner_.plugged_into(c);
    }
    void transmitted(const wire::Frame& f) override {
        frames_.push_back(f);
        note("tx %02X until %lld", f.data, static_cast<long long>(f.end));
        inner_.transmitted(f);
    }
    void break_changed(bool on) override {
        note(on ? "break on" : "break off");
        inner_.break_changed(on);
    }
    void outputs_changed(uint8_t lines) override {
        note("out %02X", lines);
        inner_.outputs_changed(lines);
    }

private:
    template <class... A>
    void note(const char* fmt, A... args) {
        char buf[96];
        int n = std::snprintf(buf, sizeof buf, "%lld %s ", static_cast<long long>(conn_ ? conn_->clock().now() : 0),
                              name_.c_str());
        std::snprintf(buf + n, sizeof buf - size_t(n), fmt, args...);
        trace_ += buf;
        trace_ += '\n';
    }
    wire::Plug& inner_;
    std::string name_;
    std::string& trace_;
    wire::Connector* conn_ = nullptr;
    std::vector<wire::Frame> frames_;
};

}  // namespace pctest

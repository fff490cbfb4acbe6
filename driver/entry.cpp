// The driver's segment (loaded with the program), level0_call, level0_entry with its
// first-call initialisation and service dispatch, validation, and option 11.
#include <cstring>

#include "driver/internal.h"

namespace varnel::driver {

namespace {

// Declared ahead of their definitions at the end of the file because the Loader's callbacks refer
// to them.
Exit isr_stub_routine(int n);
Exit isr_reset_routine(int n);

// Loading the program: the driver's static data and code bytes in PC memory. Everything
// else (the records, the globals) is zero until the first call.
struct Loader {
    Loader() {
        pc::Machine::on_power_on([](pc::Machine& m) {
            uint16_t seg = m.image("varnel.level0", kSegmentSize);
            for (int n = 1; n <= 4; ++n) {
                uint32_t at = pc::FarPtr(seg, uint16_t(kStubsOff + (n - 1) * kStubStride)).linear();
                const uint8_t header[18] = {0xEB, 0x10, 0, 0, 0, 0, 'K', 'B', 0x80, 0xEB, 0x14};
                std::memcpy(m.mem() + at, header, sizeof header);
                m.install_native(pc::FarPtr::normal(at + kStubCode), [n, &m](pc::Regs&) {
                    OnDriverPc on(m);
                    return isr_stub_routine(n);
                });
                m.install_native(pc::FarPtr::normal(at + kStubReset), [n, &m](pc::Regs&) {
                    OnDriverPc on(m);
                    return isr_reset_routine(n);
                });
            }
            m.install_native(pc::FarPtr(seg, kEntryOff), [&m](pc::Regs& r) {
                OnDriverPc on(m);
                level0_entry(r);
                return pc::Exit::retf();
            });
            // level0_int_entry: a short jump over eight bytes, then the entry, then IRET.
            uint32_t ie = pc::FarPtr(seg, kIntEntryOff).linear();
            const uint8_t head[10] = {0xEB, 0x08, 0x10, 0, 0, 0, 0, 0, 0, 0};
            std::memcpy(m.mem() + ie, head, sizeof head);
            m.install_native(pc::FarPtr(seg, uint16_t(kIntEntryOff + 10)), [&m](pc::Regs& r) {
                OnDriverPc on(m);
                level0_entry(r);
                return pc::Exit::iret();
            });
        });
    }
} loader;

// Runs once per power-on, from the first level0_entry. The saved vector fields are not reset, as
// they mean something only while kApiHooked is set.
void driver_init() {
    for (int n = 1; n <= 4; ++n) {
        PORT* p = port_record(n);
        std::memset(p, 0, sizeof(PORT));
        p->port_no = uint16_t(n);
        p->break_ms = 250;
        FarPtr stub = isr_stub(n);
        p->isr_entry_off = stub.off;
        p->isr_entry_seg = stub.seg;
    }
    Globals* g = globals();
    g->api_hooked = 0;
    g->share_evaluated = 0;
    g->share_result = 0;
}

void refuse(Call& c) { c.code = RC_INVALID; }

using Service = void (*)(Call&);
// Indexed by the function code in AL, so the order must follow the L0_ values and the size must
// match the limit tested in level0_entry.
constexpr Service kServices[10] = {popen_l0, close_l0, write_l0, read_l0, setop_l0,
                                   retop_l0, ctrl_l0,  refuse,   refuse,  open_l0};

}  // namespace

uint16_t segment() {
    pc::Machine& m = driver_pc();
    return m.image("varnel.level0", kSegmentSize);
}

Globals* globals() {
    return static_cast<Globals*>(driver_pc().host(pc::FarPtr(segment(), kGlobalsOff), sizeof(Globals)));
}

PORT* port_record(int n) {
    return static_cast<PORT*>(driver_pc().host(port_far(n), sizeof(PORT)));
}

FarPtr port_far(int n) { return FarPtr(segment(), uint16_t(kPortsOff + (n - 1) * kPortStride)); }
FarPtr isr_stub(int n) { return FarPtr(segment(), uint16_t(kStubsOff + (n - 1) * kStubStride)); }
SHARE_HEADER* stub_header(int n) {
    return static_cast<SHARE_HEADER*>(driver_pc().host(isr_stub(n), sizeof(SHARE_HEADER)));
}
FarPtr entry_address() { return FarPtr(segment(), kEntryOff); }
FarPtr int_entry_address() { return FarPtr(segment(), kIntEntryOff); }

void level0_entry(pc::Regs& r) {
    uint16_t saved = ints_save();
    Globals* g = globals();
    if (g->first_call == 0) {
        driver_init();
        g->first_call = 1;
    }
    Call c{r};
    c.port = r.ah();
    uint8_t fn = r.al();
    if (fn >= 10) c.code = RC_INVALID;
    else kServices[fn](c);
    r.set_al(c.code);
    ints_restore(saved);
}

PORT* check_port(Call& c) {
    if (int8_t(c.port) < 1 || c.port > 4) {
        c.code = RC_BAD_PORT;
        return nullptr;
    }
    return port_record(c.port);
}

PORT* check_open(Call& c) {
    PORT* p = check_port(c);
    if (!p) return nullptr;
    if (!(p->flags & F_OPEN)) {
        c.code = RC_NOT_OPEN;
        return nullptr;
    }
    return p;
}

PORT* check_value(Call& c, uint8_t low, uint8_t high) {
    if (c.value < low || c.value > high) {
        c.code = RC_BAD_VALUE;
        return nullptr;
    }
    return check_open(c);
}

FarPtr vector_get(uint8_t n) { return vector_read(n); }

FarPtr vector_swap(uint8_t n, FarPtr handler) {
    uint16_t saved = ints_save();
    // No interrupt may come between reading the old vector and writing the new one. Restoring the
    // saved flags, rather than enabling, keeps interrupts off for a caller that had them off.
    ints_disable();
    FarPtr old = vector_read(n);
    vector_write(n, handler);
    ints_restore(saved);
    return old;
}

// A nonzero value hooks that vector, and 0 unhooks it. While hooked, a further nonzero value
// changes nothing: after 0x60, a call with 0x61 is ignored until a 0 has released 0x60.
void option11_set(Call& c) {
    Globals* g = globals();
    if (c.value != 0) {
        if (g->api_hooked & kApiHooked) return;
        g->api_vector = c.value;
        FarPtr old = vector_swap(c.value, int_entry_address());
        g->api_old_vector_seg = old.seg;
        g->api_old_vector_off = old.off;
        g->api_hooked |= kApiHooked;
    } else if (g->api_hooked & kApiHooked) {
        vector_swap(uint8_t(g->api_vector), FarPtr(g->api_old_vector_seg, g->api_old_vector_off));
        g->api_hooked &= uint16_t(~kApiHooked);
    }
}

uint8_t queue_byte(const PORT* p, uint16_t off) { return driver_pc().peek8(FarPtr(p->buf_seg, off)); }
void set_queue_byte(const PORT* p, uint16_t off, uint8_t v) {
    driver_pc().poke8(FarPtr(p->buf_seg, off), v);
}

namespace {

// When isr_body declines, it has sent no end of interrupt. The jump leaves the interrupt frame on
// the stack, so the previous handler finishes the interrupt and its IRET returns to the
// interrupted program. Its address is read from the header each time.
Exit isr_stub_routine(int n) {
    if (isr_body(port_record(n), n)) return pc::Exit::iret();
    SHARE_HEADER* h = stub_header(n);
    return pc::Exit::jump(FarPtr(h->prev_handler_seg, h->prev_handler_off));
}

// Ends with RETF, so it must be reached by a far call, not as an interrupt.
Exit isr_reset_routine(int n) {
    uint16_t saved = ints_save();
    port_reset(port_record(n));
    ints_restore(saved);
    return pc::Exit::retf();
}

}  // namespace

}  // namespace varnel::driver

extern "C" uint16_t level0_call(LEVEL0_REGS* x) {
    using namespace varnel;
    pc::Regs r;
    r.ax = x->ax;
    r.bx = x->bx;
    r.cx = x->cx;
    r.dx = x->dx;
    r.si = x->si;
    r.di = x->di;
    r.ds = x->ds;
    r.es = x->es;
    pc::Machine& m = driver_pc();
    switch (r.al()) {
    case L0_BIOS_SERIAL:
        r.ax = r.cx;
        r.dx = uint16_t(r.dx - 1);
        r.ax = bios_serial(r.ah(), r.al(), r.dx);
        break;
    case L0_BIOS_TICKS: {
        r.ax = 0;
        BiosTicks t = bios_ticks();
        r.cx = uint16_t(t.ticks >> 16);
        r.dx = uint16_t(t.ticks);
        r.set_al(t.midnight);
        break;
    }
    default: m.far_call(driver::entry_address(), r); break;
    }
    x->ax = r.ax;
    x->bx = r.bx;
    x->cx = r.cx;
    x->dx = r.dx;
    x->si = r.si;
    x->di = r.di;
    x->ds = r.ds;
    x->es = r.es;
    return r.ax;
}

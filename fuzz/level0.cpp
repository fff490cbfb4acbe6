// libFuzzer target: the level-0 driver through level0_call (and the software-interrupt
// entry once option 11 has installed it), with arbitrary register images interleaved with
// arbitrary line input, breaks, modem-line changes and frame formats from test peers on all
// four COM connectors, and time passing.
//
// A caller's addresses are its own business, so the far addresses a call hands the driver
// (DS:SI of a queue buffer, a block to write from or to read into) are taken into an arena
// of PC memory kept for them; option 11 gets a vector that nothing else uses (60h-6Fh).
// Everything else of the image is as the input gives it. Checked after every step:
// - PC memory changed only where the driver may write: its globals, PORT records and
//   sharing headers, the vectors of the interrupt levels and of option 11, the BIOS tick
//   count, the queue buffers of open ports, and the destination of the read just made
//   (memory is compared with a copy taken before the step); and the ROM's mark of a
//   spurious interrupt;
// - no PORT record has S_INTERNAL set, and no read reports it or gives code 255;
// - every call returns within 2 ms of machine time, and 25 us a byte of a block transfer,
//   the break length for a break, the wait for an idle transmitter of open and close, and
//   the ROM's time-outs for its send and receive (nothing else waits);
// - no fault recorded on the machine.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/level0.h"
#include "driver/port.h"
#include "fuzz/fuzz_check.h"
#include "driver/machine_interface.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "wire/test_peer.h"

namespace {

using pc::FarPtr;
using wire::kMicro;
using wire::kMilli;
using wire::Time;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_level0", what);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%05X", v);
    return b;
}

struct Range {
    uint32_t lo, hi;  // [lo, hi)
};

constexpr uint32_t kArenaBytes = 0x20000;
constexpr Time kCallBound = 2 * kMilli, kPerByte = 25 * kMicro;
constexpr uint32_t kMem = 0x100000;

class Harness {
public:
    Harness() : m_(std::make_unique<pc::Machine>()) {
        for (int n = 0; n < 4; ++n) {
            peers_[n] = std::make_unique<wire::TestPeer>(wire::BitRate::from_divisor(0x30));
            peers_[n]->set_lines(wire::kCTS | wire::kDSR | wire::kDCD);
            m_->attach(n + 1, peers_[n].get());
        }
        arena_ = m_->far_alloc(kArenaBytes);
        check(!arena_.is_null(), "no arena");
        m_->sti();
        seg_ = varnel::driver::segment();
        snap_.assign(m_->mem(), m_->mem() + kMem);
    }
    ~Harness() {
        for (int n = 1; n <= 4; ++n) m_->attach(n, nullptr);
    }

    void run(fuzz::Input& in) {
        for (int step = 0; step < 96 && !in.empty(); ++step) {
            std::vector<Range> extra;
            const uint8_t op = in.byte();
            switch (op % 8) {
            case 0: case 1: case 2: call(in, op % 8 == 2, extra); break;
            case 3: case 4: inject(in); break;
            case 5: line_event(in); break;
            case 6: peer_format(in); break;
            case 7: m_->run_for(Time(in.byte() + 1) * 250 * kMicro); break;
            }
            verify(extra, op);
        }
        m_->run_for(20 * kMilli);
        verify({}, 0xFF);
    }

private:
    uint16_t arena_seg(uint16_t ds) const { return uint16_t(arena_.seg + ds % 0x1000); }

    void call(fuzz::Input& in, bool by_interrupt, std::vector<Range>& extra) {
        LEVEL0_REGS r{};
        r.ax = in.word();
        r.bx = in.word();
        r.cx = in.word();
        r.dx = in.word();
        r.si = in.word();
        r.di = in.word();
        r.ds = in.word();
        r.es = in.word();
        // Mostly the codes and ports that exist, sometimes anything.
        uint8_t fn = uint8_t(r.ax), port = uint8_t(r.ax >> 8);
        if (fn < 0xF0) fn = uint8_t(fn % 11);
        if (port < 0xF0) port = uint8_t(port % 6);
        r.ax = uint16_t(port << 8 | fn);
        r.ds = arena_seg(r.ds);
        if (!(r.es & 0x8000)) r.es = 0;  // open_l0 wants ES 0
        if (fn == L0_OPEN && !(r.di & 0x8000)) {
            static const uint16_t kBases[] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};
            r.di = kBases[r.di % 5];
        }
        if (fn == L0_SETOP && uint8_t(r.bx) == 11) {
            const uint8_t v = uint8_t(r.bx >> 8);
            r.bx = uint16_t((v & 0x10 ? 0 : 0x60 + (v & 0x0F)) << 8 | 11);
        }
        const FarPtr where(r.ds, r.si);
        if (fn == L0_READ && !(r.bx & 0x0100)) add_block(extra, where, r.cx);
        const LEVEL0_REGS sent = r;

        const varnel::driver::Globals* g = varnel::driver::globals();
        const uint16_t break_ms = port >= 1 && port <= 4 ? varnel::driver::port_record(port)->break_ms : 0;
        // The divisor the driver reads at the port's address: a UART's there, anything at all
        // (taken as the longest) where the address only aliases into one or holds none.
        uint16_t address = 0;
        if (fn == L0_OPEN) address = r.di;
        else if (fn == L0_POPEN) address = uint16_t(r.dx & 0x0FFF);
        else if (port >= 1 && port <= 4) address = varnel::driver::port_record(port)->uart_base;
        if (address == 0 && port >= 1 && port <= 4) address = m_->peek16(0x400 + 2 * (port - 1));
        uint32_t divisor = 65536;
        for (int n = 1; n <= 4; ++n)
            if (m_->uart(n).base() == address && m_->uart(n).divisor()) divisor = m_->uart(n).divisor();
        const uint16_t bios_port = uint16_t(r.dx - 1);
        const uint8_t bios_timeout = bios_port <= 3 ? m_->peek8(0x47C + bios_port) : 0;
        const Time before = m_->now();
        if (by_interrupt && (g->api_hooked & varnel::driver::kApiHooked)) {
            pc::Regs pr;
            pr.ax = r.ax, pr.bx = r.bx, pr.cx = r.cx, pr.dx = r.dx, pr.si = r.si, pr.di = r.di, pr.ds = r.ds,
            pr.es = r.es;
            m_->int86(uint8_t(g->api_vector), pr);
            r.ax = pr.ax, r.bx = pr.bx, r.cx = pr.cx, r.dx = pr.dx;
        } else {
            level0_call(&r);
        }
        // No level-0 function waits: each is a few hundred instructions at most.
        // A block transfer costs its bytes (the copy loop runs on the machine's clock); a
        // break lasts the port's break length.
        Time bound = kCallBound + (fn == L0_READ || fn == L0_WRITE ? Time(sent.cx) * kPerByte : 0);
        if (fn == L0_CTRL && uint8_t(sent.bx) == 1 && port >= 1 && port <= 4)
            bound += Time(break_ms) * kMilli * 11 / 10;
        // Open and close wait for the transmitter to go idle, at most four characters
        // (48 bits) at the divisor and at least 100 ms.
        if (fn == L0_OPEN || fn == L0_POPEN || fn == L0_CLOSE)
            bound += std::max<Time>(100 * kMilli, Time(divisor) * 48 * 16 * wire::kSecond / 1843200) * 11 / 10;
        // The ROM's send and receive wait twice (modem lines, then the UART) up to the
        // port's time-out in seconds each (0 counts as one).
        const uint8_t bios_fn = uint8_t(sent.cx >> 8);  // CX is the ROM's AX, DX its port + 1
        if (fn == L0_BIOS_SERIAL && (bios_fn == 1 || bios_fn == 2) && bios_port <= 3)
            bound += 2 * Time(std::max<uint8_t>(bios_timeout, 1)) * wire::kSecond * 21 / 20;
        if (m_->now() - before > bound) {
            char regs[96];
            std::snprintf(regs, sizeof regs, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X", sent.ax,
                          sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.ds, sent.es);
            fuzz::fail("fuzz_level0", "function " + std::to_string(fn) + " (" + regs + ") took " +
                                          std::to_string((m_->now() - before) / kMicro) + " us");
        }
        const uint8_t code = uint8_t(r.ax);
        if (fn == L0_READ) {
            check(code != 255, "read_l0 gave 255 (count and pointers disagree)");
            if (code == 0 || code == 10) check(!(r.dx & S_INTERNAL), "read_l0 reported S_INTERNAL");
        }
        if ((fn == L0_OPEN || fn == L0_POPEN) && code == 0 && port >= 1 && port <= 4) {
            owned_[port - 1].clear();
            add_block(owned_[port - 1], where, uint32_t(sent.bx) + sent.cx);
        }
        if (fn == L0_CLOSE && code == 0 && port >= 1 && port <= 4) closing_ = port;
    }

    // n bytes from p, the offset wrapping within the segment as a real-mode access does.
    static void add_block(std::vector<Range>& to, FarPtr p, uint32_t n) {
        const uint32_t base = uint32_t(p.seg) << 4;
        const uint32_t first = std::min<uint32_t>(n, 0x10000u - p.off);
        to.push_back({base + p.off, base + p.off + first});
        if (n > first) to.push_back({base, base + std::min<uint32_t>(n - first, 0x10000u)});
    }

    void inject(fuzz::Input& in) {
        wire::TestPeer& p = *peers_[in.pick(4)];
        const uint8_t marks = in.byte();
        const std::string bytes = in.bytes(1 + in.pick(24));
        Time at = m_->now();
        for (size_t i = 0; i < bytes.size(); ++i) {
            const bool bad_parity = (marks >> (i % 8)) & 1 && (marks & 0x80);
            const bool bad_stop = (marks >> (i % 8)) & 1 && (marks & 0x40);
            at = p.inject(at, uint8_t(bytes[i]), bad_parity, bad_stop).end;
        }
        m_->run_until(at + 100 * kMicro);
    }

    void line_event(fuzz::Input& in) {
        wire::TestPeer& p = *peers_[in.pick(4)];
        const uint8_t b = in.byte();
        if (b & 1) {
            const Time end = p.inject_break(m_->now(), Time(in.byte() + 1) * p.char_time() / 8);
            m_->run_until(end + 100 * kMicro);
        } else {
            p.set_lines(uint8_t(b & 0xF0));
            m_->run_for(50 * kMicro);
        }
    }

    void peer_format(fuzz::Input& in) {
        static const uint16_t kDivisors[] = {0x417, 0x300, 0x180, 0xC0, 0x60, 0x30, 0x18, 0x0C, 0x06};
        wire::TestPeer& p = *peers_[in.pick(4)];
        const uint8_t b = in.byte();
        wire::FrameFormat f;
        f.data_bits = uint8_t(5 + (b & 3));
        f.parity = wire::Parity((b >> 2) % 5);
        f.stop_halves = uint8_t(2 + ((b >> 5) % 3));
        p.set_format(wire::BitRate::from_divisor(kDivisors[in.pick(9)]), f);
    }

    bool allowed(uint32_t a, const std::vector<Range>& extra) const {
        const uint32_t drv = uint32_t(seg_) << 4;
        if (a >= drv && a < drv + varnel::driver::kStubsOff) return true;  // globals and records
        for (int n = 0; n < 4; ++n) {
            const uint32_t h = drv + varnel::driver::kStubsOff + uint32_t(n) * varnel::driver::kStubStride;
            if (a >= h && a < h + sizeof(SHARE_HEADER)) return true;
        }
        if (a >= 8 * 4 && a < 16 * 4) return true;            // vectors of levels 0-7
        if (a >= 0x60 * 4 && a < 0x70 * 4) return true;       // option 11's vectors
        if (a >= 0x46C && a <= 0x470) return true;            // tick count, midnight flag
        // The ROM's record of an unexpected interrupt, for a spurious one (a request gone
        // before its acknowledge: level 7, no level in service) only. A real level there
        // would be one the driver left enabled without its handler.
        if (a == 0x46B && m_->mem()[a] == 0xFF) return true;
        for (const auto& o : owned_)
            for (const Range& r : o)
                if (a >= r.lo && a < r.hi) return true;
        for (const Range& r : extra)
            if (a >= r.lo && a < r.hi) return true;
        return false;
    }

    void verify(const std::vector<Range>& extra, uint8_t op) {
        const uint8_t* mem = m_->mem();
        constexpr uint32_t kBlock = 4096;
        for (uint32_t b = 0; b < kMem; b += kBlock) {
            if (std::memcmp(mem + b, snap_.data() + b, kBlock) == 0) continue;
            for (uint32_t a = b; a < b + kBlock; ++a)
                if (mem[a] != snap_[a] && !allowed(a, extra))
                    fuzz::fail("fuzz_level0", "step " + std::to_string(op % 8) + " wrote " + hex(a) + " (" +
                                                  std::to_string(snap_[a]) + " to " + std::to_string(mem[a]) +
                                                  ") outside what the driver owns");
            std::memcpy(snap_.data() + b, mem + b, kBlock);
        }
        if (closing_) {
            owned_[closing_ - 1].clear();
            closing_ = 0;
        }
        for (int n = 1; n <= 4; ++n)
            check(!(varnel::driver::port_record(n)->status & S_INTERNAL),
                  "S_INTERNAL set on port " + std::to_string(n));
        check(m_->faults().empty(), m_->faults().empty() ? "" : "machine fault: " + m_->faults().front());
    }

    std::unique_ptr<pc::Machine> m_;
    varnel::OnDriverPc on_pc_{*m_};  // the driver is called as its entry points call it
    std::array<std::unique_ptr<wire::TestPeer>, 4> peers_;
    FarPtr arena_;
    uint16_t seg_ = 0;
    std::vector<uint8_t> snap_;
    std::array<std::vector<Range>, 4> owned_;  // queue buffers of open ports
    int closing_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Harness h;
    h.run(in);
    return 0;
}

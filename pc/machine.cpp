/*
 * Powers a PC up and down, hands out its memory and carries out what a guest program does to it.
 * The CPU and port operations call boundary() before they touch any state, so time has passed and
 * pending interrupts have been served by then. Interrupts and calls meet in dispatch(), which
 * follows bytes in PC memory until a return opcode or a native routine ends them. Reads feed
 * seen_read() and writes raise activity_, which is how the idle skip tells a waiting program from
 * a working one.
 */
#include "pc/machine.h"

#include <algorithm>
#include <cstdio>

#include "pc/bios.h"
#include "pc/pic.h"
#include "pc/uart.h"

namespace pc {

namespace {
// Top of a stack of powered-on machines linked through previous_; the destructor can unlink one
// from the middle.
Machine* g_current = nullptr;
uint64_t g_power_ons = 0;

// The list is a function-local static, so a static initializer in another source file can register
// a hook before this file's globals are set up.
std::vector<std::function<void(Machine&)>>& power_on_hooks() {
    static std::vector<std::function<void(Machine&)>> hooks;
    return hooks;
}

// Native routines that the machine places itself live here, 8 bytes apart.
constexpr uint32_t kNativeCodeStart = 0xF8000;
// The area has room for (0xFE000 - 0xF8000) / 8 = 3072 routines.
constexpr uint32_t kNativeCodeEnd = 0xFE000;
}  // namespace

Machine& Machine::current() {
    if (!g_current) {
        std::fputs("varnel: no PC is powered on\n", stderr);
        std::abort();
    }
    return *g_current;
}

Machine* Machine::current_or_null() { return g_current; }

// The hook runs at later power-ons only; a machine that is already on does not get it.
void Machine::on_power_on(std::function<void(Machine&)> fn) { power_on_hooks().push_back(std::move(fn)); }

Machine::Machine(const Config& cfg)
    : EventLoop(cfg.clock), cfg_(cfg), mem_(new uint8_t[kMemorySize]()), io_(65536, nullptr) {
    power_on_id_ = ++g_power_ons;
    previous_ = g_current;
    // Set before the devices, the BIOS and the hooks run, so that current() already gives this
    // machine to them.
    g_current = this;
    native_code_next_ = kNativeCodeStart;

    // The heap may not pass segment A000. The default 0x80000 bytes give 0x8000 paragraphs, under
    // the limit of 0x9000.
    uint32_t heap_paras = std::min<uint32_t>(cfg_.heap_bytes / 16, 0xA000 - kHeapSeg);
    heap_.push_back({kHeapSeg, heap_paras, false});

    pic_ = std::make_unique<Pic>(*this, int_pending_);
    map_io(0x20, 2, pic_.get());
    if (cfg_.profile == Profile::PS2) {
        rearm_ = std::make_unique<RearmPorts>(*pic_);
        map_io(0x2F0, 8, rearm_.get());
    }
    // All four Uart objects are made, even with base 0, so uart() and the destructor need no null
    // check; base 0 just leaves the ports unmapped. The PIC must exist first, because each
    // interrupt line refers to it.
    for (int i = 0; i < 4; ++i) {
        const UartWiring& w = cfg_.uarts[i];
        uarts_[i] = std::make_unique<Uart>(*this, InterruptLine(*pic_, w.irq, i + 1), i + 1, w.base, w.irq);
        if (w.base) map_io(w.base, 8, uarts_[i].get());
    }
    bios_ = std::make_unique<Bios>(*this);
    bios_->power_on();
    for (auto& hook : power_on_hooks()) hook(*this);
    start_real_clock();
    paced_ = 0;
}

Machine::~Machine() {
    for (auto& u : uarts_) u->attach(nullptr);
    // Out of the chain of powered-on machines, wherever this one sits in it.
    if (g_current == this) {
        g_current = previous_;
    } else {
        for (Machine* p = g_current; p; p = p->previous_)
            if (p->previous_ == this) {
                p->previous_ = previous_;
                break;
            }
    }
}

// ---------------------------------------------------------------- memory

void* Machine::host(FarPtr p, uint32_t bytes) {
    uint32_t lin = p.linear();
    // The sum is made in 64 bits so that a huge byte count cannot wrap round and pass the test.
    if (bytes == 0 || uint64_t(lin) + bytes > kMemorySize) return nullptr;
    return mem_.get() + lin;
}

bool Machine::in_memory(const void* p, size_t bytes) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(mem_.get());
    // Comparing a - b with kMemorySize - bytes avoids forming an end address that could overflow.
    return a >= b && bytes <= kMemorySize && a - b <= kMemorySize - bytes;
}

std::optional<FarPtr> Machine::far_of(const void* p) const {
    if (!in_memory(p)) return std::nullopt;
    auto lin = uint32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(mem_.get()));
    // Inside a program image or a heap block: that segment with the offset into it, the
    // form its owner uses.
    for (const auto& image : images_) {
        uint32_t base = uint32_t(image.second) * 16;
        if (lin >= base && lin - base < 0x10000 && lin < image_next_ * 16) {
            // An image ends where the next higher one starts. With images at 0100 and 0120, linear
            // 0x1234 is past the first one's end at 0x1200, so it becomes 0120:0034.
            uint32_t next_image = image_next_ * 16;
            for (const auto& other : images_)
                if (other.second > image.second) next_image = std::min<uint32_t>(next_image, other.second * 16u);
            if (lin < next_image) return FarPtr(image.second, uint16_t(lin - base));
        }
    }
    for (const Block& b : heap_) {
        uint32_t base = b.seg * 16;
        // The offset must fit in 16 bits, so a byte 64 KiB or more into a large block gets the
        // normalised form instead.
        if (b.used && lin >= base && lin < base + b.paras * 16 && lin - base < 0x10000)
            return FarPtr(uint16_t(b.seg), uint16_t(lin - base));
    }
    return FarPtr::normal(lin);
}

FarPtr Machine::far_alloc(uint32_t bytes) {
    // Rounds up to paragraphs: 17 bytes take 2, and a request for 0 bytes still takes 1, so it
    // gets an address of its own.
    uint32_t paras = std::max<uint32_t>(1, (uint64_t(bytes) + 15) / 16);
    if (bytes > 0xFFFF0) return {};
    for (size_t i = 0; i < heap_.size(); ++i) {
        Block& b = heap_[i];
        if (b.used || b.paras < paras) continue;
        // First fit: the remainder becomes a free block right behind. The insert may move the
        // vector's storage, so b is dead afterwards and the code goes back to heap_[i].
        if (b.paras > paras) heap_.insert(heap_.begin() + i + 1, {b.seg + paras, b.paras - paras, false});
        heap_[i].paras = paras;
        heap_[i].used = true;
        std::memset(mem_.get() + heap_[i].seg * 16, 0, paras * 16);
        return FarPtr(uint16_t(heap_[i].seg), 0);
    }
    return {};
}

bool Machine::far_free(FarPtr p) {
    if (p.off != 0) return false;
    for (size_t i = 0; i < heap_.size(); ++i) {
        if (heap_[i].seg != p.seg || !heap_[i].used || heap_[i].reserved) continue;
        heap_[i].used = false;
        // Merging with free neighbours keeps two free blocks from lying side by side. The
        // following block goes first, since erasing it leaves index i valid for the merge with the
        // preceding one.
        if (i + 1 < heap_.size() && !heap_[i + 1].used) {
            heap_[i].paras += heap_[i + 1].paras;
            heap_.erase(heap_.begin() + i + 1);
        }
        if (i > 0 && !heap_[i - 1].used) {
            heap_[i - 1].paras += heap_[i].paras;
            heap_.erase(heap_.begin() + i);
        }
        return true;
    }
    return false;
}

// Adds up all free blocks, so a single far_alloc of this size can still fail when the heap is
// fragmented.
uint32_t Machine::heap_free_bytes() const {
    uint32_t n = 0;
    for (const Block& b : heap_)
        if (!b.used) n += b.paras * 16;
    return n;
}

uint32_t Machine::heap_used_blocks() const {
    return uint32_t(
        std::count_if(heap_.begin(), heap_.end(), [](const Block& b) { return b.used && !b.reserved; }));
}

void Machine::heap_limit(uint32_t bytes) {
    // Cut every free block so that only `bytes` (rounded down to paragraphs) stay free;
    // the rest is marked used by nobody and never handed out.
    uint32_t keep = bytes / 16;
    for (size_t i = 0; i < heap_.size(); ++i) {
        Block& b = heap_[i];
        if (b.used) continue;
        if (b.paras <= keep) {
            keep -= b.paras;
            continue;
        }
        // With 0x100 paragraphs left to keep, a free block of 0x400 shrinks to 0x100 and the other
        // 0x300 become reserved. Later free blocks are then cut to nothing, and the erase below
        // drops them.
        uint32_t cut = b.paras - keep;
        b.paras = keep;
        heap_.insert(heap_.begin() + i + 1, {b.seg + keep, cut, true, true});
        keep = 0;
        ++i;
    }
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [](const Block& b) { return b.paras == 0; }),
                heap_.end());
}

// The size counts only on the first call for a name; later calls return the same area whatever
// size they pass.
uint16_t Machine::image(std::string_view name, uint32_t bytes) {
    // Programs name their image by one literal, many times a call: that same text first.
    if (name == last_image_name_) return last_image_seg_;
    for (auto& [n, seg] : images_)
        if (n == name) {
            last_image_name_.assign(name);
            last_image_seg_ = seg;
            return seg;
        }
    uint32_t paras = std::max<uint32_t>(1, (uint64_t(bytes) + 15) / 16);
    if (image_next_ + paras > kImageEnd) return 0;
    uint16_t seg = uint16_t(image_next_);
    image_next_ += paras;
    images_.emplace_back(std::string(name), seg);
    std::memset(mem_.get() + seg * 16, 0, paras * 16);
    return seg;
}

// ---------------------------------------------------------------- CPU

void Machine::cli() {
    // The boundary comes before the flag changes, so an interrupt already pending is still taken
    // ahead of the CLI.
    boundary(cfg_.op_cost, false);
    if_ = false;
}

void Machine::sti() {
    // The flag goes up after this boundary, so a pending interrupt waits for the next one, much as
    // a real STI holds interrupts off for one more instruction.
    boundary(cfg_.op_cost, false);
    if_ = true;
}

uint16_t Machine::save_flags() {
    boundary(cfg_.op_cost, false);
    return if_ ? Regs::IF : 0;
}

void Machine::restore_flags(uint16_t f) {
    boundary(cfg_.op_cost, false);
    if_ = f & Regs::IF;
}

void Machine::fault(std::string what) {
    if (faults_.size() < 100) faults_.push_back(std::move(what));
}

void Machine::install_native(FarPtr p, Native fn) {
    natives_.push_back(std::move(fn));
    uint16_t idx = uint16_t(natives_.size() - 1);
    // Index 0x0102 is stored as 0F FF 02 01, the form that dispatch() decodes.
    poke8(p.linear(), 0x0F);
    poke8(p.linear() + 1, 0xFF);
    poke16(p.linear() + 2, idx);
}

FarPtr Machine::native_routine(Native fn) {
    if (native_code_next_ + 8 > kNativeCodeEnd) {
        fault("native code area full");
        return {};
    }
    FarPtr p = FarPtr(kRomSeg, uint16_t(native_code_next_ - 0xF0000));
    native_code_next_ += 8;
    install_native(p, std::move(fn));
    return p;
}

Exit Machine::dispatch(FarPtr at, Regs& r) {
    // The hop limit turns a jump loop such as EB FE, which lands on itself, into a fault instead
    // of a hang.
    for (int hops = 0; hops < 1024; ++hops) {
        uint8_t op = peek8(at);
        switch (op) {
        case 0xEB:  // JMP short
            // The displacement is signed and counts from the end of the two-byte jump; the offset
            // wraps within the segment. EB 06 at offset 0100 goes to 0108.
            at.off = uint16_t(at.off + 2 + int8_t(peek8(at.linear() + 1)));
            continue;
        case 0xEA:  // JMP far ptr16:16
            at = peek_far(at.linear() + 1);
            continue;
        case 0xCF: return Exit::iret();
        case 0xCB: return Exit::retf();
        case 0x0F:
            if (peek8(at.linear() + 1) == 0xFF) {
                uint16_t idx = peek16(at.linear() + 2);
                if (idx < natives_.size() && natives_[idx]) {
                    Native& fn = natives_[idx];
                    Exit e = fn(r);
                    if (e.kind == Exit::Jump) {
                        at = e.target;
                        continue;
                    }
                    return e;
                }
            }
            break;
        default: break;
        }
        char buf[96];
        std::snprintf(buf, sizeof buf, "no code at %04X:%04X (byte %02X)", at.seg, at.off, op);
        fault(buf);
        // After a fault the guest carries on as if the handler had simply returned, with the
        // registers as they stand.
        return Exit::iret();
    }
    fault("endless jump");
    return Exit::iret();
}

void Machine::int86(uint8_t n, Regs& r) {
    boundary(cfg_.op_cost, false);
    bool saved_if = if_;
    if_ = false;
    r.flags = uint16_t((r.flags & ~Regs::IF) | (saved_if ? Regs::IF : 0));
    {
        // IRET restores the flags, also when the foreground is stopped inside the service.
        struct Restore {
            bool& flag;
            bool value;
            int& svc;
            ~Restore() {
                flag = value;
                --svc;
            }
        } restore{if_, saved_if, svc_depth_};
        ++svc_depth_;
        dispatch(peek_far(uint32_t(n) * 4), r);
    }
    // Must follow the block above: seen_read() ignores everything while svc_depth_ is nonzero. The
    // high bits of the key tell INT n from port n.
    seen_service(0x10000u | n, r);
}

void Machine::far_call(FarPtr p, Regs& r) {
    boundary(cfg_.op_cost, false);
    bool saved_if = if_;
    Exit e;
    {
        struct Leave {
            int& svc;
            ~Leave() { --svc; }
        } leave{svc_depth_};
        ++svc_depth_;
        e = dispatch(p, r);
    }
    // A routine ending in RETF keeps the interrupt flag it set, while one ending in IRET gets the
    // caller's flag back.
    if (e.kind == Exit::Iret) if_ = saved_if;
    seen_service(0x20000u ^ p.dword(), r);
}

// What a service returned counts as a read: a polling loop gets the same answer each time.
void Machine::seen_service(uint32_t what, const Regs& r) {
    // The four main registers fill 64 bits exactly; SI, DI and ES are mixed in on top. Of the
    // flags only CF and ZF count, as the ones a service answers with.
    uint64_t v = uint64_t(r.ax) | uint64_t(r.bx) << 16 | uint64_t(r.cx) << 32 | uint64_t(r.dx) << 48;
    v ^= (uint64_t(r.si) << 7 | uint64_t(r.di) << 29 | uint64_t(r.es) << 41) * 0x9E3779B97F4A7C15ull;
    v ^= r.flags & (Regs::CF | Regs::ZF);
    seen_read(what, v);
}

void Machine::deliver() {
    while (int_pending_ && if_) {
        uint8_t v = pic_->acknowledge();
        // Time is added directly, not through boundary(), so no device event runs between the
        // acknowledge and the handler.
        now_ += cfg_.op_cost;  // the acknowledge cycles and the pushes
        // While depth_ is nonzero, the handler's boundaries and reads do not count towards the
        // foreground's idle wait.
        ++depth_;
        if_ = false;
        Regs r;
        r.flags = Regs::IF;
        dispatch(peek_far(uint32_t(v) * 4), r);
        if_ = true;  // IRET: we only interrupt with IF set
        --depth_;
    }
}

// ---------------------------------------------------------------- operations

uint8_t Machine::in(uint16_t port) {
    // Reading the timer's counter is how a program measures time: it never lets the
    // clock skip ahead, like a watched memory read.
    bool timer = (port & 0xFFFC) == 0x40;
    boundary(cfg_.io_cost, timer);
    IoDevice* d = io_[port];
    // A port with no device reads as FFh.
    uint8_t v = d ? d->io_read(port) : 0xFF;
    if (!timer) seen_read(port, v);
    return v;
}

void Machine::out(uint16_t port, uint8_t v) {
    boundary(cfg_.io_cost, false);
    ++activity_;  // a program that writes to ports is at work, not waiting
    IoDevice* d = io_[port];
    if (d) d->io_write(port, v);
}

FarPtr Machine::vector_read(uint8_t n) {
    boundary(cfg_.op_cost, false);
    FarPtr p = peek_far(uint32_t(n) * 4);
    seen_read(0x30000u | n, p.dword());
    return p;
}

void Machine::vector_write(uint8_t n, FarPtr p) {
    boundary(cfg_.op_cost, false);
    ++activity_;
    // Both halves are stored with no boundary between them, so no interrupt can go through a
    // half-written vector.
    poke_far(uint32_t(n) * 4, p);
}

uint32_t Machine::ticks() {
    boundary(cfg_.op_cost, false);
    uint32_t t = peek32(0x46C);
    seen_read(0x40000u, t);
    return t;
}

uint32_t Machine::watch_read32(const volatile uint32_t* p) {
    boundary(cfg_.op_cost, true);
    return *p;
}

void Machine::map_io(uint16_t first, uint16_t count, IoDevice* dev) {
    // The counter is 32 bits wide so that a range at the top stops at port FFFF instead of
    // wrapping to 0. A later mapping replaces an earlier one.
    for (uint32_t p = first; p < uint32_t(first) + count && p < 65536; ++p) io_[p] = dev;
}

void Machine::unmap_io(uint16_t first, uint16_t count) { map_io(first, count, nullptr); }

// Out-of-range numbers are clamped, so 0 gives COM1 and 9 gives COM4, whereas attach() ignores
// them.
Uart& Machine::uart(int com) { return *uarts_[std::clamp(com, 1, 4) - 1]; }

Uart* Machine::uart_at(uint16_t base) {
    for (auto& u : uarts_)
        if (u->base() && u->base() == base) return u.get();
    return nullptr;
}

void Machine::attach(int com, wire::Plug* plug) {
    if (com < 1 || com > 4) return;
    uarts_[com - 1]->attach(plug);
}

}  // namespace pc

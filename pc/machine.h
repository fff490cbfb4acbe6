// The virtual PC: 1 MiB of real-mode memory, the CPU's interrupt flag and interrupt
// dispatch through the vector table, the I/O bus, the 8259A, the timer, the UARTs, the ROM
// BIOS, a far heap, and the machine clock.
//
// There is no instruction set. "Code" in PC memory is a handful of real bytes: short jumps
// (EB xx), IRET (CF), RETF (CB) and a trap sequence (0F FF lo hi) naming a native routine.
// Every machine operation (port I/O, an interrupt-flag change, a vector or tick access, a BIOS
// call, a watched memory read) is an instruction boundary: time advances, devices catch up,
// and pending interrupts are delivered if the interrupt flag is set.
//
// The machine is an event loop (pc/event_loop.h: the clock, device events, the host fds and
// wait) with the foreground on top; its devices are handed the loop and their interrupt
// line, not the machine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "pc/event_loop.h"
#include "pc/far.h"
#include "pc/io_device.h"
#include "wire/connector.h"

namespace pc {

class Pic;
class Uart;
class Bios;

enum class Profile { AT, PS2 };

struct UartWiring {
    uint16_t base = 0;  // 0: no UART
    uint8_t irq = 0;    // interrupt level 0..7 the card drives
};

struct Config {
    Profile profile = Profile::AT;
    ClockMode clock = ClockMode::Virtual;
    std::array<UartWiring, 4> uarts{{{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}}};
    // Machine time of one port I/O and of every other boundary (virtual clock).
    Time io_cost = 2 * wire::kMicro;
    Time op_cost = 1 * wire::kMicro;
    // Virtual clock: the tick count at power-on (lets a test start just before midnight).
    uint32_t start_ticks = 0;
    // Far heap size in bytes (conventional memory above the program area).
    uint32_t heap_bytes = 0x90000 - 0x10000;
};

// Registers of a software interrupt or far call.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0, bp = 0;
    uint16_t flags = 0;

    static constexpr uint16_t CF = 0x0001, ZF = 0x0040, IF = 0x0200;
    uint8_t al() const { return uint8_t(ax); }
    uint8_t ah() const { return uint8_t(ax >> 8); }
    uint8_t bl() const { return uint8_t(bx); }
    uint8_t bh() const { return uint8_t(bx >> 8); }
    uint8_t cl() const { return uint8_t(cx); }
    uint8_t ch() const { return uint8_t(cx >> 8); }
    uint8_t dl() const { return uint8_t(dx); }
    uint8_t dh() const { return uint8_t(dx >> 8); }
    static void set_lo(uint16_t& r, uint8_t v) { r = uint16_t((r & 0xFF00) | v); }
    static void set_hi(uint16_t& r, uint8_t v) { r = uint16_t((r & 0x00FF) | v << 8); }
    void set_al(uint8_t v) { set_lo(ax, v); }
    void set_ah(uint8_t v) { set_hi(ax, v); }
    bool cf() const { return flags & CF; }
    void set_cf(bool on) { flags = uint16_t(on ? flags | CF : flags & ~CF); }
    void set_zf(bool on) { flags = uint16_t(on ? flags | ZF : flags & ~ZF); }
};

// How a native routine ends: as an interrupt return, a far return, or a jump elsewhere
// (a sharing handler chaining to the previous handler).
struct Exit {
    enum Kind { Iret, Retf, Jump } kind = Iret;
    FarPtr target;
    static Exit iret() { return {Iret, {}}; }
    static Exit retf() { return {Retf, {}}; }
    static Exit jump(FarPtr to) { return {Jump, to}; }
};

using Native = std::function<Exit(Regs&)>;

// Memory map of our own.
constexpr uint16_t kBdaSeg = 0x0040;
constexpr uint16_t kImageSeg = 0x0100;   // program images (static data beside code)
constexpr uint16_t kImageEnd = 0x1000;
constexpr uint16_t kHeapSeg = 0x1000;    // far heap
constexpr uint16_t kScreenSeg = 0xB800;
constexpr uint16_t kRomSeg = 0xF000;

class Machine final : public EventLoop {
public:
    explicit Machine(const Config& cfg = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine powered on most recently and not yet off; the machine interface and the
    // library work on it.
    static Machine& current();
    static Machine* current_or_null();

    const Config& config() const { return cfg_; }
    Profile profile() const { return cfg_.profile; }
    uint64_t power_on_id() const { return power_on_id_; }

    // ---- memory (plain accesses: no boundary) ----
    uint8_t* mem() { return mem_.get(); }
    uint8_t peek8(uint32_t lin) const { return mem_[lin & (kMemorySize - 1)]; }
    uint16_t peek16(uint32_t lin) const { return uint16_t(peek8(lin) | peek8(lin + 1) << 8); }
    uint32_t peek32(uint32_t lin) const { return peek16(lin) | uint32_t(peek16(lin + 2)) << 16; }
    void poke8(uint32_t lin, uint8_t v) { mem_[lin & (kMemorySize - 1)] = v; }
    void poke16(uint32_t lin, uint16_t v) { poke8(lin, uint8_t(v)); poke8(lin + 1, uint8_t(v >> 8)); }
    void poke32(uint32_t lin, uint32_t v) { poke16(lin, uint16_t(v)); poke16(lin + 2, uint16_t(v >> 16)); }
    uint8_t peek8(FarPtr p) const { return peek8(p.linear()); }
    uint16_t peek16(FarPtr p) const { return peek16(p.linear()); }
    void poke8(FarPtr p, uint8_t v) { poke8(p.linear(), v); }
    void poke16(FarPtr p, uint16_t v) { poke16(p.linear(), v); }
    FarPtr peek_far(uint32_t lin) const { return FarPtr::from_dword(peek32(lin)); }
    void poke_far(uint32_t lin, FarPtr p) { poke32(lin, p.dword()); }

    // Host view of `bytes` bytes at p; null when they would cross the end of the 1 MiB
    // (an object never wraps) or bytes is 0.
    void* host(FarPtr p, uint32_t bytes = 1);
    // The far address of a host pointer into PC memory: inside a program image or a heap
    // block, that segment and the offset into it; elsewhere normalised. Nothing for a
    // pointer outside PC memory, so a host object is never given a wrong address.
    std::optional<FarPtr> far_of(const void* p) const;
    bool in_memory(const void* p, size_t bytes = 1) const;

    // ---- far heap and program images ----
    // Paragraph-aligned, zero-filled; {0,0} when the heap cannot give that much.
    FarPtr far_alloc(uint32_t bytes);
    // Releases a block from far_alloc; false (and no change) for anything else.
    bool far_free(FarPtr p);
    uint32_t heap_free_bytes() const;
    uint32_t heap_used_blocks() const;
    // Shrinks the heap so only `bytes` more can be allocated (tests of "no memory").
    void heap_limit(uint32_t bytes);
    // Static data of a program beside its code: one zero-filled area per name, the same on
    // every call until power-off. Segment 0 when the image area is full.
    uint16_t image(std::string_view name, uint32_t bytes);

    // ---- CPU ----
    bool interrupts_enabled() const { return if_; }
    void cli();
    void sti();
    uint16_t save_flags();
    void restore_flags(uint16_t f);
    // INT n: pushes the flags, clears IF, runs the handler through the vector; IRET
    // restores the flags (CF and ZF as the handler left them in regs).
    void int86(uint8_t n, Regs& r);
    // A far call to p (the routine ends with RETF).
    void far_call(FarPtr p, Regs& r);
    // Registers a native routine and writes its trap sequence at p (4 bytes).
    void install_native(FarPtr p, Native fn);
    // Registers a native routine in the machine's own code area; returns its address.
    FarPtr native_routine(Native fn);
    // Nesting depth of hardware interrupts (0: the foreground runs).
    int interrupt_depth() const { return depth_; }
    // Guest-caused faults: a vector into garbage, a jump loop. Never an abort.
    const std::vector<std::string>& faults() const { return faults_; }

    // ---- machine operations ----
    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t v);
    uint16_t in16(uint16_t port) { return uint16_t(in(port) | in(uint16_t(port + 1)) << 8); }
    FarPtr vector_read(uint8_t n);
    void vector_write(uint8_t n, FarPtr p);
    uint32_t ticks();  // the BIOS tick count, one consistent read
    // A memory read that a loop watches: a boundary that never lets the clock skip ahead,
    // so counted loops measure time.
    uint32_t watch_read32(const volatile uint32_t* p);
    // A counting loop's reads: up to n watched reads of *p (each a boundary, as
    // watch_read32) while it still holds v; returns how many found v. While the foreground
    // loops, only a device event or the interrupt handler it brings can change memory, so
    // on the virtual clock the reads up to the next event pass in one step (a delay of
    // 2^32 iterations costs the host no more than its events).
    uint64_t watch_while(const volatile uint32_t* p, uint32_t v, uint64_t n) {
        uint64_t same = 0;
        while (same < n) {
            boundary(cfg_.op_cost, true);
            if (*p != v) break;
            ++same;
            if (real_) {
                if (depth_ == 0 && same < n) same += real_sleep_reads(n - same);
                continue;
            }
            if (cfg_.op_cost <= 0) continue;
            // The boundaries that leave the clock short of the next event: no event runs,
            // and no interrupt is left to deliver (the boundary just made delivered it).
            if (next_due_ <= now_ + cfg_.op_cost) continue;
            uint64_t k = uint64_t((next_due_ - now_ - 1) / cfg_.op_cost);
            if (k > n - same) k = n - same;
            ++idle_waits_;
            now_ += Time(k) * cfg_.op_cost;
            boundaries_ += k;
            same += k;
        }
        return same;
    }
    // An instruction boundary with no other effect.
    void step() { boundary(cfg_.op_cost, false); }

    void map_io(uint16_t first, uint16_t count, IoDevice* dev);
    void unmap_io(uint16_t first, uint16_t count);

    // ---- devices ----
    Pic& pic() { return *pic_; }
    Uart& uart(int com);           // com 1..4
    Uart* uart_at(uint16_t base);  // nullptr when none
    Bios& bios() { return *bios_; }
    // Plug a wire into COMn (nullptr pulls it out). A plug must outlive the machine or be
    // pulled out before it goes.
    void attach(int com, wire::Plug* plug);

    // ---- clock (the event loop's, with the foreground on top) ----
    // The foreground idles (instruction boundaries with nothing else) until machine time t.
    void run_until(Time t);
    void run_for(Time dt) { run_until(now_ + dt); }
    // The foreground is away (the program computes or sleeps outside the machine): it idles
    // as run_until does, with the interrupt flag as it is, until `leave` is nonzero (whoever
    // sets it also ends the host wait, through a watched fd). What the foreground itself
    // has seen of a wait (the idle skip's count) is left as it was, so a program that polls
    // in a loop of calls is still found waiting, however the machine ran in between.
    void run_away(const std::atomic<int>& leave);
    // The foreground did something else for a while: its next boundaries start a new count
    // towards the idle skip (a call of a program's event loop never waits for the line).
    void forget_idle() {
        idle_count_ = 0;
        idle_seen_activity_ = activity_;
    }
    // Idle waits the foreground made (each idle skip of a wait on either clock, each sleep of
    // a counted loop): a call that made one waited for the line or the clock.
    uint64_t idle_waits() const { return idle_waits_; }
    // Something a program may wait for happened on a port (the driver's interrupt handler
    // served it): `fn` hears of it, on the thread running the machine.
    void set_notice(std::function<void()> fn) { notice_ = std::move(fn); }
    void notice() {
        if (notice_) notice_();
    }
    // Code of the program that runs inside a call (a cancel callback) runs as the program
    // away from the machine: `fn(true)` as it starts, `fn(false)` once it has returned (the
    // embedding lets the machine run meanwhile). An Away scope brackets such code.
    void set_away(std::function<void(bool)> fn) { away_ = std::move(fn); }
    class Away {
    public:
        explicit Away(Machine& m) : m_(m) {
            if (m_.away_) m_.away_(true);
        }
        ~Away() {
            if (m_.away_) m_.away_(false);
        }
        Away(const Away&) = delete;
        Away& operator=(const Away&) = delete;

    private:
        Machine& m_;
    };
    // The idle skip: the machine jumps to its next device event only while the foreground
    // waits, that is after kIdleBoundaries of its boundaries in which nothing changed: no
    // device activity, no port or vector write, and every read (port, tick count, vector,
    // the registers a software interrupt returns) gave what it gave last time. Inside a
    // software interrupt or far call the service computes: its boundaries cost their time
    // and do not count towards a wait, unless the service itself waits (a Waiting scope:
    // the ROM waiting for a key, a line, a BIOS delay; run_until).
    static constexpr uint32_t kIdleBoundaries = 48;
    class Waiting {
    public:
        explicit Waiting(Machine& m) : m_(m), saved_(m.svc_depth_) { m.svc_depth_ = 0; }
        ~Waiting() { m_.svc_depth_ = saved_; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        Machine& m_;
        int saved_;
    };
    // Real clock: how the machine waits when the foreground is idle. Gets the machine time
    // to wake at, at the latest; host/ draws its terminal here and then calls wait_host().
    // Without it the machine calls wait_host() itself.
    void set_host_wait(std::function<void(Time until)> fn) { host_wait_ = std::move(fn); }

    // Hooks run at every power-on, after the BIOS is ready (library state that is kept
    // outside PC memory resets here).
    static void on_power_on(std::function<void(Machine&)> fn);

    // Statistics for benchmarks.
    uint64_t boundaries() const { return boundaries_; }

    // Boundary: time passes by `cost`, devices catch up, pending interrupts are taken.
    void boundary(Time cost, bool watched) {
        ++boundaries_;
        if (real_) real_step(watched && cost < kRealPace ? kRealPace : cost);
        else now_ += cost;
        if (now_ >= next_due_) run_due();
        if (int_pending_ && if_) deliver();
        if (depth_ == 0 && !watched) idle_check();
        else if (real_ && watched) real_pace(cost);
    }
    // The PIC tells the CPU whether its INT output is active.
    void set_int_pending(bool on) { int_pending_ = on; }
    void fault(std::string what);

private:
    // Runs what is due; at a requested stop outside any interrupt, throws MachineStop.
    void run_due();
    // A read of the foreground outside any service: a value that differs from the last
    // read of the same thing ends a wait.
    void seen_read(uint32_t what, uint64_t value) {
        if (depth_ != 0 || svc_depth_ != 0) return;
        SeenRead& s = seen_reads_[what % kSeenReads];
        if (s.what == what && s.value == value) return;
        s.what = what;
        s.value = value;
        ++activity_;
    }
    void seen_service(uint32_t what, const Regs& r);
    void deliver();
    // The foreground's boundary towards the idle skip: counts in line, the rest out of line.
    void idle_check() {
        if (activity_ == idle_seen_activity_ && svc_depth_ == 0 && idle_count_ + 1 < kIdleBoundaries) {
            ++idle_count_;
            return;
        }
        idle_skip();
    }
    void idle_skip();
    // Virtual clock: after a look at the host that finds nothing, machine time goes to the
    // next event, which runs with the interrupts it brings (an idle wait of the foreground).
    void jump_to_next_event();
    void real_pace(Time cost);
    // Real clock: a counted loop's reads until its next device event pass at kRealPace each
    // in one sleep on the host, as they do on the virtual clock in one step; how many (at
    // most `left`; 0 when the event is too near for a sleep).
    uint64_t real_sleep_reads(uint64_t left);
    // Real clock: follow the host's clock, but while behind it (the host was held up: a busy
    // machine, a stopped process) catch up at the boundary's own cost, as the virtual clock
    // runs, and a counted loop's read at its pace (kRealPace). Then an interrupt handler takes
    // as long in machine time as on the virtual clock (the driver's receive pass is 13
    // boundaries, some 20 us), so characters that came due meanwhile still arrive one frame
    // apart with the handler run between them; a coarser step (100 us) made the handler look
    // slow enough to overrun the UART at 38400 and above. A boundary costs the host a few
    // hundred nanoseconds, so the machine still catches up several times faster than real time.
    static constexpr Time kRealPace = 10 * wire::kMicro;
    // While the last reading of the host's clock is still more than a step ahead, the host
    // is too (its clock only moves on): catching up needs no new reading.
    void real_step(Time cost) {
        Time step = cost > wire::kMicro ? cost : wire::kMicro;
        if (host_seen_ - now_ > step) {
            now_ += step;
            return;
        }
        Time h = host_now();
        host_seen_ = h;
        now_ = h - now_ > step ? now_ + step : (h > now_ ? h : now_);
    }
    Exit dispatch(FarPtr at, Regs& r);
    void install_rom();

    // What every boundary touches first, beside the loop's clock.
    bool if_ = false;
    bool int_pending_ = false;
    int depth_ = 0;
    uint64_t boundaries_ = 0;
    Config cfg_;
    std::unique_ptr<uint8_t[]> mem_;
    uint64_t idle_waits_ = 0;
    uint64_t power_on_id_ = 0;

    // idle
    struct SeenRead {
        uint32_t what = UINT32_MAX;
        uint64_t value = 0;
    };
    static constexpr uint32_t kSeenReads = 64;
    std::array<SeenRead, kSeenReads> seen_reads_{};
    int svc_depth_ = 0;  // software interrupts and far calls the foreground is inside
    uint64_t idle_seen_activity_ = 0;
    uint32_t idle_count_ = 0;
    std::function<void(Time)> host_wait_;
    Time paced_ = 0;  // real clock: where counted loops have got to at op_cost a read

    // I/O bus: a device per port.
    std::vector<IoDevice*> io_;

    // native routines
    std::vector<Native> natives_;
    uint32_t native_code_next_ = 0;

    // heap
    struct Block {
        uint32_t seg;
        uint32_t paras;
        bool used;
        bool reserved = false;  // cut off by heap_limit: nobody's block, never freed
    };
    std::vector<Block> heap_;
    uint32_t image_next_ = kImageSeg;
    std::vector<std::pair<std::string, uint16_t>> images_;
    std::string last_image_name_;  // the image found last ("": none)
    uint16_t last_image_seg_ = 0;

    std::vector<std::string> faults_;

    std::unique_ptr<Pic> pic_;
    std::unique_ptr<IoDevice> rearm_;
    std::array<std::unique_ptr<Uart>, 4> uarts_;
    std::unique_ptr<Bios> bios_;
    Machine* previous_ = nullptr;
    // The embedding program's hooks (cold: off the path of every boundary).
    std::function<void()> notice_;
    std::function<void(bool)> away_;

    friend class Bios;
};

// Typed far pointer to an object of a packed, standard-layout type in PC memory.
template <class T>
struct Far {
    FarPtr p;
    T* get(Machine& m) const { return static_cast<T*>(m.host(p, sizeof(T))); }
};

}  // namespace pc

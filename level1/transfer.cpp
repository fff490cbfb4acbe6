// Opening, closing and queue transfer: thin wrappers over open_l0, close_l0, write_l0,
// read_l0 and the flushes of ctrl_l0, and the terminator read built on rdch_v1.
#include <cstring>

#include "level1/internal.h"

using namespace varnel::level1;

namespace {

// With these two codes the wrappers report zeros instead of register contents. With other codes
// they pass the returned counts on, so a caller can see how far a transfer got even when it did
// not end in RC_OK.
bool port_refused(int16_t rc) { return rc == RC_BAD_PORT || rc == RC_NOT_OPEN; }

// Output pointers are optional: a null one means the caller does not want that value.
template <class T>
void put(T* out, T v) {
    if (out) *out = v;
}

int16_t flush(int16_t port, uint16_t sub) {
    LEVEL0_REGS r = image(L0_CTRL, port);
    r.bx = sub;
    return call(r);
}

// The bytes write_l0 takes from a block of `bound` bytes that may end at `terminator`:
// up to and including the first terminator.
uint32_t bytes_to_terminator(const void* block, uint16_t bound, uint8_t terminator) {
    // The terminator itself is counted: with bound 10 and the first terminator at index 3 the
    // result is 4. Without a terminator it is the whole bound.
    const void* at = std::memchr(block, terminator, bound);
    return at ? uint32_t(static_cast<const uint8_t*>(at) - static_cast<const uint8_t*>(block)) + 1 : bound;
}

}  // namespace

extern "C" {

// Bound inside the library, as default_modem is (modem/record.cpp): a program's own
// open_modes changes nothing here.
[[gnu::visibility("hidden")]] extern const uint8_t varnel_own_open_modes[4];
constexpr uint8_t varnel_own_open_modes[4] = {0, 0, 0, 0};
extern const uint8_t open_modes[4] __attribute__((weak, alias("varnel_own_open_modes")));

int16_t open_v1(int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address, void* buffer) {
    pc::Machine& m = pc::Machine::current();
    // The driver keeps using the queue buffer after the call, so it must be PC memory. One
    // that is not has no far address: the driver gets 0:0, which it refuses (16) once the
    // port number, the open port and the address have passed its checks.
    uint32_t bytes = uint32_t(uint16_t(in_size)) + uint16_t(out_size);
    pc::FarPtr at{};
    if (buffer && m.in_memory(buffer, bytes ? bytes : 1)) at = *m.far_of(buffer);
    LEVEL0_REGS r = image(L0_OPEN, port);
    r.bx = uint16_t(in_size);
    r.cx = uint16_t(out_size);
    uint8_t mode = (port >= 1 && port <= 4) ? varnel_own_open_modes[port - 1] : 0;
    r.dx = uint16_t(mode << 8 | uint8_t(irq));
    r.di = address;
    set_ds_si(r, at);
    return call(r);
}

int16_t close_v1(int16_t port) {
    LEVEL0_REGS r = image(L0_CLOSE, port);
    return call(r);
}

int16_t wrtch_v1(int16_t port, uint8_t ch) {
    LEVEL0_REGS r = image(L0_WRITE, port);
    // BH selects the kind of write: 1 sends the character in BL, 2 sends a block up to the
    // terminator in BL, 0 sends CX bytes. 'A' (0x41) gives 0x0141.
    r.bx = uint16_t(0x0100 | ch);
    return call(r);
}

int16_t wrtst_v1(int16_t port, int16_t bound, const void* text, int16_t* n_written) {
    // The bound is taken as 16 unsigned bits, so -1 stands for 65535 bytes.
    uint16_t n = uint16_t(bound);
    // A null text is accepted with a bound of zero, and then goes down as 0:0.
    if (n && !text) return RC_INVALID;
    // The staging block must outlive the call, because the driver reads through DS:SI; it is
    // released when the function returns.
    Staged block(text, n, n);
    if (!block.ok()) return RC_NO_MEMORY;
    LEVEL0_REGS r = image(L0_WRITE, port);
    r.cx = n;
    set_ds_si(r, block.far());
    int16_t rc = call(r);
    put(n_written, port_refused(rc) ? int16_t(0) : int16_t(r.cx));
    return rc;
}

int16_t wrtbk_v1(int16_t port, int16_t bound, uint8_t terminator, const void* block, int16_t* n_written) {
    uint16_t n = uint16_t(bound);
    if (n && !block) return RC_INVALID;
    uint32_t bytes = n ? bytes_to_terminator(block, n, terminator) : 0;
    Staged staged(block, bytes, bytes);
    if (!staged.ok()) return RC_NO_MEMORY;
    LEVEL0_REGS r = image(L0_WRITE, port);
    r.bx = uint16_t(0x0200 | terminator);
    // CX holds the full bound although the staged copy may end at the terminator. That is sound
    // because in this mode the driver takes nothing after the first terminator.
    r.cx = n;
    set_ds_si(r, staged.far());
    int16_t rc = call(r);
    put(n_written, port_refused(rc) ? int16_t(0) : int16_t(r.cx));
    return rc;
}

int16_t oqsiz_v1(int16_t port, int16_t* out_count) {
    // The image leaves BX and CX zero, a write of no bytes: it queues nothing and brings back the
    // output queue count in BX.
    LEVEL0_REGS r = image(L0_WRITE, port);
    int16_t rc = call(r);
    put(out_count, port_refused(rc) ? int16_t(0) : int16_t(r.bx));
    return rc;
}

int16_t rdch_v1(int16_t port, uint8_t* ch, int16_t* in_count, uint16_t* status) {
    LEVEL0_REGS r = image(L0_READ, port);
    r.bx = 0x0100;
    int16_t rc = call(r);
    if (port_refused(rc)) {
        put(ch, uint8_t(0));
        put(in_count, int16_t(0));
        put(status, uint16_t(0));
        return rc;
    }
    // The character comes back in AH and is valid with RC_OK alone. The count and status below are
    // delivered on an empty queue too.
    put(ch, rc == RC_OK ? hi(r.ax) : uint8_t(0));
    put(in_count, int16_t(r.bx));
    put(status, r.dx);
    return rc;
}

int16_t rdst_v1(int16_t port, int16_t bound, void* buffer, int16_t* n_read, int16_t* in_count, uint16_t* status) {
    uint16_t n = uint16_t(bound);
    if (n && !buffer) return RC_INVALID;
    // Nothing is copied in, since the buffer is purely an output.
    Staged block(buffer, n, 0);
    if (!block.ok()) return RC_NO_MEMORY;
    LEVEL0_REGS r = image(L0_READ, port);
    r.cx = n;
    set_ds_si(r, block.far());
    int16_t rc = call(r);
    if (port_refused(rc)) {
        put(n_read, int16_t(0));
        put(in_count, int16_t(0));
        put(status, uint16_t(0));
        return rc;
    }
    // The copy is capped at the bound, so the caller's buffer cannot be overrun. When the buffer
    // lies in PC memory the driver has filled it directly and this does nothing.
    block.copy_out(buffer, r.cx <= n ? r.cx : n);
    put(n_read, int16_t(r.cx));
    put(in_count, int16_t(r.bx));
    put(status, r.dx);
    return rc;
}

int16_t qsize_v1(int16_t port, int16_t* in_count, uint16_t* status) {
    // As in oqsiz_v1, a request for zero bytes is a pure query: BX is the input count, DX the
    // status word.
    LEVEL0_REGS r = image(L0_READ, port);
    int16_t rc = call(r);
    if (port_refused(rc)) {
        put(in_count, int16_t(0));
        put(status, uint16_t(0));
        return rc;
    }
    put(in_count, int16_t(r.bx));
    put(status, r.dx);
    return rc;
}

int16_t iflsh_v1(int16_t port) { return flush(port, 2); }
int16_t oflsh_v1(int16_t port) { return flush(port, 3); }

int16_t rdtrm_v1(int16_t port, int16_t bound, uint8_t terminator, void* buffer, int16_t* found, int16_t* n_read,
                 int16_t* in_count, uint16_t* status) {
    // This return comes before TerminatorRead clears the outputs, so they keep their old values.
    if (bound <= 0 || !buffer) return RC_INVALID;
    TerminatorRead read(port, terminator, buffer, found, n_read, in_count, status);
    int16_t result = RC_OK;
    while (*read.n_read < bound && *read.found == 0 && result == RC_OK) result = read.pass();
    // Running dry after some characters is a success: three characters and then an empty queue
    // give RC_OK with n_read 3 and found 0. RC_INPUT_EMPTY remains for a read that got nothing.
    if (*read.n_read != 0 && result == RC_INPUT_EMPTY) result = RC_OK;
    return result;
}

}  // extern "C"

/*
 * Feeds keystrokes from the host to programs through the BIOS buffer in PC memory: host calls
 * store words at the tail, and the INT 16h handler takes them from the head, both through Ring.
 * Only the counters and the wait hook live on the host, in a ConsoleState found through a registry
 * keyed by machine and power-on. The INT 16h handler shares that state, so a hook set through
 * Keyboard runs when a program starts to wait. The wait then steps the machine until a key
 * arrives.
 */
#include "pc/keyboard.h"

#include <memory>
#include <vector>

#include "pc/bios.h"

namespace pc {

namespace detail {
namespace {
// Address and power-on number together name a machine, since a new one may be built where a dead
// one stood. The weak pointer keeps no state alive.
struct Entry {
    Machine* machine;
    uint64_t power_on;
    std::weak_ptr<ConsoleState> state;
};
std::vector<Entry>& registry() {
    static std::vector<Entry> r;
    return r;
}
}  // namespace

// The state lives as long as the machine: the native routines that use it own it, and
// they go with the machine. The registry only finds it.
static std::shared_ptr<ConsoleState> find_state(Machine& m) {
    for (auto& e : registry())
        if (e.machine == &m && e.power_on == m.power_on_id())
            if (auto s = e.state.lock()) return s;
    return nullptr;
}

static std::shared_ptr<ConsoleState> make_state(Machine& m) {
    auto& r = registry();
    // Entries whose state has gone are dropped along with any older one for this address, so a
    // machine has one entry at most.
    std::erase_if(r, [&](const Entry& e) { return e.state.expired() || e.machine == &m; });
    auto s = std::make_shared<ConsoleState>();
    r.push_back({&m, m.power_on_id(), s});
    return s;
}

ConsoleState& console_state(Machine& m) {
    if (auto s = find_state(m)) return *s;
    // Services not installed on this machine: keep the state alive with it all the same.
    auto s = make_state(m);
    m.native_routine([s](Regs&) { return Exit::iret(); });
    return *s;
}
}  // namespace detail

namespace {

// The ring of the BIOS keyboard buffer, with its pointers as offsets in segment 0040h.
struct Ring {
    // The bounds are read once, when the Ring is made; head and tail are read from PC memory at
    // each call, so a key stored meanwhile is seen.
    Machine& m;
    uint16_t start, end;
    explicit Ring(Machine& mm) : m(mm) {
        start = m.peek16(bda::kKbdStart);
        end = m.peek16(bda::kKbdEnd);
        if (start >= end || (end - start) < 4 || ((end - start) & 1)) {  // garbage: the usual ring
            start = 0x1E;
            end = 0x3E;
        }
    }
    uint16_t head() const { return m.peek16(bda::kKbdHead); }
    uint16_t tail() const { return m.peek16(bda::kKbdTail); }
    // Stepping from 3Ch gives 3Eh, the end, and so wraps to 1Eh. An offset outside the ring also
    // lands on the start.
    uint16_t next(uint16_t p) const {
        p = uint16_t(p + 2);
        return p >= end || p < start ? start : p;
    }
    bool empty() const { return head() == tail(); }
    // A tail below the head means the keys wrap: head 3Ah and tail 20h give -26, plus 32 is 6
    // bytes, so 3 keystrokes.
    int count() const {
        int d = int(tail()) - int(head());
        if (d < 0) d += end - start;
        return d / 2;
    }
    uint16_t front() const { return m.peek16(uint32_t(kBdaSeg) * 16 + head()); }
    void pop() { m.poke16(bda::kKbdHead, next(head())); }
};

// The standard functions report an enhanced keyboard's grey keys (E0h) as extended keys.
uint16_t standard(uint16_t key) {
    // An arrow key stored as 48E0h reads as 4800h, while 00E0h has no scan code and stays a plain
    // character.
    if ((key & 0xFF) == 0xE0 && (key >> 8) != 0) key &= 0xFF00;
    return key;
}

}  // namespace

uint8_t scan_code_for(uint8_t c) {
    // Each row is a scan code, then the plain and the shifted character. The literals are split
    // because a hex escape would swallow a following digit.
    static const char* const rows[] = {
        "\x02" "1!", "\x03" "2@", "\x04" "3#", "\x05" "4$", "\x06" "5%", "\x07" "6^", "\x08" "7&",
        "\x09" "8*", "\x0A" "9(", "\x0B" "0)", "\x0C" "-_", "\x0D" "=+", "\x1A" "[{", "\x1B" "]}",
        "\x27" ";:", "\x28" "'\"", "\x29" "`~", "\x2B" "\\|", "\x33" ",<", "\x34" ".>", "\x35" "/?",
    };
    static const char letters[] = "qwertyuiopasdfghjklzxcvbnm";
    static const uint8_t letter_scan[26] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                            0x19, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                            0x26, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32};
    switch (c) {
    case ' ': return scan::kSpace;
    case 0x0D: case 0x0A: return scan::kEnter;
    case 0x08: case 0x7F: return scan::kBackspace;
    case 0x09: return scan::kTab;
    case 0x1B: return scan::kEscape;
    case 0x00: return 0x03;  // Ctrl-2
    case 0x1C: return 0x2B;  // Ctrl-backslash
    case 0x1D: return 0x1B;  // Ctrl-]
    case 0x1E: return 0x07;  // Ctrl-6
    case 0x1F: return 0x0C;  // Ctrl-minus
    default: break;
    }
    uint8_t lower = c;
    // Both 'Q' and Ctrl-Q (11h, 'a' + 16) become 'q' here and so find scan code 10h.
    if (c >= 'A' && c <= 'Z') lower = uint8_t(c + 32);
    else if (c >= 1 && c <= 26) lower = uint8_t('a' + c - 1);  // Ctrl-letter
    for (int i = 0; i < 26; ++i)
        if (letters[i] == lower) return letter_scan[i];
    for (const char* r : rows)
        if (r[1] == char(c) || r[2] == char(c)) return uint8_t(r[0]);
    return 0;
}

bool Keyboard::push_key(uint8_t ascii, uint8_t scan) {
    Ring ring(m_);
    uint16_t tail = ring.tail();
    uint16_t next = ring.next(tail);
    // One slot always stays free, because a tail that caught up with the head would read as an
    // empty buffer.
    if (next == ring.head()) return false;
    m_.poke16(uint32_t(kBdaSeg) * 16 + tail, uint16_t(scan << 8 | ascii));
    m_.poke16(bda::kKbdTail, next);
    // Pokes are plain memory writes that the idle check does not notice, so the new key has to be
    // reported as activity.
    m_.note_activity();
    return true;
}

size_t Keyboard::push_text(std::string_view text) {
    size_t n = 0;
    for (char c : text) {
        // A character without a key is still stored, with scan code 0; only a full buffer ends the
        // loop.
        if (!push_char(uint8_t(c))) break;
        ++n;
    }
    return n;
}

bool Keyboard::key_waiting() const { return !Ring(m_).empty(); }
int Keyboard::buffered() const { return Ring(m_).count(); }
uint64_t Keyboard::bells() const { return detail::console_state(m_).bells; }
uint64_t Keyboard::key_waits() const { return detail::console_state(m_).key_waits; }
void Keyboard::set_wait_hook(std::function<void()> fn) { detail::console_state(m_).wait_hook = std::move(fn); }

void install_keyboard(Machine& m) {
    auto state = detail::find_state(m);
    // A state that console_state() made earlier is taken over, with its counts and hook; the
    // handler's capture then owns it too.
    if (!state) state = detail::make_state(m);
    m.bios().set_service(0x16, [&m, state](Regs& r) {
        // int86() cleared IF on the way in. Without this no hardware interrupt could be delivered
        // during the wait below.
        m.sti();
        switch (r.ah()) {
        case 0x00: {
            if (Ring(m).empty()) {
                ++state->key_waits;
                if (state->wait_hook) {
                    auto hook = state->wait_hook;  // the hook may replace itself
                    hook();
                }
                // Inside a service, boundaries do not count as idle; this scope lifts that, and
                // its destructor puts the depth back even when step() throws MachineStop.
                Machine::Waiting waiting(m);  // the ROM waits for a key
                while (Ring(m).empty()) m.step();
            }
            m.cli();
            Ring ring(m);
            r.ax = standard(ring.front());
            ring.pop();
            m.sti();
            break;
        }
        // AX is left alone when nothing waits. ZF travels back in r.flags, which int86() does not
        // overwrite after the handler.
        case 0x01: {
            m.cli();
            Ring ring(m);
            bool none = ring.empty();
            if (!none) r.ax = standard(ring.front());
            r.set_zf(none);
            m.sti();
            break;
        }
        default: break;
        }
        return Exit::iret();
    });
}

}  // namespace pc

// The MODEM record: the default record, struc_hm, and the helpers the operations share.
#include <cstdio>
#include <cstring>

#include "driver/machine_interface.h"
#include "modem/internal.h"
#include "pc/machine.h"
#include "wire/serial_reg.h"

// The tables the headers name for programs (default_modem here) are the library's own,
// bound inside it: its code reads a hidden object, and the public name is a weak alias of
// it. A program's own object of that name (which takes the public name in a static link
// and interposes it in the shared library) changes nothing the library does. Constant,
// so that a program's copy of it (a copy relocation) holds the same bytes.
extern "C" {
[[gnu::visibility("hidden")]] extern const MODEM varnel_own_default_modem;
constexpr MODEM varnel_own_default_modem = {
    .tag = MODEM_TAG,
    .port_no = 1,
    .model = 0,
    .ib_delay = 10,
    .esc_guard = 1500,
    .resp_delay = 400,
    .dt_wait = 2,
    .dcd_wait = 30,
    .rings = 0,
    .query_tout = 1000,
    .query_retry = 2,
    .baud_codes = {4, 2, 5, 6, -1, -1},
    .init_baud = -1,
    .esc_char = '+',
    .cmd_prefix = "AT",
    .cmd_suffix = "\r",
    .dial_prefix = "DT",
    .dial_chars = "TPR,;*#()-",
    .hangup_cmd = "H0",
    .answer_cmd = "A",
    .getid_cmd = "I0",
    .reset_cmd = "Z",
    .resp_on = "Q0",
    .config_str = "E0V1M1",
};
extern const MODEM default_modem __attribute__((weak, alias("varnel_own_default_modem")));
}

namespace varnel::modem {

bool set_dtr(const PORT* block, bool on) {
    using namespace serial_reg;
    const uint16_t base = block->uart_base;
    const uint16_t saved = ints_save();
    ints_disable();
    const uint8_t mcr = uart_read(base, UART_MCR);
    uart_write(base, UART_MCR, on ? uint8_t(mcr | UART_MCR_DTR) : uint8_t(mcr & ~UART_MCR_DTR));
    ints_restore(saved);
    return (mcr & UART_MCR_DTR) != 0;
}

int16_t port_block(const MODEM* m, PORT** block) {
    *block = nullptr;
    return pctrl_v1(port_of(m), block);
}

bool append_text(char* out, size_t* len, size_t capacity, const char* text, size_t n) {
    // The 1 is for the terminator: at capacity 8 and length 5, two characters fit, while three are
    // refused and change nothing.
    if (*len + n + 1 > capacity) return false;
    std::memcpy(out + *len, text, n);
    *len += n;
    out[*len] = '\0';
    return true;
}

bool append_number(char* out, size_t* len, size_t capacity, int32_t v) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%ld", long(v));
    return append_text(out, len, capacity, digits, size_t(n));
}

}  // namespace varnel::modem

extern "C" int16_t struc_hm(MODEM** slot) {
    if (slot == nullptr) return RC_INVALID;
    MODEM* m = *slot;
    if (m == nullptr) {
        pc::Machine& pcm = pc::Machine::current();
        pc::FarPtr p = pcm.far_alloc(sizeof(MODEM));
        if (p.is_null()) return RC_NO_MEMORY;
        m = static_cast<MODEM*>(pcm.host(p, sizeof(MODEM)));
        if (m == nullptr) return RC_NO_MEMORY;
        *slot = m;
    } else if (m->tag != MODEM_TAG) {
        return RC_BAD_MODEM;
    }
    std::memcpy(m, &varnel_own_default_modem, sizeof(MODEM));
    return RC_OK;
}

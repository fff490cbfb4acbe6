// The MODEM record: the default record, struc_hm, and the helpers the operations share.
#include <cstdio>
#include <cstring>

#include "driver/machine_interface.h"
#include "modem/internal.h"
#include "pc/machine.h"
#include "wire/serial_reg.h"

namespace {

MODEM make_default() {
    MODEM m;
    std::memset(&m, 0, sizeof m);
    m.tag = MODEM_TAG;
    m.port_no = 1;
    m.model = 0;
    m.ib_delay = 10;
    m.esc_guard = 1500;
    m.resp_delay = 400;
    m.dt_wait = 2;
    m.dcd_wait = 30;
    m.rings = 0;
    m.query_tout = 1000;
    m.query_retry = 2;
    const int16_t bauds[MODEM_BAUDS] = {4, 2, 5, 6, -1, -1};
    std::memcpy(m.baud_codes, bauds, sizeof bauds);
    m.init_baud = -1;
    m.esc_char = '+';
    std::strcpy(m.cmd_prefix, "AT");
    std::strcpy(m.cmd_suffix, "\r");
    std::strcpy(m.dial_prefix, "DT");
    std::strcpy(m.dial_chars, "TPR,;*#()-");
    std::strcpy(m.hangup_cmd, "H0");
    std::strcpy(m.answer_cmd, "A");
    std::strcpy(m.getid_cmd, "I0");
    std::strcpy(m.reset_cmd, "Z");
    std::strcpy(m.resp_on, "Q0");
    std::strcpy(m.config_str, "E0V1M1");
    return m;
}

}  // namespace

extern "C" const MODEM default_modem = make_default();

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
    std::memcpy(m, &default_modem, sizeof(MODEM));
    return RC_OK;
}

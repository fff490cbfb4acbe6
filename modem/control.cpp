// Reset, initialisation and hang-up: gocmd_hm, reset_hm, init_hm, isdcd_hm, hngup_hm.
#include <cstring>

#include "modem/internal.h"

using namespace varnel::modem;

namespace {

// Finds the rate at which a modem answers, sets the modem up and ends its calls, by sending
// command lines and decoding the replies. reset_hm tries the rates in baud_codes and stores the
// one that worked in init_baud, which init_hm can then select before it identifies the model and
// sends the settings. gocmd_hm brings an online modem back to taking commands, so reset_hm and
// hngup_hm call it before the hang-up command. Commands go through cmd_hm or query_hm, which
// rebuild cmd_string, while escape characters go straight to send_hm.
constexpr int16_t kBaudOption = 1;
constexpr int32_t kHangupWaitMs = 200;

// Adds each of `extra` that `chars` (a dial_chars field) lacks, in order, while it fits.
void add_dial_chars(char* chars, const char* extra) {
    size_t len = field_len(chars, MODEM_LONG);
    chars[len] = '\0';
    for (const char* e = extra; *e; ++e) {
        // The search covers what was just added too, so repeated calls change nothing:
        // "TPR,;*#()-" becomes "TPR,;*#()-/!@W" once and stays so.
        if (std::memchr(chars, *e, len) != nullptr) continue;
        if (len + 1 >= MODEM_LONG) break;
        chars[len++] = *e;
        chars[len] = '\0';
    }
}

}  // namespace

// The modem takes the escape characters as an escape only with silence around them, hence the
// guard delay on both sides. send_hm sends them bare, without the prefix and suffix that cmd_hm
// would add. RC_OK does not mean that the modem said OK: the caller has to look at code.
extern "C" int16_t gocmd_hm(MODEM* modem, int16_t* code) {
    if (!valid(modem)) return RC_BAD_MODEM;
    const char esc[4] = {modem->esc_char, modem->esc_char, modem->esc_char, '\0'};
    char buffer[kRespBuf] = "";
    int16_t n = 0;

    delay_v1(int32_t(modem->esc_guard));
    if (int16_t rc = send_hm(modem, esc, &n)) return rc;
    delay_v1(int32_t(modem->esc_guard));
    int16_t rc = resp_hm(modem, buffer, kRespMax, &n);
    // Codes 1 to 99 return at once and leave code as the caller had it. Other values go on to
    // decode the buffer.
    if (rc >= 1 && rc <= 99) return rc;
    *code = rcode_hm(buffer);
    if (*code == HM_OK || modem->esc_char == '+') return RC_OK;

    // A non-standard escape character brought no OK: once more with the standard one.
    delay_v1(int32_t(modem->esc_guard));
    if (int16_t rc2 = send_hm(modem, "+++", &n)) return rc2;
    delay_v1(int32_t(modem->esc_guard));
    buffer[0] = '\0';
    rc = resp_hm(modem, buffer, kRespMax, &n);
    *code = rcode_hm(buffer);
    return rc;
}

// Pass 1 sends the reset command at the listed rates. Pass 2 repeats them, but escapes and hangs
// up first, for a modem that is still online and would take the command as data. The default list
// 4, 2, 5, 6, -1, -1 thus gives at most eight tries.
extern "C" int16_t reset_hm(MODEM* modem, int16_t* baud_code, int16_t* code) {
    *baud_code = -1;
    *code = HM_NONE;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    int16_t previous = 0;
    if (int16_t rc = retop_v1(port, kBaudOption, &previous)) return rc;

    // Copies of the commands: cmd_hm rebuilds cmd_string from them.
    char reset_cmd[MODEM_SHORT], hangup_cmd[MODEM_SHORT];
    std::memcpy(reset_cmd, modem->reset_cmd, MODEM_SHORT);
    reset_cmd[field_len(modem->reset_cmd, MODEM_SHORT)] = '\0';
    std::memcpy(hangup_cmd, modem->hangup_cmd, MODEM_SHORT);
    hangup_cmd[field_len(modem->hangup_cmd, MODEM_SHORT)] = '\0';

    int16_t end_rc = RC_OK;
    bool done = false;
    for (int pass = 1; pass <= 2 && !done; ++pass) {
        for (int i = 0; i < MODEM_BAUDS && !done; ++i) {
            const int16_t entry = modem->baud_codes[i];
            if (entry == -1) break;
            if (int16_t rc = setop_v1(port, kBaudOption, entry)) {
                // Errors leave through done, not return, so that the port's previous rate is still
                // put back after the loops.
                end_rc = rc;
                done = true;
                break;
            }
            if (pass == 2) {
                if (int16_t rc = gocmd_hm(modem, code)) {
                    end_rc = rc;
                    done = true;
                    break;
                }
                int16_t n = 0;
                if (int16_t rc = cmd_hm(modem, hangup_cmd, &n)) {
                    end_rc = rc;
                    done = true;
                    break;
                }
            }
            char buffer[kRespBuf] = "";
            const int16_t rc = query_hm(modem, reset_cmd, buffer, code);
            // A query that fails, for instance with no response at a wrong rate, does not end the
            // search; the next rate is tried.
            if (rc == RC_OK && *code == HM_OK) {
                *baud_code = entry;
                modem->init_baud = entry;
                end_rc = RC_OK;
                done = true;
            }
        }
    }
    // The rate that was found does not stay in force: init_hm selects it from init_baud when
    // set_baud is nonzero.
    setop_v1(port, kBaudOption, previous);
    if (*code != HM_OK) return RC_NO_MODEM;
    return end_rc;
}

// The queries stop at the first nonzero return code. An ERROR reply does not stop them, because
// query_hm returns RC_OK for a recognised result, and code then tells only about the latest query.
extern "C" int16_t init_hm(MODEM* modem, int16_t* code, int16_t set_baud) {
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    char buffer[kRespBuf] = "";

    if (set_baud != 0 && modem->init_baud != -1) {
        if (int16_t rc = setop_v1(port, kBaudOption, modem->init_baud)) return rc;
    }

    if (modem->model == 0) {
        char getid[MODEM_SHORT];
        std::memcpy(getid, modem->getid_cmd, MODEM_SHORT);
        getid[field_len(modem->getid_cmd, MODEM_SHORT)] = '\0';
        if (int16_t rc = query_hm(modem, getid, buffer, code)) return rc;
        // The first match wins: a reply with both "12" and "24" in it gives model 2. The stored
        // model is nonzero, so later calls skip the identification.
        if (std::strstr(buffer, "12")) modem->model = 2;
        else if (std::strstr(buffer, "13")) modem->model = 3;
        else if (std::strstr(buffer, "24")) modem->model = 4;
        else modem->model = 1;
    }

    const char* model_cmd = nullptr;
    switch (modem->model) {
        case 2: model_cmd = "X1"; break;
        case 3: model_cmd = "X4"; break;
        case 4: model_cmd = "&FX4"; break;
        default: break;
    }
    if (modem->model == 3 || modem->model == 4) add_dial_chars(modem->dial_chars, "/!@W");
    if (model_cmd != nullptr) {
        if (int16_t rc = query_hm(modem, model_cmd, buffer, code)) return rc;
    }

    // S0 rings, S2 escape character, S6 dial-tone wait, S7 carrier wait, S12 guard time.
    char sregs[MODEM_LONG * 2];
    size_t len = 0;
    sregs[0] = '\0';
    const struct {
        const char* name;
        int32_t value;
    } regs[] = {
        {"S0=", int16_t(modem->rings)},
        {"S2=", int32_t(static_cast<signed char>(modem->esc_char))},
        {"S6=", int16_t(modem->dt_wait)},
        {"S7=", int16_t(modem->dcd_wait)},
        {"S12=", int16_t(modem->esc_guard / 20)},
    };
    // The default record gives S0=0S2=43S6=2S7=30S12=75: '+' is character 43, and a guard time of
    // 1500 ms is 75 units of 20 ms.
    for (const auto& r : regs) {
        append_text(sregs, &len, sizeof sregs, r.name, std::strlen(r.name));
        append_number(sregs, &len, sizeof sregs, r.value);
    }
    if (int16_t rc = query_hm(modem, sregs, buffer, code)) return rc;

    char config[MODEM_LONG];
    const size_t clen = field_len(modem->config_str, MODEM_LONG);
    std::memcpy(config, modem->config_str, clen);
    config[clen] = '\0';
    return query_hm(modem, config, buffer, code);
}

extern "C" int16_t isdcd_hm(MODEM* modem, int16_t* dcd) {
    if (!valid(modem)) return RC_BAD_MODEM;
    PORT* block = nullptr;
    if (int16_t rc = port_block(modem, &block)) return rc;
    // The interrupt handler updates the flag word: one 16-bit read of it.
    const volatile PORT* live = block;
    *dcd = int16_t(live->flags & F_DCD);
    return RC_OK;
}

// Dropping DTR is tried first, and the escape and hang-up command follow only if carrier is still
// there after the wait. DTR is left off: cmd_hm raises it just for its own sending.
extern "C" int16_t hngup_hm(MODEM* modem) {
    if (!valid(modem)) return RC_BAD_MODEM;
    PORT* block = nullptr;
    if (int16_t rc = port_block(modem, &block)) return rc;
    set_dtr(block, false);
    delay_v1(kHangupWaitMs);
    int16_t dcd = 0;
    if (int16_t rc = isdcd_hm(modem, &dcd)) return rc;
    if (dcd == 0) return RC_OK;
    int16_t code = HM_NONE;
    gocmd_hm(modem, &code);
    char hangup_cmd[MODEM_SHORT];
    std::memcpy(hangup_cmd, modem->hangup_cmd, MODEM_SHORT);
    hangup_cmd[field_len(modem->hangup_cmd, MODEM_SHORT)] = '\0';
    int16_t n = 0;
    return cmd_hm(modem, hangup_cmd, &n);
}

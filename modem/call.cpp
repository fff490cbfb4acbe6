// Dialling, answering and result waiting: cwait_hm, dial_hm, ansr_hm, aansr_hm.
#include <cstring>

#include "modem/internal.h"

using namespace varnel::modem;

namespace {

constexpr int16_t kBaudOption = 1;
constexpr int16_t kRingWaitSeconds = 10;
constexpr int32_t kBeforeAnswerMs = 100;
constexpr int32_t kAfterAnswerMs = 50;

// The baud code of a connection result, or -1 for anything else.
int16_t connect_baud(int16_t code) {
    switch (code) {
        case HM_CONNECT: return 2;
        case HM_CONNECT_1200: return 4;
        case HM_CONNECT_2400: return 5;
        default: return -1;
    }
}

// A copy of a short command field, terminated (cmd_hm rebuilds cmd_string from it).
struct ShortCmd {
    char text[MODEM_SHORT];
    explicit ShortCmd(const char* field) {
        const size_t n = field_len(field, MODEM_SHORT);
        std::memcpy(text, field, n);
        text[n] = '\0';
    }
};

}  // namespace

extern "C" int16_t cwait_hm(MODEM* modem, int16_t seconds, int16_t* code, VARNEL_CANCEL cancel) {
    *code = HM_NONE;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    // 18.2 ticks a second: 18 s + s / 5, the fifth truncated toward zero.
    int32_t limit = 18 * int32_t(seconds) + int32_t(seconds) / 5;
    if (limit < 0) limit = 0;

    uint16_t status = 0;
    const int16_t rc = iwait_v1(port, limit, &status, cancel);
    if (status & kLineErrors) return RC_LINE_ERROR;
    if (rc == RC_OK) {
        char buffer[kRespBuf] = "";
        int16_t n = 0;
        if (int16_t rrc = resp_hm(modem, buffer, kRespMax, &n)) return rrc;
        if (n == 0) return RC_NO_RESPONSE;
        *code = rcode_hm(buffer);
        return RC_OK;
    }
    if (rc == RC_TIMEOUT || rc == RC_CANCELLED) {
        // Take the modem off the line; nothing of this is looked at, nor cancellable.
        char buffer[kRespBuf] = "";
        int16_t ignored = HM_NONE;
        query_hm(modem, ShortCmd(modem->hangup_cmd).text, buffer, &ignored);
        int16_t dcd = 0;
        if (isdcd_hm(modem, &dcd) == RC_OK && dcd != 0) hngup_hm(modem);
    }
    return rc;
}

extern "C" int16_t dial_hm(MODEM* modem, const char* number, int16_t* code, VARNEL_CANCEL cancel) {
    *code = HM_NONE;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    PORT* block = nullptr;
    if (int16_t rc = port_block(modem, &block)) return rc;

    // The new dial string is formed aside: one that does not fit dial_string changes
    // nothing.
    const bool rebuild = number != nullptr && number[0] != '\0';
    char dial[MODEM_LONG];
    if (rebuild) {
        size_t len = 0;
        dial[0] = '\0';
        if (!append_text(dial, &len, sizeof dial, modem->dial_prefix, field_len(modem->dial_prefix, MODEM_SHORT)))
            return RC_LINE_TOO_LONG;
        const size_t chars_len = field_len(modem->dial_chars, MODEM_LONG);
        for (const char* p = number; *p; ++p) {
            const bool keep = (*p >= '0' && *p <= '9') || std::memchr(modem->dial_chars, *p, chars_len) != nullptr;
            if (keep && !append_text(dial, &len, sizeof dial, p, 1)) return RC_LINE_TOO_LONG;
        }
    }

    set_dtr(block, true);
    if (int16_t rc = iflsh_v1(port)) return rc;
    if (rebuild) std::memcpy(modem->dial_string, dial, sizeof dial);

    char text[MODEM_LONG];
    const size_t n = field_len(modem->dial_string, MODEM_LONG);
    std::memcpy(text, modem->dial_string, n);
    text[n] = '\0';
    int16_t written = 0;
    if (int16_t rc = cmd_hm(modem, text, &written)) return rc;
    const int32_t limit = int32_t(uint32_t(modem->query_tout) * 18u / 1000u);
    if (int16_t rc = drain_v1(port, limit, cancel)) return rc;
    delay_v1(int32_t(modem->dt_wait) * 500);
    if (int16_t rc = iflsh_v1(port)) return rc;
    const int16_t seconds = int16_t(2 * (int32_t(modem->dcd_wait) + int32_t(modem->dt_wait)));
    return cwait_hm(modem, seconds, code, cancel);
}

extern "C" int16_t ansr_hm(MODEM* modem, int16_t set_baud, int16_t* baud_code, int16_t* code,
                           VARNEL_CANCEL cancel) {
    *code = HM_NONE;
    *baud_code = -1;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    PORT* block = nullptr;
    if (int16_t rc = port_block(modem, &block)) return rc;
    set_dtr(block, true);

    if (int16_t rc = cwait_hm(modem, kRingWaitSeconds, code, cancel)) return rc;
    if (*code != HM_RING) return RC_UNEXPECTED_RESULT;

    delay_v1(kBeforeAnswerMs);
    int16_t written = 0;
    if (int16_t rc = cmd_hm(modem, ShortCmd(modem->answer_cmd).text, &written)) return rc;
    delay_v1(kAfterAnswerMs);
    if (int16_t rc = iflsh_v1(port)) return rc;

    const int16_t seconds = int16_t(2 * int32_t(modem->dcd_wait));
    if (int16_t rc = cwait_hm(modem, seconds, code, cancel)) return rc;
    *baud_code = connect_baud(*code);
    if (*baud_code == -1) {
        hngup_hm(modem);
        return *code == HM_NO_CARRIER ? RC_TIMEOUT : RC_UNEXPECTED_RESULT;
    }
    if (set_baud != 0) return setop_v1(port, kBaudOption, *baud_code);
    return RC_OK;
}

extern "C" int16_t aansr_hm(MODEM* modem, int16_t rings, int16_t set_baud, int16_t* baud_code, int16_t* code,
                            VARNEL_CANCEL cancel) {
    *code = HM_NONE;
    *baud_code = -1;
    if (!valid(modem)) return RC_BAD_MODEM;
    if (rings == 0) return RC_CANCELLED;
    const int16_t port = port_of(modem);
    PORT* block = nullptr;
    if (int16_t rc = port_block(modem, &block)) return rc;
    set_dtr(block, true);

    char command[MODEM_LONG];
    size_t len = 0;
    command[0] = '\0';
    append_text(command, &len, sizeof command, "S0=", 3);
    append_number(command, &len, sizeof command, rings);
    char buffer[kRespBuf] = "";
    if (int16_t rc = query_hm(modem, command, buffer, code)) return rc;
    if (*code != HM_OK) return RC_OK;

    for (;;) {
        if (int16_t rc = cwait_hm(modem, -1, code, cancel)) return rc;
        if (*code == HM_RING) continue;
        *baud_code = connect_baud(*code);
        if (*baud_code != -1) break;
        hngup_hm(modem);
        return *code == HM_NO_CARRIER ? RC_OK : RC_UNEXPECTED_RESULT;
    }
    if (set_baud != 0) return setop_v1(port, kBaudOption, *baud_code);
    return RC_OK;
}

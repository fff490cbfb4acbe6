// Dialling, answering and result waiting: cwait_hm, dial_hm, ansr_hm, aansr_hm.
#include <cstring>

#include "driver/machine_interface.h"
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

// Ticks from start to now, corrected once for midnight.
constexpr uint32_t kTicksPerDay = 0x1800B0;
uint32_t ticks_since(uint32_t start, uint32_t now) {
    return now >= start ? now - start : now - start + kTicksPerDay;
}

// iwait_v1 counts its ticks within one day; a longer limit is waited an hour at a time.
constexpr uint32_t kSliceTicks = 0x10000;

// After a wait that timed out or was cancelled: the hang-up command, and hngup_hm if
// carrier is still there. Nothing of this is looked at, nor cancellable.
void take_off_line(MODEM* modem) {
    char buffer[kRespBuf] = "";
    int16_t ignored = HM_NONE;
    query_hm(modem, ShortCmd(modem->hangup_cmd).text, buffer, &ignored);
    int16_t dcd = 0;
    if (isdcd_hm(modem, &dcd) == RC_OK && dcd != 0) hngup_hm(modem);
}

// The result wait of cwait_hm, dial_hm, ansr_hm and aansr_hm: up to `seconds` (0 or
// less: no limit; 32 bits, so that no field value wraps into "no limit"), 18.2 ticks a
// second. What arrives is read as resp_hm reads, up to the end of a result line, and
// recognised. With `skip`, a text that holds
// no result code (caller ID between the rings) is passed over and the wait goes on, its
// limit still counted from the start. A time-out or a cancellation takes the modem off
// the line.
int16_t result_wait(MODEM* modem, int32_t seconds, bool skip, int16_t* code, VARNEL_CANCEL cancel) {
    *code = HM_NONE;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    const bool limited = seconds > 0;
    // 18 s + s / 5, the fifth truncated toward zero.
    uint32_t remaining = limited ? 18 * uint32_t(seconds) + uint32_t(seconds) / 5 : 0;
    uint32_t mark = varnel::bda_ticks();
    auto count_time = [&] {
        const uint32_t now = varnel::bda_ticks();
        const uint32_t used = ticks_since(mark, now);
        mark = now;
        remaining -= used < remaining ? used : remaining;
    };
    bool mid_line = false;  // the last text passed over ended inside a line
    for (;;) {
        const uint32_t slice = remaining < kSliceTicks ? remaining : kSliceTicks;
        uint16_t status = 0;
        const int16_t rc = iwait_v1(port, int32_t(slice), &status, cancel);
        if (status & kErrorBits) return RC_LINE_ERROR;
        if (rc == RC_TIMEOUT) {
            count_time();
            if (remaining > 0) continue;
        }
        if (rc == RC_TIMEOUT || rc == RC_CANCELLED) {
            take_off_line(modem);
            return rc;
        }
        if (rc != RC_OK) return rc;

        char buffer[kRespBuf] = "";
        int16_t n = 0;
        if (int16_t rrc = read_response(modem, buffer, kRespMax, &n, true)) return rrc;
        if (n == 0) return RC_NO_RESPONSE;
        // A text that goes on with a line the last one cut off: that rest is no result.
        const char* from = mid_line ? buffer + std::strcspn(buffer, "\r\n") : buffer;
        *code = rcode_hm(from);
        if (*code != HM_NONE || !skip) return RC_OK;
        if (const size_t len = std::strlen(buffer)) mid_line = buffer[len - 1] != '\r' && buffer[len - 1] != '\n';
        if (limited) {
            count_time();
            if (remaining == 0) {
                take_off_line(modem);
                return RC_TIMEOUT;
            }
        }
    }
}

}  // namespace

extern "C" int16_t cwait_hm(MODEM* modem, int16_t seconds, int16_t* code, VARNEL_CANCEL cancel) {
    return result_wait(modem, seconds, false, code, cancel);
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
    return result_wait(modem, 2 * (int32_t(modem->dcd_wait) + int32_t(modem->dt_wait)), false, code, cancel);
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

    // Lines between the rings that are no result (caller ID) do not end the waits.
    if (int16_t rc = result_wait(modem, kRingWaitSeconds, true, code, cancel)) return rc;
    if (*code != HM_RING) return RC_UNEXPECTED_RESULT;

    delay_v1(kBeforeAnswerMs);
    int16_t written = 0;
    if (int16_t rc = cmd_hm(modem, ShortCmd(modem->answer_cmd).text, &written)) return rc;
    delay_v1(kAfterAnswerMs);
    if (int16_t rc = iflsh_v1(port)) return rc;

    if (int16_t rc = result_wait(modem, 2 * int32_t(modem->dcd_wait), true, code, cancel)) return rc;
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
        if (int16_t rc = result_wait(modem, -1, true, code, cancel)) return rc;
        if (*code == HM_RING) continue;
        *baud_code = connect_baud(*code);
        if (*baud_code != -1) break;
        hngup_hm(modem);
        return *code == HM_NO_CARRIER ? RC_OK : RC_UNEXPECTED_RESULT;
    }
    if (set_baud != 0) return setop_v1(port, kBaudOption, *baud_code);
    return RC_OK;
}

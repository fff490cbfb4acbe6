// Command output and response recognition: cmd_hm, send_hm, resp_hm, rcode_hm, query_hm.
#include <cstring>
#include <initializer_list>

#include "modem/internal.h"

using namespace varnel::modem;

namespace {

// One row of the response table: the verbose text, the digits, the result code.
struct Row {
    const char* text;
    const char* digits;
    int16_t code;
};

constexpr Row kRows[] = {
    {"OK", "0", HM_OK},
    {"CONNECT", "1", HM_CONNECT},
    {"RING", "2", HM_RING},
    {"NO CARRIER", "3", HM_NO_CARRIER},
    {"ERROR", "4", HM_ERROR},
    {"CONNECT 1200", "5", HM_CONNECT_1200},
    {"NO DIALTONE", "6", HM_NO_DIALTONE},
    {"NO DIAL TONE", "6", HM_NO_DIALTONE},
    {"BUSY", "7", HM_BUSY},
    {"NO ANSWER", "8", HM_NO_ANSWER},
    {"CONNECT 2400", "10", HM_CONNECT_2400},
};

// The three kinds of pattern, in the order they are tried.
enum Kind { Verbose, Framed, Bare };

// The pattern of a row and kind: LF text CR LF, CR digits CR, digits CR.
size_t pattern(const Row& row, Kind kind, char* out) {
    size_t n = 0;
    auto put = [&](const char* s) {
        for (; *s; ++s) out[n++] = *s;
    };
    switch (kind) {
        case Verbose: put("\n"); put(row.text); put("\r\n"); break;
        case Framed: put("\r"); put(row.digits); put("\r"); break;
        case Bare: put(row.digits); put("\r"); break;
    }
    out[n] = '\0';
    return n;
}

// Whether pat occurs in text where a line can start: at the start of the text or right
// after a carriage return or line feed (a number at the end of "CONNECT 9600" or of a
// caller-ID line "NMBR = 5551001" is part of that line, not a result of its own).
bool at_line_start(const char* text, const char* pat) {
    for (const char* p = std::strstr(text, pat); p != nullptr; p = std::strstr(p + 1, pat))
        if (p == text || p[-1] == '\r' || p[-1] == '\n') return true;
    return false;
}

// A whole verbose line "CONNECT <rate>" for a rate the table has no row for (4800, 9600,
// 14400 ...): the connection is made, at a rate of its own.
bool other_connect(const char* text) {
    static constexpr char kHead[] = "\nCONNECT ";
    for (const char* p = std::strstr(text, kHead); p != nullptr; p = std::strstr(p + 1, kHead)) {
        const char* rate = p + sizeof kHead - 1;
        const size_t n = std::strcspn(rate, "\r\n");
        if (n > 0 && rate[n] == '\r' && rate[n + 1] == '\n') return true;  // not cut off
    }
    return false;
}

}  // namespace

extern "C" int16_t rcode_hm(const char* text) {
    if (text == nullptr) return HM_NONE;
    for (Kind kind : {Verbose, Framed, Bare}) {
        for (const Row& row : kRows) {
            char pat[24];
            pattern(row, kind, pat);
            const bool found = kind == Bare ? at_line_start(text, pat) : std::strstr(text, pat) != nullptr;
            if (found) return row.code;
        }
        if (kind == Verbose && other_connect(text)) return HM_CONNECT;
    }
    return HM_NONE;
}

extern "C" int16_t send_hm(MODEM* modem, const char* text, int16_t* n_written) {
    int16_t unused = 0;  // a caller that does not want the count passes null
    if (!n_written) n_written = &unused;
    *n_written = 0;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    if (int16_t rc = oflsh_v1(port)) return rc;
    if (text == nullptr) return RC_OK;
    for (const char* p = text; *p; ++p) {
        if (int16_t rc = wrtch_v1(port, uint8_t(*p))) return rc;
        ++*n_written;
        if (modem->ib_delay != 0) delay_v1(int32_t(modem->ib_delay));
    }
    return RC_OK;
}

extern "C" int16_t cmd_hm(MODEM* modem, const char* text, int16_t* n_written) {
    int16_t unused = 0;
    if (!n_written) n_written = &unused;
    *n_written = 0;
    if (!valid(modem)) return RC_BAD_MODEM;
    PORT* block = nullptr;
    if (int16_t rc = port_block(modem, &block)) return rc;

    // The new line is built aside first, so a line that does not fit changes nothing.
    const bool rebuild = text != nullptr && text[0] != '\0';
    char line[MODEM_LONG];
    if (rebuild) {
        size_t len = 0;
        line[0] = '\0';
        if (!append_text(line, &len, sizeof line, modem->cmd_prefix, field_len(modem->cmd_prefix, MODEM_SHORT)) ||
            !append_text(line, &len, sizeof line, modem->resp_on, field_len(modem->resp_on, MODEM_SHORT)) ||
            !append_text(line, &len, sizeof line, text, std::strlen(text)) ||
            !append_text(line, &len, sizeof line, modem->cmd_suffix, field_len(modem->cmd_suffix, MODEM_SHORT)))
            return RC_LINE_TOO_LONG;
        for (size_t i = 0; i < len; ++i) {
            // Upper case first (a-z only), then bit 7 off: 0xE1 goes out as 'a'.
            char c = line[i];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            line[i] = char(c & 0x7F);
        }
    }

    const bool dtr_was_on = set_dtr(block, true);
    if (rebuild) std::memcpy(modem->cmd_string, line, sizeof line);
    // A caller may have left cmd_string without a terminator: send at most its capacity.
    char out[MODEM_LONG];
    const size_t n = field_len(modem->cmd_string, MODEM_LONG);
    std::memcpy(out, modem->cmd_string, n);
    out[n] = '\0';
    const int16_t rc = send_hm(modem, out, n_written);
    if (!dtr_was_on) set_dtr(block, false);
    return rc;
}

namespace {

// How much of text is the echo of the last command line: its longest common beginning
// with cmd_string.
size_t echo_length(const MODEM* modem, const char* text) {
    size_t echo = 0;
    const size_t cmd_len = field_len(modem->cmd_string, MODEM_LONG);
    while (echo < cmd_len && text[echo] != '\0' && text[echo] == modem->cmd_string[echo]) ++echo;
    return echo;
}

}  // namespace

namespace varnel::modem {

int16_t read_response(MODEM* modem, char* buffer, int16_t bound, int16_t* n_read, bool one_result) {
    if (!valid(modem)) return RC_BAD_MODEM;
    *n_read = 0;
    const int16_t port = port_of(modem);
    const int16_t limit = bound > kRespMax ? kRespMax : bound < 0 ? 0 : bound;
    int16_t pos = 0;
    // A result is one line: once a line end completes one, a result read stops there, and
    // what follows (a far host's greeting after CONNECT) stays in the input queue.
    bool result_read = false;
    for (int reads = 0; reads < 3; ++reads) {
        delay_v1(int32_t(modem->resp_delay));
        if (result_read) continue;
        // One read takes what is queued; a result read takes a character at a time, so that
        // it can stop at a line end. A line error ends the response with what was queued.
        bool line_error = false;
        bool more = true;
        while (more && pos < limit && !result_read) {
            const int16_t want = one_result ? 1 : int16_t(limit - pos);
            int16_t got = 0, in_count = 0;
            uint16_t status = 0;
            const int16_t rc = rdst_v1(port, want, buffer + pos, &got, &in_count, &status);
            if (got < 0 || got > want) got = 0;
            *n_read = int16_t(*n_read + got);
            pos = int16_t(pos + got);
            if (status & kErrorBits) line_error = true;
            if (!line_error && (rc == RC_BAD_PORT || rc == RC_NOT_OPEN || rc == RC_NO_MEMORY)) {
                *n_read = 0;
                return rc;
            }
            more = one_result && got > 0;
            if (more && !line_error && (buffer[pos - 1] == '\r' || buffer[pos - 1] == '\n')) {
                buffer[pos] = '\0';
                result_read = rcode_hm(buffer + echo_length(modem, buffer)) != HM_NONE;
            }
        }
        if (line_error) {
            buffer[pos] = '\0';
            return RC_LINE_ERROR;
        }
        if (pos >= limit) break;
    }
    buffer[pos] = '\0';

    const size_t echo = echo_length(modem, buffer);
    std::memmove(buffer, buffer + echo, std::strlen(buffer + echo) + 1);

    const size_t keep = strnlen(buffer, MODEM_LONG - 1);
    std::memcpy(modem->resp_string, buffer, keep);
    modem->resp_string[keep] = '\0';
    return RC_OK;
}

}  // namespace varnel::modem

extern "C" int16_t resp_hm(MODEM* modem, char* buffer, int16_t bound, int16_t* n_read) {
    // Null buffer or count: the answer is still kept in resp_string.
    char local[kRespMax + 1];
    int16_t unused = 0;
    return read_response(modem, buffer ? buffer : local, buffer ? bound : kRespMax, n_read ? n_read : &unused, false);
}

extern "C" int16_t query_hm(MODEM* modem, const char* text, char* buffer, int16_t* code) {
    // Null buffer or code: the answer is still kept in resp_string.
    char local[kRespMax + 1];
    int16_t unused = 0;
    if (!buffer) buffer = local;
    if (!code) code = &unused;
    *code = HM_NONE;
    if (!valid(modem)) return RC_BAD_MODEM;
    const int16_t port = port_of(modem);
    const int attempts = modem->query_retry > 0 ? modem->query_retry : 1;
    const int32_t limit = int32_t(uint32_t(modem->query_tout) * 18u / 1000u);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const bool last = attempt == attempts;
        if (int16_t rc = iflsh_v1(port)) return rc;
        int16_t n = 0;
        if (int16_t rc = cmd_hm(modem, text, &n)) return rc;
        if (int16_t rc = drain_v1(port, limit, nullptr)) return rc;
        if (int16_t rc = read_response(modem, buffer, kRespMax, &n, true)) return rc;
        if (n > 0) {
            *code = rcode_hm(buffer);
            if (*code != HM_NONE || last) return RC_OK;
        } else if (last) {
            return RC_NO_RESPONSE;
        }
    }
    return RC_OK;
}

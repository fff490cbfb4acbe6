/* The Hayes AT modem layer (_hm): the MODEM description record, its default values, and
 * the operations that talk to a modem on a level-one port: command lines and results,
 * reset, initialisation, escape, hang-up, carrier, dialling, answering and result waits.
 * Compiles as C and C++; every function is callable from C.
 *
 * Return codes (<varnel/return_codes.h>): 0 success; 50 no memory for a record (struc_hm);
 * 100 null record or wrong tag (every operation, checked first); 101 line error while a
 * response was read or awaited; 102 the modem did not respond; 103 modem not found
 * (reset_hm); 104 unexpected result while answering; 105 a command line (prefix,
 * responses-on, text and suffix) or a dial string that would not fit its field
 * (cmd_string, dial_string: 41 characters); the call then changes nothing. Level-one codes
 * are passed on unchanged; 12 and 13 are the time-out and the cancellation of the waits.
 *
 * Result codes (the modem's answer, delivered through an output argument, never returned):
 * -1 none, 0 OK, 1 CONNECT, 2 RING, 3 NO CARRIER, 4 ERROR, 5 CONNECT 1200, 6 NO DIALTONE,
 * 7 BUSY, 8 NO ANSWER, 10 CONNECT 2400.
 *
 * Storage. struc_hm takes its records from the PC's far heap (varnel_far_alloc), so a
 * record lives in PC memory and has a far address; the layer never frees one (power-off
 * clears the heap). The layer keeps no state of its own besides the read-only default
 * record.
 *
 * Buffers. Response buffers may lie anywhere: level one stages a buffer outside PC memory
 * through the far heap for each read. Should the heap be exhausted, that read gives 50,
 * which the layer passes on like the port codes 2 and 3. */
#ifndef VARNEL_MODEM_H
#define VARNEL_MODEM_H

#include <stdint.h>

#include <varnel/port.h>
#include <varnel/level1.h>
#include <varnel/return_codes.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODEM_TAG 0x484D   /* bytes 0x4D 0x48 in memory order */
#define MODEM_SHORT 8      /* capacity of the short string fields, NUL included */
#define MODEM_LONG 42      /* capacity of the long string fields, NUL included */
#define MODEM_BAUDS 6      /* entries of baud_codes */

/* Result codes of modem answers. */
enum {
    HM_NONE = -1,
    HM_OK = 0,
    HM_CONNECT = 1,
    HM_RING = 2,
    HM_NO_CARRIER = 3,
    HM_ERROR = 4,
    HM_CONNECT_1200 = 5,
    HM_NO_DIALTONE = 6,
    HM_BUSY = 7,
    HM_NO_ANSWER = 8,
    HM_CONNECT_2400 = 10
};

/* The MODEM record. Integers are 16 bits; strings are NUL-terminated within their
 * capacity. The number in brackets is the field number of the console's editor. */
typedef struct VARNEL_PACKED MODEM {
    uint16_t tag;          /* MODEM_TAG while the record is valid */
    uint16_t port_no;      /* [1] level-one port number 1..4 */
    int16_t model;         /* [2] 0 not identified, 1 no model command, 2 "12", 3 "13", 4 "24" */
    uint16_t ib_delay;     /* [3] ms after every character written; 0 = none */
    uint16_t esc_guard;    /* [4] ms of silence around the escape; S12 = esc_guard / 20 */
    uint16_t resp_delay;   /* [5] ms before each of the three reads of a response */
    uint16_t dt_wait;      /* [6] dial-tone wait in s (S6) */
    uint16_t dcd_wait;     /* [7] carrier wait in s (S7) */
    uint16_t rings;        /* [8] rings before the modem answers (S0) */
    uint16_t query_tout;   /* [9] ms the output queue may stand still while a command drains */
    int16_t query_retry;   /* [10] attempts of query_hm; 0 or less counts as one */
    int16_t baud_codes[MODEM_BAUDS]; /* [21] tried in order by reset_hm; -1 ends the list */
    int16_t init_baud;     /* [20] baud code reset_hm last found the modem at; -1 none */
    char esc_char;         /* [11] escape character (S2) */
    char cmd_prefix[MODEM_SHORT];  /* [12] before every command line */
    char cmd_suffix[MODEM_SHORT];  /* [13] after every command line */
    char dial_prefix[MODEM_SHORT]; /* [17] dial command before the number */
    char dial_chars[MODEM_LONG];   /* [22] characters besides 0-9 kept in a number */
    char hangup_cmd[MODEM_SHORT];  /* [19] */
    char answer_cmd[MODEM_SHORT];  /* [18] */
    char getid_cmd[MODEM_SHORT];   /* [16] identification command (model 0) */
    char reset_cmd[MODEM_SHORT];   /* [15] */
    char resp_on[MODEM_SHORT];     /* [14] responses-on, between prefix and command */
    char config_str[MODEM_LONG];   /* [23] configuration command, sent last by init_hm */
    char cmd_string[MODEM_LONG];   /* last command line built by cmd_hm */
    char resp_string[MODEM_LONG];  /* last response read by resp_hm, echo removed */
    char dial_string[MODEM_LONG];  /* last dial command built by dial_hm */
} MODEM;

/* The read-only template that struc_hm copies: port 1, model 0, ib_delay 10, esc_guard
 * 1500, resp_delay 400, dt_wait 2, dcd_wait 30, rings 0, query_tout 1000, query_retry 2,
 * baud codes 4 2 5 6 -1 -1, init_baud -1, "+", "AT", CR, "DT", "TPR,;*#()-", "H0", "A",
 * "I0", "Z", "Q0", "E0V1M1", and the three working strings empty. */
extern const MODEM default_modem;

/* Record. *slot null: a new record from the far heap (50 when there is none; the slot
 * stays null). *slot a record: refilled with the defaults (100 when its tag is wrong; it
 * is then left alone). A null slot pointer gives 4. */
int16_t struc_hm(MODEM** slot);

/* Command output and response recognition. */
/* One command line: cmd_prefix, resp_on, text, cmd_suffix, upper-cased (a-z) with bit 7
 * cleared, into cmd_string; empty text sends cmd_string again. DTR is raised for the
 * command and lowered again if it was low. n_written: characters queued. */
int16_t cmd_hm(MODEM* modem, const char* text, int16_t* n_written);
/* Flushes the output queue and writes text with ib_delay after each character. */
int16_t send_hm(MODEM* modem, const char* text, int16_t* n_written);
/* Three reads spaced by resp_delay, at most bound (<= 42) characters into buffer (bound + 1
 * bytes), the echo of cmd_string removed; kept in resp_string. n_read counts every
 * character taken from the input queue, echo included. query_hm and the result waits below
 * read the same way but take a result as one line: they stop at the line end that
 * completes it (CR LF after a verbose result, CR after a number), so what follows, such as
 * a far host's greeting right after CONNECT, stays in the input queue for rdst_v1. */
int16_t resp_hm(MODEM* modem, char* buffer, int16_t bound, int16_t* n_read);
/* The result code of text (verbose lines first, then framed numbers, then bare numbers;
 * within each kind in table order), or -1. A number counts only as a line of its own (at
 * the start of the text or right after CR or LF); a whole line "CONNECT <rate>" for a
 * rate without a code of its own (4800, 9600, 14400 ...) is CONNECT. */
int16_t rcode_hm(const char* text);
/* Sends text and recognises the answer, up to query_retry attempts (0 or less: one);
 * buffer (43 bytes) gets the echo-free answer, code its result code or -1. */
int16_t query_hm(MODEM* modem, const char* text, char* buffer, int16_t* code);

/* Reset, initialisation and hang-up. */
int16_t gocmd_hm(MODEM* modem, int16_t* code);
int16_t reset_hm(MODEM* modem, int16_t* baud_code, int16_t* code);
int16_t init_hm(MODEM* modem, int16_t* code, int16_t set_baud);
/* dcd: the port's flag word AND F_DCD (4 with carrier, 0 without). */
int16_t isdcd_hm(MODEM* modem, int16_t* dcd);
int16_t hngup_hm(MODEM* modem);

/* Dialling, answering and result waiting; cancel may be null. The waits of ansr_hm and
 * aansr_hm pass over texts that hold no result code (caller ID between the rings); the
 * result waits of dial_hm and ansr_hm are finite for every field value. */
/* seconds 0 or less: no time limit. */
int16_t cwait_hm(MODEM* modem, int16_t seconds, int16_t* code, VARNEL_CANCEL cancel);
int16_t dial_hm(MODEM* modem, const char* number, int16_t* code, VARNEL_CANCEL cancel);
int16_t ansr_hm(MODEM* modem, int16_t set_baud, int16_t* baud_code, int16_t* code, VARNEL_CANCEL cancel);
int16_t aansr_hm(MODEM* modem, int16_t rings, int16_t set_baud, int16_t* baud_code, int16_t* code,
                 VARNEL_CANCEL cancel);

#ifdef __cplusplus
}

static_assert(sizeof(MODEM) == 311, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, port_no) == 2, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, query_retry) == 20, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, baud_codes) == 22, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, init_baud) == 34, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, esc_char) == 36, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, cmd_prefix) == 37, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, dial_chars) == 61, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, config_str) == 143, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, cmd_string) == 185, "MODEM layout");
static_assert(__builtin_offsetof(MODEM, dial_string) == 269, "MODEM layout");
#endif

#endif

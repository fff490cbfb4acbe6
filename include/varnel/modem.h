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
 * which the layer passes on like the port codes 2 and 3.
 *
 * Threads and blocking. The layer's operations wait as each says (times for the default
 * record; the real clock and clock=virtual alike), in the caller's thread, with the PC
 * running; calls from other threads wait meanwhile (see "Threads" in <varnel/machine.h>).
 * Without a powered-on PC every operation but rcode_hm returns RC_NO_PC (200) and does
 * nothing. */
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
    int16_t baud_codes[MODEM_BAUDS]; /* [21] tried in order by reset_hm; -1 ends the list;
                                      * level one's option 1 codes (2 = 300, 4 = 1200,
                                      * 5 = 2400, 6 = 4800 bit/s ...) */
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

/* Record. *slot null: a new record (311 bytes) from the far heap, filled with
 * default_modem; RC_NO_MEMORY (50) when the heap has none (*slot stays null). *slot a
 * record: refilled with the defaults; RC_BAD_MODEM (100) when its tag is wrong (it is then
 * left alone). A null slot gives RC_INVALID (4). RC_OK (0) otherwise. The record lives in
 * PC memory until power-off (nothing frees it; refill it to reuse it). Set port_no (and
 * open that port) before using it. */
int16_t struc_hm(MODEM** slot);

/* Every operation below takes a record from struc_hm (RC_BAD_MODEM, 100, for a null one
 * or a wrong tag, checked first) whose port_no names an open level-one port; a port that
 * is not open gives RC_NOT_OPEN (3), a port_no outside 1..4 RC_BAD_PORT (2). The outputs
 * of cmd_hm, send_hm, resp_hm and query_hm may be null (what the caller does not want: the
 * answer is still kept in resp_string); the other operations' outputs must not be null.
 * Times are given for the default record. */

/* ---- Command output and response recognition ---- */

/* Builds one command line, cmd_prefix, resp_on, text, cmd_suffix, upper-cased (a-z)
 * with bit 7 cleared, into cmd_string, and sends it as send_hm does; text null or empty
 * sends cmd_string again. DTR is raised for the command and lowered again if it was low.
 * *n_written: characters queued. Blocks ib_delay ms a character (10 ms: "ATQ0Z\r" takes
 * 60 ms); does not wait for an answer. Codes: RC_OK (0); RC_LINE_TOO_LONG (105) the line
 * would not fit cmd_string's 41 characters (nothing changed or sent); RC_OUTPUT_FULL (7);
 * RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t cmd_hm(MODEM* modem, const char* text, int16_t* n_written);
/* Flushes the output queue and writes text (null: nothing) a character at a time with
 * ib_delay ms after each. *n_written: characters queued. Blocks ib_delay ms a character.
 * Codes: RC_OK (0); RC_OUTPUT_FULL (7); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t send_hm(MODEM* modem, const char* text, int16_t* n_written);
/* Three reads spaced by resp_delay, at most bound (<= 42) characters into buffer (bound + 1
 * bytes), the echo of cmd_string removed; kept in resp_string. n_read counts every
 * character taken from the input queue, echo included. query_hm and the result waits below
 * read the same way but take a result as one line: they stop at the line end that
 * completes it (CR LF after a verbose result, CR after a number), so what follows, such as
 * a far host's greeting right after CONNECT, stays in the input queue for rdst_v1.
 * Blocks 3 x resp_delay ms (1.2 s), less when bound characters come sooner. buffer is
 * NUL-terminated on every code but 2, 3 and 50.
 * Codes: RC_OK (0); RC_LINE_ERROR (101) an error bit (0x00F3) in the status word: buffer
 * holds what was read, resp_string is not changed; RC_BAD_PORT (2), RC_NOT_OPEN (3),
 * RC_NO_MEMORY (50), *n_read 0. */
int16_t resp_hm(MODEM* modem, char* buffer, int16_t bound, int16_t* n_read);
/* The result code of text (verbose lines first, then framed numbers, then bare numbers;
 * within each kind in table order), or -1. A number counts only as a line of its own (at
 * the start of the text or right after CR or LF); a whole line "CONNECT <rate>" for a
 * rate without a code of its own (4800, 9600, 14400 ...) is CONNECT. Null text: -1.
 * Needs no PC and no record; does not block. */
int16_t rcode_hm(const char* text);
/* Sends text as cmd_hm does (the input queue flushed first), waits for it to leave (up
 * to query_tout ms without progress), reads the answer as one result line and recognises
 * it, up to query_retry attempts (0 or less: one) while no result code is recognised;
 * buffer (43 bytes) gets the echo-free answer, *code its result code or -1.
 * Blocks about 1.4 s an attempt (the command, then 3 x resp_delay).
 * Codes: RC_OK (0) an answer came (*code may still be -1 for a text without a result);
 * RC_NO_RESPONSE (102) nothing came in the last attempt; RC_LINE_ERROR (101);
 * RC_TIMEOUT (12) the command did not leave the output queue (CTS off); the codes of
 * cmd_hm (105, 7, 2, 3) and RC_NO_MEMORY (50). */
int16_t query_hm(MODEM* modem, const char* text, char* buffer, int16_t* code);

/* ---- Reset, initialisation and hang-up ---- */

/* Escapes from data mode to command mode: esc_guard ms of silence, esc_char three times
 * (send_hm), esc_guard ms again, then reads the answer (resp_hm). *code: its result code,
 * HM_OK (0) when the modem is in command mode, or -1. An esc_char other than '+' that
 * brings no OK is followed by the same with "+++". Blocks about 4.2 s (2 x esc_guard and
 * the read; twice that with the second try). Does not touch DTR or cmd_string.
 * Codes: RC_OK (0), also when no OK came (test *code); RC_BAD_PORT (2), RC_NOT_OPEN (3),
 * RC_NO_MEMORY (50), *code untouched; after the second try, the code of its read (101 a
 * line error). */
int16_t gocmd_hm(MODEM* modem, int16_t* code);
/* Finds the rate the modem answers at: for each baud code of baud_codes (level one's
 * option 1 codes, up to the first -1) it sets the port's rate and sends reset_cmd with
 * query_hm until the answer is OK; a second pass escapes (gocmd_hm) and sends hangup_cmd
 * before each reset_cmd. The port's rate is then set back to what it was.
 * *baud_code: the code the modem answered at, also kept in init_baud; -1 when none.
 * *code: the last result code (HM_OK when found). Blocks about 1.4 s a code tried when the
 * modem answers; without one every code is tried in both passes: half a minute or more
 * (26 s with nothing plugged in).
 * Codes: RC_OK (0) found; RC_NO_MODEM (103) no OK at any code in either pass (also when a
 * call of the search failed); RC_BAD_PORT (2), RC_NOT_OPEN (3) from reading the rate
 * (nothing sent). */
int16_t reset_hm(MODEM* modem, int16_t* baud_code, int16_t* code);
/* Programs the modem, each command through query_hm: with set_baud nonzero and init_baud
 * not -1 the port's rate is first set to init_baud (reset_hm's finding); while model is 0
 * it sends getid_cmd and sets model from the answer (1 none of these, 2 "12", 3 "13",
 * 4 "24"); then the model's command (2: X1, 3: X4, 4: &FX4; models 3 and 4 add "/!@W" to
 * dial_chars), the S-registers S0=rings S2=esc_char S6=dt_wait S7=dcd_wait
 * S12=esc_guard / 20, and last config_str. *code: the result of the last answer (the
 * answers are not judged: an ERROR does not stop the sequence). Blocks about 1.4 s a
 * command (4 to 6 s).
 * Codes: RC_OK (0); the first failing code of setop_v1 (2, 3) or of query_hm (102 no
 * answer, 101, 12, 105 the S-register line or a field too long, 50). */
int16_t init_hm(MODEM* modem, int16_t* code, int16_t set_baud);
/* *dcd: the port's flag word AND F_DCD, 4 with carrier and 0 without, as the driver last
 * read the UART; untouched on failure. Does not block.
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3). */
int16_t isdcd_hm(MODEM* modem, int16_t* dcd);
/* Hangs up: drops DTR, waits 200 ms, and if carrier is still there escapes (gocmd_hm)
 * and sends hangup_cmd. DTR stays low. Blocks 200 ms, about 4.5 s when it must escape.
 * Codes: RC_OK (0); RC_BAD_PORT (2); RC_NOT_OPEN (3); the codes of cmd_hm (105, 7). */
int16_t hngup_hm(MODEM* modem);

/* ---- Dialling, answering and result waiting ----
 * cancel: see VARNEL_CANCEL in <varnel/level1.h>, or null; it is called while these wait
 * for the dial command to leave and for results (the commands sent with query_hm on the
 * way are not cancellable). The waits of ansr_hm and aansr_hm pass over texts that hold
 * no result code (caller ID between the rings); the result waits of dial_hm and ansr_hm
 * are finite for every field value. A result wait that times out (RC_TIMEOUT, 12) or is
 * cancelled (RC_CANCELLED, 13) takes the modem off the line first: hangup_cmd through
 * query_hm, then hngup_hm if carrier is still there (a second or five more). A result is
 * read as query_hm reads it: the wait returns 3 x resp_delay (1.2 s) after it began.
 * Connection results and the baud codes ansr_hm and aansr_hm give for them: CONNECT 2
 * (300 bit/s; also CONNECT with a rate of no code of its own), CONNECT 1200 4,
 * CONNECT 2400 5. Line errors give RC_LINE_ERROR (101); input signalled but nothing
 * read, RC_NO_RESPONSE (102); level-one codes (2, 3, 50) are passed on. */

/* Waits up to seconds (0 or less: no time limit) for the modem's next result and reads
 * it. *code: its result code, -1 for a text without one (or on failure).
 * Codes: RC_OK (0); RC_TIMEOUT (12); RC_CANCELLED (13); 101; 102; 2, 3, 50. */
int16_t cwait_hm(MODEM* modem, int16_t seconds, int16_t* code, VARNEL_CANCEL cancel);
/* Dials number and waits for the result. DTR is raised (and stays so); the input queue is
 * flushed; dial_string becomes dial_prefix followed by those characters of number that
 * are digits or in dial_chars (the others, spaces, '.' and ':' among them, are dropped:
 * add ".:" to dial_chars to dial HOST:PORT on a network modem); number null or empty
 * dials dial_string again. The command is sent with cmd_hm; then up to query_tout ms
 * without progress for it to leave, dt_wait x 500 ms, a flush of the echo, and a result
 * wait of 2 x (dcd_wait + dt_wait) seconds (64 s). *code: the result: HM_CONNECT (1),
 * HM_CONNECT_1200 (5), HM_CONNECT_2400 (10) connected; HM_NO_CARRIER (3),
 * HM_NO_DIALTONE (6), HM_BUSY (7), HM_NO_ANSWER (8) ...; -1 none. The line is not hung up
 * for any of them. Blocks up to about 67 s.
 * Codes: RC_OK (0) a result came (test *code); RC_LINE_TOO_LONG (105) the dial string
 * would not fit its 41 characters (nothing changed or sent); RC_TIMEOUT (12) no result in
 * time, or the command did not leave the queue (then without the hang-up); RC_CANCELLED
 * (13) (while the command drains: without the hang-up); 101; 102; 7; 2, 3, 50. */
int16_t dial_hm(MODEM* modem, const char* number, int16_t* code, VARNEL_CANCEL cancel);
/* Answers a ringing line: raises DTR (it stays so), waits up to 10 s for RING, sends
 * answer_cmd 100 ms later, and waits up to 2 x dcd_wait seconds (60 s) for the
 * connection. *baud_code: the connection's baud code (above) or -1; *code: the last
 * result code. With set_baud nonzero the port's rate is then set to *baud_code.
 * Blocks up to about 75 s.
 * Codes: RC_OK (0) connected; RC_UNEXPECTED_RESULT (104) the first result was not RING
 * (not hung up), or the answer was neither a connection nor NO CARRIER (hung up);
 * RC_TIMEOUT (12) no RING or no connection in time, or NO CARRIER (hung up);
 * RC_CANCELLED (13); 101; 102; the codes of cmd_hm (105, 7); setop_v1's; 2, 3, 50. */
int16_t ansr_hm(MODEM* modem, int16_t set_baud, int16_t* baud_code, int16_t* code, VARNEL_CANCEL cancel);
/* Lets the modem answer by itself after rings rings (S0=rings through query_hm; the
 * record's rings field is not changed, and S0 keeps the value afterwards) and waits with
 * no time limit for the connection, each RING waiting on. *baud_code, *code and set_baud
 * as for ansr_hm. Blocks until a call comes or cancel says stop.
 * Codes: RC_OK (0) connected (*baud_code not -1), or the modem did not take S0 (*code
 * its answer, not HM_OK), or the call ended with NO CARRIER (*code 3, hung up);
 * RC_CANCELLED (13) rings 0 (nothing done) or cancelled; RC_UNEXPECTED_RESULT (104)
 * another result (hung up); query_hm's codes (102, 101, 105 ...); 2, 3, 50. */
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

/* What a C program learns when a call fails, from the headers alone: varnel_strerror's
 * text for every return code, and varnel_last_error() after failing calls of level one,
 * level two and the modem layer (and "" after one that succeeds).
 *
 *   errors strerror CODE...   CODE: every code <varnel/return_codes.h> defines
 *   errors last-error
 *
 * Exit status 0 when every check holds; otherwise 1, each failed check on stderr. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <varnel/level1.h>
#include <varnel/level2.h>
#include <varnel/machine.h>
#include <varnel/modem.h>

/* Two independent modes, picked by the first argument, run their checks to the end and count
   mismatches here instead of stopping at the first. The strerror mode needs no PC: it holds the
   codes from the command line against the meanings table, then tries unknown codes, alone and on
   two threads. The last-error mode is one long script on an emulated PC, where expect_error reads
   the message left by the call just before it, and later steps rely on ports that earlier ones
   opened or closed. Only the main thread writes the counter; worker threads hand their verdict
   back through pthread_join. */
static int failures = 0;

/* A null got is replaced before printing, since passing null to %s is undefined. */
static void check(int ok, const char* what, const char* got) {
    if (ok) return;
    fprintf(stderr, "errors: %s (got '%s')\n", what, got ? got : "(null)");
    ++failures;
}

/* Compares the whole text, so a changed port name or code number fails too. Call it straight after
   the call under test and on the same thread: another library call in between would replace or
   clear the message. An empty want means that no failure is recorded. */
static void expect_error(const char* what, const char* want) {
    const char* got = varnel_last_error();
    if (strcmp(got, want) == 0) return;
    fprintf(stderr, "errors: %s:\n  got  '%s'\n  want '%s'\n", what, got, want);
    ++failures;
}

/* ---- varnel_strerror ---- */

/* Each code's text says what the code means. */
static const struct {
    int code;
    /* A fragment looked up with strstr, so the full text may say more: "already open" is found in
       "port already open". */
    const char* words;
} meanings[] = {
    {RC_OK, "success"},
    {RC_BAD_PORT, "port number not 1..4"},
    {RC_NOT_OPEN, "not open"},
    {RC_INVALID, "invalid"},
    {RC_NO_UART, "no UART"},
    {RC_OUTPUT_FULL, "output queue full"},
    {RC_ALREADY_OPEN, "already open"},
    {RC_INPUT_EMPTY, "input queue empty"},
    {RC_TIMEOUT, "timed out"},
    {RC_CANCELLED, "cancel"},
    {RC_NO_ADDRESS, "no port address"},
    {RC_NO_LEVEL, "interrupt level"},
    {RC_BAD_BUFFER, "queue buffer"},
    {RC_BAD_DIVISOR, "divisor"},
    {RC_BAD_VALUE, "value out of range"},
    {RC_NO_MEMORY, "no memory"},
    {RC_INPUT_TOO_SMALL, "input queue too small"},
    {RC_OUTPUT_TOO_SMALL, "output queue too small"},
    {RC_BAD_IRQ, "interrupt level out of range"},
    {RC_BAD_BAUD_RATE, "baud rate"},
    {RC_BAD_PARITY, "parity"},
    {RC_BAD_DATA_BITS, "data bits"},
    {RC_BAD_STOP_BITS, "stop bits"},
    {RC_BAD_REMOTE_FLOW, "remote flow"},
    {RC_BAD_LOCAL_FLOW, "local flow"},
    {RC_BAD_TRIMMING, "trimming"},
    {RC_BAD_FORCING, "forcing"},
    {RC_BAD_REQUIRE_CTS, "CTS"},
    {RC_BAD_BREAK_LENGTH, "break length"},
    {RC_BAD_MODEM, "MODEM record"},
    {RC_LINE_ERROR, "line error"},
    {RC_NO_RESPONSE, "did not respond"},
    {RC_NO_MODEM, "modem not found"},
    {RC_UNEXPECTED_RESULT, "unexpected"},
    {RC_LINE_TOO_LONG, "too long"},
    {RC_NO_PC, "no PC"},
    {RC_BAD_CONFIG, "configuration"},
    {RC_ALREADY_ON, "powered on already"},
    {RC_INTERNAL, "internal"},
};

/* Returns NULL when every text matched. Otherwise it returns a string literal, which stays valid
   after the thread has ended. */
static void* unknown_codes(void* arg) {
    /* Each thread's unknown code keeps its own text while the other thread asks too. */
    int base = *(const int*)arg, i;
    char want[64];
    for (i = 0; i < 20000; ++i) {
        /* Bases 1000 and 2000 give the ranges 1000..1099 and 2000..2099, which never overlap, so
           text written by the other thread cannot match by chance. The pointer is held across
           snprintf, which leaves the other thread time to ask as well. */
        const char* got = varnel_strerror(base + i % 100);
        snprintf(want, sizeof want, "unknown return code %d", base + i % 100);
        if (strcmp(got, want) != 0) return (void*)"another thread's text";
    }
    return NULL;
}

static int strerror_mode(int argc, char** argv) {
    /* Besides gaps between the known codes, this has both ends of a 16-bit integer, and 256, which
       would turn into 0 if a code were cut to one byte. */
    static const int unknown[] = {1, 5, 11, 19, 64, 99, 106, 203, 254, 256, -1, 32767, -32768};
    size_t i, j;
    int a;
    /* Every code of the header has a text of its own. */
    for (a = 2; a < argc; ++a) {
        int code = atoi(argv[a]);
        const char* text = varnel_strerror(code);
        char what[64];
        snprintf(what, sizeof what, "code %d has a text", code);
        /* Seven characters cover the word "unknown", with which the fallback text begins, so a
           code that has only the fallback fails here. */
        check(text && *text && strncmp(text, "unknown", 7) != 0, what, text);
        /* Compares with the earlier arguments only, so each pair is looked at once. A code given
           twice passes this check but upsets the count below. */
        for (j = 2; j < (size_t)a; ++j) {
            snprintf(what, sizeof what, "codes %d and %s share a text", code, argv[j]);
            check(atoi(argv[j]) == code || strcmp(varnel_strerror(atoi(argv[j])), text) != 0, what, text);
        }
    }
    /* Compares counts, not the codes themselves. A new code on the command line needs its row in
       meanings, or this fails. */
    check(argc - 2 == (int)(sizeof meanings / sizeof meanings[0]), "the header's codes are the table's", "");
    for (i = 0; i < sizeof meanings / sizeof meanings[0]; ++i) {
        char what[96];
        snprintf(what, sizeof what, "code %d says '%s'", meanings[i].code, meanings[i].words);
        check(strstr(varnel_strerror(meanings[i].code), meanings[i].words) != NULL, what,
              varnel_strerror(meanings[i].code));
    }
    for (i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
        char want[64];
        snprintf(want, sizeof want, "unknown return code %d", unknown[i]);
        check(strcmp(varnel_strerror(unknown[i]), want) == 0, want, varnel_strerror(unknown[i]));
    }
    {
        pthread_t t[2];
        int bases[2] = {1000, 2000};
        void* r[2];
        /* Both threads start before either is joined, so that their loops can overlap. bases must
           outlive them, because each thread reads its base through the pointer. */
        for (i = 0; i < 2; ++i) pthread_create(&t[i], NULL, unknown_codes, &bases[i]);
        for (i = 0; i < 2; ++i) {
            pthread_join(t[i], &r[i]);
            check(r[i] == NULL, "an unknown code's text is the thread's own", (const char*)r[i]);
        }
    }
    /* Without a PC: nothing to power on. */
    check(strcmp(varnel_strerror(RC_ALREADY_OPEN), "port already open") == 0, "needs no PC",
          varnel_strerror(RC_ALREADY_OPEN));
    /* The count is reduced to 0 or 1, as an exit status keeps only eight bits and 256 failures
       would look like success. */
    return failures ? 1 : 0;
}

/* ---- varnel_last_error ---- */

static void* fail_on_another_thread(void* arg) {
    (void)arg;
    /* COM3 is not open yet when this runs, so the write fails and leaves a message on this thread.
       A literal is returned instead of the message, so the result does not depend on the thread's
       own text after it ends. */
    wrtch_v1(3, 'x');
    return (void*)(varnel_last_error()[0] ? "set" : "");
}

/* The order of the steps matters: COM1 is opened, closed and opened again for the modem, and
   several checks for "" prove something only because the call before them failed. */
static int last_error_mode(void) {
    int16_t n = 0, count = 0, line = 0, modem_status = 0, baud = 0, code = 0;
    uint16_t status = 0;
    uint8_t ch = 0;
    PORT_OPTIONS o;
    MODEM* modem = NULL;
    pthread_t t;
    void* other = NULL;

    if (varnel_power_on("clock=virtual com1=loopback com3=loopback") != RC_OK) {
        fprintf(stderr, "errors: power-on: %s\n", varnel_last_error());
        return 1;
    }
    expect_error("after power-on", "");

    /* Level one. */
    check(open_v1(1, 64, 64, 0, 0, varnel_far_alloc(128)) == RC_OK, "open_v1", varnel_last_error());
    expect_error("a call that succeeds", "");
    /* The buffer argument is evaluated before open_v1 runs, so the message read next is open_v1's
       and not varnel_far_alloc's. */
    check(open_v1(1, 64, 64, 0, 0, varnel_far_alloc(128)) == RC_ALREADY_OPEN, "open_v1 twice", "");
    expect_error("open_v1 twice", "open_v1: COM1: port already open (RC 9)");
    check(qsize_v1(1, &count, &status) == RC_OK, "qsize_v1", varnel_last_error());
    expect_error("a call that succeeds clears it", "");
    /* A number outside 1..4 names no COM port, so the message says "port 7" where others say
       "COM1". */
    check(wrtch_v1(7, 'x') == RC_BAD_PORT, "wrtch_v1 on port 7", "");
    expect_error("wrtch_v1 on port 7", "wrtch_v1: port 7: port number not 1..4 (RC 2)");
    check(rdch_v1(1, &ch, &count, &status) == RC_INPUT_EMPTY, "rdch_v1 with nothing queued", "");
    expect_error("rdch_v1 with nothing queued", "rdch_v1: COM1: input queue empty (RC 10)");
    check(setop_v1(1, 1, 20) == RC_BAD_VALUE, "setop_v1 option 1 value 20", "");
    expect_error("setop_v1 option 1 value 20", "setop_v1: COM1: option value out of range; option 1, value 20 (RC 18)");
    check(close_v1(2) == RC_NOT_OPEN, "close_v1 of a closed port", "");
    expect_error("close_v1 of a closed port", "close_v1: COM2: port not open (RC 3)");
    /* The status words: only their failure bit (or a port the BIOS lacks) is a failure. */
    check((stat_v1(1, &line, &modem_status) & 0x8000) == 0, "stat_v1", varnel_last_error());
    expect_error("stat_v1 that succeeds", "");
    /* The result is a status byte, not a return code; bit 0x80 marks the failure. */
    check(rcvch_v1(2, &ch) & 0x80, "rcvch_v1 on an empty port", "");
    expect_error("rcvch_v1 on an empty port", "rcvch_v1: COM2: nothing was received (time-out) (status 0x80)");
    check((init_v1(1, 7, 0, 0, 3, &line, &modem_status) & 0x8000) == 0, "init_v1", varnel_last_error());
    expect_error("init_v1 that succeeds", "");
    /* The status 0x0300 lacks the 0x8000 bit, so a test of that bit would not show this failure.
       Only the message is checked. */
    stat_v1(9, &line, &modem_status);
    expect_error("stat_v1 on port 9", "stat_v1: port 9: the BIOS has no such port and did nothing (status 0x0300)");
    /* Both calls return counts. A nonzero count must not be taken for a return code and recorded
       as an error. */
    check(delay_v1(10) != 0 && wait_v1(1) <= 2, "delay_v1, wait_v1", "");
    expect_error("counts are no failures", "");
    check(varnel_far_alloc(0) == NULL, "varnel_far_alloc(0) is null", "");
    expect_error("varnel_far_alloc(0)", "varnel_far_alloc: 0 bytes asked for (a block holds one byte at least)");

    /* Another thread's failure is its own. */
    check(close_v1(1) == RC_OK, "close_v1", varnel_last_error());
    pthread_create(&t, NULL, fail_on_another_thread, NULL);
    pthread_join(t, &other);
    check(strcmp((const char*)other, "set") == 0, "the failing thread has its message", "");
    expect_error("another thread's failure", "");

    /* Level two. */
    check(open_v2(3, 4, 64, 5, 0) == RC_INPUT_TOO_SMALL, "open_v2 with 4 bytes of input queue", "");
    expect_error("open_v2 with 4 bytes of input queue",
                 "open_v2: COM3: input queue too small (8 at least); input size 4 (RC 51)");
    check(open_v2(3, 64, 64, 5, 0) == RC_OK, "open_v2", varnel_last_error());
    expect_error("open_v2 that succeeds", "");
    memset(&o, 0, sizeof o);
    check(retop_v2(3, &o) == RC_OK && o.baud_rate > 0, "retop_v2", varnel_last_error());
    /* Changes one field of options just read back from the port, so that parity is the only value
       setop_v2 can object to. */
    o.parity = 9;
    check(setop_v2(3, &o) == RC_BAD_PARITY, "setop_v2 with parity 9", "");
    expect_error("setop_v2 with parity 9", "setop_v2: COM3: parity out of range (0..4) (RC 55)");
    check(close_v2(3) == RC_OK, "close_v2", varnel_last_error());
    expect_error("close_v2 that succeeds", "");

    /* The modem layer: a loopback plug answers no AT command. */
    check(cmd_hm(NULL, "Z", &n) == RC_BAD_MODEM, "cmd_hm without a record", "");
    expect_error("cmd_hm without a record",
                 "cmd_hm: null MODEM record: invalid MODEM record (null, or its tag is wrong) (RC 100)");
    check(struc_hm(&modem) == RC_OK && modem, "struc_hm", varnel_last_error());
    expect_error("struc_hm that succeeds", "");
    /* The record from struc_hm works on COM1, as the message below shows, and COM1 was closed
       above. */
    check(open_v1(1, 64, 64, 0, 0, varnel_far_alloc(128)) == RC_OK, "open_v1 for the modem", varnel_last_error());
    check(reset_hm(modem, &baud, &code) == RC_NO_MODEM, "reset_hm on a loopback plug", varnel_last_error());
    /* The 44 characters are the length of the quoted prefix. The text between it and the code is
       left open. */
    check(strncmp(varnel_last_error(), "reset_hm: the modem on COM1: modem not found", 44) == 0 &&
              strstr(varnel_last_error(), "(RC 103)") != NULL,
          "reset_hm on a loopback plug names the modem's port and the code", varnel_last_error());
    check(isdcd_hm(modem, &n) == RC_OK, "isdcd_hm", varnel_last_error());
    expect_error("isdcd_hm that succeeds", "");
    /* Spoils the record for every later modem call, so this stays the last modem step. */
    modem->tag = 0x1234;
    check(hngup_hm(modem) == RC_BAD_MODEM, "hngup_hm with a bad tag", "");
    expect_error("hngup_hm with a bad tag",
                 "hngup_hm: MODEM record tagged 0x1234: invalid MODEM record (null, or its tag is wrong) (RC 100)");

    /* Power-off is no failure: nothing of the calls before stays. */
    varnel_power_off();
    /* hngup_hm has just failed, so an empty message here means that power-off cleared it. */
    expect_error("after power-off", "");
    check(wrtch_v1(1, 'x') == RC_NO_PC, "wrtch_v1 without a PC", "");
    expect_error("wrtch_v1 without a PC", "wrtch_v1: no PC is powered on (varnel_power_on first)");
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    /* With no codes given, the mode still runs and fails its count check, 0 against the 39 rows of
       the table. */
    if (argc >= 2 && strcmp(argv[1], "strerror") == 0) return strerror_mode(argc, argv);
    if (argc == 2 && strcmp(argv[1], "last-error") == 0) return last_error_mode();
    fprintf(stderr, "usage: errors strerror CODE... | errors last-error\n");
    return 2;
}

/* A C program, from the headers alone, that may have globals of its own under the names the
 * headers give the library's tables (a program's own baud_rates, say). Built four ways:
 * with and without them (OWN_GLOBALS), linked with the static and with the shared library.
 * With them, the library still does what its own tables say; without them, the program
 * reads the library's tables and copies (loops_per_ms, queue_buffers) as they are.
 *
 *   own_globals
 *
 * Exit status 0 when every check holds; otherwise 1, each failed check on stderr. */
#include <stdio.h>
#include <string.h>

#include <varnel/level2.h>
#include <varnel/machine.h>
#include <varnel/modem.h>

#ifdef OWN_GLOBALS
/* None of these is the library's: each has other values than the library's own. */
const int16_t baud_rates[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
const uint8_t open_modes[4] = {1, 1, 1, 1}; /* 1: open would leave the modem lines alone */
const MODEM default_modem = {0};
uint32_t loops_per_ms = 12345;
void* queue_buffers[4] = {0, 0, 0, 0};
#endif

#define MSR_CTS 0x10
#define MSR_DSR 0x20

static int failures = 0;

static void check(int ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "own_globals: %s (%s)\n", what, varnel_last_error());
    ++failures;
}

int main(void) {
    PORT_OPTIONS o;
    MODEM* modem = NULL;
    int16_t line = 0, modem_status = 0;
    uint32_t calibrated;

    if (varnel_power_on("clock=virtual com1=loopback") != RC_OK) {
        fprintf(stderr, "own_globals: power-on: %s\n", varnel_last_error());
        return 1;
    }
    /* open_modes: the lines are driven at open, so the plug's DSR and CTS come on. */
    check(open_v2(1, 64, 64, 0, 0) == RC_OK, "open_v2");
    stat_v1(1, &line, &modem_status);
    check((modem_status & (MSR_CTS | MSR_DSR)) == (MSR_CTS | MSR_DSR), "open drives DTR and RTS");

    /* baud_rates: 9600 is one of the library's nine, and retop_v2 reads it back. */
    memset(&o, 0, sizeof o);
    o.baud_rate = 9600;
    o.data_bits = 8;
    o.stop_bits = 1;
    o.break_length = 250;
    check(setop_v2(1, &o) == RC_OK, "setop_v2 at 9600");
    memset(&o, 0, sizeof o);
    check(retop_v2(1, &o) == RC_OK, "retop_v2");
    check(o.baud_rate == 9600, "retop_v2 gives 9600");
    check(setop_v1(1, 1, 4) == RC_OK && retop_v2(1, &o) == RC_OK && o.baud_rate == 1200, "baud code 4 is 1200");

    /* default_modem: struc_hm fills a record from the library's own. */
    check(struc_hm(&modem) == RC_OK && modem != NULL, "struc_hm");
    if (modem) {
        check(modem->tag == MODEM_TAG, "the record's tag");
        check(strcmp(modem->cmd_prefix, "AT") == 0 && modem->resp_delay == 400, "the record's defaults");
    }

    calibrated = delay_v1(0);
    check(calibrated != 0 && delay_v1(10) == calibrated, "delay_v1 keeps its calibration");
#ifndef OWN_GLOBALS
    /* The program's view of the library's tables and copies. */
    check(baud_rates[7] == 9600 && open_modes[0] == 0, "the tables as the header says");
    check(default_modem.tag == MODEM_TAG && strcmp(default_modem.dial_prefix, "DT") == 0, "default_modem");
    check(loops_per_ms == calibrated, "loops_per_ms is the calibration");
    check(queue_buffers[0] != NULL, "queue_buffers holds open_v2's buffer");
#else
    /* The program's own writes change nothing the library does. */
    loops_per_ms = 1;
    check(delay_v1(10) == calibrated, "a program's loops_per_ms leaves the calibration alone");
#endif
    check(close_v2(1) == RC_OK, "close_v2");
#ifdef OWN_GLOBALS
    {
        /* close_v2 frees what open_v2 took whatever the program's queue_buffers says: 100
         * rounds of 16 KB would spend the far heap many times over. */
        int round, opened = 0;
        for (round = 0; round < 100; ++round) {
            opened += open_v2(1, 8000, 8000, 0, 0) == RC_OK;
            queue_buffers[0] = NULL;
            close_v2(1);
        }
        check(opened == 100, "every buffer close_v2 released can be had again");
    }
#endif
#ifndef OWN_GLOBALS
    check(queue_buffers[0] == NULL, "close_v2 empties queue_buffers");
#endif
    check(close_v2(1) == RC_NOT_OPEN, "close_v2 twice");
    varnel_power_off();
    return failures ? 1 : 0;
}

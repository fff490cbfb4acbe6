/* send_file: dials a number through the Hayes modem on a COM port, sends a file over the
 * connection with hardware flow control (RTS/CTS), and hangs up.
 *
 *   send_file [-c CONFIG] [-p PORT] NUMBER FILE
 *
 * CONFIG is the varnel_power_on string (default "com1=modem:5550001 com3=modem:5550003",
 * two virtual modems on one phone exchange: nobody answers 5550003 unless a program on
 * COM3 does); PORT is 1..4 (default 1). NUMBER may be HOST:PORT for the modem's network
 * call: with CONFIG "com1=modem,raw", 127.0.0.1:2323 reaches a receive_file waiting
 * there. Exit status 0 when the whole file went out.
 *
 * send_file() is the whole transfer on a powered-on PC; a program (or test) that prepares
 * the far side itself builds this file with SEND_FILE_NO_MAIN and calls it. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <varnel/level2.h>
#include <varnel/machine.h>
#include <varnel/modem.h>

/* COM1 and COM2 have standard levels the driver knows; COM3 and COM4 are wired to 5, 7. */
static const int16_t send_file_levels[4] = {0, 0, 5, 7};

/* Dials number on port, sends the file, hangs up. 0 when the whole file went out,
 * else a return code (RC_LINE_ERROR when the carrier is lost, RC_NO_RESPONSE when the
 * call does not connect); *sent gets the bytes queued. The port must be closed. */
int send_file(int16_t port, const char* number, const char* path, long* sent) {
    PORT_OPTIONS line;
    MODEM* modem = NULL;
    FILE* f;
    int16_t rc, code = HM_NONE, baud_code = -1, dcd = 0;
    char chunk[256];
    size_t got;

    *sent = 0;
    f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return RC_INVALID;
    }
    rc = open_v2(port, 1024, 4096, send_file_levels[port - 1], 0);
    if (rc != RC_OK) goto done;
    retop_v2(port, &line);
    line.baud_rate = 2400;
    line.parity = 0;
    line.data_bits = 8;
    line.stop_bits = 1;
    line.require_cts = 1; /* send only while the modem raises CTS */
    rc = setop_v2(port, &line);
    if (rc == RC_OK) rc = hflow_v2(port, 1, 0); /* drop RTS while our input queue is full */
    if (rc == RC_OK) rc = struc_hm(&modem);
    if (rc != RC_OK) goto close;
    modem->port_no = (uint16_t)port;
    /* A network modem also dials HOST:PORT: keep '.' and ':' in the number. */
    strcat(modem->dial_chars, ".:");
    rc = reset_hm(modem, &baud_code, &code);
    if (rc == RC_OK) rc = init_hm(modem, &code, 0);
    if (rc == RC_OK) rc = dial_hm(modem, number, &code, NULL);
    if (rc != RC_OK) goto close;
    if (code != HM_CONNECT && code != HM_CONNECT_1200 && code != HM_CONNECT_2400) {
        fprintf(stderr, "send_file: %s: no connection (result %d)\n", number, code);
        rc = RC_NO_RESPONSE;
        goto hang_up;
    }

    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        size_t at = 0;
        while (at < got) {
            int16_t n = 0;
            rc = wrtst_v1(port, (int16_t)(got - at), chunk + at, &n);
            at += (size_t)n;
            *sent += n;
            if (rc == RC_OUTPUT_FULL) rc = drain_v1(port, 18 * 30, NULL); /* CTS may hold it */
            if (rc != RC_OK) goto hang_up;
        }
        if (isdcd_hm(modem, &dcd) == RC_OK && !dcd) {
            fprintf(stderr, "send_file: carrier lost after %ld bytes\n", *sent);
            rc = RC_LINE_ERROR;
            goto hang_up;
        }
    }
    rc = drain_v1(port, 18 * 30, NULL);
    if (rc == RC_OK) {
        /* The queue is empty, but the UART still shifts out its last characters and the
         * modem sends what it holds: hanging up now would cut them off. */
        int16_t ls = 0, ms = 0, tries;
        for (tries = 0; tries < 100 && !(stat_v1(port, &ls, &ms) & 0x4000); ++tries) delay_v1(1);
        delay_v1(100);
    }
hang_up:
    {
        int16_t h = hngup_hm(modem);
        if (rc == RC_OK) rc = h;
    }
close:
    close_v2(port);
done:
    fclose(f);
    return rc;
}

#ifndef SEND_FILE_NO_MAIN
int main(int argc, char** argv) {
    const char* config = "com1=modem:5550001 com3=modem:5550003";
    int16_t port = 1;
    long sent = 0;
    int i = 1, rc;

    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "-c") == 0) config = argv[i + 1];
        else if (strcmp(argv[i], "-p") == 0) port = (int16_t)atoi(argv[i + 1]);
        else break;
    }
    if (argc - i != 2 || port < 1 || port > 4) {
        fprintf(stderr, "usage: send_file [-c CONFIG] [-p PORT] NUMBER FILE\n");
        return 2;
    }
    rc = varnel_power_on(config);
    if (rc != RC_OK) {
        fprintf(stderr, "send_file: %s\n", varnel_last_error());
        return 2;
    }
    rc = send_file(port, argv[i], argv[i + 1], &sent);
    if (rc != RC_OK) /* the code's meaning, and what the failing call said */
        fprintf(stderr, "send_file: %s after %ld bytes%s%s\n", varnel_strerror(rc), sent,
                *varnel_last_error() ? ": " : "", varnel_last_error());
    varnel_power_off();
    /* Against a replay:TRACEFILE wire, where this run first did otherwise than the
     * recorded one ("" when it did all the recording did). */
    if (*varnel_last_error()) {
        fprintf(stderr, "send_file: %s\n", varnel_last_error());
        return 1;
    }
    if (rc != RC_OK) return 1;
    printf("send_file: %ld bytes sent to %s\n", sent, argv[i]);
    return 0;
}
#endif

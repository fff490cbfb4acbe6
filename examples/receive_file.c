/* receive_file: the far side for send_file. Waits on a COM port for a connection, writes
 * everything that arrives to a file, and ends when the far side hangs up.
 *
 *   receive_file [-c CONFIG] [-p PORT] [-t SECONDS] FILE
 *
 * CONFIG is the varnel_power_on string (default "com1=listen:2323": COM1 is a TCP line
 * that waits for one caller on 127.0.0.1:2323, carrier on while connected); PORT is 1..4
 * (default 1); SECONDS (default 300) is how long it waits for the connection. A modem that
 * dials 127.0.0.1:2323 as raw TCP (send_file -c "com1=modem,raw" 127.0.0.1:2323 FILE)
 * reaches it. Exit status 0 once a connection came and ended. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <varnel/level2.h>
#include <varnel/machine.h>

/* COM1 and COM2 have standard levels the driver knows; COM3 and COM4 are wired to 5, 7. */
static const int16_t receive_file_levels[4] = {0, 0, 5, 7};

#define CARRIER 0x80 /* DCD in the modem status byte of stat_v1 */

static int carrier(int16_t port) {
    int16_t line = 0, modem = 0;
    stat_v1(port, &line, &modem);
    return (modem & CARRIER) != 0;
}

int main(int argc, char** argv) {
    const char* config = "com1=listen:2323";
    int16_t port = 1, rc, n = 0, left = 0;
    uint16_t status = 0;
    long seconds = 300, received = 0;
    time_t deadline;
    PORT_OPTIONS line;
    char chunk[512];
    FILE* out;
    int i = 1;

    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "-c") == 0) config = argv[i + 1];
        else if (strcmp(argv[i], "-p") == 0) port = (int16_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-t") == 0) seconds = atol(argv[i + 1]);
        else break;
    }
    if (argc - i != 1 || port < 1 || port > 4 || seconds < 1) {
        fprintf(stderr, "usage: receive_file [-c CONFIG] [-p PORT] [-t SECONDS] FILE\n");
        return 2;
    }
    rc = (int16_t)varnel_power_on(config);
    if (rc != RC_OK) {
        fprintf(stderr, "receive_file: %s\n", varnel_last_error());
        return 2;
    }
    out = fopen(argv[i], "wb");
    if (!out) {
        perror(argv[i]);
        varnel_power_off();
        return 2;
    }
    /* Open raises DTR: a network line then takes its caller. RTS drops while the input
     * queue is nine tenths full, so a slow disk holds the sender back instead of losing. */
    rc = open_v2(port, 4096, 64, receive_file_levels[port - 1], 0);
    if (rc == RC_OK) rc = retop_v2(port, &line);
    if (rc == RC_OK) {
        line.baud_rate = 2400;
        line.parity = 0;
        line.data_bits = 8;
        line.stop_bits = 1;
        rc = setop_v2(port, &line);
    }
    if (rc == RC_OK) rc = hflow_v2(port, 1, 0);
    if (rc != RC_OK) {
        fprintf(stderr, "receive_file: COM%d: %s (%s)\n", port, varnel_strerror(rc), varnel_last_error());
        goto done;
    }

    deadline = time(NULL) + seconds;
    while (!carrier(port) && time(NULL) < deadline) delay_v1(100);
    if (!carrier(port)) {
        fprintf(stderr, "receive_file: nobody connected in %ld s\n", seconds);
        rc = RC_TIMEOUT;
        goto close;
    }
    /* The line drops carrier only once what came before the hang-up is in the queue. */
    for (;;) {
        rc = rdst_v1(port, (int16_t)sizeof chunk, chunk, &n, &left, &status);
        if (n > 0 && fwrite(chunk, 1, (size_t)n, out) != (size_t)n) {
            perror(argv[i]);
            rc = RC_INVALID;
            break;
        }
        received += n;
        if (status & (S_LOST | S_OVERRUN))
            fprintf(stderr, "receive_file: characters lost near byte %ld\n", received);
        if (rc == RC_INPUT_EMPTY) {
            if (!carrier(port)) {
                rc = RC_OK; /* hung up, and everything before it read */
                break;
            }
            rc = iwait_v1(port, 9, &status, NULL); /* half a second, then look again */
            if (rc == RC_TIMEOUT) rc = RC_OK;
            if (status & (S_LOST | S_OVERRUN))
                fprintf(stderr, "receive_file: characters lost near byte %ld\n", received);
        }
        if (rc != RC_OK) {
            fprintf(stderr, "receive_file: COM%d: %s (%s)\n", port, varnel_strerror(rc), varnel_last_error());
            break;
        }
    }
close:
    close_v2(port);
done:
    if (fclose(out) != 0 && rc == RC_OK) {
        perror(argv[i]);
        rc = RC_INVALID;
    }
    varnel_power_off();
    if (rc != RC_OK) return 1;
    printf("receive_file: %ld bytes received\n", received);
    return 0;
}

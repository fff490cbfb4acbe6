/* The file sender of examples/ in virtual time between two virtual modems: COM3's modem
 * answers on the first ring, COM3's input queue collects what arrives, and the bytes
 * between the CONNECT line and the lost carrier must be the file's.
 *   sender_check FILE */
#define SEND_FILE_NO_MAIN
#include "send_file.c"

#define INBOX 20000

static char inbox[INBOX];

static int check(int ok, const char* what) {
    if (!ok) fprintf(stderr, "sender_check: %s (%s)\n", what, varnel_last_error());
    return ok;
}

int main(int argc, char** argv) {
    static char want[INBOX];
    MODEM* callee = NULL;
    int16_t baud_code = -1, code = -1, n = 0, count = 0;
    uint16_t status = 0;
    long sent = 0, size, got = 0;
    FILE* f;
    char* connect;
    char* data;
    int rc;

    if (argc != 2 || !(f = fopen(argv[1], "rb"))) return 2;
    size = (long)fread(want, 1, sizeof want, f);
    fclose(f);

    if (!check(varnel_power_on("clock=virtual com1=modem:5550001 com3=modem:5550003") == RC_OK, "power-on"))
        return 1;
    if (!check(open_v1(3, 16384, 256, 5, 0, varnel_far_alloc(16384 + 256)) == RC_OK, "COM3 open")) return 1;
    setop_v1(3, 1, 5); /* 2400 bit/s */
    if (!check(struc_hm(&callee) == RC_OK, "COM3 record")) return 1;
    callee->port_no = 3;
    callee->rings = 1; /* init_hm sets S0=1: the modem answers by itself */
    if (!check(reset_hm(callee, &baud_code, &code) == RC_OK && init_hm(callee, &code, 0) == RC_OK,
               "COM3 modem"))
        return 1;
    iflsh_v1(3);

    rc = send_file(1, "555-0003", argv[1], &sent);
    if (!check(rc == RC_OK, "send_file failed")) return 1;
    if (!check(sent == size, "send_file did not queue the whole file")) return 1;
    wait_v1(36); /* two seconds for the callee's modem to report the lost carrier */

    while (got < INBOX - 1 && rdst_v1(3, (int16_t)(INBOX - 1 - got > 4096 ? 4096 : INBOX - 1 - got), inbox + got,
                                      &n, &count, &status) == RC_OK && n > 0)
        got += n;
    if (!check((status & 0x00F3) == 0, "line errors on COM3")) return 1;

    connect = strstr(inbox, "CONNECT");
    if (!check(connect != NULL, "no CONNECT on COM3")) return 1;
    data = strstr(connect, "\r\n");
    if (!check(data != NULL, "CONNECT line not ended")) return 1;
    data += 2;
    if (!check(inbox + got - data >= size && memcmp(data, want, (size_t)size) == 0,
               "the bytes after CONNECT are not the file's")) {
        fprintf(stderr, "sender_check: %ld bytes arrived in all, file %ld\n", got, size);
        return 1;
    }
    data += size;
    if (!check(strncmp(data, "\r\nNO CARRIER\r\n", 14) == 0 && data + 14 == inbox + got,
               "after the file: something besides NO CARRIER")) {
        fprintf(stderr, "sender_check: after the file: %ld bytes '%.40s'\n", (long)(inbox + got - data), data);
        return 1;
    }
    varnel_power_off();
    printf("sender_check: %ld bytes dialled, sent and arrived intact\n", size);
    return 0;
}

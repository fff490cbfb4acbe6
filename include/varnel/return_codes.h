/* The return codes of the whole library: one number space for every layer. A code is
 * passed upward unchanged unless a function says otherwise. varnel_strerror names each
 * one. Compiles as C and C++. */
#ifndef VARNEL_RETURN_CODES_H
#define VARNEL_RETURN_CODES_H

enum {
    RC_OK = 0,
    /* level 0 (the driver), passed on by every layer */
    RC_BAD_PORT = 2,        /* port number not 1..4 */
    RC_NOT_OPEN = 3,        /* port not open */
    RC_INVALID = 4,         /* invalid request or argument */
    RC_NO_UART = 6,         /* no UART at the port address */
    RC_OUTPUT_FULL = 7,     /* output queue full */
    RC_ALREADY_OPEN = 9,    /* port already open */
    RC_INPUT_EMPTY = 10,    /* input queue empty */
    RC_TIMEOUT = 12,        /* level one: timeout */
    RC_CANCELLED = 13,      /* level one: cancelled by the cancel callback */
    RC_NO_ADDRESS = 14,     /* no port address */
    RC_NO_LEVEL = 15,       /* no default interrupt level for the address */
    RC_BAD_BUFFER = 16,     /* queue buffer unusable */
    RC_BAD_DIVISOR = 17,    /* the UART's divisor has no baud code (level two: none of its nine) */
    RC_BAD_VALUE = 18,      /* option value out of range */
    /* level two (50 also from the modem layer) */
    RC_NO_MEMORY = 50,
    RC_INPUT_TOO_SMALL = 51,
    RC_OUTPUT_TOO_SMALL = 52,
    RC_BAD_IRQ = 53,
    RC_BAD_BAUD_RATE = 54,
    RC_BAD_PARITY = 55,
    RC_BAD_DATA_BITS = 56,
    RC_BAD_STOP_BITS = 57,
    RC_BAD_REMOTE_FLOW = 58,
    RC_BAD_LOCAL_FLOW = 59,
    RC_BAD_TRIMMING = 60,
    RC_BAD_FORCING = 61,
    RC_BAD_REQUIRE_CTS = 62,
    RC_BAD_BREAK_LENGTH = 63,
    /* modem layer */
    RC_BAD_MODEM = 100,        /* null MODEM record or wrong tag */
    RC_LINE_ERROR = 101,       /* line error during a modem read or wait */
    RC_NO_RESPONSE = 102,      /* modem did not respond */
    RC_NO_MODEM = 103,         /* modem not found */
    RC_UNEXPECTED_RESULT = 104,/* unexpected modem result while answering */
    RC_LINE_TOO_LONG = 105,    /* modem command line or dial string too long for its field */
    /* the machine (<varnel/machine.h>) */
    RC_NO_PC = 200,            /* no PC is powered on: the call did nothing */
    RC_BAD_CONFIG = 201,       /* varnel_power_on: the configuration string is wrong */
    RC_ALREADY_ON = 202,       /* varnel_power_on: a PC is powered on already */
    RC_INTERNAL = 255          /* input queue count and pointers disagree */
};

#ifdef __cplusplus
extern "C" {
#endif

/* A short text for a return code of any layer ("port already open" for RC_ALREADY_OPEN,
 * "success" for RC_OK), or "unknown return code N" for a number that is none of them.
 * Needs no PC; any thread may call it. The text is constant, except an unknown code's,
 * which stays valid until this thread asks for another unknown code. */
const char* varnel_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif

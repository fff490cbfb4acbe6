/* The port control block (PORT), its flag, status and flow-control bits, and the
 * interrupt-sharing header at the head of each port's interrupt entry. Both live in PC
 * memory and are read by other programs through far addresses, so their layouts are fixed
 * to the byte. Compiles as C and C++. */
#ifndef VARNEL_PORT_H
#define VARNEL_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNEL_PACKED __attribute__((packed))

typedef struct VARNEL_PACKED PORT {
    uint16_t port_no;        /* 1..4 */
    uint16_t isr_entry_off;  /* far address of this port's isr_stub: offset, */
    uint16_t isr_entry_seg;  /* then segment */
    uint16_t uart_base;
    uint16_t rearm_port;     /* 0x2F0 + level on machines that rearm, else 0 */
    uint16_t busy;           /* 0x00FF while the ISR runs for this port */
    uint16_t flags;          /* F_ bits */
    uint16_t status;         /* S_ bits; read_l0 returns and clears it */
    uint16_t lost_count;
    uint16_t break_ms;
    uint8_t pic_unmask;      /* IMR with the level's bit clear, all others set */
    uint8_t pic_mask;        /* the level's bit alone */
    uint16_t vector_no;      /* level + 8 */
    uint16_t hfc_state;      /* HS_ bits */
    uint8_t hfc_mask;        /* modem-control bits that flow control, open and close drive */
    uint8_t hfc_closed;
    uint8_t hfc_unready;
    uint8_t hfc_ready;
    uint16_t buf_seg;        /* segment of the queue buffer (both queues) */
    uint16_t in_size;
    uint16_t in_count;
    uint16_t in_mark1;
    uint16_t in_mark2;
    uint16_t in_mark3;
    uint16_t in_start;
    uint16_t in_end;
    uint16_t in_head;
    uint16_t in_tail;
    uint16_t out_size;
    uint16_t out_count;
    uint16_t out_start;
    uint16_t out_end;
    uint16_t out_head;
    uint16_t out_tail;
    uint8_t sim_msr;         /* line states (bits 7-4) and gathered change bits (3-0) */
} PORT;

/* Flag word. */
enum {
    F_OPEN = 0x0001,
    F_EVENT = 0x0002,
    F_DCD = 0x0004,
    F_RFLOW = 0x0010,
    F_TXHELD = 0x0020,
    F_LFLOW = 0x0040,
    F_XOFFSENT = 0x0080,
    F_XOFFREQ = 0x0100,
    F_TRIM = 0x0200,
    F_FORCE = 0x0400,
    F_OVERFLOW = 0x0800,
    F_NEEDCTS = 0x1000,
    F_XONSENT = 0x2000,
    F_XONREQ = 0x4000
};

/* Status word. */
enum {
    S_LOST = 0x0001,
    S_INTERNAL = 0x0002,
    S_PARITY = 0x0010,
    S_OVERRUN = 0x0020,
    S_FRAMING = 0x0040,
    S_BREAK = 0x0080,
    S_XOFFRCVD = 0x1000,
    S_XONRCVD = 0x2000,
    S_XOFFSENT = 0x4000,
    S_XONSENT = 0x8000
};

/* Hardware flow-control state. */
enum { HS_UNREADY = 0x0001, HS_ENABLED = 0x0002 };

/* The first 18 bytes of every handler that shares an interrupt level. */
typedef struct VARNEL_PACKED SHARE_HEADER {
    uint8_t entry_jump[2];      /* EB 10: over the header to the handler's code */
    uint16_t prev_handler_off;  /* the previous handler of the vector: offset, */
    uint16_t prev_handler_seg;  /* then segment */
    uint8_t signature[2];       /* "KB" */
    uint8_t chain_flags;        /* 0x80: first handler on the vector, sends the EOI */
    uint8_t reset_jump[2];      /* EB xx: to the reset routine */
    uint8_t reserved[7];
} SHARE_HEADER;

#ifdef __cplusplus
}

/* Each with its message, which C++11 and C++14 require. */
static_assert(sizeof(PORT) == 63, "PORT layout");
static_assert(__builtin_offsetof(PORT, isr_entry_off) == 2, "PORT layout");
static_assert(__builtin_offsetof(PORT, uart_base) == 6, "PORT layout");
static_assert(__builtin_offsetof(PORT, busy) == 10, "PORT layout");
static_assert(__builtin_offsetof(PORT, flags) == 12, "PORT layout");
static_assert(__builtin_offsetof(PORT, break_ms) == 18, "PORT layout");
static_assert(__builtin_offsetof(PORT, pic_unmask) == 20, "PORT layout");
static_assert(__builtin_offsetof(PORT, vector_no) == 22, "PORT layout");
static_assert(__builtin_offsetof(PORT, hfc_mask) == 26, "PORT layout");
static_assert(__builtin_offsetof(PORT, hfc_ready) == 29, "PORT layout");
static_assert(__builtin_offsetof(PORT, buf_seg) == 30, "PORT layout");
static_assert(__builtin_offsetof(PORT, in_size) == 32, "PORT layout");
static_assert(__builtin_offsetof(PORT, in_tail) == 48, "PORT layout");
static_assert(__builtin_offsetof(PORT, out_size) == 50, "PORT layout");
static_assert(__builtin_offsetof(PORT, out_tail) == 60, "PORT layout");
static_assert(__builtin_offsetof(PORT, sim_msr) == 62, "PORT layout");
static_assert(sizeof(SHARE_HEADER) == 18, "SHARE_HEADER layout");
static_assert(__builtin_offsetof(SHARE_HEADER, prev_handler_off) == 2, "SHARE_HEADER layout");
static_assert(__builtin_offsetof(SHARE_HEADER, signature) == 6, "SHARE_HEADER layout");
static_assert(__builtin_offsetof(SHARE_HEADER, chain_flags) == 8, "SHARE_HEADER layout");
static_assert(__builtin_offsetof(SHARE_HEADER, reset_jump) == 9, "SHARE_HEADER layout");
#endif

#endif

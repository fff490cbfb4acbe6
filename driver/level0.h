/* The level-0 driver's one way in: LEVEL0_REGS, the service codes and level0_call.
 * Compiles as C and C++. */
#ifndef VARNEL_DRIVER_LEVEL0_H
#define VARNEL_DRIVER_LEVEL0_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The register image exchanged with the level-0 entry. AL function code and AH port
 * number in; AL return code out. DS:SI and ES:BX are far addresses. */
typedef struct LEVEL0_REGS {
    uint16_t ax, bx, cx, dx, si, di, ds, es;
} LEVEL0_REGS;

/* Function codes (AL). 7 and 8 are handled by level0_call itself (BIOS serial service
 * and tick count); the entry refuses them. */
enum {
    L0_POPEN = 0,
    L0_CLOSE = 1,
    L0_WRITE = 2,
    L0_READ = 3,
    L0_SETOP = 4,
    L0_RETOP = 5,
    L0_CTRL = 6,
    L0_BIOS_SERIAL = 7,
    L0_BIOS_TICKS = 8,
    L0_OPEN = 9
};

/* Loads the registers from *regs, calls the entry (or the BIOS for codes 7 and 8) and
 * stores all eight registers back. Returns the AX left by the call. */
uint16_t level0_call(LEVEL0_REGS* regs);

#ifdef __cplusplus
}
#endif

#endif

// What the modem layer's files share: record checks, bounded field access, the DTR line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "level1/internal.h"
#include "modem/modem.h"

namespace varnel::modem {

// Buffer size for one response: 42 characters and the terminator.
constexpr int16_t kRespMax = 42;
constexpr size_t kRespBuf = kRespMax + 1;

// The error bits of the status word that end a read or a wait, as in level one.
using level1::kErrorBits;

inline bool valid(const MODEM* m) { return m != nullptr && m->tag == MODEM_TAG; }
inline int16_t port_of(const MODEM* m) { return int16_t(m->port_no); }

// Length of a string field, never reading past its capacity (a field a caller filled
// without a terminator counts as full).
inline size_t field_len(const char* field, size_t capacity) { return strnlen(field, capacity - 1); }

// resp_hm's read. With `one_result` it stops at the line end that completes a result (CR LF
// after a verbose one, CR after a number) and leaves what follows in the input queue; the
// three waits are made all the same.
int16_t read_response(MODEM* modem, char* buffer, int16_t bound, int16_t* n_read, bool one_result);

// Sets (on) or clears the DTR bit of the port's modem control register, the read and the
// write shielded from the interrupt handler. Returns whether DTR was set before.
bool set_dtr(const PORT* block, bool on);

// The PORT block of the record's port through pctrl_v1; nonzero: the code of pctrl_v1.
int16_t port_block(const MODEM* m, PORT** block);

// Appends the decimal digits of v (signed) to out at *len, within capacity; false when
// they do not fit.
bool append_number(char* out, size_t* len, size_t capacity, int32_t v);
bool append_text(char* out, size_t* len, size_t capacity, const char* text, size_t n);

}  // namespace varnel::modem

// The one way level one (and everything built on it) reaches the level-0 driver: a
// replaceable pointer to the call. It is level0_call unless a test puts a recorder or a
// stand-in there; every power-on puts level0_call back.
#pragma once

#include <cstdint>

#include "driver/level0.h"

namespace varnel::level1 {

using Level0Call = uint16_t (*)(LEVEL0_REGS* regs);

extern Level0Call level0_hook;

}  // namespace varnel::level1

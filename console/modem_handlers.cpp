// The handlers of the modem functions 41-54 (the modem menu) and the MODEM editor.
//
// modem_handlers[number - 41] runs function `number`; the main loop answers a null entry as
// an unknown request. The modem handlers are not written yet: every entry is null.
#include "console/console.h"

namespace probax {

const Handler modem_handlers[14] = {};

}  // namespace probax

// Shared by the power-on API and the guards in front of the public functions.
#pragma once

#include <string>

namespace varnel::embed {

// Records that `function` was called without a powered-on PC (varnel_last_error).
void no_pc(const char* function);

}  // namespace varnel::embed

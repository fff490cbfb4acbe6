// PORT and the sharing header are public (other programs read them): include/varnel/port.h.
#pragma once
#include <varnel/port.h>

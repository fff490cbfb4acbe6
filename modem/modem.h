// The modem layer's public header lives with the other installed headers under include/varnel/.
#pragma once
#include <varnel/modem.h>

// Level two's public header lives with the other installed headers under include/varnel/.
#pragma once
#include <varnel/level2.h>

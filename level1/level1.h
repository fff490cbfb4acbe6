// Level one's public header lives with the other installed headers under include/varnel/.
#pragma once
#include <varnel/level1.h>

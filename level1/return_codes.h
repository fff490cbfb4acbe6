// The return codes are public: include/varnel/return_codes.h.
#pragma once
#include <varnel/return_codes.h>

// The radio folder of the field check's own test (the owner of the radio record).
#pragma once
#include "core/Works.h"

inline void key(Works* w) { w->radio.keyed = 0; }

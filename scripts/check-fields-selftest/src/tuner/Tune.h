// The field check's own test of the owner rule: the owners write their own records.
#pragma once
#include "core/Works.h"

inline void tune(Works* w)
{
    w->tuner.fromKey = 0;
    w->knob.turns = 0;
}

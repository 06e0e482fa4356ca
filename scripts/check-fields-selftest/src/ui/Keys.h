// The field check's own test of the owner rule: ui writes other folders' records.
#pragma once
#include "core/Works.h"

// Reported: ui writes the tuner's record (a field and a member of a held record).
inline void pressKey(Works* w)
{
    w->tuner.fromKey = 1;
    w->tuner.inner.deep = 2;
    w->radio.keyed = 1;  // on the reviewed list
    w->tuner.lock.lock();  // taking another record's lock writes no state
    w->tuner.lock.unlock();
}

// Reported: the knob record is owned by src/tuner ([owner] knob=tuner).
inline void turnKnob(Works* w) { ++w->knob.turns; }

// The field check's own test of the owner rule: ui writes other folders' records.
#pragma once
#include "core/Works.h"

#include <vector>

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

// Not reported: records the function builds for itself (a local, a local container's
// element, a parameter by value) are not the shared record.
inline int localRows(Row byValue)
{
    Row r{};
    r.a = 1;
    std::vector<Row> v(1);
    v[0].b = 2;
    byValue.a = 3;
    return r.a + v[0].b + byValue.a;
}

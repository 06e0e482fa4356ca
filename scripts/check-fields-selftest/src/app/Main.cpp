/*
 * Writes the fields of the shared record in many different forms, such as direct assignment,
 * atomic calls, and through a reference, pointer or lambda, then reads them back in one sum.
 * InitGlobalVar sets its default before the other writes, and the inline helpers of the other
 * folders add theirs at the end.
 */
#include "core/Works.h"
#include "radio/Radio.h"
#include "tuner/Tune.h"
#include "ui/Keys.h"

#include <cstring>

namespace {
void setRef(At<int>& x) { x = 1; }
int getRef(const At<int>& x) { return x.load(); }
At<int>& pick(Works* w) { return w->tuner.returnedRef; }
void deadWriter(Works* w) { w->tuner.deadWritten = 1; }
}  // namespace

void InitGlobalVar(Works* w) { w->tuner.setting = 3; }

int Main(Works* w)
{
    InitGlobalVar(w);
    auto& t = w->tuner;
    t.assigned = 1;
    t.compound += 2;
    ++t.incremented;
    t.stored.store(3);
    t.fetched.fetch_or(1);
    t.exchanged.exchange(2);
    t.element[1] = 4;
    setRef(t.byRef);
    At<int>* p = &t.byPointer;
    *p = 5;
    At<int>& r = t.byLocalRef;
    r = 6;
    pick(w) = 7;
    [&t] { t.byLambda = 8; }();
    t.textSet.set("x");
    t.row = Row{1, 2};
    std::memset(&t.rows, 0, sizeof t.rows);
    t.inner.deep = 1;
    t.shared = 1;
    w->radio.shared = 2;
    pressKey(w);
    turnKnob(w);
    // Order matters for the sum: tune and key put fromKey, turns and keyed back to 0 after
    // pressKey and turnKnob raised them.
    tune(w);
    key(w);
    localRows(Row{});
    return t.assigned + t.compound + t.incremented + t.stored + t.fetched + t.exchanged + t.element[2] + t.byRef +
           t.byPointer + t.byLocalRef + t.returnedRef + t.byLambda + static_cast<int>(t.textSet.get().size()) +
           static_cast<int>(t.textGet.get().size()) + getRef(t.constRef) + t.onlyRead + t.deadWritten + t.setting +
           t.row.a + t.row.b + t.rows[1].a + t.inner.deep + t.shared + w->radio.shared +
           t.fromKey + w->radio.keyed + w->knob.turns;
}

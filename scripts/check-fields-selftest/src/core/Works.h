// A small shared record for the field check's own test: one field per way of writing
// it, and the fields the check must report (marked "reported").
#pragma once
#include <atomic>
#include <cstring>
#include <string>

template <class T>
using At = std::atomic<T>;

template <int N>
class SharedText {
public:
    void set(const char* s) { std::strncpy(buf_, s, N - 1); }
    std::string get() const { return buf_; }

private:
    char buf_[N] = {};
};

class __attribute__((capability("mutex"))) Mutex {
public:
    void lock() {}
    void unlock() {}
};

struct Row {
    int a;
    int b;
};

struct Inner {
    At<int> deep{0};
};

struct TunerState {
    At<int> assigned{0}, compound{0}, incremented{0}, stored{0}, fetched{0}, exchanged{0};
    At<int> element[3] = {};
    At<int> byRef{0}, byPointer{0}, byLocalRef{0}, returnedRef{0}, byLambda{0};
    SharedText<8> textSet;
    SharedText<8> textGet;    // reported: only read
    At<int> constRef{0};      // reported: only passed on as a const reference
    At<int> onlyRead{0};      // reported
    At<int> deadWritten{0};   // reported: its only writer is never called
    At<int> setting{0};       // reported: written by the defaults only
    Row row{};                // written as a whole
    Row rows[2] = {};         // written as a whole by memset
    Inner inner;
    At<int> shared{0};        // reported: the name is defined twice
    At<int> fromKey{0};       // reported: written by ui (src/ui/Keys.h)
    Mutex lock;               // taken by ui: not a write
};

struct RadioState {
    At<int> shared{0};
    At<int> keyed{0};         // written by ui, on the reviewed list
};

// Owned by src/tuner through its [owner] entry.
struct KnobState {
    At<int> turns{0};
};

struct Works {
    TunerState tuner;
    RadioState radio;
    KnobState knob;
};

// The steps of the auto-tune search's state machine (works->tuner.tuneStep). The
// values are the system's own step numbers: the log lines and the tests show them.
#pragma once
#include <cstdint>

enum class SearchStep : int32_t {
    // The fine search around the setting in force.
    FineStart = 200,        // history cleared, the start setting applied
    FineWaitCarrier = 201,  // waits for the transceiver's carrier
    FineWaitDrive = 202,    // waits for three status replies with drive
    FineBegin = 203,        // the sweep counts set
    FineCUpBelow = 204,     // C up, at the start L and at each L step below it
    FineCDownBelow = 205,   // C down, likewise
    FineLDown = 206,        // one L step down
    FineLUp = 207,          // one L step up
    FineCUpAbove = 208,     // C up, at each L step above the start L
    FineCDownAbove = 209,   // C down, likewise
    FineSettle = 210,       // six settles of 100 ms on the best setting
    FineEnd = 211,          // the end, stored when good enough

    // The complete search: a coarse grid in both modes, then the best candidates refined,
    // then the fine search.
    CompleteStart = 400,
    CompleteWaitCarrier = 401,
    CompleteWaitDrive = 402,
    GridStartA = 403,  // mode A ("LC") from C 0, L 0
    GridFirstA = 404,  // the first setting of the grid evaluated
    GridNextA = 405,   // each further setting
    GridStartB = 406,  // mode B ("CL")
    GridFirstB = 407,
    GridNextB = 408,
    GridSettle = 409,   // 100 ms on the best setting of the grid
    GridSort = 410,     // the grid's table sorted
    RefineStart = 450,  // one candidate: C up, C down, L up, L down around it
    RefineCUp = 451,
    RefineCDown = 452,
    RefineLUp = 453,
    RefineLDown = 454,
    RefineNext = 455,   // the next candidate, or the best refined one
    RefineAgain = 456,  // back to RefineStart for the next candidate
    RefineDone = 457,   // the fine search follows

    // The model-based search (AutoTuneTipo '1').
    ModelStart = 600,
    ModelWaitCarrier = 601,
    ModelWaitDrive = 602,
    ModelFirstProbe = 603,
    ModelProbe = 604,       // each probe setting evaluated, then the load fitted
    ModelCandidateA = 605,  // the computed mode A ("LC") setting evaluated
    ModelCandidateB = 606,  // the computed mode B ("CL") setting, then refit or local search
    ModelLocal = 607,       // the local search around the best setting
    ModelMemory = 608,      // a neighbouring segment's tune, carried to this frequency
    ModelConfirm = 609,     // the best setting read once more before the end
};

constexpr int32_t stepNumber(SearchStep s) { return static_cast<int32_t>(s); }

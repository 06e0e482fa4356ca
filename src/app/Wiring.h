// Sets the callbacks through which the lower folders reach the higher ones (core/Hooks.h).
// Called once on a new record, before any thread runs: by Main and by the unit tests'
// world, so a test of an upward path goes through the same wiring as the program.
#pragma once

struct Works;

void WireSubsystems(Works* works);

// Hooks of the demo file library for its tests: failing allocations on
// demand and a count of what is allocated.
//
// Built into the library only in a build with the tests (VORLAN_TEST_HOOKS),
// declared only here, and not installed with demo.h.
#pragma once

#include "demo.h"

// From now on `should_fail(context)` is asked before every allocation of
// records and payloads from the library's memory; when it says true, that
// allocation fails as if memory had run out. Null turns this off.
using demo_fault_callback = bool (*)(void* context);
void demo_inject_faults(demo_fault_callback should_fail, void* context);

// How many records and payloads from the library's memory are allocated and
// not yet released.
long long demo_count_allocations();

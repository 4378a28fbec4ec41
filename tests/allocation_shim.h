// The allocator of the tool's test build (vorlan_failing_allocations): the
// global operator new and delete, every form, replaced by counting versions
// that can fail one allocation, and the library's records and payloads
// failing by the same count through its fault hook, steered by the
// environment:
//   VORLAN_FAIL_ALLOCATION=N      the Nth allocation fails: a nothrow form
//                                 returns null, a throwing form throws
//                                 std::bad_alloc; the others succeed;
//   VORLAN_COUNT_ALLOCATIONS=PATH at exit, the number of allocations made is
//                                 written to PATH as a decimal number.
// The production tool never contains it.
#pragma once

// Counts one allocation and tells whether it is the one to fail. The single
// place of that decision: anything that allocates in the test build asks it
// once per allocation.
bool allocation_should_fail();

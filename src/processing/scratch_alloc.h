// Working memory of the corrections. A correction allocates all of it before it
// changes a frame, so a failure leaves the frame as it came; the switch below
// lets tests take that path.
#pragma once
#include <cstddef>

// calloc (zeroed) or malloc of count x size bytes; null on failure, on an
// overflowing size, and while failures are switched on.
void* scratch_calloc(size_t count, size_t size);
void* scratch_malloc(size_t count, size_t size);
// While set, every scratch allocation fails as if memory had run out.
void scratch_fail_allocations(bool fail);
// The next `successes` scratch allocations succeed and every later one fails,
// until scratch_fail_allocations(false): for tests of a failure part-way
// through a correction.
void scratch_fail_allocations_after(long successes);

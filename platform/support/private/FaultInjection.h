// Test seam: makes BList fail to grow, so that the out-of-memory paths of its users can be
// exercised without exhausting the heap.
//
// Process-wide and thread-safe (one atomic counter); neither call blocks or takes a lock.
// Growth of any BList on any thread counts; shrinking never fails and is not counted.
#pragma once

#include <SupportDefs.h>

namespace platform {

// After successfulGrowths more growths of a BList succeed, every later growth fails (the
// AddItem reports false and the list stays unchanged) until clear_list_growth_failure().
// 0: the very next growth fails. A negative count is the same as clearing.
void fail_list_growth_after(int32 successfulGrowths);
void clear_list_growth_failure();

// True when the seam lets the next growth happen (and counts it). For the kit's own use.
bool list_growth_allowed();

} // namespace platform

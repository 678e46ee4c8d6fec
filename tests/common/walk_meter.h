// Measures the walk apart from the registry it runs on: how many registry
// calls it makes, how long they take, and how many heap allocations happen
// outside them. Link with walk_meter.cpp and the link options that
// rvk_meter_walk() in cmake/host.cmake adds: the registry functions and
// the C allocators are wrapped at link time (-Wl,--wrap), and operator new
// is replaced, so that what the in-memory registry does for its own
// bookkeeping is set apart from what the walk does.

#ifndef REMOVE_VENDOR_KEY_TESTS_WALK_METER_H_
#define REMOVE_VENDOR_KEY_TESTS_WALK_METER_H_

#include <chrono>

namespace walk_meter {

struct Reading {
  long registry_calls = 0;
  std::chrono::steady_clock::duration registry_time{};
  // operator new, malloc, calloc and realloc, outside the registry calls.
  long allocations = 0;
};

// Starts counting afresh; one measurement at a time.
void Start();
// Stops counting, and returns what was counted since Start().
Reading Stop();

}  // namespace walk_meter

#endif  // REMOVE_VENDOR_KEY_TESTS_WALK_METER_H_

#pragma once
// The process's peak resident size, for tests that check a reader does not hold memory a peer only announced.
// Each test runs in a process of its own, so the peak seen before the step is the baseline.

#include <sys/resource.h>

namespace velmora::testing {

// The peak resident size of this process so far, in KiB.
inline long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace velmora::testing

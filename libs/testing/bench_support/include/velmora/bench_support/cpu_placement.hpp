#pragma once
// Where a benchmark keeps its threads: two CPUs named in an environment variable, or the two highest this process
// may run on, and keeping a thread to one of them.

#include <optional>

namespace velmora::bench_support {

struct CpuPair {
  int first = -1;
  int second = -1;
};

enum class CpuPairSetting {
  Unset,     // the variable is not set, or names no usable pair (said on stderr)
  Declined,  // "none": placement is left to the scheduler
  Given,     // two distinct CPUs this process may run on
};

struct CpuPairChoice {
  CpuPairSetting setting = CpuPairSetting::Unset;
  CpuPair pair;  // set when Given
};

// Reads `variable` as "a,b".
CpuPairChoice cpu_pair_from_environment(const char* variable);

// The two highest CPUs this process may run on (second < first); none on a single CPU.
std::optional<CpuPair> highest_cpu_pair();

// Keeps the calling thread on `cpu`; nothing for a negative one. A failure is said on stderr.
void keep_thread_to(int cpu);

}  // namespace velmora::bench_support

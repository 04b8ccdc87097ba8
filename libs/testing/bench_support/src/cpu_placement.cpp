/*
 * Matches CPU numbers against the affinity mask of this process and pins threads to them. Both
 * ways of obtaining a pair query that mask first, so a returned pair held only allowed CPUs at the
 * time of the query. Pinning does not consult the mask: it asks the kernel and reports a refusal.
 */
#include "velmora/bench_support/cpu_placement.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmora::bench_support {

namespace {

bool allowed_cpus(cpu_set_t& allowed) {
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
}

// The range test comes first, so CPU_ISSET is asked only about numbers the set can hold.
bool usable(int cpu, const cpu_set_t& allowed) { return cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed); }

}  // namespace

CpuPairChoice cpu_pair_from_environment(const char* variable) {
  const char* given = std::getenv(variable);
  if (given == nullptr) return {};
  if (std::string_view(given) == "none") return {CpuPairSetting::Declined, {}};
  cpu_set_t allowed;
  CpuPair pair;
  char rest = 0;
  // The final %c must find nothing: "3,2" converts two items and passes, "3,2x" converts three and
  // is refused.
  if (allowed_cpus(allowed) && std::sscanf(given, "%d,%d%c", &pair.first, &pair.second, &rest) == 2 &&
      usable(pair.first, allowed) && usable(pair.second, allowed) && pair.first != pair.second) {
    return {CpuPairSetting::Given, pair};
  }
  std::fprintf(stderr, "%s=%s names no two distinct CPUs this process may run on; ignored\n", variable, given);
  return {};
}

std::optional<CpuPair> highest_cpu_pair() {
  cpu_set_t allowed;
  if (!allowed_cpus(allowed)) return std::nullopt;
  CpuPair pair;
  // With CPUs 0, 2 and 5 allowed, first becomes 5, second becomes 2 and the loop stops.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && pair.second < 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    (pair.first < 0 ? pair.first : pair.second) = cpu;
  }
  if (pair.second < 0) return std::nullopt;
  return pair;
}

void keep_thread_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) {
    std::fprintf(stderr, "could not keep a thread to CPU %d\n", cpu);
  }
}

}  // namespace velmora::bench_support

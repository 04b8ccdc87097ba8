#pragma once
// Thread placement and CPU accounting shared by the transport's benchmarks, where one end of a connection sends
// and the other receives on a thread of its own.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace service::transport::bench {

// CPU time of the calling thread, in microseconds.
inline double thread_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Keeps the calling thread on every other CPU this process may use, starting at CPU `half` (0 or 1), so that the
// two ends never share a CPU. The two ends of a connection run on separate machines; on one machine the scheduler
// tends to move a woken reader onto its writer's CPU (socket wake-ups are "sync" wake-ups), which turns the
// pipeline of sealing on one end and opening on the other into a lockstep on one CPU.
inline void keep_to_half_of_cpus(int half) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && seen++ % 2 == half) CPU_SET(cpu, &mine);
  }
  pthread_setaffinity_np(pthread_self(), sizeof(mine), &mine);
}

}  // namespace service::transport::bench

#pragma once
// A hub and spokes that are real tarnwick-core programs: each node in a namespace of its own on one bridge, every
// spoke configured with the hub's TCP listener as its one peer. What the idle-cost check and benchmark measure is
// the hub's process as the kernel accounts for it.
//
//   ProgramStar star(10);                      // throws when the program is not built or the lab cannot be made
//   star.wait_connected(std::chrono::seconds(60));
//   const auto before = process_cpu_clock(star.hub_pid());

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::mesh_lab {

// The CPU time of every thread of process `pid` so far, from the kernel's process clock (nanoseconds, not the
// 10 ms ticks of /proc/<pid>/stat that process_cpu_time reads). Throws when the process is gone or its clock
// cannot be read.
std::chrono::nanoseconds process_cpu_clock(pid_t pid);

class ProgramStar {
 public:
  // Starts the hub, then `spokes` spokes; returns once the hub's pid is the program's own (not `ip netns exec`).
  explicit ProgramStar(int spokes);
  ~ProgramStar();
  ProgramStar(const ProgramStar&) = delete;
  ProgramStar& operator=(const ProgramStar&) = delete;

  pid_t hub_pid() const;
  int spokes() const { return spokes_; }
  // The remote addresses of the hub's established TCP connections on port 11010, as Linux's ss lists them.
  std::set<std::string> hub_connections() const;
  // Waits until every spoke holds a TCP connection to the hub; false when `limit` passed first.
  bool wait_connected(std::chrono::seconds limit) const;
  // True when every node still runs.
  bool all_running();
  // Stops every node (SIGTERM, then SIGKILL after `grace`); true when each one exited with status 0.
  bool stop(std::chrono::milliseconds grace);

 private:
  int spokes_;
  velmora::testing::NetLab net_;
  velmora::testing::TempDir dir_;
  std::vector<velmora::testing::NetNs*> spaces_;
  std::vector<std::unique_ptr<velmora::testing::BackgroundProcess>> nodes_;
};

}  // namespace tarnwick::mesh_lab

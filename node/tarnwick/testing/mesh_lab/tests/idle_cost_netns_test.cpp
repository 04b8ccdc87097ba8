// What an idle node costs: a tarnwick-core hub with ten tarnwick-core spokes connected to it (each in a namespace
// of its own on one bridge) carries no user traffic, only what the mesh itself sends (heartbeats, route sync). The
// hub's CPU time over a quiet window, read from the kernel's CPU clock of the process (every thread, in
// nanoseconds), must stay a small fraction of one core: a thread that keeps polling after each heartbeat, or
// periodic checks that each wake the node on a phase of their own, would show here.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "tarnwick/mesh_lab/program_star.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;

constexpr int kSpokes = 10;

TEST(IdleNodeNetns, AHubWithTenConnectedPeersUsesUnderHalfAPercentOfACoreWhileIdle) {
  ProgramStar star(kSpokes);
  ASSERT_TRUE(star.wait_connected(60s)) << "spokes connected to the hub by TCP: " << star.hub_connections().size();
  // The joins settle first (the spokes learn each other through the hub and meet directly); then the mesh only
  // keeps itself alive.
  std::this_thread::sleep_for(10s);
  const auto before = process_cpu_clock(star.hub_pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20s);
  const auto used = process_cpu_clock(star.hub_pid()) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Still ten peers at the end: a window in which the links broke would measure nothing.
  EXPECT_EQ(star.hub_connections().size(), static_cast<std::size_t>(kSpokes));
  const double share = std::chrono::duration<double>(used).count() / wall;
  RecordProperty("hub_cpu_share_percent", std::to_string(share * 100));
  std::cout << "idle hub with " << kSpokes << " peers: " << std::chrono::duration<double>(used).count()
            << " s of CPU over " << wall << " s (" << share * 100 << " % of one core)\n";
  EXPECT_LE(share, 0.005);
  EXPECT_TRUE(star.all_running());
  EXPECT_TRUE(star.stop(5s));
}

}  // namespace
}  // namespace tarnwick::mesh_lab

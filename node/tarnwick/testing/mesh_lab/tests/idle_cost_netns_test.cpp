// What an idle node costs: a tarnwick-core hub with ten tarnwick-core spokes connected to it (each in a namespace
// of its own on one bridge) carries no user traffic, only what the mesh itself sends (heartbeats, route sync). The
// hub's CPU time over a quiet window, read from the kernel's accounting of the process, must stay a small fraction
// of one core: a thread that keeps polling after each heartbeat would show here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;

constexpr int kSpokes = 10;

// User plus system time of process `pid` in seconds, all its threads, from the kernel's CPU clock of the process.
// /proc/<pid>/stat counts whole clock ticks (10 ms), a tenth of the whole allowance over a minute.
double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  if (const int rc = ::clock_getcpuclockid(pid, &clock); rc != 0) {
    throw std::runtime_error("no CPU clock for pid " + std::to_string(pid) + ": " + std::strerror(rc));
  }
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) {
    throw std::runtime_error("cannot read the CPU clock of pid " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The remote addresses of the established TCP connections to or from port 11010 in `ns`, as Linux's ss lists them.
std::set<std::string> connected_addresses(const velmora::testing::NetNs& ns) {
  const auto listed = ns.run({"ss", "-Htn", "state", "established"});
  std::set<std::string> out;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string recv_q, send_q, local, remote;
    cols >> recv_q >> send_q >> local >> remote;
    if (local.ends_with(":11010") || remote.ends_with(":11010")) out.insert(remote.substr(0, remote.rfind(':')));
  }
  return out;
}

TEST(IdleNodeNetns, AHubWithTenConnectedPeersUsesUnderHalfAPercentOfACoreWhileIdle) {
  velmora::testing::NetLab net;
  velmora::testing::TempDir dir;
  auto& sw = net.add_namespace("isw");
  net.add_bridge(sw, "br0");
  std::vector<velmora::testing::NetNs*> spaces;
  for (int i = 0; i <= kSpokes; ++i) {
    auto& ns = net.add_namespace("in" + std::to_string(i));
    const std::string port = "p" + std::to_string(i + 1);
    net.add_veth(ns, "eth0", sw, port);
    net.attach(sw, port, "br0");
    net.add_address(ns, "eth0", "198.51.100." + std::to_string(i + 1) + "/24");
    spaces.push_back(&ns);
  }
  const std::string program = tarnwick_core_path();
  std::vector<std::unique_ptr<velmora::testing::BackgroundProcess>> nodes;
  for (int i = 0; i <= kSpokes; ++i) {
    const std::string name = i == 0 ? "hub" : "spoke" + std::to_string(i);
    const auto file = dir.path() / (name + ".toml");
    std::ofstream(file) << program_node_toml(name, "10.162.0." + std::to_string(i + 1) + "/24",
                                             i == 0 ? "" : "tcp://198.51.100.1:11010");
    // `ip netns exec` runs the program in its own process, so the pid is the node's.
    nodes.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
        spaces[i]->wrap({program, "--config-file", file.string()}), std::map<std::string, std::string>{},
        (dir.path() / (name + ".out")).string(), (dir.path() / (name + ".err")).string()));
  }
  const pid_t hub = nodes[0]->pid();
  {
    std::ifstream comm("/proc/" + std::to_string(hub) + "/comm");
    std::string name;
    std::getline(comm, name);
    // Reading the name races with the exec of `ip netns exec`: wait for it to become the node.
    for (int i = 0; i < 100 && name != "tarnwick-core"; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream again("/proc/" + std::to_string(hub) + "/comm");
      std::getline(again, name);
    }
    ASSERT_EQ(name, "tarnwick-core") << "the hub's pid is not the node's process";
  }

  std::set<std::string> peers;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline && peers.size() < kSpokes;) {
    std::this_thread::sleep_for(200ms);
    peers = connected_addresses(*spaces[0]);
  }
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kSpokes)) << "spokes connected to the hub by TCP";
  // The joins settle first (the spokes learn each other through the hub and meet directly); then the mesh only
  // keeps itself alive.
  std::this_thread::sleep_for(10s);
  const double before = cpu_seconds(hub);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60s);
  const double used = cpu_seconds(hub) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Still ten peers at the end: a window in which the links broke would measure nothing.
  EXPECT_EQ(connected_addresses(*spaces[0]).size(), static_cast<std::size_t>(kSpokes));
  const double share = used / wall;
  RecordProperty("hub_cpu_share_percent", std::to_string(share * 100));
  std::cout << "idle hub with " << kSpokes << " peers: " << used << " s of CPU over " << wall << " s ("
            << share * 100 << " % of one core)\n";
  EXPECT_LE(share, 0.005);
  for (auto& node : nodes) {
    EXPECT_TRUE(node->running());
    EXPECT_EQ(node->stop(5s), 0);
  }
}

}  // namespace
}  // namespace tarnwick::mesh_lab

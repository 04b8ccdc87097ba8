// The threads of a running tarnwick-core as the kernel lists them (/proc/<pid>/task): a hub whose flags ask for
// `multi_thread` with a count runs that many connection workers (at least two), one with it off runs none, and such
// a hub and a spoke with `multi_thread` off connect and keep their link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;

struct Tasks {
  std::size_t all = 0;      // entries of /proc/<pid>/task
  std::size_t workers = 0;  // of them, the connection workers ("tw-conn-<n>")
};

Tasks tasks_of(pid_t pid) {
  Tasks t;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++t.all;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("tw-conn-")) ++t.workers;
  }
  return t;
}

std::string with_flags(std::string toml, const std::string& flags) {
  const std::string section = "[flags]\nenable_ipv6 = false\n";
  const auto at = toml.find(section);
  if (at == std::string::npos) throw std::runtime_error("no [flags] section in the node's configuration");
  return toml.insert(at + section.size(), flags);
}

bool established(const velmora::testing::NetNs& ns) {
  const auto listed = ns.run({"ss", "-Htn", "state", "established"});
  return listed.out.find(":11010") != std::string::npos;
}

// Waits until `pid` is the node itself (`ip netns exec` execs it in the same process).
bool becomes_node(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "tarnwick-core") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(MultiThreadProgramNetns, TheNodesThreadsFollowItsFlagsAndAMixedPairConnects) {
  struct Case {
    std::string hub_flags;
    std::size_t workers;
  };
  for (const Case& c : {Case{"multi_thread = true\nmulti_thread_count = 3\n", 3},
                        Case{"multi_thread = true\nmulti_thread_count = 1\n", 2},
                        Case{"multi_thread = false\nmulti_thread_count = 4\n", 0}}) {
    SCOPED_TRACE(c.hub_flags);
    velmora::testing::NetLab net;
    velmora::testing::TempDir dir;
    auto& hub_ns = net.add_namespace("th");
    auto& spoke_ns = net.add_namespace("ts");
    net.add_veth(hub_ns, "eth0", spoke_ns, "eth0");
    net.add_address(hub_ns, "eth0", "198.51.100.1/24");
    net.add_address(spoke_ns, "eth0", "198.51.100.2/24");
    const std::string program = tarnwick_core_path();
    const auto hub_file = dir.path() / "hub.toml";
    const auto spoke_file = dir.path() / "spoke.toml";
    std::ofstream(hub_file) << with_flags(program_node_toml("hub", "10.163.0.1/24", ""), c.hub_flags);
    std::ofstream(spoke_file) << with_flags(program_node_toml("spoke", "10.163.0.2/24", "tcp://198.51.100.1:11010"),
                                            "multi_thread = false\n");
    velmora::testing::BackgroundProcess hub(hub_ns.wrap({program, "--config-file", hub_file.string()}),
                                            std::map<std::string, std::string>{},
                                            (dir.path() / "hub.out").string(), (dir.path() / "hub.err").string());
    velmora::testing::BackgroundProcess spoke(spoke_ns.wrap({program, "--config-file", spoke_file.string()}),
                                              std::map<std::string, std::string>{},
                                              (dir.path() / "spoke.out").string(), (dir.path() / "spoke.err").string());
    ASSERT_TRUE(becomes_node(hub.pid()));
    ASSERT_TRUE(becomes_node(spoke.pid()));
    bool up = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !up && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(100ms);
      up = established(hub_ns);
    }
    ASSERT_TRUE(up) << "the spoke did not connect to the hub";
    const Tasks hub_tasks = tasks_of(hub.pid());
    const Tasks spoke_tasks = tasks_of(spoke.pid());
    EXPECT_EQ(hub_tasks.workers, c.workers) << hub_tasks.all << " threads in all";
    EXPECT_EQ(spoke_tasks.workers, 0u) << spoke_tasks.all << " threads in all";
    std::cout << "hub: " << hub_tasks.all << " threads, " << hub_tasks.workers << " connection workers; spoke: "
              << spoke_tasks.all << " threads\n";
    // The link stays: heartbeats and route synchronisation between the two kinds of node go on.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(established(hub_ns));
    EXPECT_TRUE(hub.running());
    EXPECT_TRUE(spoke.running());
    EXPECT_EQ(hub.stop(5s), 0);
    EXPECT_EQ(spoke.stop(5s), 0);
  }
}

}  // namespace
}  // namespace tarnwick::mesh_lab

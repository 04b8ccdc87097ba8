#include "tarnwick/mesh_lab/program_star.hpp"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tarnwick/mesh_lab/program_nodes.hpp"

namespace tarnwick::mesh_lab {

using namespace std::chrono_literals;

std::chrono::nanoseconds process_cpu_clock(pid_t pid) {
  clockid_t clock{};
  if (const int rc = ::clock_getcpuclockid(pid, &clock); rc != 0) {
    throw std::runtime_error("no CPU clock for process " + std::to_string(pid) + ": " + std::strerror(rc));
  }
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) {
    throw std::runtime_error("cannot read the CPU clock of process " + std::to_string(pid) + ": " +
                             std::strerror(errno));
  }
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

namespace {

std::string command_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

ProgramStar::ProgramStar(int spokes) : spokes_(spokes) {
  auto& sw = net_.add_namespace("isw");
  net_.add_bridge(sw, "br0");
  for (int i = 0; i <= spokes_; ++i) {
    auto& ns = net_.add_namespace("in" + std::to_string(i));
    const std::string port = "p" + std::to_string(i + 1);
    net_.add_veth(ns, "eth0", sw, port);
    net_.attach(sw, port, "br0");
    net_.add_address(ns, "eth0", "198.51.100." + std::to_string(i + 1) + "/24");
    spaces_.push_back(&ns);
  }
  const std::string program = tarnwick_core_path();
  for (int i = 0; i <= spokes_; ++i) {
    const std::string name = i == 0 ? "hub" : "spoke" + std::to_string(i);
    const auto file = dir_.path() / (name + ".toml");
    std::ofstream(file) << program_node_toml(name, "10.162.0." + std::to_string(i + 1) + "/24",
                                             i == 0 ? "" : "tcp://198.51.100.1:11010");
    // `ip netns exec` runs the program in its own process, so the pid is the node's.
    nodes_.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
        spaces_[i]->wrap({program, "--config-file", file.string()}), std::map<std::string, std::string>{},
        (dir_.path() / (name + ".out")).string(), (dir_.path() / (name + ".err")).string()));
  }
  // Reading the name races with the exec of `ip netns exec`: wait for it to become the node.
  const pid_t hub = hub_pid();
  for (int i = 0; i < 100 && command_of(hub) != "tarnwick-core"; ++i) std::this_thread::sleep_for(50ms);
  if (command_of(hub) != "tarnwick-core") throw std::runtime_error("the hub's pid is not the node's process");
}

ProgramStar::~ProgramStar() = default;

pid_t ProgramStar::hub_pid() const { return nodes_.front()->pid(); }

std::set<std::string> ProgramStar::hub_connections() const {
  const auto listed = spaces_.front()->run({"ss", "-Htn", "state", "established"});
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

bool ProgramStar::wait_connected(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (hub_connections().size() == static_cast<std::size_t>(spokes_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

bool ProgramStar::all_running() {
  bool all = true;
  for (auto& node : nodes_) all = node->running() && all;
  return all;
}

bool ProgramStar::stop(std::chrono::milliseconds grace) {
  bool clean = true;
  for (auto& node : nodes_) clean = node->stop(grace) == 0 && clean;
  return clean;
}

}  // namespace tarnwick::mesh_lab

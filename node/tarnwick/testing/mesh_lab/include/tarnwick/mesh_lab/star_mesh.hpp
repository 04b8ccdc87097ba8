#pragma once
// One hub node serving `spokes` peers, each in a namespace of its own and connected to the hub alone, and one
// iperf3 TCP flow from every spoke to the hub at once: how the hub's data path spreads over its threads
// (NodeOptions::conn_workers). Used by the multi-thread namespace test and the scaling benchmark.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"

namespace tarnwick::mesh_lab {

struct StarOptions {
  std::size_t spokes = 8;
  std::size_t hub_workers = 0;  // the hub's connection workers (0: every connection on its one thread)
  Transport transport = Transport::udp;
  int mtu = 1380;
};

struct StarFlows {
  std::vector<IperfResult> flows;   // one per spoke, in spoke order
  double seconds = 0;               // the flows' length
  double aggregate_bits_per_second = 0;  // what the hub's iperf3 servers received, summed
  double hub_cpu_seconds = 0;       // of the hub's threads while the flows ran
};

class StarMesh {
 public:
  explicit StarMesh(StarOptions options);

  MeshNode& hub() const { return *hub_; }
  const std::vector<MeshNode*>& spokes() const { return spokes_; }

  // Keeps `node`'s threads (its own and its workers) on `cpus` (CPU numbers); throws when the system refuses.
  static void pin(const MeshNode& node, const std::vector<int>& cpus);
  // One flow from every spoke to the hub at once, each `duration` long; both iperf3 ends of every flow on
  // `iperf_cpus` (a taskset list; empty: any). Throws when a flow cannot run.
  StarFlows run_flows(std::chrono::seconds duration, const std::string& iperf_cpus = {}) const;

 private:
  StarOptions options_;
  MeshLab lab_;
  MeshNode* hub_ = nullptr;
  std::vector<MeshNode*> spokes_;
};

}  // namespace tarnwick::mesh_lab

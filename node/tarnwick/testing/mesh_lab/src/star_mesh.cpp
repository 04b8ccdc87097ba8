#include "tarnwick/mesh_lab/star_mesh.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "velmora/testing/setup_error.hpp"

namespace tarnwick::mesh_lab {

namespace {

constexpr std::uint16_t kFirstPort = 5301;

NodeOptions star_node(std::uint32_t peer_id, const std::string& hint, int mtu) {
  NodeOptions o;
  o.peer_id = peer_id;
  o.virtual_cidr = "10.150.0." + std::to_string(peer_id) + "/24";
  o.hint = hint;
  o.mtu = mtu;
  return o;
}

}  // namespace

StarMesh::StarMesh(StarOptions options) : options_(options) {
  NodeOptions hub = star_node(200, "sh", options_.mtu);
  hub.conn_workers = options_.hub_workers;
  hub_ = &lab_.add_node(hub);
  for (std::size_t i = 0; i < options_.spokes; ++i) {
    const auto peer_id = static_cast<std::uint32_t>(i + 1);
    MeshNode& spoke = lab_.add_node(star_node(peer_id, "s" + std::to_string(peer_id), options_.mtu));
    lab_.connect(spoke, *hub_, options_.transport);
    lab_.add_route(spoke, *hub_);
    lab_.add_route(*hub_, spoke);
    spokes_.push_back(&spoke);
  }
}

void StarMesh::pin(const MeshNode& node, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  for (int tid : node.thread_ids()) {
    if (::sched_setaffinity(tid, sizeof(set), &set) != 0) {
      throw velmora::testing::TestSetupError("sched_setaffinity of thread " + std::to_string(tid) + ": " +
                                             std::strerror(errno));
    }
  }
}

StarFlows StarMesh::run_flows(std::chrono::seconds duration, const std::string& iperf_cpus) const {
  StarFlows out;
  out.seconds = static_cast<double>(duration.count());
  out.flows.resize(spokes_.size());
  std::vector<std::exception_ptr> failures(spokes_.size());
  const auto hub_cpu = [&] {
    std::chrono::nanoseconds t{0};
    for (int tid : hub_->thread_ids()) t += thread_cpu_time(tid);
    return t;
  };
  const auto cpu_before = hub_cpu();
  {
    std::vector<std::thread> runners;
    for (std::size_t i = 0; i < spokes_.size(); ++i) {
      runners.emplace_back([&, i] {
        try {
          IperfOptions options;
          options.duration = duration;
          options.port = static_cast<std::uint16_t>(kFirstPort + i);
          options.cpus = iperf_cpus;
          out.flows[i] = run_iperf3(hub_->ns(), spokes_[i]->ns(), hub_->virtual_ip(), options);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    for (auto& t : runners) t.join();
  }
  out.hub_cpu_seconds = std::chrono::duration<double>(hub_cpu() - cpu_before).count();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (const auto& f : out.flows) out.aggregate_bits_per_second += f.received_bits_per_second;
  return out;
}

}  // namespace tarnwick::mesh_lab

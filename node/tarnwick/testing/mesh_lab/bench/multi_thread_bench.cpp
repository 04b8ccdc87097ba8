// The data path on several threads: a hub serving eight spokes, one iperf3 TCP flow from each spoke at once, with
// the hub's connections on its one thread, spread over it and two workers, and over it and four. The hub's threads
// are kept on four CPUs of their own and the spokes and every iperf3 end on the others, so the hub's figure is what
// four cores give it. Then one flow between two nodes, both with two workers (the connection on the node's thread,
// whose turn comes first, and once forced onto a worker), against the same pair on one thread each: first 200
// pings 10 ms apart (the median round trip and this process's CPU time per ping, both nodes being its threads),
// then the iperf3 flow.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/star_mesh.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick::mesh_lab;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr int kRepetitions = 5;
constexpr std::chrono::seconds kFlowTime{3};
constexpr int kPings = 200;

// The last four CPUs for the hub, the rest for iperf3 (the machine needs at least eight).
struct CpuPlan {
  std::vector<int> hub;
  std::vector<int> others;
  std::string others_list;  // as taskset takes it
};
CpuPlan plan_cpus() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 8) throw std::runtime_error("the star needs 8 CPUs or more, this machine has " + std::to_string(n));
  CpuPlan p;
  for (int cpu = 0; cpu < n; ++cpu) (cpu >= n - 4 ? p.hub : p.others).push_back(cpu);
  p.others_list = "0-" + std::to_string(n - 5);
  return p;
}

void BM_Star(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    try {
      const CpuPlan cpus = plan_cpus();
      StarOptions options;
      options.hub_workers = workers;
      StarMesh star(options);
      StarMesh::pin(star.hub(), cpus.hub);
      for (const MeshNode* spoke : star.spokes()) StarMesh::pin(*spoke, cpus.others);
      const StarFlows f = star.run_flows(kFlowTime, cpus.others_list);
      state.SetIterationTime(f.seconds);
      state.counters["gbit_per_s"] = f.aggregate_bits_per_second / 1e9;
      state.counters["hub_cores"] = f.hub_cpu_seconds / f.seconds;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

// Arguments: the workers of each node, and whether the connection must go to a worker (1) or takes the first turn,
// the node's own thread (0).
void BM_SingleFlow(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const bool on_worker = state.range(1) != 0;
  for (auto _ : state) {
    try {
      MeshLab lab;
      NodeOptions oa, ob;
      oa.peer_id = 1;
      oa.virtual_cidr = "10.147.0.1/24";
      oa.hint = "fa";
      ob.peer_id = 2;
      ob.virtual_cidr = "10.147.0.2/24";
      ob.hint = "fb";
      oa.conn_workers = ob.conn_workers = workers;
      oa.conns_on_workers_only = ob.conns_on_workers_only = on_worker;
      MeshNode& a = lab.add_node(oa);
      MeshNode& b = lab.add_node(ob);
      lab.connect(a, b, Transport::udp);
      lab.add_route(a, b);
      lab.add_route(b, a);
      const auto cpu_before = own_cpu_time();
      const PingResult ping = run_ping(a.ns(), b.virtual_ip(), kPings, std::chrono::milliseconds(10),
                                       std::chrono::seconds(1));
      const auto ping_cpu = own_cpu_time() - cpu_before;
      if (ping.received != kPings) throw std::runtime_error("pings lost: " + std::to_string(kPings - ping.received));
      state.counters["rtt_median_us"] = ping.median_ms() * 1000.0;
      state.counters["cpu_us_per_ping"] = std::chrono::duration<double, std::micro>(ping_cpu).count() / kPings;
      IperfOptions options;
      options.duration = kFlowTime;
      const IperfResult r = run_iperf3(b.ns(), a.ns(), b.virtual_ip(), options);
      state.SetIterationTime(static_cast<double>(kFlowTime.count()));
      state.counters["gbit_per_s"] = r.received_bits_per_second / 1e9;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_Star)->Name("BM_StarOneThread")->Arg(0)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Star)->Name("BM_StarTwoWorkers")->Arg(2)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Star)->Name("BM_StarFourWorkers")->Arg(4)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SingleFlow)->Name("BM_SingleFlowOneThread")->Args({0, 0})->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SingleFlow)->Name("BM_SingleFlowTwoWorkers")->Args({2, 0})->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SingleFlow)->Name("BM_SingleFlowOnAWorker")->Args({2, 1})->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  const auto rate = [](const char* bench) { return Measure::counter_of(bench, "gbit_per_s"); };
  const auto cores = [](const char* bench) { return Measure::counter_of(bench, "hub_cores"); };
  reporter.add_ratio("star of 8, hub on 4 workers / on one thread, aggregate iperf3 TCP", rate("BM_StarFourWorkers"),
                     rate("BM_StarOneThread"), Goal::at_least(2.5));
  reporter.add_ratio("star of 8, hub on 2 workers / on one thread, aggregate iperf3 TCP", rate("BM_StarTwoWorkers"),
                     rate("BM_StarOneThread"));
  reporter.add_ratio("star of 8, hub's cores used, 4 workers / one thread", cores("BM_StarFourWorkers"),
                     cores("BM_StarOneThread"));
  reporter.add_ratio("single flow, nodes on 2 workers / on one thread, iperf3 TCP", rate("BM_SingleFlowTwoWorkers"),
                     rate("BM_SingleFlowOneThread"), Goal::at_least(0.95));
  // What the two hand-overs between threads cost a flow whose connection is on a worker.
  reporter.add_ratio("single flow, its connection on a worker / on one thread, iperf3 TCP",
                     rate("BM_SingleFlowOnAWorker"), rate("BM_SingleFlowOneThread"));
  // The latency of a connection on a worker: the hand-overs between the node's thread and the worker on each hop.
  const auto rtt = [](const char* bench) { return Measure::counter_of(bench, "rtt_median_us"); };
  reporter.add_ratio("ping RTT, connection on a worker / on one thread", rtt("BM_SingleFlowOnAWorker"),
                     rtt("BM_SingleFlowOneThread"));
  const auto ping_cpu = [](const char* bench) { return Measure::counter_of(bench, "cpu_us_per_ping"); };
  reporter.add_ratio("CPU per ping (both nodes), connection on a worker / on one thread",
                     ping_cpu("BM_SingleFlowOnAWorker"), ping_cpu("BM_SingleFlowOneThread"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

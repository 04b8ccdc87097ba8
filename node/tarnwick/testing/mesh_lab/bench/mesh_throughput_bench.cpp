// Throughput and latency of the mesh data path between two namespaces, against references measured in the same
// run between the same namespaces: wireguard-go (Debian's, with wireguard-tools) and the bare veth pair at the same
// MTU with offloads off. iperf3 TCP gives the rate, 200 pings 10 ms apart the median round trip; the CPU time of
// the processes that carry the traffic gives the cores used per Gbit/s. The mesh nodes run as the lab runs them:
// their TUN devices offer the kernel checksum and TCP segmentation offload (the mesh itself carries MTU-sized
// packets either way); the veth reference has its offloads off, as the goal names it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench_lab.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick::mesh_lab;
// Each repetition builds its namespaces anew; Google Benchmark prints every repetition (the range) and the
// median, which the ratios use.
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr int kRepetitions = 5;

void report(benchmark::State& state, const PathFigures& f) {
  state.SetIterationTime(f.seconds);
  state.counters["gbit_per_s"] = f.bits_per_second / 1e9;
  state.counters["rtt_median_us"] = f.rtt_median_ms * 1000.0;
  state.counters["cores_per_gbit"] = f.cores_per_gbit();
  state.counters["retransmits"] = f.retransmits;
  state.counters["cpu_us_per_ping"] = f.cpu_us_per_ping;
  state.counters["cpu_steal_ms_during_ping"] = f.cpu_steal_ms_during_ping;
  // Pings 10 ms apart through two nodes that are this process's threads: each node's share of one core.
  state.counters["ping_core_share_per_node"] = f.cpu_us_per_ping / 2 / 10'000.0;
}

template <PathKind kind>
void BM_Path(benchmark::State& state) {
  for (auto _ : state) {
    try {
      report(state, measure_path(kind));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_Path<PathKind::mesh_udp>)->Name("BM_MeshUdpTunnel")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Path<PathKind::mesh_tcp>)->Name("BM_MeshTcpTunnel")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Path<PathKind::wireguard_go>)->Name("BM_WireguardGo")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Path<PathKind::raw_veth>)->Name("BM_RawVeth")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Path<PathKind::minimal_forwarder>)->Name("BM_MinimalForwarder")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // The nodes' own informational lines would bury the table.
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  const auto rate = [](const char* bench) { return Measure::counter_of(bench, "gbit_per_s"); };
  const auto rtt = [](const char* bench) { return Measure::counter_of(bench, "rtt_median_us"); };
  reporter.add_ratio("mesh over UDP / wireguard-go, iperf3 TCP", rate("BM_MeshUdpTunnel"), rate("BM_WireguardGo"),
                     Goal::at_least(5.0));
  reporter.add_ratio("mesh over UDP / raw veth, iperf3 TCP", rate("BM_MeshUdpTunnel"), rate("BM_RawVeth"),
                     Goal::at_least(0.85));
  reporter.add_ratio("mesh over TCP / wireguard-go, iperf3 TCP", rate("BM_MeshTcpTunnel"), rate("BM_WireguardGo"),
                     Goal::at_least(1.5));
  reporter.add_ratio("mesh over UDP / wireguard-go, median ping RTT", rtt("BM_MeshUdpTunnel"), rtt("BM_WireguardGo"),
                     Goal::at_most(0.5));
  reporter.add_ratio("mesh over UDP / raw veth, median ping RTT", rtt("BM_MeshUdpTunnel"), rtt("BM_RawVeth"),
                     Goal::at_most(4.0));
  // The floor: what the TUN devices, sockets and wake-ups alone cost against the bare veth, and how far the mesh is
  // above that floor.
  reporter.add_ratio("minimal TUN forwarder / raw veth, median ping RTT", rtt("BM_MinimalForwarder"), rtt("BM_RawVeth"));
  reporter.add_ratio("mesh over UDP / minimal TUN forwarder, median ping RTT", rtt("BM_MeshUdpTunnel"),
                     rtt("BM_MinimalForwarder"), Goal::at_most(1.25));
  reporter.add_ratio("mesh over UDP / wireguard-go, cores per Gbit/s", Measure::counter_of("BM_MeshUdpTunnel", "cores_per_gbit"),
                     Measure::counter_of("BM_WireguardGo", "cores_per_gbit"), Goal::at_most(0.5));
  reporter.set_figure("one core", 1.0);
  reporter.add_ratio("mesh over UDP, CPU of one node during 10-ms pings / one core",
                     Measure::counter_of("BM_MeshUdpTunnel", "ping_core_share_per_node"), Measure::figure("one core"),
                     Goal::at_most(0.05));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

// Convergence of the link-state route between real nodes in namespaces of their own, over UDP tunnels (secure mode):
// from the moment the last tunnel of the mesh is up until every node lists every other with a next hop, for 10 and
// 50 nodes in a ring (diameter 5 and 25) and in a two-hub star (diameter 3 at any size); and the reconvergence of a
// 10-node ring after a cut of one link, from the cut until every node lists every other with a next hop on a
// shortest path of the remaining links. That includes the time the ends take to notice the dead link, so the
// counters split it at the moment both ends' peer maps dropped the connection. Two kinds of cut: an nftables filter
// dropping everything at both ends (noticed by the tunnel's pings alone) and both ends set down (noticed at each
// end's next send on the link, which finds no route).
// Each repetition builds its namespaces anew; the nodes' lists are polled every 5 ms, so a time is accurate to one
// poll (a poll of 50 nodes takes a few milliseconds itself). The ratios take the medians over the repetitions.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tarnwick/mesh_lab/routed_mesh.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick::mesh_lab;
using namespace std::chrono_literals;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr int kRepetitions = 3;
// A reroute run is short beside a 50-node convergence, and its detection time varies with the pings' phase.
constexpr int kRerouteRepetitions = 5;
constexpr auto kLimit = 120s;
// The tunnel's pings need several seconds to declare a cut link dead; past this the reroute counts as failed.
constexpr auto kRerouteLimit = 40s;

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Converge(benchmark::State& state, Topology topology, std::size_t n) {
  for (auto _ : state) {
    try {
      auto mesh = make_routed_mesh(topology, n);
      const auto took = wait_fully_routed(*mesh, kLimit, 5ms);
      if (!took) {
        state.SkipWithError(("not converged within the limit: " + missing_routes(*mesh)).c_str());
        return;
      }
      state.SetIterationTime(seconds_of(*took));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

void BM_RerouteRing(benchmark::State& state, std::size_t n, CutKind kind) {
  for (auto _ : state) {
    try {
      auto mesh = make_routed_mesh(Topology::ring, n);
      if (!wait_routed_on_shortest_paths(*mesh, kLimit, 5ms)) {
        state.SkipWithError(("not converged before the cut: " + missing_routes(*mesh) + next_hop_offence(*mesh)).c_str());
        return;
      }
      cut_edge(*mesh, 0, kind);
      const auto start = std::chrono::steady_clock::now();
      // The ends learn of the cut only when the tunnel's pings declare the connection dead (filtered) or a send
      // finds no route (link down) and the peer map drops the connection; the route moves after that.
      const auto closed = wait_edge_disconnected(*mesh, 0, kRerouteLimit, 5ms);
      if (!closed) {
        state.SkipWithError("the cut link's connection was not dropped within the limit");
        return;
      }
      const auto left = kRerouteLimit - (std::chrono::steady_clock::now() - start);
      const auto routed = wait_routed_on_shortest_paths(*mesh, left, 5ms);
      if (!routed) {
        state.SkipWithError(("not rerouted within the limit: " + missing_routes(*mesh) + next_hop_offence(*mesh)).c_str());
        return;
      }
      const auto took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(seconds_of(took));
      state.counters["until_dropped_s"] = seconds_of(*closed);
      state.counters["after_dropped_s"] = seconds_of(took - *closed);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Converge, ring10, Topology::ring, 10)->Name("BM_ConvergeRing10")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Converge, ring50, Topology::ring, 50)->Name("BM_ConvergeRing50")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Converge, star10, Topology::two_hub_star, 10)->Name("BM_ConvergeStar10")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Converge, star50, Topology::two_hub_star, 50)->Name("BM_ConvergeStar50")->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RerouteRing, ring10, 10, CutKind::filtered)->Name("BM_RerouteRing10")->Iterations(1)->Repetitions(kRerouteRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RerouteRing, ring10_link_down, 10, CutKind::link_down)->Name("BM_RerouteRing10LinkDown")->Iterations(1)->Repetitions(kRerouteRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The nodes' own informational lines would bury the table.
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("ring convergence, 50 nodes / 10 nodes", Measure::time("BM_ConvergeRing50"),
                     Measure::time("BM_ConvergeRing10"), Goal::at_most(5.0));
  reporter.add_ratio("two-hub star convergence, 50 nodes / 10 nodes", Measure::time("BM_ConvergeStar50"),
                     Measure::time("BM_ConvergeStar10"), Goal::at_most(2.0));
  reporter.add_ratio("ring of 10 reconvergence after a filtered link / its convergence",
                     Measure::time("BM_RerouteRing10"), Measure::time("BM_ConvergeRing10"), Goal::at_most(2.0));
  reporter.add_ratio("ring of 10 reconvergence after a link set down / its convergence",
                     Measure::time("BM_RerouteRing10LinkDown"), Measure::time("BM_ConvergeRing10"), Goal::at_most(2.0));
  // Not the goal's reading (that counts from the cut): the route's own share, from the moment the peer map dropped
  // the dead connection, so that the time the ends take to notice the cut shows apart from the route's work.
  reporter.add_ratio("ring of 10 reconvergence after a filtered link, counted from the drop / its convergence",
                     Measure::counter_of("BM_RerouteRing10", "after_dropped_s"), Measure::time("BM_ConvergeRing10"));
  reporter.add_ratio("ring of 10 reconvergence after a link set down, counted from the drop / its convergence",
                     Measure::counter_of("BM_RerouteRing10LinkDown", "after_dropped_s"),
                     Measure::time("BM_ConvergeRing10"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

// What an idle node costs: a hub with ten connected spokes and no traffic but the mesh's own (keep-alive pings,
// route updates), its threads' CPU time over a quiet window as a share of one core. Once with every connection on
// the hub's one thread, once with the default two connection workers. The window is 10 s, so that five runs of
// both fit in a benchmark run; a minute would only average more of the same periodic work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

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
constexpr std::size_t kPeers = 10;
// The connections' first exchanges (handshake, route sync, first pings) are over well before this.
constexpr std::chrono::seconds kSettle{3};
constexpr std::chrono::seconds kWindow{10};

std::chrono::nanoseconds cpu_of(const MeshNode& node) {
  std::chrono::nanoseconds t{0};
  for (int tid : node.thread_ids()) t += thread_cpu_time(tid);
  return t;
}

// Argument: the hub's connection workers (0: one thread).
void BM_IdleHub(benchmark::State& state) {
  for (auto _ : state) {
    try {
      StarOptions options;
      options.spokes = kPeers;
      options.hub_workers = static_cast<std::size_t>(state.range(0));
      StarMesh star(options);
      std::this_thread::sleep_for(kSettle);
      const auto before = cpu_of(star.hub());
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kWindow);
      const auto cpu = cpu_of(star.hub()) - before;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(seconds);
      state.counters["percent_of_a_core"] = 100 * std::chrono::duration<double>(cpu).count() / seconds;
      state.counters["threads"] = static_cast<double>(star.hub().thread_ids().size());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_IdleHub)->Name("BM_IdleHubOneThread")->Arg(0)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHub)->Name("BM_IdleHubTwoWorkers")->Arg(2)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  // Against one percent of a core, so that the two decimals of the ratio line show the figure.
  const auto share = [](const char* bench) { return Measure::counter_of(bench, "percent_of_a_core"); };
  reporter.add_ratio("idle hub with 10 peers, one thread, CPU / 1 % of one core", share("BM_IdleHubOneThread"),
                     Measure::figure("1 % of one core"), Goal::at_most(0.5));
  reporter.add_ratio("idle hub with 10 peers, 2 workers, CPU / 1 % of one core", share("BM_IdleHubTwoWorkers"),
                     Measure::figure("1 % of one core"), Goal::at_most(0.5));
  const auto one_percent = [](velmora::bench_support::RatioReporter& r) { r.set_figure("1 % of one core", 1); };
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, one_percent);
}

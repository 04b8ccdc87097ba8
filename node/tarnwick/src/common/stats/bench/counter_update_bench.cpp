// The counters one packet updates on its way (eight: bytes and packets of four series, as the receive loop and the
// traffic recorder count them), with every cache evicted before each packet, as after a quiet spell of a few
// milliseconds. Reference: eight relaxed additions into one cache line, evicted the same way, which is the floor
// of any layout that keeps one shared total per series.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::stats;
using Clock = std::chrono::steady_clock;

// Writing this much touches every line of the last-level cache (and the TLB) several times over.
constexpr std::size_t kEvictBytes = std::size_t(64) << 20;

void evict(std::vector<std::uint8_t>& buffer, std::uint8_t round) {
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = round;
  benchmark::ClobberMemory();
}

struct PacketCounters {
  MetricCounter bytes_a, packets_a, bytes_b, packets_b, bytes_c, packets_c, bytes_d, packets_d;
};

// Series made the way the node makes them: interleaved with the other series and allocations of a running
// instance (RPC series with their labels, per-peer rows), so that nothing is laid out better than in the node.
std::unique_ptr<PacketCounters> make_counters(StatsManager& stats, std::vector<std::unique_ptr<std::string>>& noise) {
  auto net = [](const char* n) { return LabelSet().with_label_type(LabelType::network_name(n)); };
  auto one = [&](MetricName name) {
    for (int i = 0; i < 3; ++i) {
      noise.push_back(std::make_unique<std::string>(200, 'x'));
      stats.get_counter(MetricName::PeerRpcClientTx,
                        net("rpc").with_label_type(LabelType::service_name("svc" + std::to_string(noise.size()))));
    }
    return stats.get_counter(name, net("bench-net"));
  };
  auto c = std::make_unique<PacketCounters>(PacketCounters{
      one(MetricName::TrafficBytesSelfRx), one(MetricName::TrafficPacketsSelfRx),
      one(MetricName::TrafficBytesRx), one(MetricName::TrafficPacketsRx),
      one(MetricName::TrafficBytesRxByInstance), one(MetricName::TrafficPacketsRxByInstance),
      one(MetricName::CompressionBytesRxBefore), one(MetricName::CompressionBytesRxAfter)});
  return c;
}

template <bool OneStamp>
void BM_ColdPacketCounters(benchmark::State& state) {
  StatsManager stats;
  std::vector<std::unique_ptr<std::string>> noise;
  auto counters = make_counters(stats, noise);
  std::vector<std::uint8_t> buffer(kEvictBytes);
  std::uint8_t round = 0;
  for (auto _ : state) {
    evict(buffer, ++round);
    const std::uint64_t len = 100 + round;
    const auto start = Clock::now();
    PacketCounters& c = *counters;
    if constexpr (OneStamp) {
      const Stamp at = c.bytes_a.stamp();
      c.bytes_a.add(len, at), c.packets_a.inc(at), c.bytes_b.add(len, at), c.packets_b.inc(at);
      c.bytes_c.add(len, at), c.packets_c.inc(at), c.bytes_d.add(len, at), c.packets_d.add(len, at);
    } else {
      c.bytes_a.add(len), c.packets_a.inc(), c.bytes_b.add(len), c.packets_b.inc();
      c.bytes_c.add(len), c.packets_c.inc(), c.bytes_d.add(len), c.packets_d.add(len);
    }
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (counters->packets_a.get() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("lost a count");
}
BENCHMARK(BM_ColdPacketCounters<false>)->Name("BM_ColdPacketCounters")->Iterations(400)->Repetitions(5)->UseManualTime();
BENCHMARK(BM_ColdPacketCounters<true>)->Name("BM_ColdPacketCountersOneStamp")->Iterations(400)->Repetitions(5)->UseManualTime();

void BM_ColdOneLine(benchmark::State& state) {
  struct alignas(64) Line {
    std::array<std::atomic<std::uint64_t>, 8> cells{};
  };
  auto line = std::make_unique<Line>();
  std::vector<std::uint8_t> buffer(kEvictBytes);
  std::uint8_t round = 0;
  for (auto _ : state) {
    evict(buffer, ++round);
    const auto start = Clock::now();
    for (auto& cell : line->cells) cell.fetch_add(100 + round, std::memory_order_relaxed);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_ColdOneLine)->Iterations(400)->Repetitions(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("eight packet counters / eight additions in one line, cold", Measure::time("BM_ColdPacketCounters"),
                     Measure::time("BM_ColdOneLine"));
  reporter.add_ratio("eight packet counters with one stamp / eight additions in one line, cold",
                     Measure::time("BM_ColdPacketCountersOneStamp"), Measure::time("BM_ColdOneLine"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

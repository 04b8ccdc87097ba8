// The counters one packet updates on its way (eight: four pairs of bytes and packets, as the receive loop and the
// traffic recorder count them), with the core's caches and TLB evicted before each round, as after a quiet spell
// of a few milliseconds. Reference: eight relaxed additions into one cache line, evicted the same way, which is
// the floor of any layout that keeps one shared total per series. (64 MiB written per round: on a host whose
// last-level cache is larger, the lines come back from there, as they do for the node.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::stats;
using Clock = std::chrono::steady_clock;

// Writing this much evicts every line of the core's own caches and its TLB many times over.
constexpr std::size_t kEvictBytes = std::size_t(64) << 20;

void evict(std::vector<std::uint8_t>& buffer, std::uint8_t round) {
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = round;
  benchmark::ClobberMemory();
}

struct PacketCounters {
  MetricCounter bytes_a, packets_a, bytes_b, packets_b, bytes_c, packets_c, bytes_d, packets_d;
};

// Series made the way the node makes them: each owner makes its bytes-and-packets pair together (the receive loop,
// the traffic recorder's totals, its per-peer row, the compression counters), and other series and allocations of
// a running instance (RPC series with their labels) come between the owners.
std::unique_ptr<PacketCounters> make_counters(StatsManager& stats, std::vector<std::unique_ptr<std::string>>& noise) {
  auto net = [](const char* n) { return LabelSet().with_label_type(LabelType::network_name(n)); };
  auto others = [&] {
    for (int i = 0; i < 5; ++i) {
      noise.push_back(std::make_unique<std::string>(200, 'x'));
      stats.get_counter(MetricName::PeerRpcClientTx,
                        net("rpc").with_label_type(LabelType::service_name("svc" + std::to_string(noise.size()))));
    }
  };
  auto pair = [&](MetricName bytes, MetricName packets) {
    others();
    return std::pair{stats.get_counter(bytes, net("bench-net")), stats.get_counter(packets, net("bench-net"))};
  };
  auto [a1, a2] = pair(MetricName::TrafficBytesSelfRx, MetricName::TrafficPacketsSelfRx);
  auto [b1, b2] = pair(MetricName::TrafficBytesRx, MetricName::TrafficPacketsRx);
  auto [c1, c2] = pair(MetricName::TrafficBytesRxByInstance, MetricName::TrafficPacketsRxByInstance);
  auto [d1, d2] = pair(MetricName::CompressionBytesRxBefore, MetricName::CompressionBytesRxAfter);
  others();
  return std::make_unique<PacketCounters>(PacketCounters{a1, a2, b1, b2, c1, c2, d1, d2});
}

// Each repetition times kRounds rounds, one cold round at a time, and reports the median round: a round that the
// scheduler interrupted (a busy machine) says nothing about the layout.
constexpr int kRounds = 301;

// A function of its own, so that a profile (callgrind with its cache simulation) can count one round's misses.
template <class Round>
[[gnu::noinline]] void run_round(Round& round, std::uint64_t len) {
  round(len);
}

template <class Round>
void time_cold_rounds(benchmark::State& state, Round&& round) {
  std::vector<std::uint8_t> buffer(kEvictBytes);
  std::vector<double> samples(kRounds);
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      evict(buffer, static_cast<std::uint8_t>(i));
      const auto start = Clock::now();
      run_round(round, static_cast<std::uint64_t>(100 + i));
      const auto end = Clock::now();
      samples[i] = std::chrono::duration<double>(end - start).count();
    }
    std::nth_element(samples.begin(), samples.begin() + kRounds / 2, samples.end());
    state.SetIterationTime(samples[kRounds / 2]);
  }
}

template <bool OneStamp>
void BM_ColdPacketCounters(benchmark::State& state) {
  StatsManager stats;
  std::vector<std::unique_ptr<std::string>> noise;
  auto counters = make_counters(stats, noise);
  time_cold_rounds(state, [&](std::uint64_t len) {
    PacketCounters& c = *counters;
    if constexpr (OneStamp) {
      const Stamp at = c.bytes_a.stamp();
      c.bytes_a.add(len, at), c.packets_a.inc(at), c.bytes_b.add(len, at), c.packets_b.inc(at);
      c.bytes_c.add(len, at), c.packets_c.inc(at), c.bytes_d.add(len, at), c.packets_d.add(len, at);
    } else {
      c.bytes_a.add(len), c.packets_a.inc(), c.bytes_b.add(len), c.packets_b.inc();
      c.bytes_c.add(len), c.packets_c.inc(), c.bytes_d.add(len), c.packets_d.add(len);
    }
  });
  if (counters->packets_a.get() != static_cast<std::uint64_t>(state.iterations()) * kRounds) {
    state.SkipWithError("lost a count");
  }
}
BENCHMARK(BM_ColdPacketCounters<false>)->Name("BM_ColdPacketCounters")->Iterations(1)->Repetitions(7)->UseManualTime();
BENCHMARK(BM_ColdPacketCounters<true>)->Name("BM_ColdPacketCountersOneStamp")->Iterations(1)->Repetitions(7)->UseManualTime();

void BM_ColdOneLine(benchmark::State& state) {
  struct alignas(64) Line {
    std::array<std::atomic<std::uint64_t>, 8> cells{};
  };
  auto line = std::make_unique<Line>();
  time_cold_rounds(state, [&](std::uint64_t len) {
    for (auto& cell : line->cells) cell.fetch_add(len, std::memory_order_relaxed);
  });
}
BENCHMARK(BM_ColdOneLine)->Iterations(1)->Repetitions(7)->UseManualTime();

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

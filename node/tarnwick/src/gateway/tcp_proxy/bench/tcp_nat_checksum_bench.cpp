// The checksums the TCP proxy recomputes on every segment it rewrites, against copying the same segment once: the
// copy is the floor any per-packet pass over the bytes pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tarnwick/gateway/tcp_nat.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

constexpr std::size_t kSegment = 1240;  // the payload of a full segment through the tunnel

std::vector<std::uint8_t> full_segment() {
  std::vector<std::uint8_t> ip(20 + 20 + kSegment);
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(ip.size() >> 8);
  ip[3] = static_cast<std::uint8_t>(ip.size());
  ip[8] = 64;
  ip[9] = 6;
  const std::uint8_t addresses[8] = {10, 144, 0, 2, 10, 1, 2, 3};
  std::memcpy(&ip[12], addresses, sizeof addresses);
  ip[32] = 0x50;
  ip[33] = 0x18;
  for (std::size_t i = 40; i < ip.size(); ++i) ip[i] = static_cast<std::uint8_t>(i * 131);
  return ip;
}

void BM_CopySegment(benchmark::State& state) {
  const auto source = full_segment();
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

void BM_RecomputeChecksums(benchmark::State& state) {
  auto ip = full_segment();
  for (auto _ : state) {
    tarnwick::gateway::recompute_ipv4_tcp_checksums(ip);
    benchmark::DoNotOptimize(ip.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_CopySegment)->Repetitions(5);
BENCHMARK(BM_RecomputeChecksums)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Measure;
  // Lower is better: how many copies of the segment its checksums cost.
  reporter.add_ratio("TCP proxy, checksums of a 1280-byte segment / one copy of it",
                     Measure::time("BM_RecomputeChecksums"), Measure::time("BM_CopySegment"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

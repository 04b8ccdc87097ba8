// The node's own virtual address as the send path reads it for every packet: the context's cached copy against
// the configuration's answer (a lock, a string copy and a parse), in the same run, on one thread and with four
// threads reading at once.
#include <benchmark/benchmark.h>

#include <memory>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using tarnwick::global_ctx::GlobalCtx;

std::shared_ptr<GlobalCtx> shared_ctx() {
  static std::shared_ptr<GlobalCtx> ctx = [] {
    auto loaded = tarnwick::config::TomlConfigLoader::new_from_str("ipv4 = \"10.144.144.1/24\"\nipv6 = \"fd00::1/64\"\n");
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return GlobalCtx::create(loaded.value());
  }();
  return ctx;
}

void ConfigurationRead(benchmark::State& state) {
  auto ctx = shared_ctx();
  for (auto _ : state) {
    auto v4 = ctx->config().get_ipv4();
    auto v6 = ctx->config().get_ipv6();
    benchmark::DoNotOptimize(v4);
    benchmark::DoNotOptimize(v6);
  }
}

void CachedRead(benchmark::State& state) {
  auto ctx = shared_ctx();
  for (auto _ : state) {
    auto v4 = ctx->get_ipv4();
    auto v6 = ctx->get_ipv6();
    benchmark::DoNotOptimize(v4);
    benchmark::DoNotOptimize(v6);
  }
}

BENCHMARK(ConfigurationRead)->Threads(1);
BENCHMARK(CachedRead)->Threads(1);
BENCHMARK(ConfigurationRead)->Threads(4);
BENCHMARK(CachedRead)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("own addresses from the context's cache / from the configuration, one thread",
                     Measure::time("CachedRead/threads:1"), Measure::time("ConfigurationRead/threads:1"));
  reporter.add_ratio("own addresses from the context's cache / from the configuration, four threads",
                     Measure::time("CachedRead/threads:4"), Measure::time("ConfigurationRead/threads:4"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

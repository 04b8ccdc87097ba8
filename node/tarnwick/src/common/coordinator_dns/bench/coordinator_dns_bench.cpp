// A fallback call answered from the cache (the coordinator's placeholder list repaired from a stored result),
// against the system's getaddrinfo("localhost") that every URL resolution pays before it.

#include <benchmark/benchmark.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/coordinator_dns/coordinator_dns.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::coordinator_dns;
constexpr int kCallsPerRun = 1000;

boost::asio::awaitable<void> calls(int n) {
  const std::vector<SocketAddr> list = {SocketAddr(boost::asio::ip::make_address("198.18.0.5"), kCoordinatorPort)};
  for (int i = 0; i < n; ++i) {
    auto repairing = coordinator_dns_fallback("tcp", "coordinator.velmora.net", kCoordinatorPort, list);
    auto got = co_await std::move(repairing);
    benchmark::DoNotOptimize(got);
  }
}

void CachedFallbackCall(benchmark::State& state) {
  ::setenv("VELMORA_PARENT_PID", "", 1);
  set_coordinator_dns_settings({});
  seed_coordinator_dns_cache({boost::asio::ip::make_address_v4("203.0.114.1")}, std::chrono::hours(1));
  const auto before = coordinator_dns_request_count();
  boost::asio::io_context io;
  for (auto _ : state) {
    io.restart();
    boost::asio::co_spawn(io, calls(kCallsPerRun), boost::asio::detached);
    io.run();
  }
  if (coordinator_dns_request_count() != before) state.SkipWithError("a call left the cache");
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void GetaddrinfoLocalhost(benchmark::State& state) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (auto _ : state) {
    addrinfo* head = nullptr;
    if (::getaddrinfo("localhost", "11010", &hints, &head) != 0) {
      state.SkipWithError("getaddrinfo failed");
      break;
    }
    ::freeaddrinfo(head);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CachedFallbackCall)->UseRealTime();
BENCHMARK(GetaddrinfoLocalhost)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // Time of a cached call over the time of the lookup: getaddrinfo's calls per second over ours.
  reporter.add_ratio("cached fallback call time / getaddrinfo(\"localhost\") time",
                     Measure::counter_of("GetaddrinfoLocalhost/real_time", "items_per_second"),
                     Measure::counter_of("CachedFallbackCall/real_time", "items_per_second"), Goal::at_most(0.05));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

// AcquireLease through the provider's handler with 1,024 leases held, against the same call on an empty table:
// each iteration takes a lease for a new instance and releases it, so the table keeps its size.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/peers/public_ipv6.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/run_coro.hpp"

namespace {

using namespace tarnwick::peers;
namespace proto = tarnwick::proto;

// Measures how the cost of taking and releasing a lease grows with the number already held.
// Provider builds the state and its handler and fills the table before timing starts;
// acquire_and_release then sends one request per iteration, each under a fresh instance id, and
// frees the lease directly on the state. main compares the two rates.
InstId inst(std::uint32_t n) {
  InstId id{};
  // Writes n big-endian into bytes 12 to 15: 1,000,000 is 0x000F4240, stored as 00 0F 42 40.
  for (int i = 0; i < 4; ++i) id[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  // Keeps the id distinct from the provider's own all-zero one, even for n = 0.
  id[0] = 1;
  return id;
}

struct Provider {
  std::vector<PublicIpv6ProviderCandidate> candidates;
  std::shared_ptr<PublicIpv6State> state;
  std::unique_ptr<PublicIpv6AddrRpcHandler> handler;
  boost::asio::io_context io;

  explicit Provider(std::uint32_t held) {
    PublicIpv6ProviderCandidate self;
    self.peer_id = 1;
    self.inst_id = InstId{};
    self.is_provider = true;
    self.is_current = true;
    self.provider_prefix = velmora::net::parse_ipv6_network("2001:db8:1::/64").value();
    candidates.push_back(self);
    // Peer 2 asks for every instance id; routing lists each of them as peer 2's in turn (see `asking`).
    PublicIpv6ProviderCandidate asker;
    asker.peer_id = 2;
    asker.is_current = true;
    candidates.push_back(asker);
    // The second callback captures this and copies the current candidates on each call, so later
    // edits to them are seen, and the Provider must stay at its address. The last one returns a
    // fixed time, so no lease ages during a run.
    state = std::make_shared<PublicIpv6State>(PublicIpv6State::RouteView{
        [] { return 1u; }, [this] { return candidates; }, [] { return std::vector<velmora::net::Ipv6Addr>{}; },
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); }});
    handler = std::make_unique<PublicIpv6AddrRpcHandler>(state);
    for (std::uint32_t i = 0; i < held; ++i) {
      (void)state->allocate_or_renew_lease(2, inst(1'000'000 + i), std::nullopt, false);
    }
  }
};

void acquire_and_release(benchmark::State& state, std::uint32_t held) {
  Provider p(held);
  std::uint32_t n = 0;
  for (auto _ : state) {
    const InstId id = inst(n++);
    // Has to precede the request, so that routing already lists this id under peer 2.
    p.candidates[1].inst_id = id;
    ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest request;
    request.set_peer_id(2);
    *request.mutable_inst_id() = proto::uuid_message(id);
    proto::BaseController controller;
    controller.from_peer_id = 2;
    auto reply = velmora::testing::run_coro(p.io, p.handler->acquire_lease(controller, request));
    benchmark::DoNotOptimize(reply);
    (void)p.state->release_lease(2, id);
  }
  state.SetItemsProcessed(state.iterations());
}

void AcquireLeaseEmptyTable(benchmark::State& state) { acquire_and_release(state, 0); }
void AcquireLease1024Held(benchmark::State& state) { acquire_and_release(state, 1024); }

// UseRealTime bases the rate on wall time and appends "/real_time" to the name, which the strings
// in main include.
BENCHMARK(AcquireLeaseEmptyTable)->UseRealTime();
BENCHMARK(AcquireLease1024Held)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // These are rates, so ours is on top: 100,000 per second on the empty table calls for at least
  // 50,000 here.
  reporter.add_ratio("AcquireLease per second, 1,024 leases held / empty table",
                     Measure::counter_of("AcquireLease1024Held/real_time", "items_per_second"),
                     Measure::counter_of("AcquireLeaseEmptyTable/real_time", "items_per_second"), Goal::at_least(0.5));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

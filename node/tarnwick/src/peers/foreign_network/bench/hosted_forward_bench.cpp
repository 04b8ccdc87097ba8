// Control packets forwarded by a public node inside a hosted network (member 7 -> public node -> member 8, through
// the entry's packet loop) against the same packets forwarded by a middle node of the own network (21 -> 22 -> 23,
// through the peer manager's receive pipeline). Ring tunnels in process; each iteration sends a batch and waits
// until the last packet arrived.
#include <benchmark/benchmark.h>

#include "../../tests/peer_manager_test_support.hpp"
#include "tarnwick/foreign_network/foreign_network_manager.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick;
using peers::pm_testing::CaptureFilter;
using peers::pm_testing::kStop;
using peers::pm_testing::ManagedNode;
using peers::pm_testing::ManagedSpec;
using velmora::testing::run_coro;

// The send loop, the receive loop and the packet counters all use this number, so the reported
// rate holds only while they agree.
constexpr int kBatch = 128;

// Nodes sharing network name and secret belong together. Secure mode is off for both benchmarks,
// so the ratio compares forwarding under equal conditions.
ManagedSpec member_spec(std::uint32_t id, std::string network, std::string secret) {
  ManagedSpec s;
  s.node = {.peer_id = id, .network = std::move(network), .secret = std::move(secret), .secure = false};
  return s;
}

// Sends kBatch Route packets from `from` to `to` and waits for all of them at the capture.
void send_batch(boost::asio::io_context& io, ManagedNode& from, std::uint32_t src, std::uint32_t dst,
                CaptureFilter& capture) {
  // The coroutine takes its inputs as parameters because captures would live in the closure
  // object, not in the coroutine frame.
  run_coro(io, [](ManagedNode& n, std::uint32_t s, std::uint32_t d, CaptureFilter& c) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) {
      // A new packet is built each time, since send_msg takes it by move. The send result is
      // dropped; a lost packet shows up in the receive loop instead.
      auto p = tunnel::ZCPacket::from_payload(std::string_view("0123456789abcdef0123456789abcdef"));
      p.fill_peer_manager_header(s, d, tunnel::PacketType::Route);
      (void)co_await n.pm->send_msg(std::move(p), d);
    }
    // Arrivals are counted, not matched to sends. The 2000 ms limit applies to each packet, so one
    // missing packet ends the run with an exception instead of a flattering rate.
    for (int i = 0; i < kBatch; ++i) {
      auto got = co_await peers::pm_testing::recv_within(c.received(), std::chrono::milliseconds(2000));
      if (!got) throw std::runtime_error("a forwarded packet did not arrive");
    }
  }(from, src, dst, capture), kStop);
}

void BM_HostedNetworkForward(benchmark::State& state) {
  boost::asio::io_context io;
  ManagedNode pub;
  pub.node = peers::peer_testing::make_node({.peer_id = 100, .network = "pub", .secret = "p", .secure = false});
  // The foreign network manager comes first because the peer manager's options need it; attach()
  // then gives it the peer manager, which it holds weakly, so the two do not keep each other
  // alive.
  auto fnm = foreign_network::ForeignNetworkManager::create(pub.node.ctx, io.get_executor());
  auto [tx, rx] = peers::PeerManager::make_nic_channel(64);
  peers::PeerManager::Options options;
  options.my_peer_id = 100;
  options.foreign_networks = fnm;
  pub.pm = peers::PeerManager::create(pub.node.ctx, std::move(tx), io.get_executor(), std::move(options)).value();
  fnm->attach(pub.pm);
  run_coro(io, pub.pm->run(), kStop);
  // Both members use "alpha" while the public node is in "pub", so their connections are hosted
  // ones.
  auto a = peers::pm_testing::make_managed(io, member_spec(7, "alpha", "a"));
  auto b = peers::pm_testing::make_managed(io, member_spec(8, "alpha", "a"));
  peers::pm_testing::connect(io, a, pub);
  peers::pm_testing::connect(io, b, pub);
  // The entry comes into being when a member is admitted, so the lookup has to follow the
  // connects.
  auto entry = fnm->foreign_network_entry_get("alpha");
  if (!entry) {
    state.SkipWithError("no hosted entry");
    return;
  }
  // The next hop is the public node's id inside the hosted network, read from the entry and not
  // assumed to be 100. Member 7 has no direct connection to 8.
  a.route->table().set_next_hop(8, entry->my_peer_id);
  auto capture = std::make_shared<CaptureFilter>();
  // Other packet types pass uncounted, so background control traffic cannot stand in for a batch
  // packet.
  capture->accept = [](const tunnel::PeerManagerHeader& h) { return h.packet_type == 7; };
  run_coro(io, b.pm->add_packet_process_pipeline(capture), kStop);
  // Setup stays outside the timed loop, and each iteration waits for its whole batch, so batches
  // never overlap.
  for (auto _ : state) send_batch(io, a, 7, 8, *capture);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
// Real time is used because an iteration includes waiting for arrivals, and the rate counter
// divides by that time.
BENCHMARK(BM_HostedNetworkForward)->UseRealTime();

void BM_OwnNetworkForward(benchmark::State& state) {
  boost::asio::io_context io;
  auto a = peers::pm_testing::make_managed(io, member_spec(21, "net", "n"));
  auto mid = peers::pm_testing::make_managed(io, member_spec(22, "net", "n"));
  auto b = peers::pm_testing::make_managed(io, member_spec(23, "net", "n"));
  peers::pm_testing::connect(io, a, mid);
  peers::pm_testing::connect(io, b, mid);
  // Nodes 21 and 23 are each connected to 22 alone, so this entry sends the batch through the
  // middle node, one forwarding hop as in the hosted case.
  a.route->table().set_next_hop(23, 22);
  auto capture = std::make_shared<CaptureFilter>();
  capture->accept = [](const tunnel::PeerManagerHeader& h) { return h.packet_type == 7; };
  run_coro(io, b.pm->add_packet_process_pipeline(capture), kStop);
  for (auto _ : state) send_batch(io, a, 21, 23, *capture);
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwnNetworkForward)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The ratio is hosted rate over own rate: 80,000 against 100,000 packets per second gives 0.8
  // and just meets the goal. Benchmarks and counters are found by name, so a rename above must be
  // repeated here.
  reporter.add_ratio("control packets through a hosted network's packet loop / the own receive pipeline",
                     Measure::counter_of("BM_HostedNetworkForward", "packets_per_second"),
                     Measure::counter_of("BM_OwnNetworkForward", "packets_per_second"), Goal::at_least(0.8));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

// ACL verdicts per second on one thread (1,000 repeating flows, and a new flow every packet) and on four threads,
// against nftables judging the same 50 rules and packets: the kernel's cost per packet is the time to inject and
// count the packets through the rule chain minus the same through an empty drop chain (needs root: a namespace
// of its own with a veth).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "../tests/acl_nft_rules.hpp"
#include "tarnwick/acl/acl_processor.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

namespace acl = tarnwick::acl;
namespace acl_nft = tarnwick::acl_nft;
namespace tunnel = tarnwick::tunnel;

struct Setup {
  ::acl::Acl config;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<acl::PacketInfo> infos;
  boost::asio::io_context io;  // the processor's maintenance tasks are never run here
  std::shared_ptr<acl::AclProcessor> processor;
};

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    std::mt19937 rng(11);
    out->config = acl_nft::random_acl(rng, 50);
    for (int i = 0; i < 1000; ++i) out->packets.push_back(acl_nft::random_packet(rng));
    for (const auto& ip : out->packets) {
      auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip));
      packet.fill_peer_manager_header(2, 1, tunnel::PacketType::Data);
      auto flow = tunnel::parse_ip_flow(packet, nullptr);
      out->infos.push_back({flow->src_groups, flow->dst_groups, flow->payload_size,
                            static_cast<std::int32_t>(flow->protocol), flow->src_port, flow->dst_port, flow->src_addr,
                            flow->dst_addr});
    }
    out->processor = acl::AclProcessor::create(out->config, std::nullopt, out->io.get_executor(),
                                               velmora::async::real_clock());
    return out;
  }();
  return *s;
}

void RepeatingFlows(benchmark::State& state) {
  auto& s = setup();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.processor->process_packet(s.infos[i % s.infos.size()], acl::ChainType::Inbound));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void NewFlows(benchmark::State& state) {
  auto& s = setup();
  std::uint32_t n = 0;
  for (auto _ : state) {
    acl::PacketInfo p = s.infos[n % s.infos.size()];
    // Every packet a flow of its own (addresses and ports that no earlier packet had together).
    p.src_port = static_cast<std::uint16_t>(n);
    p.dst_port = static_cast<std::uint16_t>(n >> 16);
    benchmark::DoNotOptimize(s.processor->process_packet(p, acl::ChainType::Inbound));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RepeatingFlows)->Threads(1)->UseRealTime();
BENCHMARK(RepeatingFlows)->Threads(4)->UseRealTime();
BENCHMARK(NewFlows)->Threads(1)->UseRealTime();

// Seconds to inject `packets` and see all of them counted by `table`'s counters.
double inject_and_count(const velmora::testing::NetNs& ns, const std::string& table,
                        const std::vector<std::vector<std::uint8_t>>& packets) {
  const auto start = std::chrono::steady_clock::now();
  acl_nft::inject(ns, packets);
  const auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    std::uint64_t sum = 0;
    for (const auto& [_, n] : acl_nft::nft_counters(ns, table)) sum += n;
    if (sum >= packets.size()) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nft did not count every packet");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// nftables' cost per packet for the rule set, in seconds (the median of five runs, each the rule chain's time
// minus the empty chain's).
double nft_seconds_per_packet() {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("aclb");
  lab.add_veth(ns, "va", ns, "vb");
  const std::string table = "aclb" + std::to_string(::getpid());
  auto& s = setup();
  std::vector<std::vector<std::uint8_t>> many;
  for (int r = 0; r < 20; ++r) many.insert(many.end(), s.packets.begin(), s.packets.end());
  velmora::testing::TempDir dir;
  const auto load = [&](const std::string& text) {
    const auto file = dir.path() / "chain.nft";
    { std::ofstream(file) << text; }
    ns.command({"nft", "-f", file.string()});
  };
  const std::string empty = "table netdev " + table + " {\n  counter dflt {}\n  chain ing {\n    type filter hook ingress "
                            "device \"vb\" priority 0; policy accept;\n    ether saddr 02:00:00:00:00:aa counter name "
                            "\"dflt\" drop\n  }\n}\n";
  std::vector<double> per_packet;
  for (int run = 0; run < 5; ++run) {
    load(acl_nft::oracle_chain(s.config, table).nft);
    const double full = inject_and_count(ns, table, many);
    ns.command({"nft", "delete", "table", "netdev", table});
    load(empty);
    const double bare = inject_and_count(ns, table, many);
    ns.command({"nft", "delete", "table", "netdev", table});
    std::fprintf(stderr, "nft run %d: rule chain %.1f ms, empty chain %.1f ms for %zu packets\n", run, full * 1e3,
                 bare * 1e3, many.size());
    per_packet.push_back(std::max(0.0, full - bare) / static_cast<double>(many.size()));
  }
  std::sort(per_packet.begin(), per_packet.end());
  return per_packet[per_packet.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  try {
    const double nft = nft_seconds_per_packet();
    if (nft > 0) reporter.set_figure("nft verdicts per second", 1.0 / nft);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nftables reference not measured: %s\n", e.what());
  }
  reporter.add_ratio("ACL verdicts per second / nftables, 1,000 repeating flows",
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"),
                     Measure::figure("nft verdicts per second"), Goal::at_least(8));
  reporter.add_ratio("ACL verdicts per second / nftables, new flows",
                     Measure::counter_of("NewFlows/real_time/threads:1", "items_per_second"),
                     Measure::figure("nft verdicts per second"), Goal::at_least(2));
  reporter.add_ratio("ACL verdicts per second, four threads / one",
                     Measure::counter_of("RepeatingFlows/real_time/threads:4", "items_per_second"),
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"), Goal::at_least(3));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

// ACL verdicts per second on one thread (1,000 repeating flows, and a new flow every packet) and on four threads
// (all judging the same flows, and each its own quarter of them), against nftables judging the same 50 rules and
// packets: the kernel's cost per verdict is measured at a veth's ingress hook (see nft_seconds_per_packet; needs
// root: a namespace of its own with a veth), and so is the time a packet takes through the injection and the hook
// with one walk of the rules.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <tuple>
#include <thread>

#include <time.h>

#include "../tests/acl_nft_rules.hpp"
#include "tarnwick/acl/acl_processor.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/acl_filter.hpp"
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
  // The same packets grouped into four shares that have no flow in common (a flow: addresses and ports, as the
  // connection tracking keys it; the random packets repeat flows often), as even in size as the groups allow.
  std::vector<acl::PacketInfo> by_share;
  std::array<std::size_t, 5> share_bounds{};
  boost::asio::io_context io;  // the processor's maintenance tasks are never run here
  std::shared_ptr<acl::AclProcessor> processor;
  // The whole filter on the data path's packets: the same packets with a peer-manager header, and the same 50 rules
  // on each of the three chains (received packets are for other addresses than the node's: Forward).
  std::vector<tunnel::ZCPacket> wire;
  tarnwick::global_ctx::GlobalCtxPtr ctx;
  std::shared_ptr<tarnwick::peers::AclFilter> filter;
};

::acl::Acl on_every_chain(const ::acl::Acl& inbound) {
  ::acl::Acl out = inbound;
  for (const auto type : {::acl::Outbound, ::acl::Forward}) {
    for (const auto& chain : inbound.acl_v1().chains()) {
      auto* copy = out.mutable_acl_v1()->add_chains();
      *copy = chain;
      copy->set_chain_type(type);
    }
  }
  return out;
}

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    std::mt19937 rng(11);
    out->config = acl_nft::random_acl(rng, 50);
    // All 50 rules judged: every chain inbound and on, every rule on (the random set leaves some of them off or on
    // other chains, which a verdict never walks).
    for (auto& chain : *out->config.mutable_acl_v1()->mutable_chains()) {
      chain.set_chain_type(::acl::Inbound);
      chain.set_enabled(true);
      for (auto& rule : *chain.mutable_rules()) rule.set_enabled(true);
    }
    for (int i = 0; i < 1000; ++i) out->packets.push_back(acl_nft::random_packet(rng));
    for (const auto& ip : out->packets) {
      auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip));
      packet.fill_peer_manager_header(2, 1, tunnel::PacketType::Data);
      auto flow = tunnel::parse_ip_flow(packet, nullptr);
      out->infos.push_back({flow->src_groups, flow->dst_groups, flow->payload_size,
                            static_cast<std::int32_t>(flow->protocol), flow->src_port, flow->dst_port, flow->src_addr,
                            flow->dst_addr});
    }
    std::map<std::tuple<std::string, std::uint16_t, std::string, std::uint16_t>, std::vector<acl::PacketInfo>> flows;
    for (const auto& info : out->infos) {
      flows[{info.src_addr.to_string(), info.src_port.value_or(0), info.dst_addr.to_string(),
             info.dst_port.value_or(0)}].push_back(info);
    }
    std::vector<std::vector<acl::PacketInfo>> groups;
    for (auto& [_, g] : flows) groups.push_back(std::move(g));
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::array<std::vector<acl::PacketInfo>, 4> shares;
    for (auto& g : groups) {
      auto& smallest = *std::min_element(shares.begin(), shares.end(),
                                         [](const auto& a, const auto& b) { return a.size() < b.size(); });
      smallest.insert(smallest.end(), g.begin(), g.end());
    }
    for (std::size_t t = 0; t < shares.size(); ++t) {
      out->by_share.insert(out->by_share.end(), shares[t].begin(), shares[t].end());
      out->share_bounds[t + 1] = out->by_share.size();
    }
    std::fprintf(stderr, "%zu packets, %zu flows; shares of %zu, %zu, %zu, %zu packets\n", out->infos.size(),
                 groups.size(), shares[0].size(), shares[1].size(), shares[2].size(), shares[3].size());
    out->processor = acl::AclProcessor::create(out->config, std::nullopt, out->io.get_executor(),
                                               velmora::async::real_clock());
    for (const auto& ip : out->packets) {
      out->wire.push_back(tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip)));
      out->wire.back().fill_peer_manager_header(2, 1, tunnel::PacketType::Data);
    }
    auto config = tarnwick::config::TomlConfigLoader::new_from_str("").value();
    config->set_network_identity(tarnwick::config::NetworkIdentity::make("bench", "bench"));
    out->ctx = tarnwick::global_ctx::GlobalCtx::create(config, velmora::async::real_clock());
    out->ctx->set_ipv4(velmora::net::parse_ipv4_inet("10.255.0.1/24").value());
    // The source check asks the route; here no address has an owner.
    tarnwick::peers::AclFilter::Lookups lookups{
        nullptr, [](const boost::asio::ip::address&) -> std::optional<std::uint32_t> { return std::nullopt; }};
    out->filter = tarnwick::peers::AclFilter::create(out->ctx, out->io.get_executor(), lookups);
    out->filter->reload_rules(on_every_chain(out->config));
    return out;
  }();
  return *s;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Verdicts per second of each thread's own CPU time, summed over the threads: what the threads judge with a core
// each, whatever else the machine runs meanwhile (wall-clock rates of four threads fall as soon as other work
// holds the cores; this one falls only when the threads slow each other down).
void count_cpu_rate(benchmark::State& state, double cpu_start) {
  const double cpu = thread_cpu_seconds() - cpu_start;
  state.counters["verdicts_per_cpu_second"] = cpu > 0 ? static_cast<double>(state.iterations()) / cpu : 0;
}

void RepeatingFlows(benchmark::State& state) {
  auto& s = setup();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.processor->process_packet(s.infos[i % s.infos.size()], acl::ChainType::Inbound));
    ++i;
  }
  count_cpu_rate(state, cpu_start);
  state.SetItemsProcessed(state.iterations());
}

void NewFlows(benchmark::State& state) {
  auto& s = setup();
  std::uint32_t n = 0;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    acl::PacketInfo p = s.infos[n % s.infos.size()];
    // Every packet a flow of its own (addresses and ports that no earlier packet had together).
    p.src_port = static_cast<std::uint16_t>(n);
    p.dst_port = static_cast<std::uint16_t>(n >> 16);
    benchmark::DoNotOptimize(s.processor->process_packet(p, acl::ChainType::Inbound));
    ++n;
  }
  count_cpu_rate(state, cpu_start);
  state.SetItemsProcessed(state.iterations());
}

// Each thread judges flows of its own, as the data path does (a peer's packets are judged by the one thread that
// runs its connection): one thread judges all four shares of the 1,000 packets in turn, four threads one each.
void OwnFlows(benchmark::State& state) {
  auto& s = setup();
  const auto t = static_cast<std::size_t>(state.thread_index());
  const std::size_t first = state.threads() == 1 ? 0 : s.share_bounds[t];
  const std::size_t end = state.threads() == 1 ? s.by_share.size() : s.share_bounds[t + 1];
  std::size_t i = first;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.processor->process_packet(s.by_share[i], acl::ChainType::Inbound));
    if (++i == end) i = first;
  }
  count_cpu_rate(state, cpu_start);
  state.SetItemsProcessed(state.iterations());
}

// filter_packet itself, as the peer manager calls it: the header, the flow parsed, the chain chosen, the verdict
// counted, and for sent packets the reply's allow record refreshed.
void FilterReceived(benchmark::State& state) {
  auto& s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.filter->filter_packet(s.wire[i], tarnwick::peers::AclFilter::Way::Receive));
    if (++i == s.wire.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void FilterSent(benchmark::State& state) {
  auto& s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.filter->filter_packet(s.wire[i], tarnwick::peers::AclFilter::Way::Send));
    if (++i == s.wire.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// One stream as a node's thread sees it: two packets of a TCP flow received, then one of its replies sent, in
// turns (the memo of the last hit and the last allow record serve here; the packets above come in no order).
void FilterStream(benchmark::State& state) {
  auto& s = setup();
  std::size_t first = 0;
  while (s.infos[first].protocol != static_cast<std::int32_t>(acl::Protocol::Tcp) || !s.infos[first].src_addr.is_v4()) {
    ++first;
  }
  const tunnel::ZCPacket& data = s.wire[first];
  std::vector<std::uint8_t> reply_ip = s.packets[first];
  std::swap_ranges(reply_ip.begin() + 12, reply_ip.begin() + 16, reply_ip.begin() + 16);
  std::swap_ranges(reply_ip.begin() + 20, reply_ip.begin() + 22, reply_ip.begin() + 22);
  auto reply = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(reply_ip));
  reply.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  using Way = tarnwick::peers::AclFilter::Way;
  int n = 0;
  for (auto _ : state) {
    const bool send = ++n == 3;
    if (send) n = 0;
    benchmark::DoNotOptimize(s.filter->filter_packet(send ? reply : data, send ? Way::Send : Way::Receive));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RepeatingFlows)->Threads(1)->UseRealTime();
BENCHMARK(RepeatingFlows)->Threads(4)->UseRealTime();
BENCHMARK(OwnFlows)->Threads(1)->UseRealTime();
BENCHMARK(OwnFlows)->Threads(4)->UseRealTime();
BENCHMARK(NewFlows)->Threads(1)->UseRealTime();
BENCHMARK(FilterReceived)->UseRealTime();
BENCHMARK(FilterSent)->UseRealTime();
BENCHMARK(FilterStream)->UseRealTime();

// The sending thread's CPU seconds to inject `packets` (the chain's work is charged to it, see acl_nft::inject;
// time the thread waited for a core is not); every packet must then have been counted by `table`'s counters.
double inject_and_count(const velmora::testing::NetNs& ns, const std::string& table,
                        const std::vector<std::vector<std::uint8_t>>& packets) {
  const double took = acl_nft::inject(ns, packets);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::uint64_t sum = 0;
    for (const auto& [_, n] : acl_nft::nft_counters(ns, table)) sum += n;
    if (sum >= packets.size()) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nft did not count every packet");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return took;
}

// nftables' cost per verdict for the rule set, in seconds. The hook's chain jumps into the rule chain twenty
// times, each walk ending at the packet's verdict with a return, and then drops; the reference chain makes as many
// jumps into an empty chain and drops. The difference over twenty is one walk to the verdict (what follows it is
// the same in both; an accepted packet would go on into the IP stack, which is no part of the verdict). Each chain's
// time is the least of nine measurements taken in turns with the other's (the one other work on the machine
// disturbed least).
struct NftCosts {
  double verdict = 0;         // one walk of the rules to the packet's verdict
  double through_hook = 0;    // a packet's whole way: injection, the hook, one walk of the rules
};
NftCosts nft_seconds_per_packet() {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("aclb");
  lab.add_veth(ns, "va", ns, "vb");
  const std::string table = "aclb" + std::to_string(::getpid());
  auto& s = setup();
  std::vector<std::vector<std::uint8_t>> many;
  for (int r = 0; r < 50; ++r) many.insert(many.end(), s.packets.begin(), s.packets.end());
  velmora::testing::TempDir dir;
  const auto load = [&](const std::string& text) {
    const auto file = dir.path() / "chain.nft";
    { std::ofstream(file) << text; }
    ns.command({"nft", "-f", file.string()});
  };
  constexpr int kWalks = 20;
  const std::string rules = acl_nft::oracle_chain(s.config, table, acl_nft::Verdicts::all_return, kWalks).nft;
  std::string empty = "table netdev " + table + " {\n  counter dflt {}\n  chain ing {\n    type filter hook ingress "
                      "device \"vb\" priority 0; policy accept;\n";
  for (int i = 0; i < kWalks; ++i) empty += "    ether saddr 02:00:00:00:00:aa jump acl\n";
  empty += "    ether saddr 02:00:00:00:00:aa counter name \"dflt\" drop\n  }\n  chain acl {\n  }\n}\n";
  const auto timed = [&](const std::string& chain) {
    load(chain);
    const double took = inject_and_count(ns, table, many);
    ns.command({"nft", "delete", "table", "netdev", table});
    return took;
  };
  (void)timed(empty);  // the first injection pays for the socket's and the namespace's first use
  double full = 1e9, bare = 1e9;
  for (int round = 0; round < 9; ++round) {
    const bool rules_first = round % 2 == 0;
    const double first = timed(rules_first ? rules : empty);
    const double second = timed(rules_first ? empty : rules);
    full = std::min(full, rules_first ? first : second);
    bare = std::min(bare, rules_first ? second : first);
  }
  const double per_packet = (full - bare) / static_cast<double>(many.size()) / kWalks;
  // The reference chain's packets made twenty jumps into an empty chain, which the difference shows to cost little.
  const double through_hook = bare / static_cast<double>(many.size()) + per_packet;
  std::fprintf(stderr, "nft: %d walks of the rule chain %.1f ms, into an empty chain %.1f ms for %zu packets: "
               "%.3f us a verdict, %.3f us a packet through the hook\n", kWalks, full * 1e3, bare * 1e3, many.size(),
               per_packet * 1e6, through_hook * 1e6);
  return {per_packet, through_hook};
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  try {
    const NftCosts nft = nft_seconds_per_packet();
    if (nft.verdict > 0) reporter.set_figure("nft verdicts per second", 1.0 / nft.verdict);
    if (nft.through_hook > 0) reporter.set_figure("nft packets per second through the hook", 1.0 / nft.through_hook);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nftables reference not measured: %s\n", e.what());
  }
  reporter.add_ratio("ACL verdicts per second / nftables, 1,000 repeating flows",
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"),
                     Measure::figure("nft verdicts per second"), Goal::at_least(8));
  reporter.add_ratio("ACL verdicts per second / nftables, new flows",
                     Measure::counter_of("NewFlows/real_time/threads:1", "items_per_second"),
                     Measure::figure("nft verdicts per second"), Goal::at_least(2));
  // nftables' cost is timed by the sending thread's CPU clock (time it waited for a core left out): the same
  // measure of ours, verdicts per second of the judging thread's CPU time, compares like with like on a machine
  // whose cores other work also wants (the wall-clock lines above count our waits and not nftables').
  reporter.add_ratio("ACL verdicts per CPU second / nftables, 1,000 repeating flows",
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "verdicts_per_cpu_second"),
                     Measure::figure("nft verdicts per second"), Goal::at_least(8));
  reporter.add_ratio("ACL verdicts per CPU second / nftables, new flows",
                     Measure::counter_of("NewFlows/real_time/threads:1", "verdicts_per_cpu_second"),
                     Measure::figure("nft verdicts per second"), Goal::at_least(2));
  // The same goals against a packet's whole way through the hook: the time per verdict they were set for.
  reporter.add_ratio("ACL verdicts per second / nftables packets through the hook, 1,000 repeating flows",
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"),
                     Measure::figure("nft packets per second through the hook"), Goal::at_least(8));
  reporter.add_ratio("ACL verdicts per second / nftables packets through the hook, new flows",
                     Measure::counter_of("NewFlows/real_time/threads:1", "items_per_second"),
                     Measure::figure("nft packets per second through the hook"), Goal::at_least(2));
  reporter.add_ratio("ACL verdicts per second, four threads on their own flows / one",
                     Measure::counter_of("OwnFlows/real_time/threads:4", "items_per_second"),
                     Measure::counter_of("OwnFlows/real_time/threads:1", "items_per_second"), Goal::at_least(3));
  reporter.add_ratio("ACL verdicts per CPU second, four threads on their own flows / one",
                     Measure::counter_of("OwnFlows/real_time/threads:4", "verdicts_per_cpu_second"),
                     Measure::counter_of("OwnFlows/real_time/threads:1", "verdicts_per_cpu_second"), Goal::at_least(3));
  // Four threads counting the very same flows write the same connections' counts from four cores.
  reporter.add_ratio("ACL verdicts per second, four threads on the same flows / one",
                     Measure::counter_of("RepeatingFlows/real_time/threads:4", "items_per_second"),
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"), Goal::at_least(3));
  reporter.add_ratio("ACL verdicts per CPU second, four threads on the same flows / one",
                     Measure::counter_of("RepeatingFlows/real_time/threads:4", "verdicts_per_cpu_second"),
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "verdicts_per_cpu_second"));
  // What the filter adds to the verdict on the data path (no goal of its own: the iperf3 benchmark has it).
  reporter.add_ratio("ACL filter_packet per second, received packets / the verdict alone, 1,000 repeating flows",
                     Measure::counter_of("FilterReceived/real_time", "items_per_second"),
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"));
  reporter.add_ratio("ACL filter_packet per second, sent packets / the verdict alone, 1,000 repeating flows",
                     Measure::counter_of("FilterSent/real_time", "items_per_second"),
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"));
  reporter.add_ratio("ACL filter_packet per second, one stream (two received, one sent) / the verdict alone, 1,000 "
                     "repeating flows",
                     Measure::counter_of("FilterStream/real_time", "items_per_second"),
                     Measure::counter_of("RepeatingFlows/real_time/threads:1", "items_per_second"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

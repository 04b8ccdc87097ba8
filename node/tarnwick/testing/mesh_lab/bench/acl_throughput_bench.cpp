// iperf3 TCP through two mesh nodes with a 50-rule ACL on both (inbound and outbound chains, the transfer's rule
// last of all) against the same two nodes with no ACL: five rounds in one pair of namespaces, the two runs of a
// round back to back (in turns which goes first), so that the machine's load changes both alike. Each round's rates and ratio are printed;
// the ratio reported is of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick::mesh_lab;
namespace asio = boost::asio;

constexpr int kRounds = 5;

// 49 rules that the transfer never matches (other ports, other sources, of several priorities), then the TCP
// rule that lets it through, in a chain whose default drops.
::acl::Chain* add_chain(::acl::Acl& acl, ::acl::ChainType type) {
  auto* chain = acl.mutable_acl_v1()->add_chains();
  chain->set_name(type == ::acl::Inbound ? "in" : "out");
  chain->set_chain_type(type);
  chain->set_enabled(true);
  chain->set_default_action(::acl::Drop);
  for (int i = 0; i < 49; ++i) {
    auto* r = chain->add_rules();
    r->set_name("other-" + std::to_string(i));
    r->set_enabled(true);
    r->set_priority(static_cast<std::uint32_t>(1000 - i));
    r->set_protocol(i % 3 == 0 ? ::acl::Udp : ::acl::Tcp);
    r->set_action(i % 2 == 0 ? ::acl::Drop : ::acl::Allow);
    r->add_ports(std::to_string(20000 + i * 7) + "-" + std::to_string(20003 + i * 7));
    r->add_source_ips("172.16." + std::to_string(i) + ".0/24");
  }
  auto* pass = chain->add_rules();
  pass->set_name("transfer");
  pass->set_enabled(true);
  pass->set_priority(1);
  pass->set_protocol(::acl::Any);
  pass->set_action(::acl::Allow);
  return chain;
}

::acl::Acl fifty_rules() {
  ::acl::Acl acl;
  add_chain(acl, ::acl::Inbound);
  add_chain(acl, ::acl::Outbound);
  return acl;
}

void load(MeshNode& n, const std::optional<::acl::Acl>& acl) {
  n.on_runtime<void>([&]() -> asio::awaitable<void> {
    n.peer_manager()->acl_filter()->reload_rules(acl);
    co_return;
  });
}

NodeOptions node(std::uint32_t id, const std::string& cidr, const std::string& hint) {
  NodeOptions o;
  o.peer_id = id;
  o.virtual_cidr = cidr;
  o.hint = hint;
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Iperf3WithAndWithoutAcl(benchmark::State& state) {
  for (auto _ : state) {
    try {
      MeshLab lab;
      MeshNode& a = lab.add_node(node(131, "10.148.0.1/24", "ta"));
      MeshNode& b = lab.add_node(node(132, "10.148.0.2/24", "tb"));
      lab.connect(a, b, Transport::udp);
      lab.add_route(a, b);
      lab.add_route(b, a);
      for (int i = 0; i < 10 && run_ping(a.ns(), b.virtual_ip(), 1, std::chrono::milliseconds(100)).received != 1; ++i) {
      }
      IperfOptions options;
      options.duration = std::chrono::seconds(3);
      std::vector<double> none, with, ratio;
      const auto acl = fifty_rules();
      const auto measure = [&](const std::optional<::acl::Acl>& rules) {
        load(a, rules);
        load(b, rules);
        return run_iperf3(b.ns(), a.ns(), b.virtual_ip(), options).received_bits_per_second / 1e9;
      };
      for (int round = 0; round < kRounds; ++round) {
        // Every other round the ACL run goes first: a load that rises or falls during a round then favours neither.
        if (round % 2 == 0) {
          none.push_back(measure(std::nullopt));
          with.push_back(measure(acl));
        } else {
          with.push_back(measure(acl));
          none.push_back(measure(std::nullopt));
        }
        ratio.push_back(none.back() > 0 ? with.back() / none.back() : 0);
        std::fprintf(stderr, "round %d: no ACL %.2f Gbit/s, 50 rules %.2f Gbit/s, ratio %.3f\n", round + 1,
                     none.back(), with.back(), ratio.back());
      }
      state.SetIterationTime(static_cast<double>(2 * kRounds * options.duration.count()));
      state.counters["none_gbit_per_s"] = median(none);
      state.counters["acl_gbit_per_s"] = median(with);
      state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
      state.counters["ratio_median"] = median(ratio);
      state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_Iperf3WithAndWithoutAcl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("iperf3 TCP through two nodes, 50-rule ACL / none, medians of five rounds",
                     Measure::counter_of("BM_Iperf3WithAndWithoutAcl", "acl_gbit_per_s"),
                     Measure::counter_of("BM_Iperf3WithAndWithoutAcl", "none_gbit_per_s"), Goal::at_least(0.95));
  // Each round's two runs see the same load; the medians above may come from rounds of different loads.
  reporter.set_figure("one", 1.0);
  reporter.add_ratio("iperf3 TCP through two nodes, 50-rule ACL / none, median of the rounds' own ratios",
                     Measure::counter_of("BM_Iperf3WithAndWithoutAcl", "ratio_median"), Measure::figure("one"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

// A report of an unchanged peer set into a center holding 2,500 links (50 reporters with 50 peers each), against
// inserting the same 50 entries into a plain hash map of the same size.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "tarnwick/peer_center/server.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick;
constexpr std::uint32_t kReporters = 50;
constexpr std::uint32_t kPeers = 50;

peer_rpc::ReportPeersRequest report_of(std::uint32_t src) {
  peer_rpc::ReportPeersRequest r;
  r.set_my_peer_id(src);
  auto& direct = *r.mutable_peer_infos()->mutable_direct_peers();
  for (std::uint32_t dst = 1; dst <= kPeers + 1; ++dst) {
    if (dst != src) direct[dst].set_latency_ms(static_cast<std::int32_t>(src + dst));
  }
  while (direct.size() > kPeers) direct.erase(direct.begin());
  return r;
}

void BM_ReportUnchangedPeerSet(benchmark::State& state) {
  boost::asio::io_context io;
  auto& clock = velmora::async::real_clock();
  auto server = peer_center::PeerCenterServer::create(io.get_executor(), clock, [] { return std::size_t{100}; });
  std::vector<peer_rpc::ReportPeersRequest> reports;
  for (std::uint32_t src = 1; src <= kReporters; ++src) reports.push_back(report_of(src));
  for (const auto& r : reports) {
    proto::BaseController c;
    c.from_peer_id = r.my_peer_id();
    (void)server.report_peers(c, r);
  }
  if (server.data()->global_peer_map.len() != kReporters * kPeers) state.SkipWithError("map not filled");
  proto::BaseController c;
  c.from_peer_id = reports[7].my_peer_id();
  for (auto _ : state) {
    auto r = server.report_peers(c, reports[7]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReportUnchangedPeerSet);

void BM_PlainHashMapInsert(benchmark::State& state) {
  std::unordered_map<peer_center::SrcDstPeerPair, peer_center::PeerCenterInfoEntry, peer_center::SrcDstPeerPairHash>
      map;
  std::vector<peer_rpc::ReportPeersRequest> reports;
  for (std::uint32_t src = 1; src <= kReporters; ++src) reports.push_back(report_of(src));
  for (const auto& r : reports) {
    for (const auto& [dst, info] : r.peer_infos().direct_peers()) map[{r.my_peer_id(), dst}] = {info, {}};
  }
  const auto& report = reports[7];
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [dst, info] : report.peer_infos().direct_peers()) {
      map.insert_or_assign(peer_center::SrcDstPeerPair{report.my_peer_id(), dst}, peer_center::PeerCenterInfoEntry{info, now});
    }
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_PlainHashMapInsert);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("unchanged peer-center report into 2,500 links / plain hash map insert",
                     Measure::time("BM_ReportUnchangedPeerSet"), Measure::time("BM_PlainHashMapInsert"),
                     Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

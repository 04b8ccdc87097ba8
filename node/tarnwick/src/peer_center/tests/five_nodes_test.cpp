// Five members of one network in process, every call over the RPC framework: the ring's latencies reach every
// member's map and its least-cost paths, and the center's digest is CPython's SipHash-1-3 (PYTHONHASHSEED=0) of
// the sorted pairs packed by struct.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer_center_harness.hpp"
#include "tarnwick/peer_center/latency_cost_calculator.hpp"
#include "tarnwick/route/graph_algo.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peer_center {
namespace {

using namespace std::chrono_literals;

TEST(PeerCenterFiveNodes, MapsDigestAndCostsAgree) {
  testing::Mesh mesh;
  const std::vector<std::uint32_t> ids = {30, 10, 50, 20, 40};
  for (auto id : ids) mesh.add(id);
  mesh.connect_all_routes();
  // A ring 10-20-30-40-50-10; each end measures its own latency (ms), the 10-50 link is slow.
  const std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> measured = {
      {{10, 20}, 3}, {{20, 10}, 4}, {{20, 30}, 5}, {{30, 20}, 5}, {{30, 40}, 2},
      {{40, 30}, 2}, {{40, 50}, 6}, {{50, 40}, 7}, {{50, 10}, 90}, {{10, 50}, 80}};
  for (const auto& [link, ms] : measured) mesh.members.at(link.first).access->direct[link.second] = {ms * 1000 + 400};
  mesh.start_all();
  mesh.advance(40s);

  const auto& center = mesh.members.at(10);
  auto server = *center.center->server();
  const std::uint64_t digest = server.data()->digest.load();
  // Only the center was asked: the other members' servers stayed empty.
  for (auto id : ids) {
    if (id == 10) continue;
    EXPECT_EQ(mesh.members.at(id).center->server()->data()->global_peer_map.len(), 0u) << id;
  }
  for (auto id : ids) {
    const auto& m = mesh.members.at(id);
    auto map = m.center->copy_global_peer_map();
    std::size_t links = 0;
    for (const auto& [src, info] : map) {
      for (const auto& [dst, peer] : info.direct_peers()) {
        EXPECT_EQ(peer.latency_ms(), static_cast<std::int32_t>(measured.at({src, dst}))) << id << ": " << src << "->" << dst;
        ++links;
      }
    }
    EXPECT_EQ(links, measured.size()) << id;
    EXPECT_EQ(m.center->map_digest()->load(), digest) << id;
  }

  // CPython's hash of the sorted pairs, packed by struct.
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [link, ms] : measured) pairs.push_back({link.first, link.second});
  nlohmann::json request;
  request["sets"] = nlohmann::json::array({pairs});
  auto oracle = velmora::testing::run_oracle("pair_digest_oracle.py", {}, request.dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  EXPECT_EQ(nlohmann::json::parse(oracle.out)["digests"][0].get<std::uint64_t>(), digest);

  // The member's cost calculator gives the route the latencies: from 20 the least-cost path to 50 goes round by
  // 30 and 40 (5 + 2 + 6 = 13) rather than over 10 (4 + 80 = 84).
  auto calc = mesh.members.at(20).center->make_cost_calculator();
  ASSERT_TRUE(calc->needs_rebuild());
  calc->begin_rebuild();
  calc->end_rebuild();
  peers::PeerGraph graph;
  std::map<std::uint32_t, std::uint32_t> index;
  for (auto id : {10u, 20u, 30u, 40u, 50u}) index[id] = graph.add_node(id);
  for (const auto& [link, ms] : measured) {
    graph.add_edge(index[link.first], index[link.second],
                   static_cast<std::uint64_t>(calc->edge_cost(link.first, link.second)));
  }
  auto paths = peers::least_cost_paths(graph, index[20]);
  ASSERT_TRUE(paths.score[index[50]].has_value());
  EXPECT_EQ(*paths.score[index[50]], 13u);
  EXPECT_EQ(graph.nodes[paths.path[index[50]].first_hop].peer_id, 30u);
  EXPECT_EQ(paths.path[index[50]].hop_count, 3u);
}

}  // namespace
}  // namespace tarnwick::peer_center

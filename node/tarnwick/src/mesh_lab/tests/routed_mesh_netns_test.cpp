// The link-state route between real nodes in namespaces of their own, over UDP tunnels: ten nodes in a ring (secure
// mode) and ten in a two-hub star (network cipher) converge, every node listing every other with a next hop that is
// a neighbour on a shortest path, and a peer RPC call reaches a node that is no neighbour; an nftables cut of one ring link reroutes
// every path that crossed it the other way round.
#include <gtest/gtest.h>

#include <chrono>

#include "tarnwick/mesh_lab/routed_mesh.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;

// Sessions start at the first peer event and the own record refreshes once a second: a few seconds are plenty.
constexpr auto kConverge = 15s;
// A dead link is noticed by the tunnel's pings (several lost in a row) before the route can move.
constexpr auto kReroute = 40s;

void expect_converged(RoutedMesh& mesh) {
  const auto took = wait_routed_on_shortest_paths(mesh, kConverge);
  ASSERT_TRUE(took.has_value()) << "not converged after " << kConverge.count() << " s: " << missing_routes(mesh) << " "
                                << next_hop_offence(mesh);
}

TEST(RoutedMeshNetns, TenInARingConvergeAndPeerRpcReachesANonNeighbour) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::ring, 10, 1000, true);
  expect_converged(*mesh);
  auto& n = mesh->nodes;
  EXPECT_EQ(listed_next_hops(*n[0]).at(n[2]->peer_id()), n[1]->peer_id());
  EXPECT_EQ(listed_next_hops(*n[0]).at(n[8]->peer_id()), n[9]->peer_id());
  // Through node 1, inside a relay session.
  EXPECT_EQ(echo_call(*n[0], *n[2], "past a neighbour"), "past a neighbour");
  // Through two and three nodes that only forward.
  EXPECT_EQ(echo_call(*n[0], *n[3], "three hops"), "three hops");
  EXPECT_EQ(echo_call(*n[0], *n[4], "four hops"), "four hops");
}

// The ring becomes a line: every path that crossed the cut link goes the other way round, and node 0 still reaches
// node 1 by peer RPC, the long way.
TEST(RoutedMeshNetns, ACutRingLinkReroutesEveryPathThatCrossedIt) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::ring, 10, 3000, true);
  expect_converged(*mesh);
  auto& n = mesh->nodes;
  ASSERT_EQ(listed_next_hops(*n[0]).at(n[1]->peer_id()), n[1]->peer_id());
  cut_edge(*mesh, 0);  // node 0 - node 1
  const auto took = wait_routed_on_shortest_paths(*mesh, kReroute);
  ASSERT_TRUE(took.has_value()) << "not rerouted after " << kReroute.count() << " s: " << missing_routes(*mesh) << " "
                                << next_hop_offence(*mesh);
  EXPECT_EQ(listed_next_hops(*n[0]).at(n[1]->peer_id()), n[9]->peer_id());
  EXPECT_EQ(listed_next_hops(*n[1]).at(n[0]->peer_id()), n[2]->peer_id());
  EXPECT_EQ(listed_next_hops(*n[6]).at(n[1]->peer_id()), n[5]->peer_id());
  EXPECT_EQ(echo_call(*n[0], *n[9], "one hop"), "one hop");
}

TEST(RoutedMeshNetns, TenInATwoHubStarConvergeAndALeafReachesALeafOfTheOtherHub) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::two_hub_star, 10, 2000, false);
  expect_converged(*mesh);
  auto& n = mesh->nodes;
  // Leaf 2 hangs on hub 0, leaf 3 on hub 1: three hops.
  EXPECT_EQ(listed_next_hops(*n[2]).at(n[3]->peer_id()), n[0]->peer_id());
  EXPECT_EQ(listed_next_hops(*n[3]).at(n[2]->peer_id()), n[1]->peer_id());
  EXPECT_EQ(echo_call(*n[2], *n[3], "across both hubs"), "across both hubs");
}

}  // namespace
}  // namespace tarnwick::mesh_lab

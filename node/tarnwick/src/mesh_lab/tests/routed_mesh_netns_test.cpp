// The link-state route between real nodes in namespaces of their own, over UDP tunnels: ten nodes in a ring (secure
// mode) and ten in a two-hub star (network cipher) converge, every node listing every other with a next hop that is
// a neighbour on a shortest path, and a peer RPC call reaches a node that is no neighbour.
#include <gtest/gtest.h>

#include <chrono>

#include "tarnwick/mesh_lab/routed_mesh.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;

// Sessions start at the first peer event and the own record refreshes once a second: a few seconds are plenty.
constexpr auto kConverge = 15s;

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

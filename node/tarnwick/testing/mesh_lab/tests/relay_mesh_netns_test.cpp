// Relay sessions between real nodes in namespaces of their own under secure mode, routed by the link-state route
// over UDP tunnels: in a two-hub star of ten a leaf calls a leaf of the other hub (three hops, two nodes in between
// that only forward), both ways, and each pair of ends holds one relay session that the hubs know nothing of.
#include <gtest/gtest.h>

#include <chrono>

#include "tarnwick/mesh_lab/routed_mesh.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;

constexpr auto kConverge = 15s;

// Whether `node`'s session store holds a session with `peer` (read on the node's own thread).
bool holds_session(MeshNode& node, std::uint32_t peer) {
  return node.on_runtime<bool>([&]() -> boost::asio::awaitable<bool> {
    auto store = node.peer_manager()->get_session_store();
    co_return store->get_session({peer, node.options().network_name}) != nullptr;
  });
}

TEST(RelayMeshNetns, UnderSecureModeALeafCallsALeafOfTheOtherHubBothWays) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::two_hub_star, 10, 4000, true);
  const auto took = wait_routed_on_shortest_paths(*mesh, kConverge);
  ASSERT_TRUE(took.has_value()) << "not converged after " << kConverge.count() << " s: " << missing_routes(*mesh)
                                << " " << next_hop_offence(*mesh);
  auto& n = mesh->nodes;
  // Leaves 2 and 4 hang on hub 0, leaves 3 and 5 on hub 1.
  ASSERT_EQ(listed_next_hops(*n[2]).at(n[3]->peer_id()), n[0]->peer_id());
  ASSERT_EQ(listed_next_hops(*n[0]).at(n[3]->peer_id()), n[1]->peer_id());
  EXPECT_EQ(echo_call(*n[2], *n[3], "across both hubs"), "across both hubs");
  EXPECT_EQ(echo_call(*n[5], *n[4], "and back"), "and back");
  EXPECT_TRUE(holds_session(*n[2], n[3]->peer_id()));
  EXPECT_TRUE(holds_session(*n[3], n[2]->peer_id()));
  // Each hub holds the session of its own leaf only (a direct neighbour), never one with the far end.
  EXPECT_FALSE(holds_session(*n[0], n[3]->peer_id()));
  EXPECT_FALSE(holds_session(*n[1], n[2]->peer_id()));
}

}  // namespace
}  // namespace tarnwick::mesh_lab

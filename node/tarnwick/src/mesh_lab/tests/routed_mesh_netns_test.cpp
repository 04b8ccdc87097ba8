// The link-state route between real nodes in namespaces of their own, over UDP tunnels: ten nodes in a ring (secure
// mode) and ten in a two-hub star (network cipher) converge, every node listing every other with a next hop that is
// a neighbour on a shortest path, and a peer RPC call reaches a node that is no neighbour; an nftables cut of one ring link reroutes
// every path that crossed it the other way round; a neighbour forging another neighbour's record is refused.
#include <gtest/gtest.h>

#include <chrono>

#include "peer_rpc.svc.hpp"
#include "tarnwick/mesh_lab/routed_mesh.hpp"
#include "tarnwick/proto/wire.hpp"
#include "tarnwick/rpc/client.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::mesh_lab {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

// The record of `peer_id` as `node`'s route publishes it.
std::optional<peer_rpc::RoutePeerInfo> held_record(MeshNode& node, std::uint32_t peer_id) {
  return node.on_runtime<std::optional<peer_rpc::RoutePeerInfo>>(
      [&]() -> asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> {
        co_return co_await node.peer_manager()->get_route()->get_peer_info(peer_id);
      });
}

// The test hook of a forging neighbour: `from` pushes `records` to its neighbour `to` in a sync request of its own,
// as its session task would; "answered", "answered with error N" or "error: ...".
std::string push_route_records(MeshNode& from, MeshNode& to, const std::vector<peer_rpc::RoutePeerInfo>& records) {
  return from.on_runtime<std::string>([&]() -> asio::awaitable<std::string> {
    peer_rpc::SyncRouteInfoRequest request;
    request.set_my_peer_id(from.peer_id());
    request.set_my_session_id(0x5eed);
    for (const auto& r : records) *request.mutable_peer_infos()->add_items() = r;
    rpc::BaseController controller;
    controller.timeout_ms = 5000;
    controller.set_raw_input(proto::encode(request));
    auto scoped = std::make_shared<rpc::ScopedRpcClient>(from.peer_manager()->get_peer_rpc_mgr()->client().scoped(
        from.peer_id(), to.peer_id(), from.options().network_name));
    peer_rpc::OspfRouteRpcClient client(scoped);
    auto answer = co_await client.sync_route_info(controller, peer_rpc::SyncRouteInfoRequest{});
    if (!answer) co_return "error: " + answer.error().message();
    if (answer->has_error()) co_return "answered with error " + std::to_string(answer->error());
    co_return std::string("answered");
  });
}

// Node 0 forges the record of node 2, which node 1 meets directly: a newer version with another key and a network
// node 2 never announced. Node 1 answers as usual but keeps the record node 2 published, and logs the refusal.
TEST(RoutedMeshNetns, ARecordForgedByANeighbourIsRefused) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::ring, 3, 4000, true);
  expect_converged(*mesh);
  auto& n = mesh->nodes;
  const auto before = held_record(*n[1], n[2]->peer_id());
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->noise_static_pubkey().size(), 32u);
  auto forged = *before;
  forged.set_version(before->version() + 10);
  forged.set_noise_static_pubkey(std::string(32, 'F'));
  forged.add_proxy_cidrs("10.99.0.0/24");
  velmora::log::ScopedLogCapture capture;
  EXPECT_EQ(push_route_records(*n[0], *n[1], {forged}), "answered");
  const auto after = held_record(*n[1], n[2]->peer_id());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->version(), before->version());
  EXPECT_EQ(after->noise_static_pubkey(), before->noise_static_pubkey());
  EXPECT_EQ(after->proxy_cidrs_size(), before->proxy_cidrs_size());
  EXPECT_TRUE(capture.contains("route record with a changed key refused"));
  // The routes still stand.
  expect_converged(*mesh);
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

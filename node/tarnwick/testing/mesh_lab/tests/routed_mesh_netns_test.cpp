// The link-state route between real nodes in namespaces of their own, over UDP tunnels: ten nodes in a ring (secure
// mode) and ten in a two-hub star (network cipher) converge, every node listing every other with a next hop that is
// a neighbour on a shortest path, and a peer RPC call reaches a node that is no neighbour; a cut of one ring link
// (filtered or set down) reroutes every path that crossed it the other way round; a neighbour forging another
// neighbour's record is refused; a node holding only a credential an admin minted joins, and is removed and
// disconnected everywhere once it is revoked; a single-use credential held by two nodes stays with the smaller id.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peer_rpc.svc.hpp"
#include "tarnwick/mesh_lab/credential_mesh.hpp"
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

// The ring becomes a line, whether a filter drops everything at both ends of the link (the pings find out) or
// both ends go down (the next send on it finds no route): every path that crossed the cut link goes the other way
// round, and node 0 still reaches node 1 by peer RPC, the long way.
TEST(RoutedMeshNetns, ACutRingLinkReroutesEveryPathThatCrossedIt) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  for (const CutKind kind : {CutKind::filtered, CutKind::link_down}) {
    SCOPED_TRACE(kind == CutKind::filtered ? "filtered link" : "link set down");
    auto mesh = make_routed_mesh(Topology::ring, 10, 3000, true);
    expect_converged(*mesh);
    auto& n = mesh->nodes;
    ASSERT_EQ(listed_next_hops(*n[0]).at(n[1]->peer_id()), n[1]->peer_id());
    cut_edge(*mesh, 0, kind);  // node 0 - node 1
    const auto took = wait_routed_on_shortest_paths(*mesh, kReroute);
    ASSERT_TRUE(took.has_value()) << "not rerouted after " << kReroute.count() << " s: " << missing_routes(*mesh)
                                  << " " << next_hop_offence(*mesh);
    EXPECT_EQ(listed_next_hops(*n[0]).at(n[1]->peer_id()), n[9]->peer_id());
    EXPECT_EQ(listed_next_hops(*n[1]).at(n[0]->peer_id()), n[2]->peer_id());
    EXPECT_EQ(listed_next_hops(*n[6]).at(n[1]->peer_id()), n[5]->peer_id());
    EXPECT_EQ(echo_call(*n[0], *n[9], "one hop"), "one hop");
  }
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

// Polls `done` every 50 ms until it holds (true) or `limit` passes (false).
template <class Done>
bool eventually(Done done, std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Admin 0 mints a credential; a node holding only that (no network secret) dials admin 0, which admits it by its
// own store, and then admin 1, which trusts it from admin 0's route record. Every node routes to it and it answers
// peer RPC from the admin that met it only through the route. Revoked at admin 0, the credential leaves admin 0's
// record: both admins close the guest's connections and no admin lists it any more.
TEST(RoutedMeshNetns, ACredentialLetsANodeJoinAndRevokingItRemovesAndDisconnectsItEverywhere) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::ring, 3, 5000, true);
  expect_converged(*mesh);
  auto& n = mesh->nodes;
  const auto minted = mint_credential(*n[0], /*reusable=*/true);
  MeshNode& guest = add_credential_node(*mesh, 5100, minted.keys, 0);
  expect_converged(*mesh);
  connect_with_retry(*mesh, 3, 1);
  expect_converged(*mesh);
  EXPECT_TRUE(directly_connected(*n[0], guest.peer_id()));
  EXPECT_TRUE(directly_connected(*n[1], guest.peer_id()));
  const auto via = listed_next_hops(*n[2]).at(guest.peer_id());
  EXPECT_TRUE(via == n[0]->peer_id() || via == n[1]->peer_id()) << via;
  EXPECT_EQ(echo_call(*n[2], guest, "to the guest"), "to the guest");

  ASSERT_TRUE(revoke_credential(*n[0], minted.id));
  const bool gone = eventually(
      [&] {
        for (std::size_t i = 0; i < 3; ++i)
          if (lists_peer(*n[i], guest.peer_id()) || directly_connected(*n[i], guest.peer_id())) return false;
        return true;
      },
      20s);
  std::string held;
  for (std::size_t i = 0; i < 3; ++i)
    held += " node " + std::to_string(n[i]->peer_id()) + (lists_peer(*n[i], guest.peer_id()) ? " lists" : "") +
            (directly_connected(*n[i], guest.peer_id()) ? " is connected" : "");
  EXPECT_TRUE(gone) << "the revoked guest is still held:" << held;
  // The admins still route among themselves.
  EXPECT_EQ(listed_next_hops(*n[2]).at(n[0]->peer_id()), n[0]->peer_id());
}

// A single-use credential held by two nodes: the larger id joins first (through admin 1), the smaller one later
// (through admin 2); every admin keeps the smaller one and removes and disconnects the larger one.
TEST(RoutedMeshNetns, ASingleUseCredentialOnTwoNodesKeepsTheSmallerId) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  auto mesh = make_routed_mesh(Topology::ring, 3, 6000, true);
  expect_converged(*mesh);
  auto& n = mesh->nodes;
  const auto minted = mint_credential(*n[0], /*reusable=*/false);
  MeshNode& larger = add_credential_node(*mesh, 6200, minted.keys, 1);
  expect_converged(*mesh);
  MeshNode& smaller = add_credential_node(*mesh, 6100, minted.keys, 2);
  const bool settled = eventually(
      [&] {
        for (std::size_t i = 0; i < 3; ++i) {
          const auto hops = listed_next_hops(*n[i]);
          if (!hops.contains(smaller.peer_id()) || hops.contains(larger.peer_id())) return false;
          if (directly_connected(*n[i], larger.peer_id())) return false;
        }
        return true;
      },
      20s);
  std::string held;
  for (std::size_t i = 0; i < 3; ++i)
    held += " node " + std::to_string(n[i]->peer_id()) + (lists_peer(*n[i], smaller.peer_id()) ? " lists 6100" : "") +
            (lists_peer(*n[i], larger.peer_id()) ? " lists 6200" : "") +
            (directly_connected(*n[i], larger.peer_id()) ? " is connected to 6200" : "");
  EXPECT_TRUE(settled) << "not settled on the smaller id:" << held;
  EXPECT_TRUE(directly_connected(*n[2], smaller.peer_id()));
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

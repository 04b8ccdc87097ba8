// Peer managers in a line over ring tunnels, each knowing only its neighbours directly: a peer RPC call from one
// end to the other crosses every node in between. Under secure mode the ends agree a relay session over the whole
// path and every node on the way only forwards; with the network cipher the packets travel as they are.
#include <gtest/gtest.h>

#include "peer_manager_test_support.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace pm_testing;

struct Line {
  boost::asio::io_context io;
  std::vector<ManagedNode> nodes;  // peer ids 1..n in line order
};

std::uint32_t id_at(std::size_t i) { return static_cast<std::uint32_t>(i + 1); }

// n nodes, node i linked to node i+1; every node's route names the neighbour towards each other node and records
// every node's static key, as a converged route does.
void build_line(Line& line, std::size_t n, bool secure) {
  for (std::size_t i = 0; i < n; ++i) {
    ManagedSpec spec;
    spec.node.peer_id = id_at(i);
    spec.node.secure = secure;
    spec.ipv4 = "10.0.0." + std::to_string(i + 1) + "/24";
    spec.encrypt = !secure;
    line.nodes.push_back(make_managed(line.io, spec));
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto [dialled, accepted] = connect(line.io, line.nodes[i], line.nodes[i + 1]);
    ASSERT_TRUE(dialled) << dialled.error().message();
    ASSERT_TRUE(accepted) << accepted.error().message();
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto& table = line.nodes[i].route->table();
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      if (j + 1 != i && j != i + 1) table.set_next_hop(id_at(j), id_at(j < i ? i - 1 : i + 1));
      peer_rpc::RoutePeerInfo info;
      info.set_peer_id(id_at(j));
      info.set_noise_static_pubkey(peer_testing::key_text(line.nodes[j].node.keys.public_key()));
      table.set_peer_info(info);
    }
  }
}

awaitable<proto::RpcResult<api::instance::ListPeerResponse>> list_peers_of(PeerManagerPtr from, std::uint32_t to) {
  api::instance::PeerManageRpcClient client(
      std::make_shared<rpc::ScopedRpcClient>(from->get_peer_rpc_mgr()->client().scoped(from->my_peer_id(), to, "net")),
      "net");
  proto::BaseController controller;
  controller.timeout_ms = 5000;
  auto reply = co_await client.list_peer(controller, api::instance::ListPeerRequest{});
  co_return reply;
}

TEST(PeerManagerRelay, ACallCrossesEveryNodeOfALineToItsFarEnd) {
  struct Case {
    std::size_t hops;
    bool secure;
  };
  const Case cases[] = {{3, true}, {4, true}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops, " + (c.secure ? "secure" : "cipher"));
    velmora::log::ScopedLogCapture logs;
    Line line;
    build_line(line, c.hops + 1, c.secure);
    if (testing::Test::HasFatalFailure()) return;
    auto& first = line.nodes.front();
    auto& last = line.nodes.back();
    last.pm->get_peer_rpc_mgr()->server().registry()->register_service(
        std::make_shared<PeerManagerRpcService>(last.pm, "test-version"), "net");

    auto reply = run_coro(line.io, list_peers_of(first.pm, last.pm->my_peer_id()), kStop);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->peer_infos_size(), 1);
    EXPECT_EQ(reply->peer_infos(0).peer_id(), id_at(c.hops - 1));  // the far end's only peer is its neighbour

    // A second call rides the session the first one agreed.
    auto again = run_coro(line.io, list_peers_of(first.pm, last.pm->my_peer_id()), kStop);
    ASSERT_TRUE(again) << again.error().message();

    EXPECT_EQ(logs.count("packet is already encrypted"), 0u);
    if (!c.secure) continue;
    const std::uint32_t a = first.pm->my_peer_id();
    const std::uint32_t z = last.pm->my_peer_id();
    auto a_to_z = first.pm->get_session_store()->get_session({z, "net"});
    auto z_to_a = last.pm->get_session_store()->get_session({a, "net"});
    ASSERT_TRUE(a_to_z && z_to_a);
    EXPECT_EQ(a_to_z->datagram().current_root_key(), z_to_a->datagram().current_root_key());
    // Every node in between holds its two neighbours' sessions and nothing of the ends' pair.
    for (std::size_t i = 1; i + 1 < line.nodes.size(); ++i) {
      SCOPED_TRACE("node " + std::to_string(id_at(i)));
      auto store = line.nodes[i].pm->get_session_store();
      EXPECT_EQ(store->len(), 2u);
      for (std::uint32_t end : {a, z}) {
        if (end == id_at(i - 1) || end == id_at(i + 1)) continue;
        EXPECT_EQ(store->get_session({end, "net"}), nullptr);
      }
      EXPECT_EQ(line.nodes[i].pm->get_relay_peer_map()->handshake_tasks_started(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarnwick::peers

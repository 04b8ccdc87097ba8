// The link-state route inside real peer managers: three nodes in a line over ring tunnels, on a manual clock. The
// ends learn each other through the middle node, and peer RPC from one end reaches the other through it.
#include "peer_manager_test_support.hpp"

#include "tarnwick/peers/peer_ospf_route.hpp"

namespace tarnwick::peers {
namespace {

using namespace std::chrono_literals;
using pm_testing::kStop;
using pm_testing::ManagedNode;
using velmora::testing::run_coro;

ManagedNode make_routed(boost::asio::io_context& io, std::uint32_t id, const char* ipv4, velmora::async::Clock& clock) {
  ManagedNode m;
  peer_testing::NodeSpec spec;
  spec.peer_id = id;
  m.node = peer_testing::make_node(spec, clock);
  m.node.config->set_ipv4(velmora::net::parse_ipv4_inet(ipv4).value());
  auto [tx, rx] = PeerManager::make_nic_channel(64);
  m.nic.emplace(std::move(rx));
  PeerManager::Options options;
  options.my_peer_id = id;
  options.route_factory = peer_ospf_route_factory(io.get_executor());
  auto created = PeerManager::create(m.node.ctx, std::move(tx), io.get_executor(), std::move(options));
  EXPECT_TRUE(created) << (created ? "" : created.error().message());
  m.pm = created.value();
  run_coro(io, m.pm->run(), kStop);
  return m;
}

TEST(RouteInPeerManager, LineOfThreeRoutesThroughTheMiddle) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto a = make_routed(io, 1, "10.0.0.1/24", clock);
  auto b = make_routed(io, 2, "10.0.0.2/24", clock);
  auto c = make_routed(io, 3, "10.0.0.3/24", clock);
  ASSERT_TRUE(pm_testing::connect(io, a, b).first);
  ASSERT_TRUE(pm_testing::connect(io, b, c).first);
  auto route_of = [](ManagedNode& n) { return std::dynamic_pointer_cast<PeerRoute>(n.pm->get_route()); };
  ASSERT_TRUE(route_of(a)) << "the manager did not install the link-state route";
  bool converged = false;
  for (int step = 0; step < 600 && !converged; ++step) {
    clock.advance(50ms);
    converged = route_of(a)->service_impl()->route_table.valid_next_hop(3) &&
                route_of(c)->service_impl()->route_table.valid_next_hop(1);
  }
  ASSERT_TRUE(converged);
  EXPECT_EQ(route_of(a)->service_impl()->route_table.valid_next_hop(3)->next_hop_peer_id, 2u);
  EXPECT_EQ(run_coro(io, route_of(a)->get_peer_id_by_ipv4(boost::asio::ip::make_address_v4("10.0.0.3")), kStop), 3u);

  // Peer RPC from one end reaches the other through the middle: the far responder answers, and refuses the sync
  // because the caller is not a direct neighbour of it.
  auto call = [](std::shared_ptr<rpc::PeerRpcManager> rpc) -> boost::asio::awaitable<proto::RpcResult<peer_rpc::SyncRouteInfoResponse>> {
    auto scoped = std::make_shared<rpc::ScopedRpcClient>(rpc->client().scoped(1, 3, "net"));
    peer_rpc::OspfRouteRpcClient client(scoped);
    peer_rpc::SyncRouteInfoRequest request;
    request.set_my_peer_id(1);
    proto::BaseController controller;
    controller.timeout_ms = 3000;
    co_return co_await client.sync_route_info(controller, request);
  };
  auto answer = run_coro(io, call(a.pm->get_peer_rpc_mgr()), kStop);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->error(), peer_rpc::Stopped);
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::peers

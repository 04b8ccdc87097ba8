// The link-state route inside real peer managers: three nodes in a line over ring tunnels, on a manual clock. The
// ends learn each other through the middle node, and peer RPC from one end reaches the other through it. Public
// IPv6 leases over the same line: the ends take addresses from a provider in the middle, learn each other's, and
// drop theirs when the provider goes.
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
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

std::string text_of(const std::optional<velmora::net::Ipv6Inet>& a) { return a ? velmora::net::to_string(*a) : "none"; }

TEST(RouteInPeerManager, PublicIpv6LeasesTakenPublishedAndDroppedWithTheProvider) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto a = make_routed(io, 1, "10.0.0.1/24", clock);
  auto b = make_routed(io, 2, "10.0.0.2/24", clock);
  auto c = make_routed(io, 3, "10.0.0.3/24", clock);
  // The middle node announces the provider role and its prefix by the context's own switches (the instance's
  // provider role is refused in this build); the ends ask for addresses.
  const auto prefix = velmora::net::parse_ipv6_inet("2001:db8:1::/64").value();
  b.node.ctx->set_ipv6_public_addr_provider(true);
  b.node.ctx->set_public_ipv6(prefix);
  a.node.config->set_ipv6_public_addr_auto(true);
  c.node.config->set_ipv6_public_addr_auto(true);
  auto events = a.node.ctx->subscribe();
  std::vector<std::string> seen;
  const auto drain = [&] {
    for (;;) {
      auto e = events.try_recv();
      if (!e) {
        if (e.error().code != velmora::async::RecvErrc::empty) ADD_FAILURE() << "the event bus lagged or closed";
        return;
      }
      if (auto* changed = std::get_if<global_ctx::event::PublicIpv6Changed>(&*e))
        seen.push_back("changed " + text_of(changed->previous) + " -> " + text_of(changed->current));
      if (auto* updated = std::get_if<global_ctx::event::PublicIpv6RoutesUpdated>(&*e))
        seen.push_back("routes +" + std::to_string(updated->added.size()) + " -" + std::to_string(updated->removed.size()));
    }
  };
  ASSERT_TRUE(pm_testing::connect(io, a, b).first);
  ASSERT_TRUE(pm_testing::connect(io, b, c).first);
  auto route_of = [](ManagedNode& n) { return std::dynamic_pointer_cast<PeerRoute>(n.pm->get_route()); };
  auto own = [&](ManagedNode& n) { return run_coro(io, route_of(n)->get_my_public_ipv6_addr(), kStop); };
  auto routes = [&](ManagedNode& n) { return run_coro(io, route_of(n)->list_public_ipv6_routes(), kStop); };
  bool settled = false;
  for (int step = 0; step < 1200 && !settled; ++step) {
    clock.advance(50ms);
    drain();
    settled = own(a) && own(c) && routes(a).size() == 1 && routes(c).size() == 1;
  }
  ASSERT_TRUE(settled) << "a: " << text_of(own(a)) << ", c: " << text_of(own(c));
  const auto addr_a = *own(a);
  const auto addr_c = *own(c);
  EXPECT_NE(addr_a, addr_c);
  EXPECT_TRUE(prefix.network().contains(addr_a.address) && prefix.network().contains(addr_c.address));
  EXPECT_EQ(addr_a.prefix_len, 128);
  EXPECT_EQ(*routes(a).begin(), addr_c.network()) << "each end routes the other's address";
  EXPECT_EQ(*routes(c).begin(), addr_a.network());
  EXPECT_EQ(text_of(a.node.ctx->get_public_ipv6_lease_addr()), text_of(addr_a));
  EXPECT_EQ(a.node.ctx->get_public_ipv6_routes(), std::set<velmora::net::Ipv6Addr>{addr_c.address});
  EXPECT_EQ(run_coro(io, route_of(a)->get_public_ipv6_gateway(), kStop), 2u);
  const auto table = route_of(b)->public_ipv6()->snapshot_lease_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->leases.size(), 2u);
  EXPECT_FALSE(own(b)) << "the provider holds no client lease";
  // The management view of the provider lists both leases by peer id; an end lists nothing.
  const auto info = run_coro(io, route_of(b)->list_public_ipv6_info(), kStop);
  ASSERT_EQ(info.provider_leases_size(), 2);
  EXPECT_EQ(velmora::net::to_string(proto::to_inet(info.provider_prefix()).value()), "2001:db8:1::/64");
  EXPECT_EQ(info.provider_leases(0).peer_id(), 1u);
  EXPECT_EQ(velmora::net::to_string(proto::to_inet(info.provider_leases(0).leased_addr()).value()), velmora::net::to_string(addr_a));
  EXPECT_EQ(info.provider_leases(1).peer_id(), 3u);
  EXPECT_EQ(velmora::net::to_string(proto::to_inet(info.provider_leases(1).leased_addr()).value()), velmora::net::to_string(addr_c));
  const auto end_info = run_coro(io, route_of(a)->list_public_ipv6_info(), kStop);
  EXPECT_FALSE(end_info.has_provider_prefix());
  EXPECT_EQ(end_info.provider_leases_size(), 0);
  // The middle node announces both leases in the route records it passes on.
  auto record_a = run_coro(io, route_of(c)->get_peer_info(1), kStop);
  ASSERT_TRUE(record_a && record_a->has_ipv6_public_addr_lease());
  EXPECT_EQ(velmora::net::to_string(proto::to_inet(record_a->ipv6_public_addr_lease()).value()), velmora::net::to_string(addr_a));

  // The provider stops announcing the role: both ends drop their leases and each other's addresses.
  b.node.ctx->set_ipv6_public_addr_provider(false);
  bool dropped = false;
  for (int step = 0; step < 1200 && !dropped; ++step) {
    clock.advance(50ms);
    drain();
    dropped = !own(a) && !own(c) && routes(a).empty() && routes(c).empty();
  }
  EXPECT_TRUE(dropped) << "a: " << text_of(own(a)) << ", c: " << text_of(own(c));
  EXPECT_FALSE(a.node.ctx->get_public_ipv6_lease_addr());
  EXPECT_FALSE(run_coro(io, route_of(a)->get_public_ipv6_gateway(), kStop));

  // The context's bus saw the own address come and go and the other end's address added and removed.
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"changed none -> " + text_of(addr_a), "routes +1 -0",
                                            "changed " + text_of(addr_a) + " -> none", "routes +0 -1"}));
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::peers

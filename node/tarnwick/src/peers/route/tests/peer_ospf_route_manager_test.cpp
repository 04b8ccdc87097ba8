// The link-state route inside real peer managers: three nodes in a line over ring tunnels, on a manual clock. The
// ends learn each other through the middle node, and peer RPC from one end reaches the other through it. Public
// IPv6 leases over the same line: the ends take addresses from a provider in the middle, learn each other's, and
// drop theirs when the provider goes. The ACL's source check on the middle node against the IPv4 and IPv6
// addresses its route learnt.
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "../../tests/peer_manager_test_support.hpp"

#include "tarnwick/route/peer_ospf_route.hpp"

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

// An IP packet (UDP header, no payload) from `src` to `dst`, either family.
std::vector<std::uint8_t> udp_packet(const std::string& src, const std::string& dst) {
  const auto s = boost::asio::ip::make_address(src);
  const auto d = boost::asio::ip::make_address(dst);
  std::vector<std::uint8_t> p;
  if (s.is_v4()) {
    p.assign(28, 0);
    p[0] = 0x45;
    p[3] = 28;
    p[8] = 64;
    p[9] = 17;
    const auto sb = s.to_v4().to_bytes(), db = d.to_v4().to_bytes();
    std::copy(sb.begin(), sb.end(), p.begin() + 12);
    std::copy(db.begin(), db.end(), p.begin() + 16);
  } else {
    p.assign(48, 0);
    p[0] = 0x60;
    p[5] = 8;
    p[6] = 17;
    p[7] = 64;
    const auto sb = s.to_v6().to_bytes(), db = d.to_v6().to_bytes();
    std::copy(sb.begin(), sb.end(), p.begin() + 8);
    std::copy(db.begin(), db.end(), p.begin() + 24);
  }
  const std::size_t udp = p.size() - 8;
  p[udp] = 0x13;  // ports 5000 -> 5001
  p[udp + 1] = 0x88;
  p[udp + 2] = 0x13;
  p[udp + 3] = 0x89;
  p[udp + 5] = 8;
  return p;
}

// The source check of the ACL against what the link-state route learnt: a packet whose source is the virtual
// address (IPv4 or IPv6) of a peer other than the one that sent it is dropped, on the chain its destination picks,
// before rules that would allow it; the owner's own packets and sources nobody announces pass.
TEST(RouteInPeerManager, TheAclDropsSourcesTheRouteKnowsAsAnotherPeersOnBothFamilies) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto a = make_routed(io, 1, "10.0.0.1/24", clock);
  auto b = make_routed(io, 2, "10.0.0.2/24", clock);
  auto c = make_routed(io, 3, "10.0.0.3/24", clock);
  a.node.config->set_ipv6(velmora::net::parse_ipv6_inet("fd00:5::1/64").value());
  b.node.config->set_ipv6(velmora::net::parse_ipv6_inet("fd00:5::2/64").value());
  c.node.config->set_ipv6(velmora::net::parse_ipv6_inet("fd00:5::3/64").value());
  ASSERT_TRUE(pm_testing::connect(io, a, b).first);
  ASSERT_TRUE(pm_testing::connect(io, b, c).first);
  auto route_of = [](ManagedNode& n) { return std::dynamic_pointer_cast<PeerRoute>(n.pm->get_route()); };
  const auto v6 = [](const char* text) { return boost::asio::ip::make_address(text); };
  bool learnt = false;
  for (int step = 0; step < 600 && !learnt; ++step) {
    clock.advance(50ms);
    learnt = route_of(b)->virtual_ip_owner_now(v6("fd00:5::1")) == 1u &&
             route_of(b)->virtual_ip_owner_now(v6("fd00:5::3")) == 3u &&
             route_of(b)->virtual_ip_owner_now(v6("10.0.0.3")) == 3u;
  }
  ASSERT_TRUE(learnt) << "b's route never listed both neighbours' addresses";

  ::acl::Acl acl;
  for (const auto type : {::acl::Inbound, ::acl::Forward}) {
    auto* chain = acl.mutable_acl_v1()->add_chains();
    chain->set_chain_type(type);
    chain->set_enabled(true);
    chain->set_default_action(::acl::Allow);
  }
  auto& filter = *b.pm->acl_filter();
  filter.reload_rules(acl);
  struct Case {
    const char* name;
    std::uint32_t from;
    std::string src, dst;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"c's own IPv6 packet to b", 3, "fd00:5::3", "fd00:5::2", true},
      {"a claiming c's IPv6 address, to b", 1, "fd00:5::3", "fd00:5::2", false},
      {"c claiming a's IPv6 address, to a network behind b", 3, "fd00:5::1", "fd00:9::7", false},
      {"a with an IPv6 source nobody announces", 1, "fd00:9::8", "fd00:5::2", true},
      {"a's own IPv4 packet to b", 1, "10.0.0.1", "10.0.0.2", true},
      {"a claiming c's IPv4 address, to b", 1, "10.0.0.3", "10.0.0.2", false},
  };
  std::uint64_t inbound_drops = 0, forward_drops = 0;
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    const auto ip = udp_packet(c_.src, c_.dst);
    auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip));
    packet.fill_peer_manager_header(c_.from, 2, tunnel::PacketType::Data);
    EXPECT_EQ(filter.filter_packet(packet, AclFilter::Way::Receive), c_.passes);
    if (!c_.passes) ++(c_.dst == "fd00:9::7" ? forward_drops : inbound_drops);
  }
  const auto stats = filter.processor()->stats();
  const auto count = [&](const char* key) {
    auto it = stats.global().find(key);
    return it == stats.global().end() ? 0u : it->second;
  };
  EXPECT_EQ(count("InboundPacketsDropped"), inbound_drops);
  EXPECT_EQ(count("ForwardPacketsDropped"), forward_drops);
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

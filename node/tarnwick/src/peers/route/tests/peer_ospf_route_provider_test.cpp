// PeerRoute's provider operations over a database filled by hand (no RPC manager: open keeps only the interface).
#include "route_test_support.hpp"

#include <boost/asio/io_context.hpp>

#include "tarnwick/route/peer_ospf_route.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peers {
namespace {

namespace asio = boost::asio;

// Member order matters: route is built from f.ctx and io's executor, so both must be declared
// before it. Destruction runs in reverse, and the fixture lets go of its route before io.
struct ProviderFixture {
  testing::RouteFixture f{1};
  asio::io_context io;
  std::shared_ptr<PeerRoute> route = PeerRoute::create(1, f.ctx, nullptr, io.get_executor());
  // The fixture's own service is dropped. The tests work on the one inside the route, which s()
  // returns.
  ProviderFixture() { f.svc.reset(); }
  PeerRouteServiceImpl& s() { return *route->service_impl(); }
  // Stores a record and its one-way links under the same version number. A link back exists only
  // if the other peer's put lists it.
  peer_rpc::RoutePeerInfo& put(std::uint32_t peer, std::uint32_t version, std::initializer_list<std::uint32_t> conns) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(peer);
    r.set_version(version);
    *r.mutable_last_update() = proto::timestamp_message(f.clock.wall_now());
    // This lock is held until return, with the connection map's lock nested inside it. The version
    // therefore rises before the record is in, but a reader that takes this lock cannot look in
    // between.
    std::unique_lock a(s().synced_route_info.peer_infos_mutex);
    {
      std::unique_lock b(s().synced_route_info.conn_map_mutex);
      s().synced_route_info.conn_map.insert(peer, RouteConnInfo{std::set<std::uint32_t>(conns), version, {}});
    }
    s().synced_route_info.version.inc();
    s().synced_route_info.peer_infos.insert(peer, r);
    // The reference points into the stored map, and edits through it neither take the lock nor
    // raise the version. The tests finish their edits before the next put or the first table
    // build.
    return *s().synced_route_info.peer_infos.find_mutable(peer);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return velmora::testing::run_coro(io, std::move(a));
  }
};

TEST(RouteProvider, PoliciesReadTheirOwnTablesAndRoutesListOnlyValidPeers) {
  ProviderFixture p;
  p.put(1, 1, {2, 3});
  auto& two = p.put(2, 1, {4});
  two.mutable_ipv4_addr()->set_addr(0x0a000002);
  two.set_network_length(0);
  two.set_tarnwick_version("2.1.0");
  p.put(3, 1, {2, 4});
  p.put(4, 1, {});
  auto calc = std::make_shared<testing::CostTable>();
  // By latency, 1->3->2 costs 2 against 10 for the direct link, and 1->3->4 costs 2 against 11
  // through 2.
  calc->costs = {{{1, 2}, 10}, {{1, 3}, 1}, {{3, 2}, 1}, {{2, 4}, 1}, {{3, 4}, 1}};
  EXPECT_TRUE(p.run(p.route->open(nullptr)));
  const auto v = p.s().synced_route_info.version.get();
  p.run(p.route->set_route_cost_fn(calc));
  // New costs change the best paths although no record changed, so the version has to move for
  // tables built earlier to count as outdated.
  EXPECT_EQ(p.s().synced_route_info.version.get(), v + 1);
  // Least cost reaches 2 and 4 through 3; least hops keeps the direct link to 2.
  EXPECT_EQ(p.run(p.route->get_next_hop_with_policy(4, NextHopPolicy::LeastCost)), 3u);
  EXPECT_EQ(p.run(p.route->get_next_hop_with_policy(2, NextHopPolicy::LeastCost)), 3u);
  EXPECT_EQ(p.run(p.route->get_next_hop(2)), 2u);
  auto routes = p.run(p.route->list_routes());
  ASSERT_EQ(routes.size(), 3u);  // not ourselves
  EXPECT_EQ(routes[0].peer_id(), 2u);
  EXPECT_EQ(routes[0].ipv4_addr().network_length(), 24u);  // stored as 0: shown as 24
  EXPECT_EQ(routes[0].cost(), 1);
  EXPECT_EQ(routes[0].path_latency(), 10);
  // The path 1->3->2 has two hops and a latency of 2, while the direct link above shows one hop
  // and a latency of 10.
  EXPECT_EQ(routes[0].cost_latency_first(), 2);
  EXPECT_EQ(routes[0].next_hop_peer_id_latency_first(), 3u);
  EXPECT_EQ(routes[0].version(), "2.1.0");  // the program's version text, not the record's version 1
  // A peer that became unreachable at a later version is answered as absent while its entry still exists.
  {
    std::unique_lock lock(p.s().synced_route_info.conn_map_mutex);
    // Peers 2 and 3 lose their outgoing links, which were the only ways to 4. Both stay reachable
    // themselves, because record 1 still lists them.
    p.s().synced_route_info.conn_map.insert(2, RouteConnInfo{{}, 2, {}});
    p.s().synced_route_info.conn_map.insert(3, RouteConnInfo{{}, 2, {}});
  }
  p.s().synced_route_info.version.inc();
  p.s().rebuild_route_tables();
  // The map keeps the outdated entry for 4, so finding a key there does not prove a route. The
  // provider operations filter such entries out, and the list shrinks to 2 and 3.
  EXPECT_TRUE(p.s().route_table.next_hop_map.contains(4));
  EXPECT_EQ(p.run(p.route->get_next_hop(4)), std::nullopt);
  EXPECT_EQ(p.run(p.route->list_routes()).size(), 2u);
}

// Calling mutable_feature_flag creates the flags even when the value set is false, which is what
// separates peer 3 from peer 4. Peer 9 was never put and has no record at all.
TEST(RouteProvider, ThePublicServerMarkAgreesWithTheRecordsFeatureFlags) {
  ProviderFixture p;
  p.put(1, 1, {2, 3, 4});
  p.put(2, 1, {1}).mutable_feature_flag()->set_is_public_server(true);
  p.put(3, 1, {1}).mutable_feature_flag()->set_is_public_server(false);
  p.put(4, 1, {1});
  EXPECT_TRUE(p.run(p.route->open(nullptr)));
  p.s().rebuild_route_tables();
  const std::pair<std::uint32_t, PublicServerMark> cases[] = {{2, PublicServerMark::PublicServer},
                                                              {3, PublicServerMark::NotPublicServer},
                                                              {4, PublicServerMark::NoFeatureFlags},
                                                              {9, PublicServerMark::NoRecord}};
  for (const auto& [peer, mark] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(p.run(p.route->get_public_server_mark(peer)), mark);
    auto info = p.run(p.route->get_peer_info(peer));
    // The mark and the record lookup must agree: only NoRecord goes with an absent record, while
    // missing flags still come with one.
    ASSERT_EQ(info.has_value(), mark != PublicServerMark::NoRecord);
  }
}

TEST(RouteProvider, ProxyNetworksForeignSummaryAndGroups) {
  ProviderFixture p;
  auto& me = p.put(1, 1, {2, 3});
  me.add_proxy_cidrs("10.9.0.0/16");
  auto& two = p.put(2, 1, {1});
  two.add_proxy_cidrs("10.1.0.0/16");
  two.add_proxy_cidrs("fd10::/32");
  auto& three = p.put(3, 1, {1});
  three.add_proxy_cidrs("10.1.0.0/16");
  p.s().rebuild_route_tables();
  auto nets = p.run(p.route->list_proxy_cidrs());
  ASSERT_EQ(nets.size(), 1u);  // ours left out, the shared one once
  EXPECT_EQ(velmora::net::to_string(nets[0]), "10.1.0.0/16");
  EXPECT_EQ(p.run(p.route->list_proxy_cidrs_v6()).size(), 1u);

  // This entry carries two foreign peers and is stored for both "a" and "c", while "b" gets an
  // empty one.
  peer_rpc::ForeignNetworkRouteInfoEntry served;
  served.add_foreign_peer_ids(7);
  served.add_foreign_peer_ids(8);
  p.s().synced_route_info.foreign_network.insert({2, "a"}, served);
  p.s().synced_route_info.foreign_network.insert({2, "b"}, peer_rpc::ForeignNetworkRouteInfoEntry{});
  p.s().synced_route_info.foreign_network.insert({9, "c"}, served);  // 9 has no next hop
  auto summary = p.run(p.route->get_foreign_network_summary());
  // Both networks of peer 2 count, but the empty "b" adds no peers, so the sums are 2 networks and
  // 2 + 0 peers.
  EXPECT_EQ(summary.info_map().at(2).network_count(), 2u);
  EXPECT_EQ(summary.info_map().at(2).peer_count(), 2u);
  EXPECT_EQ(summary.info_map().at(2).peer_id(), 0u);
  auto infos = p.run(p.route->list_foreign_network_infos());
  // Only "a" is listed: "b" has no foreign peers, and "c" belongs to the unreachable peer 9.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].first.network_name(), "a");

  // A peer without groups yields a pointer to an empty list, not null, and callers dereference it
  // directly. An address nobody owns gives the same answer below.
  EXPECT_TRUE(p.route->get_peer_groups(2)->empty());
  p.s().synced_route_info.set_group_trust(2, {{"ops", "proof"}});
  // Only the group's name comes back, not the proof stored with it.
  EXPECT_EQ(*p.route->get_peer_groups(2), (std::vector<std::string>{"ops"}));
  EXPECT_TRUE(p.run(p.route->get_peer_groups_by_ipv4(asio::ip::make_address_v4("192.0.2.1")))->empty());
  EXPECT_NE(p.run(p.route->dump()).find("PeerRoute { my_peer_id: 1"), std::string::npos);
  // Neither the secret nor its digest shows: a legacy handshake that presents the digest is admitted.
  const auto dump = p.run(p.route->dump());
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  const auto digest = p.f.config->get_network_identity().effective_digest();
  ASSERT_TRUE(digest);
  const std::string hex = velmora::to_hex(*digest);
  const std::string upper = velmora::to_hex(*digest, velmora::HexCase::Upper);
  // Sixteen hex digits cover the first 8 bytes, so a shortened print of the digest is caught too.
  // The checks after it look for the same bytes in upper case and raw.
  EXPECT_EQ(dump.find(hex.substr(0, 16)), std::string::npos) << dump;
  EXPECT_EQ(dump.find(upper.substr(0, 16)), std::string::npos);
  EXPECT_EQ(dump.find(std::string(digest->begin(), digest->begin() + 8)), std::string::npos);
  // The identity still appears by its network name, so the searches above did not pass merely
  // because the dump left it out.
  EXPECT_NE(dump.find("network_name: \"net\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::peers

// The route's answers over whole random databases, read through PeerRoute's provider operations and the tables,
// checked by networkx (next hops, path lengths, latencies of both tables) and Python's ipaddress module (address and
// network owners, the proxied-network list, longest-prefix lookups).
#include "route_test_support.hpp"

#include <boost/asio/io_context.hpp>

#include <random>
#include <sstream>

#include "tarnwick/route/peer_ospf_route.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peers {
namespace {

namespace asio = boost::asio;

// Shifts out one byte at a time from the top, so 0x0a010203 becomes 10.1.2.3. The owner map is
// keyed by host-order integers, while the oracle's input carries addresses as text.
std::string dotted(std::uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 255) + "." +
         std::to_string((host_order >> 8) & 255) + "." + std::to_string(host_order & 255);
}

// Texts peers announce: networks that nest and overlap across families, a host without length, and ones that
// must not parse (host bits set, a length too long, no address at all).
const std::vector<std::string> kProxyTexts = {
    "10.0.0.0/8",    "10.1.0.0/16",    "10.1.2.0/24",  "10.1.2.3",     "10.1.2.128/25", "192.168.0.0/16",
    "192.168.7.0/24", "0.0.0.0/0",     "fd00::/8",     "fd00:1::/32",  "fd00:1:2::/48", "10.1.2.3/24",
    "10.1.2.0/33",   "garbage",        "fd00::1/8"};
// Up to 16 peers draw from these four addresses, so several peers often announce the same one and
// the choice of owner is put to work.
const std::vector<std::string> kAddresses = {"10.1.2.3", "10.1.2.200", "10.9.9.9", "192.168.7.1"};

// Each round fills one database and writes both the input (peer, conn and cost lines) and the
// route's answers to the same text. The oracle runs once, after the loop, over all the cases
// together.
TEST(RouteTableOracle, AnswersOfBothTablesMatchNetworkxAndIpaddressOnRandomDatabases) {
  // The seed and plain remainders keep the draws repeatable. An extra draw anywhere in the loop
  // shifts all the databases after it.
  std::mt19937 rng(20261221);
  std::ostringstream in;
  constexpr int kCases = 80;
  for (int round = 0; round < kCases; ++round) {
    testing::RouteFixture f{1};
    asio::io_context io;
    const std::uint32_t n = 1 + rng() % 16;
    std::vector<std::uint32_t> ids;
    // Repeats until the ids are distinct. It ends because at most 16 are wanted out of 60.
    while (ids.size() < n) {
      const std::uint32_t id = 1 + rng() % 60;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    const std::uint32_t me = ids[rng() % n];
    f.svc.reset();
    auto route = PeerRoute::create(me, f.ctx, nullptr, io.get_executor());
    auto& s = *route->service_impl();
    auto& db = s.synced_route_info;
    in << "case " << me << '\n';

    auto calc = std::make_unique<testing::CostTable>();
    // In these rounds calc stays empty and no cost lines are written.
    const bool unit_costs = round % 3 == 0;  // every third database: all links cost 1 (many ties)
    for (const auto p : ids) {
      peer_rpc::RoutePeerInfo r;
      r.set_peer_id(p);
      // Our own record never gets version 0, since the short circuit on p != me leads straight to
      // a version from 1 to 5.
      const std::uint32_t version = p != me && rng() % 10 == 0 ? 0 : 1 + rng() % 5;  // some placeholders
      r.set_version(version);
      const bool avoids = p != me && rng() % 5 == 0;
      r.mutable_feature_flag()->set_avoid_relay_data(avoids);
      *r.mutable_last_update() = proto::timestamp_message(f.clock.wall_now());
      // The dash holds the address field's place, because the zero to two network texts after it
      // vary in number.
      std::string ipv4 = "-";
      if (rng() % 3 != 0) {
        ipv4 = kAddresses[rng() % kAddresses.size()];
        *r.mutable_ipv4_addr() = proto::ipv4_message(*velmora::net::parse_ipv4_addr(ipv4));
      }
      const auto texts = rng() % 3;
      for (std::uint32_t t = 0; t < texts; ++t) r.add_proxy_cidrs(kProxyTexts[rng() % kProxyTexts.size()]);
      in << "peer " << p << ' ' << version << ' ' << avoids << ' ' << ipv4;
      for (const auto& t : r.proxy_cidrs()) in << ' ' << t;
      in << '\n';

      std::set<std::uint32_t> conns;
      const auto degree = rng() % 6;
      // Links are one-way: only p's own list gains d. The set swallows repeats, so a degree of 5
      // may leave fewer links.
      for (std::uint32_t k = 0; k < degree; ++k) {
        // Mostly peers of the database, sometimes one without a record.
        const std::uint32_t d = rng() % 8 == 0 ? 100 + rng() % 5 : ids[rng() % n];
        if (d != p) conns.insert(d);
      }
      in << "conn " << p;
      for (const auto d : conns) in << ' ' << d;
      in << '\n';
      if (!unit_costs)
        for (const auto d : conns) {
          // Costs run from 0 to 9, so free links occur too. The key is the ordered pair, and the
          // opposite direction gets its own draw.
          const std::int32_t c = static_cast<std::int32_t>(rng() % 10);
          calc->costs[{p, d}] = c;
          in << "cost " << p << ' ' << d << ' ' << c << '\n';
        }
      {
        // The two maps are filled under their own locks, one after the other, and the locks are
        // never held together here.
        std::unique_lock a(db.peer_infos_mutex);
        db.peer_infos.insert(p, r);
      }
      {
        std::unique_lock b(db.conn_map_mutex);
        db.conn_map.insert(p, RouteConnInfo{conns, 1, f.clock.wall_now()});
      }
    }
    // The version rises once, after the whole database is in. No rebuild is called by hand, so the
    // answers below depend on the provider operations bringing the tables up to date.
    db.version.inc();
    velmora::testing::run_coro(io, route->set_route_cost_fn(std::move(calc)));

    for (const auto& r : velmora::testing::run_coro(io, route->list_routes())) {
      in << "route " << r.peer_id() << ' ' << r.next_hop_peer_id() << ' ' << r.cost() << ' ' << r.path_latency();
      // The latency-first fields are absent when that table has no next hop for the peer. Three
      // dashes then stand for the three values, which keeps the line's field count equal.
      if (r.has_next_hop_peer_id_latency_first())
        in << ' ' << r.next_hop_peer_id_latency_first() << ' ' << r.cost_latency_first() << ' '
           << r.path_latency_latency_first() << '\n';
      else
        in << " - - -\n";
      // The provider's next hops agree with the route list.
      EXPECT_EQ(velmora::testing::run_coro(io, route->get_next_hop(r.peer_id())), r.next_hop_peer_id());
      EXPECT_EQ(velmora::testing::run_coro(io, route->get_next_hop_with_policy(r.peer_id(), NextHopPolicy::LeastCost)),
                r.has_next_hop_peer_id_latency_first() ? std::optional(r.next_hop_peer_id_latency_first())
                                                       : std::nullopt);
    }
    in << "self";
    // The route list leaves out this node, so its own entry in each table is written separately.
    for (const auto* table : {&s.route_table, &s.route_table_with_cost}) {
      auto own = table->valid_next_hop(me);
      ASSERT_TRUE(own) << "round " << round;
      in << ' ' << own->next_hop_peer_id << ' ' << own->path_len << ' ' << own->path_latency;
    }
    in << '\n';
    // The number tags each owner and cidr line with its table: 0 for route_table, 1 for
    // route_table_with_cost.
    int t = 0;
    for (const auto* table : {&s.route_table, &s.route_table_with_cost}) {
      table->ipv4_peer_id_map.for_each([&](const std::uint32_t& a, const OwnerVersion& o) {
        in << "owner4 " << t << ' ' << dotted(a) << ' ' << o.peer_id << '\n';
      });
      for (const auto& [net, o] : table->cidr_peer_id_map.load()->entries())
        in << "cidr " << t << ' ' << velmora::net::to_string(net) << ' ' << o.peer_id << '\n';
      for (const auto& [net, o] : table->cidr_v6_peer_id_map.load()->entries())
        in << "cidr " << t << ' ' << velmora::net::to_string(net) << ' ' << o.peer_id << '\n';
      ++t;
    }
    for (const auto& net : velmora::testing::run_coro(io, route->list_proxy_cidrs()))
      in << "proxy " << velmora::net::to_string(net) << '\n';
    for (const auto& net : velmora::testing::run_coro(io, route->list_proxy_cidrs_v6()))
      in << "proxy " << velmora::net::to_string(net) << '\n';
    for (const auto* probe : {"10.1.2.3", "10.1.2.7", "10.1.2.200", "10.1.9.1", "10.200.0.1", "192.168.7.1",
                              "192.168.8.1", "172.16.0.1"}) {
      // A lookup without an owner is written as a dash, so misses are compared as well as hits.
      auto owner = velmora::testing::run_coro(io, route->get_peer_id_by_ipv4(asio::ip::make_address_v4(probe)));
      in << "lookup " << probe << ' ' << (owner ? std::to_string(*owner) : std::string("-")) << '\n';
    }
    in << "end\n";
  }
  auto result = velmora::testing::run_oracle("route_table_oracle.py", {}, in.str());
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // The count in the reply shows that the oracle got through all 80 cases and did not stop early
  // on a shortened input.
  EXPECT_EQ(result.out, "ok " + std::to_string(kCases) + "\n");
}

}  // namespace
}  // namespace tarnwick::peers

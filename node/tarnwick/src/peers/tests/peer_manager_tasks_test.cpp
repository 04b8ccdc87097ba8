// The manager's maintenance tasks on the manual clock, and its management services (their JSON read by Python).
#include <gtest/gtest.h>

#include "peer_manager_test_support.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace pm_testing;
using namespace std::chrono_literals;

ManagedSpec spec_with_flags(std::uint32_t id, std::function<void(::common::FlagsInConfig&)> flags = {}) {
  ManagedSpec s;
  s.node.peer_id = id;
  s.ipv4 = "10.0.0." + std::to_string(id) + "/24";
  s.flags = std::move(flags);
  return s;
}

struct ClockedPair {
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  ManagedNode a, b;
  ClockedPair() { clock.attach(io); }
  ~ClockedPair() {
    a = {};
    b = {};
    clock.detach(io);
  }
};

TEST(PeerManagerTasks, APeerWhoseLastConnectionClosedLeavesAtTheNextSweep) {
  ClockedPair p;
  p.a = make_managed(p.io, spec_with_flags(1), p.clock);
  p.b = make_managed(p.io, spec_with_flags(2), p.clock);
  auto [d, acc] = connect(p.io, p.a, p.b);
  ASSERT_TRUE(d && acc);
  p.clock.advance(100ms);
  p.b = {};  // the far end goes away: its tunnel closes
  p.clock.advance(100ms);
  p.clock.run_until_idle();
  EXPECT_TRUE(p.a.pm->get_peer_map()->has_peer(2));  // the sweep has not run since
  EXPECT_TRUE(p.a.pm->get_peer_map()->list_peer_conns(2).empty());
  p.clock.advance(2800ms);  // 3 s after the first sweep
  EXPECT_FALSE(p.a.pm->get_peer_map()->has_peer(2));
}

TEST(PeerManagerTasks, DemandsSignalOncePer30SecondsAndExpire) {
  ClockedPair p;
  p.a = make_managed(p.io, spec_with_flags(1, [](::common::FlagsInConfig& f) {
                       f.set_lazy_p2p(true);
                       f.set_disable_p2p(false);
                     }),
                     p.clock);
  auto& signal = *p.a.pm->get_p2p_demand_signal();
  auto demanded = [&] { return p.a.pm->p2p_demands().size(); };
  p.a.pm->mark_p2p_demand(1);  // own id: nothing
  EXPECT_EQ(demanded(), 0u);
  p.a.pm->mark_p2p_demand(5);
  EXPECT_EQ(signal.version.load(), 1u);
  p.clock.advance(10s);
  p.a.pm->mark_p2p_demand(5);  // 10 s later: refreshed only
  EXPECT_EQ(signal.version.load(), 1u);
  p.clock.advance(30s);  // exactly 30 s after the refresh: not more than 30
  p.a.pm->mark_p2p_demand(5);
  EXPECT_EQ(signal.version.load(), 1u);
  p.clock.advance(31s);  // 71 s: 31 s after the last one
  p.a.pm->mark_p2p_demand(5);
  EXPECT_EQ(signal.version.load(), 2u);
  EXPECT_EQ(demanded(), 1u);
  // Pruning runs every 30 s from the start (0, 30, 60, 90, 120 ...): at 90 the demand of 71 s is 19 s old and
  // stays; at 120 it is 49 s old and goes.
  p.clock.advance(19s);  // 90
  EXPECT_EQ(demanded(), 1u);
  p.clock.advance(29s);  // 119
  EXPECT_EQ(demanded(), 1u);
  p.clock.advance(1s);  // 120
  EXPECT_EQ(demanded(), 0u);
  // Lazy P2P off: no demand at all.
  auto flags = p.a.node.ctx->get_flags();
  flags.set_lazy_p2p(false);
  p.a.node.ctx->set_flags(flags);
  p.a.pm->mark_p2p_demand(6);
  EXPECT_EQ(demanded(), 0u);
}

// The expiry runs at 0, 30, 60 ... s and judges ages on the monotonic clock: a demand exactly 30 s old at a run is
// still fresh, one 30 s and a fraction old goes.
TEST(PeerManagerTasks, ADemandExactly30SecondsOldOutlivesThatRun) {
  struct Case {
    velmora::async::Duration marked;  // after the run at that time, if any
    velmora::async::Duration checked;  // just after the run at that time
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {0s, 30s, 1}, {0s, 60s, 0}, {30s, 60s, 1}, {30s, 90s, 0}, {29999ms, 60s, 0}, {29999ms, 30s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.marked).count()) + " ms, " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.checked).count()) + " s");
    ClockedPair p;
    p.a = make_managed(p.io, spec_with_flags(1, [](::common::FlagsInConfig& f) { f.set_lazy_p2p(true); }), p.clock);
    p.clock.advance(c.marked);
    p.a.pm->mark_p2p_demand(5);
    ASSERT_EQ(p.a.pm->p2p_demands().size(), 1u);
    p.clock.advance(c.checked - c.marked);
    EXPECT_EQ(p.a.pm->p2p_demands().size(), c.left);
  }
}

TEST(PeerManagerTasks, ADirectConnectionEndsADemand) {
  ClockedPair p;
  auto lazy = [](::common::FlagsInConfig& f) { f.set_lazy_p2p(true); };
  p.a = make_managed(p.io, spec_with_flags(1, lazy), p.clock);
  p.b = make_managed(p.io, spec_with_flags(2, lazy), p.clock);
  p.a.pm->mark_p2p_demand(2);
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 1u);
  auto [d, acc] = connect(p.io, p.a, p.b);
  ASSERT_TRUE(d && acc);
  // Admission removes the row; a demand for a connected peer is not recorded.
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 0u);
  p.a.pm->mark_p2p_demand(2);
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 0u);
}

// A peer whose only connection came from hole punching has no live direct link: traffic to it still records a
// demand, and the expiry keeps that demand until it is more than 30 s old; a listener's connection to the same
// peer ends the demand (admission takes the row away) and no new one is recorded.
TEST(PeerManagerTasks, AHolePunchedLinkKeepsTheDemandForADirectOneUntilItExpires) {
  ClockedPair p;
  auto lazy = [](::common::FlagsInConfig& f) { f.set_lazy_p2p(true); };
  p.a = make_managed(p.io, spec_with_flags(1, lazy), p.clock);
  p.b = make_managed(p.io, spec_with_flags(2, lazy), p.clock);
  p.clock.advance(1s);  // the expiry ran at 0 s; its next runs are at 30 s, 60 s, ...
  auto join = [&](bool direct) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    auto dial = [](PeerManagerPtr pm, tunnel::TunnelPtr t, bool d) -> awaitable<bool> {
      co_return static_cast<bool>(co_await pm->add_client_tunnel(std::move(t), d));
    };
    auto accept = [](PeerManagerPtr pm, tunnel::TunnelPtr t) -> awaitable<bool> {
      co_return static_cast<bool>(co_await pm->add_tunnel_as_server(std::move(t), true));
    };
    auto [dialled, accepted] =
        run_coro(p.io, velmora::async::join(dial(p.a.pm, std::move(ta), direct), accept(p.b.pm, std::move(tb))), kStop);
    EXPECT_TRUE(dialled && accepted);
  };
  join(false);  // as a hole puncher dials: not directly connected
  ASSERT_TRUE(p.a.pm->get_peer_map()->has_peer(2));
  EXPECT_FALSE(p.a.pm->has_directly_connected_conn(2));
  p.a.pm->mark_p2p_demand(2);
  ASSERT_EQ(p.a.pm->p2p_demands().size(), 1u);
  p.clock.advance(29s);  // 30 s: the demand of 1 s is 29 s old and the peer still has no direct link
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 1u);
  p.clock.advance(30s);  // 60 s: 59 s old
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 0u);
  p.a.pm->mark_p2p_demand(2);
  ASSERT_EQ(p.a.pm->p2p_demands().size(), 1u);
  join(true);
  EXPECT_TRUE(p.a.pm->has_directly_connected_conn(2));
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 0u);
  p.a.pm->mark_p2p_demand(2);
  EXPECT_EQ(p.a.pm->p2p_demands().size(), 0u);
}

// The session sweep runs 60 s after start and then every 60 s: a session that a live connection uses survives it;
// once the connection is gone the session leaves at the next sweep.
TEST(PeerManagerTasks, ASessionLeavesAtTheFirstSweepAfterItsLastConnection) {
  ClockedPair p;
  p.a = make_managed(p.io, spec_with_flags(1), p.clock);  // secure mode: the handshake makes a session
  p.b = make_managed(p.io, spec_with_flags(2), p.clock);
  auto [d, acc] = connect(p.io, p.a, p.b);
  ASSERT_TRUE(d && acc);
  auto store = p.a.pm->get_session_store();
  ASSERT_EQ(store->len(), 1u);
  p.clock.advance(61s);  // the first sweep, at 60 s
  EXPECT_EQ(store->len(), 1u);
  p.b = {};  // the far end goes: the connection closes and the peer leaves at the next peer sweep
  p.clock.advance(4s);
  EXPECT_FALSE(p.a.pm->get_peer_map()->has_peer(2));
  EXPECT_EQ(store->len(), 1u);  // no sweep since
  p.clock.advance(54s);  // 119 s
  EXPECT_EQ(store->len(), 1u);
  p.clock.advance(1s);  // 120 s: the second sweep
  EXPECT_EQ(store->len(), 0u);
}

TEST(PeerManagerTasks, TrafficCachesForgetRemovedPeersAndAllAfterALag) {
  ClockedPair p;
  p.a = make_managed(p.io, spec_with_flags(1), p.clock);
  auto recorder = p.a.pm->get_traffic_recorder();
  run_coro(p.io, recorder->record_tx(7, 1, 100), kStop);
  run_coro(p.io, recorder->record_rx(8, 4, 50), kStop);
  EXPECT_EQ(recorder->tx_data().cached_peers(), 1u);
  EXPECT_EQ(recorder->rx_control().cached_peers(), 1u);
  p.a.node.ctx->issue_event(global_ctx::event::PeerRemoved{7});
  p.clock.run_until_idle();
  EXPECT_EQ(recorder->tx_data().cached_peers(), 0u);
  EXPECT_EQ(recorder->rx_control().cached_peers(), 1u);
  // Flood the bus past its room while the collector cannot read: it lags, warns once and clears everything.
  velmora::log::ScopedLogCapture capture;
  for (int i = 0; i < 5000; ++i) p.a.node.ctx->issue_event(global_ctx::event::PeerAdded{100});
  p.clock.run_until_idle();
  EXPECT_EQ(capture.count("traffic metrics GC receiver lagged; clearing peer cache to avoid stale metric attribution"),
            1u);
  EXPECT_EQ(recorder->rx_control().cached_peers(), 0u);
  // Later events are handled normally.
  run_coro(p.io, recorder->record_tx(9, 1, 10), kStop);
  p.a.node.ctx->issue_event(global_ctx::event::PeerRemoved{9});
  p.clock.run_until_idle();
  EXPECT_EQ(recorder->tx_data().cached_peers(), 0u);
}

TEST(PeerManagerTasks, TheForeignClientsDeadPeersLeaveWithinASecond) {
  ClockedPair p;
  p.a = make_managed(p.io, spec_with_flags(1), p.clock);
  ManagedSpec other = spec_with_flags(2);
  other.node.network = "other";
  other.node.secret = "other-secret";
  p.b = make_managed(p.io, other, p.clock);
  auto [d, acc] = connect(p.io, p.a, p.b);
  ASSERT_FALSE(acc);  // the other network does not host ours
  if (!d) GTEST_FAIL() << "the client side refused too: " << d.error().message();
  auto client = p.a.pm->get_foreign_network_client()->get_peer_map();
  EXPECT_TRUE(client->has_peer(d->first)) << d->first;
  p.clock.advance(50ms);
  EXPECT_TRUE(client->has_peer(d->first));
  p.clock.advance(1s);
  EXPECT_FALSE(client->has_peer(d->first));
}

// ---- management services

struct Served {
  boost::asio::io_context io;
  ManagedNode a, b;
  std::shared_ptr<PeerManagerRpcService> service;
};

proto::Json call_json(boost::asio::io_context& io, proto::Service& service, std::string method, proto::Json request) {
  auto r = run_coro(io, service.json_call(proto::BaseController{}, std::move(method), std::move(request)), kStop);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : proto::Json{};
}

// Python reads the JSON and answers the facts the test checks.
std::string python_facts(const std::string& code, const proto::Json& json) {
  auto py = velmora::testing::run_python("import json,sys\nd=json.load(sys.stdin)\n" + code, {}, json.dump());
  EXPECT_EQ(py.exit_code, 0) << py.err << "\n" << json.dump();
  return py.out;
}

TEST(PeerManagerServices, ListPeerAndRoutesReadByPython) {
  Served s;
  s.a = make_managed(s.io, spec_with_flags(1));
  s.b = make_managed(s.io, spec_with_flags(2));
  auto [d, acc] = connect(s.io, s.a, s.b);
  ASSERT_TRUE(d && acc);
  api::instance::Route r;
  r.set_peer_id(2);
  r.set_hostname("b-host");
  s.a.route->table().add_route(r);
  PeerManagerRpcService service(s.a.pm, "2.4.5-1a2b3c4d~");
  auto peers = call_json(s.io, service, "list_peer", proto::Json::object());
  EXPECT_EQ(python_facts("p=d['peer_infos']\n"
                         "print(len(p), p[0]['peer_id'], len(p[0]['conns']), p[0]['conns'][0]['peer_id'],"
                         " p[0]['conns'][0]['is_closed'], len(p[0]['directly_connected_conns']),"
                         " 'default_conn_id' in p[0])",
                         peers),
            "1 2 1 2 False 1 True\n");
  auto routes = call_json(s.io, service, "list_route", proto::Json::object());
  EXPECT_EQ(python_facts("print([(x['peer_id'], x['hostname']) for x in d['routes']])", routes), "[(2, 'b-host')]\n");
  auto dump = call_json(s.io, service, "dump_route", proto::Json::object());
  // The static route has no dump of its own: the family's default text.
  EXPECT_EQ(python_facts("print(d.get('result', ''))", dump), "this route implementation does not support dump\n");
  // Foreign listings answer empty while the node hosts nothing.
  auto foreign = call_json(s.io, service, "list_foreign_network", proto::Json{{"include_trusted_keys", true}});
  EXPECT_EQ(python_facts("print(len(d.get('foreign_networks', {})))", foreign), "0\n");
  auto global = call_json(s.io, service, "list_global_foreign_network", proto::Json::object());
  EXPECT_EQ(python_facts("print(len(d.get('foreign_networks', {})))", global), "0\n");
}

// Without a route of its own the manager answers from its stateless placeholder, which takes the family's
// defaults: the route dump is the default text, not an empty one, and the lists are empty.
TEST(PeerManagerServices, NodeWithoutRouteAnswersTheDefaults) {
  Served s;
  auto spec = spec_with_flags(1);
  spec.with_route = false;
  s.a = make_managed(s.io, spec);
  PeerManagerRpcService service(s.a.pm, "2.4.5-1a2b3c4d~");
  auto dump = call_json(s.io, service, "dump_route", proto::Json::object());
  EXPECT_EQ(python_facts("print(d.get('result', ''))", dump), "this route implementation does not support dump\n");
  auto routes = call_json(s.io, service, "list_route", proto::Json::object());
  EXPECT_EQ(python_facts("print(len(d.get('routes', [])))", routes), "0\n");
}

// A listed peer always carries its default connection: the nil id until a send chooses one, that connection's id
// after it, and the nil id again once the periodic reset of a peer with two connections has cleared it.
TEST(PeerManagerServices, ListPeerCarriesTheDefaultConnectionOrTheNilId) {
  ClockedPair p;
  p.a = make_managed(p.io, spec_with_flags(1), p.clock);
  p.b = make_managed(p.io, spec_with_flags(2), p.clock);
  auto [d, acc] = connect(p.io, p.a, p.b);
  ASSERT_TRUE(d && acc);
  PeerManagerRpcService service(p.a.pm, "2.4.5-1a2b3c4d~");
  const std::string facts =
      "import uuid\n"
      "p=d['peer_infos'][0]\n"
      "u=p['default_conn_id']\n"
      "i=uuid.UUID(bytes=b''.join(u.get('part%d' % k, 0).to_bytes(4, 'big') for k in (1, 2, 3, 4)))\n"
      "print('nil' if i == uuid.UUID(int=0) else ('first' if str(i) == p['conns'][0]['conn_id'] else str(i)))\n";
  auto listed = [&] {
    auto r = run_coro(p.io, service.json_call(proto::BaseController{}, "list_peer", proto::Json::object()), kStop);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? python_facts(facts, *r) : std::string();
  };
  EXPECT_EQ(listed(), "nil\n");
  auto packet = tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.2"));
  packet.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  ASSERT_TRUE(run_coro(p.io, p.a.pm->get_peer_map()->send_msg_directly(std::move(packet), 2), kStop));
  EXPECT_EQ(listed(), "first\n");
  auto [d2, acc2] = connect(p.io, p.a, p.b);
  ASSERT_TRUE(d2 && acc2);
  p.clock.advance(6s);
  EXPECT_EQ(listed(), "nil\n");
}

TEST(PeerManagerServices, NodeInfoMasksEverySecret) {
  Served s;
  s.a = make_managed(s.io, spec_with_flags(1));
  PeerManagerRpcService service(s.a.pm, "2.4.5-1a2b3c4d~");
  auto info = call_json(s.io, service, "show_node_info", proto::Json::object());
  const std::string private_key = peer_testing::b64(s.a.node.keys.private_key());
  // Neither the network secret nor the private key shows anywhere in the answer.
  EXPECT_EQ(info.dump().find(private_key), std::string::npos);
  EXPECT_EQ(info.dump().find("s3cret"), std::string::npos);
  auto py = velmora::testing::run_python(
      "import json,sys\nd=json.load(sys.stdin)\nn=d['node_info']\nc=n['config']\n"
      "print(n['peer_id'], n['ipv4_addr'], n['version'], len(n['inst_id']))\n"
      "print('s3cret' in c, 'network_secret' in c, 'local_private_key' in c)\n",
      {}, info.dump());
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "1 10.0.0.1/24 2.4.5-1a2b3c4d~ 36\nFalse True True\n");
}

// A STUN collector that has learnt a NAT type and public addresses.
class LearntStunInfo final : public global_ctx::StunInfoCollectorTrait {
 public:
  ::common::StunInfo get_stun_info() const override {
    ::common::StunInfo info;
    info.set_udp_nat_type(::common::NatType::FullCone);
    info.add_public_ip("198.51.100.9");
    info.add_public_ip("203.0.113.7");
    info.add_public_ip("2001:db8::7");
    return info;
  }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }
};

// The node description carries what the STUN collector learnt (FullCone is NatType 3), the address list with the collector's last public
// address of each family, and the node's public IPv6 prefix.
TEST(PeerManagerServices, NodeInfoCarriesTheStunInfoAddressesAndPublicIpv6Prefix) {
  Served s;
  s.a = make_managed(s.io, spec_with_flags(1));
  s.a.node.ctx->replace_stun_info_collector(std::make_shared<LearntStunInfo>());
  s.a.node.ctx->set_public_ipv6(velmora::net::parse_ipv6_inet("2001:db8:1::5/64").value());
  PeerManagerRpcService service(s.a.pm, "2.4.5-1a2b3c4d~");
  auto info = call_json(s.io, service, "show_node_info", proto::Json::object());
  EXPECT_EQ(python_facts("import ipaddress\n"
                         "n=d['node_info']\n"
                         "print(n['stun_info']['udp_nat_type'], n['stun_info']['public_ip'])\n"
                         "ips=n['ip_list']\n"
                         "print(ipaddress.IPv4Address(ips['public_ipv4']['addr']))\n"
                         "v6=ips['public_ipv6']\n"
                         "print(ipaddress.IPv6Address(b''.join(v6.get('part%d' % i, 0).to_bytes(4, 'big') for i in (1, 2, 3, 4))))\n"
                         "p=n['ipv6_public_addr_prefix']\n"
                         "a=p['address']\n"
                         "print(ipaddress.IPv6Address(b''.join(a.get('part%d' % i, 0).to_bytes(4, 'big') for i in (1, 2, 3, 4))),"
                         " p['network_length'])\n",
                         info),
            "3 ['198.51.100.9', '203.0.113.7', '2001:db8::7']\n203.0.113.7\n2001:db8::7\n2001:db8:1::5 64\n");
}

// The node description's address texts, read by Python's ipaddress: the virtual address with its length, empty
// without one; a proxied network bare at /32, "net->mapped" with both lengths when it is
// mapped; the host name and the running listeners as the context holds them.
TEST(PeerManagerServices, NodeInfoWritesAddressesAndProxiedNetworksInTheirTextForms) {
  struct Case {
    std::optional<std::string> ipv4;
    std::vector<std::pair<std::string, std::optional<std::string>>> proxies;
    std::string facts;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "'' []\n"},
      // The configuration reads a single-address length as the usual /24 of a virtual network.
      {"10.0.0.1/32", {}, "'10.0.0.1/24' []\n"},
      {"10.0.0.1/24", {}, "'10.0.0.1/24' []\n"},
      {"10.126.0.9/8", {{"192.168.7.5/32", std::nullopt}}, "'10.126.0.9/8' ['192.168.7.5']\n"},
      {"10.0.0.1/24",
       {{"192.168.0.0/16", std::nullopt}, {"172.16.0.0/24", "10.99.0.0/24"}, {"192.168.1.1/32", "10.98.0.1/32"}},
       "'10.0.0.1/24' ['192.168.0.0/16', '172.16.0.0/24->10.99.0.0/24', '192.168.1.1/32->10.98.0.1/32']\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipv4.value_or("no address"));
    Served s;
    auto spec = spec_with_flags(1);
    spec.ipv4 = c.ipv4;
    s.a = make_managed(s.io, spec);
    for (const auto& [cidr, mapped] : c.proxies) {
      std::optional<velmora::net::Ipv4Network> to;
      if (mapped) to = velmora::net::parse_ipv4_network(*mapped).value();
      ASSERT_TRUE(s.a.node.config->add_proxy_cidr(velmora::net::parse_ipv4_network(cidr).value(), to));
    }
    s.a.node.ctx->set_hostname("node-a");
    s.a.node.ctx->add_running_listener(velmora::net::Url::parse("tcp://0.0.0.0:11010").value());
    s.a.node.ctx->add_running_listener(velmora::net::Url::parse("udp://[::]:11010").value());
    PeerManagerRpcService service(s.a.pm, "2.4.5-1a2b3c4d~");
    auto info = call_json(s.io, service, "show_node_info", proto::Json::object());
    EXPECT_EQ(python_facts("import ipaddress\n"
                           "n=d['node_info']\n"
                           "a=n.get('ipv4_addr', '')\n"
                           "if a: ipaddress.ip_interface(a)\n"
                           "p=n.get('proxy_cidrs', [])\n"
                           "for x in p: [ipaddress.ip_network(y) for y in x.split('->')]\n"
                           "print(repr(a), p)\n",
                           info),
              c.facts);
    EXPECT_EQ(python_facts("n=d['node_info']\nprint(n['hostname'], n['listeners'])\n", info),
              "node-a ['tcp://0.0.0.0:11010', 'udp://[::]:11010']\n");
  }
}

// A route that knows only the foreign networks other public nodes announced, in the order it was told them.
class ForeignRecordsRoute final : public NetworkRoute {
 public:
  using Infos = std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey, peer_rpc::ForeignNetworkRouteInfoEntry>>;
  Infos infos;
  void announce(std::uint32_t owner, const std::string& network, std::vector<std::uint32_t> members,
                std::int64_t seconds, std::int32_t nanos, std::uint32_t version) {
    peer_rpc::ForeignNetworkRouteInfoKey key;
    key.set_peer_id(owner);
    key.set_network_name(network);
    peer_rpc::ForeignNetworkRouteInfoEntry entry;
    for (auto m : members) entry.add_foreign_peer_ids(m);
    entry.mutable_last_update()->set_seconds(seconds);
    entry.mutable_last_update()->set_nanos(nanos);
    entry.set_version(version);
    infos.emplace_back(key, entry);
  }
  awaitable<CommonResult<void>> open(RouteInterfaceBox) override { co_return CommonResult<void>{}; }
  awaitable<void> close() override { co_return; }
  awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t) override { co_return std::nullopt; }
  awaitable<std::vector<api::instance::Route>> list_routes() override {
    co_return std::vector<api::instance::Route>{};
  }
  awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t) override { co_return std::nullopt; }
  awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override { co_return std::vector<velmora::net::Ipv4Network>{}; }
  awaitable<std::set<velmora::net::Ipv6Network>> list_proxy_cidrs_v6() override { co_return std::set<velmora::net::Ipv6Network>{}; }
  awaitable<std::set<velmora::net::Ipv6Network>> list_public_ipv6_routes() override {
    co_return std::set<velmora::net::Ipv6Network>{};
  }
  awaitable<std::optional<velmora::net::Ipv6Inet>> get_my_public_ipv6_addr() override { co_return std::nullopt; }
  awaitable<std::chrono::steady_clock::time_point> get_peer_info_last_update_time() override {
    co_return std::chrono::steady_clock::time_point{};
  }
  GroupList get_peer_groups(std::uint32_t) override { return std::make_shared<const std::vector<std::string>>(); }
  awaitable<Infos> list_foreign_network_infos() override { co_return infos; }
  // The peers it names as hosts of any network asked about.
  std::vector<std::uint32_t> owners;
  awaitable<std::vector<std::uint32_t>> list_foreign_network_owners(const config::NetworkIdentity&) override {
    co_return owners;
  }
};

// Which peers of the own network host a network: the answers of every route in the order of the route list (the
// newest first), duplicates kept, a route without such answers passed by; nothing once the peer map is gone.
TEST(PeerManagerForeignOwners, EveryRouteAnswersInListOrderAndAGoneMapNone) {
  boost::asio::io_context io;
  auto node = peer_testing::make_node({.peer_id = 1, .secure = false});
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(4);
  auto map = std::make_shared<PeerMap>(tx, node.ctx, io.get_executor(), 1);
  auto older = std::make_shared<ForeignRecordsRoute>();
  older->owners = {7, 9};
  auto newer = std::make_shared<ForeignRecordsRoute>();
  newer->owners = {5, 7};
  map->add_route(older);
  map->add_route(std::make_shared<StaticRoute>());
  map->add_route(newer);
  auto lookup = make_foreign_network_owner_lookup(map);
  const config::NetworkIdentity guest{"guest", std::nullopt, std::nullopt};
  EXPECT_EQ(run_coro(io, lookup(guest), kStop), (std::vector<std::uint32_t>{5, 7, 7, 9}));
  map.reset();
  EXPECT_TRUE(run_coro(io, lookup(guest), kStop).empty());
}

// The networks other public nodes host, as the management client sees them: grouped under each public node's id,
// each node's networks in the route's order with their members in order, the announcement time as RFC 3339 text
// and the version as announced (the JSON read by Python's json and datetime). On the wire the public nodes come in
// ascending order of their ids whatever order the route gives (the bytes read by a reader of the protobuf wire
// format written in Python here); JSON object members carry no order.
TEST(PeerManagerServices, GlobalForeignNetworksAreGroupedByPublicNodeInAscendingOrder) {
  auto route = std::make_shared<ForeignRecordsRoute>();
  route->announce(70, "zeta", {5, 3, 9}, 1700000000, 0, 4);
  route->announce(3, "beta", {11}, 1700000100, 250000000, 1);
  route->announce(70, "alpha", {}, 0, 0, 0);
  route->announce(12, "beta", {8, 8}, 1800000000, 1000, 4294967295u);
  Served s;
  auto spec = spec_with_flags(1);
  spec.own_route = route;
  s.a = make_managed(s.io, spec);
  PeerManagerRpcService service(s.a.pm, "2.4.5-1a2b3c4d~");
  auto global = call_json(s.io, service, "list_global_foreign_network", proto::Json::object());
  EXPECT_EQ(python_facts("from datetime import datetime\n"
                         "f=d['foreign_networks']\n"
                         "for node in sorted(f, key=int):\n"
                         "  for n in f[node]['foreign_networks']:\n"
                         "    t=datetime.fromisoformat(n['last_updated'].replace('Z', '+00:00'))\n"
                         "    print(node, n['network_name'], n.get('peer_ids', []), t.timestamp(), t.microsecond,"
                         " n.get('version', 0))\n",
                         global),
            "3 beta [11] 1700000100.25 250000 1\n"
            "12 beta [8, 8] 1800000000.000001 1 4294967295\n"
            "70 zeta [5, 3, 9] 1700000000.0 0 4\n"
            "70 alpha [] 0.0 0 0\n");

  auto answer = run_coro(s.io, service.list_global_foreign_network(proto::BaseController{}, {}), kStop);
  ASSERT_TRUE(answer);
  const std::string wire = proto::encode(*answer);
  auto py = velmora::testing::run_python(
      "import sys\n"
      "def fields(b):\n"
      "  i=0\n"
      "  while i < len(b):\n"
      "    def varint():\n"
      "      nonlocal i\n"
      "      v=s=0\n"
      "      while True:\n"
      "        c=b[i]; i+=1; v|=(c&0x7f)<<s; s+=7\n"
      "        if c < 0x80: return v\n"
      "    tag=varint()\n"
      "    if tag & 7 == 0: yield tag >> 3, varint()\n"
      "    elif tag & 7 == 2:\n"
      "      n=varint(); yield tag >> 3, b[i:i+n]; i+=n\n"
      "    else: raise SystemExit('wire type %d' % (tag & 7))\n"
      "b=bytes.fromhex(sys.stdin.read())\n"
      "keys=[dict(fields(e)).get(1, 0) for f, e in fields(b) if f == 1]\n"
      "print(keys)\n",
      {}, velmora::to_hex(wire));
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "[3, 12, 70]\n");
}

TEST(PeerManagerServices, WhitelistAndTheGoneManager) {
  Served s;
  s.a = make_managed(s.io, spec_with_flags(1));
  s.a.node.config->set_tcp_whitelist({"80", "8000-9000"});
  s.a.node.config->set_udp_whitelist({});
  // Entries are free text in the configuration: the log writes each in quotes with its escapes.
  AclManageService odd(s.a.pm);
  s.a.node.config->set_udp_whitelist({"5\"3", "a\\b\nc"});
  {
    velmora::log::ScopedLogCapture odd_capture;
    (void)call_json(s.io, odd, "get_whitelist", proto::Json::object());
    EXPECT_TRUE(odd_capture.contains("UDP: [\"5\\\"3\", \"a\\\\b\\nc\"]"));
  }
  s.a.node.config->set_udp_whitelist({});
  AclManageService acl(s.a.pm);
  velmora::log::ScopedLogCapture capture;
  auto lists = call_json(s.io, acl, "get_whitelist", proto::Json::object());
  EXPECT_EQ(python_facts("print(d.get('tcp_ports', []), d.get('udp_ports', []))", lists), "['80', '8000-9000'] []\n");
  EXPECT_TRUE(capture.contains("Getting whitelist - TCP: [\"80\", \"8000-9000\"], UDP: []"));
  PeerManagerRpcService service(s.a.pm, "v");
  std::weak_ptr<PeerManager> weak = s.a.pm;
  s.a.pm.reset();
  s.io.poll();
  ASSERT_TRUE(weak.expired());
  for (const char* method : {"list_peer", "list_route", "show_node_info", "dump_route"}) {
    auto r = run_coro(s.io, service.json_call(proto::BaseController{}, method, proto::Json::object()), kStop);
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().message().find("tarnwick::peers::peer_manager::PeerManager not available"), std::string::npos)
        << r.error().message();
  }
  auto w = run_coro(s.io, acl.json_call(proto::BaseController{}, "get_whitelist", proto::Json::object()), kStop);
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace tarnwick::peers

namespace tarnwick::peers {
namespace {

using namespace pm_testing;

TEST(PeerManagerRouteInterface, AnswersFromThePeerMapAndNothingOnceItIsGone) {
  boost::asio::io_context io;
  auto a = make_managed(io, spec_with_flags(1));
  auto b = make_managed(io, spec_with_flags(2));
  auto [d, acc] = connect(io, a, b);
  ASSERT_TRUE(d && acc);
  RouteInterface* iface = a.route->opened_interface();
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->my_peer_id(), 1u);
  EXPECT_FALSE(iface->is_hosted_network());
  EXPECT_EQ(run_coro(io, iface->list_peers(), kStop), std::vector<std::uint32_t>{2});
  EXPECT_EQ(run_coro(io, iface->get_peer_identity_type(2), kStop), 0);  // Admin
  EXPECT_EQ(run_coro(io, iface->get_peer_identity_type(9), kStop), -1);
  EXPECT_EQ(run_coro(io, iface->get_peer_public_key(2), kStop), peer_testing::key_text(b.node.keys.public_key()));
  EXPECT_FALSE(run_coro(io, iface->get_peer_public_key(9), kStop));
  EXPECT_TRUE(run_coro(io, iface->list_foreign_networks(), kStop).empty());
  run_coro(io, iface->close_peer(99), kStop);  // unknown: nothing happens
  run_coro(io, iface->close_peer(2), kStop);
  EXPECT_FALSE(a.pm->get_peer_map()->has_peer(2));
  // The route outlives the manager: its interface then knows nothing.
  auto route = a.route;
  a = {};
  io.poll();
  EXPECT_TRUE(run_coro(io, iface->list_peers(), kStop).empty());
  EXPECT_EQ(run_coro(io, iface->get_peer_identity_type(2), kStop), -1);
}

TEST(PeerManagerRpcTransportTest, TheNetworkCipherOnlyForMembersOfTheOwnNetwork) {
  struct Case {
    std::string name;
    std::optional<bool> public_server;  // the route's record of the destination, when it has one
    bool connected;
    bool secure;
    bool encrypted;
    bool record_without_flags = false;  // the route has a record of the destination that carries no flags
  };
  const Case cases[] = {
      {"member by route", false, false, false, true},
      {"public node of another network", true, false, false, false},
      {"unknown, not connected", std::nullopt, false, false, false},
      {"unknown, the node itself", std::nullopt, true, false, true},
      {"member under secure mode", false, false, true, false},
      {"record without flags, not connected", std::nullopt, false, false, false, true},
      {"record without flags, the node itself", std::nullopt, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto node = peer_testing::make_node({.peer_id = 1, .secure = false});
    auto [self_tx, self_rx] = velmora::async::channel<tunnel::ZCPacket>(4);
    auto map = std::make_shared<PeerMap>(self_tx, node.ctx, io.get_executor(), 1);
    auto route = std::make_shared<StaticRoute>();
    if (c.public_server) {
      peer_rpc::RoutePeerInfo info;
      info.set_peer_id(3);
      info.mutable_feature_flag()->set_is_public_server(*c.public_server);
      route->set_peer_info(info);
    }
    if (c.record_without_flags) {
      peer_rpc::RoutePeerInfo info;
      info.set_peer_id(c.connected ? 1 : 3);
      route->set_peer_info(info);
    }
    map->add_route(route);
    auto [rpc_tx, rpc_rx] = velmora::async::channel<tunnel::ZCPacket>(4);
    PeerManagerRpcTransport transport(map, test_cipher(), std::move(rpc_rx), 1, c.secure);
    if (c.connected) {
      // The node's own id counts as known, like a directly connected peer.
      auto p = tunnel::ZCPacket::from_payload(std::string_view("rpc"));
      p.fill_peer_manager_header(1, 1, tunnel::PacketType::RpcReq);
      ASSERT_TRUE(run_coro(io, transport.send(std::move(p), 1), kStop));
    } else {
      auto p = tunnel::ZCPacket::from_payload(std::string_view("rpc"));
      p.fill_peer_manager_header(1, 3, tunnel::PacketType::RpcReq);
      ASSERT_TRUE(run_coro(io, transport.send(std::move(p), 3), kStop));
    }
    auto looped = run_coro(io, recv_within(self_rx, std::chrono::seconds(2)), kStop);
    ASSERT_TRUE(looped);  // every request re-enters the node's own pipeline
    EXPECT_EQ((looped->peer_manager_header()->flags & tunnel::FLAG_ENCRYPTED) != 0, c.encrypted);
  }
  // Once the peer map is gone, sending fails with Unknown.
  boost::asio::io_context io;
  auto [rpc_tx, rpc_rx] = velmora::async::channel<tunnel::ZCPacket>(4);
  PeerManagerRpcTransport orphan(std::weak_ptr<PeerMap>{}, test_cipher(), std::move(rpc_rx), 1, false);
  auto p = tunnel::ZCPacket::from_payload(std::string_view("rpc"));
  p.fill_peer_manager_header(1, 3, tunnel::PacketType::RpcReq);
  auto r = run_coro(io, orphan.send(std::move(p), 3), kStop);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<CommonError::Unknown>());
  // Receiving hands over what the RPC filter queued, then fails with Unknown once every sending end is gone.
  auto q = tunnel::ZCPacket::from_payload(std::string_view("resp"));
  q.fill_peer_manager_header(3, 1, tunnel::PacketType::RpcResp);
  ASSERT_TRUE(rpc_tx.try_send(std::move(q)));
  auto queued = run_coro(io, orphan.recv(), kStop);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->peer_manager_header()->packet_type, static_cast<std::uint8_t>(tunnel::PacketType::RpcResp));
  { auto gone = std::move(rpc_tx); }
  auto closed = run_coro(io, orphan.recv(), kStop);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().get<CommonError::Unknown>());
}

TEST(PeerManagerNullCipher, LeavesPacketsAsTheyAreAndRefusesMarkedOnes) {
  NullCipher cipher;
  for (auto kind : {tunnel::ZCPacketType::TCP, tunnel::ZCPacketType::UDP, tunnel::ZCPacketType::NIC,
                    tunnel::ZCPacketType::DummyTunnel}) {
    SCOPED_TRACE(std::string(tunnel::to_string(kind)));
    auto p = tunnel::ZCPacket::from_payload(std::string_view("payload")).convert_type(kind);
    p.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
    const std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
    EXPECT_TRUE(cipher.encrypt(p));
    EXPECT_TRUE(cipher.decrypt(p));
    EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);
    p.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
    EXPECT_TRUE(cipher.encrypt(p));  // the flag stays as it was
    EXPECT_NE(p.peer_manager_header()->flags & tunnel::FLAG_ENCRYPTED, 0);
    auto refused = cipher.decrypt(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(tunnel::display(refused.error()), "decryption failed");
  }
}

}  // namespace
}  // namespace tarnwick::peers

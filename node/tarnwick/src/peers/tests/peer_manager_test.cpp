// Peer managers joined over ring tunnels in one process: admission on both paths, the send pipeline's
// destinations and transformations, RPC across a middle node.
#include <gtest/gtest.h>

#include "peer_manager_test_support.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "tarnwick/tunnel/mpsc.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::peers {
namespace {

using namespace pm_testing;
namespace ip = boost::asio::ip;
using velmora::testing::settle;

ManagedSpec spec_of(std::uint32_t id, std::string ipv4, bool secure = true) {
  ManagedSpec s;
  s.node.peer_id = id;
  s.node.secure = secure;
  s.ipv4 = std::move(ipv4);
  s.encrypt = !secure;
  return s;
}

TEST(PeerManagerConnect, BothPathsAdmitAPeerOfTheOwnNetwork) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "legacy");
    boost::asio::io_context io;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24", secure));
    auto b = make_managed(io, spec_of(2, "10.0.0.2/24", secure));
    auto [dialled, accepted] = connect(io, a, b);
    ASSERT_TRUE(dialled) << dialled.error().message();
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(dialled->first, 2u);
    EXPECT_TRUE(a.pm->get_peer_map()->has_peer(2));
    EXPECT_TRUE(b.pm->get_peer_map()->has_peer(1));
    EXPECT_TRUE(a.pm->has_directly_connected_conn(2));
    EXPECT_EQ(a.pm->get_foreign_network_client()->get_peer_map()->list_peers().size(), 0u);
    EXPECT_EQ(b.pm->reserved_foreign_peer_id_count(), 0u);
  }
}

TEST(PeerManagerConnect, AnotherNetworkIsRefusedByTheServerAndGoesToTheClientsForeignTable) {
  boost::asio::io_context io;
  auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
  ManagedSpec other = spec_of(2, "10.0.0.2/24");
  other.node.network = "Net";  // differs only in letter case: another network
  other.node.secret = "other-secret";
  auto b = make_managed(io, other);
  velmora::log::ScopedLogCapture capture;
  auto [dialled, accepted] = connect(io, a, b);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), "anyhow error: hosting other networks is not available on this node: net")
      << accepted.error().message();
  EXPECT_FALSE(b.pm->get_peer_map()->has_peer(1));
  // The reservation made for the foreign name during the handshake is gone again.
  EXPECT_EQ(b.pm->reserved_foreign_peer_id_count(), 0u);
  if (dialled) {
    EXPECT_FALSE(a.pm->get_peer_map()->has_peer(dialled->first));
    EXPECT_EQ(capture.count("add new peer conn in foreign network client"), 1u);
    // The remote's identity as the handshake gave it: its name and that a digest came, never the secret.
    for (const auto& r : capture.records()) {
      if (r.message != "add new peer conn in foreign network client") continue;
      EXPECT_EQ(r.field("network"),
                "NetworkIdentity { network_name: \"Net\", network_secret: None, network_secret_digest: Some(***) }");
      EXPECT_EQ(r.field("peer_conn").find("other-secret"), std::string::npos);
    }
  }
}

// A connection of the own network refused after its handshake (a node whose key is trusted as a credential but
// which brings another network secret: "network identity not match") leaves no session for its peer id behind:
// the network's node of that id is admitted right after it, not refused with "peer static pubkey mismatch".
TEST(PeerManagerConnect, AConnectionRefusedAfterItsHandshakeLeavesNoSessionForItsPeerId) {
  boost::asio::io_context io;
  auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
  ManagedSpec misconfigured = spec_of(12, "10.0.0.12/24");
  misconfigured.node.secret = "another-secret";
  auto credential = make_managed(io, misconfigured);
  global_ctx::TrustedKeyMap keys;
  keys[peer_testing::key_text(credential.node.keys.public_key())] =
      global_ctx::TrustedKeyEntry{.credential = true, .expiry_unix = std::nullopt};
  b.node.ctx->set_trusted_keys("net", keys);
  auto refused = connect(io, credential, b).second;
  EXPECT_NE(result_text(refused).find("network identity not match"), std::string::npos) << result_text(refused);
  EXPECT_FALSE(b.pm->get_peer_map()->has_peer(12));
  EXPECT_FALSE(b.pm->get_session_store()->get_session(SessionKey{12, "net"}));

  auto node = make_managed(io, spec_of(12, "10.0.0.12/24"));
  auto [dialled, accepted] = connect(io, node, b);
  EXPECT_EQ(result_text(accepted), "ok");
  EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error().message());
  EXPECT_TRUE(b.pm->get_peer_map()->has_peer(12));
}

// Peer ids are drawn at every start: a credential node that names an id the route records under another key
// claims another node's place, and is refused in either direction of the dial; under an id the route records with
// its own key, or one the route does not know, it is admitted. The route's record is left as it was.
TEST(PeerManagerConnect, ACredentialNodeNamingAnIdTheRouteRecordsUnderAnotherKeyIsRefused) {
  struct Case {
    const char* name;
    std::uint32_t id;
    bool dials;       // the credential node dials (else the admin dials it)
    bool record_own;  // the route's record of the id carries the credential node's own key
    bool refused;
  };
  const Case cases[] = {
      {"another node's id, accepted", 12, true, false, true},
      {"another node's id, dialled", 12, false, false, true},
      {"its own record", 12, true, true, false},
      {"an id the route does not know", 13, true, false, false},
  };
  const std::string admin_key = peer_testing::key_text(noise::KeyPair::generate().public_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
    auto credential = make_managed(io, spec_of(c.id, "10.0.0.12/24"));
    // Joined with a credential: neither the secret nor its digest.
    config::NetworkIdentity joined;
    joined.network_name = "net";
    credential.node.config->set_network_identity(joined);
    const std::string credential_key = peer_testing::key_text(credential.node.keys.public_key());
    global_ctx::TrustedKeyMap keys;
    keys[credential_key] = global_ctx::TrustedKeyEntry{.credential = true, .expiry_unix = std::nullopt};
    b.node.ctx->set_trusted_keys("net", keys);
    peer_rpc::RoutePeerInfo record;
    record.set_peer_id(12);
    record.set_noise_static_pubkey(c.record_own ? credential_key : admin_key);
    b.route->table().set_peer_info(record);

    CommonResult<void> admitted = velmora::err(CommonError::SecretKeyError{"not run"});
    if (c.dials) {
      admitted = connect(io, credential, b).second;
    } else {
      auto dialled = connect(io, b, credential).first;
      admitted = dialled ? CommonResult<void>{} : velmora::err(std::move(dialled).error());
    }
    if (c.refused) {
      EXPECT_EQ(result_text(admitted),
                "secret key error: credential peer's key differs from the route record of its peer id: 12");
    } else {
      EXPECT_EQ(result_text(admitted), "ok");
    }
    EXPECT_EQ(b.pm->get_peer_map()->has_peer(c.id), !c.refused);
    auto held = run_coro(io, b.pm->get_peer_map()->get_route_peer_info(12), kStop);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->noise_static_pubkey(), c.record_own ? credential_key : admin_key);
  }
}

// A ring tunnel whose information claims another remote address.
tunnel::TunnelPtr with_remote(tunnel::TunnelPtr ring, std::string remote) {
  auto [stream, sink] = ring->split();
  return std::make_unique<tunnel::TunnelWrapper>(std::move(stream), std::move(sink),
                                                 tunnel::make_tunnel_info("tcp", "tcp://0.0.0.0:11010", remote, remote),
                                                 std::shared_ptr<void>(std::move(ring)));
}

TEST(PeerManagerConnect, RemoteAddressInsideTheOwnVirtualNetworkIsRefused) {
  struct Case {
    std::optional<std::string> own;
    std::string remote;
    bool refused;
    std::optional<std::string> own_v6 = std::nullopt;
    std::string shown = "";  // the remote address as the refusal writes it, when not the URL's own text
  };
  const Case cases[] = {
      {"10.144.144.1/24", "tcp://10.144.144.7:5555", true},
      {std::nullopt, "tcp://10.144.144.7:5555", false},
      {"10.144.144.1/24", "tcp://10.144.145.7:5555", false},
      {"10.144.144.1/30", "tcp://10.144.144.7:5555", false},
      {"10.144.144.1/30", "tcp://10.144.144.2:5555", true},
      {"10.144.144.1/0", "tcp://192.0.2.9:1", true},
      {"10.144.144.1/0", "tcp://127.0.0.1:1", false},
      {"10.144.144.1/24", "tcp://[::1]:5555", false},
      {"10.144.144.1/24", "tcp://localhost:5555", false},  // resolves to loopback
      // No port: the scheme's well-known one, else 1.
      {"10.144.144.1/24", "tcp://10.144.144.7", true, std::nullopt, "10.144.144.7:1"},
      {"10.144.144.1/24", "ws://10.144.144.7/", true, std::nullopt, "10.144.144.7:80"},
      // IPv6: the same test on 128 bits against the node's virtual IPv6 network.
      {std::nullopt, "tcp://[fd00::7]:5555", true, "fd00::1/64"},
      {std::nullopt, "tcp://[fd01::7]:5555", false, "fd00::1/64"},
      {std::nullopt, "tcp://[fd00::7]:5555", false, "fd00::1/128"},
      {std::nullopt, "tcp://[fd00::1]:5555", true, "fd00::1/128"},
      {std::nullopt, "tcp://[2001:db8::1]:5555", true, "fd00::1/0"},
      {std::nullopt, "tcp://[::1]:5555", false, "::1/0"},
      {std::nullopt, "tcp://[fd00::7]:5555", false},  // no virtual IPv6 address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " on " + c.own.value_or("no address") + " " + c.own_v6.value_or("no IPv6 address"));
    boost::asio::io_context io;
    ManagedSpec server_spec = spec_of(2, "10.0.0.2/24");
    server_spec.ipv4 = c.own;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
    auto b = make_managed(io, server_spec);
    if (c.own_v6) b.node.ctx->set_ipv6(velmora::net::parse_ipv6_inet(*c.own_v6).value());
    auto [ca, cb] = tunnel::create_ring_tunnel_pair();
    auto [dialled, accepted] = connect(io, a, b, with_remote(std::move(cb), c.remote), std::move(ca));
    if (c.refused) {
      ASSERT_FALSE(accepted);
      EXPECT_NE(accepted.error().message().find("is from the same network (ignore this error please)"),
                std::string::npos)
          << accepted.error().message();
      const std::string shown = c.shown.empty() ? c.remote.substr(c.remote.find("//") + 2) : c.shown;
      EXPECT_NE(accepted.error().message().find("tunnel src " + shown + " is from"), std::string::npos)
          << accepted.error().message();
    } else {
      EXPECT_TRUE(accepted) << accepted.error().message();
    }
  }
}

// Every accepted tunnel shows the remote-address check in the log right after the start line, before the check
// looks at the tunnel: a ring tunnel (which passes without a look at its address), a tunnel without information
// and one without a remote address alike.
TEST(PeerManagerConnect, EveryAcceptedTunnelLogsTheRemoteAddressCheckFirst) {
  struct Case {
    std::string name;
    std::optional<tunnel::TunnelInfo> info;  // none: the ring tunnel's own
    bool ring;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"ring", std::nullopt, true, ""},
      {"no information", std::nullopt, false, "tunnel info is not set"},
      {"no remote address", tunnel::make_tunnel_info("tcp", "tcp://0.0.0.0:11010", std::nullopt, std::nullopt), false,
       "tunnel info remote addr is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
    auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
    auto [ca, cb] = tunnel::create_ring_tunnel_pair();
    tunnel::TunnelPtr server_end = std::move(cb);
    if (!c.ring) {
      auto [stream, sink] = server_end->split();
      server_end = std::make_unique<tunnel::TunnelWrapper>(std::move(stream), std::move(sink), c.info,
                                                           std::shared_ptr<void>(std::move(server_end)));
    }
    velmora::log::ScopedLogCapture capture;
    CommonResult<void> accepted;
    if (c.ring) {
      accepted = connect(io, a, b, std::move(server_end), std::move(ca)).second;
    } else {
      accepted = run_coro(io, b.pm->add_tunnel_as_server(std::move(server_end), true), kStop);
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(accepted) << accepted.error().message();
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_NE(accepted.error().message().find(c.refusal), std::string::npos) << accepted.error().message();
    }
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
      if (r.target == "tarnwick::peers::peer_manager" && r.level == velmora::log::Level::Info) lines.push_back(r.message);
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "add tunnel as server start");
    EXPECT_EQ(lines[1], "check remote addr not from virtual network");
  }
}

// The manager's debug form (the `self` of every accepted tunnel's log event) writes the instance name and the
// network namespace as texts in their debug form, escapes included: a name holding a quote or a line break stays
// inside its quotes and on its log line. Python's json.dumps writes these escapes the same way.
TEST(PeerManagerConnect, TheDebugFormWritesTheInstanceNameAndNamespaceEscaped) {
  struct Case {
    std::string name;
    std::optional<std::string> netns;
  };
  const Case cases[] = {
      {"default", std::nullopt},
      {"lab \"one\"\nrow\t2", std::string("ns\\x")},
      {"", std::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ManagedNode m;
    m.node = peer_testing::make_node(spec_of(1, "10.0.0.1/24").node);
    m.node.config->set_inst_name(c.name);
    m.node.config->set_netns(c.netns);
    m.node.ctx = global_ctx::GlobalCtx::create(m.node.config);
    auto [tx, rx] = PeerManager::make_nic_channel(8);
    PeerManager::Options o;
    o.my_peer_id = 1;
    m.pm = PeerManager::create(m.node.ctx, std::move(tx), io.get_executor(), std::move(o)).value();
    auto py = velmora::testing::run_python(
        "import json,sys\n"
        "name,ns=json.load(sys.stdin)\n"
        "print('PeerManager { my_peer_id: 1, instance_name: %s, net_ns: %s }' %"
        " (json.dumps(name), 'None' if ns is None else 'Some(%s)' % json.dumps(ns)), end='')\n",
        {}, proto::Json::array({c.name, c.netns ? proto::Json(*c.netns) : proto::Json()}).dump());
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(m.pm->debug_string(), py.out);
  }
}

struct Trio {
  boost::asio::io_context io;
  ManagedNode a, b, c;
};

// A-B and, when `chain`, B-C; else A-B and A-C.
void join_three(Trio& t, bool chain, bool secure = true, ::common::CompressionAlgoPb z = ::common::CompressionAlgoPb::None,
                std::function<void(::common::FlagsInConfig&)> flags = {}) {
  auto s = [&](std::uint32_t id, std::string ip) {
    auto spec = spec_of(id, std::move(ip), secure);
    spec.compression = z;
    spec.flags = flags;
    return spec;
  };
  t.a = make_managed(t.io, s(1, "10.0.0.1/24"));
  t.b = make_managed(t.io, s(2, "10.0.0.2/24"));
  t.c = make_managed(t.io, s(3, "10.0.0.3/24"));
  auto [d1, a1] = connect(t.io, t.a, t.b);
  ASSERT_TRUE(d1 && a1);
  auto [d2, a2] = chain ? connect(t.io, t.b, t.c) : connect(t.io, t.a, t.c);
  ASSERT_TRUE(d2 && a2);
}

api::instance::Route route_of(std::uint32_t peer, std::optional<std::uint32_t> ipv4 = std::nullopt) {
  api::instance::Route r;
  r.set_peer_id(peer);
  if (ipv4) r.mutable_ipv4_addr()->mutable_address()->set_addr(*ipv4);
  return r;
}

TEST(PeerManagerSend, AnIpPacketReachesTheOwnersInterfaceUnchangedInEveryMode) {
  struct Case {
    bool secure;
    ::common::CompressionAlgoPb z;
    std::uint8_t fill;  // 0x5a compresses well; a counter does not
  };
  const Case cases[] = {
      {true, ::common::CompressionAlgoPb::None, 0x5a},
      {false, ::common::CompressionAlgoPb::None, 0x5a},
      {true, ::common::CompressionAlgoPb::Zstd, 0x5a},
      {false, ::common::CompressionAlgoPb::Zstd, 0x5a},
      {false, ::common::CompressionAlgoPb::Zstd, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secure ? "secure" : "cipher") + " zstd=" + std::to_string(int(c.z)));
    Trio t;
    join_three(t, false, c.secure, c.z);
    t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    auto payload = ipv4_payload("10.0.0.1", "10.0.0.2", 1200, c.fill);
    if (c.fill == 0) {
      for (std::size_t i = 20; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    }
    auto sent = run_coro(t.io, t.a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(payload), ip::make_address("10.0.0.2")), kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = run_coro(t.io, recv_within(*t.b.nic, std::chrono::seconds(5)), kStop);
    ASSERT_TRUE(got);
    auto h = got->peer_manager_header();
    EXPECT_EQ(h->from_peer_id, 1u);
    EXPECT_EQ(h->to_peer_id, 2u);
    EXPECT_EQ(h->flags & (tunnel::FLAG_ENCRYPTED | tunnel::FLAG_COMPRESSED | tunnel::FLAG_EXIT_NODE), 0);
    EXPECT_EQ(payload_of(*got), payload);
    // C never sees it.
    EXPECT_FALSE(run_coro(t.io, recv_within(*t.c.nic, std::chrono::milliseconds(50)), kStop));
  }
}

TEST(PeerManagerSend, DestinationsBroadcastExitNodesAndUnownedAddresses) {
  Trio t;
  join_three(t, false);
  auto& table = t.a.route->table();
  table.add_route(route_of(1, 0x0A000001));
  table.add_route(route_of(2, 0x0A000002));
  table.add_route(route_of(3, 0x0A000003));
  table.add_route(route_of(4));  // no virtual address: no broadcast copy
  table.set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);

  struct Case {
    std::string addr;
    std::vector<std::uint32_t> peers;
    bool exit;
    bool plain;  // the plain call answers too (a unicast address the tables answer at once)
  };
  const Case cases[] = {
      {"10.0.0.255", {2, 3}, false, false},
      {"255.255.255.255", {2, 3}, false, false},
      {"224.0.0.251", {2, 3}, false, false},
      {"10.0.0.3", {3}, false, true},
      {"10.0.0.77", {}, false, true},     // inside the own network, unowned
      {"192.0.2.7", {}, false, false},    // outside: the exit nodes are read under their lock
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto [peers, exit] = run_coro(t.io, t.a.pm->get_msg_dst_peer_ipv4(ip::make_address_v4(c.addr)), kStop);
    EXPECT_EQ(peers, c.peers);
    EXPECT_EQ(exit, c.exit);
    auto plain = t.a.pm->try_msg_dst_peer_ipv4_now(ip::make_address_v4(c.addr));
    ASSERT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(plain->peer ? std::vector{*plain->peer} : std::vector<std::uint32_t>{}, c.peers);
      EXPECT_EQ(plain->exit_node, c.exit);
    }
  }
  // Broadcast: each of B and C gets one copy on its interface.
  auto sent = run_coro(t.io, t.a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.255")),
                                                    ip::make_address("10.0.0.255")),
                       kStop);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(run_coro(t.io, recv_within(*t.b.nic, std::chrono::seconds(5)), kStop));
  EXPECT_TRUE(run_coro(t.io, recv_within(*t.c.nic, std::chrono::seconds(5)), kStop));
  // Unowned inside the network: success, nothing sent.
  velmora::log::ScopedLogCapture capture;
  auto none = run_coro(t.io, t.a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.77")),
                                                    ip::make_address("10.0.0.77")),
                       kStop);
  EXPECT_TRUE(none);
  EXPECT_TRUE(capture.contains("no peer id for ip: 10.0.0.77"));
}

TEST(PeerManagerSend, Ipv6DestinationsBroadcastOwnersLinkLocalAndExitNodes) {
  boost::asio::io_context io;
  ManagedNode a;
  a.node = peer_testing::make_node(spec_of(1, "10.0.0.1/24").node);
  // fd00::1/64 is ours; the exit list names an IPv4 and an IPv6 node.
  a.node.config->set_ipv6(velmora::net::parse_ipv6_inet("fd00::1/64").value());
  a.node.config->set_exit_nodes({velmora::net::IpAddr(velmora::net::Ipv4Addr{{10, 0, 0, 3}}),
                                 velmora::net::IpAddr(velmora::net::parse_ipv6_inet("fd00::9").value().address)});
  auto [tx, rx] = PeerManager::make_nic_channel(8);
  a.nic.emplace(std::move(rx));
  a.route = std::make_shared<StaticNetworkRoute>();
  PeerManager::Options o;
  o.my_peer_id = 1;
  auto route = a.route;
  o.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) { return route; };
  a.pm = PeerManager::create(a.node.ctx, std::move(tx), io.get_executor(), std::move(o)).value();
  run_coro(io, a.pm->run(), kStop);
  auto& table = a.route->table();
  table.add_route(route_of(1));
  table.add_route(route_of(2));
  table.add_route(route_of(2));
  table.add_route(route_of(5));
  table.set_ipv6_owner(ip::make_address_v6("fd00::5"), 5);
  table.set_ipv6_owner(ip::make_address_v6("fd00::9"), 9);
  table.set_ipv6_owner(ip::make_address_v6("fe80::7"), 7);
  struct Case {
    std::string addr;
    std::vector<std::uint32_t> peers;
    bool exit;
  };
  const Case cases[] = {
      {"ff02::1", {1, 2, 5}, false},  // every distinct route peer, the own id included
      {"fd00::ffff:ffff:ffff:ffff", {1, 2, 5}, false},  // the last address of the /64
      {"fd00::5", {5}, false},
      {"fe80::7", {7}, false},  // owned link-local addresses are still owned
      {"fe80::8", {}, false},   // unowned link-local: nothing, no exit node
      {"2001:db8::1", {9}, true},  // outside: the IPv6 exit node (the IPv4 one is skipped)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto [peers, exit] = run_coro(io, a.pm->get_msg_dst_peer_ipv6(ip::make_address_v6(c.addr)), kStop);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, c.peers);
    EXPECT_EQ(exit, c.exit);
  }
}

// A route with two route peers, one owned IPv6 address and (maybe) a peer that provides public IPv6 routing; it
// counts how often it is asked for that provider.
class Ipv6GatewayRoute final : public NetworkRoute {
 public:
  std::optional<std::uint32_t> gateway;
  int gateway_asked = 0;
  awaitable<CommonResult<void>> open(RouteInterfaceBox) override { co_return CommonResult<void>{}; }
  awaitable<void> close() override { co_return; }
  awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t) override { co_return std::nullopt; }
  awaitable<std::vector<api::instance::Route>> list_routes() override {
    std::vector<api::instance::Route> routes(2);
    routes[0].set_peer_id(2);
    routes[1].set_peer_id(5);
    co_return routes;
  }
  awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t) override { co_return std::nullopt; }
  awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(ip::address_v6 addr) override {
    if (addr == ip::make_address_v6("fd00::5")) co_return 5u;
    co_return std::nullopt;
  }
  awaitable<std::optional<std::uint32_t>> get_public_ipv6_gateway() override {
    ++gateway_asked;
    co_return gateway;
  }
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
};

// IPv6 destinations by the node's own IPv6 network: without an address the network length is 64, so the last
// address of any /64 is a broadcast; with a /128 address every destination is one. An unowned outside address
// goes to the peer that provides public IPv6 routing (not as an exit node); an unowned link-local address goes
// nowhere, without asking for that provider.
TEST(PeerManagerSend, Ipv6NetworkLengthAndThePublicIpv6Provider) {
  struct Case {
    std::optional<std::string> own_v6;
    std::optional<std::uint32_t> gateway;
    std::string addr;
    std::vector<std::uint32_t> peers;
    bool exit;
    int asked;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "2001:db8:1:2:ffff:ffff:ffff:ffff", {2, 5}, false, 0},
      {std::nullopt, std::nullopt, "2001:db8:1:2:ffff:ffff:ffff:fffe", {}, false, 1},
      {std::nullopt, 7u, "2001:db8::1", {7}, false, 1},
      {std::nullopt, 7u, "fd00::5", {5}, false, 0},
      {std::nullopt, 7u, "fe80::1", {}, false, 0},
      {std::nullopt, 7u, "febf::1", {}, false, 0},  // the end of fe80::/10
      {std::nullopt, 7u, "fec0::1", {7}, false, 1},  // just past it
      {"fd00::1/128", 7u, "2001:db8::1", {2, 5}, false, 0},
      {"fd00::1/128", 7u, "fd00::5", {2, 5}, false, 0},
      {"fd00::1/120", 7u, "fd00::ff", {2, 5}, false, 0},
      {"fd00::1/120", 7u, "fd00::fe", {7}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " on " + c.own_v6.value_or("no IPv6 address"));
    boost::asio::io_context io;
    auto route = std::make_shared<Ipv6GatewayRoute>();
    route->gateway = c.gateway;
    auto spec = spec_of(1, "10.0.0.1/24");
    spec.own_route = route;
    auto a = make_managed(io, spec);
    if (c.own_v6) a.node.ctx->set_ipv6(velmora::net::parse_ipv6_inet(*c.own_v6).value());
    auto [peers, exit] = run_coro(io, a.pm->get_msg_dst_peer_ipv6(ip::make_address_v6(c.addr)), kStop);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, c.peers);
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(route->gateway_asked, c.asked);
  }
}

// With skip_local_delivery a packet that comes back to this node for an address that is not one of its own
// virtual addresses is marked for neither the proxies nor the interface; the node's own IPv4 and IPv6 addresses
// and its leased public IPv6 address keep the packet unmarked, as does a send without the switch.
TEST(PeerManagerSend, SkippingLocalDeliveryMarksOnlyPacketsForAddressesThatAreNotTheNodesOwn) {
  boost::asio::io_context io;
  auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
  a.node.ctx->set_ipv6(velmora::net::parse_ipv6_inet("fd00::1/64").value());
  a.node.ctx->set_public_ipv6_lease_addr(velmora::net::parse_ipv6_inet("2001:db8::9/128").value());
  auto capture = std::make_shared<CaptureFilter>();
  run_coro(io, a.pm->add_packet_process_pipeline(capture), kStop);
  auto& table = a.route->table();
  for (const char* v4 : {"10.0.0.1", "10.0.0.50"}) table.set_ipv4_owner(ip::make_address_v4(v4), 1);
  for (const char* v6 : {"fd00::1", "fd00::50", "2001:db8::9"}) table.set_ipv6_owner(ip::make_address_v6(v6), 1);
  struct Case {
    std::string addr;
    bool skip_local_delivery;
    bool marked;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false},    {"10.0.0.50", true, true},    {"10.0.0.50", false, false},
      {"fd00::1", true, false},     {"fd00::50", true, true},     {"2001:db8::9", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + (c.skip_local_delivery ? " skipping local delivery" : ""));
    auto sent = run_coro(io,
                         a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(std::string_view("to myself")),
                                              ip::make_address(c.addr), c.skip_local_delivery),
                         kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = run_coro(io, recv_within(capture->received(), std::chrono::seconds(2)), kStop);
    ASSERT_TRUE(got);
    const auto h = *got->peer_manager_header();
    EXPECT_EQ(h.to_peer_id, 1u);
    const std::uint8_t marks = tunnel::FLAG_NO_PROXY | tunnel::FLAG_NOT_TO_NIC;
    EXPECT_EQ(h.flags & marks, c.marked ? marks : 0);
  }
}

TEST(PeerManagerSend, ExitNodeTakesTrafficForOutsideAddressesWithTheExitFlag) {
  boost::asio::io_context io;
  // The exit-node list is read when the manager is built: set it in the configuration first.
  ManagedSpec s1 = spec_of(1, "10.0.0.1/24");
  ManagedNode na;
  {
    // make_managed builds the manager at once; give it a node whose configuration already lists the exit nodes.
    na.node = peer_testing::make_node(s1.node);
    na.node.config->set_ipv4(velmora::net::parse_ipv4_inet("10.0.0.1/24").value());
    na.node.config->set_exit_nodes({velmora::net::IpAddr(velmora::net::Ipv6Addr{}), velmora::net::IpAddr(velmora::net::Ipv4Addr{{10, 0, 0, 3}})});
    auto [tx, rx] = PeerManager::make_nic_channel(64);
    na.nic.emplace(std::move(rx));
    na.route = std::make_shared<StaticNetworkRoute>();
    PeerManager::Options o;
    o.my_peer_id = 1;
    auto route = na.route;
    o.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) { return route; };
    na.pm = PeerManager::create(na.node.ctx, std::move(tx), io.get_executor(), std::move(o)).value();
    run_coro(io, na.pm->run(), kStop);
  }
  auto nc = make_managed(io, spec_of(3, "10.0.0.3/24"));
  auto [d, acc] = connect(io, na, nc);
  ASSERT_TRUE(d && acc);
  na.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);
  auto [peers, exit] = run_coro(io, na.pm->get_msg_dst_peer_ipv4(ip::make_address_v4("8.8.8.8")), kStop);
  EXPECT_EQ(peers, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(exit);
  auto sent = run_coro(io, na.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "8.8.8.8")),
                                                 ip::make_address("8.8.8.8")),
                       kStop);
  ASSERT_TRUE(sent) << sent.error().message();
  auto got = run_coro(io, recv_within(*nc.nic, std::chrono::seconds(5)), kStop);
  ASSERT_TRUE(got);
  EXPECT_NE(got->peer_manager_header()->flags & tunnel::FLAG_EXIT_NODE, 0);
}

TEST(PeerManagerSend, DataNeverTakesANextHopAndRecordsADemand) {
  Trio t;
  join_three(t, true, true, ::common::CompressionAlgoPb::None, [](::common::FlagsInConfig& f) {
    f.set_lazy_p2p(true);
    f.set_disable_p2p(false);
  });
  t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);
  t.a.route->table().set_next_hop(3, 2);
  const auto version_before = t.a.pm->get_p2p_demand_signal()->version.load();
  auto sent = run_coro(t.io, t.a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.3")),
                                                    ip::make_address("10.0.0.3")),
                       kStop);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("send_msg has error: "), std::string::npos);
  EXPECT_NE(sent.error().message().find("peer map sengmsg directly no connected dst_peer_id: 3"), std::string::npos)
      << sent.error().message();
  EXPECT_EQ(t.a.pm->get_p2p_demand_signal()->version.load(), version_before + 1);
  ASSERT_EQ(t.a.pm->p2p_demands().size(), 1u);
  EXPECT_EQ(t.a.pm->p2p_demands()[0].first, 3u);
  EXPECT_FALSE(run_coro(t.io, recv_within(*t.c.nic, std::chrono::milliseconds(100)), kStop));
}

// A control packet for a peer without a direct link goes to the next hop that the route gives for the policy its
// latency-first flag picks (least cost with the flag, least hops without); without a next hop it fails with a
// RouteError without text ("no gateway for peer"), and with a next hop that neither peer map holds likewise
// ("cannot send msg to peer through gateway", naming both). Only a sent packet is counted as control sent.
TEST(PeerManagerSend, AControlPacketTakesTheNextHopOfItsPolicyOrFailsWithARouteError) {
  struct Case {
    const char* name;
    NextHopPolicy route_policy;  // the policy under which the route knows a next hop towards C
    std::uint32_t next_hop;
    bool latency_first;
    bool delivered;
    const char* log;  // the line of the failure
  };
  const Case cases[] = {
      {"least hops", NextHopPolicy::LeastHop, 2, false, true, nullptr},
      {"least cost", NextHopPolicy::LeastCost, 2, true, true, nullptr},
      {"latency first, the route knows least hops only", NextHopPolicy::LeastHop, 2, true, false,
       "no gateway for peer"},
      {"least hops, the route knows least cost only", NextHopPolicy::LeastCost, 2, false, false, "no gateway for peer"},
      {"a next hop without a connection", NextHopPolicy::LeastHop, 9, false, false,
       "cannot send msg to peer through gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    join_three(t, true, false);
    t.a.route->table().set_next_hop(3, c.next_hop, c.route_policy);
    auto at_c = std::make_shared<CaptureFilter>();
    run_coro(t.io, t.c.pm->add_packet_process_pipeline(at_c), kStop);
    auto packet = tunnel::ZCPacket::from_payload(std::string_view("a request"));
    packet.fill_peer_manager_header(1, 3, tunnel::PacketType::RpcReq);
    if (c.latency_first) packet.mut_peer_manager_header()[9] |= tunnel::FLAG_LATENCY_FIRST;
    const std::string network = t.a.node.ctx->config().get_network_identity().network_name;
    auto control_sent = [&] {
      return t.a.node.ctx->stats()
          .get_counter(stats::MetricName::TrafficControlPacketsTx,
                       stats::LabelSet().with_label_type(stats::LabelType::network_name(network)))
          .get();
    };
    const auto sent_before = control_sent();
    velmora::log::ScopedLogCapture capture;
    auto sent = run_coro(t.io, t.a.pm->send_msg(std::move(packet), 3), kStop);
    const auto wait = std::chrono::milliseconds(c.delivered ? 5000 : 100);
    auto got = run_coro(t.io, recv_within(at_c->received(), wait), kStop);
    EXPECT_EQ(static_cast<bool>(got), c.delivered);
    EXPECT_EQ(control_sent() - sent_before, c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(payload_of(*got), std::vector<std::uint8_t>({'a', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'}));
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().debug(), "RouteError(None)");
    std::optional<velmora::log::CapturedRecord> line;
    for (const auto& r : capture.records()) {
      if (r.message == c.log) line = r;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("dst_peer_id"), "3");
    if (c.next_hop == 9) {
      EXPECT_EQ(line->level, velmora::log::Level::Warn);
      EXPECT_EQ(line->field("gateway"), "9");
    } else {
      EXPECT_EQ(line->level, velmora::log::Level::Debug);
    }
  }
}

// Sends as an interface's reader does: the plain step, then whichever awaited form it leaves.
awaitable<CommonResult<void>> send_via_plain_step(PeerManager& pm, tunnel::ZCPacket packet, ip::address addr) {
  std::optional<PeerManager::PendingIpSend> rest;
  if (auto done = pm.try_send_msg_by_ip_now(packet, addr, rest)) co_return std::move(*done);
  if (rest) co_return co_await pm.finish_send_msg_by_ip(std::move(*rest));
  co_return co_await pm.send_msg_by_ip(std::move(packet), addr);
}

// The same for a packet of a burst, whose lookups `memo` keeps from one packet to the next.
awaitable<CommonResult<void>> send_in_burst(PeerManager& pm, tunnel::ZCPacket packet, ip::address addr,
                                            PeerManager::IpBurstMemo& memo) {
  std::optional<PeerManager::PendingIpSend> rest;
  if (auto done = pm.try_send_msg_by_ip_now(packet, addr, rest, memo)) co_return std::move(*done);
  if (rest) co_return co_await pm.finish_send_msg_by_ip(std::move(*rest), memo);
  co_return co_await pm.send_msg_by_ip(std::move(packet), addr);
}

// A burst larger than the tunnel's ring: the first packets leave from the sender's own call, the rest through the
// connection's queue once the ring is full. The owner gets each packet once and in order, and the traffic recorder
// counts each once, whichever way it went; through send_msg_by_ip, through its plain step (whose first packet
// leaves its count to the awaited rest, and whose later ones leave the whole send to it once the ring is full),
// and through the plain step with the lookups kept for the whole burst, alike; and with the burst's counts added
// once at its end (none of them before), the same counts.
TEST(PeerManagerSend, ABurstBeyondTheRingArrivesWholeInOrderAndIsCountedOnce) {
  enum class Way { SendMsgByIp, PlainStep, KeptLookups, CountedAtEnd };
  for (Way way : {Way::SendMsgByIp, Way::PlainStep, Way::KeptLookups, Way::CountedAtEnd}) {
    SCOPED_TRACE(way == Way::SendMsgByIp  ? "send_msg_by_ip"
                 : way == Way::PlainStep  ? "plain step"
                 : way == Way::KeptLookups ? "kept lookups"
                                           : "counted at the end");
    const bool plain = way == Way::PlainStep;
    auto memo = std::make_shared<PeerManager::IpBurstMemo>();
    memo->counts_at_end = way == Way::CountedAtEnd;
    Trio t;
    join_three(t, false);
    t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    constexpr int kBurst = 3 * static_cast<int>(tunnel::kRingCapacity + tunnel::kMpscQueueCapacity);
    auto numbered = [](int i) {
      auto payload = ipv4_payload("10.0.0.1", "10.0.0.2", 200);
      payload[20] = static_cast<std::uint8_t>(i >> 8);
      payload[21] = static_cast<std::uint8_t>(i);
      return tunnel::ZCPacket::from_payload(payload);
    };
    auto send = [plain, way, memo](PeerManagerPtr pm, tunnel::ZCPacket packet) {
      const auto to = ip::make_address("10.0.0.2");
      if (way == Way::KeptLookups || way == Way::CountedAtEnd) return send_in_burst(*pm, std::move(packet), to, *memo);
      return plain ? send_via_plain_step(*pm, std::move(packet), to) : pm->send_msg_by_ip(std::move(packet), to);
    };
    auto recorder = t.a.pm->get_traffic_recorder();
    // One packet first, so that the recorder's entry for the peer exists and its per-packet size is known.
    ASSERT_TRUE(run_coro(t.io, send(t.a.pm, numbered(0)), kStop));
    if (memo->counts_at_end) {  // a burst of its own
      if (!t.a.pm->count_burst(*memo)) run_coro(t.io, t.a.pm->record_burst_later(*memo), kStop);
      memo->reset();
    }
    ASSERT_TRUE(run_coro(t.io, recv_within(*t.b.nic, std::chrono::seconds(5)), kStop));
    ASSERT_TRUE(recorder->tx_data().peer_counters(2));
    const std::uint64_t one_packet = recorder->tx_data().peer_counters(2)->bytes.get();
    ASSERT_GT(one_packet, 0u);
    // The node's own counters of what it sealed and addressed, which a burst counted at its end adds up as well.
    const std::string network = t.a.node.ctx->config().get_network_identity().network_name;
    auto own = [&](stats::MetricName name) {
      return t.a.node.ctx->stats()
          .get_counter(name, stats::LabelSet().with_label_type(stats::LabelType::network_name(network)))
          .get();
    };
    const stats::MetricName own_counters[] = {stats::MetricName::CompressionBytesTxBefore,
                                              stats::MetricName::CompressionBytesTxAfter,
                                              stats::MetricName::TrafficBytesSelfTx,
                                              stats::MetricName::TrafficPacketsSelfTx};
    std::vector<std::uint64_t> own_of_one;
    for (auto name : own_counters) own_of_one.push_back(own(name));
    ASSERT_EQ(own_of_one.back(), 1u);

    std::vector<int> arrived;
    int failures = 0;
    // Packets the recorder had counted once the burst's last was sent, before its end; and that end's passing.
    std::uint64_t counted_before_end = 0;
    bool ended = false;
    run_coro(t.io, [&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      velmora::async::spawn_detached(
          ex,
          [](PeerManagerPtr pm, decltype(send) send_one, decltype(numbered) make, int& failed,
             std::shared_ptr<PeerManager::IpBurstMemo> kept, std::uint64_t& before_end,
             bool& end) -> boost::asio::awaitable<void> {
            for (int i = 1; i <= kBurst; ++i) {
              if (!co_await send_one(pm, make(i))) ++failed;
            }
            before_end = pm->get_traffic_recorder()->tx_data().peer_counters(2)->packets.get();
            if (kept->counts_at_end && !pm->count_burst(*kept)) co_await pm->record_burst_later(*kept);
            kept->reset();
            end = true;
          }(t.a.pm, send, numbered, failures, memo, counted_before_end, ended),
          "burst");
      while (arrived.size() < static_cast<std::size_t>(kBurst)) {
        auto got = co_await recv_within(*t.b.nic, std::chrono::seconds(5));
        if (!got) break;
        const auto p = payload_of(*got);
        arrived.push_back(p[20] << 8 | p[21]);
      }
      // The sender's end follows its last send within a few turns of this loop.
      for (int turn = 0; turn < 1000 && !ended; ++turn) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }(), kStop);
    ASSERT_TRUE(ended);
    EXPECT_EQ(failures, 0);
    if (way == Way::CountedAtEnd) {
      // Only the packets that had to wait for the queue were counted as they went.
      EXPECT_LT(counted_before_end, static_cast<std::uint64_t>(kBurst + 1));
    } else {
      EXPECT_EQ(counted_before_end, static_cast<std::uint64_t>(kBurst + 1));
    }
    ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(arrived[i], i + 1) << "at " << i;
    EXPECT_EQ(recorder->tx_data().peer_counters(2)->packets.get(), static_cast<std::uint64_t>(kBurst + 1));
    EXPECT_EQ(recorder->tx_data().peer_counters(2)->bytes.get(), one_packet * (kBurst + 1));
    for (std::size_t i = 0; i < own_of_one.size(); ++i) {
      EXPECT_EQ(own(own_counters[i]), own_of_one[i] * (kBurst + 1)) << "own counter " << i;
    }
  }
}

// Lookups kept for a burst are those of each packet's own destination: a burst that goes to two peers in turn
// (and to an unowned address of the own network between) reaches each peer with its own packets, in order.
TEST(PeerManagerSend, LookupsKeptForABurstFollowEachPacketsDestination) {
  Trio t;
  join_three(t, false);  // A-B and A-C
  t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
  t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);
  const char* const order[] = {"10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.77", "10.0.0.2", "10.0.0.3", "10.0.0.2"};
  PeerManager::IpBurstMemo memo;
  int number = 0;
  for (const char* dst : order) {
    SCOPED_TRACE(dst);
    auto payload = ipv4_payload("10.0.0.1", dst, 60);
    payload[20] = static_cast<std::uint8_t>(number++);
    auto sent = run_coro(t.io, send_in_burst(*t.a.pm, tunnel::ZCPacket::from_payload(payload), ip::make_address(dst),
                                             memo),
                         kStop);
    EXPECT_TRUE(sent) << sent.error().message();
  }
  auto numbers_at = [&](ManagedNode& peer, std::size_t count) {
    std::vector<int> got;
    while (got.size() < count) {
      auto packet = run_coro(t.io, recv_within(*peer.nic, std::chrono::seconds(5)), kStop);
      if (!packet) break;
      EXPECT_EQ(packet->peer_manager_header()->from_peer_id, 1u);
      got.push_back(payload_of(*packet)[20]);
    }
    return got;
  };
  EXPECT_EQ(numbers_at(t.b, 3), std::vector<int>({0, 4, 6}));
  EXPECT_EQ(numbers_at(t.c, 3), std::vector<int>({1, 2, 5}));
  // Nothing more arrived anywhere (the unowned address sends nothing).
  EXPECT_FALSE(run_coro(t.io, recv_within(*t.b.nic, std::chrono::milliseconds(50)), kStop));
  EXPECT_FALSE(run_coro(t.io, recv_within(*t.c.nic, std::chrono::milliseconds(50)), kStop));
}

// The plain step of send_msg_by_ip does the whole send where no wait is needed, with send_msg_by_ip's outcome;
// everywhere else it declines before touching the packet.
TEST(PeerManagerSend, ThePlainStepSendsWhereNoWaitIsNeededAndOtherwiseLeavesThePacketUntouched) {
  Trio t;
  join_three(t, true);  // A-B, B-C: no direct link from A to C
  auto& table = t.a.route->table();
  table.set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
  table.set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);
  table.add_route(route_of(2, 0x0A000002));
  // A first packet, so that the recorder holds B's entry: later counts need no route look-up.
  ASSERT_TRUE(run_coro(t.io, t.a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.2")),
                                                    ip::make_address("10.0.0.2")),
                       kStop));
  ASSERT_TRUE(run_coro(t.io, recv_within(*t.b.nic, std::chrono::seconds(5)), kStop));
  struct Case {
    const char* dst;
    const char* outcome;  // "sent", "nothing", "declined", or a part of the error
    bool via_rest;        // the plain step leaves the rest to its awaited form
  };
  const Case cases[] = {
      {"10.0.0.2", "sent", false},
      {"10.0.0.77", "nothing", false},  // inside the own network, unowned: success, nothing sent
      // No connection to C: the awaited form gives send_msg_by_ip's error (and its log line).
      {"10.0.0.3", "send_msg has error: ", true},
      {"10.0.0.255", "declined", false},  // broadcast: several destinations
      {"192.0.2.7", "declined", false},   // outside: exit nodes
      {"fd00::2", "declined", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const auto addr = ip::make_address(c.dst);
    const auto payload = addr.is_v4() ? ipv4_payload("10.0.0.1", c.dst) : std::vector<std::uint8_t>(60, 0x60);
    auto packet = tunnel::ZCPacket::from_payload(payload);
    const std::vector<std::uint8_t> before(packet.bytes().begin(), packet.bytes().end());
    std::optional<PeerManager::PendingIpSend> rest;
    auto done = t.a.pm->try_send_msg_by_ip_now(packet, addr, rest);
    const std::string outcome = c.outcome;
    if (outcome == "declined") {
      EXPECT_FALSE(done);
      EXPECT_FALSE(rest);
      EXPECT_EQ(std::vector<std::uint8_t>(packet.bytes().begin(), packet.bytes().end()), before);
      continue;
    }
    ASSERT_EQ(rest.has_value(), c.via_rest);
    if (rest) {
      ASSERT_FALSE(done);
      done = run_coro(t.io, t.a.pm->finish_send_msg_by_ip(std::move(*rest)), kStop);
    }
    ASSERT_TRUE(done);
    if (outcome == "sent" || outcome == "nothing") {
      EXPECT_TRUE(*done) << done->error().message();
    } else {
      ASSERT_FALSE(*done);
      EXPECT_NE(done->error().message().find(outcome), std::string::npos) << done->error().message();
      EXPECT_NE(done->error().message().find("no connected dst_peer_id: 3"), std::string::npos);
    }
    auto got = run_coro(t.io, recv_within(*t.b.nic, std::chrono::milliseconds(outcome == "sent" ? 5000 : 50)), kStop);
    ASSERT_EQ(got.has_value(), outcome == "sent");
    if (got) {
      EXPECT_EQ(payload_of(*got), payload);
      EXPECT_EQ(got->peer_manager_header()->from_peer_id, 1u);
    }
  }
}

TEST(PeerManagerSend, P2pOnlySkipsPeersWithoutADirectConnection) {
  Trio t;
  join_three(t, true, true, ::common::CompressionAlgoPb::None, [](::common::FlagsInConfig& f) { f.set_p2p_only(true); });
  auto& table = t.a.route->table();
  table.add_route(route_of(2, 0x0A000002));
  table.add_route(route_of(3, 0x0A000003));
  auto sent = run_coro(t.io, t.a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.255")),
                                                    ip::make_address("10.0.0.255")),
                       kStop);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("RouteError"), std::string::npos) << sent.error().message();
  EXPECT_TRUE(run_coro(t.io, recv_within(*t.b.nic, std::chrono::seconds(5)), kStop));
}

// The manager's own counts of a sent packet (bytes before and after compression, bytes and packets addressed to
// a peer) are the same whichever form of the send carries it: sent at once, left to the awaited rest, or refused
// under p2p-only after sealing.
TEST(PeerManagerSend, ThePacketsOwnCountsAreTheSameThroughEitherForm) {
  struct Case {
    const char* name;
    bool plain;
    ::common::CompressionAlgoPb z;
    const char* dst;
    bool p2p_only;
    bool expect_sent;       // the send reports success
    bool expect_addressed;  // counted as addressed (not refused under p2p-only)
  };
  using Z = ::common::CompressionAlgoPb;
  const Case cases[] = {
      {"plain, sent", true, Z::None, "10.0.0.2", false, true, true},
      {"awaited, sent", false, Z::None, "10.0.0.2", false, true, true},
      {"plain, compressed", true, Z::Zstd, "10.0.0.2", false, true, true},
      {"awaited, compressed", false, Z::Zstd, "10.0.0.2", false, true, true},
      // No connection to C: the plain step leaves the send to its awaited rest, which fails.
      {"plain, left to the rest", true, Z::None, "10.0.0.3", false, false, true},
      {"awaited, no connection", false, Z::None, "10.0.0.3", false, false, true},
      {"plain, refused under p2p-only", true, Z::None, "10.0.0.3", true, false, false},
      {"awaited, refused under p2p-only", false, Z::None, "10.0.0.3", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    join_three(t, true, true, c.z, [&](::common::FlagsInConfig& f) { f.set_p2p_only(c.p2p_only); });
    t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);
    const std::string network = t.a.node.ctx->config().get_network_identity().network_name;
    auto counter = [&](stats::MetricName name) {
      return t.a.node.ctx->stats()
          .get_counter(name, stats::LabelSet().with_label_type(stats::LabelType::network_name(network)))
          .get();
    };
    const auto addr = ip::make_address(c.dst);
    auto packet = tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", c.dst, 600, 0x5a));
    const std::uint64_t size = packet.size();
    auto sent = run_coro(t.io, c.plain ? send_via_plain_step(*t.a.pm, std::move(packet), addr)
                                       : t.a.pm->send_msg_by_ip(std::move(packet), addr),
                         kStop);
    EXPECT_EQ(static_cast<bool>(sent), c.expect_sent) << (sent ? "" : sent.error().message());
    const std::uint64_t before = counter(stats::MetricName::CompressionBytesTxBefore);
    const std::uint64_t after = counter(stats::MetricName::CompressionBytesTxAfter);
    EXPECT_EQ(before, size);
    if (c.z == Z::Zstd) {
      EXPECT_LT(after, before / 2);  // 600 bytes of one value
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(counter(stats::MetricName::TrafficBytesSelfTx), c.expect_addressed ? after : 0u);
    EXPECT_EQ(counter(stats::MetricName::TrafficPacketsSelfTx), c.expect_addressed ? 1u : 0u);
  }
}

// Traffic to a peer without a direct connection records a demand for one under lazy P2P, through the plain step
// as through send_msg_by_ip, and only then.
TEST(PeerManagerSend, ADemandForADirectConnectionIsRecordedByEitherFormUnderLazyP2pOnly) {
  struct Case {
    const char* name;
    bool plain;
    bool lazy, disable;
    const char* dst;
    bool expect_demand;
  };
  const Case cases[] = {
      {"plain, no direct link", true, true, false, "10.0.0.3", true},
      {"awaited, no direct link", false, true, false, "10.0.0.3", true},
      {"plain, directly connected", true, true, false, "10.0.0.2", false},
      {"awaited, directly connected", false, true, false, "10.0.0.2", false},
      {"plain, lazy p2p off", true, false, false, "10.0.0.3", false},
      {"awaited, lazy p2p off", false, false, false, "10.0.0.3", false},
      {"plain, p2p disabled", true, true, true, "10.0.0.3", false},
      {"awaited, p2p disabled", false, true, true, "10.0.0.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    join_three(t, true, true, ::common::CompressionAlgoPb::None, [&](::common::FlagsInConfig& f) {
      f.set_lazy_p2p(c.lazy);
      f.set_disable_p2p(c.disable);
    });
    t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    t.a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.3"), 3);
    const auto version_before = t.a.pm->get_p2p_demand_signal()->version.load();
    const auto addr = ip::make_address(c.dst);
    auto packet = tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", c.dst));
    (void)run_coro(t.io, c.plain ? send_via_plain_step(*t.a.pm, std::move(packet), addr)
                                 : t.a.pm->send_msg_by_ip(std::move(packet), addr),
                   kStop);
    EXPECT_EQ(t.a.pm->get_p2p_demand_signal()->version.load(), version_before + (c.expect_demand ? 1 : 0));
    const auto demands = t.a.pm->p2p_demands();
    ASSERT_EQ(demands.size(), c.expect_demand ? 1u : 0u);
    if (c.expect_demand) {
      EXPECT_EQ(demands[0].first, 3u);
    }
  }
}

TEST(PeerManagerSend, LatencyFirstFlagFollowsTheFlagsUnlessP2pOnly) {
  struct Case {
    bool latency_first, p2p_only, expect;
  };
  for (const auto& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    boost::asio::io_context io;
    auto spec = spec_of(1, "10.0.0.1/24");
    spec.flags = [&](::common::FlagsInConfig& f) {
      f.set_latency_first(c.latency_first);
      f.set_p2p_only(c.p2p_only);
    };
    auto a = make_managed(io, spec);
    auto capture = std::make_shared<CaptureFilter>();
    run_coro(io, a.pm->add_packet_process_pipeline(capture), kStop);
    a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.9"), 1);  // to itself
    auto sent = run_coro(io, a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.9")),
                                                  ip::make_address("10.0.0.9")),
                         kStop);
    ASSERT_TRUE(sent);
    auto got = run_coro(io, recv_within(capture->received(), std::chrono::seconds(5)), kStop);
    ASSERT_TRUE(got);
    EXPECT_EQ((got->peer_manager_header()->flags & tunnel::FLAG_LATENCY_FIRST) != 0, c.expect);
  }
}

TEST(PeerManagerSend, CompressionKeepsAPacketThatDoesNotShrinkAndRoundTripsThroughZstd) {
  auto cipher = std::make_shared<NullCipher>();
  // Incompressible: unchanged, no flag.
  std::vector<std::uint8_t> noise(200);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto p = tunnel::ZCPacket::from_payload(noise);
  p.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  const std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
  ASSERT_TRUE(PeerManager::try_compress_and_encrypt(CompressionAlgo::Zstd, true, *cipher, p));
  EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);
  // Compressible: the tail byte 1 and the flag; the payload minus its tail is a zstd frame Debian's zstd opens.
  std::vector<std::uint8_t> text(1000, 'a');
  auto q = tunnel::ZCPacket::from_payload(text);
  q.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  ASSERT_TRUE(PeerManager::try_compress_and_encrypt(CompressionAlgo::Zstd, true, *cipher, q));
  EXPECT_NE(q.peer_manager_header()->flags & tunnel::FLAG_COMPRESSED, 0);
  EXPECT_EQ(q.peer_manager_header()->len, 1000u);  // still the uncompressed length, checked by the receiver
  auto payload = q.payload();
  ASSERT_GT(payload.size(), 1u);
  EXPECT_EQ(payload.back(), 1);
  std::string frame(reinterpret_cast<const char*>(payload.data()), payload.size() - 1);
  auto py = velmora::testing::run_python(
      "import subprocess,sys\n"
      "out=subprocess.run(['zstd','-d','-c'],input=sys.stdin.buffer.read(),capture_output=True,check=True).stdout\n"
      "print(len(out), set(out)=={ord('a')})\n",
      {}, frame);
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "1000 True\n");
}

TEST(PeerManagerSend, APacketOverTheTunnelsFrameLimitIsDroppedAtTheSenderAndTheTunnelLives) {
  boost::asio::io_context io;
  auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
  auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
  // Ring tunnels that call themselves TCP: the connection applies TCP's 2000-byte frame limit.
  auto [ca, cb] = tunnel::create_ring_tunnel_pair();
  auto [d, acc] = connect(io, a, b, with_remote(std::move(cb), "tcp://192.0.2.1:40000"),
                          with_remote(std::move(ca), "tcp://192.0.2.2:11010"));
  ASSERT_TRUE(d && acc);
  a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
  velmora::log::ScopedLogCapture capture;
  for (std::size_t size : {3000u, 1900u}) {
    auto sent = run_coro(io, a.pm->send_msg_by_ip(tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.2", size)),
                                                  ip::make_address("10.0.0.2")),
                         kStop);
    EXPECT_TRUE(sent);
  }
  auto got = run_coro(io, recv_within(*b.nic, std::chrono::seconds(5)), kStop);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload().size(), 1900u);  // only the one that fits
  EXPECT_EQ(capture.count("oversized packet dropped before sending"), 1u);
  EXPECT_FALSE(run_coro(io, recv_within(*b.nic, std::chrono::milliseconds(50)), kStop));
  EXPECT_TRUE(a.pm->has_directly_connected_conn(2));
}

// Addresses every packet from the local stack to one peer, as a proxy does.
class AddressTo final : public NicPacketFilter {
 public:
  explicit AddressTo(std::uint32_t peer, bool plain = false) : peer_(peer), plain_(plain) {}
  awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) override { co_return process_now(packet); }
  bool processes_now() const override { return plain_; }
  bool process_now(tunnel::ZCPacket& packet) override {
    auto* h = packet.mut_peer_manager_header();
    auto header = tunnel::PeerManagerHeader::decode(h);
    header.to_peer_id = peer_;
    header.encode(h);
    return true;
  }
  std::string id() const override { return "address-to"; }

 private:
  std::uint32_t peer_;
  bool plain_;
};

// Through send_msg_by_ip, and through the plain step with a filter that has one (the plain step walks it), alike.
TEST(PeerManagerSend, AFilterAddressedPacketStillGetsTheNetworkCipher) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain step" : "send_msg_by_ip");
    boost::asio::io_context io;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24", false));  // AES-GCM
    ManagedSpec sb = spec_of(2, "10.0.0.2/24", false);
    sb.encrypt = false;  // the null cipher: it refuses any packet marked encrypted
    auto b = make_managed(io, sb);
    auto [d, acc] = connect(io, a, b);
    ASSERT_TRUE(d && acc);
    // The destination has an owner, so that the plain step's table lookup answers at once.
    a.route->table().set_ipv4_owner(ip::make_address_v4("192.0.2.7"), 2);
    run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<AddressTo>(2, plain)), kStop);
    auto packet = tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "192.0.2.7"));
    auto sent = plain ? run_coro(io, send_via_plain_step(*a.pm, std::move(packet), ip::make_address("192.0.2.7")),
                                 kStop)
                      : run_coro(io, a.pm->send_msg_by_ip(std::move(packet), ip::make_address("192.0.2.7")), kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    // B saw it marked encrypted (and, with a cipher that cannot open it, dropped it).
    EXPECT_FALSE(run_coro(io, recv_within(*b.nic, std::chrono::milliseconds(300)), kStop));
    EXPECT_EQ(b.pm->receive_drops().get(ReceiveDrop::DecryptFailed), 1u);
  }
}

// Notes each packet it sees under its name and leaves the packet as it is.
// With `plain`, it has a plain step, which notes "<name> now" instead.
class NoteFilter final : public NicPacketFilter {
 public:
  NoteFilter(std::string name, std::shared_ptr<std::vector<std::string>> seen, bool plain = false)
      : name_(std::move(name)), seen_(std::move(seen)), plain_(plain) {}
  awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket&) override {
    seen_->push_back(name_);
    co_return false;
  }
  bool processes_now() const override { return plain_; }
  bool process_now(tunnel::ZCPacket&) override {
    seen_->push_back(name_ + " now");
    return false;
  }
  std::string id() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> seen_;
  bool plain_;
};

// A send skips the outbound filters' lock while none is installed: a filter added later must still see every
// packet sent after it, in last-registered-first order, and none once the lists are cleared.
TEST(PeerManagerSend, OutboundFiltersSeeEveryPacketSentWhileTheyAreInstalled) {
  boost::asio::io_context io;
  auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
  auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
  auto [d, acc] = connect(io, a, b);
  ASSERT_TRUE(d && acc);
  a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
  auto seen = std::make_shared<std::vector<std::string>>();
  auto send_one = [&](std::uint8_t fill) {
    auto payload = ipv4_payload("10.0.0.1", "10.0.0.2", 100, fill);
    // Through the plain step as an interface's reader sends: it must leave filtered packets to the awaited form.
    auto sent = run_coro(io, send_via_plain_step(*a.pm, tunnel::ZCPacket::from_payload(payload), ip::make_address("10.0.0.2")),
                         kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = run_coro(io, recv_within(*b.nic, std::chrono::seconds(5)), kStop);
    ASSERT_TRUE(got);
    EXPECT_EQ(payload_of(*got), payload);
  };
  send_one(1);
  EXPECT_TRUE(seen->empty());
  run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<NoteFilter>("first", seen)), kStop);
  send_one(2);
  run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<NoteFilter>("second", seen)), kStop);
  send_one(3);
  EXPECT_EQ(*seen, (std::vector<std::string>{"first", "second", "first"}));
  run_coro(io, a.pm->clear_resources(), kStop);
  send_one(4);
  EXPECT_EQ(seen->size(), 3u);
}

// The plain step walks the outbound filters itself while every one of them has a plain step (last registered
// first, once each), and leaves the packet to the awaited form, which walks them all, once one has none.
TEST(PeerManagerSend, ThePlainStepWalksOutboundFiltersOnlyWhenEachHasAPlainStep) {
  boost::asio::io_context io;
  auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
  auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
  auto [d, acc] = connect(io, a, b);
  ASSERT_TRUE(d && acc);
  a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
  auto seen = std::make_shared<std::vector<std::string>>();
  auto send_one = [&](std::uint8_t fill) {
    auto payload = ipv4_payload("10.0.0.1", "10.0.0.2", 100, fill);
    auto sent = run_coro(io, send_via_plain_step(*a.pm, tunnel::ZCPacket::from_payload(payload),
                                                 ip::make_address("10.0.0.2")),
                         kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = run_coro(io, recv_within(*b.nic, std::chrono::seconds(5)), kStop);
    ASSERT_TRUE(got);
    EXPECT_EQ(payload_of(*got), payload);
  };
  run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<NoteFilter>("first", seen, true)), kStop);
  run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<NoteFilter>("second", seen, true)), kStop);
  send_one(1);
  EXPECT_EQ(*seen, (std::vector<std::string>{"second now", "first now"}));
  seen->clear();
  run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<NoteFilter>("third", seen)), kStop);
  send_one(2);
  EXPECT_EQ(*seen, (std::vector<std::string>{"third", "second", "first"}));
}

// Changes only the packets from `source` (their last byte, to 0xEE), which it names as its sole source; notes
// every packet it is walked with. With `plain`, it has a plain step.
class SoleSourceFilter final : public NicPacketFilter {
 public:
  SoleSourceFilter(std::string name, std::array<std::uint8_t, 4> source,
                   std::shared_ptr<std::vector<std::string>> seen, bool plain)
      : name_(std::move(name)), source_(source), seen_(std::move(seen)), plain_(plain) {}
  awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) override { co_return change(packet); }
  bool processes_now() const override { return plain_; }
  bool process_now(tunnel::ZCPacket& packet) override { return change(packet); }
  std::optional<std::array<std::uint8_t, 4>> sole_ipv4_source() const override { return source_; }
  std::string id() const override { return name_; }

 private:
  bool change(tunnel::ZCPacket& packet) {
    seen_->push_back(name_);
    auto ip = packet.payload();
    if (!std::equal(source_.begin(), source_.end(), ip.begin() + 12)) return false;
    ip.back() = 0xEE;
    return true;
  }
  std::string name_;
  std::array<std::uint8_t, 4> source_;
  std::shared_ptr<std::vector<std::string>> seen_;
  bool plain_;
};

// Filters that all name one sole source are walked only for packets from it (which they still change); a packet
// from another source passes them by, untouched, until a filter that names none, or another address, joins
// them; through the plain step and through send_msg_by_ip alike.
TEST(PeerManagerSend, FiltersNamingOneSoleSourceAreWalkedForItsPacketsAndStillChangeThem) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain step" : "send_msg_by_ip");
    boost::asio::io_context io;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24"));
    auto b = make_managed(io, spec_of(2, "10.0.0.2/24"));
    auto [d, acc] = connect(io, a, b);
    ASSERT_TRUE(d && acc);
    a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    auto seen = std::make_shared<std::vector<std::string>>();
    // What B receives of one 100-byte packet from `src` filled with `fill`.
    auto send_one = [&](std::string_view src, std::uint8_t fill) -> std::vector<std::uint8_t> {
      auto payload = ipv4_payload(src, "10.0.0.2", 100, fill);
      auto packet = tunnel::ZCPacket::from_payload(payload);
      const auto to = ip::make_address("10.0.0.2");
      auto sent = run_coro(
          io, plain ? send_via_plain_step(*a.pm, std::move(packet), to) : a.pm->send_msg_by_ip(std::move(packet), to),
          kStop);
      EXPECT_TRUE(sent) << sent.error().message();
      auto got = run_coro(io, recv_within(*b.nic, std::chrono::seconds(5)), kStop);
      if (!got) {
        ADD_FAILURE() << "B received nothing";
        return {};
      }
      return payload_of(*got);
    };
    auto changed = [](std::vector<std::uint8_t> bytes) {
      bytes.back() = 0xEE;
      return bytes;
    };
    const std::array<std::uint8_t, 4> stack{192, 88, 99, 254};
    run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<SoleSourceFilter>("one", stack, seen, plain)),
             kStop);
    EXPECT_EQ(send_one("192.88.99.254", 1), changed(ipv4_payload("192.88.99.254", "10.0.0.2", 100, 1)));
    EXPECT_EQ(*seen, std::vector<std::string>{"one"});
    EXPECT_EQ(send_one("10.0.0.1", 2), ipv4_payload("10.0.0.1", "10.0.0.2", 100, 2));
    EXPECT_EQ(seen->size(), 1u) << "a packet from another source passes the filter by";

    run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<SoleSourceFilter>("two", stack, seen, plain)),
             kStop);
    seen->clear();
    EXPECT_EQ(send_one("10.0.0.1", 3), ipv4_payload("10.0.0.1", "10.0.0.2", 100, 3));
    EXPECT_TRUE(seen->empty());
    EXPECT_EQ(send_one("192.88.99.254", 4), changed(ipv4_payload("192.88.99.254", "10.0.0.2", 100, 4)));
    EXPECT_EQ(*seen, (std::vector<std::string>{"two", "one"}));

    // Another address beside them: every packet is walked again, each filter still changing only its own.
    const std::array<std::uint8_t, 4> other{10, 0, 0, 7};
    run_coro(io,
             a.pm->add_nic_packet_process_pipeline(std::make_shared<SoleSourceFilter>("three", other, seen, plain)),
             kStop);
    seen->clear();
    EXPECT_EQ(send_one("10.0.0.1", 5), ipv4_payload("10.0.0.1", "10.0.0.2", 100, 5));
    EXPECT_EQ(*seen, (std::vector<std::string>{"three", "two", "one"}));
    seen->clear();
    EXPECT_EQ(send_one("192.88.99.254", 6), changed(ipv4_payload("192.88.99.254", "10.0.0.2", 100, 6)));
    EXPECT_EQ(*seen, (std::vector<std::string>{"three", "two", "one"}));

    // Cleared, then one naming no source: it sees every packet.
    run_coro(io, a.pm->clear_resources(), kStop);
    run_coro(io, a.pm->add_nic_packet_process_pipeline(std::make_shared<NoteFilter>("any", seen, plain)), kStop);
    seen->clear();
    EXPECT_EQ(send_one("10.0.0.1", 7), ipv4_payload("10.0.0.1", "10.0.0.2", 100, 7));
    EXPECT_EQ(*seen, std::vector<std::string>{plain ? "any now" : "any"});
  }
}

// Passes every packet on, and posts a note behind the handler that walks it: a note that comes before the
// interface reader's is a reader woken through the executor's queue; one after it, a reader resumed in place.
class WalkNoteFilter final : public PeerPacketFilter {
 public:
  WalkNoteFilter(boost::asio::any_io_executor ex, std::shared_ptr<std::vector<std::string>> events)
      : ex_(std::move(ex)), events_(std::move(events)) {}
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    if (packet.peer_manager_header()->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::Data)) {
      boost::asio::post(ex_, [events = events_, id = int(packet.payload().back())] {
        events->push_back("walked " + std::to_string(id));
      });
    }
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<std::vector<std::string>> events_;
};

// The interface's reader is resumed inside the receive path only for the last packet a connection has after a
// quiet spell (a lone ping); a burst the connection holds at once reaches it in one wake-up, whole and in order,
// so that a TUN writer can gather it into one write.
TEST(PeerManagerRecv, ABurstReachesTheInterfaceInOneWakeAndOnlyALonePacketAfterAQuietSpellInPlace) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "cipher");
    boost::asio::io_context io;
    velmora::async::ManualClock clock;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24", secure), clock);
    auto b = make_managed(io, spec_of(2, "10.0.0.2/24", secure), clock);
    auto [d, acc] = connect(io, a, b);
    ASSERT_TRUE(d && acc);
    a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    auto events = std::make_shared<std::vector<std::string>>();
    run_coro(io, b.pm->add_packet_process_pipeline(std::make_shared<WalkNoteFilter>(io.get_executor(), events)),
             kStop);
    // B's interface: every wake-up takes what is queued, as a TUN writer does.
    boost::asio::co_spawn(
        io,
        [](velmora::async::Receiver<tunnel::ZCPacket>& nic, std::shared_ptr<std::vector<std::string>> ev)
            -> awaitable<void> {
          for (;;) {
            auto first = co_await nic.recv();
            if (!first) co_return;
            std::string wake = "read " + std::to_string(int(first->payload().back()));
            while (auto more = nic.try_recv()) wake += " " + std::to_string(int(more->payload().back()));
            ev->push_back(wake);
          }
        }(*b.nic, events),
        boost::asio::detached);
    // Sends without yielding in between, so that B's connection holds them all at once.
    auto send = [&](std::vector<std::uint8_t> ids) {
      events->clear();
      boost::asio::co_spawn(
          io,
          [](PeerManagerPtr pm, std::vector<std::uint8_t> todo) -> awaitable<void> {
            for (auto id : todo) {
              auto sent = co_await pm->send_msg_by_ip(
                  tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.2", 100, id)),
                  ip::make_address("10.0.0.2"));
              EXPECT_TRUE(sent) << sent.error().message();
            }
          }(a.pm, std::move(ids)),
          boost::asio::detached);
      settle(io);
      return *events;
    };
    using Events = std::vector<std::string>;
    EXPECT_EQ(send({1}), (Events{"read 1", "walked 1"}));  // quiet so far: in place
    EXPECT_EQ(send({2}), (Events{"walked 2", "read 2"}));  // right after another: queued
    clock.advance(std::chrono::milliseconds(2));
    // The first wakes the reader through the queue, so it reads after the first note; by then all five wait.
    EXPECT_EQ(send({3, 4, 5, 6, 7}), (Events{"walked 3", "read 3 4 5 6 7", "walked 4", "walked 5", "walked 6",
                                             "walked 7"}));
    clock.advance(std::chrono::milliseconds(2));
    EXPECT_EQ(send({8}), (Events{"read 8", "walked 8"}));
  }
}

// The receiving manager released in the middle of a burst: the connection's loop may still hold packets and the
// handler, which must find the manager gone and drop them; the interface saw a prefix of the burst, in order.
TEST(PeerManagerRecv, AManagerReleasedWithABurstInFlightEndsCleanlyAfterAPrefixInOrder) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "cipher");
    boost::asio::io_context io;
    auto a = make_managed(io, spec_of(1, "10.0.0.1/24", secure));
    auto b = make_managed(io, spec_of(2, "10.0.0.2/24", secure));
    auto [d, acc] = connect(io, a, b);
    ASSERT_TRUE(d && acc);
    a.route->table().set_ipv4_owner(ip::make_address_v4("10.0.0.2"), 2);
    auto delivered = std::make_shared<std::vector<int>>();
    // The interface's reader lets B's manager go after the third packet, once it has waited again (what it may
    // not do while resumed inside the receive path); the rest of the burst is still on its way.
    boost::asio::co_spawn(
        io,
        [](velmora::async::Receiver<tunnel::ZCPacket>& nic, PeerManagerPtr& manager,
           std::shared_ptr<std::vector<int>> got) -> awaitable<void> {
          for (;;) {
            auto p = co_await nic.recv();
            if (!p) co_return;
            got->push_back(p->payload().back());
            if (got->size() == 3) {
              co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
              manager.reset();
            }
          }
        }(*b.nic, b.pm, delivered),
        boost::asio::detached);
    constexpr int kBurst = 60;
    boost::asio::co_spawn(
        io,
        [](PeerManagerPtr pm) -> awaitable<void> {
          for (int id = 1; id <= kBurst; ++id) {
            (void)co_await pm->send_msg_by_ip(
                tunnel::ZCPacket::from_payload(ipv4_payload("10.0.0.1", "10.0.0.2", 100, static_cast<std::uint8_t>(id))),
                ip::make_address("10.0.0.2"));
            if (id % 10 == 0) {
              co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            }
          }
        }(a.pm),
        boost::asio::detached);
    settle(io);
    EXPECT_FALSE(b.pm);
    ASSERT_GE(delivered->size(), 3u);
    for (std::size_t i = 0; i < delivered->size(); ++i) EXPECT_EQ((*delivered)[i], static_cast<int>(i) + 1);
  }
}

// Echoes one message over the mesh.
TEST(PeerManagerRpc, ACallCrossesAMiddleNodeToAPeerWithoutADirectLink) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "cipher");
    Trio t;
    join_three(t, true, secure);
    t.a.route->table().set_next_hop(3, 2);
    t.c.route->table().set_next_hop(1, 2);
    // The relay handshake checks each end's static key against the route's record of it.
    auto info = [](std::uint32_t id, const noise::KeyPair& keys) {
      peer_rpc::RoutePeerInfo r;
      r.set_peer_id(id);
      r.set_noise_static_pubkey(peer_testing::key_text(keys.public_key()));
      return r;
    };
    t.a.route->table().set_peer_info(info(3, t.c.node.keys));
    t.c.route->table().set_peer_info(info(1, t.a.node.keys));
    t.c.pm->get_peer_rpc_mgr()->server().registry()->register_service(
        std::make_shared<PeerManagerRpcService>(t.c.pm, "test-version"), "net");
    auto call = [](PeerManagerPtr a) -> awaitable<proto::RpcResult<api::instance::ListPeerResponse>> {
      api::instance::PeerManageRpcClient client(
          std::make_shared<rpc::ScopedRpcClient>(a->get_peer_rpc_mgr()->client().scoped(1, 3, "net")), "net");
      proto::BaseController controller;
      controller.timeout_ms = 5000;
      co_return co_await client.list_peer(controller, api::instance::ListPeerRequest{});
    };
    auto r = run_coro(t.io, call(t.a.pm), kStop);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->peer_infos_size(), 1);
    EXPECT_EQ(r->peer_infos(0).peer_id(), 2u);  // C's only peer is B
  }
}

}  // namespace
}  // namespace tarnwick::peers

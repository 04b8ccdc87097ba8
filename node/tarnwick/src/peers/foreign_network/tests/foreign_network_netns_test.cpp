// Two public nodes P1 and P2 of network "pub", each hosting network "alpha" for one member (A1 at P1, A2 at P2), in
// network namespaces of their own joined by veth pairs, over UDP tunnels. Sockets are made inside their namespaces;
// everything else runs on the test's io_context. Routes are static: each member's next hop towards the other is its
// public node; each public node's hosted entry names the other public node's entry as the gateway, and its own
// route says which public node serves which member.
//
// Checked: peer RPC from A1 to A2 (and the relay handshake under it under secure mode) crosses P1-P2 as type-10
// packets, captured by tcpdump on that link and decoded by a Python struct reader from the layout alone; under secure
// mode the call's text never crosses in clear; the entry appears with A1 and goes when it leaves; refusals over
// real tunnels with their texts; a type-10 packet injected by a "pub" node that does not host "alpha" is dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "foreign_network_test_support.hpp"
#include "tarnwick/mesh_lab/routed_mesh.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/async/select.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::foreign_network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fn_testing::make_public_node;
using fn_testing::PublicNode;
using fn_testing::route_record_of;
using peers::pm_testing::kStop;
using peers::pm_testing::ManagedNode;
using peers::pm_testing::ManagedSpec;
using velmora::testing::NetNs;
using velmora::testing::run_coro;

std::string text(const CommonResult<void>& r) { return r ? "ok" : r.error().message(); }

// One namespace per node; veth links A1-P1 (10.81.1.0/24), P1-P2 (10.81.2.0/24), P2-A2 (10.81.3.0/24).
struct Lab {
  velmora::testing::NetLab net;
  NetNs& ns_a1 = net.add_namespace("fa1");
  NetNs& ns_p1 = net.add_namespace("fp1");
  NetNs& ns_p2 = net.add_namespace("fp2");
  NetNs& ns_a2 = net.add_namespace("fa2");
  asio::io_context io;
  std::vector<std::unique_ptr<tunnel::UdpTunnelListener>> listeners;

  Lab() {
    net.add_veth(ns_a1, "a1-p1", ns_p1, "p1-a1");
    net.add_address(ns_a1, "a1-p1", "10.81.1.1/24");
    net.add_address(ns_p1, "p1-a1", "10.81.1.2/24");
    net.add_veth(ns_p1, "p1-p2", ns_p2, "p2-p1");
    net.add_address(ns_p1, "p1-p2", "10.81.2.1/24");
    net.add_address(ns_p2, "p2-p1", "10.81.2.2/24");
    net.add_veth(ns_p2, "p2-a2", ns_a2, "a2-p2");
    net.add_address(ns_p2, "p2-a2", "10.81.3.1/24");
    net.add_address(ns_a2, "a2-p2", "10.81.3.2/24");
  }
  ~Lab() {
    listeners.clear();
    io.restart();
    io.poll();
  }

  tunnel::UdpSocketPtr socket_in(NetNs& ns, const std::string& ip) {
    return ns.in([&] {
      auto bound = tunnel::bind_udp_socket(io.get_executor(), tunnel::UdpEndpoint(asio::ip::make_address(ip), 0),
                                           tunnel::DeviceChoice::automatic(), true);
      if (!bound) throw std::runtime_error("bind in " + ns.name() + ": " + bound.error().message());
      return std::make_shared<tunnel::UdpSocket>(std::move(bound).value());
    });
  }

  // `client` (in `client_ns` at `client_ip`) dials `server` (in `server_ns` at `server_ip`) over a UDP tunnel; both
  // sides admit the connection. The server side's result.
  CommonResult<void> connect(ManagedNode& client, NetNs& client_ns, const std::string& client_ip, ManagedNode& server,
                             NetNs& server_ns, const std::string& server_ip) {
    auto listener = std::make_unique<tunnel::UdpTunnelListener>(tunnel::Url::parse("udp://" + server_ip + ":0").value());
    listener->set_socket(socket_in(server_ns, server_ip));
    auto listened = run_coro(io, listener->listen(), kStop);
    EXPECT_TRUE(listened) << "listen at " << server_ip;
    const auto endpoint = listener->socket()->local_endpoint();
    tunnel::UdpTunnelConnector connector(
        tunnel::Url::parse("udp://" + server_ip + ":" + std::to_string(endpoint.port())).value());
    auto client_socket = socket_in(client_ns, client_ip);
    auto [dialled, accepted] =
        run_coro(io, velmora::async::join(connector.connect_with_socket(client_socket, endpoint), listener->accept()),
                 kStop);
    listeners.push_back(std::move(listener));
    if (!dialled || !accepted) {
      ADD_FAILURE() << "no UDP tunnel " << client_ip << " -> " << server_ip;
      return velmora::err(common::CommonError(common::CommonError::Unknown{}));
    }
    auto client_side = [](peers::PeerManagerPtr pm, tunnel::TunnelPtr t) -> asio::awaitable<CommonResult<void>> {
      auto added = co_await pm->add_client_tunnel(std::move(t), true);
      if (!added) co_return velmora::err(std::move(added).error());
      co_return CommonResult<void>{};
    };
    auto server_side = [](peers::PeerManagerPtr pm, tunnel::TunnelPtr t) -> asio::awaitable<CommonResult<void>> {
      co_return co_await pm->add_tunnel_as_server(std::move(t), true);
    };
    tunnel::TunnelPtr client_end = std::move(dialled).value();
    tunnel::TunnelPtr server_end = std::move(accepted).value();
    auto [c, s] = run_coro(io, velmora::async::join(client_side(client.pm, std::move(client_end)),
                                                    server_side(server.pm, std::move(server_end))),
                           kStop);
    (void)c;
    return s;
  }

  void settle(std::chrono::milliseconds d = 50ms) {
    run_coro(io, [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      co_await velmora::async::real_clock().sleep_for(wait);
    }(d), kStop);
  }
};

ManagedNode make_member(boost::asio::io_context& io, std::uint32_t peer_id, std::string network,
                        std::optional<std::string> secret, bool secure) {
  ManagedSpec spec;
  spec.node = {.peer_id = peer_id, .network = network, .secret = secret, .secure = secure};
  auto m = peers::pm_testing::make_managed(io, spec);
  if (!secret) {
    // Joined with a credential: no digest at all.
    config::NetworkIdentity identity;
    identity.network_name = network;
    m.node.config->set_network_identity(identity);
  }
  return m;
}

// tcpdump in `ns` on `ifname` (UDP only) into `file`, running when this returns.
std::unique_ptr<velmora::testing::BackgroundProcess> start_capture(NetNs& ns, const std::string& ifname,
                                                                   const std::string& file, const std::string& log) {
  // -Z root: Debian's tcpdump would change to its own user and could not write into the test's folder.
  auto tcpdump = std::make_unique<velmora::testing::BackgroundProcess>(
      ns.wrap({"tcpdump", "-Z", "root", "--immediate-mode", "-i", ifname, "-U", "-n", "-w", file, "udp"}),
      std::map<std::string, std::string>{}, "/dev/null", log);
  for (int i = 0; i < 1000 && velmora::testing::read_file(log).find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (velmora::testing::read_file(log).find("listening on") == std::string::npos) {
    throw std::runtime_error("tcpdump did not start: " + velmora::testing::read_file(log));
  }
  return tcpdump;
}

struct Type10Line {
  std::uint32_t outer_from = 0, outer_to = 0, forward_counter = 0;
  std::string name;
  std::uint32_t dst = 0, inner_from = 0, inner_to = 0, inner_type = 0;
  std::string layout;
};

std::vector<Type10Line> parse_oracle(const std::string& out, std::uint64_t& datagrams) {
  std::vector<Type10Line> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (line.rfind("datagrams ", 0) == 0) {
      std::string word;
      fields >> word >> datagrams;
      continue;
    }
    Type10Line l;
    fields >> l.outer_from >> l.outer_to >> l.forward_counter >> l.name >> l.dst >> l.inner_from >> l.inner_to >>
        l.inner_type >> l.layout;
    lines.push_back(l);
  }
  return lines;
}

std::string echo_call(Lab& lab, ManagedNode& from, std::uint32_t to, const std::string& text_sent) {
  return run_coro(lab.io, [](peers::PeerManagerPtr pm, std::uint32_t me, std::uint32_t dst,
                             std::string sent) -> asio::awaitable<std::string> {
    ::common::Url request;
    request.set_url(sent);
    rpc::BaseController controller;
    controller.timeout_ms = 5000;
    auto scoped = pm->get_peer_rpc_mgr()->client().scoped(me, dst, "alpha");
    const std::string body = request.SerializeAsString();
    auto r = co_await scoped.call(controller, "MeshLabEcho", "echo", 1, body);
    if (!r) co_return "error: " + r.error().message();
    ::common::Url answer;
    co_return answer.ParseFromString(*r) ? answer.url() : std::string("<not a Url>");
  }(from.pm, from.node.spec.peer_id, to, text_sent), kStop);
}

TEST(ForeignNetworkNetns, PeerRpcBetweenMembersOfTwoPublicNodesCrossesAsTypeTenPackets) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure mode" : "without secure mode");
    Lab lab;
    PublicNode p1 = make_public_node(lab.io, 1, secure);
    PublicNode p2 = make_public_node(lab.io, 2, secure);
    ManagedNode a1 = make_member(lab.io, 11, "alpha", "alpha-secret", secure);
    ManagedNode a2 = make_member(lab.io, 12, "alpha", "alpha-secret", secure);

    ASSERT_EQ(text(lab.connect(p1.node, lab.ns_p1, "10.81.2.1", p2.node, lab.ns_p2, "10.81.2.2")), "ok");
    EXPECT_FALSE(p1.fnm->foreign_network_entry_get("alpha"));
    ASSERT_EQ(text(lab.connect(a1, lab.ns_a1, "10.81.1.1", p1.node, lab.ns_p1, "10.81.1.2")), "ok");
    ASSERT_EQ(text(lab.connect(a2, lab.ns_a2, "10.81.3.2", p2.node, lab.ns_p2, "10.81.3.1")), "ok");
    // The entry appears with its member.
    auto e1 = p1.fnm->foreign_network_entry_get("alpha");
    auto e2 = p2.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->peer_map->list_peers(), std::vector<std::uint32_t>{11});
    const std::uint32_t p1e = e1->my_peer_id, p2e = e2->my_peer_id;

    // Routes: members through their public node; entries through the other public node's entry; each public node
    // knows the other's members of "alpha".
    a1.route->table().set_next_hop(12, p1e);
    a1.route->table().set_peer_info(route_record_of(a2));
    a2.route->table().set_next_hop(11, p2e);
    a2.route->table().set_peer_info(route_record_of(a1));
    p1.hosted_route->table().set_next_hop(12, p2e);
    p2.hosted_route->table().set_next_hop(11, p1e);
    p1.own_route->serve(2, "alpha", p2e, {12});
    p2.own_route->serve(1, "alpha", p1e, {11});

    velmora::testing::TempDir dir;
    const std::string capture = (dir.path() / "p1p2.pcap").string();
    const std::string log = (dir.path() / "tcpdump.err").string();
    auto tcpdump = start_capture(lab.ns_p1, "p1-p2", capture, log);

    for (auto* member : {&a1, &a2}) {
      member->pm->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<mesh_lab::EchoService>(),
                                                                           "alpha");
    }
    const std::string marker = "hosted-plaintext-" + std::string(32, 'z') + "-end";
    EXPECT_EQ(echo_call(lab, a1, 12, marker), marker);
    EXPECT_EQ(echo_call(lab, a2, 11, marker + "-back"), marker + "-back");

    // Both public nodes counted what crossed between them.
    auto counted = [](PublicNode& p, stats::MetricName name) {
      return p.node.node.ctx->stats()
          .get_counter(name, stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")))
          .get();
    };
    EXPECT_GE(counted(p1, stats::MetricName::TrafficPacketsForeignForwardTx), 2u);
    EXPECT_GE(counted(p2, stats::MetricName::TrafficPacketsForeignForwardRx), 2u);
    EXPECT_EQ(p1.fnm->node_drops().get(ForeignDrop::UnknownInnerSender), 0u);
    EXPECT_EQ(p2.fnm->node_drops().get(ForeignDrop::UnknownInnerSender), 0u);

    for (int i = 0; i < 100 && std::filesystem::file_size(capture) < 24 + 4 * 100; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    tcpdump->stop();
    tcpdump.reset();
    auto decoded = velmora::testing::run_oracle("type10_capture.py", {capture});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    std::uint64_t datagrams = 0;
    const auto lines = parse_oracle(decoded.out, datagrams);
    EXPECT_GT(datagrams, 0u) << decoded.out;
    // Type-10 packets both ways between the public nodes, under their own ids. Under secure mode the two nodes'
    // peer session seals them (only the outer header reads); without it every payload header reads as the layout
    // says: requests from A1 towards A2 and from A2 towards A1, and the answers.
    std::size_t towards = 0, back = 0, rpc = 0;
    for (const auto& l : lines) {
      EXPECT_EQ(l.forward_counter, 1u);
      EXPECT_TRUE((l.outer_from == 1 && l.outer_to == 2) || (l.outer_from == 2 && l.outer_to == 1)) << decoded.out;
      if (secure) {
        EXPECT_EQ(l.layout, "encrypted") << decoded.out;
        ++(l.outer_from == 1 ? towards : back);
        continue;
      }
      EXPECT_EQ(l.layout, "ok") << decoded.out;
      EXPECT_EQ(l.name, "alpha");
      if (l.outer_from == 1 && l.inner_from == 11 && l.inner_to == 12 && l.dst == 12) ++towards;
      if (l.outer_from == 2 && l.inner_from == 12 && l.inner_to == 11 && l.dst == 11) ++back;
      if (l.inner_type == 8 || l.inner_type == 9) ++rpc;
    }
    EXPECT_GE(towards, 2u) << decoded.out;
    EXPECT_GE(back, 2u) << decoded.out;
    if (secure) {
      // A1 and A2 talk under a relay session of their own as well: the text never crosses in clear.
      EXPECT_EQ(velmora::testing::read_file(capture).find("hosted-plaintext"), std::string::npos);
    } else {
      EXPECT_GE(rpc, 4u) << decoded.out;
    }

    // A "pub" node that hosts no "alpha" (P3, at P2) injects a type-10 packet speaking for A1: dropped and counted.
    PublicNode p3 = make_public_node(lab.io, 3, secure);
    ASSERT_EQ(text(lab.connect(p3.node, lab.ns_p1, "10.81.2.1", p2.node, lab.ns_p2, "10.81.2.2")), "ok");
    auto inner = tunnel::ZCPacket::from_payload(std::string_view("forged"));
    inner.fill_peer_manager_header(11, 12, tunnel::PacketType::RpcReq);
    auto injected = peers::wrap_foreign_network_packet(inner, 3, 2, 12, "alpha");
    auto sent = run_coro(lab.io, p3.node.pm->send_msg(std::move(injected), 2), kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    for (int i = 0; i < 100 && p2.fnm->node_drops().get(ForeignDrop::UnknownInnerSender) == 0; ++i) lab.settle(20ms);
    EXPECT_EQ(p2.fnm->node_drops().get(ForeignDrop::UnknownInnerSender), 1u);

    // The entry goes when its last member leaves.
    e1.reset();
    e2.reset();
    a1.pm.reset();
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      lab.settle(100ms);
      gone = !p1.fnm->foreign_network_entry_get("alpha");
    }
    EXPECT_TRUE(gone) << "the entry of alpha stayed at P1 after A1 left";
    EXPECT_TRUE(p2.fnm->foreign_network_entry_get("alpha"));
  }
}

TEST(ForeignNetworkNetns, RefusalsOverUdpTunnelsCarryTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(::common::FlagsInConfig&)> flags;
    std::string network;
    std::optional<std::string> secret;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a name outside the whitelist", [](auto& f) { f.set_relay_network_whitelist("beta gam?a"); }, "alpha",
       "alpha-secret", "network alpha not in whitelist"},
      {"private mode without the shared secret", [](auto& f) { f.set_private_mode(true); }, "alpha", "alpha-secret",
       "private mode is turned on, foreign network secret mismatch"},
      {"a credential peer of a network nobody established", {}, "gamma", std::nullopt,
       "foreign network gamma is not established by a secret-verified peer yet"},
  };
  Lab lab;
  PublicNode p1 = make_public_node(lab.io, 1);
  std::uint32_t next_id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto flags = p1.node.node.ctx->get_flags();
    flags.set_relay_network_whitelist("*");
    flags.set_private_mode(false);
    if (c.flags) c.flags(flags);
    p1.node.node.ctx->set_flags(flags);
    ManagedNode member = make_member(lab.io, next_id++, c.network, c.secret, true);
    auto refused = lab.connect(member, lab.ns_a1, "10.81.1.1", p1.node, lab.ns_p1, "10.81.1.2");
    EXPECT_NE(text(refused).find(c.refusal), std::string::npos) << text(refused);
    EXPECT_FALSE(p1.fnm->foreign_network_entry_get(c.network));
    auto listing = run_coro(lab.io, p1.fnm->list_foreign_networks(false), kStop);
    EXPECT_TRUE(listing.foreign_networks().empty());
  }
}

}  // namespace
}  // namespace tarnwick::foreign_network

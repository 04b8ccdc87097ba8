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
#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"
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

// Namespaces joined by veth pairs, and the io_context every node of a test runs on.
struct LabBase {
  velmora::testing::NetLab net;
  asio::io_context io;
  std::vector<std::unique_ptr<tunnel::UdpTunnelListener>> listeners;

  ~LabBase() {
    listeners.clear();
    io.restart();
    io.poll();
  }

  void link(NetNs& a, const std::string& if_a, const std::string& ip_a, NetNs& b, const std::string& if_b,
            const std::string& ip_b) {
    net.add_veth(a, if_a, b, if_b);
    net.add_address(a, if_a, ip_a + "/24");
    net.add_address(b, if_b, ip_b + "/24");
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

// One namespace per node; veth links A1-P1 (10.81.1.0/24), P1-P2 (10.81.2.0/24), P2-A2 (10.81.3.0/24).
struct Lab : LabBase {
  NetNs& ns_a1 = net.add_namespace("fa1");
  NetNs& ns_p1 = net.add_namespace("fp1");
  NetNs& ns_p2 = net.add_namespace("fp2");
  NetNs& ns_a2 = net.add_namespace("fa2");

  Lab() {
    link(ns_a1, "a1-p1", "10.81.1.1", ns_p1, "p1-a1", "10.81.1.2");
    link(ns_p1, "p1-p2", "10.81.2.1", ns_p2, "p2-p1", "10.81.2.2");
    link(ns_p2, "p2-a2", "10.81.3.1", ns_a2, "a2-p2", "10.81.3.2");
  }
};

// Three public nodes in a line and a member at each end: A1-P1 (10.82.1.0/24), P1-P2 (10.82.2.0/24), P2-P3
// (10.82.3.0/24), P3-A3 (10.82.4.0/24). P1 and P3 are no neighbours: their packets cross P2.
struct LineLab : LabBase {
  NetNs& ns_a1 = net.add_namespace("fl-a1");
  NetNs& ns_p1 = net.add_namespace("fl-p1");
  NetNs& ns_p2 = net.add_namespace("fl-p2");
  NetNs& ns_p3 = net.add_namespace("fl-p3");
  NetNs& ns_a3 = net.add_namespace("fl-a3");

  LineLab() {
    link(ns_a1, "a1-p1", "10.82.1.1", ns_p1, "p1-a1", "10.82.1.2");
    link(ns_p1, "p1-p2", "10.82.2.1", ns_p2, "p2-p1", "10.82.2.2");
    link(ns_p2, "p2-p3", "10.82.3.1", ns_p3, "p3-p2", "10.82.3.2");
    link(ns_p3, "p3-a3", "10.82.4.1", ns_a3, "a3-p3", "10.82.4.2");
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

std::string echo_call(LabBase& lab, ManagedNode& from, std::uint32_t to, const std::string& text_sent) {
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

// A member of "alpha" whose peer manager runs the link-state route.
ManagedNode make_routed_member(boost::asio::io_context& io, std::uint32_t peer_id, bool secure) {
  ManagedNode m;
  m.node = peers::peer_testing::make_node({.peer_id = peer_id, .network = "alpha", .secret = "alpha-secret",
                                           .secure = secure});
  auto [tx, rx] = peers::PeerManager::make_nic_channel(64);
  m.nic.emplace(std::move(rx));
  peers::PeerManager::Options options;
  options.my_peer_id = peer_id;
  options.route_factory = peers::peer_ospf_route_factory(io.get_executor());
  m.pm = peers::PeerManager::create(m.node.ctx, std::move(tx), io.get_executor(), std::move(options)).value();
  run_coro(io, m.pm->run(), kStop);
  return m;
}

std::optional<api::instance::Route> route_to(LabBase& lab, ManagedNode& node, std::uint32_t peer_id) {
  auto routes = run_coro(lab.io, node.pm->list_routes(), kStop);
  for (auto& r : routes) {
    if (r.peer_id() == peer_id) return r;
  }
  return std::nullopt;
}

// Every member's and every hosted entry's routes as "id/next hop", for a failure message.
std::string routes_seen(LabBase& lab, const std::vector<ManagedNode*>& members, const std::vector<PublicNode*>& nodes) {
  std::string out;
  auto add = [&](const std::string& who, const std::vector<api::instance::Route>& routes) {
    out += who + ":";
    for (const auto& r : routes) out += " " + std::to_string(r.peer_id()) + "/" + std::to_string(r.next_hop_peer_id());
    out += "\n";
  };
  for (auto* m : members) add("member " + std::to_string(m->node.spec.peer_id), run_coro(lab.io, m->pm->list_routes(), kStop));
  for (auto* p : nodes) {
    add("public node " + std::to_string(p->node.node.spec.peer_id), run_coro(lab.io, p->node.pm->list_routes(), kStop));
    if (auto e = p->fnm->foreign_network_entry_get("alpha")) {
      add("  its entry " + std::to_string(e->my_peer_id), run_coro(lab.io, e->peer_map->list_routes(), kStop));
    }
  }
  return out;
}

// Waits (bounded) until each member lists a route to the other.
bool wait_until_routed(LabBase& lab, ManagedNode& a, ManagedNode& b, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (route_to(lab, a, b.node.spec.peer_id) && route_to(lab, b, a.node.spec.peer_id)) return true;
    lab.settle(100ms);
  }
  return false;
}

std::uint64_t alpha_counter(PublicNode& p, stats::MetricName name) {
  return p.node.node.ctx->stats()
      .get_counter(name, stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")))
      .get();
}

// The link-state route everywhere (both own networks and the hosted entries), no table set by hand: the hosted
// routes at P1 and P2 meet over type-10 packets (each entry's route session with the other entry is addressed to the
// other's id in "alpha"), so A1 and A2 learn each other's routes and reach each other by peer RPC.
TEST(ForeignNetworkNetns, TheHostedRoutesOfTwoPublicNodesMeet) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure mode" : "without secure mode");
    Lab lab;
    auto routing = peers::peer_ospf_route_factory(lab.io.get_executor());
    PublicNode p1 = make_public_node(lab.io, 1, secure, {}, routing);
    PublicNode p2 = make_public_node(lab.io, 2, secure, {}, routing);
    ManagedNode a1 = make_routed_member(lab.io, 11, secure);
    ManagedNode a2 = make_routed_member(lab.io, 12, secure);
    velmora::testing::TempDir dir;
    const std::string capture = (dir.path() / "p1p2.pcap").string();
    auto tcpdump = start_capture(lab.ns_p1, "p1-p2", capture, (dir.path() / "tcpdump.err").string());
    ASSERT_EQ(text(lab.connect(p1.node, lab.ns_p1, "10.81.2.1", p2.node, lab.ns_p2, "10.81.2.2")), "ok");
    ASSERT_EQ(text(lab.connect(a1, lab.ns_a1, "10.81.1.1", p1.node, lab.ns_p1, "10.81.1.2")), "ok");
    ASSERT_EQ(text(lab.connect(a2, lab.ns_a2, "10.81.3.2", p2.node, lab.ns_p2, "10.81.3.1")), "ok");
    auto e1 = p1.fnm->foreign_network_entry_get("alpha");
    auto e2 = p2.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(e1 && e2);
    ASSERT_TRUE(wait_until_routed(lab, a1, a2, 60s)) << routes_seen(lab, {&a1, &a2}, {&p1, &p2});
    // Each member reaches the other through its own public node, which reaches the other's through the other entry.
    EXPECT_EQ(route_to(lab, a1, 12)->next_hop_peer_id(), e1->my_peer_id);
    EXPECT_EQ(route_to(lab, a2, 11)->next_hop_peer_id(), e2->my_peer_id);
    auto via = run_coro(lab.io, e1->peer_map->get_gateway_peer_id(12, peers::NextHopPolicy::LeastHop), kStop);
    EXPECT_EQ(via, std::optional<std::uint32_t>(e2->my_peer_id));

    for (auto* member : {&a1, &a2}) {
      member->pm->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<mesh_lab::EchoService>(),
                                                                           "alpha");
    }
    // Until a public node's own route holds the other's record it cannot vouch for the other's packets: early ones
    // may be dropped (and sent again). From here on none is.
    const auto early1 = p1.fnm->node_drops(), early2 = p2.fnm->node_drops();
    EXPECT_EQ(echo_call(lab, a1, 12, "over the hosted routes"), "over the hosted routes");
    EXPECT_EQ(echo_call(lab, a2, 11, "and back"), "and back");
    EXPECT_GE(alpha_counter(p1, stats::MetricName::TrafficPacketsForeignForwardTx), 2u);
    EXPECT_GE(alpha_counter(p1, stats::MetricName::TrafficPacketsForeignForwardRx), 2u);
    EXPECT_GE(alpha_counter(p2, stats::MetricName::TrafficPacketsForeignForwardTx), 2u);
    EXPECT_GE(alpha_counter(p2, stats::MetricName::TrafficPacketsForeignForwardRx), 2u);
    for (auto [p, early] : {std::pair{&p1, early1}, std::pair{&p2, early2}}) {
      const auto drops = p->fnm->node_drops();
      EXPECT_EQ(drops.get(ForeignDrop::UnknownInnerSender), early.get(ForeignDrop::UnknownInnerSender));
      EXPECT_EQ(drops.get(ForeignDrop::PayloadHeader), 0u);
      EXPECT_EQ(drops.get(ForeignDrop::NotHosted), 0u);
    }

    // On the P1-P2 link: the two entries' route synchronisation (RPC between their ids in "alpha") as type-10
    // packets each way, read by the Python decoder from the layout alone; under secure mode the two public nodes'
    // peer session seals them all.
    std::this_thread::sleep_for(100ms);
    tcpdump->stop();
    tcpdump.reset();
    auto decoded = velmora::testing::run_oracle("type10_capture.py", {capture});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    std::uint64_t datagrams = 0;
    std::size_t sync_towards = 0, sync_back = 0, sealed = 0;
    for (const auto& l : parse_oracle(decoded.out, datagrams)) {
      EXPECT_EQ(l.layout, secure ? "encrypted" : "ok") << decoded.out;
      if (l.layout == "encrypted") ++sealed;
      const bool rpc = l.inner_type == 8 || l.inner_type == 9;
      if (rpc && l.outer_from == 1 && l.inner_from == e1->my_peer_id && l.inner_to == e2->my_peer_id) ++sync_towards;
      if (rpc && l.outer_from == 2 && l.inner_from == e2->my_peer_id && l.inner_to == e1->my_peer_id) ++sync_back;
    }
    if (secure) {
      EXPECT_GE(sealed, 4u) << decoded.out;
    } else {
      EXPECT_GE(sync_towards, 1u) << decoded.out;
      EXPECT_GE(sync_back, 1u) << decoded.out;
    }
    e1.reset();
    e2.reset();
  }
}

// P1 and P3 host "alpha" (A1 at P1, A3 at P3) and are no neighbours: their type-10 packets cross P2, which hosts
// nothing. Under secure mode each is sealed end to end for the far public node (a relay session of the two), so P2
// passes it on as it came and P3 opens it; without secure mode P2 passes the clear packet on and counts it.
TEST(ForeignNetworkNetns, TypeTenPacketsReachAPublicNodeBeyondTheNextHop) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure mode" : "without secure mode");
    velmora::log::ScopedLogCapture logs;
    LineLab lab;
    auto routing = peers::peer_ospf_route_factory(lab.io.get_executor());
    PublicNode p1 = make_public_node(lab.io, 1, secure, {}, routing);
    PublicNode p2 = make_public_node(lab.io, 2, secure, {}, routing);
    PublicNode p3 = make_public_node(lab.io, 3, secure, {}, routing);
    ManagedNode a1 = make_routed_member(lab.io, 11, secure);
    ManagedNode a3 = make_routed_member(lab.io, 13, secure);
    ASSERT_EQ(text(lab.connect(p1.node, lab.ns_p1, "10.82.2.1", p2.node, lab.ns_p2, "10.82.2.2")), "ok");
    ASSERT_EQ(text(lab.connect(p2.node, lab.ns_p2, "10.82.3.1", p3.node, lab.ns_p3, "10.82.3.2")), "ok");
    ASSERT_EQ(text(lab.connect(a1, lab.ns_a1, "10.82.1.1", p1.node, lab.ns_p1, "10.82.1.2")), "ok");
    ASSERT_EQ(text(lab.connect(a3, lab.ns_a3, "10.82.4.2", p3.node, lab.ns_p3, "10.82.4.1")), "ok");

    velmora::testing::TempDir dir;
    const std::string capture = (dir.path() / "p2p3.pcap").string();
    const std::string log = (dir.path() / "tcpdump.err").string();
    auto tcpdump = start_capture(lab.ns_p2, "p2-p3", capture, log);

    ASSERT_TRUE(wait_until_routed(lab, a1, a3, 60s)) << routes_seen(lab, {&a1, &a3}, {&p1, &p2, &p3});
    for (auto* member : {&a1, &a3}) {
      member->pm->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<mesh_lab::EchoService>(),
                                                                           "alpha");
    }
    const std::string marker = "beyond-the-next-hop-" + std::string(24, 'q');
    // Early packets may be dropped while a public node does not know the other's record or relay session yet.
    const auto early1 = p1.fnm->node_drops(), early3 = p3.fnm->node_drops();
    EXPECT_EQ(echo_call(lab, a1, 13, marker), marker);
    EXPECT_EQ(echo_call(lab, a3, 11, marker + "-back"), marker + "-back");
    EXPECT_FALSE(p2.fnm->foreign_network_entry_get("alpha"));
    EXPECT_GE(alpha_counter(p1, stats::MetricName::TrafficPacketsForeignForwardTx), 2u);
    EXPECT_GE(alpha_counter(p3, stats::MetricName::TrafficPacketsForeignForwardRx), 2u);
    for (auto [p, early] : {std::pair{&p1, early1}, std::pair{&p3, early3}}) {
      const auto drops = p->fnm->node_drops();
      EXPECT_EQ(drops.get(ForeignDrop::PayloadHeader), 0u);
      EXPECT_EQ(drops.get(ForeignDrop::UnknownInnerSender), early.get(ForeignDrop::UnknownInnerSender));
      EXPECT_EQ(drops.get(ForeignDrop::NoSecureSession), early.get(ForeignDrop::NoSecureSession));
    }
    // P2 reads none of them (it passes them on): nothing dropped there.
    EXPECT_EQ(p2.fnm->node_drops().get(ForeignDrop::PayloadHeader), 0u);
    EXPECT_EQ(p2.fnm->node_drops().get(ForeignDrop::UnknownInnerSender), 0u);
    if (!secure) {
      EXPECT_GE(alpha_counter(p2, stats::MetricName::TrafficPacketsForeignForwardForwarded), 2u);
    }
    // P2 passes the sealed packets on without reading them: no complaint about their inner packet.
    EXPECT_EQ(logs.count_prefix("foreign network packet has unparseable"), 0u);

    for (int i = 0; i < 100 && std::filesystem::file_size(capture) < 24 + 4 * 100; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    tcpdump->stop();
    tcpdump.reset();
    auto decoded = velmora::testing::run_oracle("type10_capture.py", {capture});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    std::uint64_t datagrams = 0;
    const auto lines = parse_oracle(decoded.out, datagrams);
    // On the P2-P3 link: the type-10 packets between P1 and P3 (forwarded once by P2) each way.
    std::size_t towards = 0, back = 0;
    for (const auto& l : lines) {
      if (l.outer_from == 1 && l.outer_to == 3) ++towards;
      if (l.outer_from == 3 && l.outer_to == 1) ++back;
      EXPECT_TRUE((l.outer_from == 1 && l.outer_to == 3) || (l.outer_from == 3 && l.outer_to == 1)) << decoded.out;
      EXPECT_EQ(l.layout, secure ? "encrypted" : "ok") << decoded.out;
      EXPECT_EQ(l.forward_counter, l.outer_from == 1 ? 2u : 1u) << decoded.out;  // P2 forwarded those from P1
    }
    EXPECT_GE(towards, 2u) << decoded.out;
    EXPECT_GE(back, 2u) << decoded.out;
    if (secure) {
      EXPECT_EQ(velmora::testing::read_file(capture).find("beyond-the-next-hop"), std::string::npos);
    }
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

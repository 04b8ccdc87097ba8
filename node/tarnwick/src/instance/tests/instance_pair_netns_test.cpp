// Two instances in two namespaces joined by a veth, linked by a TCP and a UDP tunnel: each lists the other
// (read back by Python's json), a taken listener port fails a third instance, and after the stop iproute2's ss shows
// no socket of theirs. One instance's node-info listing carries what its STUN collector learnt from coturn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/proto/json.hpp"
#include "tarnwick/stun_client/stun_settings.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One instance on an io_context run by a thread inside its namespace.
// With several threads the context runs on all of them and the instance keeps to one strand: the instance's code
// must stay correct there too, although the launcher runs each instance on one thread.
struct Node {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::any_io_executor executor;
  std::vector<std::thread> threads;
  std::unique_ptr<Instance> inst;
  // A route whose owners the test sets by hand (the routing algorithm is not part of this check).
  std::shared_ptr<peers::StaticNetworkRoute> route = std::make_shared<peers::StaticNetworkRoute>();

  Node(const velmora::testing::NetNs& ns, int thread_count)
      : executor(thread_count > 1 ? asio::any_io_executor(asio::make_strand(io))
                                  : asio::any_io_executor(io.get_executor())) {
    for (int i = 0; i < thread_count; ++i) {
      threads.emplace_back([this, &ns] {
        ns.enter();
        io.run();
      });
    }
  }
  template <class F>
  auto on(F f) {
    return asio::co_spawn(executor, f(), asio::use_future).get();
  }
  ~Node() {
    if (inst) {
      on([this]() -> asio::awaitable<void> {
      inst.reset();
      co_return;
    });
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  velmora::Result<void, common::Error> start(const std::string& toml) {
    return on([this, toml]() -> asio::awaitable<velmora::Result<void, common::Error>> {
      Instance::Options options;
      options.route_factory = [r = route](std::uint32_t, global_ctx::GlobalCtxPtr,
                                          std::shared_ptr<rpc::PeerRpcManager>) -> peers::NetworkRoutePtr { return r; };
      auto created = Instance::create(config::TomlConfigLoader::new_from_str(toml).value(), executor,
                                      velmora::async::real_clock(), std::move(options));
      if (!created) co_return velmora::err(created.error());
      inst = std::move(created).value();
      co_return co_await inst->run();
    });
  }
  std::string list_peer_json() {
    return on([this]() -> asio::awaitable<std::string> {
      peers::PeerManagerRpcService service(inst->peer_manager(), "test");
      auto r = co_await service.list_peer({}, {});
      if (!r) co_return "error: " + r.error().message();
      co_return proto::to_json(*r).value().dump();
    });
  }
  std::string show_node_info_json() {
    return on([this]() -> asio::awaitable<std::string> {
      peers::PeerManagerRpcService service(inst->peer_manager(), "test");
      auto r = co_await service.show_node_info({}, {});
      if (!r) co_return "error: " + r.error().message();
      co_return proto::to_json(*r).value().dump();
    });
  }
  std::string list_route_json() {
    return on([this]() -> asio::awaitable<std::string> {
      peers::PeerManagerRpcService service(inst->peer_manager(), "test");
      auto r = co_await service.list_route({}, {});
      if (!r) co_return "error: " + r.error().message();
      co_return proto::to_json(*r).value().dump();
    });
  }
};

std::string config_of(const std::string& name, const std::string& ipv4, const std::string& listeners) {
  return "instance_name = \"" + name + "\"\nipv4 = \"" + ipv4 + "\"\nstun_servers = []\nlisteners = [" + listeners +
         "]\n[network_identity]\nnetwork_name = \"pair\"\nnetwork_secret = \"pair-secret\"\n[flags]\nenable_ipv6 = "
         "false\n";
}

// The peer ids Python reads from a ListPeerResponse JSON text, with each peer's tunnel types.
std::string python_peers(const std::string& json) {
  auto r = velmora::testing::run_python(
      "import sys, json\n"
      "v = json.load(sys.stdin)\n"
      "out = []\n"
      "for p in v.get('peer_infos', []):\n"
      "    kinds = sorted(c.get('tunnel', {}).get('tunnel_type', '') for c in p.get('conns', []))\n"
      "    out.append(str(p['peer_id']) + ':' + ','.join(kinds))\n"
      "print(' '.join(sorted(out)))\n",
      {}, json);
  EXPECT_EQ(r.exit_code, 0) << r.err << json;
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

class InstancePairNetns : public ::testing::TestWithParam<int> {};

TEST_P(InstancePairNetns, TwoInstancesLinkedByTcpAndUdpListEachOther) {
  velmora::testing::NetLab lab;
  auto& a_ns = lab.add_namespace("ipa");
  auto& b_ns = lab.add_namespace("ipb");
  lab.add_veth(a_ns, "va", b_ns, "vb");
  lab.add_address(a_ns, "va", "10.77.0.1/24");
  lab.add_address(b_ns, "vb", "10.77.0.2/24");

  std::uint32_t a_id = 0, b_id = 0;
  {
    Node a(a_ns, GetParam());
    Node b(b_ns, GetParam());
    auto started = a.start(config_of("a", "10.144.0.1", "\"tcp://10.77.0.1:11010\", \"udp://10.77.0.1:11011\""));
    ASSERT_TRUE(started) << started.error().message();
    started = b.start(config_of("b", "10.144.0.2", ""));
    ASSERT_TRUE(started) << started.error().message();
    a_id = a.inst->peer_manager()->my_peer_id();
    b_id = b.inst->peer_manager()->my_peer_id();

    for (const std::string url : {"tcp://10.77.0.1:11010", "udp://10.77.0.1:11011"}) {
      // A listener task may still be retrying its first listen (once a second) when the first dial goes out.
      std::string linked;
      for (int attempt = 0; attempt < 3 && linked != std::to_string(a_id); ++attempt) linked = b.on([&b, url]() -> asio::awaitable<std::string> {
        std::unique_ptr<tunnel::TunnelConnector> connector;
        auto parsed = tunnel::Url::parse(url).value();
        if (url.starts_with("tcp")) {
          connector = std::make_unique<tunnel::TcpTunnelConnector>(parsed);
        } else {
          connector = std::make_unique<tunnel::UdpTunnelConnector>(parsed);
        }
        auto tunnel = co_await connector->connect();
        if (!tunnel) co_return "connect: " + tunnel.error().message();
        auto added = co_await b.inst->peer_manager()->add_client_tunnel(std::move(tunnel).value(), true);
        if (!added) co_return "add_client_tunnel: " + added.error().message();
        co_return std::to_string(added->first);
      });
      EXPECT_EQ(linked, std::to_string(a_id)) << url;
    }

    const std::string want_a = std::to_string(b_id) + ":tcp,udp";
    const std::string want_b = std::to_string(a_id) + ":tcp,udp";
    std::string seen_a, seen_b;
    for (int i = 0; i < 60 && (seen_a != want_a || seen_b != want_b); ++i) {
      seen_a = python_peers(a.list_peer_json());
      seen_b = python_peers(b.list_peer_json());
      if (seen_a != want_a || seen_b != want_b) std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(seen_a, want_a);
    EXPECT_EQ(seen_b, want_b);
    // The routes come from the route of the peer manager; json reads them whatever they hold.
    auto routes = velmora::testing::run_python("import sys, json\njson.load(sys.stdin)\n", {}, a.list_route_json());
    EXPECT_EQ(routes.exit_code, 0) << routes.err;

    // A data packet for A's virtual address leaves B's peer manager and ends on A's NIC channel, where A counts it.
    std::vector<std::uint8_t> packet(1400, 0x5a);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 253;
    const std::uint8_t src[4] = {10, 144, 0, 2}, dst[4] = {10, 144, 0, 1};
    std::copy(src, src + 4, packet.begin() + 12);
    std::copy(dst, dst + 4, packet.begin() + 16);
    b.route->table().set_ipv4_owner(asio::ip::make_address_v4("10.144.0.1"), a_id);
    const auto before = a.inst->nic_packets();
    auto sent = b.on([&b, &packet]() -> asio::awaitable<std::string> {
      auto r = co_await b.inst->peer_manager()->send_msg_by_ip(tunnel::ZCPacket::from_payload(packet),
                                                               asio::ip::make_address("10.144.0.1"));
      co_return r ? std::string("sent") : r.error().message();
    });
    EXPECT_EQ(sent, "sent");
    for (int i = 0; i < 200 && a.inst->nic_packets() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(a.inst->nic_packets(), before + 1);
    EXPECT_EQ(a.inst->nic_bytes(), 1400u);

    // And one sent to A's peer id, with its header, compression and cipher done by the sender as the send path
    // does them.
    auto by_id = b.on([&b, &packet, a_id]() -> asio::awaitable<std::string> {
      auto& pm = *b.inst->peer_manager();
      auto p = tunnel::ZCPacket::from_payload(packet);
      p.fill_peer_manager_header(pm.my_peer_id(), a_id, tunnel::PacketType::Data);
      auto sealed = peers::PeerManager::try_compress_and_encrypt(pm.data_compress_algo(), pm.secure_mode(),
                                                                 *pm.get_encryptor(), p);
      if (!sealed) co_return sealed.error().message();
      auto r = co_await pm.send_msg(std::move(p), a_id);
      co_return r ? std::string("sent") : r.error().message();
    });
    EXPECT_EQ(by_id, "sent");
    for (int i = 0; i < 200 && a.inst->nic_packets() == before + 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(a.inst->nic_packets(), before + 2);

    // A third instance on A's TCP port fails its start with the listener's error.
    Node c(a_ns, GetParam());
    auto taken = c.start(config_of("c", "10.144.0.3", "\"tcp://10.77.0.1:11010\""));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "failed to listen on tcp://10.77.0.1:11010");
  }
  // Every instance is gone: nothing of theirs is left on the ports.
  for (int i = 0; i < 100; ++i) {
    auto ss = a_ns.run({"ss", "-tuanp"});
    ASSERT_EQ(ss.exit_code, 0) << ss.err;
    if (ss.out.find(":11010") == std::string::npos && ss.out.find(":11011") == std::string::npos) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "sockets left behind:\n" << a_ns.run({"ss", "-tuanp"}).out;
}

INSTANTIATE_TEST_SUITE_P(Threads, InstancePairNetns, ::testing::Values(1, 2),
                         [](const auto& param_info) { return param_info.param == 1 ? "OneThread" : "TwoThreads"; });

}  // namespace
}  // namespace tarnwick::instance

namespace tarnwick::instance {
namespace {

// The node-info listing of a running instance carries what its STUN collector learnt: coturn (STUN only) on the
// namespace's loopback at 127.0.0.1/127.0.0.2 and ::1 is the instance's only server of each kind, so without a NAT
// Python's json reads UDP NoPAT, TCP OpenInternet, the public addresses 127.0.0.1 and ::1, and the mapped port as
// both ends of the port range. The listing's public IPv4/IPv6 come from the same collector.
TEST(InstanceStunNetns, NodeInfoListingCarriesTheCollectedStunInfo) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("isn");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess coturn(ns.wrap(
      {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-L", "127.0.0.2",
       "-L", "::1", "--listening-port", "3478", "--alt-listening-port", "3479", "--relay-threads", "1",
       "--no-stdout-log", "--log-file=" + (dir / "turn.log").string(), "--simple-log",
       "--pidfile=" + (dir / "turn.pid").string()}));
  ns.wait_listening(3478, velmora::testing::NetNs::Transport::Udp, "coturn (turnserver)");
  ns.wait_listening(3479, velmora::testing::NetNs::Transport::Udp, "coturn's other port");
  ns.wait_listening(3478, velmora::testing::NetNs::Transport::Tcp, "coturn over TCP");
  // coturn opens its listeners one address at a time, and the port above may be up on 127.0.0.1 only. The node's
  // IPv6 query goes once at start and, when it fails, not again for a minute: wait for the ::1 listener itself.
  for (int i = 0;; ++i) {
    if (!ns.run({"ss", "-Hlun", "src", "[::1]:3478"}).out.empty()) break;
    ASSERT_LT(i, 500) << "coturn did not start listening on [::1]:3478";
    std::this_thread::sleep_for(20ms);
  }
  // The process's TCP STUN list points at coturn for this test only, whichever way it ends.
  struct TcpServersOfTheLab {
    stun_client::StunSettings saved = stun_client::stun_settings();
    TcpServersOfTheLab() {
      auto settings = saved;
      settings.tcp_stun_servers = std::vector<std::string>{"127.0.0.1:3478"};
      stun_client::set_stun_settings(settings);
    }
    ~TcpServersOfTheLab() { stun_client::set_stun_settings(saved); }
  } tcp_servers;

  const std::string python =
      "import sys, json, ipaddress\n"
      "n = json.load(sys.stdin).get('node_info', {})\n"
      "s, ips = n.get('stun_info', {}), n.get('ip_list', {})\n"
      "v4 = ipaddress.IPv4Address((ips.get('public_ipv4') or {}).get('addr', 0))\n"  // unset: null
      "p = ips.get('public_ipv6') or {}\n"
      "v6 = ipaddress.IPv6Address(sum(p.get('part%d' % i, 0) << (32 * (4 - i)) for i in range(1, 5)))\n"
      "print(s.get('udp_nat_type', 'absent'), s.get('tcp_nat_type', 'absent'), ','.join(s.get('public_ip', [])),\n"
      "      s.get('min_port', 0) == s.get('max_port', -1) and s.get('min_port', 0) > 0,\n"
      "      int(s.get('last_update_time', 0)) > 0, v4, v6)\n";
  std::string seen;
  {
    Node node(ns, 1);
    const std::string toml =
        "instance_name = \"stun\"\nipv4 = \"10.144.5.1/24\"\nstun_servers = [\"127.0.0.1:3478\"]\n"
        "stun_servers_v6 = [\"[::1]:3478\"]\nlisteners = []\n[network_identity]\nnetwork_name = \"stun\"\n"
        "network_secret = \"stun-secret\"\n[flags]\nno_tun = true\n";
    auto started = node.start(toml);
    ASSERT_TRUE(started) << started.error().message();
    // The loops start with the first query; each round against coturn on loopback takes milliseconds. On a busy
    // machine the first IPv6 query can still time out, and the collector asks again only a minute later: the wait
    // covers that second round (it ends as soon as the listing is complete).
    const auto until = std::chrono::steady_clock::now() + 150s;
    // The listing's JSON writes enumerations as their numbers.
    const std::string wanted = std::to_string(static_cast<int>(::common::NatType::NoPAT)) + " " +
                               std::to_string(static_cast<int>(::common::NatType::OpenInternet)) +
                               " 127.0.0.1,::1 True True 127.0.0.1 ::1\n";
    std::string json;
    while (std::chrono::steady_clock::now() < until) {
      json = node.show_node_info_json();
      auto r = velmora::testing::run_python(python, {}, json);
      ASSERT_EQ(r.exit_code, 0) << r.err << json;
      seen = r.out;
      if (seen == wanted) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, wanted) << json;
  }
}

}  // namespace
}  // namespace tarnwick::instance

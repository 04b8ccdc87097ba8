// Real IP traffic through the mesh, between nodes in namespaces of their own, measured by programs no one here
// wrote: ping and iperf3 across two nodes over UDP and TCP tunnels with secure mode on and off (iperf3's byte
// accounting intact, the kernel's TUN counters equal to the bridge's reads and writes and the recorder's packets to the
// bridge's, with and without TUN offloads); iperf3 over a UDP tunnel whose
// underlay drops 5% of packets at random (an nftables numgen rule); and three nodes in a row, where data for the
// far node is never relayed but a peer RPC call reaches it through the middle node, which never sees its text
// (tcpdump at the middle node).
#include "tarnwick/mesh_lab/mesh_lab.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <sstream>
#include <fstream>
#include <thread>

#include "tarnwick/mesh_lab/reference_links.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"
#include "tarnwick/proto/service.hpp"
#include "tarnwick/rpc/client.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/rpc/server.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::mesh_lab {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::uint64_t metric(MeshNode& node, stats::MetricName name) {
  std::uint64_t total = 0;
  for (const auto& sample : node.global_ctx()->stats().get_all_metrics()) {
    if (sample.name == name) total += sample.value;
  }
  return total;
}

NodeOptions node(std::uint32_t peer_id, const std::string& cidr, bool secure, const std::string& hint) {
  NodeOptions o;
  o.peer_id = peer_id;
  o.virtual_cidr = cidr;
  o.secure_mode = secure;
  o.hint = hint;
  return o;
}

struct Pair {
  MeshLab lab;
  MeshNode& a;
  MeshNode& b;
  Pair(Transport transport, bool secure, bool tun_offloads = true)
      : a(lab.add_node(with_offloads(node(101, "10.144.0.1/24", secure, "ma"), tun_offloads))),
        b(lab.add_node(with_offloads(node(102, "10.144.0.2/24", secure, "mb"), tun_offloads))) {
    lab.connect(a, b, transport);
    lab.add_route(a, b);
    lab.add_route(b, a);
  }
  static NodeOptions with_offloads(NodeOptions o, bool on) {
    o.tun_offloads = on;
    return o;
  }
};

// iperf3's own figures: the server read a good share of what the client's stack accepted, never more (the rest
// was still in flight when the run's time was up: on a busy machine that is a fifth of a one-second run or more,
// the socket buffers being full while the rate is low).
void expect_sane_accounting(const IperfResult& iperf) {
  EXPECT_GT(iperf.received_bytes, 1'000'000u) << iperf.report;
  EXPECT_LE(iperf.received_bytes, iperf.sent_bytes) << iperf.report;
  EXPECT_GE(iperf.received_bytes, iperf.sent_bytes / 2) << iperf.report;
}

const char* name_of(Transport t) { return t == Transport::udp ? "udp" : "tcp"; }

TEST(MeshNetns, PingAndIperf3AcrossTwoNodesOverEachTunnelKind) {
  struct Case {
    Transport transport;
    bool secure;
    bool tun_offloads;
  };
  // Offloads on is how the lab runs; once without them, where the kernel's units are the mesh's packets.
  for (const Case c : {Case{Transport::udp, true, true}, Case{Transport::udp, false, true},
                       Case{Transport::tcp, true, true}, Case{Transport::tcp, false, true},
                       Case{Transport::udp, true, false}}) {
    SCOPED_TRACE(std::string(name_of(c.transport)) + (c.secure ? " secure" : " network cipher") +
                 (c.tun_offloads ? ", TUN offloads" : ", no TUN offloads"));
    Pair p(c.transport, c.secure, c.tun_offloads);
    // One answered ping first: on a busy machine the path's first packets can still meet it settling (a reply
    // after 20 ms, then one lost); the three counted below are sent over a path that has answered.
    for (int attempt = 0; attempt < 5 && run_ping(p.a.ns(), p.b.virtual_ip(), 1, 100ms).received != 1; ++attempt) {
    }
    const PingResult ping = run_ping(p.a.ns(), p.b.virtual_ip(), 3, 100ms);
    EXPECT_EQ(ping.received, 3) << ping.output << "\nlast send error at a: " << p.a.last_send_error();

    IperfOptions options;
    options.duration = 1s;
    const IperfResult iperf = run_iperf3(p.b.ns(), p.a.ns(), p.b.virtual_ip(), options);
    expect_sane_accounting(iperf);
    // Every byte arrives, in order and unchanged, counted and hashed by Python at the far end.
    const TransferResult moved = transfer_checked(p.b.ns(), p.a.ns(), p.b.virtual_ip(), 4u << 20);
    EXPECT_EQ(moved.received_bytes, 4u << 20);
    EXPECT_EQ(moved.received_sha256, moved.sent_sha256);

    // What left a's interface is what its peer manager sent as data, and what b's interface took in is what b
    // received as data, packet for packet (the recorder counts the mesh packets, one per IP packet; the kernel
    // counts its reads and writes, which with offloads may each be a super-packet of several).
    const LinkCounters tun_a = link_counters(p.a.ns(), p.a.tun_name());
    const LinkCounters tun_b = link_counters(p.b.ns(), p.b.tun_name());
    const BridgeCounters bridge_a = p.a.bridge_counters();
    const BridgeCounters bridge_b = p.b.bridge_counters();
    EXPECT_EQ(bridge_a.from_tun_packets, metric(p.a, stats::MetricName::TrafficPacketsTx));
    EXPECT_EQ(bridge_b.to_tun_packets, metric(p.b, stats::MetricName::TrafficPacketsRx));
    EXPECT_EQ(bridge_b.from_tun_packets, metric(p.b, stats::MetricName::TrafficPacketsTx));
    EXPECT_EQ(bridge_a.to_tun_packets, metric(p.a, stats::MetricName::TrafficPacketsRx));
    EXPECT_EQ(tun_a.tx_packets, bridge_a.from_tun_reads);
    EXPECT_EQ(tun_b.rx_packets, bridge_b.to_tun_writes);
    EXPECT_EQ(tun_b.tx_packets, bridge_b.from_tun_reads);
    EXPECT_EQ(tun_a.rx_packets, bridge_a.to_tun_writes);
    if (c.tun_offloads) {
      // The bulk transfers crossed as super-packets at both ends.
      EXPECT_GT(bridge_a.from_tun_packets, bridge_a.from_tun_reads);
      EXPECT_GT(bridge_b.to_tun_packets, bridge_b.to_tun_writes);
    } else {
      EXPECT_EQ(bridge_a.from_tun_packets, bridge_a.from_tun_reads);
      EXPECT_EQ(bridge_b.to_tun_packets, bridge_b.to_tun_writes);
    }
    EXPECT_EQ(bridge_a.from_tun_malformed, 0u);
    EXPECT_EQ(bridge_a.send_failures, 0u) << p.a.last_send_error();
    EXPECT_EQ(bridge_b.to_tun_dropped, 0u);
  }
}

TEST(MeshNetns, Iperf3CompletesOverAUdpTunnelLosingFivePercent) {
  Pair p(Transport::udp, true);
  // Every packet b's namespace takes in over the underlay is dropped with a chance of 5 in 100.
  const std::string rules =
      "table inet meshloss {\n"
      "  chain input { type filter hook input priority 0; policy accept;\n"
      "    meta l4proto udp numgen random mod 100 < 5 counter drop\n"
      "  }\n"
      "}\n";
  velmora::testing::ProcessOptions with_rules;
  with_rules.stdin_text = rules;
  const auto loaded = p.b.ns().run({"nft", "-f", "-"}, with_rules);
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;

  IperfOptions options;
  options.duration = 2s;
  const IperfResult iperf = run_iperf3(p.b.ns(), p.a.ns(), p.b.virtual_ip(), options);
  expect_sane_accounting(iperf);
  EXPECT_GT(iperf.retransmits, 0u) << "the loss rule should have cost TCP some segments";
  const std::string counted = p.b.ns().command({"nft", "list", "table", "inet", "meshloss"});
  EXPECT_EQ(counted.find("counter packets 0 "), std::string::npos) << "the rule dropped nothing:\n" << counted;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Numbered UDP datagrams in bursts from a's stack to a Python receiver at b (Debian's python3, its socket module).
// Each burst is more than the TUN reader takes per wake-up, and some of its datagrams go to the network's broadcast
// address, which the reader's plain step leaves to a task that awaits the send: so the plain sends, the hand-over
// of a packet to that task with the rest of its burst, and the return to the descriptor all run. Every datagram
// arrives once, in the order sent, with its bytes unchanged.
constexpr const char* kBurstReceiver = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("listening", flush=True)
s.settimeout(30)
seen, bad = [], 0
while True:
    try:
        data, _ = s.recvfrom(65536)
    except socket.timeout:
        break
    if data == b"end":
        break
    number = int(data[:8])
    if data != b"%08d" % number + bytes((number + i) % 251 for i in range(len(data) - 8)):
        bad += 1
    seen.append(number)
    s.settimeout(5)
print("bad", bad, "seen", " ".join(map(str, seen)), flush=True)
)";

// Every `every`-th datagram (none for 0) goes to `broadcast` instead of `ip`.
constexpr const char* kBurstSender = R"(
import socket, sys, time
ip, broadcast, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
bursts, per, size, every = (int(v) for v in sys.argv[4:8])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
n = 0
for _ in range(bursts):
    for _ in range(per):
        to = broadcast if every and n % every == every - 1 else ip
        s.sendto(b"%08d" % n + bytes((n + i) % 251 for i in range(size - 8)), (to, port))
        n += 1
    time.sleep(0.05)
time.sleep(0.2)
for _ in range(3):
    s.sendto(b"end", (ip, port))
    time.sleep(0.05)
)";

TEST(MeshNetns, BurstsThroughTheInterfaceReaderArriveOnceEachInOrder) {
  struct Case {
    int bursts, per_burst, size, broadcast_every;
  };
  for (const Case c : {Case{10, 150, 64, 7}, Case{10, 80, 1200, 25}}) {
    SCOPED_TRACE(std::to_string(c.per_burst) + " datagrams of " + std::to_string(c.size) + " bytes per burst, every " +
                 std::to_string(c.broadcast_every) + "th to the broadcast address");
    Pair p(Transport::udp, true);
    // b listed with its address, so that a's broadcasts go to it.
    api::instance::Route to_b;
    to_b.set_peer_id(p.b.peer_id());
    to_b.mutable_ipv4_addr()->mutable_address()->set_addr(asio::ip::make_address_v4(p.b.virtual_ip()).to_uint());
    p.a.static_route().add_route(to_b);
    for (int attempt = 0; attempt < 5 && run_ping(p.a.ns(), p.b.virtual_ip(), 1, 100ms).received != 1; ++attempt) {
    }
    velmora::testing::TempDir dir;
    const std::string out = (dir.path() / "receiver.txt").string();
    velmora::testing::BackgroundProcess receiver(
        p.b.ns().wrap({"python3", "-c", kBurstReceiver, "5401"}), {}, out, out);
    for (int i = 0; i < 500 && read_file(out).find("listening") == std::string::npos; ++i) {
      ASSERT_TRUE(receiver.running()) << read_file(out);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(read_file(out).find("listening"), std::string::npos) << "the receiver did not start";
    velmora::testing::ProcessOptions run;
    run.timeout = 60s;
    const auto sent = p.a.ns().run({"python3", "-c", kBurstSender, p.b.virtual_ip(), "10.144.0.255", "5401",
                                    std::to_string(c.bursts), std::to_string(c.per_burst), std::to_string(c.size),
                                    std::to_string(c.broadcast_every)},
                                   run);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    for (int i = 0; i < 4000 && receiver.running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(receiver.running()) << "the receiver did not finish";
    std::istringstream report(read_file(out));
    std::string word;
    int bad = -1;
    report >> word >> word >> bad >> word;
    std::vector<int> seen;
    for (int number; report >> number;) seen.push_back(number);
    std::vector<int> expected(static_cast<std::size_t>(c.bursts * c.per_burst));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seen, expected) << "a's send failures: " << p.a.bridge_counters().send_failures
                              << ", b's drops at its interface: " << p.b.bridge_counters().to_tun_dropped;
  }
}

// Gives the request (a common.Url) back, so that its text crosses the mesh twice.
class EchoService final : public proto::Service {
 public:
  const proto::ServiceInfo& service_info() const override {
    static const proto::MethodInfo methods[] = {
        {1, "Echo", "echo", &::common::Url::default_instance(), &::common::Url::default_instance()},
    };
    static const proto::ServiceInfo info{"MeshLabEcho", "MeshLabEcho", methods};
    return info;
  }
  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t, rpc::BaseController, std::unique_ptr<google::protobuf::Message> request) override {
    co_return std::unique_ptr<google::protobuf::Message>(
        std::make_unique<::common::Url>(static_cast<const ::common::Url&>(*request)));
  }
};

// Under secure mode the call is protected by a relay session between the two ends; without it, by the network
// cipher, which the middle node forwards without opening.
void three_in_a_row(bool secure) {
  MeshLab lab;
  MeshNode& a = lab.add_node(node(201, "10.145.0.1/24", secure, "ra"));
  MeshNode& b = lab.add_node(node(202, "10.145.0.2/24", secure, "rb"));
  MeshNode& c = lab.add_node(node(203, "10.145.0.3/24", secure, "rc"));
  lab.connect(a, b, Transport::udp);
  lab.connect(b, c, Transport::udp);
  lab.add_route(a, b);
  lab.add_route(b, a);
  lab.add_route(b, c);
  lab.add_route(c, b);
  lab.add_route(a, c, &b);
  lab.add_route(c, a, &b);

  // Data goes over direct links only: a's packets for c are refused at a, and nothing answers.
  const PingResult ping = run_ping(a.ns(), c.virtual_ip(), 2, 100ms, 1s);
  EXPECT_EQ(ping.received, 0) << ping.output;
  EXPECT_NE(a.last_send_error().find("no connected dst_peer_id"), std::string::npos) << a.last_send_error();
  EXPECT_GT(a.bridge_counters().send_failures, 0u);

  // Control traffic goes through the next hop. b captures everything it sees meanwhile.
  velmora::testing::TempDir dir;
  const std::string capture = (dir.path() / "b.pcap").string();
  const std::string tcpdump_log = (dir.path() / "tcpdump.err").string();
  // -Z root: Debian's tcpdump would change to its own user and could not write into the test's folder;
  // --immediate-mode: packets reach the file at once.
  auto tcpdump = std::make_unique<velmora::testing::BackgroundProcess>(
      b.ns().wrap({"tcpdump", "-Z", "root", "--immediate-mode", "-i", "any", "-U", "-n", "-w", capture, "udp"}),
      std::map<std::string, std::string>{}, "/dev/null", tcpdump_log);
  for (int i = 0; i < 1000 && read_file(tcpdump_log).find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (read_file(tcpdump_log).find("listening on") == std::string::npos) {
    ADD_FAILURE() << "tcpdump did not start: " << read_file(tcpdump_log);
    return;
  }

  const std::string marker = "mesh-lab-plaintext-" + std::string(40, 'q') + "-end";
  c.on_runtime<void>([&]() -> asio::awaitable<void> {
    c.peer_manager()->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<EchoService>(),
                                                                                c.options().network_name);
    co_return;
  });
  const std::string reply = a.on_runtime<std::string>([&]() -> asio::awaitable<std::string> {
    ::common::Url request;
    request.set_url(marker);
    rpc::BaseController controller;
    controller.timeout_ms = 5000;
    auto scoped = a.peer_manager()->get_peer_rpc_mgr()->client().scoped(a.peer_id(), c.peer_id(),
                                                                          a.options().network_name);
    auto r = co_await scoped.call(controller, "MeshLabEcho", "echo", 1, request.SerializeAsString());
    if (!r) co_return "error: " + r.error().message();
    ::common::Url answer;
    co_return answer.ParseFromString(*r) ? answer.url() : "<not a Url>";
  });
  EXPECT_EQ(reply, marker);

  // The call's four packets (request and reply, into and out of b) are in the file before tcpdump is stopped.
  for (int i = 0; i < 300 && std::filesystem::file_size(capture) < 24 + 4 * (16 + 60); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  tcpdump->stop();
  tcpdump.reset();
  const std::string bytes = read_file(capture);
  const auto listed = b.ns().run({"tcpdump", "-n", "-r", capture, "udp"});
  EXPECT_NE(listed.out.find("10.200.2."), std::string::npos) << "b saw no tunnel traffic towards c (" << bytes.size() << " bytes captured):\n" << listed.out << listed.err;
  EXPECT_EQ(bytes.find("mesh-lab-plaintext"), std::string::npos) << "the call's text crossed b in clear";
}

TEST(MeshNetns, ThreeInARowDataIsNeverRelayedButPeerRpcIsAndTheMiddleSeesNoPlaintext) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure mode" : "network cipher");
    three_in_a_row(secure);
  }
}

// The benchmark's floor reference: pings cross the minimal forwarder both ways, and once it is gone its devices
// are too (no thread or device outlives the link).
TEST(MeshNetns, MinimalForwarderCarriesPingsAndLeavesNothingBehind) {
  velmora::testing::NetLab lab;
  auto& a = lab.add_namespace("mfa");
  auto& b = lab.add_namespace("mfb");
  lab.add_veth(a, "veth-a", b, "veth-b");
  lab.add_address(a, "veth-a", "10.88.0.1/24");
  lab.add_address(b, "veth-b", "10.88.0.2/24");
  {
    MinimalForwarderLink link({&a, "10.88.0.1", "10.91.0.1/24"}, {&b, "10.88.0.2", "10.91.0.2/24"}, 1380);
    const PingResult there = run_ping(a, "10.91.0.2", 5, 50ms);
    EXPECT_EQ(there.received, 5) << there.output;
    const PingResult back = run_ping(b, "10.91.0.1", 5, 50ms);
    EXPECT_EQ(back.received, 5) << back.output;
  }
  EXPECT_NE(a.run({"ip", "link", "show", "mfa0"}).exit_code, 0);
  EXPECT_NE(b.run({"ip", "link", "show", "mfb0"}).exit_code, 0);
}

}  // namespace
}  // namespace tarnwick::mesh_lab

// The data path on several threads (`multi_thread`): a node whose connections run on workers of their own and a
// node on one thread carry the same traffic and peer RPC between them, checked by programs no one here wrote
// (ping, iperf3, a Python receiver that hashes what it got), with the workers seen doing the work; and a hub
// serving eight spokes at once, one iperf3 flow each, with the hub on one thread, on two workers and on four: every
// flow's bytes accounted for by iperf3, the kernel's TUN counters and the node's own counters alike.
#include "tarnwick/mesh_lab/mesh_lab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "tarnwick/mesh_lab/star_mesh.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"
#include "tarnwick/proto/service.hpp"
#include "tarnwick/rpc/client.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/rpc/server.hpp"
#include "tarnwick/stats/stats_manager.hpp"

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

// With workers, the node's connections go to them alone: the connection under test is on a worker.
NodeOptions node(std::uint32_t peer_id, const std::string& cidr, const std::string& hint, std::size_t workers) {
  NodeOptions o;
  o.conns_on_workers_only = true;
  o.peer_id = peer_id;
  o.virtual_cidr = cidr;
  o.hint = hint;
  o.conn_workers = workers;
  return o;
}

// Gives the request (a common.Url) back.
class EchoService final : public proto::Service {
 public:
  const proto::ServiceInfo& service_info() const override {
    static const proto::MethodInfo methods[] = {
        {1, "Echo", "echo", &::common::Url::default_instance(), &::common::Url::default_instance()},
    };
    static const proto::ServiceInfo info{"MultiThreadEcho", "MultiThreadEcho", methods};
    return info;
  }
  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t, rpc::BaseController, std::unique_ptr<google::protobuf::Message> request) override {
    co_return std::unique_ptr<google::protobuf::Message>(
        std::make_unique<::common::Url>(static_cast<const ::common::Url&>(*request)));
  }
};

std::string echo_call(MeshNode& from, MeshNode& to, const std::string& text) {
  return from.on_runtime<std::string>([&]() -> asio::awaitable<std::string> {
    ::common::Url request;
    request.set_url(text);
    rpc::BaseController controller;
    controller.timeout_ms = 5000;
    auto scoped = from.peer_manager()->get_peer_rpc_mgr()->client().scoped(from.peer_id(), to.peer_id(),
                                                                             from.options().network_name);
    auto r = co_await scoped.call(controller, "MultiThreadEcho", "echo", 1, request.SerializeAsString());
    if (!r) co_return "error: " + r.error().message();
    ::common::Url answer;
    co_return answer.ParseFromString(*r) ? answer.url() : "<not a Url>";
  });
}

std::chrono::nanoseconds workers_cpu(const MeshNode& n) {
  const auto ids = n.thread_ids();
  std::chrono::nanoseconds t{0};
  for (std::size_t i = 1; i < ids.size(); ++i) t += thread_cpu_time(ids[i]);
  return t;
}

// What crossed each end's interface is what its peer manager counted as data, packet for packet.
void expect_counters_agree(MeshNode& n) {
  SCOPED_TRACE(n.options().hint);
  const LinkCounters tun = link_counters(n.ns(), n.tun_name());
  const BridgeCounters bridge = n.bridge_counters();
  EXPECT_EQ(bridge.from_tun_packets, metric(n, stats::MetricName::TrafficPacketsTx));
  EXPECT_EQ(bridge.to_tun_packets, metric(n, stats::MetricName::TrafficPacketsRx));
  EXPECT_EQ(tun.tx_packets, bridge.from_tun_reads);
  EXPECT_EQ(tun.rx_packets, bridge.to_tun_writes);
  EXPECT_EQ(bridge.send_failures, 0u) << n.last_send_error();
  EXPECT_EQ(bridge.to_tun_dropped, 0u);
}

TEST(MultiThreadNetns, ANodeOnWorkersAndANodeOnOneThreadCarryTheSameTrafficAndRpc) {
  for (const Transport transport : {Transport::udp, Transport::tcp}) {
    SCOPED_TRACE(transport == Transport::udp ? "udp" : "tcp");
    MeshLab lab;
    MeshNode& a = lab.add_node(node(111, "10.146.0.1/24", "wa", 2));
    MeshNode& b = lab.add_node(node(112, "10.146.0.2/24", "wb", 0));
    lab.connect(a, b, transport);
    lab.add_route(a, b);
    lab.add_route(b, a);
    ASSERT_EQ(a.thread_ids().size(), 3u);
    ASSERT_EQ(b.thread_ids().size(), 1u);

    const PingResult ping = run_ping(a.ns(), b.virtual_ip(), 3, 100ms);
    EXPECT_EQ(ping.received, 3) << ping.output << "\nlast send error at a: " << a.last_send_error();

    const auto worker_time_before = workers_cpu(a);
    // Both ways: a sends to b, then b to a; every byte arrives unchanged, hashed by Python at the far end.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const TransferResult moved = transfer_checked(to->ns(), from->ns(), to->virtual_ip(), 4u << 20);
      EXPECT_EQ(moved.received_bytes, 4u << 20);
      EXPECT_EQ(moved.received_sha256, moved.sent_sha256);
    }
    IperfOptions options;
    options.duration = 1s;
    const IperfResult iperf = run_iperf3(b.ns(), a.ns(), b.virtual_ip(), options);
    EXPECT_GT(iperf.received_bytes, 1'000'000u) << iperf.report;
    EXPECT_LE(iperf.received_bytes, iperf.sent_bytes) << iperf.report;
    // The connection's packets were sealed and opened on a's workers: they did a share of the work. A node whose
    // workers stayed idle shows well under a millisecond here; 5 ms leaves room for a faster cipher (the wide AES
    // form brought a loaded run's figure down to 15 ms).
    const double worker_ms = std::chrono::duration<double, std::milli>(workers_cpu(a) - worker_time_before).count();
    EXPECT_GT(worker_ms, 5.0) << "a's connection workers did no work";

    for (MeshNode* n : {&a, &b}) {
      n->on_runtime<void>([n]() -> asio::awaitable<void> {
        n->peer_manager()->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<EchoService>(),
                                                                                    n->options().network_name);
        co_return;
      });
    }
    EXPECT_EQ(echo_call(a, b, "from-the-node-on-workers"), "from-the-node-on-workers");
    EXPECT_EQ(echo_call(b, a, "from-the-node-on-one-thread"), "from-the-node-on-one-thread");
    expect_counters_agree(a);
    expect_counters_agree(b);
  }
}

// Sparse pings over a UDP connection on a worker at both ends: each datagram is a lone one, handed by the node's
// receive loop to the worker (which then keeps the loop's thread checking for the worker's packet a while). Every
// echo comes back, and both ends counted each packet once, as the interface saw it.
TEST(MultiThreadNetns, SparsePingsOverConnectionsOnWorkersAreAnsweredAndCounted) {
  MeshLab lab;
  MeshNode& a = lab.add_node(node(121, "10.146.1.1/24", "sa", 2));
  MeshNode& b = lab.add_node(node(122, "10.146.1.2/24", "sb", 2));
  lab.connect(a, b, Transport::udp);
  lab.add_route(a, b);
  lab.add_route(b, a);
  const std::uint64_t rx_before = metric(b, stats::MetricName::TrafficPacketsRx);
  const PingResult ping = run_ping(a.ns(), b.virtual_ip(), 40, 20ms);
  EXPECT_EQ(ping.received, 40) << ping.output << "\nlast send error at a: " << a.last_send_error();
  EXPECT_GE(metric(b, stats::MetricName::TrafficPacketsRx) - rx_before, 40u);
  expect_counters_agree(a);
  expect_counters_agree(b);
}

TEST(MultiThreadNetns, AHubServingEightSpokesAccountsForEveryFlowOnOneTwoAndFourThreads) {
  struct Case {
    const char* name;
    std::size_t workers;
  };
  for (const Case c : {Case{"one thread", 0}, Case{"two workers", 2}, Case{"four workers", 4}}) {
    SCOPED_TRACE(c.name);
    StarOptions options;
    options.hub_workers = c.workers;
    StarMesh star(options);
    ASSERT_EQ(star.hub().thread_ids().size(), 1 + c.workers);
    const StarFlows flows = star.run_flows(1s);
    std::uint64_t received = 0;
    for (std::size_t i = 0; i < flows.flows.size(); ++i) {
      const IperfResult& f = flows.flows[i];
      EXPECT_GT(f.received_bytes, 100'000u) << "spoke " << i + 1 << ": " << f.report;
      EXPECT_LE(f.received_bytes, f.sent_bytes) << "spoke " << i + 1;
      received += f.received_bytes;
    }
    // What the spokes' interfaces gave their nodes is what the nodes sent, and the hub wrote to its interface what
    // it received, packet for packet. Between the two lies the UDP tunnel, which may lose datagrams when a
    // receiver falls behind (the kernel's socket buffer, a connection's full receive ring); TCP sends those again.
    expect_counters_agree(star.hub());
    std::uint64_t spokes_sent = 0;
    for (MeshNode* s : star.spokes()) {
      expect_counters_agree(*s);
      spokes_sent += metric(*s, stats::MetricName::TrafficPacketsTx);
    }
    const std::uint64_t hub_received = metric(star.hub(), stats::MetricName::TrafficPacketsRx);
    EXPECT_LE(hub_received, spokes_sent);
    EXPECT_GT(hub_received, spokes_sent / 2);
    std::printf("star of %zu, %s: %.2f Gbit/s together, hub %.2f cores (%llu bytes received, %llu of %llu packets)\n",
                flows.flows.size(), c.name, flows.aggregate_bits_per_second / 1e9,
                flows.hub_cpu_seconds / flows.seconds, static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(hub_received), static_cast<unsigned long long>(spokes_sent));
  }
}

}  // namespace
}  // namespace tarnwick::mesh_lab

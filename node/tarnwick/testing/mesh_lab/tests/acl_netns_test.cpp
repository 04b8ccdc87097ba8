// The packet ACL on real traffic between nodes in namespaces of their own, judged by programs no one here wrote:
// ping under inbound rules (an allowed source, a dropped one, replies let in by the sender's records), a rate
// limit on one-way UDP counted by a Python receiver, iperf3 while the rules are reloaded again and again (the
// transfer intact, the chain's counters carried over), the statistics answer read by Python's json, and a raw
// Python sender inside one namespace that forges the source address another peer owns (dropped at the receiver,
// the honest datagrams delivered).
#include "tarnwick/mesh_lab/mesh_lab.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tarnwick/mesh_lab/traffic_tools.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "tarnwick/proto/json.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::mesh_lab {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

NodeOptions node(std::uint32_t peer_id, const std::string& cidr, const std::string& hint) {
  NodeOptions o;
  o.peer_id = peer_id;
  o.virtual_cidr = cidr;
  o.hint = hint;
  return o;
}

struct RuleSpec {
  std::string name{};
  ::acl::Protocol protocol = ::acl::Any;
  std::vector<std::string> sources{};
  std::vector<std::string> ports{};
  ::acl::Action action = ::acl::Allow;
  std::uint32_t rate = 0, burst = 0;
  std::uint32_t priority = 100;
};

::acl::Acl chain(::acl::ChainType type, ::acl::Action default_action, const std::vector<RuleSpec>& rules) {
  ::acl::Acl acl;
  auto* c = acl.mutable_acl_v1()->add_chains();
  c->set_name("lab");
  c->set_chain_type(type);
  c->set_enabled(true);
  c->set_default_action(default_action);
  for (const auto& spec : rules) {
    auto* r = c->add_rules();
    r->set_name(spec.name);
    r->set_enabled(true);
    r->set_priority(spec.priority);
    r->set_protocol(spec.protocol);
    r->set_action(spec.action);
    for (const auto& s : spec.sources) r->add_source_ips(s);
    for (const auto& p : spec.ports) r->add_ports(p);
    r->set_rate_limit(spec.rate);
    r->set_burst_limit(spec.burst);
  }
  return acl;
}

void load(MeshNode& n, const std::optional<::acl::Acl>& acl) {
  n.on_runtime<void>([&]() -> asio::awaitable<void> {
    n.peer_manager()->acl_filter()->reload_rules(acl);
    co_return;
  });
}

// The node's statistics answer as the management API gives it, in its JSON form.
std::string stats_json(MeshNode& n) {
  const auto response = n.on_runtime<api::instance::GetAclStatsResponse>(
      [&]() -> asio::awaitable<api::instance::GetAclStatsResponse> {
        peers::AclManageService service(n.peer_manager());
        auto answer = co_await service.get_acl_stats(proto::BaseController{}, api::instance::GetAclStatsRequest{});
        if (!answer) throw std::runtime_error("get_acl_stats: " + answer.error().text);
        co_return *answer;
      });
  auto json = proto::to_json(response);
  if (!json) throw std::runtime_error("stats to JSON failed");
  return json->dump();
}

// Python reads the answer: "<global key> <value>" for every global counter, "rule <name> <packets>" per rule.
std::map<std::string, std::uint64_t> read_stats(MeshNode& n) {
  const auto py = velmora::testing::run_python(R"(
import json, sys
answer = json.load(sys.stdin)
stats = answer.get("acl_stats", answer.get("aclStats", {}))
for key, value in stats.get("global", {}).items():
    print(key, int(value))
for rule in stats.get("rules", []):
    print("rule:" + rule["rule"]["name"], int(rule.get("stat", {}).get("packet_count", rule.get("stat", {}).get("packetCount", 0))))
)", {}, stats_json(n));
  if (py.exit_code != 0) throw std::runtime_error("python could not read the stats: " + py.err);
  std::map<std::string, std::uint64_t> out;
  std::istringstream lines(py.out);
  std::string key;
  std::uint64_t value = 0;
  while (lines >> key >> value) out[key] = value;
  return out;
}

struct Pair {
  MeshLab lab;
  MeshNode& a;
  MeshNode& b;
  Pair()
      : a(lab.add_node(node(111, "10.146.0.1/24", "aa"))), b(lab.add_node(node(112, "10.146.0.2/24", "ab"))) {
    lab.connect(a, b, Transport::udp);
    lab.add_route(a, b);
    lab.add_route(b, a);
    // An answered ping before any rule: the path has settled.
    for (int attempt = 0; attempt < 10 && run_ping(a.ns(), b.virtual_ip(), 1, 100ms).received != 1; ++attempt) {
    }
  }
};

TEST(AclNetns, PingUnderInboundRulesAndRecordsForReplies) {
  Pair p;
  struct Case {
    std::string name;
    ::acl::Acl at_b;
    std::optional<::acl::Acl> at_a;
    bool a_to_b;  // whether a's pings to b are answered
    bool b_to_a;
  };
  const std::vector<Case> cases = {
      {"b drops everything inbound", chain(::acl::Inbound, ::acl::Drop, {}), std::nullopt, false, true},
      {"b allows ICMP from a alone",
       chain(::acl::Inbound, ::acl::Drop, {{.name = "icmp-a", .protocol = ::acl::Icmp, .sources = {"10.146.0.1/32"}}}),
       std::nullopt, true, true},
      {"b allows ICMP from another source",
       chain(::acl::Inbound, ::acl::Drop, {{.name = "icmp-x", .protocol = ::acl::Icmp, .sources = {"10.146.0.9/32"}}}),
       std::nullopt, false, true},
      {"b drops TCP alone", chain(::acl::Inbound, ::acl::Allow, {{.name = "no-tcp", .protocol = ::acl::Tcp, .action = ::acl::Drop}}),
       std::nullopt, true, true},
      // a drops everything inbound but what answers its own outbound flows.
      {"a lets in replies only", chain(::acl::Inbound, ::acl::Allow, {}),
       chain(::acl::Inbound, ::acl::Drop, {}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(p.b, c.at_b);
    load(p.a, c.at_a);
    // The direction meant to be refused goes first: once the other end has sent (and recorded) its own ICMP to
    // this node, echo requests are let in by that record as well (records of portless flows know no direction).
    const auto ping = [&](MeshNode& from, MeshNode& to) { return run_ping(from.ns(), to.virtual_ip(), 3, 50ms, 1s); };
    const bool back_first = !c.b_to_a;
    const PingResult first = back_first ? ping(p.b, p.a) : ping(p.a, p.b);
    const PingResult second = back_first ? ping(p.a, p.b) : ping(p.b, p.a);
    const PingResult& forth = back_first ? second : first;
    const PingResult& back = back_first ? first : second;
    EXPECT_EQ(forth.received, c.a_to_b ? 3 : 0) << forth.output;
    EXPECT_EQ(back.received, c.b_to_a ? 3 : 0) << back.output;
    if (!c.a_to_b) {
      EXPECT_GE(read_stats(p.b)["InboundPacketsDropped"], 3u);
    }
  }
  load(p.a, std::nullopt);
  load(p.b, std::nullopt);
}

// One-way UDP, so that the receiver sends nothing back (its own replies would make records that let the flow in).
TEST(AclNetns, ARateLimitAndTheStatisticsThroughPythonJson) {
  Pair p;
  // Five a second with a burst of five; 100 datagrams in about a second get the burst and the refill.
  load(p.b, chain(::acl::Inbound, ::acl::Allow,
                  {{.name = "udp-limited", .protocol = ::acl::Udp, .ports = {"7071"}, .rate = 5, .burst = 5}}));
  velmora::testing::TempDir dir;
  const std::string seen_path = (dir.path() / "seen.txt").string();
  auto listener = std::make_unique<velmora::testing::BackgroundProcess>(
      p.b.ns().wrap({"/usr/bin/python3", "-c", R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.146.0.2", 7071))
s.settimeout(1.5)
n = 0
try:
    while True:
        s.recvfrom(2048)
        n += 1
except socket.timeout:
    pass
print(n, flush=True)
)"}),
      std::map<std::string, std::string>{}, seen_path);
  p.b.ns().wait_listening(7071, velmora::testing::NetNs::Transport::Udp, "the Python listener");
  const auto started = std::chrono::steady_clock::now();
  const auto sender = p.a.run({"/usr/bin/python3", "-c", R"(
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(100):
    s.sendto(b"x" * 64, ("10.146.0.2", 7071))
    time.sleep(0.01)
)"});
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(sender.exit_code, 0) << sender.err;
  for (int i = 0; i < 1000 && listener->running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(listener->running()) << "the listener did not end";
  std::ifstream file(seen_path);
  int received = -1;
  file >> received;
  EXPECT_GE(received, 5);
  EXPECT_LE(received, 5 + static_cast<int>(5 * elapsed) + 1) << "elapsed " << elapsed;
  auto stats = read_stats(p.b);
  // The rule let through what arrived and dropped the rest; the chain's counters add up.
  EXPECT_EQ(stats["rule:udp-limited"], static_cast<std::uint64_t>(received));
  EXPECT_EQ(stats["InboundPacketsDropped"], static_cast<std::uint64_t>(100 - received));
  EXPECT_EQ(stats["InboundPacketsAllowed"] + stats["InboundPacketsDropped"], stats["InboundPacketsTotal"]);
}

TEST(AclNetns, Iperf3WhileTheRulesAreReloaded) {
  Pair p;
  const auto rules = [](int n) {
    std::vector<RuleSpec> r;
    for (int i = 0; i < n; ++i) {
      r.push_back({.name = "udp-" + std::to_string(i), .protocol = ::acl::Udp, .ports = {std::to_string(20000 + i)},
                   .action = ::acl::Drop, .priority = static_cast<std::uint32_t>(200 + i)});
    }
    r.push_back({.name = "iperf", .protocol = ::acl::Tcp, .ports = {"5201"}, .priority = 100});
    return r;
  };
  // What b took in before the filter was on (the settling ping) is not the chain's.
  const std::uint64_t written_before = p.b.bridge_counters().to_tun_packets;
  load(p.b, chain(::acl::Inbound, ::acl::Drop, rules(10)));
  IperfResult iperf;
  std::string failure;
  std::atomic<bool> done{false};
  std::thread client([&] {
    try {
      IperfOptions options;
      options.duration = 3s;
      iperf = run_iperf3(p.b.ns(), p.a.ns(), p.b.virtual_ip(), options);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  // Reloads with a growing rule set while the transfer runs; the counters only grow across them.
  std::uint64_t before = 0;
  int reloads = 0;
  while (!done) {
    std::this_thread::sleep_for(200ms);
    load(p.b, chain(::acl::Inbound, ::acl::Drop, rules(10 + reloads % 40)));
    ++reloads;
    const auto now = read_stats(p.b)["InboundPacketsAllowed"];
    EXPECT_GE(now, before) << "reload " << reloads;
    before = now;
  }
  client.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_GE(reloads, 3) << "the rules were reloaded while the transfer ran";
  EXPECT_GT(iperf.received_bytes, 1'000'000u) << iperf.report;
  EXPECT_LE(iperf.received_bytes, iperf.sent_bytes) << iperf.report;
  EXPECT_GE(iperf.received_bytes, iperf.sent_bytes / 2) << iperf.report;
  auto stats = read_stats(p.b);
  // The TCP rule let the whole transfer in (a reload starts the rules' own counts afresh, the chain's carry on):
  // every packet b wrote into its interface passed the chain.
  EXPECT_EQ(stats["InboundPacketsDropped"], 0u);
  EXPECT_EQ(stats["InboundPacketsAllowed"], p.b.bridge_counters().to_tun_packets - written_before);
  EXPECT_GT(stats["InboundPacketsAllowed"], 1000u);
}

TEST(AclNetns, ASourceForgedOverTheTunIsDroppedAtTheReceiver) {
  MeshLab lab;
  MeshNode& a = lab.add_node(node(121, "10.147.0.1/24", "fa"));
  MeshNode& b = lab.add_node(node(122, "10.147.0.2/24", "fb"));
  MeshNode& c = lab.add_node(node(123, "10.147.0.3/24", "fc"));
  lab.connect(a, b, Transport::udp);
  lab.add_route(a, b);
  lab.add_route(b, a);
  lab.add_route(b, c);  // b knows 10.147.0.3 as c's
  load(b, chain(::acl::Inbound, ::acl::Allow, {}));
  // b counts the datagrams that reach its socket, by source.
  velmora::testing::TempDir dir;
  const std::string seen_path = (dir.path() / "seen.txt").string();
  auto listener = std::make_unique<velmora::testing::BackgroundProcess>(
      b.ns().wrap({"/usr/bin/python3", "-c", R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.147.0.2", 7070))
s.settimeout(5)
try:
    while True:
        data, peer = s.recvfrom(2048)
        print(peer[0], data.decode(), flush=True)
        if data == b"last":
            break
except socket.timeout:
    print("timeout", flush=True)
)"}),
      std::map<std::string, std::string>{}, seen_path);
  b.ns().wait_listening(7070, velmora::testing::NetNs::Transport::Udp, "the Python listener");
  // a sends from inside its namespace with raw sockets: forged datagrams claiming c's address, then honest ones.
  const auto sender = a.run({"/usr/bin/python3", "-c", R"(
import socket, struct, time

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff

def datagram(src, dst, payload):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    udp = struct.pack("!HHHH", 40000, 7070, 8 + len(payload), 0) + payload
    pseudo = s + d + struct.pack("!BBH", 0, 17, len(udp))
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xffff) + udp[8:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, s, d)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp

raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for i in range(5):
    raw.sendto(datagram("10.147.0.3", "10.147.0.2", b"forged"), ("10.147.0.2", 0))
for i in range(3):
    raw.sendto(datagram("10.147.0.1", "10.147.0.2", b"honest"), ("10.147.0.2", 0))
    time.sleep(0.05)
raw.sendto(datagram("10.147.0.1", "10.147.0.2", b"last"), ("10.147.0.2", 0))
)"});
  ASSERT_EQ(sender.exit_code, 0) << sender.err;
  for (int i = 0; i < 1000 && listener->running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(listener->running()) << "the listener did not see the last datagram in 10 s";
  std::ifstream file(seen_path);
  const std::string seen((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen.find("forged"), std::string::npos) << seen;
  EXPECT_NE(seen.find("10.147.0.1 honest"), std::string::npos) << seen;
  EXPECT_NE(seen.find("10.147.0.1 last"), std::string::npos) << seen;
  // a's bridge carried all nine; b dropped the five forged ones on its inbound chain.
  auto stats = read_stats(b);
  EXPECT_EQ(stats["InboundPacketsDropped"], 5u);
}

}  // namespace
}  // namespace tarnwick::mesh_lab

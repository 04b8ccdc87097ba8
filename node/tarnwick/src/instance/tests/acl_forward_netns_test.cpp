// The packet ACL's forward chain on a real tarnwick-core program that passes a peer's traffic on to the network
// behind it (10.77.0.0/24, a namespace of its own with two hosts, 10.77.0.1 and 10.77.0.2). The program starts with
// a forward chain that drops by default and allows ICMP and one TCP port towards 10.77.0.1 alone; an observer node
// of the test's own, whose TUN carries the kernel's traffic into the mesh, pings both hosts, opens Python's TCP
// connections to both and pings the program's own address (judged on the inbound chain, which has no rules). The
// statistics answer, read through the portal by Python's json, counts what each chain allowed and dropped; a
// configuration patch that lets everything pass is applied while the program runs, after which the second host
// answers and the chain's counters carry on from before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh_lab::MeshNode;

constexpr std::uint32_t kObserverId = 4294967011u;
const std::string kPortal = "tcp://127.0.0.1:15888";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string required_program(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || !std::filesystem::exists(v)) {
    throw velmora::testing::TestSetupError(std::string(variable) + " does not name a built program");
  }
  return v;
}

// The program's ACL statistics through its portal, read by Python's json: "<global key>" and "rule:<name>" counts.
std::map<std::string, std::uint64_t> acl_counts(velmora::testing::NetNs& ns, const std::string& probe) {
  const auto answer = ns.run({probe, kPortal, "acl_stats"});
  if (answer.exit_code != 0) throw std::runtime_error("probe failed: " + answer.err);
  const auto py = velmora::testing::run_python(R"(
import json, sys
stats = json.load(sys.stdin)["acl_stats"]["acl_stats"]
for key, value in stats.get("global", {}).items():
    print(key, int(value))
for rule in stats.get("rules", []):
    print("rule:" + rule["rule"]["name"], int(rule.get("stat", {}).get("packet_count", 0)))
)",
                                               {}, answer.out);
  if (py.exit_code != 0) throw std::runtime_error("python could not read the stats: " + py.err + answer.out);
  std::map<std::string, std::uint64_t> out;
  std::istringstream lines(py.out);
  std::string key;
  std::uint64_t value = 0;
  while (lines >> key >> value) out[key] = value;
  return out;
}

TEST(AclForwardNetns, TheForwardChainJudgesWhatTheProgramPassesOnToTheNetworkBehindIt) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  const std::string program = mesh_lab::tarnwick_core_path();
  const std::string probe = required_program("TARNWICK_PORTAL_PROBE");
  velmora::testing::TempDir dir;

  mesh_lab::MeshLab lab;
  MeshNode& observer = lab.add_node({.peer_id = kObserverId,
                                     .virtual_cidr = "10.164.0.9/24",
                                     .secure_mode = false,
                                     .hint = "fo",
                                     .make_route_factory = [](asio::any_io_executor ex) {
                                       return peers::peer_ospf_route_factory(ex);
                                     }});
  auto& net = lab.net();
  auto& gateway = net.add_namespace("fg");
  net.add_veth(gateway, "vo", observer.ns(), "vg");
  net.add_address(gateway, "vo", "10.204.0.1/24");
  net.add_address(observer.ns(), "vg", "10.204.0.2/24");
  auto& behind = net.add_namespace("fs");
  net.add_veth(gateway, "vs", behind, "vg");
  net.add_address(gateway, "vs", "10.77.0.254/24");
  net.add_address(behind, "vg", "10.77.0.1/24");
  net.add_address(behind, "vg", "10.77.0.2/24");
  for (auto* ns : {&gateway, &behind}) {
    auto r = ns->run({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // One echo server for both hosts, so that only the destination address tells the two connections apart.
  const auto port_file = dir.path() / "echo.port";
  const auto echo_log = dir.path() / "echo.log";
  velmora::testing::BackgroundProcess echo(
      behind.wrap({velmora::testing::debian_python(),
                   (velmora::testing::component_dir() / "tests/oracles/proxy_echo_server.py").string(), "0.0.0.0",
                   port_file.string(), echo_log.string()}),
      {}, (dir.path() / "echo.out").string(), (dir.path() / "echo.err").string());
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(port_file)) << read_file(dir.path() / "echo.err");
  const std::string port = read_file(port_file);

  const auto file = dir.path() / "gw.toml";
  std::ofstream(file) << mesh_lab::program_node_toml("gw", "10.164.0.2/24", "") << "no_tun = true\n"
                      << "[[proxy_network]]\ncidr = \"10.77.0.0/24\"\n"
                      << "[acl.acl_v1]\n"
                      << "[[acl.acl_v1.chains]]\nname = \"fwd\"\nchain_type = 3\nenabled = true\ndefault_action = 2\n"
                      << "[[acl.acl_v1.chains.rules]]\nname = \"icmp-first\"\npriority = 100\nenabled = true\n"
                      << "protocol = 3\ndestination_ips = [\"10.77.0.1/32\"]\naction = 1\n"
                      << "[[acl.acl_v1.chains.rules]]\nname = \"echo-first\"\npriority = 90\nenabled = true\n"
                      << "protocol = 1\nports = [\"" << port << "\"]\ndestination_ips = [\"10.77.0.1/32\"]\naction = 1\n";
  velmora::testing::BackgroundProcess gw(
      gateway.wrap({program, "--config-file", file.string(), "-r", "127.0.0.1:15888", "--console-log-level", "info"}),
      {}, (dir.path() / "gw.out").string(), (dir.path() / "gw.err").string());
  auto logs = [&] {
    return "--- gw.out\n" + read_file(dir.path() / "gw.out") + "\n--- gw.err\n" + read_file(dir.path() / "gw.err");
  };

  peers::CommonResult<std::uint32_t> dialled = velmora::err(common::CommonError(common::CommonError::NotFound{}));
  for (int attempt = 0; attempt < 100 && !dialled; ++attempt) {
    dialled = observer.dial("tcp://10.204.0.1:11010");
    if (!dialled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dialled) << dialled.error().debug() << logs();
  bool known = false;
  for (int i = 0; i < 300 && !known; ++i) {
    known = observer.on_runtime<bool>([&]() -> asio::awaitable<bool> {
      for (const auto& cidr : co_await observer.peer_manager()->get_route()->list_proxy_cidrs()) {
        if (velmora::net::to_string(cidr) == "10.77.0.0/24") co_return true;
      }
      co_return false;
    });
    if (!known) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(known) << logs();
  {
    auto r = observer.run({"ip", "route", "replace", "10.77.0.0/24", "dev", observer.tun_name()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // A TCP connection from the observer with a short connect limit: "timeout" when nothing answers the SYN.
  const auto connect = [&](const std::string& host) {
    auto r = observer.run({velmora::testing::debian_python(), "-c", R"(
import socket, sys
try:
    conn = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
except socket.timeout:
    print("timeout")
    sys.exit(0)
conn.sendall(b"forward chain")
conn.shutdown(socket.SHUT_WR)
got = b""
while True:
    chunk = conn.recv(4096)
    if not chunk:
        break
    got += chunk
print(got.decode())
)",
                           host, port});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const auto pings = [&](const std::string& host) { return mesh_lab::run_ping(observer.ns(), host, 3, 100ms, 1s); };

  // Refused flows go first: nothing ever answers them, so no reply can leave a record that lets them in.
  const auto refused_ping = pings("10.77.0.2");
  EXPECT_EQ(refused_ping.received, 0) << refused_ping.output;
  EXPECT_EQ(connect("10.77.0.2"), "timeout\n");
  const auto allowed_ping = pings("10.77.0.1");
  EXPECT_EQ(allowed_ping.received, 3) << allowed_ping.output << logs();
  EXPECT_EQ(connect("10.77.0.1"), "forward chain\n") << logs();
  // The program's own address is judged on the inbound chain, which has no rules and allows.
  const auto own_ping = pings("10.164.0.2");
  EXPECT_EQ(own_ping.received, 3) << own_ping.output << logs();

  // The echo server saw the allowed connection alone (its source: the program's address in the network).
  const std::string served = read_file(echo_log);
  EXPECT_EQ(served.substr(0, 12), "10.77.0.254 ") << served;
  EXPECT_EQ(std::count(served.begin(), served.end(), '\n'), 1) << served;

  auto counts = acl_counts(gateway, probe);
  EXPECT_EQ(counts["rule:icmp-first"], 3u);
  EXPECT_GE(counts["rule:echo-first"], 3u);  // the SYN, the data and the end of the allowed connection
  // Three echo requests and at least one SYN to the second host.
  EXPECT_GE(counts["ForwardPacketsDropped"], 4u);
  EXPECT_GE(counts["ForwardPacketsAllowed"], 3u + counts["rule:echo-first"]);
  EXPECT_EQ(counts["ForwardPacketsAllowed"] + counts["ForwardPacketsDropped"], counts["ForwardPacketsTotal"]);
  EXPECT_GE(counts["InboundPacketsAllowed"], 3u);
  EXPECT_EQ(counts["InboundPacketsDropped"], 0u);

  // A patch while the program runs: the forward chain allows everything from now on.
  const std::string patch = R"({"instance": {"instance_selector": {"name": "gw"}}, "patch": {"acl": {"acl": )"
                            R"({"acl_v1": {"chains": [{"name": "fwd", "chain_type": "Forward", "enabled": true, )"
                            R"("default_action": "Allow"}]}}}}})";
  const auto patched = gateway.run({probe, kPortal, "patch=" + patch});
  ASSERT_EQ(patched.exit_code, 0) << patched.out << patched.err << logs();
  const auto after_ping = pings("10.77.0.2");
  EXPECT_EQ(after_ping.received, 3) << after_ping.output << logs();
  auto after = acl_counts(gateway, probe);
  EXPECT_EQ(after["ForwardPacketsDropped"], counts["ForwardPacketsDropped"]);
  EXPECT_GE(after["ForwardPacketsAllowed"], counts["ForwardPacketsAllowed"] + 3);
  EXPECT_EQ(after.count("rule:icmp-first"), 0u) << "the old rules' counts went with them";

  EXPECT_TRUE(gw.running()) << logs();
  EXPECT_EQ(gw.stop(5s), 0) << logs();
}

}  // namespace
}  // namespace tarnwick::instance

// The direct connector as the program runs it: tarnwick-core processes in namespaces of their own on one bridge,
// only the hub configured as a peer of each spoke, listeners on 0.0.0.0. An observer node of the test's own, dialled
// into the hub, reads the link-state route's connection map: every pair of programs ends up directly connected
// (the spokes learnt each other through the hub, asked each other for their addresses and expanded the wildcard
// listeners). With nftables DNAT sending a spoke's TCP connects to the other spoke onto the hub, the connection
// that reached the wrong peer is closed and the pair still meets over UDP. Two programs behind NAT namespaces of
// their own (nftables masquerade, nothing forwarded inwards) meet through a public hub that also runs Debian's
// coturn as their STUN server: each asks the other to punch from its UDP listener towards its socket's STUN
// mapping, and the UDP tunnel over that socket passes both NATs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tarnwick/connector/udp_punch.hpp"
#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/route/peer_ospf_route_service.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh_lab::MeshNode;

constexpr std::uint32_t kObserverId = 4294967000u;

struct Program {
  velmora::testing::NetNs* ns = nullptr;
  std::string name, address;
  std::shared_ptr<velmora::testing::BackgroundProcess> process;
};

// A hub and `spokes` spokes on one bridge (198.51.100.1 the hub, .2.. the spokes, .100 the observer).
class Star {
 public:
  explicit Star(int spokes) {
    velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
    observer_ = &lab_.add_node({.peer_id = kObserverId,
                                .virtual_cidr = "10.161.0.100/24",
                                .secure_mode = false,
                                .hint = "so",
                                .make_route_factory = [](asio::any_io_executor ex) {
                                  return peers::peer_ospf_route_factory(ex);
                                }});
    auto& net = lab_.net();
    sw_ = &net.add_namespace("ssw");
    net.add_bridge(*sw_, "br0");
    plug(observer_->ns(), "p100", "198.51.100.100/24");
    for (int i = 0; i <= spokes; ++i) {
      Program p;
      p.ns = &net.add_namespace("sp" + std::to_string(i));
      p.name = i == 0 ? "hub" : "spoke" + std::to_string(i);
      p.address = "198.51.100." + std::to_string(i + 1);
      plug(*p.ns, "p" + std::to_string(i + 1), p.address + "/24");
      programs.push_back(std::move(p));
    }
  }

  ~Star() {
    for (auto& p : programs) {
      if (p.process && p.process->running()) p.process->stop(5s);
    }
  }

  velmora::testing::NetNs& ns(int i) { return *programs[i].ns; }

  void start() {
    const std::string program = mesh_lab::tarnwick_core_path();
    for (std::size_t i = 0; i < programs.size(); ++i) {
      auto& p = programs[i];
      const std::string peer = i == 0 ? "" : "tcp://198.51.100.1:11010";
      const auto file = dir_.path() / (p.name + ".toml");
      std::ofstream(file) << mesh_lab::program_node_toml(p.name, "10.161.0." + std::to_string(i + 1) + "/24", peer);
      p.process = std::make_shared<velmora::testing::BackgroundProcess>(
          p.ns->wrap({program, "--config-file", file.string(), "--console-log-level", "debug"}),
          std::map<std::string, std::string>{}, (dir_.path() / (p.name + ".out")).string(),
          (dir_.path() / (p.name + ".err")).string());
    }
    peers::CommonResult<std::uint32_t> dialled = velmora::err(common::CommonError(common::CommonError::NotFound{}));
    for (int attempt = 0; attempt < 100 && !dialled; ++attempt) {
      dialled = observer_->dial("tcp://198.51.100.1:11010");
      if (!dialled) std::this_thread::sleep_for(100ms);
    }
    if (!dialled) throw std::runtime_error("the observer could not dial the hub: " + dialled.error().debug());
  }

  std::string log_of(const Program& p) const {
    std::string text;
    for (const std::string stream : {".out", ".err"}) {
      std::ifstream in(dir_.path() / (p.name + stream));
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  std::string logs() const {
    std::string text;
    for (const auto& p : programs) text += "--- " + p.name + "\n" + log_of(p).substr(0, 20000) + "\n";
    return text;
  }

  // hostname -> peer id of every program the observer's route knows.
  std::map<std::string, std::uint32_t> ids() {
    return observer_->on_runtime<std::map<std::string, std::uint32_t>>(
        [&]() -> asio::awaitable<std::map<std::string, std::uint32_t>> {
          std::map<std::string, std::uint32_t> out;
          for (const auto& route : co_await observer_->peer_manager()->list_routes()) {
            out[route.hostname()] = route.peer_id();
          }
          co_return out;
        });
  }

  // The connection map the observer's route holds: peer id -> the peers it is directly connected to.
  std::map<std::uint32_t, std::set<std::uint32_t>> conn_map(const std::vector<std::uint32_t>& of) {
    auto route = std::dynamic_pointer_cast<peers::PeerRoute>(observer_->peer_manager()->get_route());
    if (!route) throw std::runtime_error("the observer runs no link-state route");
    auto& db = route->service_impl()->synced_route_info;
    std::shared_lock lock(db.conn_map_mutex);
    std::map<std::uint32_t, std::set<std::uint32_t>> out;
    for (std::uint32_t id : of) {
      if (const auto* info = db.conn_map.find(id)) out[id] = info->connected_peers;
    }
    return out;
  }

  // Waits until every pair of programs is directly connected; the pairs still missing otherwise.
  std::string wait_for_full_mesh(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string missing;
    while (true) {
      auto known = ids();
      std::vector<std::uint32_t> program_ids;
      missing.clear();
      for (const auto& p : programs) {
        if (!known.count(p.name)) missing += p.name + " unknown; ";
        else program_ids.push_back(known[p.name]);
      }
      if (missing.empty()) {
        auto map = conn_map(program_ids);
        for (std::size_t a = 0; a < programs.size(); ++a) {
          for (std::size_t b = a + 1; b < programs.size(); ++b) {
            const auto ia = program_ids[a], ib = program_ids[b];
            if (!map[ia].count(ib) && !map[ib].count(ia)) missing += programs[a].name + "-" + programs[b].name + " ";
          }
        }
      }
      if (missing.empty() || std::chrono::steady_clock::now() > deadline) return missing;
      std::this_thread::sleep_for(250ms);
    }
  }

  std::vector<Program> programs;

 private:
  void plug(velmora::testing::NetNs& host, const std::string& port, const std::string& cidr) {
    auto& net = lab_.net();
    net.add_veth(host, "eth0", *sw_, port);
    net.attach(*sw_, port, "br0");
    net.add_address(host, "eth0", cidr);
  }

  velmora::testing::TempDir dir_;
  mesh_lab::MeshLab lab_;
  MeshNode* observer_ = nullptr;
  velmora::testing::NetNs* sw_ = nullptr;
};

TEST(DirectConnectorNetns, StarsOfThreeAndFourProgramsEndFullyMeshed) {
  for (int spokes : {2, 3}) {
    SCOPED_TRACE(std::to_string(spokes + 1) + " programs");
    Star star(spokes);
    star.start();
    const std::string missing = star.wait_for_full_mesh(90s);
    EXPECT_EQ(missing, "") << star.logs();
    // The spokes reached each other through the expansion of the wildcard listeners over reported addresses
    // (whichever spoke dialled first: on a busy machine it is not always the first one).
    std::string spoke_logs;
    for (std::size_t i = 1; i < star.programs.size(); ++i) spoke_logs += star.log_of(star.programs[i]);
    EXPECT_NE(spoke_logs.find("direct connect to peer"), std::string::npos);
    for (auto& p : star.programs) {
      EXPECT_TRUE(p.process->running()) << p.name;
      EXPECT_EQ(p.process->stop(5s), 0) << p.name;
    }
  }
}

TEST(DirectConnectorNetns, AListenerAnsweringAsAnotherPeerIsClosedAndUdpStillMeets) {
  Star star(2);
  // Each spoke's TCP connects to the other spoke's listener land on the hub.
  for (int self : {1, 2}) {
    const std::string other = star.programs[3 - self].address;
    const std::string script = "table ip dnat_test {\n chain out {\n  type nat hook output priority -100;\n"
                               "  ip daddr " + other + " tcp dport 11010 dnat to 198.51.100.1:11010\n }\n}\n";
    velmora::testing::ProcessOptions options;
    options.stdin_text = script;
    auto r = star.ns(self).run({"nft", "-f", "-"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  star.start();
  const std::string missing = star.wait_for_full_mesh(120s);
  EXPECT_EQ(missing, "") << star.logs();
  const std::string log = star.log_of(star.programs[1]) + star.log_of(star.programs[2]);
  const std::string to_spoke2 = "connect to ip succ: tcp://" + star.programs[2].address + ":11010, but peer id mismatch";
  const std::string to_spoke1 = "connect to ip succ: tcp://" + star.programs[1].address + ":11010, but peer id mismatch";
  EXPECT_TRUE(log.find(to_spoke2) != std::string::npos || log.find(to_spoke1) != std::string::npos) << star.logs();
  EXPECT_NE(log.find("close_peer_conn in peer map: Ok(())"), std::string::npos) << star.logs();
  EXPECT_NE(log.find("ret=Err(InvalidUrl(\"tcp://198.51.100."), std::string::npos) << star.logs();
  for (auto& p : star.programs) EXPECT_EQ(p.process->stop(5s), 0) << p.name;
}

// The mapping query through a socket of the caller's, against coturn: a silent server first (one WARN naming it,
// about 3 s), then coturn, which names the socket's own address; no server at all is NotFound.
TEST(DirectConnectorNetns, TheSocketsMappingComesFromTheFirstServerThatAnswers) {
  velmora::testing::NetLab net;
  auto& ns = net.add_namespace("nmap");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess coturn(
      ns.wrap({"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1", "--listening-port=3478", "--no-tls",
               "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file=" + (dir.path() / "turn.log").string(),
               "--simple-log", "--pidfile=" + (dir.path() / "turn.pid").string()}));
  ns.in([&] {
    asio::io_context io;
    auto socket = std::make_shared<tunnel::UdpSocket>(io, tunnel::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto local = socket->local_endpoint();
    auto& clock = velmora::async::real_clock();
    // coturn takes a moment to start (waiting for a child process is where real time is the point).
    CommonResult<tunnel::UdpEndpoint> ready = velmora::err(CommonError(CommonError::NotFound{}));
    for (int i = 0; i < 5 && !ready; ++i) {
      ready = velmora::testing::run_coro(io, map_udp_socket(socket, {"127.0.0.1:3478"}, clock));
    }
    ASSERT_TRUE(ready) << "coturn (turnserver) did not answer";
    EXPECT_EQ(*ready, local);

    velmora::log::ScopedLogCapture logs;
    const auto before = std::chrono::steady_clock::now();
    auto mapped = velmora::testing::run_coro(io, map_udp_socket(socket, {"127.0.0.1:3479", "127.0.0.1:3478"}, clock));
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, local);
    EXPECT_GE(took, 2900ms);
    ASSERT_EQ(logs.count(velmora::log::Level::Warn, "stun bind request failed"), 1u);
    for (const auto& r : logs.records()) {
      if (r.message == "stun bind request failed") {
        EXPECT_EQ(r.field("server"), "127.0.0.1:3479");
      }
    }
    auto none = velmora::testing::run_coro(io, map_udp_socket(socket, {}, clock));
    ASSERT_FALSE(none);
    EXPECT_TRUE(std::holds_alternative<CommonError::NotFound>(none.error().value()));
  });
}

TEST(DirectConnectorNetns, TwoProgramsBehindTheirOwnNatsMeetByHolePunching) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  const std::string program = mesh_lab::tarnwick_core_path();
  velmora::testing::TempDir dir;
  mesh_lab::MeshLab lab;
  MeshNode& observer = lab.add_node({.peer_id = kObserverId,
                                     .virtual_cidr = "10.161.0.100/24",
                                     .secure_mode = false,
                                     .hint = "no",
                                     .make_route_factory = [](asio::any_io_executor ex) {
                                       return peers::peer_ospf_route_factory(ex);
                                     }});
  auto& net = lab.net();
  // The public side: hub .1, NAT A's outside .10, NAT B's outside .20, the observer .100.
  auto& sw = net.add_namespace("nsw");
  net.add_bridge(sw, "br0");
  auto plug = [&](velmora::testing::NetNs& host, const std::string& ifname, const std::string& port,
                  const std::string& cidr) {
    net.add_veth(host, ifname, sw, port);
    net.attach(sw, port, "br0");
    net.add_address(host, ifname, cidr);
  };
  auto& hub = net.add_namespace("nhub");
  plug(hub, "eth0", "ph", "198.51.100.1/24");
  plug(observer.ns(), "eth0", "po", "198.51.100.100/24");
  struct Site {
    std::string name, outside, inside_net;
    velmora::testing::NetNs* nat = nullptr;
    velmora::testing::NetNs* host = nullptr;
  };
  std::vector<Site> sites = {{"a", "198.51.100.10", "192.168.10", nullptr, nullptr},
                             {"b", "198.51.100.20", "192.168.20", nullptr, nullptr}};
  for (auto& site : sites) {
    site.nat = &net.add_namespace("nat" + site.name);
    site.host = &net.add_namespace("h" + site.name);
    plug(*site.nat, "out0", "p" + site.name, site.outside + "/24");
    net.add_veth(*site.nat, "in0", *site.host, "eth0");
    net.add_address(*site.nat, "in0", site.inside_net + ".1/24");
    net.add_address(*site.host, "eth0", site.inside_net + ".2/24");
    net.add_route(*site.host, "default", site.inside_net + ".1");
    net.enable_forwarding(*site.nat);
    velmora::testing::ProcessOptions options;
    options.stdin_text = "table ip nat_test {\n chain post {\n  type nat hook postrouting priority 100;\n"
                         "  oifname \"out0\" masquerade\n }\n"
                         // Unsolicited traffic from outside is dropped before it is tracked, as a home router
                         // does: an inbound punch that reached the router itself would otherwise hold the
                         // 4-tuple, and the answering flow would leave with another port.
                         " chain in {\n  type filter hook input priority 0;\n  iifname \"out0\" ct state new drop\n }\n}\n";
    auto r = site.nat->run({"nft", "-f", "-"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Control, with Python's sockets on both sides: a datagram from site a to site b's outside address and port
  // never reaches b, so whatever links the two later went through a hole punched from inside. The listener counts
  // what it hears until a datagram from b's own host, sent once a's sender has ended, tells it the unsolicited ones
  // had their chance (a time of silence instead would end early whenever starting Python is slow).
  {
    const std::string python = velmora::testing::debian_python();
    const auto heard = dir.path() / "heard.txt";
    velmora::testing::BackgroundProcess listener(sites[1].host->wrap(
        {python, "-c",
         "import socket, sys\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind(('0.0.0.0', 11010))\ns.settimeout(60.0)\nn = 0\nheard = 'no datagram from its own host'\n"
         "try:\n    while True:\n        if s.recv(100) == b'local':\n            heard = str(n)\n            break\n"
         "        n += 1\nexcept socket.timeout:\n    pass\n"
         "open(sys.argv[1], 'w').write(heard)\n",
         heard.string()}));
    // Python can take a while to start on a busy machine: wait until the port is bound.
    sites[1].host->wait_listening(11010, velmora::testing::NetNs::Transport::Udp, "the python listener");
    auto sent = sites[0].host->run(
        {python, "-c",
         "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "for _ in range(3): s.sendto(b'unsolicited', ('198.51.100.20', 11010))\n"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // One datagram from b's own host shows the listener was there to hear, and ends its listening.
    auto own = sites[1].host->run(
        {python, "-c",
         "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.sendto(b'local', ('127.0.0.1', 11010))\n"});
    ASSERT_EQ(own.exit_code, 0) << own.err;
    const auto listened_by = std::chrono::steady_clock::now() + 90s;
    while (listener.running() && std::chrono::steady_clock::now() < listened_by) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(listener.running()) << "the python listener of site b did not end";
    std::ifstream in(heard);
    std::string count((std::istreambuf_iterator<char>(in)), {});
    // A number is how many came in from outside, which the NAT of site b should have dropped.
    ASSERT_EQ(count, "0") << "site b's listener heard from outside, or never from its own host";
  }

  velmora::testing::BackgroundProcess coturn(
      hub.wrap({"turnserver", "-n", "--stun-only", "--listening-ip=198.51.100.1", "--listening-port=3478", "--no-tls",
                "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file=" + (dir.path() / "turn.log").string(),
                "--simple-log", "--pidfile=" + (dir.path() / "turn.pid").string()}));

  auto toml = [](const std::string& name, const std::string& ipv4, const std::string& extra) {
    return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
           "\"\ndhcp = false\nstun_servers = [\"198.51.100.1:3478\"]\n" + extra +
           "[network_identity]\nnetwork_name = \"mesh-lab\"\nnetwork_secret = \"mesh-lab-secret\"\n"
           "[flags]\nenable_ipv6 = false\n";
  };
  struct Running {
    std::string name;
    std::shared_ptr<velmora::testing::BackgroundProcess> process;
  };
  std::vector<Running> running;
  auto start = [&](velmora::testing::NetNs& ns, const std::string& name, const std::string& text) {
    const auto file = dir.path() / (name + ".toml");
    std::ofstream(file) << text;
    running.push_back({name, std::make_shared<velmora::testing::BackgroundProcess>(
                                 ns.wrap({program, "--config-file", file.string(), "--console-log-level", "debug"}),
                                 std::map<std::string, std::string>{}, (dir.path() / (name + ".out")).string(),
                                 (dir.path() / (name + ".err")).string())});
  };
  start(hub, "hub", toml("hub", "10.161.0.1/24",
                         "listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\"]\n"));
  // Each site's operator names the outside address its NAT gives the UDP listener (the masquerade keeps the port).
  for (std::size_t i = 0; i < sites.size(); ++i) {
    start(*sites[i].host, sites[i].name,
          toml(sites[i].name, "10.161.0." + std::to_string(i + 2) + "/24",
               "listeners = [\"udp://0.0.0.0:11010\"]\nmapped_listeners = [\"udp://" + sites[i].outside +
                   ":11010\"]\n[[peer]]\nuri = \"tcp://198.51.100.1:11010\"\n"));
  }
  auto logs = [&] {
    std::string text;
    for (const auto& r : running) {
      for (const std::string stream : {".out", ".err"}) {
        std::ifstream in(dir.path() / (r.name + stream));
        text += "--- " + r.name + stream + "\n" + std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 30000);
      }
    }
    return text;
  };

  peers::CommonResult<std::uint32_t> dialled = velmora::err(common::CommonError(common::CommonError::NotFound{}));
  for (int attempt = 0; attempt < 100 && !dialled; ++attempt) {
    dialled = observer.dial("tcp://198.51.100.1:11010");
    if (!dialled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dialled) << dialled.error().debug() << logs();

  auto route = std::dynamic_pointer_cast<peers::PeerRoute>(observer.peer_manager()->get_route());
  ASSERT_TRUE(route);
  bool met = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!met && std::chrono::steady_clock::now() < deadline) {
    std::map<std::string, std::uint32_t> ids = observer.on_runtime<std::map<std::string, std::uint32_t>>(
        [&]() -> asio::awaitable<std::map<std::string, std::uint32_t>> {
          std::map<std::string, std::uint32_t> out;
          for (const auto& r : co_await observer.peer_manager()->list_routes()) out[r.hostname()] = r.peer_id();
          co_return out;
        });
    if (ids.count("a") && ids.count("b")) {
      auto& db = route->service_impl()->synced_route_info;
      std::shared_lock lock(db.conn_map_mutex);
      const auto* a = db.conn_map.find(ids["a"]);
      const auto* b = db.conn_map.find(ids["b"]);
      met = (a && a->connected_peers.count(ids["b"])) || (b && b->connected_peers.count(ids["a"]));
    }
    if (!met) std::this_thread::sleep_for(250ms);
  }
  // The route can show the link before the dialling side has logged the attempt's end: wait for that line.
  const std::regex linked("try_connect_to_ip return ret=Ok\\(\\(\\)\\) dst_peer_id=[0-9]+ "
                          "addr=udp://198\\.51\\.100\\.(10|20):11010");
  std::string text = logs();
  const auto logged_by = std::chrono::steady_clock::now() + 15s;
  while (met && !std::regex_search(text, linked) && std::chrono::steady_clock::now() < logged_by) {
    std::this_thread::sleep_for(100ms);
    text = logs();
  }
  EXPECT_TRUE(met) << text;
  // The punch went out from a listener towards the other site's NAT.
  EXPECT_TRUE(text.find("Sending udp hole punch packet to 198.51.100.10:") != std::string::npos ||
              text.find("Sending udp hole punch packet to 198.51.100.20:") != std::string::npos)
      << text;
  // The link is the attempt at the other site's outside address (the private and overlay ones lead nowhere).
  EXPECT_TRUE(std::regex_search(text, linked)) << text;
  for (auto& r : running) EXPECT_EQ(r.process->stop(5s), 0) << r.name;
}

}  // namespace
}  // namespace tarnwick::connector

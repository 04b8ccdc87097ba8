// The subnet proxy of the real program (TCP, UDP and ICMP): a tarnwick-core process without a virtual device, proxying 10.77.0.0/24
// (a network behind its namespace) and 10.78.0.0/24 mapped onto it, and an observer node of the test's own whose TUN
// carries the kernel's connections into the mesh. Python's sockets in the observer's namespace reach an echo
// server in the proxied network through the plain and the mapped address and one on the program's loopback
// through its virtual address; what the server logs (source, bytes, SHA-256) and what the client gets back are
// compared by Python's hashlib; UDP datagrams (fragmented too) come back whole from the address the peer named.
// The kernel's pings are answered from the address pinged. A closed port in the proxied network, and the
// program's own listener through its address, close the client's connection without data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/program_nodes.hpp"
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

constexpr std::uint32_t kObserverId = 4294967001u;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Debian's python3 echo server inside `ns` on `host`; its port and its log.
struct EchoServer {
  EchoServer(velmora::testing::NetNs& ns, const std::filesystem::path& dir, const std::string& name,
             const std::string& host)
      : port_file(dir / (name + ".port")),
        log_file(dir / (name + ".log")),
        process(ns.wrap({velmora::testing::debian_python(),
                         (velmora::testing::component_dir() / "tests/oracles/proxy_echo_server.py").string(), host,
                         port_file.string(), log_file.string()}),
                {}, (dir / (name + ".out")).string(), (dir / (name + ".err")).string()) {
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    if (!std::filesystem::exists(port_file)) {
      throw velmora::testing::TestSetupError("echo server on " + host + " did not start: " +
                                             read_file(dir / (name + ".err")));
    }
    port = read_file(port_file);
  }
  // The lines of the server's log once it holds `lines` of them (waits at most 20 s).
  std::vector<std::string> log_lines(std::size_t lines) {
    std::vector<std::string> out;
    for (int i = 0; i < 400; ++i) {
      out.clear();
      std::istringstream in(read_file(log_file));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= lines) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }
  std::filesystem::path port_file, log_file;
  velmora::testing::BackgroundProcess process;
  std::string port;
};

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(SubnetProxyNetns, APeerReachesProxiedMappedAndLoopbackServicesOfAProgramWithoutDevice) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  const std::string program = mesh_lab::tarnwick_core_path();
  velmora::testing::TempDir dir;

  mesh_lab::MeshLab lab;
  MeshNode& observer = lab.add_node({.peer_id = kObserverId,
                                     .virtual_cidr = "10.162.0.9/24",
                                     .secure_mode = false,
                                     .hint = "so",
                                     .make_route_factory = [](asio::any_io_executor ex) {
                                       return peers::peer_ospf_route_factory(ex);
                                     }});
  auto& net = lab.net();
  auto& gateway = net.add_namespace("sg");
  net.add_veth(gateway, "vo", observer.ns(), "vg");
  net.add_address(gateway, "vo", "10.203.0.1/24");
  net.add_address(observer.ns(), "vg", "10.203.0.2/24");
  // The proxied network: a namespace of its own behind the program's.
  auto& service = net.add_namespace("ss");
  net.add_veth(gateway, "vs", service, "vg");
  net.add_address(gateway, "vs", "10.77.0.254/24");
  net.add_address(service, "vg", "10.77.0.1/24");
  for (auto* ns : {&gateway, &service}) {
    auto r = ns->run({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  EchoServer proxied(service, dir.path(), "proxied", "10.77.0.1");
  EchoServer loopback(gateway, dir.path(), "loopback", "127.0.0.1");

  const auto file = dir.path() / "gw.toml";
  std::ofstream(file) << mesh_lab::program_node_toml("gw", "10.162.0.2/24", "") << "no_tun = true\n"
                      << "[[proxy_network]]\ncidr = \"10.77.0.0/24\"\n"
                      << "[[proxy_network]]\ncidr = \"10.77.0.0/24\"\nmapped_cidr = \"10.78.0.0/24\"\n";
  velmora::testing::BackgroundProcess gw(
      gateway.wrap({program, "--config-file", file.string(), "-r", "127.0.0.1:15888", "--console-log-level", "info"}),
      {},
      (dir.path() / "gw.out").string(), (dir.path() / "gw.err").string());
  auto logs = [&] {
    return "--- gw.out\n" + read_file(dir.path() / "gw.out") + "\n--- gw.err\n" + read_file(dir.path() / "gw.err");
  };

  // The program's TCP proxy through its portal, read by python3-protobuf over the node's schema set.
  const char* schema_set = std::getenv("TARNWICK_SCHEMA_SET");
  ASSERT_NE(schema_set, nullptr) << "TARNWICK_SCHEMA_SET names the node's schema set";
  auto portal = [&](std::vector<std::string> command) {
    std::vector<std::string> argv = {velmora::testing::debian_python(),
                                     (velmora::testing::component_dir() / "tests/oracles/proxy_portal.py").string(),
                                     schema_set, "15888"};
    argv.insert(argv.end(), command.begin(), command.end());
    auto r = gateway.run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };

  peers::CommonResult<std::uint32_t> dialled = velmora::err(common::CommonError(common::CommonError::NotFound{}));
  for (int attempt = 0; attempt < 100 && !dialled; ++attempt) {
    dialled = observer.dial("tcp://10.203.0.1:11010");
    if (!dialled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dialled) << dialled.error().debug() << logs();

  // The observer's route learns the program's address and both networks it proxies.
  auto knows_networks = [&] {
    return observer.on_runtime<bool>([&]() -> asio::awaitable<bool> {
      auto cidrs = co_await observer.peer_manager()->get_route()->list_proxy_cidrs();
      bool plain = false, mapped = false;
      for (const auto& cidr : cidrs) {
        plain = plain || velmora::net::to_string(cidr) == "10.77.0.0/24";
        mapped = mapped || velmora::net::to_string(cidr) == "10.78.0.0/24";
      }
      co_return plain && mapped;
    });
  };
  bool known = false;
  for (int i = 0; i < 300 && !known; ++i) {
    known = knows_networks();
    if (!known) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(known) << logs();
  for (const std::string network : {"10.77.0.0/24", "10.78.0.0/24"}) {
    auto r = observer.run({"ip", "route", "replace", network, "dev", observer.tun_name()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  velmora::testing::ProcessOptions long_run;
  long_run.timeout = 120s;
  auto client = [&](const std::string& host, const std::string& port, std::size_t bytes) {
    auto r = observer.run({velmora::testing::debian_python(),
                           (velmora::testing::component_dir() / "tests/oracles/proxy_client.py").string(), host, port,
                           std::to_string(bytes)},
                          long_run);
    EXPECT_EQ(r.exit_code, 0) << host << ": " << r.err << logs();
    return words_of(r.out);
  };

  struct Case {
    std::string host;
    EchoServer* server;
    std::string source_seen;  // by the server
    std::size_t bytes;
  };
  const Case cases[] = {
      {"10.77.0.1", &proxied, "10.77.0.254", 4u << 20},  // the proxied network as it is
      {"10.78.0.1", &proxied, "10.77.0.254", 1u << 20},  // its mapped form
      {"10.162.0.2", &loopback, "127.0.0.1", 1u << 20},    // the program's own address: its loopback
      {"10.77.0.1", &proxied, "10.77.0.254", 0},
  };
  std::size_t proxied_lines = 0, loopback_lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.bytes));
    const auto got = client(c.host, c.server->port, c.bytes);
    ASSERT_EQ(got.size(), 4u) << logs();
    EXPECT_EQ(got[0], std::to_string(c.bytes));
    EXPECT_EQ(got[2], got[0]);  // everything came back
    EXPECT_EQ(got[3], got[1]);
    const std::size_t want = c.server == &proxied ? ++proxied_lines : ++loopback_lines;
    const auto lines = c.server->log_lines(want);
    ASSERT_EQ(lines.size(), want) << logs();
    EXPECT_EQ(lines.back(), c.source_seen + " " + std::to_string(c.bytes) + " " + got[1]);
  }

  // 1 GiB of random bytes from nginx in the proxied network, fetched by curl through the mapped address; Python's
  // hashlib reads both ends. Then iperf3's control and data connections, both through the proxy.
  {
    const auto www = dir.path() / "www";
    std::filesystem::create_directories(www);
    auto made = velmora::testing::run_python(
        "import hashlib, os, sys\nh = hashlib.sha256()\nwith open(sys.argv[1], 'wb') as f:\n"
        "  for _ in range(1024):\n    b = os.urandom(1 << 20); h.update(b); f.write(b)\nprint(h.hexdigest())",
        {(www / "big").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string served_sha = words_of(made.out).at(0);
    const auto d = dir.path();
    std::ofstream(d / "nginx.conf") << "daemon off;\nuser root;\nworker_processes 1;\npid " << (d / "nginx.pid").string()
                                    << ";\nerror_log " << (d / "nginx.err").string()
                                    << ";\nevents {}\nhttp {\n access_log off;\n client_body_temp_path "
                                    << (d / "t1").string() << ";\n proxy_temp_path " << (d / "t2").string()
                                    << ";\n fastcgi_temp_path " << (d / "t3").string() << ";\n uwsgi_temp_path "
                                    << (d / "t4").string() << ";\n scgi_temp_path " << (d / "t5").string()
                                    << ";\n server {\n  listen 10.77.0.1:8080;\n  root " << www.string()
                                    << ";\n }\n}\n";
    velmora::testing::BackgroundProcess nginx(
        service.wrap({"nginx", "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e", (d / "nginx.err").string()}),
        {}, "/dev/null", (d / "nginx.out").string());
    service.wait_listening(8080, velmora::testing::NetNs::Transport::Tcp, "nginx");
    velmora::testing::ProcessOptions fetch_run;
    fetch_run.timeout = 200s;
    auto fetched = observer.run(
        {"sh", "-c",
         "curl -sS --max-time 180 http://10.78.0.1:8080/big | " + velmora::testing::debian_python() +
             " -c 'import hashlib, sys\nh = hashlib.sha256()\nn = 0\n"
             "for b in iter(lambda: sys.stdin.buffer.read(1 << 20), b\"\"):\n  h.update(b); n += len(b)\n"
             "print(n, h.hexdigest())'"},
        fetch_run);
    EXPECT_EQ(fetched.exit_code, 0) << fetched.err << logs();
    EXPECT_EQ(fetched.out, std::to_string(1ull << 30) + " " + served_sha + "\n") << fetched.err;
    std::filesystem::remove(www / "big");

    velmora::testing::BackgroundProcess iperf(service.wrap({"iperf3", "-s", "-B", "10.77.0.1", "-p", "5201", "-1"}),
                                              {}, (d / "iperf.out").string(), (d / "iperf.err").string());
    service.wait_listening(5201, velmora::testing::NetNs::Transport::Tcp, "iperf3");
    auto measured = observer.run({"iperf3", "-c", "10.77.0.1", "-p", "5201", "-t", "2", "-J"}, long_run);
    EXPECT_EQ(measured.exit_code, 0) << measured.out << measured.err << logs();
    EXPECT_NE(measured.out.find("\"sum_received\""), std::string::npos) << measured.out;
    EXPECT_EQ(measured.out.find("\"error\""), std::string::npos) << measured.out;
  }

  // UDP: datagrams of 0, 1472 and 8000 bytes (the last in fragments both ways) come back whole, from the address
  // the peer named (the mapped one too), not from the real one or the loopback.
  struct UdpServer {
    UdpServer(velmora::testing::NetNs& ns, const std::filesystem::path& dir, const std::string& name,
              const std::string& host)
        : port_file(dir / (name + ".port")),
          process(ns.wrap({velmora::testing::debian_python(),
                           (velmora::testing::component_dir() / "tests/oracles/proxy_udp.py").string(), "server", host,
                           port_file.string()}),
                  {}, (dir / (name + ".out")).string(), (dir / (name + ".err")).string()) {
      for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
      if (!std::filesystem::exists(port_file)) throw velmora::testing::TestSetupError("udp server " + name);
      port = read_file(port_file);
    }
    std::filesystem::path port_file;
    velmora::testing::BackgroundProcess process;
    std::string port;
  };
  auto udp_server = [&](velmora::testing::NetNs& ns, const std::string& name, const std::string& host) {
    return std::make_unique<UdpServer>(ns, dir.path(), name, host);
  };
  auto udp_proxied = udp_server(service, "udp_proxied", "10.77.0.1");
  auto udp_loopback = udp_server(gateway, "udp_loopback", "127.0.0.1");
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"10.77.0.1", udp_proxied->port}, {"10.78.0.1", udp_proxied->port}, {"10.162.0.2", udp_loopback->port}}) {
    SCOPED_TRACE("udp " + host);
    auto r = observer.run({velmora::testing::debian_python(),
                           (velmora::testing::component_dir() / "tests/oracles/proxy_udp.py").string(), "client", host,
                           port, "0", "1472", "8000"},
                          long_run);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string from = host + ":" + port;
    EXPECT_EQ(r.out, "0 same " + from + "\n1472 same " + from + "\n8000 same " + from + "\n") << logs();
  }

  // ICMP: the kernel's pings (3000 bytes: fragments both ways) are answered from the address pinged, the mapped
  // one too; the program's own address answers itself.
  for (const std::string host : {"10.77.0.1", "10.78.0.1", "10.162.0.2"}) {
    for (const std::string size : {"56", "3000"}) {
      SCOPED_TRACE("ping " + host + " -s " + size);
      auto r = observer.run({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "5", "-s", size, host});
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err << logs();
      EXPECT_NE(r.out.find("2 received"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("bytes from " + host + ":"), std::string::npos) << r.out;
    }
  }

  // A closed port of the proxied network, and the program's own listener reached through its address (it must not
  // be a way in): the client's connection ends without a byte back, by a reset, or by an end of stream when the
  // refusal came before the client's bytes did.
  auto closed_without_data = [](const std::vector<std::string>& got) {
    return got == std::vector<std::string>{"reset"} || (got.size() == 4 && got[2] == "0");
  };
  const auto refused = client("10.77.0.1", "1", 4096);
  EXPECT_TRUE(closed_without_data(refused)) << ::testing::PrintToString(refused) << logs();
  // The program's own listener and its management portal are no way in either, and no connect is counted for them.
  const auto connects_before = portal({"metric", "tcp_proxy_connect"});
  for (const std::string port : {"11010", "15888"}) {
    const auto own = client("10.162.0.2", port, 4096);
    EXPECT_TRUE(closed_without_data(own)) << port << ": " << ::testing::PrintToString(own) << logs();
  }
  EXPECT_NE(logs().find("is in running listeners"), std::string::npos) << logs();
  EXPECT_EQ(portal({"metric", "tcp_proxy_connect"}), connects_before);

  // The entries as the portal lists them (python3-protobuf): an open connection to the mapped address is listed
  // Connected, from the observer's address to the real destination.
  velmora::testing::BackgroundProcess held(
      observer.ns().wrap({velmora::testing::debian_python(), "-c",
                          "import socket, sys, time\n"
                          "s = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
                          "s.sendall(b'x'); s.recv(1)\n"
                          "print(s.getsockname()[1], flush=True)\n"
                          "time.sleep(120)\n",
                          "10.78.0.1", proxied.port}),
      {}, (dir.path() / "held.out").string(), (dir.path() / "held.err").string());
  std::string held_port;
  for (int i = 0; i < 400 && held_port.empty(); ++i) {
    const auto words = words_of(read_file(dir.path() / "held.out"));
    if (!words.empty()) held_port = words[0];
    if (held_port.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(held_port.empty()) << read_file(dir.path() / "held.err") << logs();
  const std::string held_line = "Connected 10.162.0.9:" + held_port + " 10.77.0.1:" + proxied.port;
  EXPECT_NE(portal({"entries"}).find(held_line + "\n"), std::string::npos) << portal({"entries"});

  // Floods from forged sources through the observer's device (scapy): each table stays at its bound and a good
  // flow still works right after.
  auto flood = [&](const std::string& kind, const std::string& port, int count) {
    auto r = observer.run({velmora::testing::debian_python(),
                           (velmora::testing::component_dir() / "tests/oracles/proxy_flood.py").string(), kind,
                           "10.77.0.1", port, std::to_string(count)},
                          long_run);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(count) + "\n");
  };
  auto half_open = [&] {
    const auto listed = portal({"entries"});
    std::size_t n = 0;
    for (std::size_t at = listed.find("SynReceived "); at != std::string::npos; at = listed.find("SynReceived ", at + 1)) {
      ++n;
    }
    return n;
  };
  flood("syn", proxied.port, 20'000);
  std::size_t listed_half_open = 0;
  for (int i = 0; i < 200 && listed_half_open < 4096; ++i) {
    listed_half_open = half_open();
    if (listed_half_open < 4096) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(listed_half_open, 4096u) << "the bound of half-open entries";
  {
    SCOPED_TRACE("after the SYN flood");
    const auto got = client("10.77.0.1", proxied.port, 1u << 20);
    ASSERT_EQ(got.size(), 4u) << logs();
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(got[3], got[1]);
  }
  EXPECT_NE(portal({"entries"}).find(held_line + "\n"), std::string::npos) << "the open connection outlived the flood";
  auto udp_works = [&](const char* after) {
    SCOPED_TRACE(after);
    auto r = observer.run({velmora::testing::debian_python(),
                           (velmora::testing::component_dir() / "tests/oracles/proxy_udp.py").string(), "client",
                           "10.77.0.1", udp_proxied->port, "0", "1472", "8000"},
                          long_run);
    ASSERT_EQ(r.exit_code, 0) << r.err << logs();
    const std::string from = "10.77.0.1:" + udp_proxied->port;
    EXPECT_EQ(r.out, "0 same " + from + "\n1472 same " + from + "\n8000 same " + from + "\n") << logs();
  };
  // 12 MB of first fragments that never complete, past the reassembler's 8 MiB: the good datagrams of 8000 bytes
  // (in fragments) still come together.
  flood("fragments", udp_proxied->port, 10'000);
  udp_works("after the stale fragments");
  // 10,000 UDP sources, past the 1024 entries: the flood's entries, idle a second later, give way to a new flow.
  flood("udp", udp_proxied->port, 10'000);
  EXPECT_NE(logs().find("udp nat table full"), std::string::npos);
  std::this_thread::sleep_for(1500ms);  // past the idle age at which an entry gives way
  udp_works("after the UDP sources");

  EXPECT_TRUE(gw.running()) << logs();
  EXPECT_EQ(gw.stop(5s), 0) << logs();
  (void)held.stop(5s);
}

}  // namespace
}  // namespace tarnwick::instance

// The SOCKS5 server of the real program between two tarnwick-core processes over a TCP tunnel: node A serves
// SOCKS5 clients, node B (no device) has nginx on its loopback and proxies C, a host of its LAN. Clients no one here
// wrote (curl, PySocks, raw Python sockets) fetch through A; hashlib checks every byte; A's "transfer closed"
// lines are read back. Forbidden destinations are answered "not allowed" (curl's SOCKS error 2).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::instance {
namespace {

using namespace std::chrono_literals;
using velmora::testing::BackgroundProcess;
using velmora::testing::NetNs;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string wait_for_file(const std::filesystem::path& path, const std::string& why) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(25ms);
  if (!std::filesystem::exists(path)) throw velmora::testing::TestSetupError("no " + path.string() + ": " + why);
  return read_file(path);
}

std::string node_toml(const std::string& name, const std::string& ipv4, const std::string& top_level,
                      const std::string& tail) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
         "\"\ndhcp = false\nstun_servers = []\n" + top_level +
         "[network_identity]\nnetwork_name = \"socks-lab\"\nnetwork_secret = \"socks-lab-secret\"\n"
         "[flags]\nenable_ipv6 = false\nno_tun = true\n" +
         tail;
}

std::string sha256_of(const std::filesystem::path& file) {
  auto r = velmora::testing::run_python(
      "import hashlib,sys\nh=hashlib.sha256()\nf=open(sys.argv[1],'rb')\n"
      "while True:\n  b=f.read(1<<20)\n  if not b: break\n  h.update(b)\nprint(h.hexdigest())",
      {file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The "transfer closed (up, down)" lines of a log, in order.
std::vector<std::pair<std::string, std::string>> transfer_lines(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> out;
  static const std::regex line(R"(transfer closed \((\d+), (\d+)\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

TEST(Socks5Netns, ClientsFetchThroughTheMeshAndForbiddenDestinationsAreRefused) {
  const std::string program = mesh_lab::tarnwick_core_path();
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libnss_wrapper.so")) {
    FAIL() << "libnss-wrapper is not installed (scripts/install-deps.sh)";
  }
  velmora::testing::TempDir dir;
  const auto d = dir.path();
  velmora::testing::NetLab net;
  NetNs& sw = net.add_namespace("sw");
  NetNs& a = net.add_namespace("a");
  NetNs& b = net.add_namespace("b");
  NetNs& c = net.add_namespace("c");
  net.add_bridge(sw, "br0");
  int index = 0;
  for (const auto& [ns, address] : std::initializer_list<std::pair<NetNs*, const char*>>{
           {&a, "10.231.0.1/24"}, {&b, "10.231.0.2/24"}, {&c, "10.231.0.3/24"}}) {
    const std::string port = "p" + std::to_string(index++);
    net.add_veth(sw, port, *ns, "lan");
    net.attach(sw, port, "br0");
    net.add_address(*ns, "lan", address);
    auto r = ns->run({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Served bytes: 256 MiB of random data behind nginx on B's loopback, 4 MiB behind Python on C and A.
  std::filesystem::create_directories(d / "www");
  auto made = velmora::testing::run_python(
      "import os,sys\nwith open(sys.argv[1],'wb') as f:\n  for _ in range(256): f.write(os.urandom(1<<20))\n"
      "open(sys.argv[2],'wb').write(os.urandom(4<<20))",
      {(d / "www/big").string(), (d / "www/small").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string big_sha = sha256_of(d / "www/big");
  const std::string small_sha = sha256_of(d / "www/small");
  std::ofstream(d / "nginx.conf") << "daemon off;\nuser root;\nworker_processes 1;\npid " << (d / "nginx.pid").string()
                                  << ";\nerror_log " << (d / "nginx.err").string()
                                  << ";\nevents {}\nhttp {\n access_log off;\n client_body_temp_path "
                                  << (d / "t1").string() << ";\n proxy_temp_path " << (d / "t2").string()
                                  << ";\n fastcgi_temp_path " << (d / "t3").string() << ";\n uwsgi_temp_path "
                                  << (d / "t4").string() << ";\n scgi_temp_path " << (d / "t5").string()
                                  << ";\n server {\n  listen 127.0.0.1:8080;\n  root " << (d / "www").string()
                                  << ";\n }\n}\n";
  BackgroundProcess nginx(b.wrap({"nginx", "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                                  (d / "nginx.err").string()}),
                          {}, "/dev/null", (d / "nginx.out").string());
  b.wait_listening(8080, NetNs::Transport::Tcp, "nginx");
  auto python_http = [&](NetNs& ns, const std::string& host, const std::string& name) {
    return std::make_unique<BackgroundProcess>(
        ns.wrap({velmora::testing::debian_python(), "-m", "http.server", "-b", host, "-d", (d / "www").string(),
                 "8081"}),
        std::map<std::string, std::string>{}, "/dev/null", (d / (name + ".err")).string());
  };
  auto lan_http = python_http(c, "10.231.0.3", "lan_http");
  auto local_http = python_http(a, "127.0.0.1", "local_http");
  c.wait_listening(8081, NetNs::Transport::Tcp, "C's http server");
  a.wait_listening(8081, NetNs::Transport::Tcp, "A's http server");
  const auto half_script =
      (velmora::testing::source_dir() / "node/tarnwick/src/gateway/socks5_server/tests/oracles/half_close_server.py")
          .string();
  BackgroundProcess half_lan(
      c.wrap({velmora::testing::debian_python(), half_script, "10.231.0.3", (d / "half_lan.port").string(), "100000"}),
      {}, (d / "half_lan.out").string(), (d / "half_lan.err").string());
  BackgroundProcess half_b(
      b.wrap({velmora::testing::debian_python(), half_script, "127.0.0.1", (d / "half_b.port").string(), "100000"}),
      {}, (d / "half_b.out").string(), (d / "half_b.err").string());
  BackgroundProcess half_a6(
      a.wrap({velmora::testing::debian_python(), half_script, "::1", (d / "half_a6.port").string(), "100000"}), {},
      (d / "half_a6.out").string(), (d / "half_a6.err").string());
  const std::string half_lan_port = wait_for_file(d / "half_lan.port", read_file(d / "half_lan.err"));
  const std::string half_b_port = wait_for_file(d / "half_b.port", read_file(d / "half_b.err"));
  const std::string half_a6_port = wait_for_file(d / "half_a6.port", read_file(d / "half_a6.err"));

  // UDP echo servers on B's loopback, on the LAN host and on A's loopback.
  const auto udp_script = (velmora::testing::component_dir() / "tests/oracles/proxy_udp.py").string();
  BackgroundProcess udp_b(b.wrap({velmora::testing::debian_python(), udp_script, "server", "127.0.0.1",
                                  (d / "udp_b.port").string()}),
                          {}, "/dev/null", (d / "udp_b.err").string());
  BackgroundProcess udp_lan(c.wrap({velmora::testing::debian_python(), udp_script, "server", "10.231.0.3",
                                    (d / "udp_lan.port").string()}),
                            {}, "/dev/null", (d / "udp_lan.err").string());
  BackgroundProcess udp_a(a.wrap({velmora::testing::debian_python(), udp_script, "server", "127.0.0.1",
                                  (d / "udp_a.port").string()}),
                          {}, "/dev/null", (d / "udp_a.err").string());
  const std::string udp_b_port = wait_for_file(d / "udp_b.port", read_file(d / "udp_b.err"));
  const std::string udp_lan_port = wait_for_file(d / "udp_lan.port", read_file(d / "udp_lan.err"));
  const std::string udp_a_port = wait_for_file(d / "udp_a.port", read_file(d / "udp_a.err"));
  BackgroundProcess iperf(b.wrap({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"}), {}, "/dev/null",
                          (d / "iperf.err").string());
  b.wait_listening(5201, NetNs::Transport::Tcp, "iperf3 server");

  // A name only node A knows, from a hosts file of the test's own.
  std::ofstream(d / "hosts") << "10.253.27.1 node-b.socks.test\n";
  std::ofstream(d / "b.toml") << node_toml("b", "10.253.27.1/24",
                                           "listeners = [\"tcp://0.0.0.0:11010\"]\n"
                                           "socks5_proxy = \"socks5://127.0.0.1:1081\"\n",
                                           "[[proxy_network]]\ncidr = \"10.231.0.3/32\"\n");
  // A's forwards: to B's address (the product's virtual destination: progress lines), and to the LAN host.
  auto forward = [](const std::string& bind, const std::string& to, const std::string& proto = "tcp") {
    return "[[port_forward]]\nbind_addr = \"" + bind + "\"\ndst_addr = \"" + to + "\"\nproto = \"" + proto +
           "\"\n";
  };
  std::ofstream(d / "a.toml") << node_toml("a", "10.253.27.2/24",
                                           "listeners = []\nsocks5_proxy = \"socks5://0.0.0.0:1080\"\n",
                                           "[[peer]]\nuri = \"tcp://10.231.0.2:11010\"\n" +
                                               forward("127.0.0.1:9000", "10.253.27.1:5201") +
                                               forward("127.0.0.1:9001", "10.253.27.1:" + half_b_port) +
                                               forward("127.0.0.1:9002", "10.253.27.1:1") +
                                               forward("127.0.0.1:9003", "10.231.0.3:" + half_lan_port) +
                                               forward("127.0.0.1:9100", "10.253.27.1:" + udp_b_port, "udp") +
                                               forward("127.0.0.1:9101", "10.231.0.3:" + udp_lan_port, "UDP") +
                                               forward("127.0.0.1:9102", "10.253.27.2:" + udp_a_port, "udp"));
  BackgroundProcess node_a(a.wrap({program, "--config-file", (d / "a.toml").string(), "--console-log-level", "info"}),
                           {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"},
                            {"NSS_WRAPPER_HOSTS", (d / "hosts").string()},
                            {"VELMORA_PARENT_PID", std::to_string(::getpid())}},
                           (d / "a.out").string(), (d / "a.err").string());
  a.wait_listening(1080, NetNs::Transport::Tcp, "node A's SOCKS5 server");
  a.wait_listening(9000, NetNs::Transport::Tcp, "node A's port forward");
  // Before B runs, no peer owns the virtual destination: a forwarded connection waits its 10 s and is closed.
  {
    auto r = a.run({velmora::testing::debian_python(), "-c",
                    "import socket,time\ns=socket.create_connection(('127.0.0.1',9001),timeout=30)\n"
                    "t=time.monotonic()\nassert s.recv(10)==b''\nprint(round((time.monotonic()-t)*1000))"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(std::stoi(r.out), 9500) << "closed before the wait was over";
  }
  BackgroundProcess node_b(b.wrap({program, "--config-file", (d / "b.toml").string(), "--console-log-level", "info"}),
                           {}, (d / "b.out").string(), (d / "b.err").string());
  b.wait_listening(11010, NetNs::Transport::Tcp, "node B");
  auto logs = [&] {
    std::string out;
    for (const char* name : {"a.out", "a.err", "b.out", "b.err"}) {
      std::string text = read_file(d / name);
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      out += std::string("\n--- ") + name + "\n" + text;
    }
    return out;
  };

  velmora::testing::ProcessOptions long_run;
  long_run.timeout = 180s;
  auto curl = [&](NetNs& ns, const std::vector<std::string>& options, const std::string& url,
                  const std::filesystem::path& into) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "150", "-o", into.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    return ns.run(argv, long_run);
  };
  // Until A's route knows B's address, its SOCKS5 server connects through the host, which has no way there.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = curl(a, {"--socks5", "127.0.0.1:1080", "--max-time", "2"}, "http://10.253.27.1:8080/small",
                 d / "probe").exit_code == 0;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << logs();

  struct Fetch {
    std::string what;
    std::vector<std::string> options;
    std::string url;
    const std::string* sha;
  };
  const Fetch fetches[] = {
      {"B's loopback through its address, 256 MiB", {"--socks5-hostname", "127.0.0.1:1080"},
       "http://10.253.27.1:8080/big", &big_sha},
      {"the same, curl resolving", {"--socks5", "127.0.0.1:1080"}, "http://10.253.27.1:8080/small", &small_sha},
      {"a name from A's resolver", {"--socks5-hostname", "127.0.0.1:1080"}, "http://node-b.socks.test:8080/small",
       &small_sha},
      {"the LAN host B proxies", {"--socks5-hostname", "127.0.0.1:1080"}, "http://10.231.0.3:8081/small", &small_sha},
      {"A's own loopback by name (the host's stack)", {"--socks5-hostname", "127.0.0.1:1080"},
       "http://localhost:8081/small", &small_sha},
  };
  for (const auto& f : fetches) {
    SCOPED_TRACE(f.what);
    const auto into = d / "fetched";
    std::filesystem::remove(into);
    auto r = curl(a, f.options, f.url, into);
    ASSERT_EQ(r.exit_code, 0) << r.err << logs();
    EXPECT_EQ(sha256_of(into), *f.sha);
  }

  // PySocks, half-closing each way, to B's loopback, the LAN host and A's own IPv6 loopback; A's log counts each
  // direction as the client and the server saw it.
  struct Half {
    std::string host, port, mode;
    bool local_dns = false;
  };
  const Half halves[] = {
      {"10.253.27.1", half_b_port, "client-first"},     {"10.253.27.1", half_b_port, "server-first"},
      {"10.231.0.3", half_lan_port, "client-first"},    {"10.231.0.3", half_lan_port, "server-first"},
      {"node-b.socks.test", half_b_port, "client-first"}, {"::1", half_a6_port, "client-first", true},
  };
  std::size_t transfers_before = transfer_lines(read_file(d / "a.out")).size();
  for (const auto& h : halves) {
    SCOPED_TRACE(h.host + " " + h.mode);
    std::vector<std::string> args = {"127.0.0.1", "1080", h.host, h.port, "1000000", h.mode};
    if (h.local_dns) args.push_back("local-dns");
    std::vector<std::string> argv = {velmora::testing::debian_python(),
                                     (velmora::testing::component_dir() / "tests/oracles/socks5_pysocks_client.py")
                                         .string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = a.run(argv, long_run);
    ASSERT_EQ(r.exit_code, 0) << r.err << logs();
    const auto w = words_of(r.out);
    ASSERT_GE(w.size(), 5u) << r.out;
    EXPECT_EQ(w[0], "1000000");
    EXPECT_EQ(w[2], "100000");
    if (h.mode == "client-first") {
      ASSERT_EQ(w.size(), 7u) << r.out;
      EXPECT_EQ(w[4], w[0]);
      EXPECT_EQ(w[5], w[1]);
      EXPECT_EQ(w[6], w[3]);
    } else {
      EXPECT_EQ(w[4], w[3]);
    }
    // The session's line comes once both sides ended.
    std::vector<std::pair<std::string, std::string>> lines;
    for (int i = 0; i < 200; ++i) {
      lines = transfer_lines(read_file(d / "a.out"));
      if (lines.size() > transfers_before) break;
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(lines.size(), transfers_before + 1) << logs();
    transfers_before = lines.size();
    // Up: the mode line (13 bytes) and the payload. Down: the server's first line ("<count> <sha> <sha>\n", 138
    // bytes, or "<sha>\n", 65) and its 100000 bytes.
    EXPECT_EQ(lines.back().first, "1000013");
    EXPECT_EQ(lines.back().second, h.mode == "client-first" ? "100138" : "100065");
  }

  // Forbidden: A's own SOCKS5 port and its tunnel-free listeners at its virtual address and on loopback; the LAN
  // host C, off A's loopback, to A's loopback (while A's loopback clients reach it, above).
  struct Forbidden {
    NetNs* from;
    std::string proxy, url;
  };
  const Forbidden forbidden[] = {
      {&a, "127.0.0.1:1080", "http://10.253.27.2:1080/"},
      {&a, "127.0.0.1:1080", "http://127.0.0.1:1080/"},
      {&c, "10.231.0.1:1080", "http://127.0.0.1:8081/small"},
      {&c, "10.231.0.1:1080", "http://localhost:8081/small"},
  };
  for (const auto& f : forbidden) {
    SCOPED_TRACE(f.url + " from " + f.from->name());
    auto r = curl(*f.from, {"--socks5-hostname", f.proxy}, f.url, d / "forbidden");
    EXPECT_EQ(r.exit_code, 97) << r.err;
    EXPECT_NE(r.err.find("(2)"), std::string::npos) << r.err;  // SOCKS5 reply 2: not allowed
  }
  // Node B's own SOCKS5 server to A's SOCKS5 port through A's TCP proxy: A closes it (a protected port).
  auto through_b = curl(b, {"--socks5-hostname", "127.0.0.1:1081"}, "http://10.253.27.2:1080/", d / "forbidden");
  EXPECT_NE(through_b.exit_code, 0);
  EXPECT_EQ(read_file(d / "forbidden"), "");

  // Port forwards: iperf3 both ways to B's loopback; half-closes each way to B and to the LAN host; a closed port
  // on B closes the client without data.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-R"}}) {
    std::vector<std::string> argv = {"iperf3", "-c", "127.0.0.1", "-p", "9000", "-t", "2", "-J"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = a.run(argv, long_run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << logs();
    auto parsed = velmora::testing::run_python(
        "import json,sys\nj=json.load(sys.stdin)\nprint(int(j['end']['sum_received']['bytes']>0))", {}, r.out);
    EXPECT_EQ(parsed.out, "1\n") << r.out;
  }
  const Half forwarded[] = {
      {"127.0.0.1", "9001", "client-first"}, {"127.0.0.1", "9001", "server-first"},
      {"127.0.0.1", "9003", "client-first"}, {"127.0.0.1", "9003", "server-first"}};
  for (const auto& h : forwarded) {
    SCOPED_TRACE(h.port + " " + h.mode);
    auto r = a.run({velmora::testing::debian_python(),
                    (velmora::testing::component_dir() / "tests/oracles/socks5_pysocks_client.py").string(), h.host,
                    "0", "-", h.port, "1000000", h.mode},
                   long_run);
    ASSERT_EQ(r.exit_code, 0) << r.err << logs();
    const auto w = words_of(r.out);
    ASSERT_GE(w.size(), 5u) << r.out;
    EXPECT_EQ(w[2], "100000");
    if (h.mode == "client-first") {
      ASSERT_EQ(w.size(), 7u) << r.out;
      EXPECT_EQ(w[4], w[0]);
      EXPECT_EQ(w[5], w[1]);
      EXPECT_EQ(w[6], w[3]);
    } else {
      EXPECT_EQ(w[4], w[3]);
    }
  }
  {
    auto r = a.run({velmora::testing::debian_python(), "-c",
                    "import socket\ns=socket.create_connection(('127.0.0.1',9002),timeout=30)\n"
                    "print(len(s.recv(10)))"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
  }
  // UDP forwards: to B's loopback and the LAN host through B, and to A's own address (its loopback). Datagrams of
  // 0, 100 and 8192 bytes come back whole (8192 in pieces both ways); one of 9000 is dropped, never cut. Two
  // senders are two clients.
  for (const std::string port : {"9100", "9101", "9102"}) {
    for (int sender = 0; sender < 2; ++sender) {
      SCOPED_TRACE("udp " + port + " sender " + std::to_string(sender));
      std::vector<std::string> argv = {velmora::testing::debian_python(), udp_script, "client", "127.0.0.1", port,
                                       "0", "100", "8192"};
      if (sender == 0) argv.push_back("9000");  // its answer is waited for 10 s
      auto r = a.run(argv, long_run);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string from = "127.0.0.1:" + port;
      EXPECT_EQ(r.out, "0 same " + from + "\n100 same " + from + "\n8192 same " + from + "\n" +
                           (sender == 0 ? "9000 lost -\n" : ""))
          << logs();
    }
  }
  EXPECT_NE(read_file(d / "a.err").find("dropped a datagram of 9000 bytes"), std::string::npos);

  // The progress lines, read by Python: the wait before B (route missing, at least the 10 s), the connections to
  // B's address (iperf3 opens two per run; the closed port too: B's proxy takes the connection before it learns
  // that its loopback refuses it, then closes it); none for the LAN host.
  {
    auto r = velmora::testing::run_python(
        "import collections,re,sys\n"
        "lines=[l for l in open(sys.argv[1]).read().splitlines() if l.startswith('VL_FORWARD_V1')]\n"
        "seen=collections.Counter()\n"
        "for l in lines:\n"
        "  m=re.fullmatch(r'VL_FORWARD_V1 phase=([a-z_]+) elapsed_ms=(\\d+)',l)\n"
        "  assert m,l\n"
        "  assert int(m.group(2))<=20000,l\n"
        "  seen[m.group(1)]+=1\n"
        "  if m.group(1)=='target_route_missing': assert int(m.group(2))>=10000,l\n"
        "print(' '.join('%s=%d'%kv for kv in sorted(seen.items())))",
        {(d / "a.err").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "connected=7 target_route_missing=1\n") << logs();
  }

  // 1000 clients that never finish their greeting hold sessions; a good client is still served.
  {
    BackgroundProcess idle(
        a.wrap({velmora::testing::debian_python(),
                (velmora::testing::component_dir() / "tests/oracles/socks5_idle_clients.py").string(), "127.0.0.1",
                "1080", "1000", (d / "idle.ready").string(), (d / "idle.stop").string()}),
        {}, "/dev/null", (d / "idle.err").string());
    wait_for_file(d / "idle.ready", read_file(d / "idle.err"));
    const auto into = d / "fetched";
    std::filesystem::remove(into);
    auto r = curl(a, {"--socks5-hostname", "127.0.0.1:1080"}, "http://10.253.27.1:8080/small", into);
    EXPECT_EQ(r.exit_code, 0) << r.err << logs();
    EXPECT_EQ(sha256_of(into), small_sha);
    std::ofstream(d / "idle.stop") << "stop";
  }
  EXPECT_TRUE(node_a.running()) << logs();
  EXPECT_TRUE(node_b.running()) << logs();
  EXPECT_NE(read_file(d / "a.err").find("takes clients without authentication from other hosts"), std::string::npos);
}

// Every connection through the stack leaves its source port in TIME_WAIT at one end for two minutes: in the
// proxying peer's stack, which tells its connections apart by source alone, when the server ended first. With A's
// host ports narrowed to a few, the host would hand a just-freed port out again at once; each connection, through
// a forward and through the SOCKS5 server alternately, must still be served.
TEST(Socks5Netns, ConnectionsRightAfterOthersAreServedWhenTheHostHasFewPorts) {
  const std::string program = mesh_lab::tarnwick_core_path();
  velmora::testing::TempDir dir;
  const auto d = dir.path();
  velmora::testing::NetLab net;
  NetNs& a = net.add_namespace("a");
  NetNs& b = net.add_namespace("b");
  NetNs& c = net.add_namespace("c");
  // C is reachable from B alone: A's host has no way there but the mesh.
  net.add_veth(a, "ab", b, "ba");
  net.add_veth(b, "bc", c, "cb");
  net.add_address(a, "ab", "10.231.1.1/24");
  net.add_address(b, "ba", "10.231.1.2/24");
  net.add_address(b, "bc", "10.232.0.2/24");
  net.add_address(c, "cb", "10.232.0.3/24");
  for (NetNs* ns : {&a, &b, &c}) {
    auto r = ns->run({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // 32 ports: the tunnel's, the clients' and the stack's flows share them.
  auto narrowed = a.run({"sysctl", "-w", "net.ipv4.ip_local_port_range=40000 40031"});
  ASSERT_EQ(narrowed.exit_code, 0) << narrowed.err;
  const auto half_script =
      (velmora::testing::source_dir() / "node/tarnwick/src/gateway/socks5_server/tests/oracles/half_close_server.py")
          .string();
  BackgroundProcess half(
      c.wrap({velmora::testing::debian_python(), half_script, "10.232.0.3", (d / "half.port").string(), "100000"}),
      {}, (d / "half.out").string(), (d / "half.err").string());
  const std::string half_port = wait_for_file(d / "half.port", read_file(d / "half.err"));
  std::ofstream(d / "b.toml") << node_toml("b", "10.253.27.1/24",
                                           "listeners = [\"tcp://0.0.0.0:11010\"]\n",
                                           "[[proxy_network]]\ncidr = \"10.232.0.3/32\"\n");
  std::ofstream(d / "a.toml") << node_toml("a", "10.253.27.2/24",
                                           "listeners = []\nsocks5_proxy = \"socks5://127.0.0.1:1080\"\n",
                                           "[[peer]]\nuri = \"tcp://10.231.1.2:11010\"\n"
                                           "[[port_forward]]\nbind_addr = \"127.0.0.1:9003\"\ndst_addr = \"10.232.0.3:" +
                                               half_port + "\"\nproto = \"tcp\"\n");
  BackgroundProcess node_b(b.wrap({program, "--config-file", (d / "b.toml").string(), "--console-log-level", "info"}),
                           {}, (d / "b.out").string(), (d / "b.err").string());
  b.wait_listening(11010, NetNs::Transport::Tcp, "node B");
  BackgroundProcess node_a(a.wrap({program, "--config-file", (d / "a.toml").string(), "--console-log-level", "info"}),
                           {}, (d / "a.out").string(), (d / "a.err").string());
  a.wait_listening(9003, NetNs::Transport::Tcp, "node A's port forward");
  auto logs = [&] {
    std::string out;
    for (const char* name : {"a.out", "a.err", "b.out", "b.err"}) {
      std::string text = read_file(d / name);
      if (text.size() > 4000) text = text.substr(text.size() - 4000);
      out += std::string("\n--- ") + name + "\n" + text;
    }
    return out;
  };
  // Until A's route knows C's network, the forward connects through the host, which has no way there.
  const std::string probe =
      "import socket\ns=socket.create_connection(('127.0.0.1',9003),timeout=5)\ns.sendall(b'server-first\\n')\n"
      "s.settimeout(3)\ngot=s.recv(100)\nprint(len(got))";
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    auto r = a.run({velmora::testing::debian_python(), "-c", probe});
    ready = r.exit_code == 0 && r.out != "0\n";
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << logs();

  velmora::testing::ProcessOptions bounded;
  bounded.timeout = 60s;
  for (int round = 0; round < 12; ++round) {
    const bool forward = round % 2 == 0;
    SCOPED_TRACE(std::string(forward ? "forward" : "socks5") + " round " + std::to_string(round));
    const std::vector<std::string> args =
        forward ? std::vector<std::string>{"127.0.0.1", "0", "-", "9003"}
                : std::vector<std::string>{"127.0.0.1", "1080", "10.232.0.3", half_port};
    std::vector<std::string> argv = {velmora::testing::debian_python(),
                                     (velmora::testing::component_dir() / "tests/oracles/socks5_pysocks_client.py")
                                         .string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"1000", "server-first"});
    auto r = a.run(argv, bounded);
    ASSERT_EQ(r.exit_code, 0) << r.err << logs();
    const auto w = words_of(r.out);
    ASSERT_EQ(w.size(), 5u) << r.out;
    EXPECT_EQ(w[2], "100000");
    EXPECT_EQ(w[4], w[3]);
  }
  EXPECT_TRUE(node_a.running()) << logs();
  EXPECT_TRUE(node_b.running()) << logs();
}

}  // namespace
}  // namespace tarnwick::instance

// The coordinator name fallback against code no one here wrote: dnsmasq serves the coordinator's name through a
// CNAME chain (--cname, --host-record, --local-ttl); a Python HTTPS server (ssl, dnspython) asks it and renders
// the answer in the resolver's JSON form, or a crafted body; openssl makes the authority and the certificate.
// Proves the TLS checks, the chain walk, the TTL lifetime, the limits, the failure lifetime and one lookup at a time.
#include "tarnwick/coordinator_dns/coordinator_dns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::coordinator_dns {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using velmora::testing::run_process;

void must_run(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  if (r.exit_code != 0) throw velmora::testing::TestSetupError(argv[0] + " failed: " + r.err);
}

// Waits (bounded) for a file the server writes once it listens.
std::string wait_for_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return velmora::testing::read_file(path);
    std::this_thread::sleep_for(20ms);
  }
  throw velmora::testing::TestSetupError("no " + path.string() + " within 15 s");
}

struct Servers {
  velmora::testing::TempDir dir{"coordinator-dns"};
  velmora::testing::ScopedEnv launcher{"VELMORA_PARENT_PID", ""};
  std::unique_ptr<velmora::testing::BackgroundProcess> dnsmasq;
  std::unique_ptr<velmora::testing::BackgroundProcess> shim;
  int https_port = 0;

  Servers() {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
              "-keyout", p("ca.key"), "-out", p("ca.pem")});
    must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Other CA",
              "-keyout", p("other.key"), "-out", p("other.pem")});
    must_run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", p("server.key"),
              "-out", p("server.csr")});
    velmora::testing::write_file(dir / "san.ext", "subjectAltName=DNS:localhost\n");
    must_run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
              "-CAcreateserial", "-days", "2", "-extfile", p("san.ext"), "-out", p("server.pem")});
    const int dns_port = velmora::testing::free_loopback_port();
    dnsmasq = std::make_unique<velmora::testing::BackgroundProcess>(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
        "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dns_port), "--user=root",
        "--cname=coordinator.example,mid.example", "--cname=mid.example,edge.example",
        "--host-record=edge.example,203.0.114.1", "--host-record=edge.example,203.0.114.2",
        "--host-record=stray.example,10.9.9.9", "--local-ttl=77"}, std::map<std::string, std::string>{},
        "/dev/null", p("dnsmasq.err"));
    // dnsmasq answers once it listens: a bounded wait on its first answer.
    auto ready = velmora::testing::run_python(R"(
import sys, time, dns.message, dns.query, dns.rdatatype
end = time.time() + 10
while True:
    try:
        dns.query.udp(dns.message.make_query("edge.example", dns.rdatatype.A), "127.0.0.1", port=int(sys.argv[1]), timeout=0.5)
        break
    except Exception:
        if time.time() > end: raise
        time.sleep(0.05)
)", {std::to_string(dns_port)});
    if (ready.exit_code != 0) throw velmora::testing::TestSetupError("dnsmasq did not answer: " + ready.err);
    shim = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(),
                                 (velmora::testing::component_dir() / "tests/oracles/doh_shim.py").string(), p("port"),
                                 p("requests.log"), p("server.pem"), p("server.key"), std::to_string(dns_port)},
        std::map<std::string, std::string>{}, "/dev/null", p("shim.err"));
    https_port = std::stoi(wait_for_file(dir / "port"));
  }

  std::string url(const std::string& mode = "", const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(https_port) + "/" + (mode.empty() ? "" : mode + "/") +
           "resolve?name=coordinator.example&type=A";
  }
  std::size_t requests_seen() const {
    std::ifstream log(dir / "requests.log");
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) ++n;
    return n;
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

const std::vector<SocketAddr> kPlaceholderList = {SocketAddr(make_address("198.18.0.5"), 11010),
                                                  SocketAddr(make_address("2001:db8::7"), 11010)};

std::vector<SocketAddr> fallback(boost::asio::io_context& io, std::vector<SocketAddr> list = kPlaceholderList) {
  return velmora::testing::run_coro(io, coordinator_dns_fallback("tcp", "Coordinator.Example", 11010, std::move(list)));
}

std::set<std::string> texts(const std::vector<SocketAddr>& list) {
  std::set<std::string> out;
  for (const auto& a : list) out.insert(a.address().to_string() + ":" + std::to_string(a.port()));
  return out;
}

TEST(CoordinatorDnsInterop, TheChainIsWalkedAndTheResultKeptForItsTtl) {
  auto& s = servers();
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  set_coordinator_dns_settings({"coordinator.example", s.url(), (s.dir / "ca.pem").string()}, clock);
  const auto before = s.requests_seen();
  const auto got = fallback(io);
  EXPECT_EQ(got.front().address().to_string(), "2001:db8::7") << "the caller's other entries first";
  EXPECT_EQ(texts(got), (std::set<std::string>{"2001:db8::7:11010", "203.0.114.1:11010", "203.0.114.2:11010"}));
  EXPECT_EQ(s.requests_seen(), before + 1);
  clock.advance(76s);
  EXPECT_EQ(texts(fallback(io)), texts(got));
  EXPECT_EQ(s.requests_seen(), before + 1) << "fresh for the records' TTL (77 s)";
  clock.advance(1s);
  EXPECT_EQ(texts(fallback(io)), texts(got));
  EXPECT_EQ(s.requests_seen(), before + 2) << "expired at 77 s";
}

TEST(CoordinatorDnsInterop, EveryFailureReturnsTheListAndIsKeptForFiveSeconds) {
  auto& s = servers();
  struct Case {
    const char* what;
    std::string url;
    std::string ca_file;
  };
  const std::string ca = (s.dir / "ca.pem").string();
  const std::vector<Case> cases = {
      {"TC", s.url("tc"), ca},
      {"Status 2", s.url("status2"), ca},
      {"33 answers", s.url("answers33"), ca},
      {"a body of 16385 bytes", s.url("body16385"), ca},
      {"1.5 s before the answer", s.url("slow"), ca},
      {"a redirect is not followed", s.url("redirect"), ca},
      {"an authority that did not sign the certificate", s.url(), (s.dir / "other.pem").string()},
      {"the system's authorities alone", s.url(), ""},
      {"a host name the certificate does not name", s.url("", "127.0.0.1"), ca},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    velmora::async::ManualClock clock;
    set_coordinator_dns_settings({"coordinator.example", c.url, c.ca_file}, clock);
    const auto requests = coordinator_dns_request_count();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fallback(io), kPlaceholderList) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << c.what << ": the one-second budget";
    EXPECT_EQ(fallback(io), kPlaceholderList) << c.what;
    EXPECT_EQ(coordinator_dns_request_count(), requests + 1) << c.what << ": the failure is kept";
    clock.advance(5s);
    (void)fallback(io);
    EXPECT_EQ(coordinator_dns_request_count(), requests + 2) << c.what << ": tried again after 5 s";
  }
  // A body of exactly 16384 bytes is read.
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  set_coordinator_dns_settings({"coordinator.example", s.url("body16384"), ca}, clock);
  EXPECT_EQ(texts(fallback(io)), (std::set<std::string>{"2001:db8::7:11010", "203.0.114.1:11010", "203.0.114.2:11010"}));
}

TEST(CoordinatorDnsInterop, SixtyFourCallsAtOnceMakeOneRequest) {
  auto& s = servers();
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  set_coordinator_dns_settings({"coordinator.example", s.url(), (s.dir / "ca.pem").string()}, clock);
  const auto before = s.requests_seen();
  int done = 0;
  bool all_merged = true;
  for (int i = 0; i < 64; ++i) {
    boost::asio::co_spawn(io, coordinator_dns_fallback("udp", "coordinator.example", 11010, kPlaceholderList),
                          [&](std::exception_ptr e, std::vector<SocketAddr> got) {
                            ++done;
                            all_merged = all_merged && !e && got.size() == 3;
                          });
  }
  io.run_for(10s);
  EXPECT_EQ(done, 64);
  EXPECT_TRUE(all_merged);
  EXPECT_EQ(s.requests_seen(), before + 1);
}

// The whole road of a tunnel's URL: the operating system's lookup reads a hosts file (bind-mounted over
// /etc/hosts in a mount namespace of the probe's own) that names the coordinator with a placeholder address, and
// the fallback repairs it under the launcher's variable; without the variable, or for an address that is no
// placeholder, the hosts file's answer is what the tunnel gets.
TEST(CoordinatorDnsInterop, ATunnelUrlOfTheCoordinatorIsRepairedEndToEnd) {
  auto& s = servers();
  struct Case {
    const char* what;
    std::string hosts_address;
    bool launched;
    std::set<std::string> picks;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a placeholder under the launcher", "198.18.0.5", true, {"203.0.114.1:11010", "203.0.114.2:11010"}, 1},
      {"a placeholder without the launcher", "198.18.0.5", false, {"198.18.0.5:11010"}, 0},
      {"an ordinary address under the launcher", "192.0.2.9", true, {"192.0.2.9:11010"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto hosts = s.dir / "hosts";
    velmora::testing::write_file(hosts, "127.0.0.1 localhost\n" + c.hosts_address + " coordinator.example\n");
    const auto before = s.requests_seen();
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                     "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh", hosts.string(),
                                     "env"};
    argv.push_back(c.launched ? "VELMORA_PARENT_PID=" : "-uVELMORA_PARENT_PID");
    argv.insert(argv.end(), {TARNWICK_RESOLVE_PROBE, "tcp://coordinator.example:11010", "coordinator.example",
                             s.url(), (s.dir / "ca.pem").string(), "20"});
    const auto run = run_process(argv);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::set<std::string> picked;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) picked.insert(line);
    // Twenty random picks among two addresses show both.
    EXPECT_EQ(picked, c.picks) << run.out;
    EXPECT_EQ(s.requests_seen(), before + c.requests) << "one lookup for twenty resolutions";
  }
}

}  // namespace
}  // namespace tarnwick::coordinator_dns

// A configured URL whose name the system resolver is slow to answer: inside a namespace of the test's own the
// machine's resolver file names a server that takes the queries and never answers (a Python socket), and glibc
// waits 4 s for it. A reconnect attempt of a tcp URL has 2 s for all its steps, so its "resolve" step ends when
// the budget does, with the step's time-out, while getaddrinfo runs on to its end on its own thread.
// The same server answers one name, both.test, with 127.0.0.1 and ::1 (dnspython writes the answers): a URL of
// both families is tried over IPv4, then over IPv6, inside the namespace where nothing listens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "connector_test_support.hpp"
#include "tarnwick/connector/manual_connector.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;
using velmora::testing::run_coro;

// The first name server of the machine's resolver file, as glibc reads it (127.0.0.1 when it names none).
std::string system_name_server() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  std::regex server(R"(^\s*nameserver\s+(\S+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, server)) return m[1];
  }
  return "127.0.0.1";
}

// Takes every query and counts it in `log`; answers only A and AAAA queries for both.test.
constexpr const char* kSilentServer = R"(
import socket, sys
import dns.message, dns.rdatatype, dns.rrset
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
addresses = {dns.rdatatype.A: "127.0.0.1", dns.rdatatype.AAAA: "::1"}
while True:
    data, peer = s.recvfrom(4096)
    with open(sys.argv[2], "a") as log:
        log.write("query\n")
    try:
        query = dns.message.from_wire(data)
    except Exception:
        continue
    if not query.question or query.question[0].name.to_text().lower() != "both.test.":
        continue
    answer = dns.message.make_response(query)
    kind = query.question[0].rdtype
    if kind in addresses:
        answer.answer.append(dns.rrset.from_text("both.test.", 60, "IN", dns.rdatatype.to_text(kind), addresses[kind]))
    s.sendto(answer.to_wire(), peer)
)";

struct Lab {
  velmora::testing::NetLab lab;
  velmora::testing::NetNs* ns = nullptr;
  velmora::testing::TempDir dir;
  std::unique_ptr<velmora::testing::BackgroundProcess> silent;
  std::string queries;

  void start() {
    ns = &lab.add_namespace("mbud");
    const std::string server = system_name_server();
    if (server.rfind("127.", 0) != 0 && server != "::1") {
      ns->command({"ip", "addr", "add", server + (server.find(':') != std::string::npos ? "/128" : "/32"), "dev", "lo"});
    }
    // Threads made from here on (the lookup pool's among them) live in the namespace.
    ns->enter();
    ::setenv("RES_OPTIONS", "timeout:4 attempts:1", 1);
    queries = (dir.path() / "queries").string();
    silent = std::make_unique<velmora::testing::BackgroundProcess>(
        ns->wrap({velmora::testing::debian_python(), "-c", kSilentServer, server, queries}));
    ns->wait_listening(53, velmora::testing::NetNs::Transport::Udp, "the silent name server");
    // The process resolver has nothing to ask: only the system lookup can answer, and it never does.
    dns::DnsSettings settings;
    settings.fallback_servers = {};
    settings.resolv_conf_path = (dir.path() / "no-resolv.conf").string();
    settings.hosts_path = (dir.path() / "hosts").string();
    std::ofstream(settings.hosts_path) << "";
    if (!dns::set_global_dns_settings(settings)) throw velmora::testing::TestSetupError("resolver built too early");
  }
};

Lab* shared_lab = nullptr;

class LabEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    owned_ = std::make_unique<Lab>();
    owned_->start();
    shared_lab = owned_.get();
  }
  void TearDown() override {
    shared_lab = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<Lab> owned_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

class NoSink final : public TunnelSink {
 public:
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr, bool) override {
    co_return velmora::err(CommonError(CommonError::NotFound{}));
  }
  bool has_live_connection_from(const std::string&) override { return false; }
};

TEST(ManualBudgetNetns, ASlowSystemLookupEndsWithTheResolveStepsTimeout) {
  auto ctx = testing::make_ctx();
  auto events = ctx->subscribe();
  ManualConnectorManager manager(ctx, std::make_shared<NoSink>());
  auto attempt = [](ManualConnectorManager& m)
      -> asio::awaitable<std::pair<CommonResult<ReconnResult>, std::chrono::steady_clock::duration>> {
    auto start = std::chrono::steady_clock::now();
    auto r = co_await m.reconnect_url(tunnel::Url::parse("tcp://slow.test:1").value());
    co_return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
  };
  auto [result, took] = run_coro(attempt(manager));
  ASSERT_FALSE(result);
  // The step's timer is what was left of the budget when it began: a hair under 2 s.
  const std::regex timed_out(R"(resolve timeout after (1\.9\d*|2)s$)");
  EXPECT_TRUE(std::regex_search(result.error().message(), timed_out)) << result.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  bool announced = false;
  while (auto e = events.try_recv()) {
    if (auto* ce = std::get_if<global_ctx::event::ConnectError>(&*e)) {
      EXPECT_EQ(ce->url, "tcp://slow.test:1");
      EXPECT_EQ(ce->ip_version, "Both");
      EXPECT_TRUE(std::regex_search(ce->error, std::regex(R"(resolve timeout after (1\.9\d*|2)s)"))) << ce->error;
      announced = true;
    }
  }
  EXPECT_TRUE(announced);
  // The query did reach the silent server: the time went on the system lookup, not elsewhere.
  EXPECT_FALSE(testing::read_file(shared_lab->queries).empty());
}

// A lookup the system server never answers holds its thread until glibc gives up, after its attempt has ended:
// a dead URL's attempts, one each tick, leave several such lookups running at once, and several dead URLs more.
// Other names are looked up meanwhile: with eight slow lookups running, both.test still resolves within its
// attempt's budget and is tried over both families.
TEST(ManualBudgetNetns, SlowLookupsLeaveOtherNamesResolving) {
  auto ctx = testing::make_ctx();
  auto sink = std::make_shared<NoSink>();
  ManualConnectorManager manager(ctx, sink);
  auto attempts = [&]() -> asio::awaitable<std::pair<CommonResult<ReconnResult>, int>> {
    velmora::async::TaskSet<CommonResult<ReconnResult>> slow(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) slow.spawn(manager.reconnect_url(tunnel::Url::parse("tcp://slow.test:1").value()), "slow");
    co_await ctx->clock().sleep_for(std::chrono::milliseconds(300));
    auto other = co_await manager.reconnect_url(tunnel::Url::parse("tcp://both.test:1").value());
    int slow_failed = 0;
    while (auto outcome = co_await slow.join_next()) {
      if (*outcome && !**outcome) ++slow_failed;
    }
    co_return std::pair{std::move(other), slow_failed};
  };
  auto [other, slow_failed] = run_coro(attempts());
  EXPECT_EQ(slow_failed, 8);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().debug().find("Connection refused"), std::string::npos) << other.error().debug();
  EXPECT_EQ(other.error().debug().find("resolve timeout"), std::string::npos) << other.error().debug();
}

// A name of both families: V4 first, V6 only after V4 failed, each failure announced with its own version. The
// lookup that learns the families fills in port 1000 for a URL without one; the connectors dial the URL itself.
TEST(ManualBudgetNetns, BothFamiliesAreTriedV4ThenV6) {
  velmora::log::ScopedLogCapture capture;
  struct Case {
    std::string url;
    std::vector<std::string> looked_up;  // the addresses "get ip from url done" names
  };
  const std::vector<Case> cases = {
      {"tcp://both.test:1", {"127.0.0.1:1", "[::1]:1"}},
      {"tcp://both.test", {"127.0.0.1:1000", "[::1]:1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    capture.clear();
    auto ctx = testing::make_ctx();
    auto events = ctx->subscribe();
    auto sink = std::make_shared<NoSink>();
    ManualConnectorManager manager(ctx, sink);
    auto result = run_coro(manager.reconnect_url(tunnel::Url::parse(c.url).value()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("Connection refused"), std::string::npos) << result.error().debug();
    std::vector<std::string> seen;
    while (auto e = events.try_recv()) {
      if (auto* connecting = std::get_if<global_ctx::event::Connecting>(&*e)) {
        seen.push_back("Connecting " + connecting->url.as_str());
      } else if (auto* error = std::get_if<global_ctx::event::ConnectError>(&*e)) {
        seen.push_back("ConnectError " + error->url + " " + error->ip_version);
        EXPECT_NE(error->error.find("Connection refused"), std::string::npos) << error->error;
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Connecting " + c.url, "ConnectError " + c.url + " V4",
                                              "Connecting " + c.url, "ConnectError " + c.url + " V6"}));
    std::string looked_up;
    for (const auto& r : capture.records()) {
      if (r.message == "get ip from url done") looked_up = r.field("addrs");
    }
    for (const auto& a : c.looked_up) EXPECT_NE(looked_up.find(a), std::string::npos) << looked_up;
    EXPECT_EQ(capture.count_prefix("reconnect: " + c.url + " done, ret: Err("), 2u);
  }
}

}  // namespace
}  // namespace tarnwick::connector

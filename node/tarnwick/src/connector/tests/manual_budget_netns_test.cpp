// A configured URL whose name the system resolver is slow to answer: inside a namespace of the test's own the
// machine's resolver file names a server that takes the queries and never answers (a Python socket), and glibc
// waits 4 s for it. A reconnect attempt of a tcp URL has 2 s for all its steps, so its "resolve" step ends when
// the budget does, with the step's time-out, while getaddrinfo runs on to its end on its own thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "connector_test_support.hpp"
#include "tarnwick/connector/manual_connector.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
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

// Takes every query and answers none; counts them in `log`.
constexpr const char* kSilentServer = R"(
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
while True:
    s.recvfrom(4096)
    with open(sys.argv[2], "a") as log:
        log.write("query\n")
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

}  // namespace
}  // namespace tarnwick::connector

// The SOCKS5 gateway of a whole instance (no peers, so every destination is this host's): port forwards follow
// the list they are given (started once, pruned, their connections aborted, their ports protected while they
// run), the SOCKS5 listener's port is protected, and the forwards' progress lines say what the connect's error
// says.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../src/socks5_gateway_state.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/instance/socks5_gateway.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Socks5ForwardProgress, ThePhaseIsTheFirstFragmentTheErrorNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ReplyError(GeneralFailure: Velmora virtual direct path not ready: stack_not_ready)", "stack_not_ready"},
      {"ReplyError(GeneralFailure: Velmora virtual direct path not ready: target_route_missing)",
       "target_route_missing"},
      {"ReplyError(GeneralFailure: Velmora virtual direct path not ready: target_direct_missing)",
       "target_direct_missing"},
      {"Other(\"Velmora virtual direct path not ready\")", "route_wait_timeout"},
      {"ReplyError(GeneralFailure: Velmora virtual direct path changed)", "route_changed"},
      {"stack_not_ready and Velmora virtual direct path changed", "stack_not_ready"},  // first rule wins
      {"ReplyError(ConnectionTimeout: connect to remote timeout)", "destination_timeout"},
      {"ReplyError(ConnectionTimeout: Velmora virtual destination connect timeout)", "destination_timeout"},
      {"ReplyError(ConnectionTimeout: connect timed out)", "destination_error"},  // the host's time-out
      {"ReplyError(ConnectionRefused: Connection refused)", "destination_error"},
      {"", "destination_error"},
  };
  for (const auto& [text, phase] : cases) EXPECT_EQ(socks5_detail::forward_failure_phase(text), phase) << text;
  EXPECT_EQ(socks5_detail::forward_progress_line("connected", 1500ms), "VL_FORWARD_V1 phase=connected elapsed_ms=1500\n");
  EXPECT_EQ(socks5_detail::forward_progress_line("route_changed", 25s),
            "VL_FORWARD_V1 phase=route_changed elapsed_ms=20000\n");
  EXPECT_EQ(socks5_detail::forward_progress_line("connected", -5ms), "VL_FORWARD_V1 phase=connected elapsed_ms=0\n");
}

// An instance without peers on an io_context of its own thread.
struct GatewayFixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<Instance> inst;
  std::thread thread;
  std::optional<global_ctx::EventReceiver> events;

  GatewayFixture() {
    auto cfg = config::TomlConfigLoader::new_from_str(
        "instance_name = \"gw\"\nipv4 = \"10.146.0.1/24\"\nstun_servers = []\nlisteners = []\n"
        "[network_identity]\nnetwork_name = \"gw\"\nnetwork_secret = \"gw-secret\"\n");
    if (!cfg) throw velmora::testing::TestSetupError(cfg.error().message());
    auto created = Instance::create(cfg.value(), io.get_executor());
    if (!created) throw velmora::testing::TestSetupError(created.error().message());
    inst = std::move(created).value();
    events = inst->global_ctx()->subscribe();
    auto run = velmora::testing::run_coro(io, inst->run(), {.after_done = velmora::testing::AfterDone::Stop});
    if (!run) throw velmora::testing::TestSetupError(run.error().message());
    io.restart();
    thread = std::thread([this] { io.run(); });
  }
  ~GatewayFixture() {
    asio::post(io, [this] { inst.reset(); });
    work.reset();
    thread.join();
  }
  Socks5Gateway& gateway() const { return *inst->components().socks5; }
  velmora::Result<void, common::Error> reload(std::vector<config::PortForwardConfig> forwards) {
    std::promise<velmora::Result<void, common::Error>> done;
    asio::co_spawn(io, gateway().reload_port_forwards(std::move(forwards)),
                   [&](std::exception_ptr, velmora::Result<void, common::Error> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  int added_events() {
    int n = 0;
    while (auto e = events->try_recv()) n += std::holds_alternative<global_ctx::event::PortForwardAdded>(*e) ? 1 : 0;
    return n;
  }
  bool denied(int port) const {
    return inst->global_ctx()->should_deny_proxy(
        velmora::net::parse_socket_addr("127.0.0.1:" + std::to_string(port)).value(), false);
  }
};

config::PortForwardConfig tcp_forward(int bind, const std::string& to, std::string proto = "tcp") {
  return {velmora::net::parse_socket_addr("127.0.0.1:" + std::to_string(bind)).value(),
          velmora::net::parse_socket_addr(to).value(), std::move(proto)};
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

TEST(Socks5GatewayForwards, TheRunningSetFollowsTheListAndAStoppedForwardAbortsItsConnections) {
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess echo(
      {velmora::testing::debian_python(), (velmora::testing::component_dir() / "tests/oracles/proxy_echo_server.py").string(),
       "127.0.0.1", (dir.path() / "echo.port").string(), (dir.path() / "echo.log").string()},
      {}, "/dev/null", (dir.path() / "echo.err").string());
  for (int i = 0; i < 400 && !std::filesystem::exists(dir.path() / "echo.port"); ++i) std::this_thread::sleep_for(25ms);
  std::string echo_port;
  std::ifstream(dir.path() / "echo.port") >> echo_port;
  ASSERT_FALSE(echo_port.empty());

  GatewayFixture f;
  const int first = velmora::testing::free_loopback_port();
  const int second = velmora::testing::free_loopback_port();
  const auto one = tcp_forward(first, "127.0.0.1:" + echo_port);
  const auto two = tcp_forward(second, "127.0.0.1:" + echo_port, "TCP");  // the protocol in any case

  ASSERT_TRUE(f.reload({one, two, one}));  // a repeat starts once
  EXPECT_EQ(f.added_events(), 2);
  EXPECT_TRUE(velmora::testing::loopback_accepts(first));
  EXPECT_TRUE(velmora::testing::loopback_accepts(second));
  EXPECT_TRUE(f.denied(first));  // peers cannot reach a forward through the TCP proxy
  ASSERT_TRUE(f.reload({one, two}));
  EXPECT_EQ(f.added_events(), 0);  // the same list again: nothing new

  // A connection through the second forward stands, then the forward leaves the list.
  const int client = connect_loopback(second);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::write(client, "ping", 4), 4);
  char got[8] = {};
  ASSERT_EQ(::read(client, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_TRUE(f.reload({one}));
  EXPECT_FALSE(velmora::testing::loopback_accepts(second));
  EXPECT_FALSE(f.denied(second));
  EXPECT_LE(::read(client, got, sizeof got), 0);  // aborted
  ::close(client);
  EXPECT_TRUE(velmora::testing::loopback_accepts(first));

  // An unknown protocol ends the list there: what came before runs, what comes after does not.
  const int third = velmora::testing::free_loopback_port();
  auto refused = f.reload({one, tcp_forward(second, "127.0.0.1:1", "sctp"), tcp_forward(third, "127.0.0.1:1")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported protocol: sctp, only support udp / tcp");
  EXPECT_TRUE(velmora::testing::loopback_accepts(first));
  EXPECT_FALSE(velmora::testing::loopback_accepts(third));

  ASSERT_TRUE(f.reload({}));  // an empty list stops every forward
  EXPECT_FALSE(velmora::testing::loopback_accepts(first));
  EXPECT_FALSE(f.denied(first));
}

TEST(Socks5GatewayPortal, TheListenersPortIsProtectedAndABusyPortFailsTheStart) {
  GatewayFixture f;
  const int port = velmora::testing::free_loopback_port();
  std::promise<velmora::Result<void, common::Error>> started;
  const auto listen = velmora::net::parse_socket_addr("127.0.0.1:" + std::to_string(port)).value();
  asio::co_spawn(f.io, f.gateway().start_portal(listen),
                 [&](std::exception_ptr, velmora::Result<void, common::Error> r) { started.set_value(std::move(r)); });
  ASSERT_TRUE(started.get_future().get());
  EXPECT_TRUE(velmora::testing::loopback_accepts(port));
  EXPECT_TRUE(f.denied(port));
  std::promise<velmora::Result<void, common::Error>> again;
  asio::co_spawn(f.io, f.gateway().start_portal(listen),
                 [&](std::exception_ptr, velmora::Result<void, common::Error> r) { again.set_value(std::move(r)); });
  auto second = again.get_future().get();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind socks5 listener 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace tarnwick::instance

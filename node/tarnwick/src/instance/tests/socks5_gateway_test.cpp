// The SOCKS5 gateway of a whole instance (no peers, so every destination is this host's): port forwards follow
// the list they are given (started once, pruned, their connections aborted, their ports protected while they
// run), the SOCKS5 listener's port is protected, the forwards' progress lines say what the connect's error
// says, and on a manual clock the UDP sweep lets go of a sender idle for ten minutes and of no other.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../src/socks5_gateway_state.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/instance/socks5_gateway.hpp"
#include "velmora/async/clock.hpp"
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

// A UDP socket of the test on 127.0.0.1 (port 0: the kernel's), non-blocking.
struct TestUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  explicit TestUdp(int port = 0) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      throw velmora::testing::TestSetupError("no UDP socket on 127.0.0.1");
    }
  }
  ~TestUdp() { ::close(fd); }
  TestUdp(const TestUdp&) = delete;
  TestUdp& operator=(const TestUdp&) = delete;
  int port() const {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
  }
  void send_to(int port, std::string_view data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // A datagram and its sender's port, if one is there.
  std::optional<std::pair<std::string, int>> take() const {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buffer, static_cast<std::size_t>(n)), static_cast<int>(ntohs(from.sin_port))};
  }
};

// Whether a UDP socket can be bound to 127.0.0.1:port now (not while a wildcard socket holds the port).
bool udp_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return bound;
}

// The instance on the test's thread and a manual clock: the test runs its io_context between steps of the clock.
TEST(Socks5GatewayUdpSweep, ASenderIdleForTenMinutesLosesItsReservedPortAndAnActiveOneKeepsIt) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto cfg = config::TomlConfigLoader::new_from_str(
      "instance_name = \"sweep\"\nipv4 = \"10.146.0.1/24\"\nstun_servers = []\nlisteners = []\n"
      "[network_identity]\nnetwork_name = \"sweep\"\nnetwork_secret = \"sweep-secret\"\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto created = Instance::create(cfg.value(), io.get_executor(), clock);
  ASSERT_TRUE(created) << created.error().message();
  auto inst = std::move(created).value();
  auto ran = velmora::testing::run_coro(io, inst->run(), {.after_done = velmora::testing::AfterDone::Stop});
  ASSERT_TRUE(ran) << ran.error().message();
  io.restart();
  // Runs the io_context until `ready` holds (asked once a turn: it may take what it finds), for at most 20 s of the
  // machine's time.
  auto pump_until = [&](const std::function<bool()>& ready) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= limit) return false;
      io.restart();
      io.run_one_for(10ms);
    }
  };

  TestUdp destination;
  int forward_port = 0;
  {
    TestUdp probe;
    forward_port = probe.port();
  }
  std::optional<velmora::Result<void, common::Error>> reloaded;
  asio::co_spawn(io,
                 inst->components().socks5->reload_port_forwards(
                     {tcp_forward(forward_port, "127.0.0.1:" + std::to_string(destination.port()), "udp")}),
                 [&](std::exception_ptr, velmora::Result<void, common::Error> r) { reloaded = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return reloaded.has_value(); }));
  ASSERT_TRUE(*reloaded) << reloaded->error().message();

  // Each sender's datagram reaches the destination from the port reserved for that sender.
  std::optional<std::pair<std::string, int>> got;
  auto relay = [&](const TestUdp& sender, const std::string& data) {
    sender.send_to(forward_port, data);
    got.reset();
    EXPECT_TRUE(pump_until([&] { return (got = destination.take()).has_value(); })) << "nothing relayed: " << data;
    EXPECT_EQ(got ? got->first : "", data);
    return got ? got->second : 0;
  };
  TestUdp idle_sender;
  TestUdp active_sender;
  const int idle_port = relay(idle_sender, "idle-1");
  ASSERT_NE(idle_port, 0);
  destination.send_to(idle_port, "answer");
  std::optional<std::pair<std::string, int>> answer;
  ASSERT_TRUE(pump_until([&] { return (answer = idle_sender.take()).has_value(); }));
  EXPECT_EQ(answer->first, "answer");
  EXPECT_EQ(answer->second, forward_port);

  clock.advance(5min);
  const int active_port = relay(active_sender, "active-1");
  ASSERT_NE(active_port, 0);
  // Nine and a half minutes without a datagram is not yet idle.
  clock.advance(4min + 30s);
  EXPECT_FALSE(udp_port_free(idle_port)) << "swept before ten idle minutes";

  // A sweep after ten minutes without a datagram closes the idle sender's reservation; the active sender (five and
  // a half minutes) keeps its own.
  clock.advance(1min);
  EXPECT_TRUE(pump_until([&] { return udp_port_free(idle_port); })) << "the idle sender's port is still held";
  EXPECT_FALSE(udp_port_free(active_port));
  EXPECT_EQ(relay(active_sender, "active-2"), active_port);
  // The idle sender's next datagram starts afresh from another reserved port.
  TestUdp taken(idle_port);  // the old port cannot come back by chance
  const int renewed = relay(idle_sender, "idle-3");
  EXPECT_NE(renewed, 0);
  EXPECT_NE(renewed, idle_port);

  asio::post(io, [&] { inst.reset(); });
  pump_until([&] { return inst == nullptr; });
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::instance

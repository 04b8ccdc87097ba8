// The listener manager with real TCP and UDP listeners on the wildcard addresses, inside a network namespace of the
// test, where a Python process holds the port the configuration names (a second instance on the same port, say).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/listener_manager.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
namespace event = global_ctx::event;

using velmora::testing::settle;

class NullHandler final : public tunnel::TunnelHandler {
 public:
  asio::awaitable<velmora::Result<void, common::CommonError>> handle_tunnel(tunnel::TunnelPtr) override {
    co_return velmora::Result<void, common::CommonError>{};
  }
};

// A Python process in `ns` that holds a socket of `scheme` ("tcp": listening, or "udp") on the wildcard address of
// `family` ("v4" or "v6", the latter IPv6-only) and an ephemeral port; it is ended by its pid when the object goes.
struct PortHolder {
  velmora::testing::TempDir dir;
  std::unique_ptr<velmora::testing::BackgroundProcess> process;
  std::uint16_t port = 0;

  PortHolder(const velmora::testing::NetNs& ns, const std::string& scheme, const std::string& family) {
    const auto file = (dir / "port").string();
    const std::string code = R"(
import os, socket, sys, time
v6 = sys.argv[2] == "v6"
tcp = sys.argv[3] == "tcp"
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::" if v6 else "0.0.0.0", 0))
if tcp:
    s.listen()
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(300)
)";
    process = std::make_unique<velmora::testing::BackgroundProcess>(
        ns.wrap({velmora::testing::debian_python(), "-c", code, file, family, scheme}));
    // Waiting for a child process to start is where real time is the point.
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    in >> port;
    if (port == 0) throw std::runtime_error("the Python port holder did not start");
  }
};

struct Instance {
  asio::io_context io;
  velmora::async::ManualClock clock;
  global_ctx::GlobalCtxPtr ctx;
  std::optional<global_ctx::EventReceiver> events;
  std::shared_ptr<NullHandler> handler = std::make_shared<NullHandler>();
  std::unique_ptr<ListenerManager> manager;

  explicit Instance(const std::string& toml) {
    clock.attach(io);
    ctx = global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(toml).value(), clock);
    events.emplace(ctx->subscribe());
    manager = std::make_unique<ListenerManager>(ctx, handler);
  }
  ~Instance() {
    manager.reset();
    settle(io);
    clock.detach(io);
  }
  velmora::Result<void, common::Error> start() {
    EXPECT_TRUE(manager->prepare());
    std::optional<velmora::Result<void, common::Error>> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await manager->run()); },
                   asio::detached);
    settle(io);
    return result ? std::move(*result) : velmora::err(common::Error::from_static("run did not finish"));
  }
  std::vector<global_ctx::GlobalCtxEvent> take_events() {
    std::vector<global_ctx::GlobalCtxEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(e).value());
    return out;
  }
};

// A port already held (by another program, or a second instance of the node) makes the start fail with the
// listener's URL and the bind's error, whatever the listener's kind.
TEST(ListenerManagerNetns, TakenPortFailsTheStart) {
  for (const std::string scheme : {"tcp", "udp"}) {
    SCOPED_TRACE(scheme);
    velmora::testing::NetLab lab;
    auto& ns = lab.add_namespace("lmp");
    PortHolder holder(ns, scheme, "v4");
    const std::string url = scheme + "://0.0.0.0:" + std::to_string(holder.port);
    ns.in([&] {
      Instance instance("listeners = [\"" + url + "\"]\n");
      auto r = instance.start();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "failed to listen on " + url);
      EXPECT_EQ(r.error().chain().at(1), "io error: Address already in use");
      // The ring listener came up before the failed entry; nothing after it did.
      std::vector<std::string> added;
      for (const auto& e : instance.take_events()) {
        const auto* a = std::get_if<event::ListenerAdded>(&e);
        ASSERT_NE(a, nullptr) << global_ctx::debug_string(e);
        added.push_back(a->url.scheme());
      }
      EXPECT_EQ(added, std::vector<std::string>{"ring"});
    });
  }
}

// Connects to the IPv4 listener of `scheme` on loopback at `port`.
bool connects(Instance& instance, const std::string& scheme, std::uint16_t port) {
  const auto url = tunnel::Url::parse(scheme + "://127.0.0.1:" + std::to_string(port)).value();
  std::optional<bool> connected;
  asio::co_spawn(
      instance.io,
      [&]() -> asio::awaitable<void> {
        if (scheme == "tcp") {
          tunnel::TcpTunnelConnector connector(url);
          connected = static_cast<bool>(co_await connector.connect());
        } else {
          tunnel::UdpTunnelConnector connector(url, instance.clock);
          connected = static_cast<bool>(co_await connector.connect());
        }
      },
      asio::detached);
  settle(instance.io);
  return connected.value_or(false);
}

TEST(ListenerManagerNetns, TakenIpv6TwinIsTriedSixTimesWhileTheIpv4ListenerRuns) {
  for (const std::string scheme : {"tcp", "udp"}) {
    SCOPED_TRACE(scheme);
    velmora::testing::NetLab lab;
    auto& ns = lab.add_namespace("lmt");
    PortHolder holder(ns, scheme, "v6");
    const std::string url = scheme + "://0.0.0.0:" + std::to_string(holder.port);
    ns.in([&] {
      Instance instance("listeners = [\"" + url + "\"]\n");
      ASSERT_TRUE(instance.start());
      std::vector<velmora::async::MonoTime> twin_failures;
      std::vector<std::string> added;
      auto collect = [&] {
        for (const auto& e : instance.take_events()) {
          if (const auto* f = std::get_if<event::ListenerAddFailed>(&e)) {
            EXPECT_EQ(f->url.as_str(), scheme + "://[::]:" + std::to_string(holder.port));
            EXPECT_EQ(f->text,
                      "error: IOError(Os { code: 98, message: \"Address already in use\" }), retry listen later...");
            twin_failures.push_back(instance.clock.now());
          } else if (const auto* a = std::get_if<event::ListenerAdded>(&e)) {
            added.push_back(a->url.as_str());
          }
        }
      };
      collect();
      for (int i = 0; i < 8; ++i) {
        instance.clock.advance(std::chrono::seconds(1));
        collect();
      }
      ASSERT_EQ(twin_failures.size(), 6u);
      for (std::size_t i = 1; i < twin_failures.size(); ++i) {
        EXPECT_EQ(twin_failures[i] - twin_failures[i - 1], std::chrono::seconds(1));
      }
      ASSERT_EQ(added.size(), 2u);  // the ring listener and the IPv4 one
      EXPECT_EQ(added[1], url);

      // The IPv4 listener still accepts.
      EXPECT_TRUE(connects(instance, scheme, holder.port));
      auto events = instance.take_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<event::ConnectionAccepted>(events[0])) << global_ctx::debug_string(events[0]);
    });
  }
}

}  // namespace
}  // namespace tarnwick::instance

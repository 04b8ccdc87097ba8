// The listener manager on the manual clock: its entries, the events it issues, the retry rules (listeners whose
// listen and accept fail on a script), and the hand-over of accepted tunnels to a recording tunnel handler.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/listener_factory.hpp"
#include "tarnwick/instance/listener_manager.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/settle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using global_ctx::GlobalCtxEvent;
namespace event = global_ctx::event;

using velmora::testing::settle;

// Records the tunnels it is handed; refuses them while `refuse` is set.
class RecordingHandler final : public tunnel::TunnelHandler {
 public:
  asio::awaitable<velmora::Result<void, common::CommonError>> handle_tunnel(tunnel::TunnelPtr tunnel) override {
    if (refuse) co_return velmora::err(common::CommonError::InvalidUrl{"refused by the test"});
    tunnels.push_back(std::move(tunnel));
    co_return velmora::Result<void, common::CommonError>{};
  }
  bool refuse = false;
  std::vector<tunnel::TunnelPtr> tunnels;
};

// A listener whose listen and accept outcomes come from a script shared by every listener of one creator.
struct Script {
  std::deque<bool> listen_ok;  // front first; empty: succeed
  std::deque<bool> accept_ok;  // front first; empty: wait forever
  // A waiting accept that is cancelled answers with an error, as a socket's accept does.
  bool cancelled_accept_fails = false;
  int made = 0;
  int listened = 0;
};

class ScriptedListener final : public tunnel::TunnelListener {
 public:
  explicit ScriptedListener(std::shared_ptr<Script> script) : script_(std::move(script)) { ++script_->made; }
  asio::awaitable<tunnel::VoidResult> listen() override {
    ++script_->listened;
    bool ok = script_->listen_ok.empty() || script_->listen_ok.front();
    if (!script_->listen_ok.empty()) script_->listen_ok.pop_front();
    if (!ok) co_return velmora::err(tunnel::io_error(boost::asio::error::address_in_use));
    co_return tunnel::VoidResult{};
  }
  asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> accept() override {
    if (script_->accept_ok.empty()) {
      velmora::async::Notifier never;
      if (script_->cancelled_accept_fails) {
        try {
          co_await never.wait();
        } catch (const boost::system::system_error&) {
        }
        co_return velmora::err(tunnel::io_error(boost::asio::error::operation_aborted));
      }
      co_await never.wait();
    }
    script_->accept_ok.pop_front();
    co_return velmora::err(tunnel::io_error(boost::asio::error::no_descriptors));
  }
  tunnel::Url local_url() const override { return tunnel::Url::parse("fake://scripted:1").value(); }
  tunnel::TunnelConnCounterPtr get_conn_counter() const override {
    return std::make_shared<tunnel::FakeTunnelConnCounter>();
  }

 private:
  std::shared_ptr<Script> script_;
};

struct ListenerFixture {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<config::TomlConfigLoader> config;
  global_ctx::GlobalCtxPtr ctx;
  std::optional<global_ctx::EventReceiver> events;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::unique_ptr<ListenerManager> manager;

  explicit ListenerFixture(std::string_view toml = "") {
    clock.attach(io);
    config = config::TomlConfigLoader::new_from_str(toml).value();
    ctx = global_ctx::GlobalCtx::create(config, clock);
    events.emplace(ctx->subscribe());
    manager = std::make_unique<ListenerManager>(ctx, handler);
  }
  ~ListenerFixture() {
    manager.reset();
    settle(io);
    clock.detach(io);
  }
  std::vector<GlobalCtxEvent> take_events() {
    std::vector<GlobalCtxEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(e).value());
    return out;
  }
  velmora::Result<void, common::Error> run() {
    std::optional<velmora::Result<void, common::Error>> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await manager->run()); },
                   asio::detached);
    settle(io);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : velmora::err(common::Error::from_static("run did not finish"));
  }
};

std::vector<std::string> names(const std::vector<GlobalCtxEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(global_ctx::event_name(e));
  return out;
}

TEST(ListenerManager, EntriesOfTheConfiguration) {
  struct Case {
    const char* toml;
    std::vector<std::pair<std::string, bool>> entries;  // after the ring entry
  };
  const Case cases[] = {
      {"listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\"]\n",
       {{"tcp://0.0.0.0:11010", true},
        {"tcp://[::]:11010", false},
        {"udp://0.0.0.0:11010", true},
        {"udp://[::]:11010", false}}},
      {"listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\"]\n[flags]\nenable_ipv6 = false\n",
       {{"tcp://0.0.0.0:11010", true}, {"udp://0.0.0.0:11010", true}}},
      {"listeners = [\"tcp://192.0.2.1:11010\", \"tcp://[::]:11010\", \"tcp://node.example:11010\"]\n",
       {{"tcp://192.0.2.1:11010", true}, {"tcp://[::]:11010", true}, {"tcp://node.example:11010", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    ListenerFixture f(c.toml);
    ASSERT_TRUE(f.manager->prepare());
    auto entries = f.manager->describe_entries();
    ASSERT_EQ(entries.size(), c.entries.size() + 1);
    EXPECT_EQ(entries[0].url.to_string(), "ring://" + common::to_string(f.ctx->id()));
    EXPECT_TRUE(entries[0].must_succeed);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(entries[i + 1].url.to_string(), c.entries[i].first);
      EXPECT_EQ(entries[i + 1].must_succeed, c.entries[i].second);
    }
    EXPECT_TRUE(f.take_events().empty());
  }
}

TEST(ListenerManager, UnsupportedSchemeIsSkippedWithOneEvent) {
  ListenerFixture f("listeners = [\"quic://0.0.0.0:11012\", \"ring://6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a\"]\n");
  ASSERT_TRUE(f.manager->prepare());
  EXPECT_EQ(f.manager->describe_entries().size(), 1u);  // the instance's own ring listener only
  auto events = f.take_events();
  ASSERT_EQ(events.size(), 2u);
  const auto& failed = std::get<event::ListenerAddFailed>(events[0]);
  EXPECT_EQ(failed.url.as_str(), "quic://0.0.0.0:11012");
  EXPECT_EQ(failed.text, "failed to get listener by url: quic://0.0.0.0:11012, maybe not supported");
  EXPECT_EQ(std::get<event::ListenerAddFailed>(events[1]).url.scheme(), "ring");
}

TEST(ListenerManager, RingListenerRunsAndAcceptedTunnelsGoToTheHandler) {
  ListenerFixture f;
  ASSERT_TRUE(f.manager->prepare());
  ASSERT_TRUE(f.run());
  const std::string ring = "ring://" + common::to_string(f.ctx->id());
  auto events = f.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::ListenerAdded>(events[0]).url.as_str(), ring);
  ASSERT_EQ(f.ctx->get_running_listeners().size(), 1u);
  EXPECT_EQ(f.ctx->get_running_listeners()[0].as_str(), ring);

  auto connect = [&] {
    std::optional<tunnel::TunnelResult<tunnel::TunnelPtr>> client;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          tunnel::RingTunnelConnector connector(tunnel::Url::parse(ring).value());
          client.emplace(co_await connector.connect());
        },
        asio::detached);
    settle(f.io);
    EXPECT_TRUE(client && *client);
    return client && *client ? std::move(*client).value() : nullptr;
  };
  std::optional<velmora::log::ScopedLogCapture> handed;
  handed.emplace();
  auto first = connect();
  ASSERT_EQ(f.handler->tunnels.size(), 1u);
  events = f.take_events();
  ASSERT_EQ(names(events), std::vector<std::string>{"ConnectionAccepted"});
  const auto accepted = std::get<event::ConnectionAccepted>(events[0]);
  EXPECT_EQ(accepted.local_addr.rfind("ring://", 0), 0u);
  EXPECT_EQ(accepted.remote_addr.rfind("ring://", 0), 0u);

  // A refused tunnel: ConnectionAccepted, then ConnectionError with the same two texts.
  f.handler->refuse = true;
  auto second = connect();
  events = f.take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"ConnectionAccepted", "ConnectionError"}));
  const auto& error = std::get<event::ConnectionError>(events[1]);
  EXPECT_EQ(error.local_addr, std::get<event::ConnectionAccepted>(events[0]).local_addr);
  EXPECT_EQ(error.remote_addr, std::get<event::ConnectionAccepted>(events[0]).remote_addr);
  EXPECT_EQ(error.error, common::CommonError(common::CommonError::InvalidUrl{"refused by the test"}).message());
  // Each accepted tunnel is logged with its debug form; a refused one with the handler's error as well.
  std::vector<std::string> accepted_lines, refused_lines;
  for (const auto& r : handed->records()) {
    if (r.target != "tarnwick::instance::listeners") continue;
    if (r.message == "conn accepted" && r.level == velmora::log::Level::Info) accepted_lines.push_back(r.field("ret"));
    if (r.message == "handle conn error" && r.level == velmora::log::Level::Error) {
      refused_lines.push_back(r.field("error"));
    }
  }
  ASSERT_EQ(accepted_lines.size(), 2u);
  for (const auto& line : accepted_lines) {
    EXPECT_EQ(line.rfind("Tunnel { info: Some(TunnelInfo { tunnel_type: \"ring\", local_addr: Some(Url { url: \"ring://", 0),
              0u)
        << line;
  }
  EXPECT_EQ(refused_lines,
            std::vector<std::string>{"InvalidUrl(\"refused by the test\")"});
  handed.reset();

  // The handler is gone: the tunnel is closed, with an error line and no event beyond the acceptance.
  velmora::log::ScopedLogCapture capture;
  f.handler.reset();
  auto third = connect();
  EXPECT_EQ(names(f.take_events()), std::vector<std::string>{"ConnectionAccepted"});
  EXPECT_EQ(capture.count("peer manager is gone, cannot handle tunnel"), 1u);
}

TEST(ListenerManager, FailedListenIsRetriedSixTimesOneSecondApart) {
  ListenerFixture f;
  auto script = std::make_shared<Script>();
  script->listen_ok = {true, false, false, false, false, false, false, false};  // the trial, then failures
  script->accept_ok = {false};  // the trial goes on as the task's listener until its accept fails
  f.manager->add_listener([script] { return std::make_unique<ScriptedListener>(script); }, true);
  velmora::log::ScopedLogCapture capture;
  ASSERT_TRUE(f.run());  // the trial listen succeeded
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"ListenerAdded", "ListenerAcceptFailed"}));
  std::vector<velmora::async::MonoTime> failures;
  auto collect = [&] {
    for (const auto& e : f.take_events()) {
      ASSERT_TRUE(std::holds_alternative<event::ListenerAddFailed>(e)) << global_ctx::debug_string(e);
      EXPECT_EQ(std::get<event::ListenerAddFailed>(e).text,
                "error: IOError(Os { code: 98, message: \"Address already in use\" }), retry listen later...");
      failures.push_back(f.clock.now());
    }
  };
  collect();
  for (int i = 0; i < 14; ++i) {
    f.clock.advance(std::chrono::milliseconds(500));
    collect();
  }
  ASSERT_EQ(failures.size(), 6u);
  for (std::size_t i = 1; i < failures.size(); ++i) EXPECT_EQ(failures[i] - failures[i - 1], std::chrono::seconds(1));
  EXPECT_EQ(capture.count("listener listen error"), 6u);
  for (const auto& r : capture.records()) {
    if (r.message != "listener listen error") continue;
    EXPECT_EQ(r.level, velmora::log::Level::Error);
    EXPECT_EQ(r.field("e"), "IOError(Os { code: 98, message: \"Address already in use\" })");
    EXPECT_EQ(r.field("l"), "TunnelListener { local_url: Url { url: \"fake://scripted:1\" } }");
  }
  // The trial's accept failed first: that listener is named too, with the accept's error.
  std::vector<std::pair<std::string, std::string>> accept_errors;
  for (const auto& r : capture.records()) {
    if (r.message == "listener accept error" && r.level == velmora::log::Level::Error) {
      accept_errors.emplace_back(r.field("e"), r.field("l"));
    }
  }
  EXPECT_EQ(accept_errors, (std::vector<std::pair<std::string, std::string>>{
                               {"IOError(Os { code: 24, message: \"Too many open files\" })",
                                "TunnelListener { local_url: Url { url: \"fake://scripted:1\" } }"}}));
  EXPECT_EQ(script->listened, 7);  // the trial and six tries; then the task ended
}

TEST(ListenerManager, FailedAcceptRemakesTheListenerAfterOneSecond) {
  ListenerFixture f;
  auto script = std::make_shared<Script>();
  script->listen_ok = {true, true, false, true};  // the task, a remake, a failed remake, its retry
  script->accept_ok = {false, false};
  f.manager->add_listener([script] { return std::make_unique<ScriptedListener>(script); }, false);
  ASSERT_TRUE(f.run());
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"ListenerAdded", "ListenerAcceptFailed"}));
  f.clock.advance(std::chrono::seconds(1));
  // The remake listened (a new listener), accepted into a failure again, and waits out the second.
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"ListenerAdded", "ListenerAcceptFailed"}));
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(names(f.take_events()), std::vector<std::string>{"ListenerAddFailed"});
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(names(f.take_events()), std::vector<std::string>{"ListenerAdded"});
  EXPECT_EQ(f.ctx->get_running_listeners().size(), 1u);  // one copy of an equal URL
  EXPECT_EQ(script->made, 4);  // not must-succeed: no trial; task, two remakes after accept, one after listen
}

TEST(ListenerManager, StoppingDuringAnAcceptIsNoFailure) {
  velmora::log::ScopedLogCapture capture;
  ListenerFixture f;
  auto script = std::make_shared<Script>();
  script->cancelled_accept_fails = true;
  f.manager->add_listener([script] { return std::make_unique<ScriptedListener>(script); }, false);
  ASSERT_TRUE(f.run());
  EXPECT_EQ(names(f.take_events()), std::vector<std::string>{"ListenerAdded"});
  f.manager.reset();
  settle(f.io);
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_FALSE(capture.contains("listener accept error"));
  EXPECT_EQ(script->made, 1);
}

TEST(ListenerManager, MustSucceedListenerStopsTheStart) {
  ListenerFixture f;
  auto failing = std::make_shared<Script>();
  failing->listen_ok = {false};
  auto later = std::make_shared<Script>();
  f.manager->add_listener([failing] { return std::make_unique<ScriptedListener>(failing); }, true);
  f.manager->add_listener([later] { return std::make_unique<ScriptedListener>(later); }, true);
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to listen on fake://scripted:1");
  EXPECT_EQ(r.error().chain().at(1), "io error: Address already in use");  // the listener's error
  EXPECT_EQ(later->made, 0);  // later entries are not started
  EXPECT_EQ(failing->made, 1);  // and no task for the failed one
}

TEST(ListenerManager, PortZeroListenerReportsTheTasksPort) {
  ListenerFixture f("listeners = [\"tcp://127.0.0.1:0\"]\n");
  ASSERT_TRUE(f.manager->prepare());
  ASSERT_TRUE(f.run());
  auto events = f.take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"ListenerAdded", "ListenerAdded"}));
  const auto& tcp = std::get<event::ListenerAdded>(events[1]).url;
  EXPECT_EQ(tcp.scheme(), "tcp");
  ASSERT_TRUE(tcp.port());
  EXPECT_NE(*tcp.port(), 0);
  EXPECT_EQ(f.ctx->get_running_listeners().at(1), tcp);
}

// A loopback port nothing listens on right now, of the given socket type.
int free_loopback_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ListenerManager, ConfiguredListenersComeUpAtTheFirstBind) {
  // The start's trial listen must have let go of its port before the listener's own task binds it, or every
  // configured listener fails once with "Address already in use" and comes up only after the retry delay.
  const int udp = free_loopback_port(SOCK_DGRAM);
  const int tcp = free_loopback_port(SOCK_STREAM);
  ListenerFixture f("listeners = [\"udp://127.0.0.1:" + std::to_string(udp) + "\", \"tcp://127.0.0.1:" + std::to_string(tcp) +
            "\"]\n");
  ASSERT_TRUE(f.manager->prepare());
  ASSERT_TRUE(f.run());
  // The ring listener, then the two configured ones, each up at once.
  const auto events = f.take_events();
  EXPECT_EQ(names(events), (std::vector<std::string>{"ListenerAdded", "ListenerAdded", "ListenerAdded"}));
  for (const auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<event::ListenerAddFailed>(e)) << global_ctx::debug_string(e);
  }
  EXPECT_EQ(f.ctx->get_running_listeners().size(), 3u);
}

// Tunnels accepted by configured listeners name their two ends in ConnectionAccepted as their listener gives them:
// a UDP peer by its address, a unix peer that bound no name by the empty text.
TEST(ListenerManager, AcceptedTunnelsNameTheirEndsInTheirEvent) {
  velmora::testing::TempDir dir("s26-listeners");
  const std::string unix_path = (dir / "l.sock").string();
  const int udp = free_loopback_port(SOCK_DGRAM);
  ListenerFixture f("listeners = [\"udp://127.0.0.1:" + std::to_string(udp) + "\", \"unix://" + unix_path + "\"]\n");
  ASSERT_TRUE(f.manager->prepare());
  ASSERT_TRUE(f.run());
  ASSERT_EQ(names(f.take_events()), (std::vector<std::string>{"ListenerAdded", "ListenerAdded", "ListenerAdded"}));

  // A SYN from a plain socket (conn_id 1, nonce 2) and a plain unix connection.
  const int udp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(udp));
  const std::uint8_t syn[16] = {1, 0, 0, 0, 1, 0, 8, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::sendto(udp_fd, syn, sizeof syn, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 16);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::getsockname(udp_fd, reinterpret_cast<sockaddr*>(&from), &from_len), 0);
  settle(f.io);
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, unix_path.c_str(), unix_path.size() + 1);
  ASSERT_EQ(::connect(unix_fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  settle(f.io);

  std::vector<std::pair<std::string, std::string>> ends;
  for (const auto& e : f.take_events()) {
    const auto* accepted = std::get_if<event::ConnectionAccepted>(&e);
    ASSERT_NE(accepted, nullptr) << global_ctx::debug_string(e);
    ends.emplace_back(accepted->local_addr, accepted->remote_addr);
  }
  EXPECT_EQ(ends, (std::vector<std::pair<std::string, std::string>>{
                      {"udp://127.0.0.1:" + std::to_string(udp), "udp://127.0.0.1:" + std::to_string(ntohs(from.sin_port))},
                      {"unix://" + unix_path, ""}}));
  EXPECT_EQ(f.handler->tunnels.size(), 2u);
  ::close(udp_fd);
  ::close(unix_fd);
}

TEST(ListenerFactory, SchemesWithAListenerKind) {
  ListenerFixture f;
  for (const char* url : {"tcp://0.0.0.0:1", "udp://0.0.0.0:1", "unix:///tmp/x.sock"}) {
    auto l = create_listener_by_url(tunnel::Url::parse(url).value(), f.ctx);
    ASSERT_TRUE(l) << url;
    EXPECT_EQ(l.value()->local_url().to_string(), url);
  }
  for (const char* url : {"ring://6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a", "quic://0.0.0.0:1", "http://h/"}) {
    auto l = create_listener_by_url(tunnel::Url::parse(url).value(), f.ctx);
    ASSERT_FALSE(l) << url;
    ASSERT_NE(l.error().get<common::CommonError::InvalidUrl>(), nullptr);
    EXPECT_EQ(l.error().get<common::CommonError::InvalidUrl>()->text, tunnel::Url::parse(url).value().to_string());
  }
}

}  // namespace
}  // namespace tarnwick::instance

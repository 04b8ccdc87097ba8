// The connection loop's and the heartbeat's timings on the manual clock: retries one second apart, the probe's
// 3-second bound, reconnection at once after a session, secure mode refusing a plain server, heartbeats on a
// one-second grid with the catch-up after a slow answer, and the 5-second end of an unanswered heartbeat. The
// server is an RPC endpoint on the far end of an in-memory tunnel.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/web_client/web_client.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"
#include "web.svc.hpp"

namespace tarnwick::web_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::async::Duration;
using velmora::async::ManualClock;
using velmora::async::MonoTime;

// What the fake server answers: to the probe (none: never), and how long each heartbeat of a connection waits
// before its answer (a missing entry: at once; Duration::max(): never).
struct ServerScript {
  std::optional<bool> encryption = false;
  std::map<std::pair<int, int>, Duration> heartbeat_delay;  // (connection, beat index) -> delay
};

struct Record {
  std::vector<MonoTime> connects;
  std::map<int, std::vector<MonoTime>> beats;  // per connection
  std::map<int, int> probes;
};

class FakeWebServer final : public ::web::WebServerService {
 public:
  FakeWebServer(ManualClock& clock, const ServerScript& script, Record& record, int connection)
      : clock_(clock), script_(script), record_(record), connection_(connection) {}

  proto::RpcTask<::web::HeartbeatResponse> heartbeat(proto::BaseController, ::web::HeartbeatRequest) override {
    auto& beats = record_.beats[connection_];
    const int index = static_cast<int>(beats.size());
    beats.push_back(clock_.now());
    if (auto it = script_.heartbeat_delay.find({connection_, index}); it != script_.heartbeat_delay.end()) {
      co_await clock_.sleep_for(it->second == Duration::max() ? Duration(24h) : it->second);
    }
    co_return ::web::HeartbeatResponse{};
  }
  proto::RpcTask<::web::GetFeatureResponse> get_feature(proto::BaseController, ::web::GetFeatureRequest) override {
    ++record_.probes[connection_];
    if (!script_.encryption) co_await clock_.sleep_for(24h);
    ::web::GetFeatureResponse response;
    response.set_support_encryption(script_.encryption.value_or(false));
    co_return response;
  }

 private:
  ManualClock& clock_;
  const ServerScript& script_;
  Record& record_;
  int connection_;
};

struct Fixture {
  asio::io_context io;
  ManualClock clock;
  ServerScript script;
  Record record;
  bool refuse = false;
  std::vector<std::unique_ptr<rpc::BidirectRpcManager>> servers;
  std::shared_ptr<instance_manager::NetworkInstanceManager> manager = instance_manager::NetworkInstanceManager::create();

  std::shared_ptr<WebClientContext> context() {
    auto c = std::make_shared<WebClientContext>();
    c->user_token = "token";
    c->hostname = "host";
    c->instance_manager = manager;
    c->executor = io.get_executor();
    c->clock = &clock;
    c->version = "test";
    return c;
  }

  WebClientConnect connector() {
    return [this]() -> asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> {
      record.connects.push_back(clock.now());
      if (refuse) co_return velmora::err(tunnel::internal_error("refused"));
      auto [near, far] = tunnel::create_ring_tunnel_pair();
      auto server = std::make_unique<rpc::BidirectRpcManager>(io.get_executor(), clock);
      const int number = static_cast<int>(record.connects.size());
      server->server().registry()->register_service(
          std::make_shared<FakeWebServer>(clock, script, record, number), "");
      server->run_with_tunnel(std::move(far));
      servers.push_back(std::move(server));
      co_return std::move(near);
    };
  }

  // Runs the client for `span` of manual time from now, then drops it.
  void run_for(Duration span, bool secure_mode, MonoTime& start) {
    start = clock.now();
    velmora::testing::run_coro(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = WebClient::start(connector(), context(), secure_mode);
          co_await clock.sleep_for(span);
          EXPECT_EQ(client->connected(), !refuse && !secure_mode && !record.connects.empty())
              << "connected flag at the end";
          client.reset();
          servers.clear();
        }(),
        {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
    io.restart();
    io.poll();
  }
};

std::vector<Duration> offsets(const std::vector<MonoTime>& times, MonoTime start) {
  std::vector<Duration> out;
  for (MonoTime t : times) out.push_back(t - start);
  return out;
}

TEST(WebClientLoop, ARefusingServerIsRetriedEverySecond) {
  Fixture f;
  f.refuse = true;
  MonoTime start;
  f.run_for(3500ms, false, start);
  EXPECT_EQ(offsets(f.record.connects, start), (std::vector<Duration>{0s, 1s, 2s, 3s}));
  EXPECT_TRUE(f.record.beats.empty());
}

TEST(WebClientLoop, AnUnansweredProbeFallsBackToThePlainLinkAfterThreeSeconds) {
  Fixture f;
  f.script.encryption = std::nullopt;
  MonoTime start;
  f.run_for(5500ms, false, start);
  EXPECT_EQ(offsets(f.record.connects, start), (std::vector<Duration>{0s}));
  EXPECT_EQ(f.record.probes[1], 1);
  // The first beat leaves as soon as the heartbeat starts: right at the probe's bound.
  EXPECT_EQ(offsets(f.record.beats[1], start), (std::vector<Duration>{3s, 4s, 5s}));
}

TEST(WebClientLoop, ASlowAnswerIsCaughtUpAndTheGridResumes) {
  Fixture f;
  f.script.heartbeat_delay[{1, 0}] = 3500ms;
  MonoTime start;
  f.run_for(6500ms, false, start);
  // Ticks 1, 2 and 3 fell due during the slow call: they leave one after the other once it returns; tick 4 is
  // back on the grid.
  EXPECT_EQ(offsets(f.record.beats[1], start),
            (std::vector<Duration>{0s, 3500ms, 3500ms, 3500ms, 4s, 5s, 6s}));
}

TEST(WebClientLoop, AnUnansweredHeartbeatEndsTheSessionAfterFiveSecondsAndTheLoopReconnectsAtOnce) {
  Fixture f;
  f.script.heartbeat_delay[{1, 2}] = Duration::max();
  MonoTime start;
  f.run_for(7500ms, false, start);
  EXPECT_EQ(offsets(f.record.beats[1], start), (std::vector<Duration>{0s, 1s, 2s}));
  // The beat at 2 s times out at 7 s; the next connection follows without the retry delay.
  EXPECT_EQ(offsets(f.record.connects, start), (std::vector<Duration>{0s, 7s}));
  EXPECT_EQ(offsets(f.record.beats[2], start), (std::vector<Duration>{7s}));
}

// A server that says it encrypts but never answers message 1: each cycle opens the probe's link and the secure one
// at once, the handshake gives up after 3 s, and the next cycle (a new probe) follows 1 s later. The connected flag
// stays set through the handshake.
TEST(WebClientLoop, AHandshakeWithoutAnswerEndsAfterThreeSecondsAndTheCycleStartsOverASecondLater) {
  Fixture f;
  f.script.encryption = true;
  MonoTime start;
  f.run_for(5500ms, false, start);
  EXPECT_EQ(offsets(f.record.connects, start), (std::vector<Duration>{0s, 0s, 4s, 4s}));
  EXPECT_EQ(f.record.probes[1], 1);
  EXPECT_EQ(f.record.probes[3], 1);
  EXPECT_EQ(f.record.probes.count(2), 0u);
  EXPECT_TRUE(f.record.beats.empty());
}

// A session waited on before its heartbeat started ends at once; a second start_heartbeat adds no second task.
TEST(WebSessionBeats, WaitWithoutHeartbeatEndsAtOnceAndASecondStartDoesNotDoubleTheRate) {
  Fixture f;
  const MonoTime start = f.clock.now();
  velmora::testing::run_coro(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto connect = f.connector();
        auto tunnel = co_await connect();
        auto session = std::make_unique<WebSession>(std::move(tunnel).value(), f.context());
        co_await session->wait();
        EXPECT_EQ(f.clock.now(), start) << "wait without a heartbeat";
        co_await session->start_heartbeat();
        co_await session->start_heartbeat();
        co_await f.clock.sleep_for(2500ms);
        session.reset();
        f.servers.clear();
      }(),
      {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(f.clock)});
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(offsets(f.record.beats[1], start), (std::vector<Duration>{0s, 1s, 2s}));
}

TEST(WebClientLoop, SecureModeRefusesAPlainServerAndNeverBeats) {
  Fixture f;
  MonoTime start;
  f.run_for(2500ms, true, start);
  EXPECT_EQ(offsets(f.record.connects, start), (std::vector<Duration>{0s, 1s, 2s}));
  EXPECT_EQ(f.record.probes.size(), 3u);
  EXPECT_TRUE(f.record.beats.empty());
}

}  // namespace
}  // namespace tarnwick::web_client

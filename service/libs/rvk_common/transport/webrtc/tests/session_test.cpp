// Hand-off of set-up streams from the I/O runtime to their callers, the drop rule that closes peers nobody took,
// and the session cache's reuse rule.
#include "service/webrtc/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.hpp"
#include "runtime_io_context.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::webrtc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using transport::IoError;
using transport::IoErrorKind;
using velmora::Result;

class CountingPeer final : public PeerConnection {
 public:
  awaitable<Result<void, IoError>> close() override {
    ++closes;
    co_return Result<void, IoError>{};
  }
  void ignore_local_candidates() override {}
  std::atomic<int> closes{0};
};

struct Made {
  WebRtcStream stream;
  LinkStateWriter writer;
  std::shared_ptr<CountingPeer> peer;
};

Made make(bool relay_only = false) {
  auto [writer, reader] = make_link_state();
  auto peer = std::make_shared<CountingPeer>();
  WebRtcStream stream(WebRtcStreamParts{.key = "sha-256 AA",
                                        .local_endpoint = "webrtc://e30=",
                                        .relay_only = relay_only,
                                        .peer_connection = peer,
                                        .link_state = std::move(reader)});
  return Made{std::move(stream), std::move(writer), peer};
}

using testing::eventually;

TEST(NewOnIoRuntime, Outcomes) {
  auto made = make();
  testing::RuntimeIoContext io;
  auto taken = velmora::testing::run_coro(io, new_on_io_runtime("webrtc://", [&](std::string endpoint)
                                                                    -> awaitable<Result<SetupHandoff, IoError>> {
    EXPECT_EQ(endpoint, "webrtc://");
    co_return SetupHandoff(made.stream);
  }));
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->key(), "sha-256 AA");
  EXPECT_TRUE(made.stream.handoff().handed_off);
  EXPECT_EQ(made.stream.handoff().holders, 0u);
  EXPECT_FALSE(made.stream.handoff().abandoned);

  struct Case {
    const char* name;
    SetupTask setup;
    std::string message;
  };
  const Case cases[] = {
      {"failed set-up", [](std::string) -> awaitable<Result<SetupHandoff, IoError>> {
         co_return velmora::err(transport::io_error(IoErrorKind::InvalidInput, "Invalid WebRTC endpoint format"));
       }, "Invalid WebRTC endpoint format"},
      {"empty hand-off", [](std::string) -> awaitable<Result<SetupHandoff, IoError>> { co_return SetupHandoff(); },
       "WebRTC setup handoff was empty"},
      {"task threw", [](std::string) -> awaitable<Result<SetupHandoff, IoError>> {
         throw std::runtime_error("boom");
         co_return SetupHandoff();
       }, "WebRTC setup task failed: boom"},
  };
  for (const auto& c : cases) {
    auto result = velmora::testing::run_coro(io, new_on_io_runtime("", c.setup));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(NewOnIoRuntime, ACallerThatGivesUpLeavesThePeerClosed) {
  auto made = make();
  velmora::async::Notifier release;
  testing::RuntimeIoContext io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto task = velmora::async::spawn(
      io, velmora::async::timeout(clock, 100ms, new_on_io_runtime("", [&](std::string)
                                                                     -> awaitable<Result<SetupHandoff, IoError>> {
        co_await release.wait();
        co_return SetupHandoff(made.stream);
      })));
  clock.advance(100ms);
  auto outcome = velmora::testing::run_coro(io, task.join(), {.after_done = velmora::testing::AfterDone::Stop});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << "the caller timed out";
  release.notify_one();
  ASSERT_TRUE(eventually([&] { return made.peer->closes.load() == 1; }));
  EXPECT_TRUE(made.stream.handoff().abandoned);
  EXPECT_FALSE(made.stream.handoff().handed_off);
}

TEST(SetupHandoff, DropRule) {
  {
    // Nobody took it: closed on the runtime and marked abandoned.
    auto made = make();
    { SetupHandoff handoff(made.stream); }
    ASSERT_TRUE(eventually([&] { return made.peer->closes.load() == 1; }));
    EXPECT_TRUE(made.stream.handoff().abandoned);
  }
  {
    // A second holder took it before the first was dropped: nothing is closed.
    auto made = make();
    auto first = std::make_unique<SetupHandoff>(made.stream);
    SetupHandoff second(made.stream);
    EXPECT_EQ(made.stream.handoff().holders, 2u);
    ASSERT_TRUE(second.take());
    EXPECT_TRUE(second.empty());
    first.reset();
    EXPECT_EQ(made.stream.handoff().holders, 0u);
    EXPECT_FALSE(made.stream.handoff().abandoned);
  }
  {
    // The cache took it while the close waited for the cache lock: the close gives up.
    auto made = make();
    velmora::testing::run_coro([](Made& m) -> awaitable<void> {
      {
        auto locked = co_await webrtc_session_cache().lock();
        { SetupHandoff dropped(m.stream); }  // close_abandoned_peer now waits for the lock
        SetupHandoff reused(m.stream);
        EXPECT_TRUE(reused.take());
      }
    }(made));
    // Whenever the close runs, it finds the stream handed off and leaves it open.
    EXPECT_FALSE(made.stream.handoff().abandoned);
    EXPECT_EQ(made.peer->closes.load(), 0);
  }
}

TEST(SessionCache, ReuseRuleAndRemoval) {
  EXPECT_EQ(cache_key(true, "sha-256 AA"), "offer:sha-256 AA");
  EXPECT_EQ(cache_key(false, "sha-256 AA"), "answer:sha-256 AA");

  auto fresh = make(false);
  EXPECT_TRUE(is_reusable(fresh.stream, false));
  EXPECT_FALSE(is_reusable(fresh.stream, true)) << "relay_only must match";
  auto relay = make(true);
  EXPECT_TRUE(is_reusable(relay.stream, true));

  auto abandoned = make();
  abandoned.stream.handoff().abandoned = true;
  EXPECT_FALSE(is_reusable(abandoned.stream, false));
  auto disconnected = make();
  disconnected.stream.disconnected() = true;
  EXPECT_FALSE(is_reusable(disconnected.stream, false));
  auto closed = make();
  closed.writer.store(LinkState::closed("failed"));
  EXPECT_FALSE(is_reusable(closed.stream, false));
  auto open = make();
  open.writer.store(LinkState::open());
  EXPECT_TRUE(is_reusable(open.stream, false));

  velmora::log::ScopedLogCapture capture;
  SessionCache::Entries entries;
  entries.emplace("offer:a", fresh.stream);
  entries.emplace("answer:a", fresh.stream);
  entries.emplace("offer:b", relay.stream);
  remove_peer_entries(entries, fresh.peer.get());
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.contains("offer:b"));
  EXPECT_EQ(capture.count("WebRTC session removed key: offer:a"), 1u);
  EXPECT_EQ(capture.count("WebRTC session removed key: answer:a"), 1u);
}

}  // namespace
}  // namespace service::webrtc

#include "tarnwick/tunnel/mpsc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace std::chrono_literals;
using velmora::async::ManualClock;
using velmora::log::ScopedLogCapture;
using velmora::testing::advance_when_idle;
using velmora::testing::run_coro;

// Every test runs on a manual clock that moves only once nothing else can run: "sleep 10 ms" lets the forward task
// do all it can, and the time-outs of one cycle (ms) and of closing the sink (5 s) pass in no real time.

// What the fake send half saw; `ready` gates wait_ready (never ready while false), `close_hangs` close (never done
// while true).
struct SinkLog {
  bool ready = true;
  bool close_hangs = false;
  velmora::async::Notifier gate;
  int pushes = 0;
  int flushes = 0;
  int closes = 0;
};

class FakeSink final : public ZCPacketSink {
 public:
  explicit FakeSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  asio::awaitable<VoidResult> wait_ready() override {
    while (!log_->ready) co_await log_->gate.wait();
    co_return VoidResult{};
  }
  VoidResult push(ZCPacket) override {
    ++log_->pushes;
    return {};
  }
  asio::awaitable<VoidResult> flush() override {
    ++log_->flushes;
    co_return VoidResult{};
  }
  asio::awaitable<VoidResult> close() override {
    ++log_->closes;
    while (log_->close_hangs) co_await log_->gate.wait();
    co_return VoidResult{};
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

class SilentStream final : public ZCPacketStream {
 public:
  asio::awaitable<StreamItem> next() override { co_return std::nullopt; }
};

TunnelPtr fake_tunnel(std::shared_ptr<SinkLog> log) {
  return std::make_unique<TunnelWrapper>(std::make_unique<SilentStream>(), std::make_unique<FakeSink>(log),
                                         std::nullopt);
}

ZCPacket packet() { return ZCPacket::from_payload(std::string(10, 'm')); }

void open_gate(SinkLog& log) {
  log.ready = true;
  log.gate.notify_all();
}

TEST(MpscTunnel, OneCyclePushesEverythingQueuedThenFlushesOnce) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await clock.sleep_for(10ms);  // the forward task holds the first packet and waits on wait_ready
    auto another = mpsc.get_sink();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await another.send(packet()));
    open_gate(*log);
    co_await clock.sleep_for(10ms);
    EXPECT_EQ(log->pushes, 6);
    EXPECT_EQ(log->flushes, 1);
  }(), {.when_idle = advance_when_idle(clock)});
}

TEST(MpscTunnel, SendersWaitOnceThirtyTwoAreQueued) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));  // taken by the stuck forward cycle
    co_await clock.sleep_for(5ms);
    for (std::size_t i = 0; i < kMpscQueueCapacity; ++i) EXPECT_TRUE(co_await sender.send(packet()));
    auto raced = co_await velmora::async::select(sender.send(packet()), clock.sleep_for(30ms));
    EXPECT_EQ(raced.index(), 1u);  // the 34th send is still waiting
    open_gate(*log);
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await clock.sleep_for(10ms);
    EXPECT_EQ(log->pushes, 34);
  }(), {.when_idle = advance_when_idle(clock)});
}

TEST(MpscTunnel, ForwardTimeoutClosesTheQueue) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), 50ms, ex, clock);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await clock.sleep_for(120ms);
    EXPECT_EQ(capture.count("forward timeout"), 1u);
    EXPECT_EQ(capture.count("forward error"), 1u);
    EXPECT_EQ(capture.count("mpsc close sink"), 1u);
    EXPECT_EQ(log->closes, 1);
    auto r = co_await sender.send(packet());
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().get<TunnelError::DynamicError>()->error.message(), "send error");
  }(), {.when_idle = advance_when_idle(clock)});
}

// A send half whose close never finishes is given up after five seconds, and the queue stays refused.
TEST(MpscTunnel, ClosingTheSinkGivesUpAfterFiveSeconds) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  log->close_hangs = true;
  ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), 50ms, ex, clock);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await clock.sleep_for(50ms + 4999ms);
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(capture.count("mpsc close sink"), 0u);  // still closing
    co_await clock.sleep_for(2ms);
    const auto records = capture.records();
    const auto closed = std::find_if(records.begin(), records.end(),
                                     [](const auto& r) { return r.message == "mpsc close sink"; });
    if (closed == records.end()) {
      ADD_FAILURE() << "no \"mpsc close sink\" record";
      co_return;
    }
    EXPECT_EQ(closed->level, velmora::log::Level::Warn);
    EXPECT_EQ(closed->field("close_ret"), "Err(Elapsed(()))");
    EXPECT_FALSE(co_await sender.send(packet()));
  }(), {.when_idle = advance_when_idle(clock)});
}

TEST(MpscTunnel, DroppingDiscardsQueuedPacketsWithoutClosingTheSink) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mpsc = std::make_unique<MpscTunnel>(fake_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc->get_sink();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await sender.send(packet()));
    co_await clock.sleep_for(5ms);
    mpsc.reset();
    co_await clock.sleep_for(5ms);
    open_gate(*log);
    co_await clock.sleep_for(5ms);
    EXPECT_EQ(log->pushes, 0);
    EXPECT_EQ(log->closes, 0);
    EXPECT_EQ(capture.count("mpsc close sink"), 0u);
    EXPECT_FALSE(co_await sender.send(packet()));
  }(), {.when_idle = advance_when_idle(clock)});
}

TEST(MpscTunnel, StreamIsTakenOnceAndEverySenderFeedsTheQueue) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A tunnel whose owner keeps only the stream: once the own sender and every copy are gone, the task ends.
    auto mpsc = std::make_unique<MpscTunnel>(fake_tunnel(log), std::nullopt, ex, clock);
    auto stream = mpsc->get_stream();
    EXPECT_TRUE(stream);
    EXPECT_FALSE(mpsc->get_stream());
    {
      auto s = mpsc->get_sink();
      EXPECT_TRUE(co_await s.send(packet()));
    }
    co_await clock.sleep_for(5ms);
    EXPECT_EQ(log->pushes, 1);
    mpsc.reset();
  }(), {.when_idle = advance_when_idle(clock)});
}

// A send half that takes packets at once, as a ring does: it records each packet's text in the order pushed.
class AtOnceSink final : public ZCPacketSink {
 public:
  AtOnceSink(std::shared_ptr<SinkLog> log, std::shared_ptr<std::vector<std::string>> order)
      : log_(std::move(log)), order_(std::move(order)) {}
  asio::awaitable<VoidResult> wait_ready() override {
    while (!log_->ready) co_await log_->gate.wait();
    co_return VoidResult{};
  }
  bool ready_now() override { return log_->ready; }
  bool takes_packets_at_once() const override { return true; }
  VoidResult push(ZCPacket packet) override {
    ++log_->pushes;
    const auto payload = packet.payload();
    order_->emplace_back(payload.begin(), payload.end());
    return {};
  }
  asio::awaitable<VoidResult> flush() override {
    ++log_->flushes;
    co_return VoidResult{};
  }
  asio::awaitable<VoidResult> close() override {
    ++log_->closes;
    co_return VoidResult{};
  }

 private:
  std::shared_ptr<SinkLog> log_;
  std::shared_ptr<std::vector<std::string>> order_;
};

TunnelPtr at_once_tunnel(std::shared_ptr<SinkLog> log, std::shared_ptr<std::vector<std::string>> order) {
  return std::make_unique<TunnelWrapper>(std::make_unique<SilentStream>(),
                                         std::make_unique<AtOnceSink>(std::move(log), std::move(order)), std::nullopt);
}

// Into a send half that takes packets at once, a packet skips the queue only while nothing is queued or on its way:
// the sink sees every packet once, in the order sent, whichever way each went.
TEST(MpscTunnel, PacketsSkipTheQueueOnlyWhileNothingIsQueuedAndKeepTheirOrder) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  auto order = std::make_shared<std::vector<std::string>>();
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(at_once_tunnel(log, order), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);  // the forward task waits on its empty queue
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("a")));
    EXPECT_EQ(log->pushes, 1);  // pushed in this task, before any other ran
    // The sink is full: these queue, and so does every later one until the forward task has pushed them.
    log->ready = false;
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("b")));
    co_await clock.sleep_for(1ms);  // the forward task holds "b" and waits for room
    log->ready = true;              // room again, but "b" is still on its way
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("c")));
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("d")));
    EXPECT_EQ(log->pushes, 1);
    open_gate(*log);
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->pushes, 4);
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("e")));  // nothing queued any more: straight in
    EXPECT_EQ(log->pushes, 5);
    EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(log->flushes, 1);  // one forward cycle; the packets that skipped the queue need no flush
  }(), {.when_idle = advance_when_idle(clock)});
}

// Once the tunnel is released, a sender that outlived it fails as before and never reaches the released sink.
TEST(MpscTunnel, NoPacketSkipsTheQueueAfterTheTunnelIsReleased) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  auto order = std::make_shared<std::vector<std::string>>();
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mpsc = std::make_unique<MpscTunnel>(at_once_tunnel(log, order), std::nullopt, ex, clock);
    auto sender = mpsc->get_sink();
    co_await clock.sleep_for(1ms);
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("a")));
    mpsc.reset();
    co_await clock.sleep_for(1ms);
    EXPECT_FALSE(co_await sender.send(ZCPacket::from_payload("b")));
    EXPECT_EQ(*order, (std::vector<std::string>{"a"}));
  }(), {.when_idle = advance_when_idle(clock)});
}

// The plain call takes a packet exactly where `send` would push it at once, and otherwise leaves it, whole, with
// the caller: a full send half, a packet still on its way, a send half that needs flushing, a released tunnel.
TEST(MpscTunnel, ThePlainCallTakesAPacketOnlyWhereSendWouldPushItAtOnce) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  auto order = std::make_shared<std::vector<std::string>>();
  auto flushing_log = std::make_shared<SinkLog>();
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mpsc = std::make_unique<MpscTunnel>(at_once_tunnel(log, order), std::nullopt, ex, clock);
    MpscTunnel flushing(fake_tunnel(flushing_log), std::nullopt, ex, clock);
    auto sender = mpsc->get_sink();
    auto flushing_sender = flushing.get_sink();
    co_await clock.sleep_for(1ms);  // both forward tasks wait on their empty queues
    auto try_now = [](const MpscTunnelSender& s, std::string text) {
      ZCPacket p = ZCPacket::from_payload(text);
      auto taken = s.try_send_now(p);
      // Declined: the packet is still the caller's, unchanged.
      if (!taken) {
        EXPECT_EQ(std::string(p.payload().begin(), p.payload().end()), text);
      }
      return taken.has_value() && taken->has_value();
    };
    EXPECT_TRUE(try_now(sender, "a"));
    EXPECT_EQ(log->pushes, 1);
    log->ready = false;
    EXPECT_FALSE(try_now(sender, "x"));  // full
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("b")));
    co_await clock.sleep_for(1ms);  // the forward task holds "b"
    log->ready = true;
    EXPECT_FALSE(try_now(sender, "y"));  // room again, but "b" is still on its way
    open_gate(*log);
    co_await clock.sleep_for(1ms);
    EXPECT_TRUE(try_now(sender, "c"));
    EXPECT_FALSE(try_now(flushing_sender, "z"));
    EXPECT_EQ(flushing_log->pushes, 0);
    mpsc.reset();
    co_await clock.sleep_for(1ms);
    EXPECT_FALSE(try_now(sender, "w"));  // released
    EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c"}));
  }(), {.when_idle = advance_when_idle(clock)});
}

// A send half that must be flushed (a framed stream) never gets a packet from the sender's task.
TEST(MpscTunnel, ASinkThatNeedsFlushingAlwaysGoesThroughTheQueue) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SinkLog>();
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);
    EXPECT_TRUE(co_await sender.send(packet()));
    EXPECT_EQ(log->pushes, 0);  // queued: the forward task pushes and flushes it
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->pushes, 1);
    EXPECT_EQ(log->flushes, 1);
  }(), {.when_idle = advance_when_idle(clock)});
}

}  // namespace
}  // namespace tarnwick::tunnel

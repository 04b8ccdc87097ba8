#include "tarnwick/tunnel/mpsc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/tunnel/log.hpp"
#include "test_util.hpp"
#include "velmora/async/notifier.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

// What the fake send half saw; `ready` gates wait_ready (never ready while false).
struct SinkLog {
  bool ready = true;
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

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void open_gate(SinkLog& log) {
  log.ready = true;
  log.gate.notify_all();
}

TEST(MpscTunnel, OneCyclePushesEverythingQueuedThenFlushesOnce) {
  asio::io_context io;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), std::nullopt, ex);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await sleep_for(10ms);  // the forward task holds the first packet and waits on wait_ready
    auto another = mpsc.get_sink();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await another.send(packet()));
    open_gate(*log);
    co_await sleep_for(10ms);
    EXPECT_EQ(log->pushes, 6);
    EXPECT_EQ(log->flushes, 1);
  }());
}

TEST(MpscTunnel, SendersWaitOnceThirtyTwoAreQueued) {
  asio::io_context io;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), std::nullopt, ex);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));  // taken by the stuck forward cycle
    co_await sleep_for(5ms);
    for (std::size_t i = 0; i < kMpscQueueCapacity; ++i) EXPECT_TRUE(co_await sender.send(packet()));
    auto raced = co_await (sender.send(packet()) || sleep_for(30ms));
    EXPECT_EQ(raced.index(), 1u);  // the 34th send is still waiting
    open_gate(*log);
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await sleep_for(10ms);
    EXPECT_EQ(log->pushes, 34);
  }());
}

TEST(MpscTunnel, ForwardTimeoutClosesTheQueue) {
  asio::io_context io;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  LogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(fake_tunnel(log), 50ms, ex);
    auto sender = mpsc.get_sink();
    EXPECT_TRUE(co_await sender.send(packet()));
    co_await sleep_for(120ms);
    EXPECT_EQ(capture.count("forward timeout"), 1u);
    EXPECT_EQ(capture.count("forward error"), 1u);
    EXPECT_EQ(capture.count("mpsc close sink"), 1u);
    EXPECT_EQ(log->closes, 1);
    auto r = co_await sender.send(packet());
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().get<TunnelError::DynamicError>()->error.message(), "send error");
  }());
}

TEST(MpscTunnel, DroppingDiscardsQueuedPacketsWithoutClosingTheSink) {
  asio::io_context io;
  auto log = std::make_shared<SinkLog>();
  log->ready = false;
  LogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mpsc = std::make_unique<MpscTunnel>(fake_tunnel(log), std::nullopt, ex);
    auto sender = mpsc->get_sink();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await sender.send(packet()));
    co_await sleep_for(5ms);
    mpsc.reset();
    co_await sleep_for(5ms);
    open_gate(*log);
    co_await sleep_for(5ms);
    EXPECT_EQ(log->pushes, 0);
    EXPECT_EQ(log->closes, 0);
    EXPECT_EQ(capture.count("mpsc close sink"), 0u);
    EXPECT_FALSE(co_await sender.send(packet()));
  }());
}

TEST(MpscTunnel, StreamIsTakenOnceAndEverySenderFeedsTheQueue) {
  asio::io_context io;
  auto log = std::make_shared<SinkLog>();
  LogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A tunnel whose owner keeps only the stream: once the own sender and every copy are gone, the task ends.
    auto mpsc = std::make_unique<MpscTunnel>(fake_tunnel(log), std::nullopt, ex);
    auto stream = mpsc->get_stream();
    EXPECT_TRUE(stream);
    EXPECT_FALSE(mpsc->get_stream());
    {
      auto s = mpsc->get_sink();
      EXPECT_TRUE(co_await s.send(packet()));
    }
    co_await sleep_for(5ms);
    EXPECT_EQ(log->pushes, 1);
    mpsc.reset();
  }());
}

}  // namespace
}  // namespace tarnwick::tunnel

#include "tarnwick/tunnel/mpsc.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tarnwick/tunnel/framed.hpp"

#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/run_loop.hpp"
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

// The call that never waits takes a packet wherever `send` would not wait: straight into the send half as the plain
// call does, else into a free slot of the queue (also for a send half that needs flushing). Only a full queue leaves
// the packet, whole, with the caller; a released tunnel refuses it as `send` does. The order is the sending order.
TEST(MpscTunnel, TheNoWaitCallQueuesWhereSendWouldNotWaitAndKeepsTheOrder) {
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
    // Taken (empty), declined (packet unchanged) or refused.
    enum class Answer { Taken, Declined, Refused };
    auto no_wait = [](const MpscTunnelSender& s, std::string text) {
      ZCPacket p = ZCPacket::from_payload(text);
      auto taken = s.send_now_if_room(p);
      if (!taken) {
        EXPECT_EQ(std::string(p.payload().begin(), p.payload().end()), text);
        return Answer::Declined;
      }
      return taken->has_value() ? Answer::Taken : Answer::Refused;
    };
    EXPECT_EQ(no_wait(sender, "a"), Answer::Taken);
    EXPECT_EQ(log->pushes, 1);  // straight in
    log->ready = false;
    EXPECT_EQ(no_wait(sender, "b"), Answer::Taken);  // the send half is full: queued
    co_await clock.sleep_for(1ms);                   // the forward task holds "b" and waits for room
    std::vector<std::string> expected{"a", "b"};
    for (std::size_t i = 0; i < kMpscQueueCapacity; ++i) {
      expected.push_back("q" + std::to_string(i));
      EXPECT_EQ(no_wait(sender, expected.back()), Answer::Taken);
    }
    EXPECT_EQ(no_wait(sender, "x"), Answer::Declined);  // 32 queued: send would wait here
    EXPECT_EQ(log->pushes, 1);
    EXPECT_EQ(no_wait(flushing_sender, "z"), Answer::Taken);
    EXPECT_EQ(flushing_log->pushes, 0);  // queued: the forward task pushes and flushes it
    open_gate(*log);
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->pushes, static_cast<int>(expected.size()));
    EXPECT_EQ(log->flushes, 1);  // "b" and the 32 behind it in one forward cycle
    EXPECT_EQ(flushing_log->pushes, 1);
    EXPECT_EQ(flushing_log->flushes, 1);
    expected.push_back("c");
    EXPECT_EQ(no_wait(sender, "c"), Answer::Taken);  // nothing queued any more: straight in
    EXPECT_EQ(*order, expected);
    mpsc.reset();
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(no_wait(sender, "w"), Answer::Refused);  // released
    EXPECT_EQ(*order, expected);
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

// A send half in front of a socket whose direct writes do what the test says. `wire` is what the transport got, in
// order; `held` what waits in the send half for a flush.
enum class DirectWrite { Whole, Part, Refuse, Fail };
struct SocketLog {
  DirectWrite answer = DirectWrite::Whole;
  std::vector<std::string> wire;
  std::vector<std::string> held;
  int direct_writes = 0;
  int flushes = 0;
  int closes = 0;
};

std::string text_of(const ZCPacket& packet) {
  const auto payload = packet.payload();
  return std::string(payload.begin(), payload.end());
}

class FakeSocketSink final : public ZCPacketSink {
 public:
  explicit FakeSocketSink(std::shared_ptr<SocketLog> log) : log_(std::move(log)) {}
  asio::awaitable<VoidResult> wait_ready() override { co_return VoidResult{}; }
  bool ready_now() override { return true; }
  VoidResult push(ZCPacket packet) override {
    log_->held.push_back(text_of(packet));
    return {};
  }
  TunnelResult<WriteNow> write_now(ZCPacket& packet) override {
    ++log_->direct_writes;
    if (!log_->held.empty()) return WriteNow::Refused;
    switch (log_->answer) {
      case DirectWrite::Whole: log_->wire.push_back(text_of(packet)); return WriteNow::Written;
      case DirectWrite::Part: log_->held.push_back(text_of(packet)); return WriteNow::Queued;
      case DirectWrite::Refuse: return WriteNow::Refused;
      case DirectWrite::Fail: break;
    }
    return velmora::err(io_error(boost::system::error_code(EPIPE, boost::system::system_category())));
  }
  asio::awaitable<VoidResult> flush() override {
    ++log_->flushes;
    log_->wire.insert(log_->wire.end(), log_->held.begin(), log_->held.end());
    log_->held.clear();
    co_return VoidResult{};
  }
  asio::awaitable<VoidResult> close() override {
    ++log_->closes;
    co_return VoidResult{};
  }

 private:
  std::shared_ptr<SocketLog> log_;
};

TunnelPtr socket_tunnel(std::shared_ptr<SocketLog> log) {
  return std::make_unique<TunnelWrapper>(std::make_unique<SilentStream>(), std::make_unique<FakeSocketSink>(log),
                                         std::nullopt);
}

// On the writer's own thread, with the writer idle, the first packet of a pass of the runner goes to the socket
// before send returns; the rest of that pass (a burst), a part left over, a refusal and every packet behind them go
// through the queue, and the order holds throughout. The test is the runner: it begins each pass by hand.
TEST(MpscTunnel, ALonePacketOnTheWritersThreadIsWrittenAtOnceAndTheOrderHolds) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SocketLog>();
  velmora::async::CountedPasses passes;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(socket_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);  // the forward task waits on its empty queue
    passes.next();
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("a")));
    EXPECT_EQ(log->wire, (std::vector<std::string>{"a"}));  // written in this task, before any other ran
    // A burst: what follows a direct write in the same pass joins the queue, to leave in one send.
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("a2")));
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("a3")));
    EXPECT_EQ(log->direct_writes, 1);
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->flushes, 1);
    passes.next();
    ZCPacket b = ZCPacket::from_payload("b");
    auto taken = sender.try_send_now(b);
    EXPECT_TRUE(taken && *taken);
    ZCPacket b2 = ZCPacket::from_payload("b2");
    EXPECT_FALSE(sender.try_send_now(b2));  // the same pass: the plain call declines, the packet stays here
    EXPECT_EQ(text_of(b2), "b2");
    EXPECT_TRUE(co_await sender.send(std::move(b2)));
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->flushes, 2);
    passes.next();
    log->answer = DirectWrite::Part;
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("c")));  // its rest is left for the forward task
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->flushes, 3);
    passes.next();
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("d")));  // in part again
    passes.next();
    ZCPacket e = ZCPacket::from_payload("e");
    EXPECT_FALSE(sender.try_send_now(e));  // a later pass, but queued work ahead: the plain call declines
    EXPECT_EQ(text_of(e), "e");
    EXPECT_TRUE(co_await sender.send(std::move(e)));
    EXPECT_EQ(log->direct_writes, 4);
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->flushes, 4);  // one cycle: the rest of "d" and "e" in one flush
    passes.next();
    log->answer = DirectWrite::Refuse;
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("f")));  // the socket is full: the usual way
    EXPECT_EQ(log->wire.size(), 8u);
    co_await clock.sleep_for(1ms);
    log->answer = DirectWrite::Whole;
    passes.next();
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("g")));
    EXPECT_EQ(log->wire, (std::vector<std::string>{"a", "a2", "a3", "b", "b2", "c", "d", "e", "f", "g"}));
    EXPECT_EQ(log->direct_writes, 6);
    EXPECT_EQ(log->flushes, 5);
  }(), {.when_idle = advance_when_idle(clock)});
}

// On a thread whose runner does not count its passes (a plain run), a burst cannot be told from a lone packet:
// every packet takes the queue, and a burst still leaves in one flush.
TEST(MpscTunnel, WithoutCountedPassesEveryPacketTakesTheQueue) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SocketLog>();
  ASSERT_EQ(velmora::async::work_pass(), 0u);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(socket_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);
    for (const char* text : {"a", "b", "c"}) EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload(text)));
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->direct_writes, 0);
    EXPECT_EQ(log->flushes, 1);
    EXPECT_EQ(log->wire, (std::vector<std::string>{"a", "b", "c"}));
  }(), {.when_idle = advance_when_idle(clock)});
}

// A direct write that fails (a closed socket) loses its packet, as a failed flush would, and ends the tunnel the
// same way: the send half is closed and every later send fails.
TEST(MpscTunnel, AFailedDirectWriteEndsTheTunnelAsAFailedFlushWould) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SocketLog>();
  log->answer = DirectWrite::Fail;
  ScopedLogCapture capture;
  velmora::async::CountedPasses passes;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(socket_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);
    EXPECT_FALSE(co_await sender.send(ZCPacket::from_payload("a")));
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->closes, 1);
    passes.next();
    EXPECT_FALSE(co_await sender.send(ZCPacket::from_payload("b")));
    EXPECT_EQ(log->direct_writes, 1);
    EXPECT_TRUE(log->wire.empty());
  }(), {.when_idle = advance_when_idle(clock)});
  EXPECT_TRUE(capture.contains("forward error"));
}

// A sender on another thread never touches the socket's send half: its packets take the queue, in its order.
TEST(MpscTunnel, ASenderOnAnotherThreadAlwaysTakesTheQueue) {
  asio::io_context io;
  ManualClock clock;
  auto log = std::make_shared<SocketLog>();
  velmora::async::CountedPasses passes;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MpscTunnel mpsc(socket_tunnel(log), std::nullopt, ex, clock);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);  // idle: a sender on this thread would write at once
    bool declined = false;
    std::thread other([&] {
      ZCPacket p = ZCPacket::from_payload("t1");
      declined = !sender.try_send_now(p) && text_of(p) == "t1";
      asio::io_context own;
      run_coro(own, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await sender.send(std::move(p)));
        EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("t2")));
      }());
    });
    other.join();
    EXPECT_TRUE(declined);
    EXPECT_EQ(log->direct_writes, 0);
    // This thread's packet finds the other's queued and joins them.
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("h")));
    EXPECT_EQ(log->direct_writes, 0);
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(log->wire, (std::vector<std::string>{"t1", "t2", "h"}));
    EXPECT_EQ(log->flushes, 1);
  }(), {.when_idle = advance_when_idle(clock)});
}

// Through a real socket with a small buffer that nobody reads at first: frames written at once, the frame that
// meets the full buffer (whole, in part or not at all) and the queued ones behind it reach the reader intact and
// in order; once everything is out, a lone frame of a later pass is written at once again.
TEST(MpscTunnel, FramesThroughAFullSocketArriveWholeAndInOrder) {
  asio::io_context io;
  ManualClock clock;
  velmora::async::CountedPasses passes;
  run_coro(io, [&]() -> asio::awaitable<void> {
    using asio::local::stream_protocol;
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    a.set_option(asio::socket_base::send_buffer_size(4096));
    const int peer_fd = b.native_handle();
    auto writer_socket = std::make_shared<stream_protocol::socket>(std::move(a));
    MpscTunnel mpsc(std::make_unique<TunnelWrapper>(std::make_unique<SilentStream>(),
                                                    std::make_unique<FramedWriter<stream_protocol::socket>>(writer_socket),
                                                    std::nullopt),
                    std::nullopt, ex, clock);
    FramedReader<stream_protocol::socket> reader(std::make_shared<stream_protocol::socket>(std::move(b)),
                                                 kUnixFrameLimit, kUnixFrameLimit);
    auto sender = mpsc.get_sink();
    co_await clock.sleep_for(1ms);
    const std::size_t frames = kMpscQueueCapacity;  // far more bytes than the buffer holds, none waits for room
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < frames; ++i) {
      passes.next();  // each frame a lone one: written at once until the buffer is full, then queued
      std::string body = std::to_string(i) + ":" + std::string(1500, static_cast<char>('a' + i % 26));
      EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload(body)));
      sent.push_back(std::move(body));
      if (i == 0) {
        char byte = 0;
        EXPECT_EQ(::recv(peer_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);  // on the socket before send returned
      }
    }
    for (std::size_t i = 0; i < frames; ++i) {
      auto item = co_await reader.next();
      EXPECT_TRUE(item && *item) << i;
      if (!item || !*item) co_return;
      EXPECT_EQ(text_of(item->value()), sent[i]) << i;
    }
    co_await clock.sleep_for(1ms);  // the forward task has written everything and waits again
    passes.next();
    EXPECT_TRUE(co_await sender.send(ZCPacket::from_payload("last one")));
    char byte = 0;
    EXPECT_EQ(::recv(peer_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    auto item = co_await reader.next();
    EXPECT_TRUE(item && *item && text_of(item->value()) == "last one");
  }(), {.when_idle = advance_when_idle(clock)});
}

}  // namespace
}  // namespace tarnwick::tunnel

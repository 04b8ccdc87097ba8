#include "tarnwick/tunnel/ring.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::async::ManualClock;
using velmora::testing::advance_when_idle;
using velmora::testing::run_coro;
using velmora::testing::settle;
using namespace std::chrono_literals;

ZCPacket numbered(std::uint32_t n) {
  auto p = ZCPacket::from_payload(std::string(4, '\0'));
  p.fill_peer_manager_header(n, 0, PacketType::Data);
  return p;
}

std::uint32_t number_of(const ZCPacket& p) { return p.peer_manager_header()->from_peer_id; }

// True when the awaitable has not finished once the io_context ran out of ready work: the manual clock, moved only
// when nothing else can run, passes the 50 ms.
asio::awaitable<bool> stays_pending(ManualClock& clock, asio::awaitable<VoidResult> op) {
  auto r = co_await velmora::async::select(std::move(op), clock.sleep_for(50ms));
  co_return r.index() == 1;
}

TEST(RingTunnel, FullRingWaitsUntilOneIsRead) {
  asio::io_context io;
  ManualClock clock;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ring = RingTunnel::create();
    RingSink sink(ring);
    RingStream stream(ring);
    for (std::uint32_t i = 0; i < kRingCapacity; ++i) {
      EXPECT_TRUE(co_await sink.wait_ready());
      EXPECT_TRUE(sink.push(numbered(i)));
    }
    EXPECT_EQ(ring->len(), kRingCapacity);
    EXPECT_TRUE(co_await stays_pending(clock, sink.wait_ready()));
    auto first = co_await stream.next();
    EXPECT_EQ(number_of(first->value()), 0u);
    EXPECT_TRUE(co_await sink.wait_ready());
    EXPECT_NE(stream.debug_string().find(", len: 127, cap: 128 }"), std::string::npos);
  }(), {.when_idle = advance_when_idle(clock)});
}

TEST(RingTunnel, ReaderDrainsThenSeesEndAfterClose) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    auto ring = RingTunnel::create();
    RingSink sink(ring);
    RingStream stream(ring);
    for (std::uint32_t i = 0; i < 3; ++i) {
      (void)co_await sink.wait_ready();
      (void)sink.push(numbered(i));
    }
    (void)co_await sink.close();
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(stream.holds_packet()) << i;
      auto item = co_await stream.next();
      EXPECT_TRUE(item && *item);
      EXPECT_EQ(number_of(item->value()), i);
    }
    // Drained: the end is not a packet held.
    EXPECT_FALSE(stream.holds_packet());
    EXPECT_FALSE(co_await stream.next());
  }());
}

// A push that leaves the wake-up to its caller: the waiting reader stays put until the caller resumes it (in place,
// before resume_in_place returns) or drops the wake-up (then through the queue, as a plain push wakes it). A
// reader that was not waiting leaves nothing to wake. Every packet arrives once, in order.
TEST(RingTunnel, APushCanLeaveTheReadersWakeUpToItsCaller) {
  enum class Then { ResumeInPlace, Drop };
  for (Then then : {Then::ResumeInPlace, Then::Drop}) {
    SCOPED_TRACE(then == Then::ResumeInPlace ? "resumed in place" : "dropped");
    asio::io_context io;
    auto ring = RingTunnel::create();
    RingSink sink(ring);
    RingStream stream(ring);
    std::vector<std::uint32_t> got;
    auto reading = velmora::async::spawn(io, [](RingStream& s, std::vector<std::uint32_t>& out) -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await s.next();
        if (!item || !*item) co_return;
        out.push_back(number_of(item->value()));
      }
    }(stream, got));
    settle(io);
    std::vector<std::size_t> seen;  // what the reader had at each step
    // A named lambda: the coroutine reads its captures through it, so it must outlive the coroutine's run.
    auto pushing = [&]() -> asio::awaitable<void> {
      {
        RingReaderWake wake;
        EXPECT_TRUE(sink.push(numbered(1), wake));
        EXPECT_TRUE(wake.pending());
        seen.push_back(got.size());  // still waiting
        if (then == Then::ResumeInPlace) {
          wake.resume_in_place();
          seen.push_back(got.size());  // resumed before the call returned
          EXPECT_FALSE(wake.pending());
        }
      }
      seen.push_back(got.size());
      co_return;
    };
    asio::co_spawn(io, pushing(), asio::detached);
    settle(io);
    if (then == Then::ResumeInPlace) {
      EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 1}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0}));
    }
    // Not waiting (it holds a packet it has not taken yet): nothing is left to wake.
    {
      RingReaderWake wake;
      ZCPacket first = numbered(2);
      ZCPacket second = numbered(3);
      EXPECT_EQ(sink.try_push(first), RingSink::TryPush::Pushed);
      EXPECT_EQ(sink.try_push(second, wake), RingSink::TryPush::Pushed);
      EXPECT_FALSE(wake.pending());
    }
    settle(io);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
    (void)run_coro(io, sink.close());
    settle(io);
    EXPECT_TRUE(reading.is_finished());
  }
}

// A reader that takes packets by try_next and waits between them by wait_readable: the wait is offered only on an
// empty ring with a live writer; a push (queued or resumed in place) or the writer going ends it; every packet
// arrives once, in order; a wait left unawaited loses nothing.
TEST(RingTunnel, AReaderWaitsByWaitReadableAndTakesEachPacketByAPlainCall) {
  enum class Feed { Push, PushInPlace, Close };
  asio::io_context io;
  auto ring = RingTunnel::create();
  std::optional<RingSink> sink(std::in_place, ring);
  RingStream stream(ring);
  std::vector<std::uint32_t> got;
  int wakes = 0;
  bool ended = false;
  // Parameters, not captures: the lambda is gone once spawn returns, its coroutine frame stays.
  auto reading = velmora::async::spawn(io, [](RingStream& in, std::vector<std::uint32_t>& out, int& woken,
                                              bool& done) -> asio::awaitable<void> {
    for (;;) {
      while (auto p = in.try_next()) out.push_back(number_of(*p));
      auto readable = in.wait_readable();
      if (!readable) {
        // Offered only while empty with a live writer: so this is the end.
        EXPECT_FALSE(in.holds_packet());
        auto item = co_await in.next();
        EXPECT_FALSE(item);
        done = true;
        co_return;
      }
      co_await std::move(*readable);
      ++woken;
    }
  }(stream, got, wakes, ended));
  settle(io);
  EXPECT_EQ(wakes, 0);
  std::uint32_t n = 0;
  for (Feed feed : {Feed::Push, Feed::PushInPlace, Feed::Push, Feed::Close}) {
    const int before = wakes;
    switch (feed) {
      case Feed::Push: EXPECT_TRUE(sink->push(numbered(n++))); break;
      case Feed::PushInPlace: {
        // From a task of the reader's own context, so that the reader resumes on this stack.
        int right_after = -1;
        asio::co_spawn(io, [](RingSink& to, std::uint32_t number, const int& woken, int& seen) -> asio::awaitable<void> {
          RingReaderWake wake;
          EXPECT_TRUE(to.push(numbered(number), wake));
          EXPECT_TRUE(wake.pending());
          wake.resume_in_place();
          seen = woken;
          co_return;
        }(*sink, n++, wakes, right_after), asio::detached);
        settle(io);
        EXPECT_EQ(right_after, before + 1);
        break;
      }
      case Feed::Close: sink.reset(); break;
    }
    settle(io);
    if (feed != Feed::Close) {
      EXPECT_EQ(wakes, before + 1);
    }
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reading.is_finished());
  // Nothing to wait for on a ring that holds a packet or has no writer.
  auto full = RingTunnel::create();
  RingSink writer(full);
  RingStream reader(full);
  EXPECT_TRUE(writer.push(numbered(7)));
  EXPECT_FALSE(reader.wait_readable());
  EXPECT_TRUE(reader.try_next());
  auto unawaited = reader.wait_readable();  // registered, never awaited
  EXPECT_TRUE(unawaited);
  unawaited.reset();
  EXPECT_TRUE(writer.push(numbered(8)));  // wakes nobody; the packet is simply there
  // Stop once it returns: a reader left waiting above must not hold the run.
  auto next = run_coro(io, reader.next(), {.after_done = velmora::testing::AfterDone::Stop});
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(number_of(next->value()), 8u);
}

// A reader that offers a plain reader and waits by wait_readable takes a handed packet by that call, right where
// the pusher resumes it, without being resumed itself unless the call asks for it; a declined packet goes through
// the ring. No hand-over for a pusher that did not ask for one, off the reader's thread, or after the offer was
// withdrawn: the packet is stored and the reader woken as for any push. Every packet arrives once, in order.
TEST(RingTunnel, AWaitingReaderTakesAHandedPacketByItsPlainReader) {
  using Took = PlainPacketReader::Took;
  enum class Push { HandInPlace, NoHand, OffThread, Withdrawn };
  struct Case {
    const char* name;
    Push push;
    Took took;
    std::vector<std::uint32_t> plain;  // taken by the plain reader
    int resumes;                       // the reader's resumptions for the packet
    std::vector<std::uint32_t> read;   // taken by the reader from the ring
  };
  const std::vector<Case> cases = {
      {"handled by the call", Push::HandInPlace, Took::Done, {1}, 0, {}},
      {"taken, the reader woken", Push::HandInPlace, Took::WakeReader, {1}, 1, {}},
      {"declined", Push::HandInPlace, Took::Declined, {1}, 1, {1}},
      {"no hand asked", Push::NoHand, Took::Done, {}, 1, {1}},
      {"pushed off the reader's thread", Push::OffThread, Took::Done, {}, 1, {1}},
      {"offer withdrawn", Push::Withdrawn, Took::Done, {}, 1, {1}},
  };
  struct Plain final : PlainPacketReader {
    Took answer = Took::Done;
    std::vector<std::uint32_t> taken;
    Took take(ZCPacket& packet) override {
      taken.push_back(number_of(packet));
      return answer;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ring = RingTunnel::create();
    std::optional<RingSink> sink(std::in_place, ring);
    RingStream stream(ring);
    Plain plain;
    plain.answer = c.took;
    EXPECT_TRUE(stream.offer_plain_reader(&plain, io.get_executor()));
    if (c.push == Push::Withdrawn) stream.offer_plain_reader(nullptr, {});
    std::vector<std::uint32_t> read;
    int resumes = 0;
    auto reading = velmora::async::spawn(io, [](RingStream& s, std::vector<std::uint32_t>& out,
                                                int& woken) -> asio::awaitable<void> {
      for (;;) {
        if (auto held = s.try_next()) {
          out.push_back(number_of(*held));
          continue;
        }
        if (auto readable = s.wait_readable()) {
          co_await std::move(*readable);
          ++woken;
          continue;
        }
        auto item = co_await s.next();
        if (!item || !*item) co_return;
        out.push_back(number_of(item->value()));
      }
    }(stream, read, resumes));
    settle(io);
    const auto push_one = [&](std::uint32_t number) {
      RingReaderWake wake(c.push == Push::NoHand ? RingReaderWake::Hand::Never : RingReaderWake::Hand::ToPlainReader);
      EXPECT_TRUE(sink->push(numbered(number), wake));
      EXPECT_TRUE(wake.pending());
      // True only when the reader was woken on its own thread, not this one.
      EXPECT_EQ(wake.resume_in_place(), c.push == Push::OffThread);
    };
    if (c.push == Push::OffThread) {
      push_one(1);  // this thread is not running the reader's io_context
    } else {
      int right_after = -1;
      auto pushing = [&]() -> asio::awaitable<void> {
        push_one(1);
        right_after = resumes;
        co_return;
      };
      asio::co_spawn(io, pushing(), asio::detached);
      settle(io);
      // Resumed in place (before resume_in_place returned) or not at all.
      EXPECT_EQ(right_after, c.resumes);
    }
    settle(io);
    EXPECT_EQ(plain.taken, c.plain);
    EXPECT_EQ(resumes, c.resumes);
    EXPECT_EQ(read, c.read);
    // The reader waits again either way: a plain push of the next packet reaches it through the ring.
    EXPECT_TRUE(sink->push(numbered(2)));
    settle(io);
    EXPECT_EQ(read.back(), 2u);
    sink.reset();
    settle(io);
    EXPECT_TRUE(reading.is_finished());
  }
}

// A reader waiting inside next() (not by wait_readable) is never handed a packet: its loop would not look at what
// the call left.
TEST(RingTunnel, AReaderWaitingInNextIsNotHandedAPacket) {
  struct Plain final : PlainPacketReader {
    int calls = 0;
    Took take(ZCPacket&) override {
      ++calls;
      return Took::Done;
    }
  } plain;
  asio::io_context io;
  auto ring = RingTunnel::create();
  RingSink sink(ring);
  RingStream stream(ring);
  stream.offer_plain_reader(&plain, io.get_executor());
  std::vector<std::uint32_t> got;
  auto reading = velmora::async::spawn(io, [](RingStream& s, std::vector<std::uint32_t>& out) -> asio::awaitable<void> {
    auto item = co_await s.next();
    if (item && *item) out.push_back(number_of(item->value()));
  }(stream, got));
  settle(io);
  auto pushing = [&]() -> asio::awaitable<void> {
    RingReaderWake wake(RingReaderWake::Hand::ToPlainReader);
    EXPECT_TRUE(sink.push(numbered(5), wake));
    wake.resume_in_place();
    co_return;
  };
  asio::co_spawn(io, pushing(), asio::detached);
  settle(io);
  EXPECT_EQ(plain.calls, 0);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(reading.is_finished());
}

TEST(RingTunnel, DroppedReaderFailsAWaitingWriter) {
  asio::io_context io;
  ManualClock clock;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ring = RingTunnel::create();
    RingSink sink(ring);
    auto stream = std::make_unique<RingStream>(ring);
    for (std::uint32_t i = 0; i < kRingCapacity; ++i) {
      (void)co_await sink.wait_ready();
      (void)sink.push(numbered(i));
    }
    // The references are the coroutine's parameters: a lambda's captures would die with the lambda, before it runs.
    velmora::async::spawn_detached(
        co_await asio::this_coro::executor,
        [](ManualClock& c, std::unique_ptr<RingStream>& reader) -> asio::awaitable<void> {
          co_await c.sleep_for(20ms);
          reader.reset();
        }(clock, stream),
        "drop the reader");
    auto r = co_await sink.wait_ready();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().get<TunnelError::Shutdown>());
  }(), {.when_idle = advance_when_idle(clock)});
}

TEST(RingTunnel, CrossThreadTransferKeepsOrder) {
  // Reader and writer on different io_contexts and threads: wake-ups must not be lost.
  constexpr std::uint32_t kCount = 20000;
  auto ring = RingTunnel::create();
  auto sink = std::make_shared<RingSink>(ring);
  auto stream = std::make_shared<RingStream>(ring);
  asio::io_context writer_io, reader_io;
  std::uint32_t received = 0;
  bool ordered = true;
  std::thread writer([&] {
    run_coro(writer_io, [](std::shared_ptr<RingSink> s) -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < kCount; ++i) {
        if (!co_await s->wait_ready()) co_return;
        (void)s->push(numbered(i));
      }
      (void)co_await s->close();
    }(sink));
  });
  run_coro(reader_io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await stream->next()) {
      if (number_of(item->value()) != received) ordered = false;
      ++received;
    }
  }());
  writer.join();
  EXPECT_EQ(received, kCount);
  EXPECT_TRUE(ordered);
}

TEST(RingTunnel, PairEndsAreLinkedBothWays) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    auto [first, second] = create_ring_tunnel_pair();
    auto i1 = first->info();
    auto i2 = second->info();
    EXPECT_EQ(tunnel_type(*i1), "ring");
    EXPECT_EQ(tunnel_type(*i2), "ring");
    EXPECT_EQ(local_addr(*i1), remote_addr(*i2));
    EXPECT_EQ(local_addr(*i2), remote_addr(*i1));
    EXPECT_EQ(remote_addr(*i1), resolved_remote_addr(*i1));
    EXPECT_TRUE(local_addr(*i1)->starts_with("ring://"));
    EXPECT_EQ(local_addr(*i1)->size(), 7u + 36u);
    auto [s1, k1] = first->split();
    auto [s2, k2] = second->split();
    (void)co_await k1->wait_ready();
    (void)k1->push(numbered(11));
    (void)co_await k2->wait_ready();
    (void)k2->push(numbered(22));
    EXPECT_EQ(number_of((co_await s2->next())->value()), 11u);
    EXPECT_EQ(number_of((co_await s1->next())->value()), 22u);
  }());
}

TEST(RingTunnel, ListenerAndConnectorByUuid) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    auto key_url = Url::parse("ring://6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a").value();
    RingTunnelListener listener(key_url);
    EXPECT_TRUE(co_await listener.listen());
    RingTunnelConnector c1(key_url), c2(key_url);
    auto t1 = co_await c1.connect();
    auto t2 = co_await c2.connect();
    EXPECT_TRUE(t1 && t2);
    auto a1 = co_await listener.accept();
    auto a2 = co_await listener.accept();
    EXPECT_TRUE(a1 && a2);
    EXPECT_EQ(local_addr(*(*a1)->info()), key_url.to_string());
    EXPECT_EQ(remote_addr(*(*a1)->info()), local_addr(*(*t1)->info()));
    EXPECT_EQ(remote_addr(*(*a2)->info()), local_addr(*(*t2)->info()));

    auto bad = Url::parse("ring://not-a-uuid").value();
    RingTunnelListener bad_listener(bad);
    auto r = co_await bad_listener.listen();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().get<TunnelError::InvalidAddr>());
    RingTunnelConnector nowhere(Url::parse("ring://00000000-0000-4000-8000-000000000001").value());
    EXPECT_FALSE(co_await nowhere.connect());
    RingTunnelListener no_host(Url::parse("ring://").value());
    EXPECT_FALSE(co_await no_host.listen());
  }());
}

TEST(RingTunnel, DroppedListenerEndsUnacceptedClients) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    auto url = Url::parse("ring://1fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a").value();
    auto listener = std::make_unique<RingTunnelListener>(url);
    (void)co_await listener->listen();
    RingTunnelConnector c(url);
    auto t = co_await c.connect();
    auto [stream, sink] = (*t)->split();
    listener.reset();
    EXPECT_FALSE(co_await stream->next());
    auto ready = co_await sink->wait_ready();
    EXPECT_FALSE(ready);
    EXPECT_TRUE(ready.error().get<TunnelError::Shutdown>());
    EXPECT_FALSE(co_await c.connect());  // no listener registered any more
  }());
}

}  // namespace
}  // namespace tarnwick::tunnel

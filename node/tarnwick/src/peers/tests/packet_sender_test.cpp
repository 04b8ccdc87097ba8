// The receive turn: a sender handles its packet in its own task only while the receive task waits on an empty
// channel; packets are still handled one at a time, each once, each sender's in its order; a full channel still
// holds senders back; a sender cancelled in the middle of its packet gives the turn back; only a caller's own
// packet it says is its last for now is handled as such.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/peers/packet_sender.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::peers {
namespace {

namespace asio = boost::asio;

using velmora::testing::settle;

tunnel::ZCPacket plain_packet(const std::string& text) { return tunnel::ZCPacket::from_payload(text); }

std::string text_of(const tunnel::ZCPacket& p) {
  auto payload = p.payload();
  return std::string(payload.begin(), payload.end());
}

// What the handler saw, and gates that hold chosen packets in the middle of their handling.
struct Pipeline {
  std::vector<std::string> handled;  // in the order their handling began
  std::vector<std::string> finished;
  int active = 0, most_active = 0;
  int plain_calls = 0;  // packets given to the plain handler
  std::map<std::string, std::shared_ptr<velmora::async::Notifier>> gates;
  const ReceiveTurn* turn = nullptr;
  std::map<std::string, bool> last_for_now;  // what the turn said while each packet was handled

  void hold(const std::string& text) { gates[text] = std::make_shared<velmora::async::Notifier>(); }
  void open(const std::string& text) { gates.at(text)->notify_one(); }

  // The pipeline by plain calls: a packet with a gate leaves its handling as the rest, to wait there.
  ReceiveTurn::Handler handler() {
    return [this](tunnel::ZCPacket p) -> ReceiveTurn::Rest {
      ++plain_calls;
      std::string text = text_of(p);
      if (gates.count(text) != 0) return handle(std::move(text));
      handled.push_back(text);
      if (turn) last_for_now[text] = turn->handling_last_for_now();
      most_active = std::max(most_active, active + 1);
      finished.push_back(text);
      return std::nullopt;
    };
  }
  asio::awaitable<void> handle(std::string text) {
    handled.push_back(text);
    if (turn) last_for_now[text] = turn->handling_last_for_now();
    most_active = std::max(most_active, ++active);
    struct Leave {
      int& active;
      ~Leave() { --active; }
    } leave{active};
    if (auto gate = gates.find(text); gate != gates.end()) co_await gate->second->wait();
    finished.push_back(text);
  }
};

struct SenderFixture {
  asio::io_context io{1};
  Pipeline pipeline;
  std::shared_ptr<ReceiveTurn> turn = std::make_shared<ReceiveTurn>();
  std::optional<PacketSender> sender;
  bool served = false;

  explicit SenderFixture(std::size_t capacity = 8, bool serve = true) {
    pipeline.turn = turn.get();
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(capacity);
    sender.emplace(std::move(tx), turn);
    if (serve) {
      asio::co_spawn(io, turn->serve(std::move(rx), pipeline.handler()), [this](std::exception_ptr) { served = true; });
    } else {
      parked.emplace(std::move(rx));
    }
    settle(io);
  }
  ~SenderFixture() {
    sender.reset();
    settle(io);
  }
  // A send from a task of its own; true in `done` once it returned (successfully).
  std::shared_ptr<bool> send(const std::string& text, asio::cancellation_slot slot = {},
                             PacketSender::Follow follow = PacketSender::Follow::Unknown) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io,
                   [](PacketSender s, std::string t, std::shared_ptr<bool> d,
                      PacketSender::Follow f) -> asio::awaitable<void> {
                     auto sent = co_await s.send(plain_packet(t), f);
                     *d = static_cast<bool>(sent);
                   }(*sender, text, done, follow),
                   asio::bind_cancellation_slot(slot, asio::detached));
    return done;
  }
  // As a connection's loop sends: by plain calls when send_now takes the packet (then awaiting what is left),
  // through send() otherwise. `how` tells which it was; `done` as for send().
  struct NowSend {
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    std::shared_ptr<std::string> how = std::make_shared<std::string>();
  };
  NowSend send_now(const std::string& text, asio::cancellation_slot slot = {},
                   PacketSender::Follow follow = PacketSender::Follow::Unknown) {
    NowSend out;
    asio::co_spawn(io,
                   [](PacketSender s, std::string t, NowSend o, PacketSender::Follow f) -> asio::awaitable<void> {
                     tunnel::ZCPacket p = plain_packet(t);
                     ReceiveTurn::Rest rest;
                     if (s.send_now(p, f, rest)) {
                       *o.how = rest ? "plain, rest" : "plain";
                       if (rest) co_await std::move(*rest);
                       *o.done = true;
                     } else {
                       *o.how = "queued";
                       auto sent = co_await s.send(std::move(p), f);
                       *o.done = static_cast<bool>(sent);
                     }
                   }(*sender, text, out, follow),
                   asio::bind_cancellation_slot(slot, asio::detached));
    return out;
  }
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> parked;
};

TEST(ReceiveTurn, AnIdleReceiveTaskLetsTheSenderHandleItsPacketInItsOwnTask) {
  SenderFixture f;
  f.pipeline.hold("a");
  auto a = f.send("a");
  settle(f.io);
  // Handled inside the send: it returns only once the handling is done.
  EXPECT_EQ(f.pipeline.handled, std::vector<std::string>{"a"});
  EXPECT_FALSE(*a);
  f.pipeline.open("a");
  settle(f.io);
  EXPECT_TRUE(*a);
  EXPECT_EQ(f.pipeline.finished, std::vector<std::string>{"a"});
}

TEST(ReceiveTurn, WithoutTheReceiveTaskEverySendQueues) {
  SenderFixture f(8, false);
  f.pipeline.hold("a");
  auto a = f.send("a");
  settle(f.io);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(f.pipeline.handled.empty());
}

// Sender A holds the turn with a1 while B queues b1; A's next packet goes behind b1, and no two handlings overlap.
TEST(ReceiveTurn, OneAtATimeAndEachSendersPacketsInOrder) {
  SenderFixture f;
  f.pipeline.hold("a1");
  f.pipeline.hold("b1");
  auto a1 = f.send("a1");
  settle(f.io);
  auto b1 = f.send("b1");
  settle(f.io);
  EXPECT_TRUE(*b1);  // queued: the channel had room
  EXPECT_EQ(f.pipeline.handled, std::vector<std::string>{"a1"});
  f.pipeline.open("a1");
  settle(f.io);
  ASSERT_TRUE(*a1);
  auto a2 = f.send("a2");  // b1 is queued or being handled: a2 may not go first
  settle(f.io);
  EXPECT_TRUE(*a2);
  EXPECT_EQ(f.pipeline.handled, (std::vector<std::string>{"a1", "b1"}));
  f.pipeline.open("b1");
  settle(f.io);
  EXPECT_EQ(f.pipeline.handled, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(f.pipeline.most_active, 1);
  // Idle again: the next send is handled in its own task once more.
  f.pipeline.hold("a3");
  auto a3 = f.send("a3");
  settle(f.io);
  EXPECT_FALSE(*a3);
  f.pipeline.open("a3");
  settle(f.io);
  EXPECT_TRUE(*a3);
}

// A packet queued without waiting, still in the channel when its sender's next one comes, is not overtaken by it.
TEST(ReceiveTurn, AQueuedPacketIsNotOvertakenByItsSendersNextOne) {
  SenderFixture f;
  asio::co_spawn(f.io,
                 [](PacketSender s) -> asio::awaitable<void> {
                   EXPECT_TRUE(s.try_send(plain_packet("p1")));
                   EXPECT_TRUE(co_await s.send(plain_packet("p2")));
                 }(*f.sender),
                 asio::detached);
  settle(f.io);
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"p1", "p2"}));
}

TEST(ReceiveTurn, AFullChannelHoldsSendersBackAndLosesNothing) {
  SenderFixture f(2);
  f.pipeline.hold("x");
  auto x = f.send("x");  // holds the turn
  settle(f.io);
  std::vector<std::shared_ptr<bool>> rest;
  for (const char* t : {"q1", "q2", "q3", "q4"}) rest.push_back(f.send(t));
  settle(f.io);
  EXPECT_TRUE(*rest[0] && *rest[1]);
  // Two in the channel and one in the receive task's hands, waiting for the turn: the last waits for room.
  EXPECT_FALSE(*rest[3]);
  f.pipeline.open("x");
  settle(f.io);
  for (const auto& done : rest) EXPECT_TRUE(*done);
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"x", "q1", "q2", "q3", "q4"}));
  EXPECT_EQ(f.pipeline.most_active, 1);
}

TEST(ReceiveTurn, ASenderCancelledInTheMiddleOfItsPacketGivesTheTurnBack) {
  SenderFixture f;
  f.pipeline.hold("a");
  asio::cancellation_signal cancel;
  auto a = f.send("a", cancel.slot());
  settle(f.io);
  auto b = f.send("b");
  settle(f.io);
  EXPECT_EQ(f.pipeline.handled, std::vector<std::string>{"a"});
  cancel.emit(asio::cancellation_type::terminal);
  settle(f.io);
  EXPECT_FALSE(*a);
  EXPECT_EQ(f.pipeline.finished, std::vector<std::string>{"b"});
  // And the turn is free for the next idle send.
  f.pipeline.hold("c");
  auto c = f.send("c");
  settle(f.io);
  EXPECT_FALSE(*c);
  f.pipeline.open("c");
  settle(f.io);
  EXPECT_TRUE(*c);
}

// The hint lets a stage resume another task in place for a lone packet: it must hold only for a packet its own
// sender handles and says nothing follows, never for a queued one (its sender may be sending more right now).
TEST(ReceiveTurn, OnlyACallersOwnLastPacketIsHandledAsTheLastForNow) {
  using Follow = PacketSender::Follow;
  SenderFixture f;
  const struct {
    const char* text;
    Follow follow;
    bool last;
  } cases[] = {{"none", Follow::None, true}, {"more", Follow::More, false}, {"unknown", Follow::Unknown, false}};
  for (const auto& c : cases) {
    f.send(c.text, {}, c.follow);
    settle(f.io);
    EXPECT_EQ(f.pipeline.last_for_now.at(c.text), c.last) << c.text;
    EXPECT_FALSE(f.turn->handling_last_for_now()) << "still set after " << c.text;
  }
  // "held" keeps the turn, so "queued" goes through the channel and the receive task, hint or not.
  f.pipeline.hold("held");
  f.send("held", {}, Follow::None);
  settle(f.io);
  f.send("queued", {}, Follow::None);
  settle(f.io);
  f.pipeline.open("held");
  settle(f.io);
  EXPECT_TRUE(f.pipeline.last_for_now.at("held"));
  EXPECT_FALSE(f.pipeline.last_for_now.at("queued"));
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"none", "more", "unknown", "held", "queued"}));
  EXPECT_FALSE(f.turn->handling_last_for_now());
}

// The plain form keeps the turn's rules: it takes only an idle turn, holds it while its rest waits (another
// sender queues meanwhile and goes next), and gives it back when the rest ends, is cancelled or is dropped unrun.
TEST(ReceiveTurn, APlainHandlingTakesOnlyAnIdleTurnAndHoldsItWhileItsRestWaits) {
  SenderFixture f;
  auto a = f.send_now("a");
  settle(f.io);
  EXPECT_EQ(*a.how, "plain");
  EXPECT_TRUE(*a.done);
  f.pipeline.hold("b");
  auto b = f.send_now("b");
  settle(f.io);
  EXPECT_EQ(*b.how, "plain, rest");
  EXPECT_FALSE(*b.done);
  auto c = f.send_now("c");  // the turn is b's: c queues, and the receive task takes it after b
  auto d = f.send_now("d");
  settle(f.io);
  EXPECT_EQ(*c.how, "queued");
  EXPECT_EQ(*d.how, "queued");
  EXPECT_EQ(f.pipeline.handled, (std::vector<std::string>{"a", "b"}));
  f.pipeline.open("b");
  settle(f.io);
  EXPECT_TRUE(*b.done && *c.done && *d.done);
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(f.pipeline.most_active, 1);
  // Idle again: plain once more.
  auto e = f.send_now("e");
  settle(f.io);
  EXPECT_EQ(*e.how, "plain");
}

// Queued packets are handled by the same plain handler: one whose handling must wait holds the
// packets queued behind it until its rest has run, and every one is handled once, in order, one at a time.
TEST(ReceiveTurn, QueuedPacketsTakeThePlainHandlerAndWaitBehindARest) {
  SenderFixture f;
  f.pipeline.hold("q2");
  for (const char* text : {"q1", "q2", "q3"}) ASSERT_TRUE(f.sender->try_send(plain_packet(text)));
  settle(f.io);
  EXPECT_EQ(f.pipeline.handled, (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"q1"}));
  f.pipeline.open("q2");
  settle(f.io);
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(f.pipeline.plain_calls, 3);
  EXPECT_EQ(f.pipeline.most_active, 1);
  // The turn is free again: a connection's next packet is handled in its own task.
  auto d = f.send_now("d");
  settle(f.io);
  EXPECT_EQ(*d.how, "plain");
}

TEST(ReceiveTurn, ARestCancelledOrDroppedUnrunGivesTheTurnBack) {
  SenderFixture f;
  f.pipeline.hold("cancelled");
  asio::cancellation_signal cancel;
  auto a = f.send_now("cancelled", cancel.slot());
  settle(f.io);
  EXPECT_EQ(*a.how, "plain, rest");
  cancel.emit(asio::cancellation_type::terminal);
  settle(f.io);
  EXPECT_FALSE(*a.done);
  auto after = f.send_now("after cancel");
  settle(f.io);
  EXPECT_EQ(*after.how, "plain");
  // A rest its caller drops before awaiting it.
  f.pipeline.hold("dropped");
  {
    tunnel::ZCPacket p = plain_packet("dropped");
    ReceiveTurn::Rest rest;
    ASSERT_TRUE(f.sender->send_now(p, PacketSender::Follow::Unknown, rest));
    EXPECT_TRUE(rest.has_value());
  }
  settle(f.io);
  auto b = f.send_now("after drop");
  settle(f.io);
  EXPECT_EQ(*b.how, "plain");
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"after cancel", "after drop"}));
}

// Where send() would queue, send_now declines and leaves the packet as it was; and only a caller's own last packet
// is handled as the last for now, as with send().
TEST(ReceiveTurn, SendNowDeclinesWhereSendWouldQueueAndKeepsTheLastForNowRule) {
  struct Case {
    const char* name;
    bool serve, turn_busy, queued;
  };
  for (const Case& c : {Case{"no receive task", false, false, false}, Case{"turn held by another", true, true, false},
                        Case{"a packet queued before", true, false, true}}) {
    SenderFixture f(8, c.serve);
    if (c.turn_busy) {
      f.pipeline.hold("holder");
      f.send_now("holder");
      settle(f.io);
    }
    if (c.queued) {
      ASSERT_TRUE(f.sender->try_send(plain_packet("queued")));  // the receive task has not taken it yet
    }
    tunnel::ZCPacket p = plain_packet("mine");
    ReceiveTurn::Rest rest;
    EXPECT_FALSE(f.sender->send_now(p, PacketSender::Follow::None, rest)) << c.name;
    EXPECT_FALSE(rest.has_value()) << c.name;
    EXPECT_EQ(text_of(p), "mine") << c.name;
    if (c.turn_busy) f.pipeline.open("holder");
    settle(f.io);
  }
  SenderFixture f;
  using Follow = PacketSender::Follow;
  for (const auto& [text, follow, last] : {std::tuple{"none", Follow::None, true}, std::tuple{"more", Follow::More, false},
                                           std::tuple{"unknown", Follow::Unknown, false}}) {
    f.send_now(text, {}, follow);
    settle(f.io);
    EXPECT_EQ(f.pipeline.last_for_now.at(text), last) << text;
    EXPECT_FALSE(f.turn->handling_last_for_now()) << "still set after " << text;
  }
}

TEST(ReceiveTurn, TheReceiveTaskEndsWithTheLastSender) {
  SenderFixture f;
  auto a = f.send("a");
  settle(f.io);
  EXPECT_TRUE(*a);
  f.sender.reset();
  settle(f.io);
  EXPECT_TRUE(f.served);
}

}  // namespace
}  // namespace tarnwick::peers

// The receive turn: a sender handles its packet in its own task only while the receive task waits on an empty
// channel; packets are still handled one at a time, each once, each sender's in its order; a full channel still
// holds senders back; a sender cancelled in the middle of its packet gives the turn back; only a caller's own
// packet it says is its last for now is handled as such.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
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

tunnel::ZCPacket packet(const std::string& text) { return tunnel::ZCPacket::from_payload(text); }

std::string text_of(const tunnel::ZCPacket& p) {
  auto payload = p.payload();
  return std::string(payload.begin(), payload.end());
}

// What the handler saw, and gates that hold chosen packets in the middle of their handling.
struct Pipeline {
  std::vector<std::string> handled;  // in the order their handling began
  std::vector<std::string> finished;
  int active = 0, most_active = 0;
  std::map<std::string, std::shared_ptr<velmora::async::Notifier>> gates;
  const ReceiveTurn* turn = nullptr;
  std::map<std::string, bool> last_for_now;  // what the turn said while each packet was handled

  void hold(const std::string& text) { gates[text] = std::make_shared<velmora::async::Notifier>(); }
  void open(const std::string& text) { gates.at(text)->notify_one(); }

  ReceiveTurn::Handler handler() {
    return [this](tunnel::ZCPacket p) -> asio::awaitable<void> { return handle(text_of(p)); };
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

struct Fixture {
  asio::io_context io{1};
  Pipeline pipeline;
  std::shared_ptr<ReceiveTurn> turn = std::make_shared<ReceiveTurn>();
  std::optional<PacketSender> sender;
  bool served = false;

  explicit Fixture(std::size_t capacity = 8, bool serve = true) {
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
  ~Fixture() {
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
                     auto sent = co_await s.send(packet(t), f);
                     *d = static_cast<bool>(sent);
                   }(*sender, text, done, follow),
                   asio::bind_cancellation_slot(slot, asio::detached));
    return done;
  }
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> parked;
};

TEST(ReceiveTurn, AnIdleReceiveTaskLetsTheSenderHandleItsPacketInItsOwnTask) {
  Fixture f;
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
  Fixture f(8, false);
  f.pipeline.hold("a");
  auto a = f.send("a");
  settle(f.io);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(f.pipeline.handled.empty());
}

// Sender A holds the turn with a1 while B queues b1; A's next packet goes behind b1, and no two handlings overlap.
TEST(ReceiveTurn, OneAtATimeAndEachSendersPacketsInOrder) {
  Fixture f;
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
  Fixture f;
  asio::co_spawn(f.io,
                 [](PacketSender s) -> asio::awaitable<void> {
                   EXPECT_TRUE(s.try_send(packet("p1")));
                   EXPECT_TRUE(co_await s.send(packet("p2")));
                 }(*f.sender),
                 asio::detached);
  settle(f.io);
  EXPECT_EQ(f.pipeline.finished, (std::vector<std::string>{"p1", "p2"}));
}

TEST(ReceiveTurn, AFullChannelHoldsSendersBackAndLosesNothing) {
  Fixture f(2);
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
  Fixture f;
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
  Fixture f;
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

TEST(ReceiveTurn, TheReceiveTaskEndsWithTheLastSender) {
  Fixture f;
  auto a = f.send("a");
  settle(f.io);
  EXPECT_TRUE(*a);
  f.sender.reset();
  settle(f.io);
  EXPECT_TRUE(f.served);
}

}  // namespace
}  // namespace tarnwick::peers

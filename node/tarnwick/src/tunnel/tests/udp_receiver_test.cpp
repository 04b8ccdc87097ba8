// The UDP receiver's steps, run by the receive loop on loopback: it takes queued datagrams with recvmmsg and, once
// the socket was found empty, waits for readiness without asking the socket again. Every datagram must arrive once and in order, also when the
// next one comes after the loop found the socket empty, when its consumer made it wait in between (the connector's
// loop waiting for room in its tunnel's ring), and when several threads run the context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "tarnwick/tunnel/udp_receive_loop.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "udp_test_support.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace testing;

struct ContextKind {
  const char* name;
  int concurrency_hint;
};

void PrintTo(const ContextKind& kind, std::ostream* os) { *os << kind.name; }

class UdpReceiverTest : public ::testing::TestWithParam<ContextKind> {};

// A test's step for each batch the receiver takes (one take() that gave datagrams), with the receiver as it stands.
using OnBatch = std::function<void(const std::vector<ReceivedDatagram>&, const UdpReceiver&)>;

class EachBatch final : public UdpBatchConsumer {
 public:
  explicit EachBatch(OnBatch on_batch) : on_batch_(std::move(on_batch)) {}
  bool consume(std::vector<ReceivedDatagram>& batch, std::size_t& next, const UdpReceiver& receiver) override {
    on_batch_(batch, receiver);
    next = batch.size();
    return true;
  }
  void transient_error(const boost::system::error_code&) override {}

 private:
  OnBatch on_batch_;
};

// Runs the receive loop on `socket` until it stops; gives why it stopped.
asio::awaitable<UdpReceiveLoop::Stop> receive_each(UdpSocketPtr socket, OnBatch on_batch,
                                                   const velmora::async::Clock& clock = velmora::async::real_clock()) {
  auto loop = std::make_unique<UdpReceiveLoop>(std::move(socket), std::make_unique<EachBatch>(std::move(on_batch)), clock);
  loop = co_await UdpReceiveLoop::run(std::move(loop), asio::use_awaitable);
  co_return loop->stop();
}

TEST_P(UdpReceiverTest, EveryDatagramOnceAndInOrderAcrossBurstsAndPauses) {
  asio::io_context io(GetParam().concurrency_hint);
  auto socket = loopback_socket(io);
  const UdpEndpoint addr = socket->local_endpoint();
  Probe sender(io, "127.0.0.1");

  auto received = std::make_shared<std::vector<std::string>>();
  auto calls = std::make_shared<int>(0);
  auto loop = start(io, receive_each(socket, [received, calls](const auto& batch, const UdpReceiver&) {
    ++*calls;
    for (const auto& d : batch) received->push_back(text_of(d));
  }));
  settle(io);

  // Bursts below, at and above one call's batch, each sent while the loop waits on an empty socket.
  std::vector<std::string> sent;
  for (int burst : {1, 3, 31, 32, 33, 70, 1, 2}) {
    for (int i = 0; i < burst; ++i) {
      sent.push_back("d" + std::to_string(sent.size()));
      sender.send(Bytes(sent.back().begin(), sent.back().end()), addr);
    }
    settle(io);
    ASSERT_EQ(*received, sent) << "after a burst of " << burst;
  }
  EXPECT_FALSE(loop.done());
  // No batch came empty-handed: a burst of n costs at most n / 32 + 1 of them.
  EXPECT_LE(*calls, 1 + 3 + 1 + 1 + 2 + 3 + 1 + 1);
  socket->close();
  settle(io);
  ASSERT_TRUE(loop.done());
  EXPECT_EQ(loop.take(), UdpReceiveLoop::Stop::Failed);
}

// A lone datagram is one taken alone, with the socket found empty behind it, a quiet spell after the one before:
// only that one may have its consumer resumed in place (a ping); under a stream every wake-up goes through the queue.
TEST_P(UdpReceiverTest, OnlyADatagramTakenAloneAfterAQuietSpellIsLone) {
  asio::io_context io(GetParam().concurrency_hint);
  velmora::async::ManualClock clock;
  auto socket = loopback_socket(io);
  const UdpEndpoint addr = socket->local_endpoint();
  Probe sender(io, "127.0.0.1");
  auto lone = std::make_shared<std::vector<bool>>();
  auto loop = start(io, receive_each(
                           socket,
                           [lone](const auto&, const UdpReceiver& receiver) {
                             lone->push_back(receiver.lone_after_quiet());
                           },
                           clock));
  settle(io);
  const struct {
    const char* what;
    int datagrams;
    std::chrono::microseconds after;  // since the previous batch was taken
    bool lone;
  } cases[] = {
      {"the first", 1, std::chrono::microseconds(0), true},
      {"one right behind another", 1, std::chrono::microseconds(200), false},
      {"one after a quiet spell", 1, std::chrono::milliseconds(2), true},
      {"three at once after a quiet spell", 3, std::chrono::milliseconds(2), false},
      {"one after a quiet spell again", 1, std::chrono::milliseconds(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock.advance(c.after);
    lone->clear();
    for (int i = 0; i < c.datagrams; ++i) sender.send(Bytes{'d'}, addr);
    settle(io);
    ASSERT_EQ(lone->size(), 1u);  // one batch took them all
    EXPECT_EQ(lone->front(), c.lone);
  }
  socket->close();
  settle(io);
  ASSERT_TRUE(loop.done());
}

// While the socket still holds datagrams after a batch, the loop first lets the context run what was queued
// meanwhile (the connections' loops that consume the datagrams): a steady stream never keeps the thread to itself.
TEST_P(UdpReceiverTest, ATakeAfterAFullBatchLetsWorkQueuedMeanwhileRunFirst) {
  asio::io_context io(GetParam().concurrency_hint);
  auto socket = loopback_socket(io);
  const UdpEndpoint addr = socket->local_endpoint();
  Probe sender(io, "127.0.0.1");
  constexpr int kCount = 100;  // three full batches and a short one
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "d" + std::to_string(i);
    sender.send(Bytes(text.begin(), text.end()), addr);
  }

  struct Seen {
    std::vector<std::string> received;
    std::vector<bool> queued_work_ran;  // per batch after the first: did the work queued after the previous one run
  };
  auto seen = std::make_shared<Seen>();
  auto ran = std::make_shared<bool>(true);
  auto loop = start(io, receive_each(socket, [seen, ran, &io](const auto& batch, const UdpReceiver&) {
    if (!seen->received.empty()) seen->queued_work_ran.push_back(*ran);
    for (const auto& d : batch) seen->received.push_back(text_of(d));
    *ran = false;
    asio::post(io, [ran] { *ran = true; });
  }));
  settle(io);

  EXPECT_FALSE(loop.done());
  socket->close();
  settle(io);
  ASSERT_TRUE(loop.done());
  ASSERT_EQ(seen->received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen->received[i], "d" + std::to_string(i));
  ASSERT_GE(seen->queued_work_ran.size(), 3u);
  for (std::size_t i = 0; i < seen->queued_work_ran.size(); ++i) EXPECT_TRUE(seen->queued_work_ran[i]) << "batch " << i + 1;
}

// The connector's loop waits for room in the tunnel's receive ring when its reader lags; datagrams that arrive
// during that wait are reported ready while nobody waits for them, and must still be taken once the reader has
// made room. The far end is a plain socket sending one datagram per call, so every datagram is its own report.
TEST_P(UdpReceiverTest, DatagramsArrivingWhileTheConnectorWaitsForRingRoomAreTakenAfterwards) {
  asio::io_context io(GetParam().concurrency_hint);
  velmora::async::ManualClock clock;
  clock.attach(io);
  {
    Probe peer(io, "127.0.0.1");
    UdpTunnelConnector connector(Url::parse("udp://127.0.0.1:" + std::to_string(peer.local().port())).value(), clock);
    auto connected = start(io, connector.connect());
    settle(io);
    auto syn = peer.recv_all().at(0);
    const auto h = UDPTunnelHeader::read(syn.bytes.data());
    const std::uint64_t nonce = read_nonce(std::span<const std::uint8_t, 16>(syn.bytes.data(), 16));
    peer.send(make_sack(h.conn_id, nonce), syn.from);
    settle(io);
    ASSERT_TRUE(connected.done());
    auto tunnel = connected.take();
    ASSERT_TRUE(tunnel);
    auto [reader, writer] = tunnel.value()->split();

    std::vector<std::string> sent;
    auto send_down = [&](int count) {
      for (int i = 0; i < count; ++i) {
        sent.push_back("down " + std::to_string(sent.size()));
        peer.send(data_datagram(h.conn_id, sent.back()), syn.from);
        if (i % 32 == 31) settle(io);  // stay below the socket's receive buffer
      }
      settle(io);
    };
    send_down(static_cast<int>(kRingCapacity));  // the ring is full, and the socket was found empty after them
    send_down(3);  // taken from the socket; the loop waits for room with all three in its hands
    send_down(5);  // reach the socket while the loop waits
    std::vector<std::string> got;
    for (int round = 0; round < 10 && got.size() < sent.size(); ++round) {
      while (auto p = reader->try_next()) got.push_back(payload_text(*p));
      settle(io);
    }
    EXPECT_EQ(got, sent);
    ASSERT_TRUE(connector.last_connection_drops());
    EXPECT_EQ(common::debug_string(connector.last_connection_drops()->snapshot()), "{}");
  }
  settle(io);
  clock.detach(io);
}

// Four threads run the context (the loop on a strand) while a plain thread sends bursts with pauses: a readiness
// report taken by another thread's reactor pass while the loop was not waiting must not strand a datagram.
TEST(UdpReceiverThreads, EveryDatagramArrivesWhenSeveralThreadsRunTheContext) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto socket = std::make_shared<UdpSocket>(strand);
  socket->open(asio::ip::udp::v4());
  socket->bind(UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  const UdpEndpoint addr = socket->local_endpoint();
  constexpr int kDatagrams = 3000;
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  asio::co_spawn(strand,
                 receive_each(socket,
                              [&received, &in_order](const auto& batch, const UdpReceiver&) {
                                for (const auto& d : batch) {
                                  if (text_of(d) != std::to_string(received.load())) in_order = false;
                                  ++received;
                                }
                              }),
                 asio::detached);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  {
    asio::io_context plain;
    Probe sender(plain, "127.0.0.1");
    for (int i = 0; i < kDatagrams; ++i) {
      const std::string text = std::to_string(i);
      sender.send(Bytes(text.begin(), text.end()), addr);
      if (i % 7 == 6) std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 200 : 5));
      // Stay below the socket's receive buffer.
      while (i - received.load() > 100) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(received.load(), kDatagrams);
  EXPECT_TRUE(in_order.load());
  asio::post(strand, [socket] { socket->close(); });
  work.reset();
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Contexts, UdpReceiverTest,
                         ::testing::Values(ContextKind{"OneThread", 1},
                                           ContextKind{"AnyThreads", BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tarnwick::tunnel

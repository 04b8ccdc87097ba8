// The receive loop that waits by plain completion handlers, on loopback with a consumer that records what it is
// handed: how it stops and hands itself back (the socket closed, the caller cancelled, a datagram declined, the
// consumer throwing), that it goes on after a transient error and after a declined datagram in order, that
// cancelling it leaves other waits on a shared socket alone, and that destroying the context with the loop waiting
// frees the loop, its consumer and the waiting coroutine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/tunnel/udp_receive_loop.hpp"
#include "udp_test_support.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace testing;
using Stop = UdpReceiveLoop::Stop;

Bytes bytes_from_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What the consumer saw, kept beyond the consumer (which goes with the loop).
struct Record {
  std::vector<std::string> taken;
  std::vector<boost::system::error_code> transient;
  bool consumer_destroyed = false;
};

class Recorder final : public UdpBatchConsumer {
 public:
  // Declines the datagram `decline` (once), throws at `fail`.
  Recorder(std::shared_ptr<Record> record, std::string decline = {}, std::string fail = {})
      : record_(std::move(record)), decline_(std::move(decline)), fail_(std::move(fail)) {}
  ~Recorder() override { record_->consumer_destroyed = true; }

  bool consume(std::vector<ReceivedDatagram>& batch, std::size_t& next, const UdpReceiver&) override {
    for (; next < batch.size(); ++next) {
      const std::string text = text_of(batch[next]);
      if (text == fail_) throw std::runtime_error("consumer failed at " + text);
      if (text == decline_) {
        declined = text;
        decline_.clear();
        ++next;
        return false;
      }
      record_->taken.push_back(text);
    }
    return true;
  }
  void transient_error(const boost::system::error_code& ec) override { record_->transient.push_back(ec); }

  std::string declined;

 private:
  std::shared_ptr<Record> record_;
  std::string decline_;
  std::string fail_;
};

// How the loop came back to the coroutine that ran it.
struct Outcome {
  bool done = false;
  Stop stop = Stop::None;
  boost::system::error_code error;
  std::string thrown;  // what the coroutine caught from rethrow_if_cancelled_or_threw
  std::vector<std::string> declined;  // each datagram declined, finished by the coroutine (as the connector does)
  std::shared_ptr<Record> record;
};

// Runs the loop, finishing each declined datagram into the record, until it stops otherwise; `guard` lives in the
// coroutine's frame, so a test sees when the frame goes.
asio::awaitable<void> drive(UdpReceiveLoopPtr loop, std::shared_ptr<Outcome> out, std::shared_ptr<int> guard) {
  (void)guard;
  for (;;) {
    loop = co_await UdpReceiveLoop::run(std::move(loop), asio::use_awaitable);
    if (loop->stop() != Stop::Declined) break;
    auto& consumer = static_cast<Recorder&>(loop->consumer());
    out->declined.push_back(consumer.declined);
    out->record->taken.push_back(consumer.declined);
  }
  out->stop = loop->stop();
  out->error = loop->error();
  try {
    loop->rethrow_if_cancelled_or_threw();
  } catch (const std::exception& e) {
    out->thrown = e.what();
  }
  out->done = true;
}

struct Running {
  std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
  std::shared_ptr<int> guard = std::make_shared<int>(0);
  asio::cancellation_signal cancel;
};

void run_loop(asio::io_context& io, UdpSocketPtr socket, Running& r, std::string decline = {}, std::string fail = {}) {
  r.out->record = std::make_shared<Record>();
  auto loop = std::make_unique<UdpReceiveLoop>(socket, std::make_unique<Recorder>(r.out->record, decline, fail));
  asio::co_spawn(io, drive(std::move(loop), r.out, r.guard),
                 asio::bind_cancellation_slot(r.cancel.slot(), [](std::exception_ptr) {}));
}

TEST(UdpReceiveLoop, StopsAndHandsItselfBack) {
  struct Case {
    const char* name;
    // Done to the loop while it waits for the socket.
    void (*act)(UdpSocket& socket, Running& r);
    Stop stop;
    boost::system::error_code error;
    std::string thrown;
  };
  const Case cases[] = {
      {"socket closed", [](UdpSocket& s, Running&) { s.close(); }, Stop::Failed, asio::error::operation_aborted, ""},
      {"caller cancelled", [](UdpSocket&, Running& r) { r.cancel.emit(asio::cancellation_type::terminal); },
       Stop::Cancelled, {}, boost::system::system_error(asio::error::operation_aborted).what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto socket = loopback_socket(io);
    Probe sender(io, "127.0.0.1");
    Running r;
    run_loop(io, socket, r);
    sender.send(bytes_from_text("one"), socket->local_endpoint());
    settle(io);
    EXPECT_EQ(r.out->record->taken, std::vector<std::string>{"one"});
    EXPECT_FALSE(r.out->done);
    c.act(*socket, r);
    settle(io);
    ASSERT_TRUE(r.out->done);
    EXPECT_EQ(r.out->stop, c.stop);
    EXPECT_EQ(r.out->error, c.error);
    EXPECT_EQ(r.out->thrown, c.thrown);
    EXPECT_TRUE(r.out->record->consumer_destroyed);  // the loop went with the coroutine's end
    EXPECT_EQ(r.guard.use_count(), 1);
  }
}

// Cancelled while its turn is posted (the socket still held datagrams after a full batch), it stops at that turn.
// Run with a plain completion handler, so that the cancellation reaches the loop at once (a coroutine's is
// dispatched to its executor, behind the posted turn).
TEST(UdpReceiveLoop, ACancelWhileItsNextTurnIsPostedStopsItThere) {
  asio::io_context io(1);
  auto socket = loopback_socket(io);
  Probe sender(io, "127.0.0.1");
  auto record = std::make_shared<Record>();
  auto loop = std::make_unique<UdpReceiveLoop>(socket, std::make_unique<Recorder>(record));
  asio::cancellation_signal cancel;
  std::optional<Stop> stopped;
  UdpReceiveLoop::run(std::move(loop), asio::bind_cancellation_slot(cancel.slot(), [&](UdpReceiveLoopPtr back) {
                        stopped = back->stop();
                      }));
  settle(io);
  for (std::size_t i = 0; i < 2 * kUdpReceiveBatch; ++i) sender.send(bytes_from_text(std::to_string(i)), socket->local_endpoint());
  // Turns until the first batch was taken and the next turn is posted behind it.
  while (record->taken.empty()) {
    io.restart();
    ASSERT_EQ(io.run_one(), 1u);
  }
  const std::size_t taken = record->taken.size();
  EXPECT_LT(taken, 2 * kUdpReceiveBatch);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Stop::Cancelled);
  EXPECT_EQ(record->taken.size(), taken);
  EXPECT_TRUE(record->consumer_destroyed);  // the handler let the loop go
}

// A declined datagram is the caller's to finish; the loop then goes on with the rest of the batch and the socket,
// so every datagram is taken once and in order.
TEST(UdpReceiveLoop, ADeclinedDatagramIsFinishedByTheCallerAndTheRestFollowsInOrder) {
  asio::io_context io(1);
  auto socket = loopback_socket(io);
  Probe sender(io, "127.0.0.1");
  Running r;
  run_loop(io, socket, r, "b");
  for (const char* text : {"a", "b", "c", "d"}) sender.send(bytes_from_text(text), socket->local_endpoint());
  settle(io);
  sender.send(bytes_from_text("e"), socket->local_endpoint());
  settle(io);
  EXPECT_EQ(r.out->declined, std::vector<std::string>{"b"});
  EXPECT_EQ(r.out->record->taken, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_FALSE(r.out->done);
  r.cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(r.out->done);
}

TEST(UdpReceiveLoop, AConsumersExceptionReachesTheCaller) {
  asio::io_context io(1);
  auto socket = loopback_socket(io);
  Probe sender(io, "127.0.0.1");
  Running r;
  run_loop(io, socket, r, "", "bad");
  for (const char* text : {"good", "bad", "never"}) sender.send(bytes_from_text(text), socket->local_endpoint());
  settle(io);
  ASSERT_TRUE(r.out->done);
  EXPECT_EQ(r.out->stop, Stop::Threw);
  EXPECT_EQ(r.out->thrown, "consumer failed at bad");
  EXPECT_EQ(r.out->record->taken, std::vector<std::string>{"good"});
}

// A socket connected to a port nobody listens on gets the kernel's port-unreachable report as an error of its next
// receive: counted as transient, and the loop goes on to take what comes next.
TEST(UdpReceiveLoop, ATransientErrorIsReportedAndTheLoopGoesOn) {
  asio::io_context io(1);
  auto socket = loopback_socket(io);
  UdpEndpoint peer_addr;
  {
    Probe gone(io, "127.0.0.1");
    peer_addr = gone.local();
  }
  socket->connect(peer_addr);
  Running r;
  run_loop(io, socket, r);
  settle(io);
  socket->send(asio::buffer(std::string("to nobody")));
  settle(io);
  ASSERT_EQ(r.out->record->transient.size(), 1u);
  EXPECT_EQ(r.out->record->transient[0], boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
  EXPECT_FALSE(r.out->done);

  UdpSocket peer(io);
  peer.open(asio::ip::udp::v4());
  peer.bind(peer_addr);
  peer.send_to(asio::buffer(std::string("after")), socket->local_endpoint());
  settle(io);
  EXPECT_EQ(r.out->record->taken, std::vector<std::string>{"after"});
  r.cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(r.out->done);
}

// The loop stops its own wait only: another user's wait on the same socket stays and completes on the next datagram.
TEST(UdpReceiveLoop, CancellingItLeavesOtherWaitsOnTheSocket) {
  asio::io_context io(1);
  auto socket = loopback_socket(io);
  Probe sender(io, "127.0.0.1");
  Running r;
  run_loop(io, socket, r);
  settle(io);
  auto other = std::make_shared<std::optional<boost::system::error_code>>();
  socket->async_wait(UdpSocket::wait_read, [other](const boost::system::error_code& ec) { *other = ec; });
  r.cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(r.out->done);
  EXPECT_EQ(r.out->stop, Stop::Cancelled);
  EXPECT_FALSE(other->has_value());
  sender.send(bytes_from_text("late"), socket->local_endpoint());
  settle(io);
  ASSERT_TRUE(other->has_value());
  EXPECT_FALSE(**other);
}

// The context destroyed while the loop waits: the pending wait owned the loop, and through it the consumer and the
// waiting coroutine; all of them go, and the socket is held by nobody else.
TEST(UdpReceiveLoop, ADestroyedContextFreesTheWaitingLoopAndItsCaller) {
  Running r;
  std::weak_ptr<UdpSocket> weak_socket;
  {
    asio::io_context io(1);
    auto socket = loopback_socket(io);
    weak_socket = socket;
    Probe sender(io, "127.0.0.1");
    run_loop(io, socket, r, "never declined");
    sender.send(bytes_from_text("one"), socket->local_endpoint());
    settle(io);
    EXPECT_EQ(r.out->record->taken, std::vector<std::string>{"one"});
    EXPECT_GT(r.guard.use_count(), 1);
    socket.reset();
    EXPECT_FALSE(weak_socket.expired());  // the loop holds it
  }
  EXPECT_FALSE(r.out->done);
  EXPECT_TRUE(r.out->record->consumer_destroyed);
  EXPECT_EQ(r.guard.use_count(), 1);
  EXPECT_TRUE(weak_socket.expired());
}

}  // namespace
}  // namespace tarnwick::tunnel

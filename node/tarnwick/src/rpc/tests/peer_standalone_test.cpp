// The peer RPC manager over a fake peer network, and the standalone server over TCP.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "rpc_harness.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "tarnwick/rpc/standalone.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A peer network of fake transports: send puts the packet into the destination's inbox.
struct FakeNetwork {
  // Keyed by peer id. The network holds the sending halves, and each transport keeps the receiving
  // half of its own inbox.
  std::map<std::uint32_t, velmora::async::UnboundedSender<tunnel::ZCPacket>> inboxes;
  // How many of the next sends fail, whichever transport makes them; each failure counts it down
  // by one.
  int fail_next_sends = 0;
  // The destination of each attempted send in order, failed ones included.
  std::vector<std::uint32_t> sent_to;
};

// Joins the network in its constructor, so a peer can be reached as soon as its transport exists,
// even before its manager runs; packets sent until then wait in the inbox.
class FakeTransport final : public PeerRpcTransport {
 public:
  FakeTransport(std::uint32_t id, std::shared_ptr<FakeNetwork> net) : id_(id), net_(std::move(net)) {
    auto [tx, rx] = velmora::async::unbounded_channel<tunnel::ZCPacket>();
    // emplace leaves an existing entry as it is, so each peer id may be used only once per
    // network.
    net_->inboxes.emplace(id, std::move(tx));
    inbox_ = std::make_unique<velmora::async::Receiver<tunnel::ZCPacket>>(std::move(rx));
  }
  std::uint32_t my_peer_id() const override { return id_; }
  asio::awaitable<velmora::Result<void, common::CommonError>> send(tunnel::ZCPacket packet,
                                                                   std::uint32_t dst) override {
    // Recorded before the failure check, so that a lost packet shows up in the list too.
    net_->sent_to.push_back(dst);
    if (net_->fail_next_sends > 0) {
      --net_->fail_next_sends;
      co_return velmora::err(common::CommonError(common::CommonError::PeerNoConnectionError{dst}));
    }
    auto it = net_->inboxes.find(dst);
    // A destination without a transport is an error at the sender, unlike a lost reply, which
    // nobody reports.
    if (it == net_->inboxes.end()) co_return velmora::err(common::CommonError(common::CommonError::NotFound{}));
    (void)it->second.send(std::move(packet));
    co_return velmora::Result<void, common::CommonError>{};
  }
  asio::awaitable<velmora::Result<tunnel::ZCPacket, common::CommonError>> recv() override {
    // Looked at only on entry: a recv that is already waiting on the inbox does not notice a later
    // change.
    if (fail_recv_) co_return velmora::err(common::CommonError(common::CommonError::Unknown{}));
    auto p = co_await inbox_->recv();
    // An empty result means that the channel has ended, which is passed on as an error like any
    // other failed receive.
    if (!p) co_return velmora::err(common::CommonError(common::CommonError::Unknown{}));
    co_return std::move(p).value();
  }
  // Set by a test before the manager runs, so that the very first receive fails.
  bool fail_recv_ = false;

 private:
  std::uint32_t id_;
  std::shared_ptr<FakeNetwork> net_;
  std::unique_ptr<velmora::async::Receiver<tunnel::ZCPacket>> inbox_;
};

// Makes a fresh controller for each call, so that one call's time-out does not carry over to the
// next.
BaseController ctrl(std::int32_t timeout_ms = 2000) {
  BaseController c;
  c.timeout_ms = timeout_ms;
  return c;
}

TEST(PeerRpcManager, CallsCrossThePeerNetworkAndSurviveASendFailure) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto net = std::make_shared<FakeNetwork>();
    auto state = std::make_shared<TestServiceState>();
    {
      // Both managers live in this inner block so that their destructors have run, and logged,
      // before the drop lines are counted at the end.
      PeerRpcManager seven(std::make_shared<FakeTransport>(7, net), ex, clock);
      PeerRpcManager nine(std::make_shared<FakeTransport>(9, net), ex, clock);
      nine.server().registry()->register_service(std::make_shared<TestService>(state), "mesh");
      seven.run();
      nine.run();
      // The domain has to match the one the service was registered under on nine, here "mesh".
      auto client = seven.client().scoped(7, 9, "mesh");
      auto r = co_await client.call(ctrl(), "TestService", "echo", 1, url("over the mesh"));
      EXPECT_EQ(text_of(r.value()), "over the mesh");
      EXPECT_EQ(net->sent_to, (std::vector<std::uint32_t>{9, 7}));  // the request to 9, the reply to 7
      // One lost packet: that call times out, the next one works.
      net->fail_next_sends = 1;
      // The request to 9 uses up the single failure, so the counter is back at 0 for the next
      // call. The caller is not told of the failed send: it sees only its own 100 ms time-out,
      // while the cause goes to the log.
      auto lost = co_await client.call(ctrl(100), "TestService", "echo", 1, url("lost"));
      EXPECT_EQ(lost.error().kind, RpcErrorKind::Timeout);
      EXPECT_EQ(capture.count("send to rpc tspt error: " +
                              common::CommonError(common::CommonError::PeerNoConnectionError{9}).debug()),
                1u);
      auto again = co_await client.call(ctrl(), "TestService", "echo", 1, url("again"));
      EXPECT_EQ(text_of(again.value()), "again");
    }
    // Exactly one line for each manager: neither the lost packet nor the timed-out call ended one
    // early.
    EXPECT_EQ(capture.count("PeerRpcManager drop, my_peer_id: 7"), 1u);
    EXPECT_EQ(capture.count("PeerRpcManager drop, my_peer_id: 9"), 1u);
  }());
}

TEST(PeerRpcManager, AFailedReceiveEndsTheReceiveTaskForGood) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto net = std::make_shared<FakeNetwork>();
    auto state = std::make_shared<TestServiceState>();
    auto seven_transport = std::make_shared<FakeTransport>(7, net);
    // Has to be set before run, which starts the receive task; that task's first recv then fails
    // at once.
    seven_transport->fail_recv_ = true;
    PeerRpcManager seven(seven_transport, ex, clock);
    PeerRpcManager nine(std::make_shared<FakeTransport>(9, net), ex, clock);
    nine.server().registry()->register_service(std::make_shared<TestService>(state), "mesh");
    seven.run();
    nine.run();
    auto r = co_await seven.client().scoped(7, 9, "mesh").call(ctrl(150), "TestService", "echo", 1, url("x"));
    EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);  // the request went out, the reply can never come in
    // The service did run once, so sending still works on a manager whose receiving has ended.
    EXPECT_EQ(state->seen.size(), 1u);
  }());
}

// Admits everything or nothing, and counts closes.
class CountingHook final : public StandaloneClientHook {
 public:
  explicit CountingHook(bool admit) : admit_(admit) {}
  asio::awaitable<velmora::Result<std::optional<::common::TunnelInfo>, std::string>> on_new_client(
      std::optional<::common::TunnelInfo> info) override {
    // The error value is what refuses the client; the server logs it and does not count the
    // connection as live.
    if (!admit_) co_return velmora::err(std::string("not admitted"));
    co_return info;
  }
  asio::awaitable<void> on_client_closed(std::optional<::common::TunnelInfo>) override {
    ++closed;
    co_return;
  }
  // Raised once for each on_client_closed, so the tests can tell that an admitted client's end was
  // reported exactly once.
  int closed = 0;

 private:
  bool admit_;
};

// What a test needs to watch a running server. The state and the hook are shared with it, so they
// can still be read after the server alone has been reset.
struct Portal {
  std::shared_ptr<TestServiceState> state = std::make_shared<TestServiceState>();
  std::shared_ptr<CountingHook> hook;
  std::unique_ptr<StandaloneRpcServer> server;
  std::uint16_t port = 0;
};

// Returns once the server is listening, so a client may connect straight away. An empty
// receive_timeout gives the server no limit on silence.
asio::awaitable<Portal> start_portal(bool admit, std::optional<std::chrono::milliseconds> receive_timeout) {
  Portal p;
  p.hook = std::make_shared<CountingHook>(admit);
  auto listener = std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value());
  // Taken before the move, because the port has to be read from the listener after the server owns
  // it.
  auto* raw = listener.get();
  p.server = std::make_unique<StandaloneRpcServer>(std::move(listener), receive_timeout, p.hook,
                                                   co_await asio::this_coro::executor);
  p.server->registry().register_service(std::make_shared<TestService>(p.state), "");
  auto served = co_await p.server->serve();
  // EXPECT and not ASSERT, since a failing ASSERT does a plain return, which a coroutine may not
  // contain.
  EXPECT_TRUE(served);
  // The listener was opened on port 0, which lets tests run side by side; its real port is known
  // only after serve.
  p.port = *raw->local_url().port();
  co_return p;
}

// A management client: a bidirectional manager over a TCP tunnel to the portal.
asio::awaitable<std::unique_ptr<BidirectRpcManager>> portal_client(std::uint16_t port) {
  tunnel::TcpTunnelConnector c(tunnel::Url::parse("tcp://127.0.0.1:" + std::to_string(port)).value());
  auto t = co_await c.connect();
  // Held by pointer so that a test can close the connection at a moment of its choice by resetting
  // it.
  auto m = std::make_unique<BidirectRpcManager>(co_await asio::this_coro::executor);
  m->run_with_tunnel(std::move(t).value());
  co_return m;
}

TEST(StandaloneRpcServer, ServesClientsIndependently) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto portal = co_await start_portal(true, std::chrono::seconds(60));
    auto first = co_await portal_client(portal.port);
    auto second = co_await portal_client(portal.port);
    // A reply to each client proves that both sessions are up, so the count of 2 below needs no
    // pause.
    auto r1 = co_await first->client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("one"));
    auto r2 = co_await second->client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("two"));
    EXPECT_EQ(text_of(r1.value()), "one");
    EXPECT_EQ(text_of(r2.value()), "two");
    EXPECT_EQ(portal.server->live_clients(), 2u);
    first.reset();  // closing one does not disturb the other
    // The server learns of the close over a real TCP connection, so it needs a moment of real time
    // before the count drops.
    co_await velmora::async::real_clock().sleep_for(50ms);
    EXPECT_EQ(portal.server->live_clients(), 1u);
    EXPECT_EQ(portal.hook->closed, 1);
    auto r3 = co_await second->client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("still"));
    EXPECT_EQ(text_of(r3.value()), "still");
    // The service saw the connection's tunnel information.
    EXPECT_TRUE(portal.state->seen.back().tunnel_info != nullptr);
  }());
}

TEST(StandaloneRpcServer, RejectedAndSilentClients) {
  asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  run_test(io, [&]() -> asio::awaitable<void> {
    {
      // The refusing portal has its own block, so it is gone before the second portal starts.
      auto portal = co_await start_portal(false, std::nullopt);
      for (int i = 0; i < 3; ++i) {
        // Connecting works even for a client that will be refused, because the hook is asked only
        // after TCP has connected. The refusal therefore has to be read from the server's log and
        // count.
        auto c = co_await portal_client(portal.port);
        co_await velmora::async::real_clock().sleep_for(20ms);
      }
      // On a busy machine the refusals can come later than the pauses: wait for them with a deadline.
      for (int i = 0; i < 250 && (capture.count("standalone hook.on_new_client failed") < 3u ||
                                  portal.server->live_clients() != 0u);
           ++i) {
        // 250 rounds of 20 ms give about 5 seconds at most; the loop ends as soon as three
        // refusals are logged and no client is left.
        co_await velmora::async::real_clock().sleep_for(20ms);
      }
      EXPECT_EQ(capture.count("standalone hook.on_new_client failed"), 3u);
      EXPECT_EQ(portal.server->live_clients(), 0u);
    }
    // A client that stays silent longer than the receive time-out is disconnected.
    auto portal = co_await start_portal(true, std::chrono::milliseconds(1000));
    auto silent = co_await portal_client(portal.port);
    // 30 ms is far below the 1000 ms time-out, so the client must still be counted here.
    co_await velmora::async::real_clock().sleep_for(30ms);
    EXPECT_EQ(portal.server->live_clients(), 1u);
    // Again about 5 seconds at most, five times the time-out, so a slow machine does not fail the
    // test.
    for (int i = 0; i < 250 && portal.server->live_clients() != 0u; ++i) {
      co_await velmora::async::real_clock().sleep_for(20ms);
    }
    EXPECT_EQ(portal.server->live_clients(), 0u);
    // A client that the server itself disconnects is reported to the hook as well, and only once.
    EXPECT_EQ(portal.hook->closed, 1);
  }());
}

// A server that goes away (the node's portal at shutdown) stops its accept loop quietly: no error line, nothing on
// standard output. Its cancelled accept used to be reported as the loop's unexpected exit.
TEST(StandaloneRpcServer, AServerThatGoesAwayStopsWithoutAnErrorOrAStdoutLine) {
  asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto portal = co_await start_portal(true, std::chrono::seconds(60));
    auto client = co_await portal_client(portal.port);
    // A finished call shows that the server is accepting and serving before it is taken away.
    auto r = co_await client->client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("up"));
    EXPECT_EQ(text_of(r.value()), "up");
    ::testing::internal::CaptureStdout();
    // Destroys the server while its client is still connected. The captured output is read only
    // after run_test has returned, so anything the cancelled tasks print late is caught too.
    portal.server.reset();
  }());
  // run_test has let the cancelled tasks wind down.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Looks at every record of the whole run, so an error line with some other wording fails the
  // test as well.
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.level, velmora::log::Level::Error) << record.target << ": " << record.message;
  }
  EXPECT_EQ(capture.count("serve_loop exit unexpectedly"), 0u);
}

// A listener that fails its first accept, then hands out ring connections.
class FlakyListener final : public tunnel::TunnelListener {
 public:
  explicit FlakyListener(tunnel::Url url) : inner_(std::move(url)) {}
  asio::awaitable<tunnel::VoidResult> listen() override { return inner_.listen(); }
  asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> accept() override {
    // The flag is set before the error is returned, so exactly one accept fails and each later one
    // goes to the ring listener.
    if (!failed_once_) {
      failed_once_ = true;
      // The error a process gets from accept when it has run out of file descriptors, a failure
      // that can pass and is worth another try.
      co_return velmora::err(tunnel::io_error(boost::asio::error::no_descriptors));
    }
    co_return co_await inner_.accept();
  }
  tunnel::Url local_url() const override { return inner_.local_url(); }
  tunnel::TunnelConnCounterPtr get_conn_counter() const override { return inner_.get_conn_counter(); }

 private:
  tunnel::RingTunnelListener inner_;
  bool failed_once_ = false;
};

TEST(StandaloneRpcServer, AcceptFailureRestartsTheLoopAfterASecond) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ring = tunnel::Url::parse("ring://3fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5b").value();
    auto state = std::make_shared<TestServiceState>();
    // The server gets the manual clock, so the pause before the restart is measured on the same
    // clock as the sleeps below.
    StandaloneRpcServer server(std::make_unique<FlakyListener>(ring), std::nullopt, std::make_shared<CountingHook>(true),
                               ex, clock);
    server.registry().register_service(std::make_shared<TestService>(state), "");
    ::testing::internal::CaptureStdout();
    // serve succeeds although the first accept is going to fail: that failure belongs to the loop
    // in the background and is not returned here.
    EXPECT_TRUE(co_await server.serve());
    // Long enough for the first accept to fail, and well short of the one-second pause, so exactly
    // one exit is logged.
    co_await clock.sleep_for(50ms);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture.count("serve_loop exit unexpectedly"), 1u);
    // Only the start is compared, since the rest is the system's own text for the error.
    EXPECT_TRUE(out.starts_with("standalone serve_loop exit unexpectedly: TunnelError(\"io error: ")) << out;
    // Together with the 50 ms above this makes 1150 ms, just past the one-second pause, so the
    // loop is accepting again when the client connects.
    co_await clock.sleep_for(1100ms);
    tunnel::RingTunnelConnector connector(ring);
    auto t = co_await connector.connect();
    BidirectRpcManager client(ex, clock);
    client.run_with_tunnel(std::move(t).value());
    auto r = co_await client.client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("resumed"));
    EXPECT_EQ(text_of(r.value()), "resumed");
  }());
}

// A listener that hands out ring connections, except that its second accept waits for `fail_now` and then fails.
class FailOnSignalListener final : public tunnel::TunnelListener {
 public:
  explicit FailOnSignalListener(tunnel::Url url) : inner_(std::move(url)) {}
  asio::awaitable<tunnel::VoidResult> listen() override { return inner_.listen(); }
  asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> accept() override {
    // Counted before the comparison: accept 1 gives a connection, accept 2 waits and fails, and
    // accept 3 and later ones give connections again. So one client can be served before the
    // failure and another after it.
    if (++accepts_ == 2) {
      co_await fail_now.wait();
      co_return velmora::err(tunnel::io_error(boost::asio::error::no_descriptors));
    }
    co_return co_await inner_.accept();
  }
  tunnel::Url local_url() const override { return inner_.local_url(); }
  tunnel::TunnelConnCounterPtr get_conn_counter() const override { return inner_.get_conn_counter(); }
  // Public so that the test can trigger the failure through a pointer to the listener.
  velmora::async::Notifier fail_now;

 private:
  tunnel::RingTunnelListener inner_;
  int accepts_ = 0;
};

TEST(StandaloneRpcServer, AnAcceptFailureClosesTheRunsConnectionsAndTheyNoLongerCount) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ring = tunnel::Url::parse("ring://6b1f0c2e-4d7a-4f3b-8e21-9c5d7a0b3e14").value();
    auto state = std::make_shared<TestServiceState>();
    auto owned = std::make_unique<FailOnSignalListener>(ring);
    // Kept because the server owns the listener from here on; valid as long as the server lives.
    auto* listener = owned.get();
    StandaloneRpcServer server(std::move(owned), std::nullopt, std::make_shared<CountingHook>(true), ex, clock);
    server.registry().register_service(std::make_shared<TestService>(state), "");
    EXPECT_TRUE(co_await server.serve());

    // The coroutine reads ring, ex and clock through the lambda's captures, so the lambda is a
    // named local that outlives each dial.
    auto dial = [&]() -> asio::awaitable<std::unique_ptr<BidirectRpcManager>> {
      auto t = co_await tunnel::RingTunnelConnector(ring).connect();
      auto m = std::make_unique<BidirectRpcManager>(ex, clock);
      m->run_with_tunnel(std::move(t).value());
      co_return m;
    };
    auto first = co_await dial();
    // The call makes sure that the first connection is fully set up, and so counted, before the
    // accept is made to fail.
    auto r1 = co_await first->client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("one"));
    EXPECT_EQ(text_of(r1.value()), "one");
    EXPECT_EQ(server.live_clients(), 1u);

    ::testing::internal::CaptureStdout();
    // Ends the second accept with an error while the first connection is idle but open.
    listener->fail_now.notify_one();
    co_await clock.sleep_for(50ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture.count("serve_loop exit unexpectedly"), 1u);
    EXPECT_TRUE(out.starts_with("standalone serve_loop exit unexpectedly: ")) << out;
    // The run's connection is gone with it: it is no longer counted and it no longer answers.
    EXPECT_EQ(server.live_clients(), 0u);
    // The client object still exists, only its connection is gone. The 500 ms limit keeps the call
    // short if no error comes back sooner, and any kind of error will do.
    auto r2 = co_await first->client().scoped(0, 0, "").call(ctrl(500), "TestService", "echo", 1, url("two"));
    EXPECT_FALSE(r2);

    // The next run counts its own connections from there.
    co_await clock.sleep_for(1100ms);
    auto second = co_await dial();
    auto r3 = co_await second->client().scoped(0, 0, "").call(ctrl(), "TestService", "echo", 1, url("three"));
    EXPECT_EQ(text_of(r3.value()), "three");
    // One and not two: the first run's connection must not come back into the count.
    EXPECT_EQ(server.live_clients(), 1u);
  }());
}


// Records the thread of each call (1 where), blocks its thread until released (2 block), or waits without end until
// cancelled (3 park).
struct ThreadedState {
  // Guards where and released, which the service's calls use on session threads and the test uses
  // on its own.
  std::mutex mutex;
  // Notified when released is set, to wake a call that is blocking its thread.
  std::condition_variable changed;
  std::vector<std::thread::id> where;
  bool released = false;
  velmora::async::Notifier blocked;  // notified by a call as it blocks its thread
  velmora::async::Notifier parked;  // notified by a call as it parks
};

class ThreadedService final : public proto::Service {
 public:
  explicit ThreadedService(std::shared_ptr<ThreadedState> state) : state_(std::move(state)) {}
  const proto::ServiceInfo& service_info() const override {
    static const proto::MethodInfo methods[] = {
        {1, "Where", "where", &::common::Url::default_instance(), &::common::Url::default_instance()},
        {2, "Block", "block", &::common::Url::default_instance(), &::common::Url::default_instance()},
        {3, "Park", "park", &::common::Url::default_instance(), &::common::Url::default_instance()},
    };
    // Static, because the function returns a reference that has to stay valid after it ends.
    static const proto::ServiceInfo info{"ThreadedService", "ThreadedService", methods};
    return info;
  }
  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t index, BaseController, std::unique_ptr<google::protobuf::Message> request) override {
    // Each method answers with a copy of its request. The cast relies on the table above, which
    // names Url as the request type of all three methods.
    auto reply = std::make_unique<::common::Url>(static_cast<const ::common::Url&>(*request));
    if (index == 1) {
      // The lock is let go at the end of this branch, with no co_await in between, so it is never
      // held across a suspension.
      std::lock_guard lock(state_->mutex);
      state_->where.push_back(std::this_thread::get_id());
    } else if (index == 2) {
      // Tells the test first and blocks afterwards. A release that comes in between is not lost,
      // since the wait below checks the flag before it sleeps.
      state_->blocked.notify_one();
      std::unique_lock lock(state_->mutex);
      // Blocks the thread itself and not just this coroutine, so nothing else can run on it
      // meanwhile. The 10 s limit lets the thread go even if a failed test never releases it.
      state_->changed.wait_for(lock, 10s, [&] { return state_->released; });
    } else if (index == 3) {
      // Local to this call, so nobody else can notify it: the wait ends only when the call is
      // cancelled. Unlike block, it leaves the thread free.
      velmora::async::Notifier never;
      state_->parked.notify_one();
      co_await never.wait();
    }
    co_return std::unique_ptr<google::protobuf::Message>(std::move(reply));
  }

 private:
  std::shared_ptr<ThreadedState> state_;
};

struct ThreadedPortal {
  std::shared_ptr<ThreadedState> state = std::make_shared<ThreadedState>();
  // Separate from the state, so that a test can destroy the server and keep the state.
  std::unique_ptr<StandaloneRpcServer> server;
  std::uint16_t port = 0;
};

asio::awaitable<ThreadedPortal> start_threaded_portal(std::size_t threads) {
  ThreadedPortal p;
  auto listener = std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value());
  auto* raw = listener.get();
  p.server = std::make_unique<StandaloneRpcServer>(std::move(listener), std::chrono::seconds(60),
                                                   std::make_shared<CountingHook>(true),
                                                   co_await asio::this_coro::executor);
  // Set before serve, so that the first connection already gets a session thread.
  p.server->set_session_threads(threads);
  p.server->registry().register_service(std::make_shared<ThreadedService>(p.state), "");
  auto served = co_await p.server->serve();
  EXPECT_TRUE(served);
  p.port = *raw->local_url().port();
  co_return p;
}

// With session threads each connection is served on one of the server's threads, taken in turn: a call that holds
// its thread (a slow service) holds up no other connection, and the server's own executor serves none of them.
TEST(StandaloneRpcServer, SessionThreadsServeConnectionsApartSoOneHeldThreadHoldsUpNoOther) {
  asio::io_context io;
  // Compared at the end with the threads the service ran on.
  const auto test_thread = std::this_thread::get_id();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto portal = co_await start_threaded_portal(2);
    // With two threads taken in turn, the first two connections land on different ones.
    auto first = co_await portal_client(portal.port);
    auto second = co_await portal_client(portal.port);
    auto& state = *portal.state;
    // The first connection's call blocks its thread until released.
    auto held = velmora::async::spawn(
        co_await asio::this_coro::executor,
        [](BidirectRpcManager& m) -> proto::RpcTask<std::string> {
          // The lambda captures nothing and takes the manager as a parameter, because parameters
          // live on in the coroutine while the temporary lambda itself is gone after this
          // statement. The 10 s time-out lets the call outlast the steps below.
          co_return co_await m.client().scoped(0, 0, "").call(ctrl(10000), "ThreadedService", "block", 2, url("b"));
        }(*first),
        "held call");
    // Without this wait the next calls could run before the thread is really held, and the test
    // would prove nothing.
    auto blocked = co_await velmora::async::timeout(velmora::async::real_clock(), 10s, state.blocked.wait());
    EXPECT_TRUE(blocked) << "the blocking call never reached its service";
    // The second connection is served meanwhile, on another thread than the test's.
    auto served = co_await second->client().scoped(0, 0, "").call(ctrl(5000), "ThreadedService", "where", 1, url("w"));
    // The message is built only when the check fails, so error() is read only if there is an
    // error.
    EXPECT_TRUE(served) << debug_string(served.error());
    if (!(served)) co_return;
    EXPECT_EQ(text_of(served.value()), "w");
    // The short limit of 200 ms keeps the test quick, as the thread stays held until the release
    // below.
    auto first_where = co_await first->client().scoped(0, 0, "").call(ctrl(200), "ThreadedService", "where", 1,
                                                                        url("x"));
    // The first connection's thread is still held: its next call waits behind the blocked one and times out.
    EXPECT_FALSE(first_where);
    {
      std::lock_guard lock(state.mutex);
      // Changed under the mutex, so the blocked call cannot miss it between checking the flag and
      // going to sleep.
      state.released = true;
      state.changed.notify_all();
    }
    auto late = co_await held.join();
    // Two layers: whether the task itself finished, then whether its call succeeded.
    EXPECT_TRUE(late && *late);
    if (!(late && *late)) co_return;
    EXPECT_EQ(text_of(late->value()), "b");
    auto again = co_await first->client().scoped(0, 0, "").call(ctrl(5000), "ThreadedService", "where", 1, url("y"));
    EXPECT_TRUE(again);
    if (!(again)) co_return;
    // No co_await follows, so the lock is not held across a suspension.
    std::lock_guard lock(state.mutex);
    // At least two and not exactly two, because the call that timed out may still run once its
    // thread is free. The first entry comes from the second connection and the last from the first
    // one, whether that call ran or not.
    EXPECT_GE(state.where.size(), 2u);
    if (state.where.size() < 2u) co_return;
    EXPECT_NE(state.where.front(), test_thread);
    EXPECT_NE(state.where.back(), test_thread);
    EXPECT_NE(state.where.front(), state.where.back()) << "both connections were served on one thread";
  }());
}

// A server with session threads that goes while a call waits in its service: the server's end returns at once and
// closes the connection, and nothing it left behind runs afterwards.
TEST(StandaloneRpcServer, SessionThreadsEndWithTheServerWhileACallWaits) {
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto portal = co_await start_threaded_portal(3);
    auto client = co_await portal_client(portal.port);
    auto parked = velmora::async::spawn(
        co_await asio::this_coro::executor,
        [](BidirectRpcManager& m) -> proto::RpcTask<std::string> {
          co_return co_await m.client().scoped(0, 0, "").call(ctrl(3000), "ThreadedService", "park", 3, url("p"));
        }(*client),
        "parked call");
    // The server must not go before the call is inside the service, or the test would not cover a
    // waiting call.
    auto entered = co_await velmora::async::timeout(velmora::async::real_clock(), 10s, portal.state->parked.wait());
    EXPECT_TRUE(entered) << "the call never reached its service";
    const auto begin = std::chrono::steady_clock::now();
    portal.server.reset();
    // The parked call never finishes by itself, so a destructor that waited for it would not
    // return. The 5 s bound is loose on purpose, to allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    // Ends when the client's side sees its connection closed.
    auto closed = co_await velmora::async::timeout(velmora::async::real_clock(), 9s, client->wait());
    EXPECT_TRUE(closed) << "the connection outlived the server";
    auto ended = co_await velmora::async::timeout(velmora::async::real_clock(), 9s, parked.join());
    // Three layers: the join came in time, the task finished, and the call inside it gave an
    // error. Any error counts, the call's own 3000 ms time-out included.
    EXPECT_TRUE(ended && *ended && !**ended) << "the parked call did not end with an error";
  }());
}

}  // namespace
}  // namespace tarnwick::rpc

// An RPC call across two network namespaces on a veth pair: a standalone server in one, a client in the other.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rpc_harness.hpp"
#include "tarnwick/rpc/standalone.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/testing/netns.hpp"

namespace tarnwick::rpc {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Hands the tunnel information back unchanged as a success value, which lets the connection in,
// and does nothing on close, so the outcome of the test depends on the link and the call alone.
class AdmitAll final : public StandaloneClientHook {
 public:
  asio::awaitable<velmora::Result<std::optional<::common::TunnelInfo>, std::string>> on_new_client(
      std::optional<::common::TunnelInfo> info) override {
    co_return info;
  }
  asio::awaitable<void> on_client_closed(std::optional<::common::TunnelInfo>) override { co_return; }
};

TEST(NetnsRpc, CallAcrossAVethPair) {
  velmora::testing::NetLab lab;
  auto& a = lab.add_namespace("rpa");
  auto& b = lab.add_namespace("rpb");
  lab.add_veth(a, "veth-a", b, "veth-b");
  lab.add_address(a, "veth-a", "10.78.0.1/24");
  lab.add_address(b, "veth-b", "10.78.0.2/24");

  // Two signals cross between the threads: the port goes from the server's thread to the test's,
  // and client_done goes back, keeping the server alive until the client has its reply.
  std::promise<std::uint16_t> port_promise;
  auto port_future = port_promise.get_future();
  std::promise<void> client_done;
  auto client_done_future = client_done.get_future().share();
  auto state = std::make_shared<TestServiceState>();
  std::exception_ptr server_failure;
  std::thread server([&] {
    try {
      // A Linux network namespace belongs to a thread, so this moves only the server's thread. It
      // comes before the listener is made, because a socket stays in the namespace where it was
      // opened.
      b.enter();
      asio::io_context io;
      run_test(io, [&]() -> asio::awaitable<void> {
        auto listener = std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://10.78.0.2:0").value());
        // The server takes ownership of the listener below; this pointer stays usable as long as
        // portal lives.
        auto* raw = listener.get();
        StandaloneRpcServer portal(std::move(listener), std::chrono::seconds(60), std::make_shared<AdmitAll>(),
                                   co_await asio::this_coro::executor);
        portal.registry().register_service(std::make_shared<TestService>(state), "");
        auto served = co_await portal.serve();
        if (!served) throw std::runtime_error("serve: " + tunnel::display(served.error()));
        // The URL asks for port 0, so the port the system picked can be read only after serve has
        // succeeded.
        port_promise.set_value(*raw->local_url().port());
        // Polled with a zero wait, since blocking here would hold the thread that also has to
        // serve the client.
        while (client_done_future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
          co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10));
        }
      }());
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept and thrown
      // again after the join.
      server_failure = std::current_exception();
      try {
        // Port 0 wakes the test thread and tells it to skip the client. If the real port was
        // already sent, set_value throws, and the inner catch drops that exception.
        port_promise.set_value(0);
      } catch (...) {
      }
    }
  });

  std::uint16_t port = port_future.get();
  std::string reply;
  std::string remote_seen;
  if (port != 0) {
    a.in([&] {
      asio::io_context io;
      run_test(io, [&]() -> asio::awaitable<void> {
        tunnel::TcpTunnelConnector connector(
            tunnel::Url::parse("tcp://10.78.0.2:" + std::to_string(port)).value());
        auto t = co_await connector.connect();
        if (!t) throw std::runtime_error("connect: " + tunnel::display(t.error()));
        BidirectRpcManager client(co_await asio::this_coro::executor);
        client.run_with_tunnel(std::move(t).value());
        BaseController c;
        auto r = co_await client.client().scoped(0, 0, "").call(c, "TestService", "echo", 1, url(std::string(5000, 'n')));
        if (r) reply = r.value();
      }());
    });
  }
  // This has to come before the join: the server's loop ends only once this is set.
  client_done.set_value();
  server.join();
  if (server_failure) std::rethrow_exception(server_failure);
  EXPECT_EQ(text_of(reply), std::string(5000, 'n'));
  ASSERT_EQ(state->seen.size(), 1u);
  ASSERT_TRUE(state->seen[0].tunnel_info != nullptr);
  // Services see the server's own in-memory end, not the TCP link (that is what the admission hook reads).
  EXPECT_EQ(state->seen[0].tunnel_info->tunnel_type(), "ring");
}

}  // namespace
}  // namespace tarnwick::rpc

// Two nodes in network namespaces of their own, joined by a veth pair, over the UDP tunnel: the Noise handshake and
// admission on both sides, session traffic and pings; a wrong secret, a secure-mode mismatch and the legacy
// exchange; an nftables rule that drops everything closes the connection at the fifth failed ping. Sockets are made
// inside their namespaces, then everything runs on the test's io_context and manual clock.
#include "peer_test_support.hpp"

#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/settle.hpp"

#include <future>
#include <thread>

namespace tarnwick::peers {
namespace {

using namespace peer_testing;
namespace asio = boost::asio;

using velmora::testing::settle;

// Connects two peers over a real kernel link and checks how each handshake ends and what becomes
// of the connection. In the tests that use a Lab, one io_context drives both ends: coroutines are
// started detached, settle runs them, and their results are then read from shared slots. Time
// there moves when the test advances the manual clock. The TCP test instead gives the server a
// thread and an io_context of its own, runs in real time, and hands the listening port over
// through a promise. Both ways keep one order: namespaces and addresses, sockets inside them,
// handshake, then traffic.
template <class T>
struct Spawned {
  // Shared with the detached coroutine, so a Spawned that is dropped early still leaves the
  // coroutine a valid place to write.
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  // Also stays false when the coroutine ends by an exception, because asio::detached discards it.
  // A result that never comes therefore shows up as "not done".
  bool done() const { return value->has_value(); }
};

// Queues the coroutine and returns at once; called from outside the io_context, as here, nothing
// runs until settle or the clock drives it. T cannot be void, since the result is kept in an
// optional.
template <class T>
Spawned<T> start(asio::io_context& io, asio::awaitable<T> coro) {
  Spawned<T> s;
  // The lambda captures nothing and takes both values as parameters, because parameters are moved
  // into the coroutine frame. Captures would live in the temporary closure, which is gone before
  // the body runs.
  asio::co_spawn(io, [](asio::awaitable<T> c, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(c));
  }(std::move(coro), s.value), asio::detached);
  return s;
}

// Member order matters: na and nb are references obtained from lab, so lab has to be built before
// them and destroyed after them.
struct Lab {
  velmora::testing::NetLab lab;
  velmora::testing::NetNs& na = lab.add_namespace("pra");
  velmora::testing::NetNs& nb = lab.add_namespace("prb");
  asio::io_context io;
  velmora::async::ManualClock clock;
  Lab() {
    lab.add_veth(na, "veth-a", nb, "veth-b");
    lab.add_address(na, "veth-a", "10.79.0.1/24");
    lab.add_address(nb, "veth-b", "10.79.0.2/24");
    // Code that calls advance reads results right afterwards without a settle, so it relies on the
    // clock being attached to this io_context.
    clock.attach(io);
  }
  // Tests declare the Lab before their nodes and connections, so those are destroyed first, and
  // settle then runs the work they left behind. This happens in the body because io and clock
  // still exist here.
  ~Lab() {
    settle(io);
    clock.detach(io);
  }
  // A socket belongs to the network namespace it was created in, whichever thread uses it later.
  // That is why only the bind runs inside ns, while the I/O can run on the shared io_context. Port
  // 0 lets the kernel pick a free port.
  tunnel::UdpSocketPtr socket_in(velmora::testing::NetNs& ns, const std::string& ip) {
    return ns.in([&] {
      auto bound = tunnel::bind_udp_socket(io.get_executor(), tunnel::UdpEndpoint(asio::ip::make_address(ip), 0),
                                           tunnel::DeviceChoice::automatic(), true);
      if (!bound) throw std::runtime_error("bind in " + ns.name() + ": " + bound.error().message());
      return std::make_shared<tunnel::UdpSocket>(std::move(bound).value());
    });
  }
  // A UDP tunnel from namespace a to a listener in namespace b: (client end, server end).
  std::pair<tunnel::TunnelPtr, tunnel::TunnelPtr> udp_pair(std::unique_ptr<tunnel::UdpTunnelListener>& keep) {
    // The caller owns the listener through keep, so it lives on after this function together with
    // the server end accepted from it.
    keep = std::make_unique<tunnel::UdpTunnelListener>(tunnel::Url::parse("udp://10.79.0.2:0").value(), clock);
    keep->set_socket(socket_in(nb, "10.79.0.2"));
    auto listened = start(io, keep->listen());
    settle(io);
    EXPECT_TRUE(listened.done() && *listened.value);
    // The URL above still says port 0; the port the kernel chose is known only to the bound
    // socket.
    const auto port = keep->socket()->local_endpoint().port();
    tunnel::UdpTunnelConnector connector(tunnel::Url::parse("udp://10.79.0.2:" + std::to_string(port)).value(), clock);
    // Connect and accept are both queued before io runs, so neither end has to finish before the
    // other can start.
    auto connected = start(io, connector.connect_with_socket(socket_in(na, "10.79.0.1"), keep->socket()->local_endpoint()));
    auto accepted = start(io, keep->accept());
    settle(io);
    // The done checks come first because the second star dereferences the optional, which is empty
    // until the coroutine ends. The empty pair returned on failure is caught by the callers'
    // ASSERT on both tunnels.
    if (!connected.done() || !accepted.done() || !**connected.value || !**accepted.value) {
      ADD_FAILURE() << "no UDP tunnel between the namespaces";
      return {};
    }
    return {std::move(**connected.value).value(), std::move(**accepted.value).value()};
  }
};

// Runs both sides together and returns (client outcome, server outcome). The connections must stay
// alive until both coroutines have ended.
Outcome udp_handshake(Lab& lab, PeerConnPtr& client, PeerConnPtr& server) {
  auto c = start(lab.io, client->do_handshake_as_client());
  auto s = start(lab.io, server->do_handshake_as_server());
  settle(lab.io);
  // A refusal leaves the other side waiting for a message: its deadline passes on the manual clock.
  if (!c.done() || !s.done()) lab.clock.advance(std::chrono::seconds(6));
  // Still unfinished after the deadline has passed: both outcomes become an error, even if one
  // side did end. Its text matches no expectation in the tables, so the comparison fails with a
  // readable value instead of reading an empty slot.
  if (!c.done() || !s.done()) {
    ADD_FAILURE() << "handshake did not end";
    return {velmora::err(wait_resp_error("stuck")), velmora::err(wait_resp_error("stuck"))};
  }
  return {std::move(**c.value), std::move(**s.value)};
}

// Node a is the client and node b the server. The expected texts are compared with error_of, where
// "ok" stands for a handshake that succeeded.
struct Case {
  const char* name;
  NodeSpec a;
  NodeSpec b;
  std::string client_error;
  std::string server_error;
};

TEST(PeerNetns, HandshakesOverUdpBetweenNamespaces) {
  // In the mismatch case the server refuses the client's packet type at once, and over UDP the
  // client hears nothing of it. Its result is therefore the deadline, which passes only through
  // the clock advance in udp_handshake.
  const std::vector<Case> cases = {
      {"noise, same secret", {.peer_id = 1}, {.peer_id = 2}, "ok", "ok"},
      {"legacy", {.peer_id = 1, .secure = false}, {.peer_id = 2, .secure = false}, "ok", "ok"},
      {"wrong secret", {.peer_id = 1, .secret = "a"}, {.peer_id = 2, .secret = "b"},
       "wait resp error: authentication failed: invalid proof and unknown credential",
       "wait resp error: authentication failed: invalid proof and unknown credential"},
      {"secure-mode mismatch", {.peer_id = 1}, {.peer_id = 2, .secure = false}, "Timeout error: deadline has elapsed",
       "wait resp error: unexpected packet type during handshake: 13"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new Lab per case, so no socket, clock time or namespace carries over from the handshake
    // before.
    Lab lab;
    Node a = make_node(tc.a, lab.clock);
    Node b = make_node(tc.b, lab.clock);
    std::unique_ptr<tunnel::UdpTunnelListener> listener;
    auto [ta, tb] = lab.udp_pair(listener);
    ASSERT_TRUE(ta && tb);
    auto client = PeerConn::create(1, a.ctx, std::move(ta), std::nullopt, a.store, lab.io.get_executor());
    auto server = PeerConn::create(2, b.ctx, std::move(tb), std::nullopt, b.store, lab.io.get_executor());
    auto [c, s] = udp_handshake(lab, client, server);
    EXPECT_EQ(error_of(c), tc.client_error);
    EXPECT_EQ(error_of(s), tc.server_error);
    if (c && s) {
      // Neither connection was given the other's id at creation (both pass nullopt), so these ids
      // were learned in the handshake.
      EXPECT_EQ(client->peer_id(), std::optional<std::uint32_t>(2));
      EXPECT_EQ(server->peer_id(), std::optional<std::uint32_t>(1));
      EXPECT_EQ(client->get_conn_info().tunnel().tunnel_type(), "udp");
    }
  }
}

TEST(PeerNetns, AdmittedNodesTalkAndADroppedLinkClosesAtTheFifthFailedPing) {
  Lab lab;
  Node a = make_node({.peer_id = 1}, lab.clock);
  Node b = make_node({.peer_id = 2}, lab.clock);
  std::unique_ptr<tunnel::UdpTunnelListener> listener;
  auto [ta, tb] = lab.udp_pair(listener);
  ASSERT_TRUE(ta && tb);
  auto client = PeerConn::create(1, a.ctx, std::move(ta), 2, a.store, lab.io.get_executor());
  auto server = PeerConn::create(2, b.ctx, std::move(tb), std::nullopt, b.store, lab.io.get_executor());
  auto [c, s] = udp_handshake(lab, client, server);
  ASSERT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
  // Each node judges the connection against its own context, and only connections admitted on both
  // sides go on to the peer maps.
  ASSERT_TRUE(check_own_network_conn(*a.ctx, *client));
  ASSERT_TRUE(check_own_network_conn(*b.ctx, *server));

  auto [txa, rxa] = velmora::async::channel<tunnel::ZCPacket>(64);
  auto [txb, rxb] = velmora::async::channel<tunnel::ZCPacket>(64);
  auto map_a = std::make_shared<PeerMap>(std::move(txa), a.ctx, lab.io.get_executor(), 1);
  auto map_b = std::make_shared<PeerMap>(std::move(txb), b.ctx, lab.io.get_executor(), 2);
  auto added_a = start(lab.io, map_a->add_new_peer_conn(client));
  auto added_b = start(lab.io, map_b->add_new_peer_conn(server));
  settle(lab.io);
  ASSERT_TRUE(added_a.done() && *added_a.value && added_b.done() && *added_b.value);

  // Session traffic: encrypted on the wire, plain at the other node.
  auto packet = tunnel::ZCPacket::from_payload(std::string_view("across namespaces"));
  packet.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  // One settle covers the whole way: the send at node a, the trip over the veth pair and the
  // delivery into map_b's channel. The try_recv below does not wait, so the packet must be there
  // by then.
  auto sent = start(lab.io, map_a->send_msg_directly(std::move(packet), 2));
  settle(lab.io);
  ASSERT_TRUE(sent.done() && *sent.value);
  auto got = rxb.try_recv();
  ASSERT_TRUE(got);
  auto payload = got->payload();
  // 17 is the length of "across namespaces" (6 + 1 + 10). It is passed explicitly because the
  // payload is not null-terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()), 17), "across namespaces");
  EXPECT_EQ(got->peer_manager_header()->flags & tunnel::FLAG_ENCRYPTED, 0);

  // Pings run on their own: after a few seconds both sides have round trips and no loss.
  for (int i = 0; i < 4; ++i) lab.clock.advance(std::chrono::seconds(1));
  // A count above zero shows that pings really completed, so the loss of 0 below is not read from
  // an idle connection.
  EXPECT_GT(client->latency_window()->count(), 0u);
  EXPECT_EQ(client->loss_rate_percent(), 0u);
  EXPECT_FALSE(client->is_closed());

  // Everything dropped in namespace a from now on.
  velmora::testing::ProcessOptions rules;
  // The chain hangs on the input hook of namespace a and matches UDP with any non-zero source
  // port. Node a's pings still leave, but no answer and no other tunnel packet gets in, which is
  // what the closing message logged below speaks of.
  rules.stdin_text = "table inet dropall {\n  chain in { type filter hook input priority 0; udp sport != 0 drop; }\n}\n";
  auto loaded = lab.na.run({"nft", "-f", "-"}, rules);
  // If the rules did not load, the link would still work and the wait below would fail for a
  // misleading reason.
  ASSERT_EQ(loaded.exit_code, 0) << "nft (nftables): " << loaded.err;
  // Starts only now, so the counts below cover what is logged after the link was cut.
  velmora::log::ScopedLogCapture capture;
  // Steps of one second let ping timers and their deadlines fire in turn. The loop stops at the
  // close, or after 40 seconds of manual time.
  for (int i = 0; i < 40 && !client->is_closed(); ++i) lab.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->is_closed());
  EXPECT_EQ(capture.count("pingpong loss too much pingpong packet and no other ingress packets, closing the connection"),
            1u);
  EXPECT_GE(capture.count("pingpong task exit"), 1u);
  // The peer map learns of it: the connection leaves MeshPeer 2.
  settle(lab.io);
  // The entry for peer 2 is still in the map, since the result is dereferenced; only its
  // connections are gone.
  EXPECT_EQ(map_a->get_peer(2)->conn_count(), 0u);
}

// Each node on a thread of its own inside its namespace, over the TCP tunnel; the server hands on what it receives.
TEST(PeerNetns, NodesOnTheirOwnThreadsOverTcp) {
  // Differs from the UDP table in the client's result for the mismatch. When the server gives up,
  // its TCP connection closes, so the client sees the close at once instead of running into its
  // deadline.
  const std::vector<Case> cases = {
      {"noise, same secret", {.peer_id = 1}, {.peer_id = 2}, "ok", "ok"},
      {"legacy", {.peer_id = 1, .secure = false}, {.peer_id = 2, .secure = false}, "ok", "ok"},
      {"wrong secret", {.peer_id = 1, .secret = "a"}, {.peer_id = 2, .secret = "b"},
       "wait resp error: authentication failed: invalid proof and unknown credential",
       "wait resp error: authentication failed: invalid proof and unknown credential"},
      {"secure-mode mismatch", {.peer_id = 1}, {.peer_id = 2, .secure = false},
       "wait resp error: conn closed during wait handshake response",
       "wait resp error: unexpected packet type during handshake: 13"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::testing::NetLab lab;
    auto& na = lab.add_namespace("pta");
    auto& nb = lab.add_namespace("ptb");
    lab.add_veth(na, "veth-a", nb, "veth-b");
    lab.add_address(na, "veth-a", "10.80.0.1/24");
    lab.add_address(nb, "veth-b", "10.80.0.2/24");
    Node a = make_node(tc.a);
    Node b = make_node(tc.b);

    // Carries the port from the server thread to the client, which cannot build its URL before
    // that. The value 0 means that listening failed.
    std::promise<std::uint16_t> port_promise;
    auto port_future = port_promise.get_future();
    // Written by the server thread without a lock, as is delivered; both are read only after the
    // join. "not run" remains if the server never got as far as a handshake result.
    std::string server_result = "not run";
    std::vector<std::string> delivered;
    std::thread server([&] {
      // Moves this whole thread into the namespace, so the io_context and sockets made after it
      // belong there, and the test's own thread is unaffected.
      nb.enter();
      asio::io_context io;
      run_coro(io, [](Node& n, std::promise<std::uint16_t>& port, std::string& result,
                      std::vector<std::string>& seen) -> awaitable<void> {
        tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://10.80.0.2:0").value());
        if (!co_await listener.listen()) {
          // The promise has to be fulfilled on this path too, or the test would wait in
          // port_future.get() without end.
          port.set_value(0);
          co_return;
        }
        port.set_value(*listener.local_url().port());
        auto t = co_await listener.accept();
        if (!t) co_return;
        auto conn = PeerConn::create(2, n.ctx, std::move(t).value(), std::nullopt, n.store,
                                     co_await asio::this_coro::executor);
        auto done = co_await conn->do_handshake_as_server();
        result = error_of(done);
        if (!done) co_return;
        auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
        conn->start_recv_loop(std::move(tx), nullptr);
        // The one sender was moved into the connection, so recv yields no packet once the receive
        // loop has let go of it. That ends the server after the client has left.
        for (;;) {
          auto p = co_await rx.recv();
          if (!p) break;
          auto payload = p->payload();
          // The header's len gives the size of the text, here 8 for "over tcp".
          seen.emplace_back(reinterpret_cast<const char*>(payload.data()), p->peer_manager_header()->len);
        }
      }(b, port_promise, server_result, delivered), {.limit = std::chrono::seconds(30)});
    });
    const std::uint16_t port = port_future.get();
    std::string client_result = "not run";
    if (port != 0) {
      na.in([&] {
        asio::io_context io;
        run_coro(io, [](Node& n, std::uint16_t p, std::string& result) -> awaitable<void> {
          tunnel::TcpTunnelConnector connector(tunnel::Url::parse("tcp://10.80.0.2:" + std::to_string(p)).value());
          auto t = co_await connector.connect();
          if (!t) {
            result = "connect failed";
            co_return;
          }
          auto conn = PeerConn::create(1, n.ctx, std::move(t).value(), 2, n.store, co_await asio::this_coro::executor);
          auto done = co_await conn->do_handshake_as_client();
          result = error_of(done);
          if (!done) {
            // A client may fail right after queueing message 3: let it leave before the connection goes.
            co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(50));
            co_return;
          }
          auto packet = tunnel::ZCPacket::from_payload(std::string_view("over tcp"));
          packet.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
          (void)co_await conn->sink().send(std::move(packet));
          // Let the packet leave before the connection goes.
          co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(50));
        }(a, port, client_result), {.limit = std::chrono::seconds(30)});
      });
    }
    // The join has to come before the ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    server.join();
    ASSERT_NE(port, 0);
    EXPECT_EQ(client_result, tc.client_error);
    EXPECT_EQ(server_result, tc.server_error);
    // A refused handshake returns before the receive loop starts, so there is a delivery to check
    // only when both sides succeed.
    if (tc.client_error == "ok") {
      EXPECT_EQ(delivered, std::vector<std::string>{"over tcp"});
    }
  }
}

}  // namespace
}  // namespace tarnwick::peers

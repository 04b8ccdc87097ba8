// A - B - C over ring tunnels with real handshaken connections: A and C have no connection of their own and reach
// each other through B, which only forwards (a small forwarder of this test stands in for the peer manager's
// forwarding path). The relay session between A and C is agreed over B and protects the packets end to end.
#include "relay_test_support.hpp"

#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;
using namespace std::chrono_literals;

struct Forwarded {
  std::vector<tunnel::ZCPacket> packets;  // copies of what B passed on
  std::size_t for_b = 0;                  // packets addressed to B itself
};

// B's stand-in for the forwarding path: every packet for another peer goes on over B's connection to it.
awaitable<void> forward_all(velmora::async::Receiver<tunnel::ZCPacket>& rx, std::shared_ptr<PeerMap> map,
                            Forwarded& out) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    tunnel::ZCPacket packet = std::move(item).value();
    auto header = packet.peer_manager_header();
    if (!header) continue;
    if (header->to_peer_id == map->my_peer_id()) {
      ++out.for_b;
      continue;
    }
    out.packets.push_back(copy_packet(packet));
    (void)co_await map->send_msg_directly(std::move(packet), header->to_peer_id);
  }
}

awaitable<void> receive_all(RelayNode& node) {
  for (;;) {
    auto item = co_await node.self_packets->recv();
    if (!item) co_return;
    co_await node.receive(std::move(item).value());
  }
}

awaitable<bool> wait_for(std::function<bool()> done) {
  for (int i = 0; i < 500 && !done(); ++i) co_await velmora::async::real_clock().sleep_for(10ms);
  co_return done();
}

TEST(RelayOverRingTunnels, AAndCTalkThroughBWhichOnlyForwardsCiphertext) {
  velmora::log::ScopedLogCapture logs;
  boost::asio::io_context io;
  RelayNode a, b, c;
  a.node = make_node({.peer_id = 1});
  b.node = make_node({.peer_id = 2});
  c.node = make_node({.peer_id = 3});
  for (auto* n : {&a, &b, &c}) {
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(64);
    n->self_packets.emplace(std::move(rx));
    n->map = std::make_shared<PeerMap>(std::move(tx), n->node.ctx, io.get_executor(), n->id());
    n->map->add_route(n->route);
  }
  Pair ab = connect(io, a.node, b.node);
  auto [ab_client, ab_server] = handshake(io, ab);
  ASSERT_TRUE(ab_client && ab_server) << error_of(ab_client) << " / " << error_of(ab_server);
  Pair cb = connect(io, c.node, b.node);
  auto [cb_client, cb_server] = handshake(io, cb);
  ASSERT_TRUE(cb_client && cb_server) << error_of(cb_client) << " / " << error_of(cb_server);
  auto admit = [&](RelayNode& n, PeerConnPtr conn) {
    auto r = run_coro(io, n.map->add_new_peer_conn(std::move(conn)), {.after_done = velmora::testing::AfterDone::Stop});
    ASSERT_TRUE(r) << error_of(r);
  };
  admit(a, ab.client);
  admit(b, ab.server);
  admit(b, cb.server);
  admit(c, cb.client);

  a.route->set_next_hop(3, 2);
  c.route->set_next_hop(1, 2);
  a.route->set_peer_info(route_info(3, key_text(c.node.keys.public_key())));
  c.route->set_peer_info(route_info(1, key_text(a.node.keys.public_key())));
  a.relay = RelayPeerMap::create(a.map, nullptr, a.node.ctx, 1, a.node.store, io.get_executor());
  c.relay = RelayPeerMap::create(c.map, nullptr, c.node.ctx, 3, c.node.store, io.get_executor());

  Forwarded forwarded;
  velmora::async::spawn_detached(io.get_executor(), forward_all(*b.self_packets, b.map, forwarded), "b forwards");
  velmora::async::spawn_detached(io.get_executor(), receive_all(a), "a receives");
  velmora::async::spawn_detached(io.get_executor(), receive_all(c), "c receives");

  auto scenario = [](RelayNode& from_a, RelayNode& to_c) -> awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      auto sent = co_await from_a.relay->send_msg(data_packet(1, 3, "over-b-" + std::to_string(i)), 3,
                                                  NextHopPolicy::LeastHop);
      EXPECT_TRUE(sent) << error_of(sent);
    }
    bool arrived = co_await wait_for([&] { return to_c.received.delivered.size() == 3; });
    auto back = co_await to_c.relay->send_msg(data_packet(3, 1, "reply"), 1, NextHopPolicy::LeastHop);
    EXPECT_TRUE(back) << error_of(back);
    bool replied = co_await wait_for([&] { return from_a.received.delivered.size() == 1; });
    co_return arrived && replied;
  };
  ASSERT_TRUE(run_coro(io, scenario(a, c), {.after_done = velmora::testing::AfterDone::Stop}));
  EXPECT_EQ(c.received.delivered, (std::vector<std::string>{"over-b-0", "over-b-1", "over-b-2"}));
  EXPECT_EQ(a.received.delivered, (std::vector<std::string>{"reply"}));
  EXPECT_TRUE(a.received.errors.empty() && c.received.errors.empty());

  // What B passed on: the two handshake messages and four protected packets, nothing addressed to B.
  std::map<int, int> by_type;
  for (const auto& p : forwarded.packets) {
    auto h = *p.peer_manager_header();
    ++by_type[h.packet_type];
    if (h.packet_type == 6) {
      EXPECT_NE(h.flags & tunnel::FLAG_ENCRYPTED, 0);
      EXPECT_EQ(p.payload().size(), std::string("over-b-0").size() + kSecureTailLen - (h.from_peer_id == 3 ? 3 : 0));
    }
  }
  EXPECT_EQ(by_type, (std::map<int, int>{{6, 4}, {20, 1}, {21, 1}}));
  EXPECT_EQ(forwarded.for_b, 0u);
  // The senders' own connections left the relay-protected packets as they were (no second layer, checked by the
  // payload sizes above), without handing them to their session's cipher: no warning for a normal packet.
  EXPECT_EQ(logs.count("packet is already encrypted"), 0u);
  // B holds its own two sessions (with A and with C) and none of the key that A and C share.
  EXPECT_EQ(b.node.store->len(), 2u);
  const RootKey ac = a.node.store->get_session({3, "net"})->datagram().current_root_key();
  EXPECT_EQ(c.node.store->get_session({1, "net"})->datagram().current_root_key(), ac);
  EXPECT_NE(b.node.store->get_session({1, "net"})->datagram().current_root_key(), ac);
  EXPECT_NE(b.node.store->get_session({3, "net"})->datagram().current_root_key(), ac);
}

}  // namespace
}  // namespace tarnwick::peers

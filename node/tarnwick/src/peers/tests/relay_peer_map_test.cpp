// Relay sessions between two peers without a direct connection: the IK handshake carried by the next hop, the
// queue that waits for it, the retry back-off, the two-initiator rule, refused initiator keys and replies, relay
// datagrams with their direction bits and replay refusal, eviction; all on the manual clock.
#include "relay_test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;
using namespace std::chrono_literals;
using Mode = Wire::Mode;

bool has_text(const std::vector<std::string>& texts, std::string_view part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string message_of(const CommonResult<PeerSessionPtr>& r) { return r ? std::string("ok") : r.error().message(); }

ControlCounters counters_of(const RelayNode& n) { return ControlCounters::of(n.node.ctx->stats(), "net"); }

TEST(RelayPeerMap, QueuedPacketsLeaveInOrderOnceTheHandshakeIsDone) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 7}, {.peer_id = 3});
  p.wire->mode = Mode::Hold;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.send(p.a, p.c, "m" + std::to_string(i)));
  p.settle();
  EXPECT_EQ(p.a.relay->handshake_tasks_started(), 1u);
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 3u);
  EXPECT_TRUE(p.a.relay->has_pending_handshake(3));
  EXPECT_EQ(p.wire->sent.size(), 1u);  // msg1 only; data waits for the session

  p.wire->mode = Mode::Deliver;
  p.wire->release_held();
  p.settle();
  EXPECT_EQ(p.c.received.delivered, (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_TRUE(p.c.received.errors.empty()) << p.c.received.errors.front();
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 0u);
  EXPECT_FALSE(p.a.relay->has_pending_handshake(3));
  EXPECT_EQ(p.a.node.store->len(), 1u);
  EXPECT_EQ(p.c.node.store->len(), 1u);
  EXPECT_EQ(p.wire->count(7, 20), 1u);
  EXPECT_EQ(p.wire->count(3, 21), 1u);
  // What the next hop carried: protected end to end, the header naming the two end points.
  for (const auto& packet : p.wire->sent) {
    auto h = *packet.peer_manager_header();
    EXPECT_EQ(h.forward_counter, 1);
    if (h.packet_type != 6) continue;
    EXPECT_EQ(h.from_peer_id, 7u);
    EXPECT_EQ(h.to_peer_id, 3u);
    EXPECT_NE(h.flags & tunnel::FLAG_ENCRYPTED, 0);
    EXPECT_EQ(packet.payload().size(), 2 + kSecureTailLen);
  }

  // The responder's session serves the other direction at once.
  EXPECT_TRUE(p.send(p.c, p.a, "back"));
  p.settle();
  EXPECT_EQ(p.a.received.delivered, (std::vector<std::string>{"back"}));
  EXPECT_EQ(p.c.relay->handshake_tasks_started(), 0u);
  EXPECT_EQ(p.wire->count(3, 20), 0u);

  // A protected packet seen twice is refused the second time.
  tunnel::ZCPacket again = copy_packet(p.wire->sent.back());
  auto replayed = p.a.relay->decrypt_relay_packet(again);
  ASSERT_FALSE(replayed);
  EXPECT_NE(replayed.error().message().find("replay rejected"), std::string::npos) << replayed.error().message();
  EXPECT_EQ(p.a.node.store->get_session({3, "net"})->datagram().drops().get(DatagramDrop::Replay), 1u);

  // Handshake packets are control traffic of the network.
  EXPECT_EQ(counters_of(p.a).packets_tx.get(), 1u);
  EXPECT_EQ(counters_of(p.a).packets_rx.get(), 1u);
  EXPECT_EQ(counters_of(p.c).packets_rx.get(), 1u);
  EXPECT_EQ(counters_of(p.c).packets_tx.get(), 1u);
  EXPECT_EQ(counters_of(p.a).bytes_tx.get(), p.wire->sent.front().size());
}

TEST(RelayPeerMap, BothEndsUseOneDirectionBitPerDirection) {
  struct Case {
    std::uint32_t sender, receiver;
    std::uint8_t bit;
  };
  for (Case k : {Case{7, 3, 1}, Case{3, 7, 0}}) {
    SCOPED_TRACE(std::to_string(k.sender) + " -> " + std::to_string(k.receiver));
    velmora::async::ManualClock clock;
    RelayPair p(clock, {.peer_id = k.sender}, {.peer_id = k.receiver});
    ASSERT_TRUE(p.send(p.a, p.c, "first"));
    p.settle();
    ASSERT_EQ(p.c.received.delivered, (std::vector<std::string>{"first"}));
    p.wire->mode = Mode::Hold;
    ASSERT_TRUE(p.send(p.a, p.c, "second"));
    ASSERT_EQ(p.wire->held.size(), 1u);
    // The receiver's session refuses the packet under the other bit (nothing is marked), then opens it under the
    // expected one.
    tunnel::ZCPacket probe = copy_packet(p.wire->held.front());
    auto session = p.c.node.store->get_session({k.sender, "net"});
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->decrypt_packet(static_cast<std::uint8_t>(1 - k.bit), probe));
    tunnel::ZCPacket right = copy_packet(p.wire->held.front());
    EXPECT_TRUE(session->decrypt_packet(k.bit, right));
    EXPECT_EQ(payload_text(right), "second");
  }
}

TEST(RelayPeerMap, ANeverAnsweringResponderCostsThreeAttemptsThenBacksOff) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  p.wire->mode = Mode::Drop;
  const auto t0 = clock.now();
  ASSERT_TRUE(p.send(p.a, p.c, "x"));
  p.settle();
  auto msg1s = [&] { return p.wire->count(1, 20); };
  EXPECT_EQ(msg1s(), 1u);
  clock.advance(4999ms);
  EXPECT_TRUE(p.a.relay->has_pending_handshake(3));
  clock.advance(1ms);  // first attempt timed out at 5 s
  EXPECT_FALSE(p.a.relay->has_pending_handshake(3));
  EXPECT_EQ(p.a.relay->peer_state(3)->retry_after, t0 + 5200ms);
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 1u);
  clock.advance(199ms);
  EXPECT_EQ(msg1s(), 1u);
  clock.advance(1ms);  // 200 ms pause
  EXPECT_EQ(msg1s(), 2u);
  clock.advance(5000ms);
  EXPECT_EQ(p.a.relay->peer_state(3)->retry_after, t0 + 10600ms);
  clock.advance(399ms);
  EXPECT_EQ(msg1s(), 2u);
  clock.advance(1ms);  // 400 ms pause
  EXPECT_EQ(msg1s(), 3u);
  clock.advance(5000ms);  // third failure at 15.6 s: the queue goes, the back-off lasts 800 ms
  EXPECT_EQ(p.a.relay->peer_state(3)->retry_after, t0 + 16400ms);
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 0u);
  EXPECT_EQ(p.a.relay->peer_state(3)->last_active, t0);

  // Inside the back-off: the send succeeds, a task starts and ends at once, dropping the queue.
  clock.advance(500ms);
  ASSERT_TRUE(p.send(p.a, p.c, "y"));
  p.settle();
  EXPECT_EQ(p.a.relay->handshake_tasks_started(), 2u);
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 0u);
  EXPECT_EQ(msg1s(), 3u);
  // After it: a new handshake.
  clock.advance(300ms);
  ASSERT_TRUE(p.send(p.a, p.c, "z"));
  p.settle();
  EXPECT_EQ(msg1s(), 4u);
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 1u);
}

TEST(RelayPeerMap, FortyPacketsDuringAHandshakeKeepTheFirstThirtyTwoInOrder) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  p.wire->mode = Mode::Hold;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(p.send(p.a, p.c, "p" + std::to_string(i)));
  EXPECT_EQ(p.a.relay->pending_packet_count(3), kMaxPendingRelayPackets);
  EXPECT_EQ(p.a.relay->handshake_tasks_started(), 1u);
  p.wire->mode = Mode::Deliver;
  p.wire->release_held();
  p.settle();
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back("p" + std::to_string(i));
  EXPECT_EQ(p.c.received.delivered, expected);
}

TEST(RelayPeerMap, TwoPeersStartingAtOnceEndWithOneSessionEach) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  p.wire->mode = Mode::Hold;
  ASSERT_TRUE(p.send(p.a, p.c, "from-1"));
  ASSERT_TRUE(p.send(p.c, p.a, "from-3"));
  p.settle();
  ASSERT_EQ(p.wire->held.size(), 2u);
  // Both msg1 arrive before either reply leaves.
  p.wire->mode = Mode::Hold;
  p.wire->release_held();
  p.settle();
  // The smaller id kept its role; the larger one answered and its own attempt was cancelled.
  EXPECT_TRUE(has_text(p.a.received.errors, "bidirectional handshake race: we are initiator"));
  // The larger id answered (msg2) and flushed its own queue through the new session at once.
  ASSERT_EQ(p.wire->held.size(), 2u);
  EXPECT_EQ(p.wire->held[0].peer_manager_header()->packet_type, 21);
  EXPECT_EQ(p.wire->held[1].peer_manager_header()->from_peer_id, 3u);
  p.wire->mode = Mode::Deliver;
  p.wire->release_held();
  p.settle();
  EXPECT_EQ(p.c.received.delivered, (std::vector<std::string>{"from-1"}));
  // The larger id's flushed packet, right behind msg2, finds the session that msg2 made.
  EXPECT_EQ(p.a.received.delivered, (std::vector<std::string>{"from-3"}));
  EXPECT_TRUE(p.a.received.errors.size() == 1) << p.a.received.errors.back();
  clock.advance(200ms);  // the larger id's task tries again as initiator and is answered (Join)
  p.settle();
  EXPECT_EQ(p.wire->count(3, 20), 2u);
  EXPECT_EQ(p.wire->count(1, 21), 1u);
  EXPECT_EQ(p.a.node.store->len(), 1u);
  EXPECT_EQ(p.c.node.store->len(), 1u);
  EXPECT_EQ(p.a.node.store->get_session({3, "net"})->datagram().current_root_key(),
            p.c.node.store->get_session({1, "net"})->datagram().current_root_key());
  ASSERT_TRUE(p.send(p.a, p.c, "more"));
  ASSERT_TRUE(p.send(p.c, p.a, "more"));
  p.settle();
  EXPECT_EQ(p.c.received.delivered.back(), "more");
  EXPECT_EQ(p.a.received.delivered.back(), "more");
}

// The responder must find the initiator's key in its route record of the sender before anything is stored; a
// refused msg1 leaves the responder's store and its own attempt alone and sends nothing back.
TEST(RelayPeerMap, TheResponderRefusesAnInitiatorKeyItsRouteDoesNotRecord) {
  struct Case {
    std::string name;
    std::optional<std::string> recorded;  // the responder's route record of the initiator's key; none: no record
    std::string error;
    bool responder_attempt_waits;  // the responder's own attempt (which needs the same record) is in flight
  };
  const std::string other = key_text(noise::KeyPair::generate().public_key());
  const std::vector<Case> cases = {
      {"another key", other, "responder: initiator static pubkey mismatch for peer 1, expected 32 bytes, got 32 bytes", true},
      {"a short key", other.substr(0, 31),
       "responder: initiator static pubkey mismatch for peer 1, expected 31 bytes, got 32 bytes", false},
      {"an empty key", std::string(), "remote static pubkey not found", false},
      {"no record", std::nullopt, "route peer info not found", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    velmora::async::ManualClock clock;
    RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3}, 2, /*with_peer_infos=*/false);
    p.a.route->set_peer_info(route_info(3, key_text(p.c.node.keys.public_key())));
    if (k.recorded) p.c.route->set_peer_info(route_info(1, *k.recorded));
    // The responder has an attempt of its own towards the initiator in flight (its msg1 is lost).
    p.wire->mode_for = [](const tunnel::PeerManagerHeader& h) { return h.from_peer_id == 3 ? Mode::Drop : Mode::Deliver; };
    ASSERT_TRUE(p.send(p.c, p.a, "c-first"));
    ASSERT_TRUE(p.send(p.a, p.c, "a-data"));
    p.settle();
    EXPECT_TRUE(has_text(p.c.received.errors, k.error)) << (p.c.received.errors.empty() ? "" : p.c.received.errors[0]);
    EXPECT_EQ(p.c.node.store->len(), 0u);
    EXPECT_EQ(p.wire->count(3, 21), 0u);
    EXPECT_EQ(p.c.relay->has_pending_handshake(1), k.responder_attempt_waits);
    EXPECT_EQ(p.a.node.store->len(), 0u);
  }
}

// The test answers the initiator itself, as the responder would, with a msg2 changed by `edit`.
CommonResult<PeerSessionPtr> attempt_answered_by(
    RelayPair& p, std::function<void(peer_rpc::RelayNoiseMsg2Pb&, const peer_rpc::RelayNoiseMsg1Pb&)> edit) {
  p.wire->mode = Mode::Hold;
  auto responder = [](RelayPair& pair, std::function<void(peer_rpc::RelayNoiseMsg2Pb&, const peer_rpc::RelayNoiseMsg1Pb&)> change)
      -> awaitable<void> {
    while (pair.wire->held.empty()) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    tunnel::ZCPacket msg1_packet = std::move(pair.wire->held.front());
    pair.wire->held.pop_front();
    noise::HandshakeConfig config;
    config.params = noise::parse_params(noise::kRelayProtocol).value();
    config.initiator = false;
    config.prologue = noise::bytes_of_label(noise::kRelayPrologue);
    config.local_static = pair.c.node.keys;
    auto hs = noise::HandshakeState::create(std::move(config)).value();
    std::array<std::uint8_t, 4096> buffer;
    auto n = hs.read_message(msg1_packet.payload(), buffer);
    EXPECT_TRUE(n);
    auto msg1 = proto::decode<peer_rpc::RelayNoiseMsg1Pb>(
                    std::string_view(reinterpret_cast<const char*>(buffer.data()), *n))
                    .value();
    EXPECT_EQ(msg1.version(), 1u);
    EXPECT_FALSE(msg1.has_a_session_generation());
    peer_rpc::RelayNoiseMsg2Pb msg2;
    msg2.set_action(peer_rpc::PeerConnSessionActionPb(2));
    msg2.set_b_session_generation(5);
    msg2.set_root_key_32(std::string(32, '\x5a'));
    msg2.set_initial_epoch(0);
    *msg2.mutable_a_conn_id_echo() = msg1.a_conn_id();
    msg2.set_server_encryption_algorithm("aes-gcm");
    change(msg2, msg1);
    const std::string encoded = proto::encode(msg2);
    auto w = hs.write_message(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                                           encoded.size()),
                              buffer);
    EXPECT_TRUE(w);
    auto reply = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(buffer.data(), *w));
    reply.fill_peer_manager_header(3, 1, tunnel::PacketType::RelayHandshakeAck);
    auto handled = co_await pair.a.relay->handle_handshake_as_responder(std::move(reply));
    EXPECT_TRUE(handled);
  };
  auto [attempt, done] = run_coro(
      p.io, velmora::async::join(p.a.relay->handshake_session_once(3, NextHopPolicy::LeastHop), responder(p, edit)),
      {.after_done = velmora::testing::AfterDone::Stop});
  (void)done;
  return std::move(attempt);
}

TEST(RelayPeerMap, TheInitiatorChecksTheReplyBeforeItsStoreTakesIt) {
  using Edit = std::function<void(peer_rpc::RelayNoiseMsg2Pb&, const peer_rpc::RelayNoiseMsg1Pb&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // empty: the attempt succeeds
  };
  const std::vector<Case> cases = {
      {"echo missing", [](auto& m2, auto&) { m2.clear_a_conn_id_echo(); }, "relay msg2 conn_id_echo mismatch"},
      {"echo of another attempt", [](auto& m2, auto&) { m2.mutable_a_conn_id_echo()->set_part1(m2.a_conn_id_echo().part1() ^ 1); },
       "relay msg2 conn_id_echo mismatch"},
      {"unknown action", [](auto& m2, auto&) { m2.set_action(peer_rpc::PeerConnSessionActionPb(7)); }, "invalid session action"},
      // A root key of 31 bytes reaches the store as no key at all.
      {"31-byte root key", [](auto& m2, auto&) { m2.set_root_key_32(std::string(31, '\x5a')); }, "missing root_key"},
      {"join without a local session", [](auto& m2, auto&) { m2.set_action(peer_rpc::PeerConnSessionActionPb(0)); },
       "no local session for JOIN"},
      {"create", [](auto&, auto&) {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    velmora::async::ManualClock clock;
    RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
    auto result = attempt_answered_by(p, k.edit);
    if (k.error.empty()) {
      ASSERT_TRUE(result) << message_of(result);
      EXPECT_EQ((*result)->datagram().current_root_key(), RootKey{[] {
                  RootKey key;
                  key.fill(0x5a);
                  return key;
                }()});
      EXPECT_EQ((*result)->datagram().session_generation(), 5u);
      EXPECT_EQ(p.a.node.store->len(), 1u);
    } else {
      EXPECT_NE(message_of(result).find(k.error), std::string::npos) << message_of(result);
      EXPECT_EQ(p.a.node.store->len(), 0u);
    }
  }
}

TEST(RelayPeerMap, RepliesNobodyWaitsForAreDropped) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  auto stray = data_packet(3, 1, "not a noise message", tunnel::PacketType::RelayHandshakeAck);
  auto handled = run_coro(p.io, p.a.relay->handle_handshake_as_responder(std::move(stray)),
                          {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_TRUE(handled);
  EXPECT_EQ(p.a.node.store->len(), 0u);
  auto bare = tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::string_view("short")), tunnel::ZCPacketType::NIC);
  auto refused = run_coro(p.io, p.a.relay->handle_handshake_as_responder(std::move(bare)),
                          {.after_done = velmora::testing::AfterDone::Stop});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("packet without header"), std::string::npos);
}

TEST(RelayPeerMap, AProtectedPacketFromAPeerWithoutSessionStartsAHandshake) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  p.wire->mode = Mode::Hold;
  auto packet = data_packet(1, 3, "sealed?");
  packet.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
  auto r = p.c.relay->decrypt_relay_packet(packet);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("relay handshake in progress"), std::string::npos);
  EXPECT_EQ(payload_text(packet), "sealed?");
  p.settle();
  EXPECT_EQ(p.wire->count(3, 20), 1u);
  EXPECT_EQ(p.c.relay->handshake_tasks_started(), 1u);
  auto bare = tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::string_view("tiny")), tunnel::ZCPacketType::NIC);
  auto short_one = p.c.relay->decrypt_relay_packet(bare);
  ASSERT_FALSE(short_one);
  EXPECT_NE(short_one.error().message().find("packet without header"), std::string::npos);
}

// Any node can name any id as the sender of a protected packet for this node. Towards ids the route has no record
// of no handshake can succeed: none is tried and nothing of them stays behind, neither a back-off nor a per-peer
// lock, so a stream of made-up senders costs no waiting tasks and no entries until eviction.
TEST(RelayPeerMap, ProtectedPacketsFromSendersTheRouteDoesNotKnowLeaveNothingBehind) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  p.wire->mode = Mode::Hold;
  constexpr std::uint32_t kFirst = 1000, kCount = 200;
  for (std::uint32_t id = kFirst; id < kFirst + kCount; ++id) {
    auto packet = data_packet(id, 3, "sealed?");
    packet.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
    auto r = p.c.relay->decrypt_relay_packet(packet);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("relay handshake in progress"), std::string::npos);
  }
  p.settle();
  for (std::uint32_t id = kFirst; id < kFirst + kCount; ++id) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(p.c.relay->peer_state(id));
    EXPECT_FALSE(p.c.relay->has_handshake_lock(id));
    EXPECT_FALSE(p.c.relay->has_pending_handshake(id));
  }
  EXPECT_EQ(p.wire->count(3, 20), 0u);
  // A sender the route knows still gets its handshake.
  auto known = data_packet(1, 3, "sealed?");
  known.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
  ASSERT_FALSE(p.c.relay->decrypt_relay_packet(known));
  p.settle();
  EXPECT_EQ(p.wire->count(3, 20), 1u);
  EXPECT_TRUE(p.c.relay->has_pending_handshake(1));
}

TEST(RelayPeerMap, WithoutSecureModePacketsTravelInClear) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1, .secure = false}, {.peer_id = 3, .secure = false});
  ASSERT_TRUE(p.send(p.a, p.c, "plain"));
  p.settle();
  ASSERT_EQ(p.wire->sent.size(), 1u);
  EXPECT_EQ(payload_text(p.wire->sent[0]), "plain");
  EXPECT_EQ(p.wire->sent[0].peer_manager_header()->flags & tunnel::FLAG_ENCRYPTED, 0);
  EXPECT_EQ(p.c.received.delivered, (std::vector<std::string>{"plain"}));
  EXPECT_EQ(p.a.relay->handshake_tasks_started(), 0u);
  auto junk = tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::string_view("x")), tunnel::ZCPacketType::NIC);
  auto r = p.c.relay->decrypt_relay_packet(junk);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(RelayPeerMap, NextHopsComeFromThePeerMapThenTheForeignNetworkClient) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1, .secure = false}, {.peer_id = 3, .secure = false});
  auto send_via = [&](std::shared_ptr<RelayPeerMap> relay, std::uint32_t dst) {
    return run_coro(p.io, relay->send_via_next_hop(data_packet(1, dst, "x"), dst, NextHopPolicy::LeastHop),
                    {.after_done = velmora::testing::AfterDone::Stop});
  };
  auto no_route = send_via(p.a.relay, 42);
  ASSERT_FALSE(no_route);
  EXPECT_NE(no_route.error().message().find("next hop not found in route for peer 42"), std::string::npos);
  // Without a foreign-network client a next hop that is no direct peer is refused.
  auto alone = RelayPeerMap::create(p.a.map, nullptr, p.a.node.ctx, 1, p.a.node.store, p.io.get_executor());
  auto no_conn = send_via(alone, 3);
  ASSERT_FALSE(no_conn);
  EXPECT_NE(no_conn.error().message().find("next hop not found in direct peer map: 2"), std::string::npos);
  // The node itself as next hop: handed to its own receive channel.
  p.a.route->set_next_hop(5, 1);
  EXPECT_TRUE(send_via(p.a.relay, 5));
  p.settle();
  EXPECT_TRUE(p.a.self_packets->try_recv());
}

TEST(RelayPeerMap, EvictionForgetsPeersIdleForMoreThanAMinuteButKeepsTheirSessions) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  ASSERT_TRUE(p.send(p.a, p.c, "hello"));
  p.settle();
  ASSERT_EQ(p.c.received.delivered.size(), 1u);
  EXPECT_TRUE(p.a.relay->has_handshake_lock(3));
  clock.advance(60s);
  p.a.relay->evict_stale_sessions();
  EXPECT_TRUE(p.a.relay->peer_state(3));
  clock.advance(1ms);
  p.a.relay->evict_stale_sessions();
  EXPECT_FALSE(p.a.relay->peer_state(3));
  EXPECT_FALSE(p.a.relay->has_handshake_lock(3));
  // The session stayed in the store: the next send uses it without a handshake.
  ASSERT_TRUE(p.send(p.a, p.c, "again"));
  p.settle();
  EXPECT_EQ(p.c.received.delivered.back(), "again");
  EXPECT_EQ(p.a.relay->handshake_tasks_started(), 1u);
  EXPECT_EQ(p.wire->count(1, 20), 1u);
  EXPECT_TRUE(p.a.relay->peer_state(3));
}

TEST(RelayPeerMap, EvictionEndsAnAttemptInFlight) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  velmora::log::ScopedLogCapture logs;
  p.wire->mode = Mode::Drop;
  ASSERT_TRUE(p.send(p.a, p.c, "lost"));  // last use now; three attempts fail within 15.6 s
  clock.advance(59s);
  EXPECT_FALSE(p.a.relay->has_pending_handshake(3));
  ASSERT_FALSE(p.a.relay->get_or_start_session(3, NextHopPolicy::LeastHop));  // does not count as use
  p.settle();
  EXPECT_TRUE(p.a.relay->has_pending_handshake(3));
  clock.advance(1001ms);
  p.a.relay->evict_stale_sessions();
  EXPECT_FALSE(p.a.relay->has_pending_handshake(3));
  EXPECT_FALSE(p.a.relay->has_handshake_lock(3));
  EXPECT_EQ(p.a.relay->pending_packet_count(3), 0u);
  p.settle();
  bool cancelled = false;
  for (const auto& record : logs.records()) {
    if (record.message == "handshake_session_once" && record.field("return").find("relay handshake canceled") != std::string::npos) {
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace tarnwick::peers

// Peer connections over ring tunnel pairs: both handshake forms end to end, their refusals, the records a
// handshake leaves, and an admitted pair's traffic (pings, session datagrams, replays, forged senders).
#include "peer_test_support.hpp"

#include "tarnwick/peers/receive_burst.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;

TEST(PeerConnHandshake, NoiseInTheSameNetworkConfirmsTheSecretOnBothSides) {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 11});
  Node b = make_node({.peer_id = 22});
  Pair p = connect(io, a, b, 22);
  auto [c, s] = handshake(io, p);
  ASSERT_TRUE(c) << error_of(c);
  ASSERT_TRUE(s) << error_of(s);

  auto cr = p.client->noise_result().value();
  auto sr = p.server->noise_result().value();
  EXPECT_EQ(cr.peer_id, 22u);
  EXPECT_EQ(sr.peer_id, 11u);
  EXPECT_EQ(cr.secure_auth_level, SecureAuthLevel::NetworkSecretConfirmed);
  EXPECT_EQ(sr.secure_auth_level, SecureAuthLevel::NetworkSecretConfirmed);
  EXPECT_EQ(cr.peer_identity_type, PeerIdentityType::Admin);
  EXPECT_EQ(sr.peer_identity_type, PeerIdentityType::Admin);
  EXPECT_EQ(cr.handshake_hash, sr.handshake_hash);
  EXPECT_EQ(cr.handshake_hash.size(), 32u);
  EXPECT_EQ(cr.remote_static_pubkey, key_text(b.keys.public_key()));
  EXPECT_EQ(sr.remote_static_pubkey, key_text(a.keys.public_key()));
  EXPECT_EQ(cr.local_static_pubkey, sr.remote_static_pubkey);
  EXPECT_EQ(sr.secret_digest, cr.secret_digest);
  EXPECT_TRUE(sr.client_secret_proof.has_value());
  EXPECT_FALSE(cr.client_secret_proof.has_value());
  EXPECT_EQ(cr.remote_encrypt_algo, "aes-gcm");
  EXPECT_EQ(sr.remote_encrypt_algo, "aes-gcm");

  // One session each, under (peer, own network), with the same root key.
  ASSERT_TRUE(cr.session && sr.session);
  EXPECT_EQ(a.store->get_session({22, "net"}), cr.session);
  EXPECT_EQ(b.store->get_session({11, "net"}), sr.session);
  EXPECT_EQ(cr.session->datagram().current_root_key(), sr.session->datagram().current_root_key());
  EXPECT_EQ(cr.session->datagram().session_generation(), sr.session->datagram().session_generation());
  EXPECT_EQ(p.client->session(), cr.session);

  // info: the server's id and name; the client's own digest, as it sent it.
  auto ci = p.client->info().value();
  EXPECT_EQ(ci.my_peer_id(), 22u);
  EXPECT_EQ(ci.network_name(), "net");
  EXPECT_EQ(ci.magic(), kHandshakeMagic);
  EXPECT_EQ(ci.network_secret_digest(), cr.secret_digest);
  EXPECT_EQ(p.client->is_client(), std::optional<bool>(true));
  EXPECT_EQ(p.server->is_client(), std::optional<bool>(false));

  auto info = p.client->get_conn_info();
  EXPECT_EQ(info.peer_id(), 22u);
  EXPECT_EQ(info.noise_remote_static_pubkey(), key_text(b.keys.public_key()));
  EXPECT_EQ(info.secure_auth_level(), peer_rpc::SecureAuthLevel(3));
  EXPECT_TRUE(info.is_client());
  EXPECT_FALSE(info.is_closed());
  EXPECT_EQ(p.client->debug_string().find("s3cret"), std::string::npos);

  // Counted: three Noise messages in all, under the network's name.
  auto counters = ControlCounters::of(a.ctx->stats(), "net");
  EXPECT_EQ(counters.packets_tx.get(), 2u);
  EXPECT_EQ(counters.packets_rx.get(), 1u);
}

TEST(PeerConnHandshake, ASecondHandshakeJoinsTheLiveSessionAndAThirdPartyCannotTakeIt) {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 11});
  Node b = make_node({.peer_id = 22});
  Pair first = connect(io, a, b, 22);
  auto [c1, s1] = handshake(io, first);
  ASSERT_TRUE(c1 && s1);
  Pair second = connect(io, a, b, 22);
  auto [c2, s2] = handshake(io, second);
  ASSERT_TRUE(c2) << error_of(c2);
  ASSERT_TRUE(s2) << error_of(s2);
  // The client claimed the live generation: both connections share one session per side.
  EXPECT_EQ(second.client->session(), first.client->session());
  EXPECT_EQ(second.server->session(), first.server->session());

  // Another key claiming peer id 11 in the same network, without the secret: refused, and the store keeps the
  // live session unchanged.
  Node intruder = make_node({.peer_id = 11, .secret = "guess"});
  intruder.store = std::make_shared<PeerSessionStore>(velmora::async::real_clock());
  const auto root_before = first.server->session()->datagram().current_root_key();
  Pair forged = connect(io, intruder, b, 22);
  auto [c3, s3] = handshake(io, forged);
  // Its key differs from the one the live session recorded: refused before the secret is even looked at.
  EXPECT_EQ(error_of(s3), "anyhow error: peer static pubkey mismatch");
  EXPECT_FALSE(c3);
  EXPECT_EQ(b.store->get_session({11, "net"}), first.server->session());
  EXPECT_EQ(first.server->session()->datagram().current_root_key(), root_before);
}

struct RefusalCase {
  const char* name;
  NodeSpec client;
  NodeSpec server;
  std::string client_error;  // "" when the client may fail any way (it loses its peer)
  std::string server_error;
};

TEST(PeerConnHandshake, RefusalsCarryTheirTexts) {
  const std::vector<RefusalCase> cases = {
      {"wrong secret", {.peer_id = 1, .secret = "a"}, {.peer_id = 2, .secret = "b"},
       "wait resp error: authentication failed: invalid proof and unknown credential",
       "wait resp error: authentication failed: invalid proof and unknown credential"},
      {"server without a secret cannot confirm", {.peer_id = 1}, {.peer_id = 2, .secret = std::nullopt}, "",
       "wait resp error: authentication failed: invalid proof and unknown credential"},
      {"noise to a node without secure mode", {.peer_id = 1}, {.peer_id = 2, .secure = false}, "",
       "wait resp error: unexpected packet type during handshake: 13"},
      {"self connection", {.peer_id = 5}, {.peer_id = 5},
       "wait resp error: peer id conflict, are you connecting to yourself?", "wait resp error: peer id conflict"},
      {"legacy self connection", {.peer_id = 5, .secure = false}, {.peer_id = 5, .secure = false},
       "wait resp error: peer id conflict, are you connecting to yourself?", "wait resp error: peer id conflict"},
      {"tailless cipher", {.peer_id = 1, .algorithm = "xor"}, {.peer_id = 2, .algorithm = "xor"}, "",
       "anyhow error: encrypt algorithm without authentication tail cannot carry a secure session"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    Node a = make_node(tc.client);
    Node b = make_node(tc.server);
    Pair p = connect(io, a, b);
    auto [c, s] = handshake(io, p);
    EXPECT_FALSE(c && s);
    if (!tc.client_error.empty()) {
      EXPECT_EQ(error_of(c), tc.client_error);
    }
    if (!tc.server_error.empty()) {
      EXPECT_EQ(error_of(s), tc.server_error);
    }
  }
}

TEST(PeerConnHandshake, AnotherNetworkIsASharedNodeForTheClientAndUnauthenticated) {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 1, .network = "mine"});
  Node b = make_node({.peer_id = 2, .network = "theirs", .secret = "x"});
  Pair p = connect(io, a, b);
  std::vector<std::string> hooked;
  auto [c, s] = handshake(io, p, [&](PeerConn& conn, const std::string& name) {
    hooked.push_back(name);
    conn.set_peer_id(777);
  });
  ASSERT_TRUE(c) << error_of(c);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_EQ(hooked, std::vector<std::string>{"mine"});
  EXPECT_EQ(p.server->my_peer_id(), 777u);
  EXPECT_EQ(p.client->peer_id(), std::optional<std::uint32_t>(777));
  auto cr = p.client->noise_result().value();
  auto sr = p.server->noise_result().value();
  EXPECT_EQ(cr.secure_auth_level, SecureAuthLevel::EncryptedUnauthenticated);
  EXPECT_EQ(cr.peer_identity_type, PeerIdentityType::SharedNode);
  EXPECT_EQ(sr.secure_auth_level, SecureAuthLevel::EncryptedUnauthenticated);
  EXPECT_EQ(sr.peer_identity_type, PeerIdentityType::Admin);  // the client sent a proof of its own network
  EXPECT_EQ(b.store->get_session({1, "mine"}), sr.session);
}

TEST(PeerConnHandshake, PinnedKeysOfTheDialledUrl) {
  struct Case {
    const char* name;
    std::function<std::string(const Node& server)> pin;
    std::string client_error;
  };
  const std::vector<Case> cases = {
      {"matching pin", [](const Node& s) { return b64(s.keys.public_key()); }, "ok"},
      {"other key", [](const Node&) { return b64(noise::KeyPair::generate().public_key()); },
       "wait resp error: pinned remote static pubkey mismatch"},
      {"not base64", [](const Node&) { return std::string("%%%"); }, "wait resp error: base64 decode failed: "},
      {"31 bytes", [](const Node&) { return velmora::base64_encode(std::vector<std::uint8_t>(31, 7)); },
       "wait resp error: invalid key length: 31"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    // A server of another network proves nothing, so the pin decides.
    Node a = make_node({.peer_id = 1});
    Node b = make_node({.peer_id = 2, .network = "other"});
    auto url = velmora::net::Url::parse("tcp://10.0.0.2:11010").value();
    a.config->set_peers({config::PeerConfig{velmora::net::Url::parse("tcp://10.0.0.9:1").value(), std::nullopt},
                         config::PeerConfig{url, tc.pin(b)}});
    Pair p = connect(io, a, b);
    p.client->set_dialed_url(url);
    auto [c, s] = handshake(io, p);
    EXPECT_EQ(error_of(c).substr(0, tc.client_error.size()), tc.client_error);
    if (c) {
      EXPECT_EQ(p.client->noise_result()->secure_auth_level, SecureAuthLevel::PeerVerified);
    }
  }
}

TEST(PeerConnHandshake, LegacyExchangeSharesTheDigestOnlyWithItsOwnNetwork) {
  struct Case {
    const char* name;
    NodeSpec client;
    bool server_digest_shown;
  };
  const std::vector<Case> cases = {
      {"same secret", {.peer_id = 1, .secure = false}, true},
      {"other secret", {.peer_id = 1, .secret = "other", .secure = false}, false},
      {"other network", {.peer_id = 1, .network = "n2", .secure = false}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    Node a = make_node(tc.client);
    // A server under secure mode still answers a legacy client.
    Node b = make_node({.peer_id = 2, .secure = true});
    Pair p = connect(io, a, b);
    auto [c, s] = handshake(io, p);
    ASSERT_TRUE(c) << error_of(c);
    ASSERT_TRUE(s) << error_of(s);
    EXPECT_FALSE(p.client->noise_result());
    EXPECT_FALSE(p.client->session());
    auto seen_by_client = p.client->info().value();
    auto seen_by_server = p.server->info().value();
    EXPECT_EQ(seen_by_client.my_peer_id(), 2u);
    EXPECT_EQ(seen_by_server.my_peer_id(), 1u);
    EXPECT_EQ(seen_by_server.network_name(), tc.client.network);
    const auto own = b.config->get_network_identity().network_secret_digest.value();
    const std::string own_digest(own.begin(), own.end());
    EXPECT_EQ(seen_by_client.network_secret_digest(), tc.server_digest_shown ? own_digest : std::string(32, '\0'));
    EXPECT_TRUE(secret_digest_is_empty(std::string(32, '\0')));
    auto ci = p.client->get_conn_info();
    EXPECT_TRUE(ci.noise_remote_static_pubkey().empty());
    EXPECT_EQ(ci.secure_auth_level(), peer_rpc::SecureAuthLevel(0));
    EXPECT_EQ(ci.peer_identity_type(), peer_rpc::PeerIdentityType(0));
  }
}

TEST(PeerConnHandshake, SilentPeersTimeOutAfterFiveSecondsWhateverElseArrives) {
  struct Case {
    const char* name;
    bool secure;
    bool as_client;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"noise client", true, true, "Timeout error: deadline has elapsed"},
      {"legacy client", false, true, "wait resp error: wait handshake timeout: Elapsed(())"},
      {"server", true, false, "Timeout error: deadline has elapsed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::async::ManualClock clock;
    boost::asio::io_context io;
    clock.attach(io);
    Node a = make_node({.peer_id = 1, .secure = tc.secure}, clock);
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    auto conn = PeerConn::create(1, a.ctx, std::move(ta), std::nullopt, a.store, io.get_executor());
    auto [peer_stream, peer_sink] = tb->split();
    auto result = std::make_shared<std::optional<CommonResult<void>>>();
    velmora::async::spawn_detached(io.get_executor(), [](PeerConnPtr c, bool client,
                                                         std::shared_ptr<std::optional<CommonResult<void>>> out)
                                                          -> awaitable<void> {
      if (client) {
        out->emplace(co_await c->do_handshake_as_client());
      } else {
        out->emplace(co_await c->do_handshake_as_server());
      }
    }(conn, tc.as_client, result), "handshake");
    clock.run_until_idle();
    // Pings from the peer every second do not extend the deadline (a server takes any first packet, so only the
    // clients are fed them); packets too short for a peer header are passed over by every wait, the server's too.
    for (int i = 0; i < 4; ++i) {
      if (tc.as_client) {
        auto ping = tunnel::ZCPacket::from_payload(std::string_view("1234"));
        ping.fill_peer_manager_header(2, 1, tunnel::PacketType::Ping);
        ASSERT_TRUE(peer_sink->push(std::move(ping)));
      }
      const std::vector<std::uint8_t> short_bytes(tunnel::head_room(tunnel::ZCPacketType::NIC) + 15, 13);
      ASSERT_TRUE(
          peer_sink->push(tunnel::ZCPacket(tunnel::ByteBuf::copy_from(short_bytes), tunnel::ZCPacketType::NIC)));
      clock.advance(std::chrono::seconds(1));
    }
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(result->has_value());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(error_of(**result), tc.error);
    clock.detach(io);
  }
}

TEST(PeerConnHandshake, ClosingNotifiesSubscribersOnce) {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 1});
  Node b = make_node({.peer_id = 2});
  Pair p = connect(io, a, b);
  auto sub = p.client->subscribe_close_event();
  ASSERT_TRUE(sub);
  EXPECT_FALSE(p.client->is_closed());
  p.client->notify_closed();
  p.client->notify_closed();
  EXPECT_TRUE(p.client->is_closed());
  EXPECT_FALSE(p.client->subscribe_close_event());
  auto got = run_coro(io, sub->recv(), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_FALSE(got);
  EXPECT_EQ(got.error().message(), "channel closed");

  // Releasing a connection nobody closed wakes its subscribers as well.
  auto sub2 = p.server->subscribe_close_event();
  p.server.reset();
  EXPECT_FALSE(run_coro(io, sub2->recv(), {.after_done = velmora::testing::AfterDone::Stop}));
}

// An admitted pair: receive loops into channels, pingers running.
struct Admitted {
  boost::asio::io_context io;
  Node a;
  Node b;
  Pair p;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> at_a;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> at_b;

  explicit Admitted(bool secure) : Admitted(secure, secure) {}
  Admitted(bool client_secure, bool server_secure)
      : a(make_node({.peer_id = 1, .secure = client_secure})), b(make_node({.peer_id = 2, .secure = server_secure})) {
    p = connect(io, a, b);
    auto [c, s] = handshake(io, p);
    EXPECT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
    auto [ta, ra] = velmora::async::channel<tunnel::ZCPacket>(16);
    auto [tb, rb] = velmora::async::channel<tunnel::ZCPacket>(16);
    at_a.emplace(std::move(ra));
    at_b.emplace(std::move(rb));
    p.client->start_recv_loop(std::move(ta), nullptr);
    p.server->start_recv_loop(std::move(tb), nullptr);
  }
};

tunnel::ZCPacket data_packet(std::uint32_t from, std::uint32_t to, std::string_view payload,
                             tunnel::PacketType type = tunnel::PacketType::Data) {
  auto packet = tunnel::ZCPacket::from_payload(payload);
  packet.fill_peer_manager_header(from, to, type);
  return packet;
}

std::string payload_text(const tunnel::ZCPacket& p) {
  auto b = p.payload();
  auto h = p.peer_manager_header().value();
  return std::string(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(h.len, b.size()));
}

TEST(PeerConnTraffic, SessionDatagramsPassAndPingsAreAnswered) {
  Admitted t(true);
  auto& io = t.io;
  auto got = run_coro(io, [](Admitted& x) -> awaitable<std::string> {
    auto sent = co_await x.p.client->sink().send(data_packet(1, 2, "hello"));
    EXPECT_TRUE(sent);
    auto r = co_await x.at_b->recv();
    co_return r ? payload_text(*r) : std::string("none");
  }(t), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(got, "hello");

  // A ping from the server is answered by the client's receive loop, with only the type changed.
  auto pong = run_coro(io, [](Admitted& x) -> awaitable<PingResult> {
    co_return co_await PeerConnPinger::pingpong_once(2, 1, 77, x.p.server->pong_sender(),
                                                     x.p.server->sink(), ControlCounters::of(x.b.ctx->stats(), "net"),
                                                     velmora::async::real_clock());
  }(t), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_TRUE(pong) << (pong ? "" : pong.error().message());
  EXPECT_GE(ControlCounters::of(t.a.ctx->stats(), "net").packets_rx.get(), 1u);
}

TEST(PeerConnTraffic, ForgedSendersAndOwnIdsAreDroppedAndCounted) {
  Admitted t(true);
  auto& io = t.io;
  // Sent raw through the client's sink: only packets from the client itself are encrypted, so these arrive in
  // clear at the server, which must not hand them on.
  run_coro(io, [](Admitted& x) -> awaitable<void> {
    co_await x.p.client->sink().send(data_packet(9, 2, "forged"));  // another sender, for the server
    co_await x.p.client->sink().send(data_packet(2, 5, "own id"));  // the server's own id as sender
    co_await x.p.client->sink().send(data_packet(9, 2, "relay", tunnel::PacketType::RelayHandshake));
    co_await x.p.client->sink().send(data_packet(9, 5, "transit"));  // for a node beyond the server
    auto r1 = co_await x.at_b->recv();
    auto r2 = co_await x.at_b->recv();
    EXPECT_EQ(payload_text(*r1), "relay");
    EXPECT_EQ(payload_text(*r2), "transit");
  }(t), {.after_done = velmora::testing::AfterDone::Stop});
  auto drops = t.p.server->drops();
  EXPECT_EQ(drops.get(PeerConnDrop::UnauthenticatedSender), 1u);
  EXPECT_EQ(drops.get(PeerConnDrop::OwnSender), 1u);
}

TEST(PeerConnTraffic, ALegacyClientOfASecureServerReachesItAsItselfOnly) {
  // The client shakes hands the legacy way (no secure mode); the server runs secure mode and answers it.
  Admitted t(false, true);
  ASSERT_FALSE(t.p.server->session());
  run_coro(t.io, [](Admitted& x) -> awaitable<void> {
    co_await x.p.client->sink().send(data_packet(9, 2, "forged"));
    co_await x.p.client->sink().send(data_packet(1, 2, "rpc", tunnel::PacketType::RpcReq));
    auto r = co_await x.at_b->recv();
    EXPECT_EQ(payload_text(*r), "rpc");
  }(t), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(t.p.server->drops().get(PeerConnDrop::UnauthenticatedSender), 1u);
}

TEST(PeerConnTraffic, AReplayedDatagramIsDroppedAndCounted) {
  Admitted t(true);
  // Encrypted once by the client's session, then sent twice: the filter leaves an encrypted packet as it is.
  auto sealed = data_packet(1, 2, "once");
  ASSERT_TRUE(t.p.client->session()->encrypt_packet(direction_of(1, 2), sealed));
  auto copy = tunnel::ZCPacket::new_nic(sealed.size() - tunnel::payload_offset(tunnel::ZCPacketType::NIC));
  std::copy(sealed.bytes().begin(), sealed.bytes().end(), copy.bytes().begin());
  auto got = run_coro(t.io, [](Admitted& x, tunnel::ZCPacket a, tunnel::ZCPacket b) -> awaitable<std::string> {
    co_await x.p.client->sink().send(std::move(a));
    co_await x.p.client->sink().send(std::move(b));
    co_await x.p.client->sink().send(data_packet(1, 2, "after"));
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await x.at_b->recv();
      seen += (i ? "," : "") + payload_text(*r);
    }
    co_return seen;
  }(t, std::move(sealed), std::move(copy)), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(got, "once,after");
  EXPECT_EQ(t.p.server->drops().get(PeerConnDrop::DecryptFailed), 1u);
  EXPECT_FALSE(t.p.server->is_closed());
}

// Datagrams that fail the session's tag check one after another, sent in a run so that the receiving loop takes
// most of them from what its stream holds already: each is dropped and counted, and the one that invalidates the
// session ends the connection with its error, after the good packets before it and none of those behind it.
TEST(PeerConnTraffic, ARunOfForgedDatagramsInvalidatesTheSessionAndEndsTheConnectionInOrder) {
  Admitted t(true);
  velmora::log::ScopedLogCapture capture;
  auto forged = [&](std::string_view text) {
    auto p = data_packet(1, 2, text);
    EXPECT_TRUE(t.p.client->session()->encrypt_packet(direction_of(1, 2), p));
    p.bytes()[p.bytes().size() - 1] ^= 0x01;  // the last byte of the tail: the tag no longer holds
    return p;
  };
  std::vector<tunnel::ZCPacket> run;
  run.push_back(data_packet(1, 2, "before"));
  for (std::uint32_t i = 0; i < kAutoInvalidateFailures; ++i) run.push_back(forged("forged"));
  run.push_back(data_packet(1, 2, "behind"));
  auto got = run_coro(t.io, [](Admitted& x, std::vector<tunnel::ZCPacket> packets) -> awaitable<std::string> {
    for (auto& p : packets) co_await x.p.client->sink().send(std::move(p));
    std::string seen;
    for (;;) {
      auto r = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::milliseconds(300),
                                                x.at_b->recv());
      if (!r || !*r) break;
      seen += (seen.empty() ? "" : ",") + payload_text(**r);
    }
    co_return seen;
  }(t, std::move(run)), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(got, "before");
  EXPECT_EQ(t.p.server->drops().get(PeerConnDrop::DecryptFailed), kAutoInvalidateFailures);
  EXPECT_TRUE(t.p.server->is_closed());
  EXPECT_EQ(capture.count("session invalidated, closing connection"), 1u);
}

TEST(PeerConnTraffic, WithoutSecureModeEveryPacketPassesInClear) {
  Admitted t(false);
  auto got = run_coro(t.io, [](Admitted& x) -> awaitable<std::string> {
    co_await x.p.server->sink().send(data_packet(2, 1, "plain"));
    auto r = co_await x.at_a->recv();
    co_return r ? payload_text(*r) : std::string("none");
  }(t), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(got, "plain");
  EXPECT_GE(t.p.server->throughput()->tx_packets.load(), 2u);  // the handshake record and this packet
}

// What a receive step held for the rest of a burst, and what it finished; the flush a receive step holds is a
// plain function, so it reaches this record through a pointer.
struct BurstRecord {
  int held = 0;
  int finished = 0;
  int flushes = 0;
  velmora::async::Notifier progress;
};
BurstRecord* g_burst = nullptr;

void flush_burst() {
  g_burst->finished += g_burst->held;
  g_burst->held = 0;
  ++g_burst->flushes;
  g_burst->progress.notify_one();
}

// Packets already waiting in the stream when the loop starts come as a burst: a plain receive step may hold its
// work for the packets behind, and the loop runs what was held before it waits again, so every packet's work is
// done once the loop is idle.
TEST(PeerConnTraffic, WorkHeldForABurstIsDoneBeforeTheLoopWaits) {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 1, .secure = false});
  Node b = make_node({.peer_id = 2, .secure = false});
  Pair p = connect(io, a, b);
  auto [c, s] = handshake(io, p);
  ASSERT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
  constexpr int kPackets = 6;
  for (int i = 0; i < kPackets; ++i) {
    auto sending = p.client->sink().send(data_packet(1, 2, "burst " + std::to_string(i)));
    EXPECT_TRUE(run_coro(io, std::move(sending), {.after_done = velmora::testing::AfterDone::Stop}));
  }
  BurstRecord record;
  g_burst = &record;
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(16);
  auto turn = std::make_shared<ReceiveTurn>();
  ReceiveTurn::Handler plain = [&record](tunnel::ZCPacket) -> ReceiveTurn::Rest {
    if (ReceiveBurst::more_follows()) {
      ++record.held;
      ReceiveBurst::hold(&flush_burst);
    } else {
      ++record.finished;
      record.progress.notify_one();
    }
    return std::nullopt;
  };
  // The serving routine holds the turn, as the peer manager's receive task does: the io context outlives this
  // test's locals, and its frames go only when it does.
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<ReceiveTurn> held, velmora::async::Receiver<tunnel::ZCPacket> packets,
         ReceiveTurn::Handler handler) -> awaitable<void> {
        co_await held->serve(std::move(packets), std::move(handler));
      }(turn, std::move(rx), plain),
      boost::asio::detached);
  p.server->start_recv_loop(PacketSender(std::move(tx), turn), nullptr);
  auto all_done = run_coro(io, [](BurstRecord& r) -> awaitable<bool> {
    auto waiting = velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(10),
                                           [](BurstRecord& rec) -> awaitable<void> {
                                             while (rec.finished < kPackets) co_await rec.progress.wait();
                                           }(r));
    auto done = co_await std::move(waiting);
    co_return static_cast<bool>(done);
  }(record), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_TRUE(all_done) << record.finished << " finished, " << record.held << " held";
  EXPECT_EQ(record.held, 0);
  EXPECT_EQ(record.finished, kPackets);
  EXPECT_GE(record.flushes, 1);  // the packets came as a burst
  p.server.reset();
  p.client.reset();
  g_burst = nullptr;
}

}  // namespace
}  // namespace tarnwick::peers

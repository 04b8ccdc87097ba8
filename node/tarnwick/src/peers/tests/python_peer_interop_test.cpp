// A peer no one here wrote: Debian's dissononce and python3-protobuf (tests/oracles/python_peer.py) over a TCP
// tunnel on loopback. In both roles it completes the XX handshake with the node, proves the secret, gets its pongs,
// has its session datagram (sealed by python3-cryptography) accepted, its replay refused and a packet naming
// another sender dropped. A second Python peer (tests/oracles/faulty_peer.py) gets one step of the handshake wrong
// at a time; a third (tests/oracles/rekey_peer.py) shakes hands three times claiming other session generations.
#include "peer_test_support.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;

struct Seen {
  CommonResult<void> handshake = velmora::err(wait_resp_error("not run"));
  std::vector<std::string> delivered;
  PeerConnPtr conn;
};

class PythonPeer : public ::testing::TestWithParam<bool> {};  // true: the Python peer initiates

TEST_P(PythonPeer, CompletesTheHandshakeAndItsTrafficIsCheckedAsAnyPeers) {
  const bool python_initiates = GetParam();
  boost::asio::io_context io;
  Node node = make_node({.peer_id = 50});
  const noise::KeyPair python_keys = noise::KeyPair::generate();
  const std::uint32_t python_id = 7;

  tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
  ASSERT_TRUE(run_coro(io, listener.listen(), {.after_done = velmora::testing::AfterDone::Stop}));
  const auto digest = node.config->get_network_identity().network_secret_digest.value();
  std::vector<std::string> argv = {
      velmora::testing::debian_python(),
      (velmora::testing::component_dir() / "tests/oracles/python_peer.py").string(),
      std::to_string(listener.local_url().port().value()),
      python_initiates ? "initiator" : "responder",
      (velmora::testing::source_dir() / "node/tarnwick/src/proto/schema").string(),
      velmora::to_hex(python_keys.private_key()),
      std::to_string(python_id),
      "net",
      "s3cret",
      velmora::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()))};
  velmora::testing::TempDir dir("python-peer");
  const std::string out = (dir.path() / "peer.out").string();
  const std::string err = (dir.path() / "peer.err").string();
  velmora::testing::BackgroundProcess peer(argv, {}, out, err);
  auto read_file = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  Seen seen;
  run_coro(io, [](tunnel::TcpTunnelListener& l, Node& n, bool as_server, Seen& s) -> awaitable<void> {
    auto waited = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(20), l.accept());
    if (!waited || !*waited) co_return;  // the peer never came: its log says why
    auto accepted = std::move(*waited);
    s.conn = PeerConn::create(n.spec.peer_id, n.ctx, std::move(accepted).value(), std::nullopt, n.store,
                              co_await boost::asio::this_coro::executor);
    if (as_server) {
      s.handshake = co_await s.conn->do_handshake_as_server();
    } else {
      s.handshake = co_await s.conn->do_handshake_as_client();
    }
    if (!s.handshake) co_return;
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
    auto closed = s.conn->subscribe_close_event();
    s.conn->start_recv_loop(std::move(tx), nullptr);
    // Everything the node hands on, until the peer goes away.
    for (;;) {
      auto p = co_await rx.recv();
      if (!p) break;
      auto payload = p->payload();
      s.delivered.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
  }(listener, node, python_initiates, seen), {.limit = std::chrono::seconds(40), .after_done = velmora::testing::AfterDone::Stop});

  for (int i = 0; i < 500 && peer.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int status = peer.stop(std::chrono::milliseconds(100));
  ASSERT_TRUE(seen.handshake) << error_of(seen.handshake) << "\n" << read_file(err);
  ASSERT_EQ(status, 0) << read_file(err);
  const auto report = nlohmann::json::parse(read_file(out));

  auto result = seen.conn->noise_result().value();
  EXPECT_EQ(report.at("h3").get<std::string>(), velmora::to_hex(result.handshake_hash));
  EXPECT_EQ(report.at("root").get<std::string>(), velmora::to_hex(result.session->datagram().current_root_key()));
  EXPECT_EQ(report.at("node_id").get<std::uint32_t>(), 50u);
  EXPECT_EQ(result.peer_id, python_id);
  EXPECT_EQ(result.secure_auth_level, SecureAuthLevel::NetworkSecretConfirmed);
  EXPECT_EQ(result.remote_static_pubkey, key_text(python_keys.public_key()));
  EXPECT_TRUE(report.at("first_pong").get<bool>());
  EXPECT_TRUE(report.at("last_pong").get<bool>());
  // Only the genuine datagram went on, decrypted; its replay and the forged sender were dropped and counted.
  ASSERT_EQ(seen.delivered.size(), 1u);
  EXPECT_EQ(seen.delivered[0], "hello from python");
  const auto drops = seen.conn->drops();
  EXPECT_EQ(drops.get(PeerConnDrop::DecryptFailed), 1u);
  EXPECT_EQ(drops.get(PeerConnDrop::UnauthenticatedSender), 1u);
}

// The digest in msg3 is the peer's own word on its network identity. One that is not 32 bytes but carries a
// non-zero byte is no empty digest: the identities then differ, even from a peer that proved the secret.
TEST(PythonPeerAdmission, ADigestOfAnotherLengthIsNoEmptyDigest) {
  struct Case {
    const char* name;
    std::size_t length;  // bytes of the node's own digest the peer sends (the first ones)
    std::string error;   // "" = admitted
  };
  const std::string refused = "secret key error: network identity not match";
  const std::vector<Case> cases = {
      {"the 32-byte digest", 32, ""},
      {"its first 16 bytes", 16, refused},
      {"one byte", 1, refused},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    Node node = make_node({.peer_id = 50});
    tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
    ASSERT_TRUE(run_coro(io, listener.listen(), {.after_done = velmora::testing::AfterDone::Stop}));
    const auto digest = node.config->get_network_identity().network_secret_digest.value();
    ASSERT_NE(digest[0], 0);  // every row sends a non-zero byte
    std::vector<std::string> argv = {
        velmora::testing::debian_python(),
        (velmora::testing::component_dir() / "tests/oracles/python_peer.py").string(),
        std::to_string(listener.local_url().port().value()),
        "initiator",
        (velmora::testing::source_dir() / "node/tarnwick/src/proto/schema").string(),
        velmora::to_hex(noise::KeyPair::generate().private_key()),
        "7",
        "net",
        "s3cret",
        velmora::to_hex(std::span<const std::uint8_t>(digest.data(), tc.length))};
    velmora::testing::TempDir dir("python-peer-digest");
    const std::string err = (dir.path() / "peer.err").string();
    velmora::testing::BackgroundProcess peer(argv, {}, "/dev/null", err);

    Seen seen;
    run_coro(io, [](tunnel::TcpTunnelListener& l, Node& n, Seen& s) -> awaitable<void> {
      auto waited = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(20), l.accept());
      if (!waited || !*waited) co_return;
      s.conn = PeerConn::create(n.spec.peer_id, n.ctx, std::move(*waited).value(), std::nullopt, n.store,
                                co_await boost::asio::this_coro::executor);
      s.handshake = co_await s.conn->do_handshake_as_server();
    }(listener, node, seen), {.limit = std::chrono::seconds(30), .after_done = velmora::testing::AfterDone::Stop});
    peer.stop(std::chrono::milliseconds(100));
    ASSERT_TRUE(seen.handshake) << error_of(seen.handshake);
    ASSERT_EQ(seen.conn->noise_result().value().secure_auth_level, SecureAuthLevel::NetworkSecretConfirmed);
    auto checked = check_own_network_conn(*node.ctx, *seen.conn);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), tc.error);
  }
}

// A Python peer that gets one thing of the handshake wrong on purpose (tests/oracles/faulty_peer.py). The node ends
// the handshake with the text of that step, sends nothing after a refusal it reaches before its last message,
// and still completes the handshake where the fault is one a node must let pass.
TEST(FaultyPythonPeer, EachFaultEndsTheHandshakeWithItsTextOrPasses) {
  struct Case {
    const char* fault;
    bool python_initiates;
    std::string error;  // "ok": the handshake completes; a text ending in ": " is a prefix
    bool node_sends_after = false;  // the node's msg3 leaves before its refusal
    std::string network = "net";
    std::uint32_t python_id = 7;
    std::optional<std::uint32_t> expected_peer_id = std::nullopt;
    bool node_secure = true;
    SecureAuthLevel level = SecureAuthLevel::NetworkSecretConfirmed;
    PeerIdentityType identity = PeerIdentityType::Admin;
    // The node already holds a session with the peer: a handshake that fails leaves it as it was.
    bool live_session = false;
    // The node trusts the peer's static key as a credential of its network (the peer joined with a credential).
    bool trusted_key = false;
  };
  const std::string auth = "wait resp error: authentication failed: invalid proof and unknown credential";
  const std::string closed = "wait resp error: conn closed during wait handshake response";
  const std::string timed_out = "Timeout error: deadline has elapsed";
  const auto keeps_session = [](const char* fault, std::string error) {
    return Case{fault, true, std::move(error), false, "net", 7, std::nullopt, true,
                SecureAuthLevel::NetworkSecretConfirmed, PeerIdentityType::Admin, true};
  };
  // A credential node passes by its trusted key whatever it sends as proof; a proof the node could not verify
  // must not make it an admin (the holder of the network secret) in either role.
  const auto credential_peer = [](const char* fault, bool python_initiates, PeerIdentityType identity,
                                  SecureAuthLevel level = SecureAuthLevel::PeerVerified) {
    return Case{fault, python_initiates, "ok", !python_initiates, "net", 7, std::nullopt, true, level, identity,
                false, true};
  };
  const std::vector<Case> cases = {
      {"none", true, "ok"},
      credential_peer("msg3_bad_proof", true, PeerIdentityType::Credential),
      credential_peer("msg3_no_proof", true, PeerIdentityType::Credential),
      credential_peer("none", true, PeerIdentityType::Admin, SecureAuthLevel::NetworkSecretConfirmed),
      credential_peer("msg2_bad_proof", false, PeerIdentityType::Credential),
      credential_peer("none", false, PeerIdentityType::Admin, SecureAuthLevel::NetworkSecretConfirmed),
      {"msg1_no_conn_id", true, "ok"},
      {"short_frame", true,
       "wait resp error: conn recv error during wait handshake response, err: InvalidPacket(\"body too short\")"},
      {"msg3_echo_without_msg1_id", true, "wait resp error: noise msg3 a_conn_id mismatch"},
      {"msg3_no_b_echo", true, "wait resp error: noise msg3 b_conn_id mismatch"},
      {"msg3_bad_proof", true, auth},
      {"msg3_no_proof", true, auth},
      {"other_network_no_proof", true, "ok", false, "other", 7, std::nullopt, true,
       SecureAuthLevel::EncryptedUnauthenticated, PeerIdentityType::Credential},
      {"other_network_proof", true, "ok", false, "other", 7, std::nullopt, true,
       SecureAuthLevel::EncryptedUnauthenticated, PeerIdentityType::Admin},
      {"legacy_short_digest", true, "wait resp error: invalid network secret digest"},
      {"legacy_odd_magic", true, "ok"},
      {"legacy_other_digest", true, "ok"},
      {"none", true, "wait resp error: peer id conflict", false, "net", 50},
      {"none", false, "ok", true},
      {"none", false, "wait resp error: peer_id mismatch", false, "net", 7, 8},
      {"none", false, "wait resp error: peer id conflict, are you connecting to yourself?", true, "net", 50},
      {"msg2_no_echo", false, "wait resp error: noise msg2 conn_id_echo mismatch"},
      {"msg2_other_echo", false, "wait resp error: noise msg2 conn_id_echo mismatch"},
      {"msg2_action_3", false, "wait resp error: invalid session action"},
      {"msg2_role_hint_2", false, "wait resp error: role_hint must be 1 when network_name is same"},
      {"msg2_not_a_record", false, "wait resp error: decode message failed: "},
      {"msg2_tampered", false, "wait resp error: noise read msg failed: "},
      {"msg2_too_long", false,
       "wait resp error: conn recv error during wait handshake response, err: InvalidPacket(\"body too long\")"},
      {"msg2_bad_proof", false, auth, true},
      {"msg2_short_root", false, "anyhow error: missing root_key", true},
      {"msg2_after_other_packets", false, "ok", true},
      {"legacy_after_other_packets", false, "ok", false, "net", 7, std::nullopt, false},
      // Peers that stop or go away part-way: a closed stream ends the wait at once, silence (also in the middle
      // of a frame) at the 5-second deadline.
      {"close_at_once", true, closed},
      keeps_session("close_after_msg2", closed),
      keeps_session("stall_after_msg2", timed_out),
      keeps_session("half_msg3", timed_out),
      {"close_after_msg1", false, closed},
      {"legacy_silent", false, "wait resp error: wait handshake timeout: Elapsed(())", false, "net", 7, std::nullopt,
       false},
  };
  auto read_file = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.fault) + (tc.python_initiates ? " (python initiates)" : " (node initiates)") +
                 " as " + std::to_string(tc.python_id) + (tc.trusted_key ? " with a trusted key" : ""));
    boost::asio::io_context io;
    Node node = make_node({.peer_id = 50, .secure = tc.node_secure});
    tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
    ASSERT_TRUE(run_coro(io, listener.listen(), {.after_done = velmora::testing::AfterDone::Stop}));
    const auto digest = node.config->get_network_identity().network_secret_digest.value();
    const noise::KeyPair python_keys = noise::KeyPair::generate();
    if (tc.trusted_key) {
      node.ctx->set_trusted_keys(
          "net", {{key_text(python_keys.public_key()), {.credential = true, .expiry_unix = std::nullopt}}});
    }
    std::vector<std::string> argv = {
        velmora::testing::debian_python(),
        (velmora::testing::component_dir() / "tests/oracles/faulty_peer.py").string(),
        std::to_string(listener.local_url().port().value()),
        tc.python_initiates ? "initiator" : "responder",
        (velmora::testing::source_dir() / "node/tarnwick/src/proto/schema").string(),
        velmora::to_hex(python_keys.private_key()),
        std::to_string(tc.python_id),
        tc.network,
        "s3cret",
        velmora::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size())),
        tc.fault};
    velmora::testing::TempDir dir("faulty-peer");
    const std::string out = (dir.path() / "peer.out").string();
    const std::string err = (dir.path() / "peer.err").string();
    const SessionKey python_key{tc.python_id, tc.network};
    PeerSessionPtr live;
    RootKey live_root{};
    if (tc.live_session) {
      auto made = node.store->upsert_responder_session(python_key, std::nullopt, "aes-gcm", "aes-gcm", std::nullopt);
      ASSERT_TRUE(made);
      live = made->session;
      live_root = live->datagram().current_root_key();
    }
    velmora::testing::BackgroundProcess peer(argv, {}, out, err);

    struct Outcome {
      CommonResult<void> handshake = velmora::err(wait_resp_error("not run"));
      std::optional<NoiseHandshakeResult> result;
      std::optional<peer_rpc::HandshakeRequest> info;
    } seen;
    run_coro(io, [](tunnel::TcpTunnelListener& l, Node& n, const Case& c, Outcome& s) -> awaitable<void> {
      auto waited =
          co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(20), l.accept());
      if (!waited || !*waited) co_return;
      auto conn = PeerConn::create(n.spec.peer_id, n.ctx, std::move(*waited).value(), c.expected_peer_id, n.store,
                                   co_await boost::asio::this_coro::executor);
      if (c.python_initiates) {
        s.handshake = co_await conn->do_handshake_as_server();
      } else {
        s.handshake = co_await conn->do_handshake_as_client();
      }
      s.result = conn->noise_result();
      s.info = conn->info();
      // Let what the node queued leave, then drop the connection (as its creator does) and let the close go out.
      auto& clock = velmora::async::real_clock();
      co_await clock.sleep_for(std::chrono::milliseconds(50));
      conn.reset();
      co_await clock.sleep_for(std::chrono::milliseconds(100));
    }(listener, node, tc, seen), {.limit = std::chrono::seconds(30), .after_done = velmora::testing::AfterDone::Stop});
    const std::optional<NoiseHandshakeResult>& result = seen.result;
    const std::optional<peer_rpc::HandshakeRequest>& info = seen.info;
    for (int i = 0; i < 1000 && peer.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(peer.stop(std::chrono::milliseconds(100)), 0) << read_file(err) << error_of(seen.handshake);
    const auto report = nlohmann::json::parse(read_file(out));
    const std::string got = error_of(seen.handshake);
    if (!tc.error.empty() && tc.error.back() == ' ') {
      EXPECT_EQ(got.substr(0, tc.error.size()), tc.error) << got;
    } else {
      EXPECT_EQ(got, tc.error);
    }
    EXPECT_TRUE(report.at("closed").get<bool>());
    EXPECT_EQ(report.at("bytes_after").get<std::size_t>() > 0, tc.node_sends_after);
    if (report.contains("msg2_echo")) {
      EXPECT_EQ(report.at("msg2_echo").get<bool>(), std::string(tc.fault) != "msg1_no_conn_id" &&
                                                        std::string(tc.fault) != "msg3_echo_without_msg1_id");
    }
    if (tc.live_session) {
      EXPECT_EQ(node.store->get_session(python_key), live);
      EXPECT_TRUE(live->datagram().current_root_key() == live_root);
      EXPECT_EQ(live->datagram().session_generation(), 1u);
      EXPECT_FALSE(live->datagram().is_invalidated());
    }
    const bool legacy = std::string(tc.fault).rfind("legacy", 0) == 0;
    // A refused connection to oneself still carries what the handshake recorded (the check comes last).
    const bool conflict = tc.error.find("peer id conflict") != std::string::npos;
    EXPECT_EQ(result.has_value(), (tc.error == "ok" || conflict) && !legacy);
    if (tc.error == "ok" && !legacy) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->peer_id, tc.python_id);
      EXPECT_EQ(result->secure_auth_level, tc.level);
      EXPECT_EQ(result->peer_identity_type, tc.identity);
      EXPECT_EQ(result->remote_network_name, tc.network);
    }
    if (tc.error == "ok") {
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->my_peer_id(), tc.python_id);
    }
    // The legacy answer: type 2 to peer 0 with the node's magic, version and id; its digest only for a client that
    // named the node's network and digest.
    if (report.contains("answer_digest")) {
      EXPECT_EQ(report.at("answer_type").get<int>(), 2);
      EXPECT_EQ(report.at("answer_to").get<std::uint32_t>(), 0u);
      EXPECT_EQ(report.at("answer_magic").get<std::uint32_t>(), 0xd1e1a5e1u);
      EXPECT_EQ(report.at("answer_version").get<std::uint32_t>(), 1u);
      EXPECT_EQ(report.at("answer_id").get<std::uint32_t>(), 50u);
      const bool same = std::string(tc.fault) == "legacy_odd_magic";
      EXPECT_EQ(report.at("answer_digest").get<std::string>(),
                same ? velmora::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()))
                     : std::string(64, '0'));
      EXPECT_EQ(info->magic(), 0u);
      EXPECT_EQ(info->version(), 7u);
    }
  }
}

// Three handshakes of one Python peer (tests/oracles/rekey_peer.py), each claiming another session generation: no
// claim gets Create (generation 1, a root key, epoch 0); the live generation gets Join (no key); another one gets
// Create with the next generation and a fresh key, which re-keys the live session in place, so the first
// connection follows; a datagram sealed by AESGCM under that key on the third connection is delivered.
TEST(RekeyPythonPeer, EachClaimGetsItsSessionAction) {
  boost::asio::io_context io;
  Node node = make_node({.peer_id = 50});
  tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
  ASSERT_TRUE(run_coro(io, listener.listen(), {.after_done = velmora::testing::AfterDone::Stop}));
  const auto digest = node.config->get_network_identity().network_secret_digest.value();
  std::vector<std::string> argv = {
      velmora::testing::debian_python(),
      (velmora::testing::component_dir() / "tests/oracles/rekey_peer.py").string(),
      std::to_string(listener.local_url().port().value()),
      (velmora::testing::source_dir() / "node/tarnwick/src/proto/schema").string(),
      velmora::to_hex(noise::KeyPair::generate().private_key()),
      "7",
      "net",
      "s3cret",
      velmora::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()))};
  velmora::testing::TempDir dir("rekey-peer");
  const std::string out = (dir.path() / "peer.out").string();
  const std::string err = (dir.path() / "peer.err").string();
  velmora::testing::BackgroundProcess peer(argv, {}, out, err);
  auto read_file = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  struct Rounds {
    std::vector<PeerConnPtr> conns;
    std::vector<std::string> errors;
    std::vector<std::string> delivered;
  } seen;
  run_coro(io, [](tunnel::TcpTunnelListener& l, Node& n, Rounds& s) -> awaitable<void> {
    auto& clock = velmora::async::real_clock();
    for (int i = 0; i < 3; ++i) {
      auto waited = co_await velmora::async::timeout(clock, std::chrono::seconds(20), l.accept());
      if (!waited || !*waited) co_return;
      auto conn = PeerConn::create(n.spec.peer_id, n.ctx, std::move(*waited).value(), std::nullopt, n.store,
                                   co_await boost::asio::this_coro::executor);
      auto done = co_await conn->do_handshake_as_server();
      if (!done) s.errors.push_back(done.error().message());
      s.conns.push_back(conn);
    }
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
    s.conns.back()->start_recv_loop(std::move(tx), nullptr);
    for (;;) {
      auto p = co_await rx.recv();
      if (!p) break;
      auto payload = p->payload();
      s.delivered.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
  }(listener, node, seen), {.limit = std::chrono::seconds(40), .after_done = velmora::testing::AfterDone::Stop});
  for (int i = 0; i < 500 && peer.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(peer.stop(std::chrono::milliseconds(100)), 0) << read_file(err);
  EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
  ASSERT_EQ(seen.conns.size(), 3u);
  const auto report = nlohmann::json::parse(read_file(out));
  const auto& rounds = report.at("rounds");
  ASSERT_EQ(rounds.size(), 3u);
  const int create = static_cast<int>(SessionAction::Create);
  const int join = static_cast<int>(SessionAction::Join);
  EXPECT_EQ(rounds[0].at("action").get<int>(), create);
  EXPECT_EQ(rounds[0].at("generation").get<std::uint32_t>(), 1u);
  EXPECT_EQ(rounds[0].at("root").get<std::string>().size(), 64u);
  EXPECT_EQ(rounds[0].at("epoch").get<std::uint32_t>(), 0u);
  EXPECT_EQ(rounds[1].at("action").get<int>(), join);
  EXPECT_EQ(rounds[1].at("generation").get<std::uint32_t>(), 1u);
  EXPECT_EQ(rounds[1].at("root").get<std::string>(), "");
  EXPECT_EQ(rounds[1].at("epoch").get<std::uint32_t>(), 0u);
  EXPECT_EQ(rounds[2].at("action").get<int>(), create);
  EXPECT_EQ(rounds[2].at("generation").get<std::uint32_t>(), 2u);
  EXPECT_EQ(rounds[2].at("root").get<std::string>().size(), 64u);
  EXPECT_NE(rounds[2].at("root"), rounds[0].at("root"));
  EXPECT_EQ(rounds[2].at("epoch").get<std::uint32_t>(), 0u);
  // One session for the peer, re-keyed in place: every connection holds it with the last key.
  auto session = node.store->get_session({7, "net"});
  ASSERT_TRUE(session);
  EXPECT_EQ(velmora::to_hex(session->datagram().current_root_key()), rounds[2].at("root").get<std::string>());
  EXPECT_EQ(session->datagram().session_generation(), 2u);
  for (const auto& c : seen.conns) EXPECT_EQ(c->noise_result()->session, session);
  EXPECT_TRUE(report.at("pong").get<bool>());
  EXPECT_EQ(seen.delivered, std::vector<std::string>{"under the last key"});
}

INSTANTIATE_TEST_SUITE_P(BothRoles, PythonPeer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("PythonInitiates") : std::string("NodeInitiates");
                         });

}  // namespace
}  // namespace tarnwick::peers

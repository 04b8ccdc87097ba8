// The relay handshake against a peer no one here wrote: Debian's dissononce (Noise IK with the node's relay
// prologue) and python3-protobuf records from the node's schema, in tests/oracles/relay_oracle.py. Both roles; a
// Python initiator with a static key the route does not record is refused.
#include "relay_test_support.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;
using Mode = Wire::Mode;

std::string proto_dir() { return (velmora::testing::source_dir() / "node/tarnwick/src/proto/schema").string(); }

// A non-zero exit is only recorded as a failure here, because a function that returns a value
// cannot use ASSERT. Parsing still runs afterwards, and output that is not JSON throws and ends
// the test.
nlohmann::json oracle(const std::vector<std::string>& args) {
  auto r = velmora::testing::run_oracle("relay_oracle.py", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

TEST(RelayInterop, OurInitiatorCompletesTheHandshakeWithAPythonResponder) {
  velmora::async::ManualClock clock;
  RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
  p.wire->mode = Mode::Hold;
  // 64 hex digits make a 32-byte root key, every byte 0xcc. The responder side picks it, so
  // finding it in our session later shows that msg2 was decrypted and applied.
  const std::string root(64, 'c');
  nlohmann::json report;
  // The lambda captures nothing and takes its state as parameters, so the coroutine does not
  // depend on the closure object staying alive.
  auto python_side = [](RelayPair& pair, std::string root_hex, nlohmann::json& out) -> awaitable<void> {
    // Each post gives the executor a turn in which the initiator can run and put msg1 on the held
    // wire. A plain loop would never let it.
    while (pair.wire->held.empty()) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    tunnel::ZCPacket msg1 = std::move(pair.wire->held.front());
    pair.wire->held.pop_front();
    EXPECT_EQ(msg1.peer_manager_header()->packet_type, 20);
    // This call blocks the io context while Python runs. The handshake timeout follows the manual
    // clock, which does not move meanwhile.
    out = oracle({"respond", proto_dir(), velmora::to_hex(pair.c.node.keys.private_key()),
                  velmora::to_hex(msg1.payload()), root_hex});
    auto msg2 = velmora::from_hex(out["msg2"].get<std::string>()).value();
    auto reply = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(msg2));
    // The reply goes from 3 to 1 and is handed straight to A's relay, which passes an Ack to the
    // attempt waiting for it.
    reply.fill_peer_manager_header(3, 1, tunnel::PacketType::RelayHandshakeAck);
    EXPECT_TRUE(co_await pair.a.relay->handle_handshake_as_responder(std::move(reply)));
  };
  auto [session, done] = run_coro(
      p.io, velmora::async::join(p.a.relay->handshake_session_once(3, NextHopPolicy::LeastHop), python_side(p, root, report)),
      {.after_done = velmora::testing::AfterDone::Stop});
  (void)done;
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(report["version"], 1);
  // A fresh pair has no session for peer 3, so msg1 has no generation to name.
  EXPECT_EQ(report["has_generation"], false);
  EXPECT_EQ(report["has_conn_id"], true);
  EXPECT_EQ(report["client_algorithm"], p.a.node.ctx->get_flags().encryption_algorithm());
  EXPECT_EQ(report["remote_static"], velmora::to_hex(p.a.node.keys.public_key()));
  EXPECT_EQ(velmora::to_hex((*session)->datagram().current_root_key()), root);
  // The 9 is not among the arguments given to the script, so it has to arrive through msg2.
  EXPECT_EQ((*session)->datagram().session_generation(), 9u);
}

TEST(RelayInterop, APythonInitiatorIsAnsweredOnlyWithTheKeyTheRouteRecords) {
  struct Case {
    std::string name;
    bool genuine_key;  // the Python initiator uses the key that C's route records for peer 1
  };
  for (const Case& k : {Case{"recorded key", true}, Case{"another key", false}}) {
    SCOPED_TRACE(k.name);
    velmora::async::ManualClock clock;
    RelayPair p(clock, {.peer_id = 1}, {.peer_id = 3});
    p.wire->mode = Mode::Hold;
    const noise::KeyPair other = noise::KeyPair::generate();
    const std::string initiator_private =
        velmora::to_hex(k.genuine_key ? p.a.node.keys.private_key() : other.private_key());
    // A fixed ephemeral key makes the initiator repeatable: the second oracle run rebuilds the
    // same handshake state, which it needs to read a msg2 answering the first run's msg1.
    const std::string ephemeral(64, '7');
    auto first =
        oracle({"initiate", proto_dir(), initiator_private, velmora::to_hex(p.c.node.keys.public_key()), ephemeral});
    auto msg1 = velmora::from_hex(first["msg1"].get<std::string>()).value();
    auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(msg1));
    packet.fill_peer_manager_header(1, 3, tunnel::PacketType::RelayHandshake);
    auto handled = run_coro(p.io, p.c.relay->handle_handshake_as_responder(std::move(packet)),
                            {.after_done = velmora::testing::AfterDone::Stop});
    // Refusal has to leave no trace: no session in C's store and no reply on the wire.
    if (!k.genuine_key) {
      ASSERT_FALSE(handled);
      EXPECT_NE(handled.error().message().find("initiator static pubkey mismatch for peer 1"), std::string::npos);
      EXPECT_EQ(p.c.node.store->len(), 0u);
      EXPECT_TRUE(p.wire->sent.empty());
      continue;
    }
    ASSERT_TRUE(handled) << handled.error().message();
    // Hold mode keeps C's msg2 here for the script; the assertion also guards the front() call
    // below.
    ASSERT_EQ(p.wire->held.size(), 1u);
    const std::string msg2 = velmora::to_hex(p.wire->held.front().payload());
    auto second = oracle(
        {"initiate", proto_dir(), initiator_private, velmora::to_hex(p.c.node.keys.public_key()), ephemeral, msg2});
    // Equal msg1 bytes confirm that both runs share one handshake state.
    EXPECT_EQ(second["msg1"], first["msg1"]);
    EXPECT_EQ(second["action"], 2);  // Create: the responder held no session
    EXPECT_EQ(second["echo_ok"], true);
    EXPECT_EQ(second["server_algorithm"], p.c.node.ctx->get_flags().encryption_algorithm());
    auto session = p.c.node.store->get_session({1, "net"});
    ASSERT_TRUE(session);
    // Here C chose the root key and generation, the reverse of the test above, so Python's
    // decrypted values are compared with C's stored session.
    EXPECT_EQ(second["root"], velmora::to_hex(session->datagram().current_root_key()));
    EXPECT_EQ(second["generation"], session->datagram().session_generation());
  }
}

}  // namespace
}  // namespace tarnwick::peers

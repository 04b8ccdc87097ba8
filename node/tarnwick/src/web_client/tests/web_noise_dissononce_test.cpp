// The node's side of the configuration server's key exchange against Debian's dissononce as the server
// (tests/oracles/nn_responder.py): the message-1 packet it reads, the handshake hash both sides reach, the root key
// the secure tunnel ends up keyed with, the refused key lengths, and the handshake's time-out and shutdown.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <array>
#include <string>
#include <vector>

#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/web_client/security.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::web_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The server's answer to a message-1 packet (its bytes from the header on).
nlohmann::json respond(std::span<const std::uint8_t> msg1, int key_len) {
  auto r = velmora::testing::run_oracle("nn_responder.py", {velmora::to_hex(msg1), std::to_string(key_len)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

tunnel::ZCPacket dummy_packet(const Bytes& bytes) {
  return tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::span<const std::uint8_t>(bytes)),
                          tunnel::ZCPacketType::DummyTunnel);
}

TEST(WebNoiseDissononce, BothSidesReachTheSameHashAndRootKey) {
  noise::HandshakeConfig config;
  config.params = noise::parse_params(noise::kWebClientProtocol).value();
  config.initiator = true;
  config.prologue = noise::bytes_of_label(noise::kWebClientPrologue);
  auto state = noise::HandshakeState::create(config);
  ASSERT_TRUE(state);
  std::array<std::uint8_t, kMsg1BufferLen> msg1{};
  auto n = state->write_message({}, msg1);
  ASSERT_TRUE(n);
  const tunnel::ZCPacket packet = build_noise_msg1_packet(std::span<const std::uint8_t>(msg1.data(), *n));
  const auto wire = packet.bytes().subspan(tunnel::head_room(packet.kind()));
  const nlohmann::json answer = respond(wire, 32);
  EXPECT_EQ(answer.at("header"), nlohmann::json::parse("[0,0,1,0,1,0,48]"));
  EXPECT_EQ(answer.at("payload_len"), 48);
  EXPECT_EQ(answer.at("hash1").get<std::string>(), velmora::to_hex(state->handshake_hash()));
  auto root = read_noise_msg2(*state, dummy_packet(velmora::from_hex(answer.at("msg2").get<std::string>()).value()));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(velmora::to_hex(*root), answer.at("root").get<std::string>());
  EXPECT_EQ(velmora::to_hex(state->handshake_hash()), answer.at("hash2").get<std::string>());
  EXPECT_TRUE(state->is_finished());
}

TEST(WebNoiseDissononce, TheHandshakeKeysTheTunnelWithTheServersRootKeyOrRefusesItsLength) {
  struct Case {
    int key_len;
    const char* error;  // empty: a secure tunnel
  };
  const Case cases[] = {{32, ""},
                        {31, "invalid packet. msg: invalid web secure root key len: 31"},
                        {33, "invalid packet. msg: read noise msg2 failed: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_len);
    asio::io_context io;
    velmora::async::ManualClock clock;
    velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto [near, far] = tunnel::create_ring_tunnel_pair();
      auto [far_stream, far_sink] = far->split();
      auto handshake = velmora::async::spawn(co_await asio::this_coro::executor,
                                             web_noise_handshake(std::move(near), "aes-gcm", clock));
      auto msg1 = co_await far_stream->next();
      if (!msg1 || !*msg1) {
        ADD_FAILURE() << "no message 1";
        co_return;
      }
      const auto wire = (*msg1)->bytes().subspan(tunnel::head_room((*msg1)->kind()));
      EXPECT_EQ(wire.size(), 64u);
      const nlohmann::json answer = respond(wire, c.key_len);
      EXPECT_TRUE(far_sink->push(dummy_packet(velmora::from_hex(answer.at("msg2").get<std::string>()).value())));
      auto joined = co_await handshake.join();
      if (!joined) {
        ADD_FAILURE() << "the handshake task failed";
        co_return;
      }
      auto& result = *joined;
      if (std::string(c.error).empty()) {
        if (!result) {
          ADD_FAILURE() << result.error().message();
          co_return;
        }
        // A packet the server seals under its root key in its own direction opens on the node's tunnel.
        peers::RootKey root{};
        const Bytes key = velmora::from_hex(answer.at("root").get<std::string>()).value();
        std::copy(key.begin(), key.end(), root.begin());
        WebSecureSessionHolder server(root, "aes-gcm", clock);
        server.role = 1;
        tunnel::ZCPacket p = tunnel::ZCPacket::from_payload(std::string_view("over the secure link"));
        p.fill_peer_manager_header(1, 1, tunnel::PacketType::RpcReq);
        EXPECT_TRUE(far_sink->push(std::move(wrap_secure_packet(server, p)).value()));
        auto [stream, sink] = (*result)->split();
        auto item = co_await stream->next();
        if (!item || !*item) {
          ADD_FAILURE() << "nothing opened";
          co_return;
        }
        EXPECT_EQ(std::string((*item)->payload().begin(), (*item)->payload().end()), "over the secure link");
      } else {
        if (result) {
          ADD_FAILURE() << "a key of " << c.key_len << " bytes was taken";
          co_return;
        }
        EXPECT_EQ(result.error().message().substr(0, std::string(c.error).size()), c.error);
      }
    }());
  }
}

TEST(WebNoiseDissononce, NoAnswerInThreeSecondsIsATimeOutAndAClosedLinkAShutdown) {
  for (bool close_far_end : {false, true}) {
    SCOPED_TRACE(close_far_end);
    asio::io_context io;
    velmora::async::ManualClock clock;
    velmora::testing::run_coro(
        io,
        [&]() -> asio::awaitable<void> {
          auto [near, far] = tunnel::create_ring_tunnel_pair();
          auto [far_stream, far_sink] = far->split();
          const auto start = clock.now();
          auto handshake = velmora::async::spawn(co_await asio::this_coro::executor,
                                                 web_noise_handshake(std::move(near), "aes-gcm", clock));
          (void)co_await far_stream->next();
          if (close_far_end) {
            far_stream.reset();
            far_sink.reset();
            far.reset();
          }
          auto joined = co_await handshake.join();
          if (!joined || *joined) {
            ADD_FAILURE() << "the handshake did not fail";
            co_return;
          }
          EXPECT_EQ(joined->error().message(), close_far_end ? "shutdown" : "timeout");
          EXPECT_EQ(clock.now() - start, close_far_end ? velmora::async::Duration(0s) : velmora::async::Duration(3s));
        }(),
        {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
  }
}

}  // namespace
}  // namespace tarnwick::web_client
